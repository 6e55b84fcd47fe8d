/*
 * Scores an estimate against a reference, either at one given lag or at the best lag in a range.
 * siSdrAtLag works directly on the samples in double precision. bestSiSdr ranks the lags with a
 * cheaper formula built on an FFT and running sums, then calls siSdrAtLag once for the winner.
 * Both must use the same overlap and the same sign of lag, or the search would pick a shift that
 * the final figure does not measure.
 */
#include "si_sdr.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace nv::demo {

double siSdrAtLag(std::span<const float> reference, std::span<const float> estimate, int64_t lag) {
  const auto refCount = static_cast<int64_t>(reference.size());
  const auto estCount = static_cast<int64_t>(estimate.size());
  // The range keeps both i and i + lag inside their arrays. With 100 reference and 90 estimate
  // samples, lag 5 gives i from 0 to 84 and lag -5 gives i from 5 to 94.
  const int64_t first = std::max<int64_t>(0, -lag);
  const int64_t last = std::min<int64_t>(refCount, estCount - lag);  // exclusive
  // A single sample is zero once its mean is removed, so it has no energy to compare.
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
  // Rounding can push the difference slightly below zero. With dot 10, refEnergy 10 and estEnergy
  // 11, the target is 10 and the distortion 1, giving 10 dB; doubling the estimate makes them 40
  // and 4, still 10 dB.
  const double distortion = std::max(estEnergy - targetEnergy, 0.0);
  // Tested before the distortion, so that a constant or silent estimate, where both are zero,
  // scores -infinity and not +infinity.
  if (targetEnergy == 0.0) return -std::numeric_limits<double>::infinity();
  if (distortion == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(targetEnergy / distortion);
}

// The search needs the dot product of every lag: one FFT cross-correlation gives them all, and
// prefix sums give each overlap's means and energies, so each lag costs O(1) after O(N log N).
// The float FFT only picks the lag; the returned figure is recomputed exactly at that lag.
SiSdr bestSiSdr(std::span<const float> reference, std::span<const float> estimate, int64_t maxLag) {
  const auto refCount = static_cast<int64_t>(reference.size());
  const auto estCount = static_cast<int64_t>(estimate.size());
  SiSdr best{-std::numeric_limits<double>::infinity(), 0};
  if (refCount < 2 || estCount < 2 || maxLag < 0) return best;

  // Padding to at least the sum of both lengths gives each lag a slot of its own; a shorter
  // transform would wrap some lags onto others.
  const int size = kiss_fftr_next_fast_size_real(static_cast<int>(refCount + estCount));
  std::vector<float> a(static_cast<size_t>(size), 0.0f), b(static_cast<size_t>(size), 0.0f);
  std::copy(reference.begin(), reference.end(), a.begin());
  std::copy(estimate.begin(), estimate.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(static_cast<size_t>(size / 2 + 1)), fb(fa.size());
  kiss_fftr_cfg forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
  kiss_fftr_cfg inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
  kiss_fftr(forward, a.data(), fa.data());
  kiss_fftr(forward, b.data(), fb.data());
  for (size_t k = 0; k < fa.size(); ++k) {  // conj(A) * B
    // Both inputs are copied first because fa[k] is overwritten while its old value is still
    // needed.
    const kiss_fft_cpx x = fa[k], y = fb[k];
    fa[k].r = x.r * y.r + x.i * y.i;
    fa[k].i = x.r * y.i - x.i * y.r;
  }
  kiss_fftri(inverse, fa.data(), a.data());  // a[lag mod size] = size * sum r[i] e[i + lag]
  kiss_fftr_free(forward);
  kiss_fftr_free(inverse);

  // The extra leading zero lets the sum over [f, l) be sr[l] - sr[f], even when f is 0.
  std::vector<double> sr(reference.size() + 1, 0.0), srr(sr.size(), 0.0);
  std::vector<double> se(estimate.size() + 1, 0.0), see(se.size(), 0.0);
  for (size_t i = 0; i < reference.size(); ++i) {
    sr[i + 1] = sr[i] + reference[i];
    srr[i + 1] = srr[i] + static_cast<double>(reference[i]) * reference[i];
  }
  for (size_t i = 0; i < estimate.size(); ++i) {
    se[i + 1] = se[i] + estimate[i];
    see[i + 1] = see[i] + static_cast<double>(estimate[i]) * estimate[i];
  }
  // Removes the means without another pass over the samples: the sum of squares less the squared
  // sum over n. For 1, 2, 3 that is 14 - 36 / 3 = 2.
  auto approx = [&](int64_t lag) {
    const int64_t first = std::max<int64_t>(0, -lag);
    const int64_t last = std::min<int64_t>(refCount, estCount - lag);
    if (last - first < 2) return -std::numeric_limits<double>::infinity();
    const auto n = static_cast<double>(last - first);
    const auto f = static_cast<size_t>(first), l = static_cast<size_t>(last);
    const auto fe = static_cast<size_t>(first + lag), le = static_cast<size_t>(last + lag);
    const double sumR = sr[l] - sr[f], sumE = se[le] - se[fe];
    const double refEnergy = (srr[l] - srr[f]) - sumR * sumR / n;
    const double estEnergy = (see[le] - see[fe]) - sumE * sumE / n;
    // Negative lags sit at the end of the array, and % keeps the sign in C++: with size 16, lag -3
    // reads slot 13.
    const double raw =
        a[static_cast<size_t>((lag % size + size) % size)] / static_cast<double>(size);
    const double dot = raw - sumR * sumE / n;
    if (refEnergy <= 0.0) return -std::numeric_limits<double>::infinity();
    const double target = dot * dot / refEnergy;
    return 10.0 * std::log10(target / std::max(estEnergy - target, 1e-300));
  };
  double bestApprox = -std::numeric_limits<double>::infinity();
  for (int64_t step = 0; step <= maxLag; ++step) {
    for (int64_t lag : {step, -step}) {
      const double db = approx(lag);
      // The strict comparison keeps the first of equal scores, and the order 0, 1, -1, 2, -2 puts
      // a positive lag before its negative. If no lag scores above -infinity, lag stays 0.
      if (db > bestApprox) {
        bestApprox = db;
        best.lag = lag;
      }
      if (step == 0) break;
    }
  }
  best.db = siSdrAtLag(reference, estimate, best.lag);
  return best;
}

}  // namespace nv::demo
