#include "Driver/RingReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace nv::driver {

RingReader::RingReader(const NVRingHeader* header, uint64_t mapLen)
    : header_(header), map_len_(mapLen) {
  if (header_ != nullptr) {
    header_bytes_ = header_->header_bytes;
    slot_bytes_ = header_->slot_bytes;
    frame_count_ = header_->frame_count;
  }
  valid_ = header_ != nullptr && frame_count_ != 0 && slot_bytes_ >= 4 &&
           map_len_ >= uint64_t(header_bytes_) + uint64_t(frame_count_) * uint64_t(slot_bytes_);
}

uint64_t RingReader::behindWriter(uint64_t writeIndex) {
  // With only the newest hop in hand (or none), a host cycle that comes just before the writer's
  // next hop finds nothing and plays a hole; the margin absorbs the two clocks' jitter from the
  // first cycle on. The hops it covers are complete and the writer is a whole ring away from them.
  return writeIndex > kStartMarginHops ? writeIndex - kStartMarginHops : 0;
}

void RingReader::restartBehind(uint64_t writeIndex) {
  read_seq_ = behindWriter(writeIndex);
  pending_count_ = 0;
  hold_ = 0;
  priming_ = false;
  started_with_margin_ = writeIndex >= kStartMarginHops;
  restart_silence_ = 0;
  reference_set_ = false;
  last_mean_whole_ = false;
  window_pulls_ = 0;
  window_min_backlog_ = UINT64_MAX;
  openLeadWindow();
}

void RingReader::openLeadWindow() {
  window_reads_ = 0;
  window_lead_sum_ = 0;
  window_underrun_ = false;
  prefix_reads_ = 0;
  prefix_sum_ = 0;
  window_max_count_ = 0;
}

uint32_t RingReader::hopSamples() const {
  return std::min(header_->frame_samps.load(std::memory_order_relaxed), slot_bytes_ / 4);
}

void RingReader::followGeneration() {
  const uint32_t generation = header_->generation.load(std::memory_order_acquire);
  if (generation == last_generation_) return;
  // A new writer (or a new reader): start with the margin behind the writer.
  restartBehind(header_->write_index.load(std::memory_order_acquire));
  last_generation_ = generation;
}

void RingReader::trimBacklog(uint64_t writeIndex) {
  if (reference_set_) return;  // the fine rule holds the lead from here on
  const uint64_t backlog = writeIndex - read_seq_;
  window_min_backlog_ = std::min(window_min_backlog_, backlog);
  if (++window_pulls_ < kDriftWindowPulls) return;
  // Jitter between the two clocks lowers the backlog now and then; only a surplus that never
  // went away in a whole window is latency the reader keeps for good.
  if (window_min_backlog_ > kStartMarginHops) {
    const uint64_t surplus = window_min_backlog_ - kStartMarginHops;
    read_seq_ += surplus;
    samples_skipped_ += surplus * hopSamples();
  }
  window_pulls_ = 0;
  window_min_backlog_ = UINT64_MAX;
}

void RingReader::watchLead(uint32_t count) {
  window_max_count_ = std::max(window_max_count_, count);
  const uint64_t w = header_->write_index.load(std::memory_order_acquire);
  // Lapped or gone backwards: the pull restarts the reader.
  if (w != read_seq_ && w - read_seq_ >= frame_count_) return;
  const int64_t lead = int64_t((w - read_seq_) * hopSamples() + pending_count_);
  window_lead_sum_ += lead;
  if (!window_underrun_) {
    // The prefix takes a read once dip_reads_ more have followed without an underrun: a stall
    // drains the margin over the reads just before its first underrun.
    const uint32_t n = window_reads_;
    if (n == 0) {
      const uint64_t margin = kStartMarginHops * hopSamples();
      dip_reads_ = uint32_t(
          std::min<uint64_t>(kMaxDipReads, (margin + count - 1) / std::max(count, 1u) + 1));
    }
    if (n >= dip_reads_) {
      prefix_sum_ += recent_[n % dip_reads_];
      ++prefix_reads_;
    }
    recent_[n % dip_reads_] = lead;
  }
  if (++window_reads_ == kDriftWindowReads) closeLeadWindow(w);
}

