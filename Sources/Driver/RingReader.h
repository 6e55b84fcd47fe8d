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
  // ring's generation changes, and after being overtaken (with fewer written, it starts at the
  // first); and how many a reader that found the ring empty waits for, in silence, before it
  // plays again. Between two and three hops of slack once the first buffer is out.
  static constexpr uint64_t kStartMarginHops = 3;
  // Until the reader knows its lead (below), pulls over which it watches its backlog of whole
  // hops: when even the smallest backlog seen in that window exceeds the start margin, the
  // surplus hops are skipped.
  static constexpr uint32_t kDriftWindowPulls = 64;
  // The lead: the samples the reader holds ahead of the host (hops not yet pulled plus pending
  // ones) at the start of a read. Over a window of reads its mean is the reader's latency, barely
  // moved by which side of a read each hop lands on. After a (re)start the first window without
  // an underrun, or the reads of one before its first underrun when there are 8 or more, sets the
  // reference (silence played before was the start, not a dropout). A reader that started with
  // its margin and holds less by then plays it back as silence once; none skips below half a hop
  // under the start margin or below what the largest read needs. Afterwards, at the end of each
  // window without an underrun whose mean agrees with the last one, a mean off the reference by
  // more than the tolerance is brought back in one step: the surplus a writer left when it caught
  // up after a stall, or a host that lost time, is skipped; the margin a writer that lost time took
  // is played back as silence. A dropout costs one glitch, not lasting latency or slack. About 0.64
  // s at 10 ms.
  static constexpr uint32_t kDriftWindowReads = 64;
  // 2 ms at 48 kHz: above how far a window's mean lead wanders with the writer's wake-up jitter
  // and its hops landing on either side of reads (at 1 ms the reader was seen to skip and hold in
  // turn every few seconds), well below anything a listener hears as delay.
  static constexpr int64_t kDriftToleranceSamples = 96;
  // The reads just before a window's first underrun, over which a stall drained the start margin
  // (one more than the margin holds reads), are left out of the reference; at most this many.
  static constexpr uint32_t kMaxDipReads = 8;

  RingReader(const NVRingHeader* header, uint64_t mapLen);

  // Pulls at most one hop into `pending`: ok, underrun (nothing new) or overrun (lapped, or the
  // writer's index went backwards: position moved to the start margin behind write_index, pending
  // dropped).
  int pull_slot();
  // Always writes count samples: pending first, then pulls; silence for what is missing. A lead
  // that stayed off its reference over a window is brought back first.
  int read(float* dst, uint32_t count);

  bool valid() const { return valid_; }
  uint64_t readSeq() const { return read_seq_; }
  uint32_t pendingCount() const { return pending_count_; }
  // Samples dropped to bring the reader back to its lead, since it was made.
  uint64_t samplesSkipped() const { return samples_skipped_; }
  // Times the reader held the ring back to give a lost margin back.
  uint64_t holds() const { return holds_; }

 private:
  static uint64_t behindWriter(uint64_t writeIndex);
  // Moves the reader to the start margin behind writeIndex, dropping pending samples, a hold
  // and the lead's reference.
  void restartBehind(uint64_t writeIndex);
  // A new writer (generation) restarts the reader.
  void followGeneration();
  uint32_t hopSamples() const;
  // Records the backlog seen by one pull; at the end of a window drops what stayed surplus.
  void trimBacklog(uint64_t writeIndex);
  // Records the lead at the start of one read; at the end of a window brings it back to the
  // reference.
  void watchLead(uint32_t count);
  void closeLeadWindow(uint64_t writeIndex);
  void openLeadWindow();
  // Drops the first n (at most pending_count_) pending samples.
  void dropPending(uint32_t n);
  // Drops up to n samples from the front of what the reader holds and has yet to pull.
  void skipSamples(uint64_t n, uint64_t writeIndex);

  const NVRingHeader* header_;
  uint64_t read_seq_ = 0;
  uint32_t last_generation_ = 0;
  uint32_t header_bytes_ = 0;
  uint32_t slot_bytes_ = 0;
  uint32_t frame_count_ = 0;
  uint64_t map_len_ = 0;
  bool valid_ = false;
  uint32_t pending_count_ = 0;
  // The whole-hop window.
  uint32_t window_pulls_ = 0;
  uint64_t window_min_backlog_ = UINT64_MAX;
  // The lead's window: reads seen, their summed lead, whether one of them underran, and the
  // reads before the first underrun (less the last dip_reads_, held in recent_).
  uint32_t window_reads_ = 0;
  int64_t window_lead_sum_ = 0;
  bool window_underrun_ = false;
  uint32_t prefix_reads_ = 0;
  int64_t prefix_sum_ = 0;
  int64_t recent_[kMaxDipReads] = {};
  uint32_t dip_reads_ = 1;
  uint32_t window_max_count_ = 0;
  // The reference and the last window's mean lead, and whether that mean was a whole window's.
  bool reference_set_ = false;
  int64_t reference_lead_ = 0;
  // The lowest mean lead a skip leaves, and whether the reader (re)started with its whole margin.
  int64_t floor_lead_ = 0;
  bool started_with_margin_ = false;
  // Silence played after a restart inside a read (lapped), which the lead carries from then on.
  int64_t restart_silence_ = 0;
  int64_t last_mean_ = 0;
  bool last_mean_whole_ = false;
  uint64_t samples_skipped_ = 0;
  // A read found the ring empty: the next sample waits until the margin is back.
  bool priming_ = false;
  // Silence still to play before the ring's next sample, to give back a lost margin.
  uint64_t hold_ = 0;
  uint64_t holds_ = 0;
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
