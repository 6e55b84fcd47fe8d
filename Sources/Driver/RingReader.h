// From the output ring's 480-sample hops to the host's buffers of any size, one per client, each
// stamped with the cycle's sample time.
//
//   ring --pull_slot--> RingReader.pending --read--> TimelineBuffer (16384 samples keyed by
//   sample time) --read--> every client asking for the same stretch gets the same samples
//
// Real-time: everything here except ResetForNewSession runs on the device's IO thread, one call at
// a time, with fixed arrays, block copies and no lock; the reader's and the timeline's members are
// touched by that thread only.
#pragma once

#include <cstdint>

#include "Broker/ring_format.h"

namespace nv::driver {

enum RingReadResult : int { kReadOK = 0, kReadUnderrun = 1, kReadOverrun = 2 };

// Follows one ring as a consumer. Built on a mapping that stays valid for the reader's life.
class RingReader {
 public:
  static constexpr uint32_t kPendingCapacity = 8192;
  // How many complete hops behind the writer a reader (re)starts: at its first pull, whenever the
  // ring's generation changes, and after being overtaken. Between two and three hops of slack
  // once the first buffer is out.
  static constexpr uint64_t kStartMarginHops = 3;
  // Pulls over which the reader watches its lead: when even the smallest backlog seen in that
  // window exceeds the start margin (a writer that stalled and then caught up leaves the reader
  // that far behind for good), the surplus hops are skipped once, so a dropout costs one glitch
  // and not lasting latency. About 0.64 s at 10 ms hops.
  static constexpr uint32_t kDriftWindowPulls = 64;

  RingReader(const NVRingHeader* header, uint64_t mapLen);

  // Pulls at most one hop into `pending`: ok, underrun (nothing new) or overrun (lapped, or the
  // writer's index went backwards: position moved to the start margin behind write_index, pending
  // dropped). A backlog above the start margin for a whole drift window is skipped first.
  int pull_slot();
  // Always writes count samples: pending first, then pulls; silence for what is missing.
  int read(float* dst, uint32_t count);

  bool valid() const { return valid_; }
  uint64_t readSeq() const { return read_seq_; }
  uint32_t pendingCount() const { return pending_count_; }
  // Hops dropped to bring the reader back to its margin, since it was made.
  uint64_t hopsSkipped() const { return hops_skipped_; }

 private:
  static uint64_t behindWriter(uint64_t writeIndex);
  // Moves the reader to the start margin behind writeIndex, dropping pending samples.
  void restartBehind(uint64_t writeIndex);
  // Records the backlog seen by one pull; at the end of a window drops what stayed surplus.
  void trimDrift(uint64_t writeIndex);
  void restartDriftWindow();

  const NVRingHeader* header_;
  uint64_t read_seq_ = 0;
  uint32_t last_generation_ = 0;
  uint32_t header_bytes_ = 0;
  uint32_t slot_bytes_ = 0;
  uint32_t frame_count_ = 0;
  uint64_t map_len_ = 0;
  bool valid_ = false;
  uint32_t pending_count_ = 0;
  uint32_t window_pulls_ = 0;
  uint64_t window_min_backlog_ = UINT64_MAX;
  uint64_t hops_skipped_ = 0;
  float pending_[kPendingCapacity];
};

// Writes exactly count samples into dst.
using FillFunction = void (*)(void* context, float* dst, uint32_t count);

// The last 16384 samples by absolute sample time; the sample of time t lives at t mod 16384.
class TimelineBuffer {
 public:
  static constexpr uint32_t kCapacity = 16384;

  TimelineBuffer() { reset(); }

  void reset();
  // Appends n samples after `end` from fill (once, or twice when wrapping the array).
  void appendForward(uint32_t n, FillFunction fill, void* context);
  // Makes [start, start + count) held, pulling only what is new; restarts the history when the
  // request lies outside what it can serve.
  void ensureCovered(int64_t start, uint32_t count, FillFunction fill, void* context);
  // true when every sample came from the history; missing ones are zeros.
  bool read(int64_t start, float* dst, uint32_t count) const;

  int64_t end() const { return end_; }
  uint32_t filled() const { return filled_; }
  bool primed() const { return primed_; }

 private:
  int64_t end_ = 0;
  uint32_t filled_ = 0;
  bool primed_ = false;
  float samples_[kCapacity];
};

// One client buffer: zeros and false for a negative start (nothing pulled), else cover and read.
bool ServeClientInput(TimelineBuffer& timeline, int64_t start, float* dst, uint32_t count,
                      FillFunction fill, void* context);

// Control thread, at the start of IO before its callbacks begin.
void ResetForNewSession(TimelineBuffer& timeline);

}  // namespace nv::driver