void RingReader::closeLeadWindow(uint64_t writeIndex) {
  const int64_t mean = window_lead_sum_ / int64_t(window_reads_);
  const bool clean = !window_underrun_;
  const uint32_t prefixReads = prefix_reads_;
  const int64_t prefixMean = prefixReads > 0 ? prefix_sum_ / int64_t(prefixReads) : 0;
  const uint32_t maxCount = window_max_count_;
  openLeadWindow();
  if (!reference_set_) {
    // A whole window without an underrun, or the reads before its first one when they span the
    // pattern's cycle. Silence played before them was the start, not latency to take back.
    if (clean || prefixReads >= kDriftWindowReads / 8) {
      reference_set_ = true;
      // A steady reader that started with its margin holds a mean lead within half a hop of it,
      // whatever the phase of the writer's hops against the host's reads (plus the silence of
      // the read it restarted in when it was lapped): beyond that, a dropout came before the
      // reference.
      const int64_t hop = hopSamples();
      const int64_t margin = int64_t(kStartMarginHops) * hop;
      reference_lead_ = std::min(clean ? mean : prefixMean, margin + hop / 2 + restart_silence_);
      // A reader that started with its margin and found less (a writer that lost time before
      // the reference) plays the margin back once: at least a hop under the start margin (a
      // first read that came after a hop every later one comes before started the reader a hop
      // further on, and that is no loss), and what keeps the largest read from running dry. One
      // that started with fewer hops (a writer just starting) keeps what it has, but a skip never
      // takes it below that.
      floor_lead_ =
          std::max(margin - hop, int64_t(maxCount) + hop / 2 + kDriftToleranceSamples);
      if (started_with_margin_ && reference_lead_ < floor_lead_ - kDriftToleranceSamples) {
        hold_ = uint64_t(floor_lead_ - reference_lead_);
        ++holds_;
        reference_lead_ = floor_lead_;
      }
      last_mean_ = mean;
      last_mean_whole_ = clean;
    }
    return;
  }
  const bool steady = last_mean_whole_ && mean - last_mean_ <= kDriftToleranceSamples &&
                      last_mean_ - mean <= kDriftToleranceSamples;
  last_mean_ = mean;
  last_mean_whole_ = clean;
  // A window with a stall in it is not steady; a later one settles the difference in one step.
  if (!clean || !steady) return;
  const int64_t target = std::max(reference_lead_, floor_lead_);
  if (mean > target + kDriftToleranceSamples) {
    skipSamples(uint64_t(mean - target), writeIndex);
  } else if (mean < reference_lead_ - kDriftToleranceSamples) {
    // The writer lost time and the margin with it: hold the ring back that long, once, rather
    // than play on without slack and glitch at every late hop.
    hold_ = uint64_t(reference_lead_ - mean);
    ++holds_;
  }
}

void RingReader::dropPending(uint32_t n) {
  std::memmove(pending_, pending_ + n, size_t(pending_count_ - n) * sizeof(float));
  pending_count_ -= n;
}

void RingReader::skipSamples(uint64_t n, uint64_t writeIndex) {
  const uint32_t fromPending = uint32_t(std::min<uint64_t>(n, pending_count_));
  dropPending(fromPending);
  samples_skipped_ += fromPending;
  n -= fromPending;
  const uint64_t hop = hopSamples();
  if (n == 0 || hop == 0) return;
  const uint64_t wholeHops = std::min(n / hop, writeIndex - read_seq_);
  read_seq_ += wholeHops;
  samples_skipped_ += wholeHops * hop;
  n -= wholeHops * hop;
  // The rest lies inside the next hop: pull it and drop its head.
  if (n == 0 || read_seq_ == writeIndex || pull_slot() != kReadOK) return;
  const uint32_t part = uint32_t(std::min<uint64_t>(n, pending_count_));
  dropPending(part);
  samples_skipped_ += part;
}

int RingReader::pull_slot() {
  followGeneration();
  const uint64_t w = header_->write_index.load(std::memory_order_acquire);
  // Unsigned: also catches a write_index below read_seq.
  if (w != read_seq_ && w - read_seq_ >= frame_count_) {
    restartBehind(w);
    return kReadOverrun;
  }
  trimBacklog(w);
  if (w == read_seq_) return kReadUnderrun;
  const uint32_t n = std::min(hopSamples(), kPendingCapacity - pending_count_);
  const uint64_t slot = read_seq_ % frame_count_;
  const auto* base = reinterpret_cast<const unsigned char*>(header_);
  std::memcpy(pending_ + pending_count_, base + header_bytes_ + slot * slot_bytes_,
              size_t(n) * sizeof(float));
  pending_count_ += n;
  ++read_seq_;
  return kReadOK;
}

