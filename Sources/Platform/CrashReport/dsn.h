// A crash-report DSN: "<scheme>://<public key>@<host>[:<port>]/<project id>". Events are sent to
// "<scheme>://<host>[:<port>]/api/<project id>/store/" with the public key in the auth header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::crash {

struct Dsn {
  std::string scheme;     // "https", or "http" for a loopback host only
  std::string publicKey;  // non-empty
  std::string host;       // as written (an IPv6 address keeps its brackets)
  std::string port;       // empty: the scheme's default
  std::string projectId;  // digits

  std::string storeUrl() const;
  // The value of the X-Sentry-Auth header for a client name.
  std::string authHeader(std::string_view client) const;
};

// Any thread. Empty when the text is not a DSN of the form above, names another scheme, or asks
// for plain http to a host other than 127.0.0.1, ::1 or localhost (reports carry stack traces and
// tags; they never travel unencrypted off the machine).
std::optional<Dsn> parseDsn(std::string_view text);

}  // namespace nv::crash
