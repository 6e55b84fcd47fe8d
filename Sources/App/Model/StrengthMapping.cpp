#include "App/Model/StrengthMapping.h"

#include <algorithm>

namespace nv::app::StrengthMapping {

// std::max then std::min in this order, so a NaN position falls to the lower bound's side as the
// two comparisons decide, as the slider's own clamp does.
double dbForSlider(double slider) {
  const double clamped = std::min(std::max(slider, 0.0), 1.0);
  return minDb + clamped * (maxDb - minDb);
}

double sliderForDb(double db) {
  const double clamped = std::min(std::max(db, minDb), maxDb);
  return (clamped - minDb) / (maxDb - minDb);
}

}  // namespace nv::app::StrengthMapping
