// A managed service's configuration text and port: the check of a replacement text, the
// probe of a loopback port, the choice of a free port above a service's configured one, and
// the rewrite of the port member in the service's config.json.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::services {

// No error for a JSON object with at least one member. Otherwise "this is not JSON format",
// "wrong structure of data" (an array, a string, a number, true or false) or "config is
// empty" ({} or null).
Status ValidateConfigData(std::string_view data);

// True when a TCP listener can be opened on 127.0.0.1:`port`; it is closed at once. Port 0
// is always free (the system would pick one); a port outside 0..65535 is never free.
bool IsPortFree(int port);

// `port` when it is free; otherwise the first free port of port+100 up to, not including,
// min(port+150, 65535). The ports port+1 .. port+99 are never tried. Fails with
// "no free port found in range: <port> - <end>". Nothing is held: another program can take
// the port before the caller uses it.
Result<int> GetFreePort(int port);

// Sets the member "Port" (or, when there is none, "port") of the JSON object in `file` to
// `port` and writes the object back as Go's indented encoder does: members sorted by name,
// four blanks per level, "<", ">" and "&" in strings as \u003c, \u003e and \u0026, every other
// value's text kept as it was apart from its layout, and a final line feed. The file is
// replaced atomically and keeps its permission bits. Errors (the file is then unchanged):
// "update config file, reading config file, error: ..." (cannot be opened for reading and
// writing), "update config file, decoding config file, error: ..." (not one JSON object),
// "update config file, port value did not found in the config file", "update config file,
// encoding config file, error: ..." (cannot be written).
Status UpdatePort(const std::string& file, int port);

}  // namespace tarvo::services
