/*
 * Adds a loopback entry for the configured host name to the hosts file. The file is read and
 * searched first, so a repeated run finds the name and writes nothing.
 */
#include "server/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"

namespace tarvo::server {

Status UpdateHostsFile(const build::Settings& settings) {
  const std::string path = build::RootPath(settings.RootDir, "/etc/hosts");
  const std::string& host = settings.LocalHostName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("reading file, error: {}", ErrnoError("open " + path, errno));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Errorf("reading file, error: {}", ErrnoError("read " + path, errno));
  // This is a plain substring search, so a mention in a comment or within a longer name counts
  // too. An empty name is found in any text and therefore adds no entry.
  if (content.str().find(host) != std::string::npos) {
    log::Infof("no need to update");
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("reading file info, error: {}", ErrnoError("stat " + path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return Errorf("openning file, error: {}", ErrnoError("open " + path, errno));
  // The leading newline keeps the entry off a last line that lacks its own line end.
  const std::string entry = "\n127.0.0.1\t" + host + "\n";
  ssize_t n = ::write(fd, entry.data(), entry.size());
  // errno is set only when write returns -1, so a short write gets its own text. The error is
  // built before close, which could change errno.
  if (n != static_cast<ssize_t>(entry.size())) {
    Error e =
        n < 0 ? ErrnoError("write " + path, errno) : Error::New("write " + path + ": short write");
    ::close(fd);
    return WrapErrorf(e, "writing to the file, error: {}", e);
  }
  log::Infof("hosts file has been updated");
  ::close(fd);
  return {};
}

}  // namespace tarvo::server
