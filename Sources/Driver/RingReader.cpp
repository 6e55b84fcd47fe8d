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
  restartDriftWindow();
}

void RingReader::restartDriftWindow() {
  window_pulls_ = 0;
  window_min_backlog_ = UINT64_MAX;
}

void RingReader::trimDrift(uint64_t writeIndex) {
  const uint64_t backlog = writeIndex - read_seq_;
  window_min_backlog_ = std::min(window_min_backlog_, backlog);
  if (++window_pulls_ < kDriftWindowPulls) return;
  // Jitter between the two clocks lowers the backlog now and then; only a surplus that never
  // went away in a whole window is latency the reader keeps for good.
  if (window_min_backlog_ > kStartMarginHops) {
    const uint64_t surplus = window_min_backlog_ - kStartMarginHops;
    read_seq_ += surplus;
    hops_skipped_ += surplus;
  }
  restartDriftWindow();
}

int RingReader::pull_slot() {
  const uint32_t generation = header_->generation.load(std::memory_order_acquire);
  if (generation != last_generation_) {
    // A new writer (or a new reader): start with the margin behind the writer.
    const uint64_t w = header_->write_index.load(std::memory_order_acquire);
    restartBehind(w);
    last_generation_ = generation;
    if (w == 0) return kReadUnderrun;
  }
  const uint64_t w = header_->write_index.load(std::memory_order_acquire);
  // Unsigned: also catches a write_index below read_seq.
  if (w != read_seq_ && w - read_seq_ >= frame_count_) {
    restartBehind(w);
    return kReadOverrun;
  }
  trimDrift(w);
  if (w == read_seq_) return kReadUnderrun;
  uint32_t n = std::min(header_->frame_samps.load(std::memory_order_relaxed), slot_bytes_ / 4);
  if (pending_count_ + n > kPendingCapacity) n = kPendingCapacity - pending_count_;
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
  std::memmove(pending_, pending_ + k, size_t(pending_count_ - k) * sizeof(float));
  pending_count_ -= k;
  if (overrun) return kReadOverrun;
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
