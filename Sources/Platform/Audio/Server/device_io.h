// The IO engine of one device: a real-time thread that runs the device's IO cycles on the
// monotonic clock (one cycle of bufferFrames every bufferFrames / rate seconds, with increasing
// sample times from 0 at the start of each IO run) and serves every started IOProc of every
// client through that IOProc's shared ring.
//
// Per cycle: the device renders its input once (beginCycle), each stream gets the input for its
// client (readInput) written into its ring; the output frames that clients wrote ahead are mixed
// and handed to the device (writeMix); then every ring's clock is published and its client woken.
//
// Streams live in a fixed table of atomically published slots. A removed slot is first marked
// retiring; the control thread waits until the IO thread has completed two more cycles, so no
// cycle can still be using the ring when it is unmapped. The IO thread never locks or allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Audio/Base/io_ring.h"
#include "Platform/Audio/Server/server_device.h"

namespace nv::audio::server {

class DeviceIO {
 public:
  static constexpr size_t kMaxStreams = 64;

  explicit DeviceIO(ServerDevice& device);
  ~DeviceIO();
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  // Control thread. Serves a started IOProc under key (unique across the server's connections);
  // starts the IO thread for the first. false when the table is full.
  bool addStream(uint64_t token, UInt32 clientID, std::unique_ptr<IoRing> ring);
  // Control thread. Stops serving it (waiting out the cycles that may use it, at most a few
  // periods); stops the IO thread after the last. The ring is told the server is gone.
  void removeStream(uint64_t token);
  bool running() const { return thread_.joinable(); }
  size_t streamCount() const;
  // Cycles completed in this IO run; any thread.
  uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }

 private:
  enum SlotState : int { kFree = 0, kActive = 1, kRetiring = 2 };
  struct Slot {
    std::atomic<int> state{kFree};
    uint64_t token = 0;
    UInt32 clientID = 0;
    std::unique_ptr<IoRing> ring;  // control thread owns; the IO thread uses it while active
  };
  void run();
  void stopThread();

  ServerDevice& device_;
  std::array<Slot, kMaxStreams> slots_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cycles_{0};
  // Scratch of the IO thread, sized at construction.
  std::vector<float> input_;
  std::vector<float> mix_;
  std::vector<float> part_;
};

}  // namespace nv::audio::server
