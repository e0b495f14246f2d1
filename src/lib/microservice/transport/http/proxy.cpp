/*
 * Decides whether an outgoing connection goes direct or through a proxy, and through which one.
 * ProxyForUrl cuts a URL into scheme, host and port and hands them to ProxyFor, which picks the
 * proxy text and then lets the NO_PROXY list veto it. An empty string means a direct connection.
 * The functions work on their arguments alone and share no state.
 */
#include "lib/microservice/transport/http/proxy.h"

#include <cstdlib>
#include <string>

namespace tarvo::httpclient {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Zero for other schemes; ExcludedByNoProxy then lets an entry match whatever port it names.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https" || scheme == "grpc") return 443;
  return 0;
}

}  // namespace

bool ExcludedByNoProxy(std::string_view no_proxy, std::string_view host, int port) {
  const std::string h = Lower(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string_view entry =
        Trim(no_proxy.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // Without another comma, start moves past size() and ends the loop: "a,b" is read from 0 and
    // 2, then start is 4.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = Lower(entry);
    // "[::1]:80", "host:80": a port limits the entry to it.
    int entry_port = 0;
    // Exactly one colon means "host:port". A bare IPv6 address such as "::1" has several, so it
    // stays whole and carries no port.
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) {
      entry_port = std::atoi(e.c_str() + colon + 1);
      e.resize(colon);
    } else if (e.starts_with('[')) {
      if (auto close = e.find(']'); close != std::string::npos) {
        if (close + 1 < e.size() && e[close + 1] == ':')
          entry_port = std::atoi(e.c_str() + close + 2);
        e = e.substr(1, close - 1);
      }
    }
    if (entry_port != 0 && port != 0 && entry_port != port) continue;
    if (e.starts_with('.')) e.erase(0, 1);
    if (e.starts_with("*.")) e.erase(0, 2);
    if (e.empty()) continue;
    // The character before the suffix must be a dot: "example.com" matches "api.example.com" but
    // not "badexample.com", where that character is "d".
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string ProxyFor(std::string_view configured, const build::ProxyEnvironment& env,
                     std::string_view scheme, std::string_view host, int port) {
  std::string proxy(configured);
  const std::string s = Lower(scheme);
  if (proxy.empty()) {
    if (s == "https") {
      proxy = env.https;
    } else if (s == "http") {
      proxy = env.http;
    } else {
      proxy = env.https.empty() ? env.http : env.https;
    }
  }
  if (proxy.empty()) return {};
  // An unknown port becomes the scheme's default, so the entry "host:443" also excludes an https
  // URL that names no port.
  if (ExcludedByNoProxy(env.no_proxy, host, port == 0 ? DefaultPort(s) : port)) {
    return {};
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string ProxyForUrl(std::string_view configured, const build::ProxyEnvironment& env,
                        std::string_view url) {
  auto sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "http" : url.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  // The authority is cut off first, so an "@" or ":" in the path or query cannot be mistaken for
  // user info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  int port = 0;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and the port text from
    // index 6.
    host = rest.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      port = std::atoi(std::string(rest.substr(close + 2)).c_str());
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = std::atoi(std::string(rest.substr(colon + 1)).c_str());
  }
  return ProxyFor(configured, env, Lower(scheme), host, port);
}

}  // namespace tarvo::httpclient