int RingReader::read(float* dst, uint32_t count) {
  if (!valid_) {
    std::fill(dst, dst + count, 0.0f);
    return kReadUnderrun;
  }
  followGeneration();
  watchLead(count);
  // Silence that gives back a margin the writer lost comes first; the ring waits meanwhile.
  const uint32_t held = uint32_t(std::min<uint64_t>(hold_, count));
  if (held > 0) {
    std::fill(dst, dst + held, 0.0f);
    hold_ -= held;
    window_underrun_ = true;  // not a window that shows the pattern
    dst += held;
    count -= held;
  }
  if (priming_) {
    // The ring ran dry: start again only once the margin is there, as after a restart, so the
    // silence already playing covers it rather than a glitch later.
    const uint64_t w = header_->write_index.load(std::memory_order_acquire);
    if (w - read_seq_ < kStartMarginHops && w >= read_seq_) {
      std::fill(dst, dst + count, 0.0f);
      window_underrun_ = true;
      return kReadUnderrun;
    }
    priming_ = false;
  }
  bool underrun = false;
  bool overrun = false;
  while (pending_count_ < count && pending_count_ < kPendingCapacity) {
    const int r = pull_slot();
    if (r == kReadUnderrun) {
      underrun = true;
      break;
    }
    if (r == kReadOverrun) {
      overrun = true;
      break;
    }
  }
  const uint32_t k = std::min(count, pending_count_);
  std::memcpy(dst, pending_, size_t(k) * sizeof(float));
  std::fill(dst + k, dst + count, 0.0f);
  dropPending(k);
  if (overrun) {
    restart_silence_ = int64_t(count - k);
    return kReadOverrun;
  }
  if (k < count) window_underrun_ = true;
  if (k == 0 && count > 0) priming_ = true;
  return underrun || k < count ? kReadUnderrun : kReadOK;
}

void TimelineBuffer::reset() {
  end_ = 0;
  filled_ = 0;
  primed_ = false;
}

void TimelineBuffer::appendForward(uint32_t n, FillFunction fill, void* context) {
  uint32_t remaining = n;
  while (remaining > 0) {
    const uint32_t at = uint32_t(uint64_t(end_) % kCapacity);
    const uint32_t chunk = std::min(remaining, kCapacity - at);
    fill(context, samples_ + at, chunk);
    end_ += chunk;
    remaining -= chunk;
  }
  filled_ = uint32_t(std::min<uint64_t>(uint64_t(filled_) + n, kCapacity));
}

void TimelineBuffer::ensureCovered(int64_t start, uint32_t count, FillFunction fill,
                                   void* context) {
  const int64_t wantEnd = start + int64_t(count);
  if (!primed_ || start < end_ - int64_t(filled_) || wantEnd - end_ > int64_t(kCapacity)) {
    primed_ = true;
    end_ = start;
    filled_ = 0;
    appendForward(std::min(count, kCapacity), fill, context);
  } else if (wantEnd > end_) {
    appendForward(uint32_t(wantEnd - end_), fill, context);
  }
}

bool TimelineBuffer::read(int64_t start, float* dst, uint32_t count) const {
  bool complete = true;
  const int64_t oldest = end_ - int64_t(filled_);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t t = start + int64_t(i);
    if (primed_ && t >= oldest && t < end_) {
      dst[i] = samples_[uint64_t(t) % kCapacity];
    } else {
      dst[i] = 0.0f;
      complete = false;
    }
  }
  return complete;
}

bool ServeClientInput(TimelineBuffer& timeline, int64_t start, float* dst, uint32_t count,
                      FillFunction fill, void* context) {
  if (start < 0) {
    std::fill(dst, dst + count, 0.0f);
    return false;
  }
  timeline.ensureCovered(start, count, fill, context);
  return timeline.read(start, dst, count);
}

void ResetForNewSession(TimelineBuffer& timeline) { timeline.reset(); }

}  // namespace nv::driver
