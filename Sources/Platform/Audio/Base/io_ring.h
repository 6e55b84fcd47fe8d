// The shared memory between the audio server and one started IOProc of a client process:
//
//   server IO thread --(input frames, cycle clock)--> ring --> client IO thread --> IOProc
//   server IO thread <--(output frames)-------------- ring <-- client IO thread <-- IOProc
//
// Frames are indexed by the device's sample time: frame t lives at t mod capacity. Each cycle the
// server writes the input frames [t, t+n), stores inputEnd = t+n (release) and bumps `seq`, a
// futex word the client sleeps on. The client writes output frames ahead of the server's clock
// and stores outputEnd (release); the server mixes what is there and takes silence for the rest.
// One writer per index; each reader keeps its own position and handles being overtaken.
//
// Creation and mapping run on control threads. The read/write/wait functions are real-time safe:
// no lock, no allocation, no logging (futex system calls only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nv::audio {

struct IoRingHeader {
  static constexpr uint32_t kMagic = 0x4E56494F;  // "NVIO"
  static constexpr uint32_t kVersion = 1;
  uint32_t magic;
  uint32_t version;
  uint32_t capacityFrames;  // power of two
  uint32_t inputChannels;
  uint32_t outputChannels;
  uint32_t cycleFrames;
  double sampleRate;
  alignas(64) std::atomic<uint32_t> seq;        // server: +1 after each cycle; futex word
  std::atomic<uint32_t> serverGone;             // server: 1 when this ring is no longer served
  std::atomic<uint64_t> inputEnd;               // server: sample time after the newest cycle
  std::atomic<uint64_t> cycleHostTime;          // server: host time at which that cycle ran
  alignas(64) std::atomic<uint64_t> outputEnd;  // client: sample time after its newest output
};
static_assert(offsetof(IoRingHeader, seq) == 64);
static_assert(offsetof(IoRingHeader, outputEnd) == 128);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

class IoRing {
 public:
  IoRing() = default;
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Control thread. Creates an anonymous shared-memory ring. false on failure (nothing held).
  bool create(uint32_t inputChannels, uint32_t outputChannels, uint32_t cycleFrames,
              double sampleRate);
  // Control thread. Maps a ring received from the other side, taking ownership of fd (closed on
  // failure too). false when the size or header is not a ring of this version.
  bool map(int fd);
  void unmap();

  bool valid() const { return header_ != nullptr; }
  int fd() const { return fd_; }
  IoRingHeader* header() const { return header_; }

  // Real-time safe. Copy frames at sample time t (interleaved, the ring's channel count),
  // wrapping around the ring's end. A count above the capacity is cut to the capacity.
  void writeInput(uint64_t t, const float* src, uint32_t frames);
  void readInput(uint64_t t, float* dst, uint32_t frames) const;
  void writeOutput(uint64_t t, const float* src, uint32_t frames);
  void readOutput(uint64_t t, float* dst, uint32_t frames) const;

  // Real-time safe. Ends a server cycle: publish inputEnd, the host time, bump seq and wake.
  void publishCycle(uint64_t inputEnd, uint64_t hostTime);

 private:
  static void copyIn(float* base, uint32_t cap, uint32_t ch, uint64_t t, const float* src, uint32_t n);
  static void copyOut(const float* base, uint32_t cap, uint32_t ch, uint64_t t, float* dst, uint32_t n);

  int fd_ = -1;
  size_t bytes_ = 0;
  IoRingHeader* header_ = nullptr;
  float* input_ = nullptr;
  float* output_ = nullptr;
};

// Real-time safe futex helpers on a process-shared word. wait returns when *word differs from
// expected, on a wake, or after timeoutNs.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeoutNs);
void futexWakeAll(std::atomic<uint32_t>* word);

}  // namespace nv::audio
