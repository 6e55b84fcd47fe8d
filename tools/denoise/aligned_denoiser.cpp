/*
 * Queues input, runs it through the engine in whole hops and releases each hop once its source is
 * settled. Dry input, processed output and active flag are kept in three parallel vectors whose
 * first entry is hop firstHop_, while the counters run over the whole stream. finish must come
 * last: its padding counts in processed_ but not in received_, so a later push would be out of
 * line.
 */
#include "aligned_denoiser.h"

#include <algorithm>
#include <memory>

namespace nv::denoise {

namespace {
constexpr uint32_t kHop = kNvOfflineHop;
}

AlignedDenoiser::AlignedDenoiser(const nv_dsp_config* config, uint32_t lag)
    : config_(config), lag_(lag) {}

void AlignedDenoiser::push(std::span<const float> input, std::vector<float>& out) {
  pending_.insert(pending_.end(), input.begin(), input.end());
  received_ += input.size();
  processWholeHops();
  emitReady(out);
}

void AlignedDenoiser::finish(std::vector<float>& out) {
  // With 2.5 hops received and a lag of 2, 3 + 2 = 5 hops must run; if 2 already have, pending_
  // grows from half a hop to 3 hops.
  const uint64_t hops = (received_ + kHop - 1) / kHop + lag_;
  pending_.resize(static_cast<size_t>(hops * kHop - processed_ * kHop), 0.0f);
  processWholeHops();
  emitReady(out);
}

void AlignedDenoiser::processWholeHops() {
  const auto hops = static_cast<uint32_t>(pending_.size() / kHop);
  if (hops == 0) return;
  const size_t samples = static_cast<size_t>(hops) * kHop;
  const size_t at = processedOut_.size();
  processedOut_.resize(at + samples);
  // A plain array, because vector<bool> cannot supply a bool pointer; it starts out all false.
  const std::unique_ptr<bool[]> activeHops(new bool[hops]());
  nv_dsp_stats stats{};
  uint32_t written = 0;
  nv_offline_denoise_ex(pending_.data(), static_cast<uint32_t>(samples), config_,
                        processedOut_.data() + at, static_cast<uint32_t>(samples), &written,
                        activeHops.get(), &stats);
  for (uint32_t h = 0; h < hops; ++h) active_.push_back(activeHops[h] ? 1 : 0);
  in_.insert(in_.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
  processed_ += hops;
  totals_.active_hops += stats.active_hops;
  totals_.inference_failures += stats.inference_failures;
  totals_.geometry_failures += stats.geometry_failures;
}

void AlignedDenoiser::emitReady(std::vector<float>& out) {
  // Hop h is final once hop h + lag has run (at the end, the padding runs every hop the input
  // reached that far).
  for (; emitted_ + lag_ < processed_ && emitted_ * kHop < received_; ++emitted_) {
    const size_t local = static_cast<size_t>(emitted_ - firstHop_);
    const float* source = in_.data() + local * kHop;
    // With lag 2 and flags 0, 1, 1, 0, 0, hop 0 comes from processed hop 2, while hops 1 and 2
    // stay dry.
    if (active_[local + lag_] != 0) {
      source = processedOut_.data() + (local + lag_) * kHop;
    } else if (active_[local] == 0) {
      source = processedOut_.data() + local * kHop;
    }
    // Trims the padding from the last hop.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kHop, received_ - emitted_ * kHop));
    out.insert(out.end(), source, source + count);
  }
  // Hops before the next to emit are needed no more.
  const auto drop = static_cast<std::ptrdiff_t>(emitted_ - firstHop_);
  if (drop > 0) {
    // All three vectors must lose the same hops, or local would point at different hops in each.
    in_.erase(in_.begin(), in_.begin() + drop * kHop);
    processedOut_.erase(processedOut_.begin(), processedOut_.begin() + drop * kHop);
    active_.erase(active_.begin(), active_.begin() + drop);
    firstHop_ = emitted_;
  }
}

}  // namespace nv::denoise
