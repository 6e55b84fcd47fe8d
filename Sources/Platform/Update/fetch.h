// Downloads of the update feed and archives over libcurl: https, or plain http only to a
// loopback address; no redirects, no proxy; a connect and a total time limit and a size cap;
// cancellable from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace nv::update {

struct FetchLimits {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{120000};
  uint64_t maxBytes = 64ull * 1024 * 1024;
};

enum class FetchStatus { ok, refusedUrl, failed, httpError, tooLarge, timedOut, cancelled };

struct FetchResult {
  FetchStatus status = FetchStatus::failed;
  long httpStatus = 0;
  std::string error;  // a complete sentence for people; empty when ok
  bool ok() const { return status == FetchStatus::ok; }
};

// True for https URLs, and for http URLs whose host is 127.0.0.0/8, ::1 or localhost. *why says
// what is wrong otherwise.
bool isAllowedUpdateUrl(const std::string& url, std::string* why);

// GETs `url` into *body (cleared first). Blocks the calling thread; worker threads only.
// `cancel` (may be null) ends the transfer when it turns true.
FetchResult fetchToString(const std::string& url, const FetchLimits& limits,
                          const std::atomic<bool>* cancel, std::string* body);

}  // namespace nv::update
