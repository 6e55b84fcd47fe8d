/*
 * Posts one event body with a fresh curl handle, blocks until the transfer ends, and reduces the
 * outcome to three results that tell the caller whether to keep the event. The abort flag is
 * polled through curl's progress callback while the transfer runs.
 */
#include "Platform/CrashReport/transport.h"

#include <curl/curl.h>

#include <mutex>

namespace nv::crash {
namespace {

constexpr const char* kClientName = "nuvro-crashreport/1.0";

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A nonzero return makes curl stop with an error, which sendEvent reports as Retry. Relaxed order
// is enough, since the flag publishes no other data.
int progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(clientp);
  return abort != nullptr && abort->load(std::memory_order_relaxed) ? 1 : 0;
}

// Frees the header list and handle on every return path. curl does not copy the list, so it must
// live until the transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

SendResult sendEvent(const Dsn& dsn, const std::string& body, const std::atomic<bool>* abort) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle c;
  if (c.h == nullptr) return SendResult::Retry;
  const std::string url = dsn.storeUrl();
  const std::string auth = dsn.authHeader(kClientName);
  c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
  c.headers = curl_slist_append(c.headers, auth.c_str());
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, dsn.scheme.c_str());
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  // Bypasses every proxy, including those set by environment variables.
  curl_easy_setopt(c.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, kClientName);
  // Makes the request a POST. curl keeps only the pointer, so body must stay unchanged until
  // perform returns; the explicit size lets it hold zero bytes.
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, discardBody);
  // curl calls the progress function only when this is 0.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
  if (curl_easy_perform(c.h) != CURLE_OK) return SendResult::Retry;
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return SendResult::Delivered;
  if (status >= 400 && status < 500 && status != 429) return SendResult::Rejected;
  // Redirects land here too: a 302 is not followed and counts as Retry.
  return SendResult::Retry;
}

}  // namespace nv::crash
