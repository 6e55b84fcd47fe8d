#include "si_sdr.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace nv::demo {

double siSdrAtLag(std::span<const float> reference, std::span<const float> estimate, int64_t lag) {
  const auto refCount = static_cast<int64_t>(reference.size());
  const auto estCount = static_cast<int64_t>(estimate.size());
  const int64_t first = std::max<int64_t>(0, -lag);
  const int64_t last = std::min<int64_t>(refCount, estCount - lag);  // exclusive
  if (last - first < 2) return -std::numeric_limits<double>::infinity();
  const auto n = static_cast<double>(last - first);
  double meanRef = 0.0, meanEst = 0.0;
  for (int64_t i = first; i < last; ++i) {
    meanRef += reference[static_cast<size_t>(i)];
    meanEst += estimate[static_cast<size_t>(i + lag)];
  }
  meanRef /= n;
  meanEst /= n;
  double dot = 0.0, refEnergy = 0.0, estEnergy = 0.0;
  for (int64_t i = first; i < last; ++i) {
    const double r = reference[static_cast<size_t>(i)] - meanRef;
    const double e = estimate[static_cast<size_t>(i + lag)] - meanEst;
    dot += r * e;
    refEnergy += r * r;
    estEnergy += e * e;
  }
  if (refEnergy == 0.0) return -std::numeric_limits<double>::infinity();
  // target = alpha * r with alpha = dot / refEnergy; |target|^2 = dot^2 / refEnergy;
  // |e - target|^2 = estEnergy - dot^2 / refEnergy.
  const double targetEnergy = dot * dot / refEnergy;
  const double distortion = std::max(estEnergy - targetEnergy, 0.0);
  if (targetEnergy == 0.0) return -std::numeric_limits<double>::infinity();
  if (distortion == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(targetEnergy / distortion);
}

SiSdr bestSiSdr(std::span<const float> reference, std::span<const float> estimate, int64_t maxLag) {
  SiSdr best{-std::numeric_limits<double>::infinity(), 0};
  for (int64_t step = 0; step <= maxLag; ++step) {
    for (int64_t lag : {step, -step}) {
      const double db = siSdrAtLag(reference, estimate, lag);
      if (db > best.db) best = {db, lag};
      if (step == 0) break;
    }
  }
  return best;
}

}  // namespace nv::demo
