/*
 * Turns a DSN string into its parts, and builds the endpoint URL and the auth header line from
 * them. parseDsn cuts the text from left to right: scheme, key, authority, path, then host and
 * port. A part that fails its check ends the parse with an empty result, so no half-filled Dsn
 * gets out. storeUrl and authHeader only join strings, so they depend on those checks having been
 * made.
 */
#include "Platform/CrashReport/dsn.h"

#include <algorithm>
#include <cctype>

namespace nv::crash {
namespace {

// The empty test is needed because all_of is true for an empty range. Taking unsigned char keeps
// isdigit defined for bytes above 127.
bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool hostChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

bool isLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::string Dsn::storeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + "/api/" + projectId + "/store/";
}

std::string Dsn::authHeader(std::string_view client) const {
  // The header name is part of the string, so it can be handed to curl as a complete header line.
  return "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(client) +
         ", sentry_key=" + publicKey;
}

std::optional<Dsn> parseDsn(std::string_view text) {
  Dsn dsn;
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, schemeEnd));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(schemeEnd + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  // Only the text before a colon is kept: "abc:def@" gives the key "abc".
  if (const size_t colon = key.find(':'); colon != std::string_view::npos)
    key = key.substr(0, colon);
  if (key.empty() ||
      !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c); }))
    return std::nullopt;
  dsn.publicKey = std::string(key);
  rest = rest.substr(at + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "42/" gives 42, while "a/42" fails on its inner slash.
  if (!allDigits(path)) return std::nullopt;
  dsn.projectId = std::string(path);
  // Split host and port; an IPv6 literal is bracketed.
  size_t portColon = std::string_view::npos;
  // For "[::1]:9000", close is 4 and portColon is 5, giving host "[::1]" and port "9000".
  // Searching for the first colon would cut inside the address.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portColon = close + 1;
    }
  } else {
    portColon = authority.find(':');
  }
  // With no port, portColon is npos and substr takes the whole authority.
  dsn.host = std::string(authority.substr(0, portColon));
  if (portColon != std::string_view::npos) {
    std::string_view port = authority.substr(portColon + 1);
    // The length test comes before stoul, which would throw on a number too large for it. Five
    // digits can still reach 99999, hence the range test.
    if (!allDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return std::nullopt;
    dsn.port = std::string(port);
  }
  if (!hostChars(dsn.host)) return std::nullopt;
  if (dsn.scheme == "http" && !isLoopback(dsn.host)) return std::nullopt;
  return dsn;
}

}  // namespace nv::crash
