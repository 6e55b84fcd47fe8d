// The A/B take's reply meta, schema "nuvro.abpreview/1": one JSON object without white space.
// Any thread; pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nv::daemon {

// {"schema":"nuvro.abpreview/1","ok":false,"error":<code>}
std::string abErrorMeta(std::string_view code);
// {"schema":...,"ok":true,"error":"","sample_rate":..,"frames":..,"preset":..,"warmup_ms":..}
std::string abSuccessMeta(uint32_t sampleRate, uint32_t frames, std::string_view preset,
                          uint32_t warmupMs);

}  // namespace nv::daemon
