// A reader's start as it happens: the daemon's writer already running, woken every 10 ms on the
// monotonic clock like the DSP thread and writing its hop after a varying processing time, and the
// audio server's IO thread starting the device at some moment and then asking for a buffer every
// buffer period on its own schedule (the stand-in's 480 frames, and the 512 frames common on real
// hardware). Nothing moves the writer ahead: the first second a client hears must have no hole,
// whatever the phase between the two schedules.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Driver/NuvroHandler.h"
#include "test_ring.h"

namespace nv::driver::test {
namespace {

constexpr uint64_t kHopNs = 10000000;  // one hop every 10 ms
constexpr uint64_t kSecondSamples = 48000;

// Sample n of the writer's signal: never zero, and it tells its own number (mod 65536).
float signal(uint64_t n) { return 0.25f + float(n % 65536) / 262144.0f; }
int64_t signalIndex(float v) {
  if (v < 0.25f || v >= 0.5f) return -1;
  return int64_t(std::lround((double(v) - 0.25) * 262144.0));
}

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void sleepUntil(uint64_t t) {
  const timespec ts{time_t(t / 1000000000ull), long(t % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Both real threads ask for real-time priority where the system permits it; so do these. (Where
// it is refused, the runs on time are fewer: see kOnTimeNs.)
bool realTimePriority() {
  sched_param sp{};
  sp.sched_priority = 40;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

// Breaks in what a client heard: each run of silence, and each jump in the signal, counts once.
int holes(const std::vector<float>& heard) {
  int n = 0;
  bool inSilence = false;
  for (size_t i = 0; i < heard.size(); ++i) {
    const int64_t k = signalIndex(heard[i]);
    const int64_t prev = i > 0 ? signalIndex(heard[i - 1]) : -1;
    const bool silent = k < 0;
    const bool jump = !silent && prev >= 0 && k != (prev + 1) % 65536;
    if ((silent && !inSilence) || jump) ++n;
    inSilence = silent;
  }
  return n;
}

// What the client heard, and how late the two threads ever woke: the machine's own stalls, told
// with a failure so that load is told apart from a fault.
struct Heard {
  std::vector<float> samples;
  uint64_t ioLateNs = 0;
  uint64_t writerLateNs = 0;
  bool ioRealTime = false;
  bool writerRealTime = false;
};

// The first second a client hears when the device starts `phaseNs` after one of the writer's
// ticks and the host asks for `frames` per cycle.
Heard firstSecond(uint64_t phaseNs, uint32_t frames, uint32_t seed) {
  TestRing ring;
  NuvroHandler handler([&](AttachReport* report) { return ring.slot(report); });
  Heard heard;  // each thread writes its own members; read after both are joined
  std::atomic<bool> stop{false};
  const uint64_t t0 = nowNs() + 5 * kHopNs;
  std::thread writer([&] {
    heard.writerRealTime = realTimePriority();
    std::minstd_rand random(seed);
    uint64_t sample = 0;
    for (uint64_t hop = 0; !stop.load(); ++hop) {
      // Woken on the period; the hop is out after 0 to 3 ms of processing.
      const uint64_t due = t0 + hop * kHopNs + random() % 3000000;
      sleepUntil(due);
      ring.writeHop([&](uint64_t) { return signal(sample++); });
      if (hop % 5 == 4) ring.beat();
      // Counted once the hop is out: a thread preempted after its wake is late as well.
      const uint64_t late = nowNs() - due;
      if (late > heard.writerLateNs) heard.writerLateNs = late;
    }
  });
  const uint64_t cycleNs = uint64_t(frames) * 1000000000ull / kSecondSamples;
  const int cycles = int((kSecondSamples + frames - 1) / frames);
  heard.samples.reserve(size_t(cycles) * frames);
  std::thread io([&] {
    heard.ioRealTime = realTimePriority();
    // The daemon has been writing for a while when a client opens the device.
    const uint64_t start = t0 + 10 * kHopNs + phaseNs;
    sleepUntil(start);
    handler.OnStartIO();
    std::vector<float> buffer(frames);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      const uint64_t due = start + uint64_t(cycle) * cycleNs;
      sleepUntil(due);
      const uint64_t late = nowNs() - due;
      if (late > heard.ioLateNs) heard.ioLateNs = late;
      const double sampleTime = 1000000.0 + double(cycle) * frames;
      handler.OnReadClientInput(nullptr, nullptr, 0.0, sampleTime, buffer.data(), frames * 4);
      heard.samples.insert(heard.samples.end(), buffer.begin(), buffer.end());
    }
  });
  io.join();
  stop.store(true);
  writer.join();
  handler.OnStopIO();
  heard.samples.resize(kSecondSamples);
  return heard;
}

// How late either thread may run for a start to be judged. The reader's three hops of margin
// cover about 16 ms of a late writer beyond its processing time, so a run within this budget
// that has a hole is the driver's fault. A run beyond it (a machine busy enough to delay even
// real-time threads, or one that refuses them real time) shows only the machine's stall, and
// the start is tried again; the benches keep the strict figures.
constexpr uint64_t kOnTimeNs = 6000000;
constexpr int kTries = 30;

TEST(RealStart, TheFirstSecondHasNoHoleAtAnyPhase) {
  for (uint32_t frames : {480u, 512u}) {
    for (uint32_t phaseMs = 0; phaseMs < 10; phaseMs += 2) {
      bool judged = false;
      Heard heard;
      for (int attempt = 0; attempt < kTries && !judged; ++attempt) {
        heard = firstSecond(phaseMs * 1000000ull, frames, phaseMs + 1 + 100 * uint32_t(attempt));
        judged = heard.ioLateNs <= kOnTimeNs && heard.writerLateNs <= kOnTimeNs;
      }
      const std::string where = std::to_string(frames) + " frames a cycle, started " +
                                std::to_string(phaseMs) + " ms after a writer's tick";
      ASSERT_TRUE(judged) << where << ": in " << kTries << " tries the threads never ran on "
                          << "time (last: the host cycles up to " << heard.ioLateNs / 1000
                          << " us late, the writer's hops up to " << heard.writerLateNs / 1000
                          << " us; real-time priority " << (heard.ioRealTime ? "granted" : "refused")
                          << " to the host thread, "
                          << (heard.writerRealTime ? "granted" : "refused") << " to the writer)";
      EXPECT_EQ(holes(heard.samples), 0)
          << where << "; the host cycles started up to " << heard.ioLateNs / 1000 << " us late, "
          << "the writer's hops were out up to " << heard.writerLateNs / 1000 << " us late";
    }
  }
}

}  // namespace
}  // namespace nv::driver::test
