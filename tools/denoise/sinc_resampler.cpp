/*
 * Converts sound between sample rates by weighing the input around each output position with a
 * windowed sinc read from a table. push() adds input to a held stretch, emits the outputs whose
 * kernel is fully covered and drops input that no later output needs; finish() then emits the
 * tail, up to outputLength(). next_, base_ and received_ count from the start of the sound, not of
 * a block, which is why block sizes do not change the result. finish() belongs after the last
 * push(). Equal rates copy the input through without a table or held input.
 */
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
    // The terms shrink quickly once k passes x / 2, so the series stops when a term no longer
    // changes the sum at double precision.
    if (term < sum * 1e-16) break;
  }
  return sum;
}

// h(u) for u in zero crossings, 0 <= u <= kZeroCrossings: windowed sinc(u).
std::vector<double> kernelTable() {
  // 24 * 512 + 2 = 12290 entries. kernelAt() interpolates towards entry i + 1, at most 12288 for u
  // just below 24, so the table must reach past its last full step.
  const int size = kZeroCrossings * kTableSteps + 2;
  std::vector<double> table(static_cast<size_t>(size));
  const double norm = besselI0(kKaiserBeta);
  for (int i = 0; i < size; ++i) {
    const double u = static_cast<double>(i) / kTableSteps;
    const double r = u / kZeroCrossings;
    // The last entry has r just above 1, where the square root would be of a negative number and
    // give NaN.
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

SincResampler::SincResampler(uint32_t inRate, uint32_t outRate)
    : inRate_(inRate),
      outRate_(outRate),
      scale_(kCutoffShare * std::min(1.0, static_cast<double>(outRate) / inRate)),
      halfWidth_(kZeroCrossings / scale_),
      table_(inRate == outRate ? std::vector<double>{} : kernelTable()) {}

uint64_t SincResampler::outputLength(uint64_t inFrames, uint32_t inRate, uint32_t outRate) {
  if (inRate == 0 || outRate == 0) return 0;
  if (inRate == outRate) return inFrames;
  // Integer division rounded up: 100 frames from 44100 to 48000 make 108.8, so 109.
  return (inFrames * outRate + inRate - 1) / inRate;
}

int64_t SincResampler::firstInput(uint64_t n) const {
  // Dividing in integers first keeps the fraction exact to double precision however far into the
  // sound n lies.
  const uint64_t num = n * inRate_;
  const double t = static_cast<double>(static_cast<int64_t>(num / outRate_)) +
                   static_cast<double>(num % outRate_) / outRate_;
  return std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - halfWidth_)));
}

// held_ must still contain every index from firstInput(n) to lastInput; push() trims it so that
// this holds for next_ and later.
float SincResampler::sample(uint64_t n, int64_t lastInput) const {
  // Exact position n * inRate / outRate = whole + frac.
  const uint64_t num = n * inRate_;
  const auto whole = static_cast<int64_t>(num / outRate_);
  const double frac = static_cast<double>(num % outRate_) / outRate_;
  const double t = static_cast<double>(whole) + frac;
  const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - halfWidth_)));
  const int64_t last = std::min<int64_t>(lastInput, static_cast<int64_t>(std::floor(t + halfWidth_)));
  double sum = 0.0;
  for (int64_t k = first; k <= last; ++k) {
    // scale_ turns a distance in input samples into zero crossings, the unit of the table.
    sum += held_[static_cast<size_t>(k - base_)] *
           kernelAt(table_, (t - static_cast<double>(k)) * scale_);
  }
  // The kernel stretched by 1 / scale_ sums to about 1 / scale_, so this factor brings the gain
  // back to one.
  return static_cast<float>(sum * scale_);
}

void SincResampler::push(std::span<const float> input, std::vector<float>& out) {
  if (inRate_ == 0 || outRate_ == 0) return;
  if (inRate_ == outRate_) {
    out.insert(out.end(), input.begin(), input.end());
    received_ += input.size();
    return;
  }
  held_.insert(held_.end(), input.begin(), input.end());
  received_ += input.size();
  const auto lastHeld = static_cast<int64_t>(received_) - 1;
  // An output is final once the input under the whole of its kernel is here.
  for (;; ++next_) {
    const uint64_t num = next_ * inRate_;
    const double t = static_cast<double>(static_cast<int64_t>(num / outRate_)) +
                     static_cast<double>(num % outRate_) / outRate_;
    // From 44100 to 48000, output 0 reaches input floor(25.3) = 25, so nothing comes out until 26
    // samples have arrived.
    if (static_cast<int64_t>(std::floor(t + halfWidth_)) > lastHeld) break;
    out.push_back(sample(next_, lastHeld));
  }
  // Input no later output reaches is let go.
  const int64_t keepFrom = std::min<int64_t>(firstInput(next_), static_cast<int64_t>(received_));
  // held_ covers indexes base_ to received_ - 1, and base_ must move with each erase. The cap at
  // received_ keeps the erase inside held_.
  if (keepFrom > base_) {
    held_.erase(held_.begin(), held_.begin() + (keepFrom - base_));
    base_ = keepFrom;
  }
}

void SincResampler::finish(std::vector<float>& out) {
  if (inRate_ == 0 || outRate_ == 0 || inRate_ == outRate_) return;
  const uint64_t total = outputLength(received_, inRate_, outRate_);
  const auto lastHeld = static_cast<int64_t>(received_) - 1;
  // The kernels here may reach past lastHeld; sample() stops there, which amounts to silence after
  // the end. With no input, total is 0 and nothing is added.
  for (; next_ < total; ++next_) out.push_back(sample(next_, lastHeld));
}

std::vector<float> resample(std::span<const float> input, uint32_t inRate, uint32_t outRate) {
  if (inRate == 0 || outRate == 0) return {};
  std::vector<float> out;
  out.reserve(SincResampler::outputLength(input.size(), inRate, outRate));
  SincResampler resampler(inRate, outRate);
  resampler.push(input, out);
  resampler.finish(out);
  return out;
}

}  // namespace nv::sound
