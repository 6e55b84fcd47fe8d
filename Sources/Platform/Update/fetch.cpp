/*
 * Fetches one URL into a string with libcurl and turns each outcome into a status and a sentence.
 * The address is judged before a handle is made, and the transfer then runs on the calling thread.
 * While it runs, libcurl calls back into two functions that share one Sink: one appends data up to
 * the size cap, the other polls the cancel flag. Afterwards the curl code, the HTTP status and the
 * Sink's overflow mark together decide the result, and the body is kept only on success.
 */
#include "Platform/Update/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nv::update {
namespace {

constexpr const char* kUserAgent = "nuvro-update/1.0";

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct Sink {
  std::string* body = nullptr;
  uint64_t maxBytes = 0;
  bool overflow = false;
  const std::atomic<bool>* cancel = nullptr;
};

size_t write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Tested before appending, so the body never grows past the cap. With maxBytes 10 and 8 bytes
  // held, a block of 2 is taken and a block of 3 is refused whole.
  if (sink->body->size() + n > sink->maxBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* sink = static_cast<Sink*>(user);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. Relaxed order is enough
  // because the flag guards no other data.
  return sink->cancel != nullptr && sink->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// Judges the text alone and resolves no names, so a host name other than "localhost" is refused
// even if it would resolve to this machine.
bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

bool isAllowedUpdateUrl(const std::string& url, std::string* why) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  char* scheme = nullptr;
  char* host = nullptr;
  // With flags 0 libcurl does not guess a scheme, so an address without one counts as invalid.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    if (why != nullptr) *why = "The update address \"" + url + "\" is not a valid URL.";
    return false;
  }
  // Copied so that libcurl's strings can be freed here, ahead of the several returns below.
  const std::string s = scheme;
  const std::string h = host;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return true;
  if (s == "http" && isLoopbackHost(h)) return true;
  if (why != nullptr) *why = "The update address \"" + url + "\" does not use https.";
  return false;
}

FetchResult fetchToString(const std::string& url, const FetchLimits& limits,
                          const std::atomic<bool>* cancel, std::string* body) {
  static std::once_flag once;
  // Global setup runs once per process, even when several worker threads make their first fetch
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body->clear();
  FetchResult result;
  std::string why;
  if (!isAllowedUpdateUrl(url, &why)) {
    result.status = FetchStatus::refusedUrl;
    result.error = why;
    return result;
  }
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) {
    result.error = "The update download could not be started.";
    return result;
  }
  Sink sink{body, limits.maxBytes, false, cancel};
  char curlError[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Checked again by libcurl, so no later step can switch to another protocol.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so its target never escapes the address check above. A 302 comes
  // back as CURLE_OK with status 302 and ends as httpError.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which matters because this runs on worker
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // The asterisk matches every host, so proxies set in the environment are bypassed too.
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  // Lets libcurl refuse early when the server announces its size; the write callback enforces the
  // cap when it does not.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  // The progress callback is called only while NOPROGRESS is off, so cancelling depends on this
  // line.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, curlError);
  const CURLcode rc = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
  if (rc == CURLE_OK && result.httpStatus == 200) {
    result.status = FetchStatus::ok;
    return result;
  }
  // Drops a partial download or the server's error page, so callers never see either as content.
  body->clear();
  if (rc == CURLE_OK) {
    result.status = FetchStatus::httpError;
    result.error =
        "The update server answered with status " + std::to_string(result.httpStatus) + ".";
  } else if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    // The overflow mark is needed because the write callback's stop is reported as a general write
    // error, which would otherwise end in the last branch.
    result.status = FetchStatus::tooLarge;
    result.error =
        "The update download is larger than " + std::to_string(limits.maxBytes) + " bytes.";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    result.status = FetchStatus::cancelled;
    result.error = "The update download was cancelled.";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    result.status = FetchStatus::timedOut;
    result.error = "The update server did not answer in time.";
  } else {
    result.status = FetchStatus::failed;
    result.error = std::string("The update server could not be reached (") +
                   (curlError[0] != '\0' ? curlError : curl_easy_strerror(rc)) + ").";
  }
  return result;
}

}  // namespace nv::update
