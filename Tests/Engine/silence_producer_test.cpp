// The silence producer on private rings: pace, heartbeat, silence, wake-up and the hand-over of
// the output ring's write_index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Engine/silence_producer.h"
#include "rt_rings.h"

namespace {

using nv::test::PrivateAttach;
using std::chrono::milliseconds;

// What the producer did over about `span`, with the time that really passed between the two
// readings: a loaded machine may sleep the test longer than asked, and rates are judged against
// the elapsed time, not the requested one.
struct Figures {
  uint64_t writes;
  uint64_t beats;
  double periods;  // elapsed time in 10 ms hop periods
};

Figures over(const nv_attach& a, milliseconds span) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t w0 = a.hdr->write_index.load();
  const uint64_t b0 = a.hdr->heartbeat.load();
  std::this_thread::sleep_for(span);
  const uint64_t w1 = a.hdr->write_index.load();
  const uint64_t b1 = a.hdr->heartbeat.load();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {w1 - w0, b1 - b0, ms / 10.0};
}

TEST(SilenceProducer, EnabledWritesOneSilentHopPerPeriodAndBeatsEveryFifth) {
  PrivateAttach rings;
  // Stale audio in every slot: the producer must clear what it writes.
  for (uint32_t i = 0; i < rings.attach.frame_count; ++i) {
    std::vector<float> junk(480, 0.75f);
    std::memcpy(nv_ring_slot_at(&rings.attach.out, i), junk.data(), junk.size() * sizeof(float));
  }
  nv_producer* p = nv_producer_start(&rings.attach);
  ASSERT_NE(p, nullptr);
  nv_producer_set_enabled(p, true);
  ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.hdr->write_index.load() > 0; }));
  const Figures f = over(rings.attach, milliseconds(1000));
  nv_producer_set_enabled(p, false);
  // Absolute deadlines: a late producer catches up, so the hops follow the clock.
  EXPECT_NEAR(static_cast<double>(f.writes), f.periods, 5.0);
  EXPECT_NEAR(static_cast<double>(f.beats), f.periods / 5.0, 3.0);
  const uint64_t written = rings.attach.hdr->write_index.load();
  EXPECT_EQ(nv_producer_write_index(p), written);
  for (uint64_t i = written - 50; i < written; ++i) {
    EXPECT_EQ(rings.outputHop(i), std::vector<float>(480, 0.0f)) << i;
  }
  nv_producer_stop(p);
}

TEST(SilenceProducer, DisabledWritesNothingButKeepsBeating) {
  PrivateAttach rings;
  nv_producer* p = nv_producer_start(&rings.attach);
  ASSERT_NE(p, nullptr);
  const Figures f = over(rings.attach, milliseconds(1000));
  EXPECT_EQ(f.writes, 0u);
  // One beat per 50 ms wait; a wait that overslept on a loaded machine gives fewer, never more.
  EXPECT_LE(static_cast<double>(f.beats), f.periods / 5.0 + 2.0);
  EXPECT_GE(static_cast<double>(f.beats), f.periods / 5.0 * 0.75 - 2.0);
  nv_producer_stop(p);
}

// Enabled just after it began a 50 ms wait, a producer that is not woken writes its first hop
// only when that wait ends. The quickest of a few tries tells a wake-up from a timeout even when
// the machine is loaded.
TEST(SilenceProducer, EnablingWakesTheThreadAtOnce) {
  PrivateAttach rings;
  nv_producer* p = nv_producer_start(&rings.attach);
  ASSERT_NE(p, nullptr);
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint64_t beats = rings.attach.hdr->heartbeat.load();
    ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.hdr->heartbeat.load() > beats; }));
    const uint64_t written = rings.attach.hdr->write_index.load();
    const auto t0 = std::chrono::steady_clock::now();
    nv_producer_set_enabled(p, true);
    ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.hdr->write_index.load() > written; }));
    quickest = std::min(quickest, std::chrono::steady_clock::now() - t0);
    nv_producer_set_enabled(p, false);
  }
  EXPECT_LT(quickest, milliseconds(25));  // well inside the 50 ms wait
  nv_producer_stop(p);
}

// While disabled, another writer (the DSP thread) advances the ring. Enabled again, the producer
// continues from there: the driver never sees write_index go back.
TEST(SilenceProducer, EnabledAgainItTakesOverTheRingsWriteIndex) {
  PrivateAttach rings;
  nv_producer* p = nv_producer_start(&rings.attach);
  ASSERT_NE(p, nullptr);
  nv_producer_set_enabled(p, true);
  ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.hdr->write_index.load() >= 5; }));
  nv_producer_set_enabled(p, false);
  std::this_thread::sleep_for(milliseconds(30));
  const uint64_t dspStart = rings.attach.hdr->write_index.load();
  for (int h = 0; h < 500; ++h) rings.attach.hdr->write_index.fetch_add(1);
  const uint64_t dspEnd = dspStart + 500;

  uint64_t lowest = UINT64_MAX;
  nv_producer_set_enabled(p, true);
  for (int i = 0; i < 50; ++i) {
    lowest = std::min(lowest, rings.attach.hdr->write_index.load());
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_GE(lowest, dspEnd);
  EXPECT_GT(nv_producer_write_index(p), dspEnd);
  nv_producer_stop(p);
}

TEST(SilenceProducer, NeverRunsAheadOfTheTimeGrid) {
  PrivateAttach rings;
  nv_producer* p = nv_producer_start(&rings.attach);
  ASSERT_NE(p, nullptr);
  nv_producer_set_enabled(p, true);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(nv::test::waitUntil([&] { return rings.attach.hdr->write_index.load() >= 30; }));
  const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(elapsed.count(), 270);
  nv_producer_stop(p);
}

TEST(SilenceProducer, StartRefusesAnUnmappedOutputRing) {
  nv_attach empty{};
  empty.cap.fd = empty.out.fd = empty.out_fd = -1;
  EXPECT_EQ(nv_producer_start(&empty), nullptr);
  EXPECT_EQ(nv_producer_start(nullptr), nullptr);
  nv_producer_set_enabled(nullptr, true);
  EXPECT_EQ(nv_producer_write_index(nullptr), 0u);
  nv_producer_stop(nullptr);
}

}  // namespace
