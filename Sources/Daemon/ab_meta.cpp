/*
 * Builds the A/B reply as JSON text by plain appending, with both functions starting from one
 * shared head.
 */
#include "Daemon/ab_meta.h"

#include "Daemon/json_text.h"

namespace nv::daemon {

namespace {
// Stops right after the ok key's colon, so a caller must append true or false next.
constexpr std::string_view kHead = R"({"schema":"nuvro.abpreview/1","ok":)";
}

std::string abErrorMeta(std::string_view code) {
  std::string out(kHead);
  out += R"(false,"error":)";
  appendJsonString(out, code);
  out += '}';
  return out;
}

std::string abSuccessMeta(uint32_t sampleRate, uint32_t frames, std::string_view preset,
                          uint32_t warmupMs) {
  std::string out(kHead);
  out += R"(true,"error":"","sample_rate":)";
  out += std::to_string(sampleRate);
  out += R"(,"frames":)";
  out += std::to_string(frames);
  out += R"(,"preset":)";
  appendJsonString(out, preset);
  out += R"(,"warmup_ms":)";
  out += std::to_string(warmupMs);
  out += '}';
  return out;
}

}  // namespace nv::daemon
