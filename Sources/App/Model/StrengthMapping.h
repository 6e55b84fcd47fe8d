// The strength slider (0 … 1) against the attenuation limit in dB (0 … 36) that the app stores
// and sends to the daemon. Pure, any thread.
#pragma once

namespace nv::app::StrengthMapping {

inline constexpr double minDb = 0.0;
inline constexpr double maxDb = 36.0;
inline constexpr double defaultDb = 28.8;  // a fresh installation's strength

// The position is clamped to 0 … 1 first (from below, then from above).
double dbForSlider(double slider);
// The strength is clamped to minDb … maxDb first.
double sliderForDb(double db);

}  // namespace nv::app::StrengthMapping
