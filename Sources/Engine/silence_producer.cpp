/*
 * Runs a thread that writes hops of zeros into a ring at the pace of its sample rate while its
 * gate is open. With the gate closed it writes no samples, but still wakes to advance the
 * heartbeat. Control calls reach it through the gate, the running flag and the semaphore. The
 * ring's write_index is read afresh for each hop because the DSP thread may write the same ring.
 */
#include "Engine/silence_producer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "Engine/writer_gate.h"
#include "Platform/Host/host_time.h"
#include "Platform/Host/semaphore.h"

namespace {
// With hops of 10 ms both constants give about 50 ms, so the heartbeat keeps a similar pace
// whether the gate is open or closed.
constexpr uint32_t kBeatEveryHops = 5;
constexpr uint64_t kIdleWaitPeriods = 5;
}  // namespace

struct nv_producer {
  nv_attach* attach = nullptr;
  std::thread thread;
  std::atomic<bool> running{true};
  nv::engine::WriterGate gate;  // enabled, and the hand-over to the DSP thread
  std::atomic<uint64_t> write_index{0};
  nv::host::Semaphore wake;
};

uint64_t nv_now_ns() { return nv_host_now_ns(); }

// The deadline is absolute, so a sleep cut short by a signal is simply repeated without drifting
// later.
void nv_sleep_until_ns(uint64_t deadline_ns) {
  const timespec ts{static_cast<time_t>(deadline_ns / 1000000000ull),
                    static_cast<long>(deadline_ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

namespace {

void producerBody(nv_producer* p) {
  const nv_attach& a = *p->attach;
  NVRingHeader* hdr = a.hdr;
  // Nanoseconds per hop, rounded down: 480 samples at 48000 Hz give 10000000.
  const uint64_t period = uint64_t{a.frame_samps} * 1000000000ull / a.sample_rate;
  const uint64_t start = nv_now_ns();
  uint64_t index = hdr->write_index.load(std::memory_order_acquire);
  p->write_index.store(index, std::memory_order_release);
  uint64_t k = 0;
  uint32_t beats = 0;

  while (p->running.load(std::memory_order_acquire)) {
    if (!p->gate.enter()) {
      p->wake.waitFor(kIdleWaitPeriods * period);
      hdr->heartbeat.fetch_add(1, std::memory_order_relaxed);
      beats = 0;
      // Moves the schedule up to now. After one second idle with 10 ms hops k becomes 100, so
      // reopening the gate does not release a burst of 100 overdue hops.
      k = period > 0 ? (nv_now_ns() - start) / period : 0;
      continue;
    }
    // Continue from whoever wrote the ring last: the DSP thread may have written between two
    // of our hops (even while we slept), and write_index must never move back.
    index = hdr->write_index.load(std::memory_order_acquire);
    float* slot = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(a.payload_base) +
                                           (index % a.frame_count) * uint64_t{a.slot_bytes});
    std::memset(slot, 0, a.frame_samps * sizeof(float));
    ++index;
    // Published after the zeros are written and before the gate is left, so the next writer
    // continues from this index.
    hdr->write_index.store(index, std::memory_order_release);
    p->write_index.store(index, std::memory_order_release);
    p->gate.leave();
    if (++beats >= kBeatEveryHops) {
      hdr->heartbeat.fetch_add(1, std::memory_order_relaxed);
      beats = 0;
    }
    ++k;
    const uint64_t deadline = start + k * period;
    // A late thread skips the sleep and writes its next hop at once until it has caught up with
    // the schedule.
    if (deadline > nv_now_ns()) nv_sleep_until_ns(deadline);
  }
}

}  // namespace

nv_producer* nv_producer_start(nv_attach* attach) {
  if (attach == nullptr || attach->hdr == nullptr || attach->payload_base == nullptr ||
      attach->sample_rate == 0 || attach->frame_count == 0 || attach->frame_samps == 0 ||
      uint64_t{attach->slot_bytes} < 4ull * attach->frame_samps) {
    return nullptr;
  }
  auto* p = new (std::nothrow) nv_producer;
  if (p == nullptr) return nullptr;
  if (!p->wake.valid()) {
    delete p;
    return nullptr;
  }
  // Set before the thread starts, because its body reads it immediately. The pointer is borrowed
  // and must stay valid until nv_producer_stop returns.
  p->attach = attach;
  try {
    p->thread = std::thread(producerBody, p);
  } catch (...) {
    delete p;
    return nullptr;
  }
  return p;
}

void nv_producer_set_enabled(nv_producer* producer, bool enabled) {
  if (producer == nullptr) return;
  if (producer->gate.set(enabled)) producer->wake.signal();
}

uint64_t nv_producer_write_index(const nv_producer* producer) {
  return producer != nullptr ? producer->write_index.load(std::memory_order_acquire) : 0;
}

void nv_producer_stop(nv_producer* producer) {
  if (producer == nullptr) return;
  // Cleared before the signal so that a woken thread sees it. The join must precede the delete,
  // since the thread uses the producer until it exits.
  producer->running.store(false, std::memory_order_release);
  producer->wake.signal();
  if (producer->thread.joinable()) producer->thread.join();
  delete producer;
}
