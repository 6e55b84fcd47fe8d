/*
 * Runs one device's IO thread and shares it among client rings. Control calls add and remove
 * slots, and the atomic slot state is the hand-over point between them and the thread. The thread
 * is started by the first stream and stopped with the last, and sample times restart at 0 with
 * each new thread. Each finished cycle raises cycles_, which removeStream watches before it drops
 * a ring.
 */
#include "Platform/Audio/Server/device_io.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <ctime>

#include "Platform/Host/host_time.h"

namespace nv::audio::server {

// Buffers are allocated once here, so the device must keep its frame and channel counts while this
// object exists: run() reads them again and indexes these vectors by them. 480 frames of 2
// channels need 960 floats.
DeviceIO::DeviceIO(ServerDevice& device) : device_(device) {
  const size_t frames = device.bufferFrames();
  input_.assign(frames * std::max<UInt32>(1, device.inputChannels()), 0.0f);
  mix_.assign(frames * std::max<UInt32>(1, device.outputChannels()), 0.0f);
  part_.assign(mix_.size(), 0.0f);
}

DeviceIO::~DeviceIO() {
  for (auto& s : slots_) {
    if (s.state.load() != kFree) removeStream(s.token);
  }
  stopThread();
}

size_t DeviceIO::streamCount() const {
  size_t n = 0;
  for (auto& s : slots_) n += s.state.load(std::memory_order_relaxed) == kActive ? 1 : 0;
  return n;
}

bool DeviceIO::addStream(uint64_t token, UInt32 clientID, std::unique_ptr<IoRing> ring) {
  for (auto& s : slots_) {
    if (s.state.load(std::memory_order_acquire) != kFree) continue;
    // The plain fields are written before the release store of kActive, so the IO thread's acquire
    // load of that state sees a complete slot.
    s.token = token;
    s.clientID = clientID;
    s.ring = std::move(ring);
    s.state.store(kActive, std::memory_order_release);
    if (!thread_.joinable()) {
      device_.ioThreadStarting();
      // stop_ is still true after an earlier run and has to be cleared before the thread starts,
      // or run() would leave at once.
      stop_.store(false);
      cycles_.store(0);
      thread_ = std::thread([this] { run(); });
    }
    return true;
  }
  return false;
}

void DeviceIO::removeStream(uint64_t token) {
  Slot* slot = nullptr;
  for (auto& s : slots_) {
    if (s.state.load(std::memory_order_acquire) != kFree && s.token == token) slot = &s;
  }
  if (slot == nullptr) return;
  slot->state.store(kRetiring, std::memory_order_seq_cst);
  if (thread_.joinable()) {
    // Two completed cycles after the store: the cycle that may have seen the slot active is over.
    const uint64_t seen = cycles_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (cycles_.load(std::memory_order_acquire) < seen + 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (slot->ring && slot->ring->valid()) {
    // The flag is set before seq changes, so a client woken by the change finds it. The new seq
    // value also keeps a client about to wait on the old one from going to sleep.
    slot->ring->header()->serverGone.store(1, std::memory_order_release);
    slot->ring->header()->seq.fetch_add(1, std::memory_order_release);
    futexWakeAll(&slot->ring->header()->seq);
  }
  slot->ring.reset();
  slot->token = 0;
  slot->state.store(kFree, std::memory_order_release);
  bool any = false;
  for (auto& s : slots_) any = any || s.state.load() != kFree;
  if (!any) stopThread();
}

void DeviceIO::stopThread() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  // Called after the join, so no cycle can overlap it.
  device_.ioThreadStopped();
}

// ---- Real-time: the IO thread ----

void DeviceIO::run() {
  // Real-time priority where the system permits; a refusal leaves normal priority.
  sched_param sp{};
  sp.sched_priority = 40;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);

  const uint32_t frames = device_.bufferFrames();
  const uint32_t inCh = device_.inputChannels();
  const uint32_t outCh = device_.outputChannels();
  const uint64_t periodNs = uint64_t(double(frames) * 1e9 / device_.rate());
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t sampleTime = 0;
  uint64_t counter = 0;
  auto advance = [&](timespec& ts) {
    uint64_t ns = uint64_t(ts.tv_nsec) + periodNs;
    ts.tv_sec += time_t(ns / 1000000000ull);
    ts.tv_nsec = long(ns % 1000000000ull);
  };
  while (!stop_.load(std::memory_order_acquire)) {
    // The cycle at `next` delivers the frames that "arrived" during the period before it.
    advance(next);
    // The deadline is absolute, so a sleep cut short by a signal is repeated without drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    const IoCycle cycle{counter, sampleTime, nv_host_absolute_time(), frames};
    device_.beginCycle(cycle);
    if (outCh > 0) std::fill(mix_.begin(), mix_.end(), 0.0f);
    for (auto& s : slots_) {
      if (s.state.load(std::memory_order_acquire) != kActive) continue;
      IoRing& ring = *s.ring;
      if (inCh > 0) {
        device_.readInput(s.clientID, cycle, input_.data());
        ring.writeInput(sampleTime, input_.data(), frames);
      }
      // A client's output is mixed if the whole block is there: at sampleTime 960 with 480 frames,
      // outputEnd must be at least 1440. Otherwise the client adds nothing to this cycle.
      if (outCh > 0 && ring.header()->outputChannels == outCh &&
          ring.header()->outputEnd.load(std::memory_order_acquire) >= sampleTime + frames) {
        ring.readOutput(sampleTime, part_.data(), frames);
        for (size_t k = 0; k < size_t(frames) * outCh; ++k) mix_[k] += part_[k];
      }
    }
    if (outCh > 0) device_.writeMix(cycle, mix_.data());
    // Advanced before publishing, so rings receive the end of the block just handled: 480 after a
    // first cycle of 480 frames.
    sampleTime += frames;
    for (auto& s : slots_) {
      if (s.state.load(std::memory_order_acquire) != kActive) continue;
      s.ring->publishCycle(sampleTime, cycle.hostTime);
    }
    ++counter;
    cycles_.fetch_add(1, std::memory_order_acq_rel);
    // After a stall of several periods, pick up from now instead of racing to catch up.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t lagNs = (int64_t(now.tv_sec) - int64_t(next.tv_sec)) * 1000000000ll +
                          (int64_t(now.tv_nsec) - int64_t(next.tv_nsec));
    if (lagNs > int64_t(4 * periodNs)) next = now;
  }
}

}  // namespace nv::audio::server
