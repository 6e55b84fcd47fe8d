// Sending one stored event to the DSN's endpoint over libcurl.
#pragma once

#include <atomic>
#include <string>

#include "Platform/CrashReport/dsn.h"

namespace nv::crash {

enum class SendResult {
  Delivered,  // 2xx: the stored event can go
  Rejected,   // a 4xx other than 429: the service will never take it; drop it
  Retry,      // no connection, a time-out, 429 or 5xx: keep it for a later run
};

// Worker thread; blocks for at most about 10 s (2 s to connect). `abort` (may be null) ends a
// transfer in progress when it turns true (the result is then Retry). No redirects are followed
// and only the DSN's own scheme is used.
SendResult sendEvent(const Dsn& dsn, const std::string& body, const std::atomic<bool>* abort);

}  // namespace nv::crash
