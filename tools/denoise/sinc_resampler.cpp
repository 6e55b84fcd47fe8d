#include "sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nv::sound {

namespace {

constexpr int kZeroCrossings = 24;     // kernel half-width, in periods of the cut-off
constexpr int kTableSteps = 512;       // table entries per zero crossing
constexpr double kKaiserBeta = 8.6;    // about 90 dB stop-band
constexpr double kCutoffShare = 0.95;  // of the lower Nyquist frequency

double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-16) break;
  }
  return sum;
}

// h(u) for u in zero crossings, 0 <= u <= kZeroCrossings: windowed sinc(u).
std::vector<double> kernelTable() {
  const int size = kZeroCrossings * kTableSteps + 2;
  std::vector<double> table(static_cast<size_t>(size));
  const double norm = besselI0(kKaiserBeta);
  for (int i = 0; i < size; ++i) {
    const double u = static_cast<double>(i) / kTableSteps;
    const double r = u / kZeroCrossings;
    const double window = r >= 1.0 ? 0.0 : besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / norm;
    const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    table[static_cast<size_t>(i)] = sinc * window;
  }
  return table;
}

double kernelAt(const std::vector<double>& table, double u) {
  u = std::fabs(u);
  if (u >= kZeroCrossings) return 0.0;
  const double pos = u * kTableSteps;
  const auto i = static_cast<size_t>(pos);
  const double frac = pos - static_cast<double>(i);
  return table[i] + frac * (table[i + 1] - table[i]);
}

}  // namespace

std::vector<float> resample(std::span<const float> input, uint32_t inRate, uint32_t outRate) {
  if (inRate == 0 || outRate == 0) return {};
  if (inRate == outRate) return {input.begin(), input.end()};
  const std::vector<double> table = kernelTable();
  // Cut-off as a share of the input's sample rate; below 1 when going down.
  const double scale = kCutoffShare * std::min(1.0, static_cast<double>(outRate) / inRate);
  const double halfWidth = kZeroCrossings / scale;  // in input samples
  const uint64_t outCount = (uint64_t{input.size()} * outRate + inRate - 1) / inRate;
  const auto inCount = static_cast<int64_t>(input.size());
  std::vector<float> out(outCount);
  for (uint64_t n = 0; n < outCount; ++n) {
    // Exact position n * inRate / outRate = whole + frac.
    const uint64_t num = n * inRate;
    const auto whole = static_cast<int64_t>(num / outRate);
    const double frac = static_cast<double>(num % outRate) / outRate;
    const double t = static_cast<double>(whole) + frac;
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - halfWidth)));
    const int64_t last =
        std::min<int64_t>(inCount - 1, static_cast<int64_t>(std::floor(t + halfWidth)));
    double sum = 0.0;
    for (int64_t k = first; k <= last; ++k) {
      sum += input[static_cast<size_t>(k)] * kernelAt(table, (t - static_cast<double>(k)) * scale);
    }
    out[n] = static_cast<float>(sum * scale);
  }
  return out;
}

}  // namespace nv::sound
