// Slot publication with one retired slot and its grace, liveness, back-off, the re-attachment
// decision and the sampler thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Driver/RingSlots.h"

namespace nv::driver::test {
namespace {

// Timestamps and windows in these tests are in nanoseconds, so 250 * kMs is 250 ms.
constexpr uint64_t kMs = 1000000ull;

// Counts its own live instances, so a slot that is never deleted leaves alive above zero. The
// counter is shared by the whole process, which is why each test has to bring it back to zero.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
};

struct SlotManagerTest : ::testing::Test {
  // Runs after the test body, when the local SlotManager is already destroyed. A zero count
  // therefore also covers the slots the manager still held at that point, not just those the test
  // deleted.
  void TearDown() override { EXPECT_EQ(Counted::alive.load(), 0) << "slots leaked"; }
};

TEST_F(SlotManagerTest, ReplacedSlotWaitsOutItsGraceBeforeTheNextPublication) {
  SlotManager<Counted> m;
  int steps = 0;
  auto step = [&] { ++steps; };
  auto* a = new Counted;
  ASSERT_TRUE(m.publish(a, nullptr, 0, step));
  EXPECT_FALSE(m.retiredOccupied());  // nothing replaced: nothing retired
  auto* b = new Counted;
  ASSERT_TRUE(m.publish(b, a, 1000 * kMs, step));
  EXPECT_TRUE(m.retiredOccupied());

  // 100 ms later the retired slot is still within its grace: refused, fresh stays ours.
  auto* c = new Counted;
  EXPECT_EQ(m.reclaim(1100 * kMs), nullptr);
  EXPECT_FALSE(m.publish(c, b, 1100 * kMs, step));
  // 250 ms later, with no reader inside, reclaiming first lets the publication through.
  Counted* freed = m.reclaim(1250 * kMs);
  // The grace ends exactly at 250 ms (1000 + 250 = 1250). reclaim hands the slot over instead of
  // deleting it, so the caller has to.
  EXPECT_EQ(freed, a);
  delete freed;
  EXPECT_TRUE(m.publish(c, b, 1250 * kMs, step));
  // Four publications were tried and one was refused; the step ran only for the three that went
  // through.
  EXPECT_EQ(steps, 3);
}

TEST_F(SlotManagerTest, PublicationAgainstAStaleExpectationIsRefused) {
  SlotManager<Counted> m;
  auto* a = new Counted;
  ASSERT_TRUE(m.publish(a, nullptr, 0, [] {}));
  auto* b = new Counted;
  bool stepRan = false;
  // The current slot is a, not the expected null, so the exchange is refused before the step runs
  // and b still belongs to the test.
  EXPECT_FALSE(m.publish(b, nullptr, 0, [&] { stepRan = true; }));
  EXPECT_FALSE(stepRan);
  delete b;
}

TEST_F(SlotManagerTest, AReaderInsideKeepsTheRetiredSlotAlive) {
  SlotManager<Counted> m;
  auto* a = new Counted;
  ASSERT_TRUE(m.publish(a, nullptr, 0, [] {}));
  Counted* seen = m.beginRead();
  EXPECT_EQ(seen, a);
  auto* b = new Counted;
  ASSERT_TRUE(m.publish(b, a, 0, [] {}));
  // Long past the grace, but the reader is still inside: not freed, and publications refused.
  EXPECT_EQ(m.reclaim(10000 * kMs), nullptr);
  auto* c = new Counted;
  EXPECT_FALSE(m.publish(c, b, 10000 * kMs, [] {}));
  EXPECT_EQ(m.beginRead(), b);  // new readers see the new slot
  // Two reads are open, the one that got a and the one that got b. endRead names no slot, so both
  // are ended before the reclaim is expected to succeed.
  m.endRead();
  m.endRead();
  Counted* freed = m.reclaim(10000 * kMs);
  EXPECT_EQ(freed, a);
  delete freed;
  EXPECT_TRUE(m.publish(c, b, 10000 * kMs, [] {}));
}

TEST_F(SlotManagerTest, ConcurrentReaderNeverSeesAFreedSlot) {
  // The reader checks a canary in every slot it gets; a freed slot would fail under the
  // sanitizers or show a cleared canary.
  struct Canary : Counted {
    // The destructor clears the value before the memory goes. It is atomic so that the check
    // itself adds no data race on the canary.
    std::atomic<uint32_t> value{0xC0FFEE};
    ~Canary() { value.store(0); }
  };
  // The clock is simulated: each round moves it on by 2 ms against a grace of 1 ms, so the grace
  // never holds a slot back for long and the real reader thread is what the reclaim has to
  // respect.
  SlotManager<Canary> m(1 * kMs);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      Canary* s = m.beginRead();
      if (s != nullptr && s->value.load() != 0xC0FFEE) bad.fetch_add(1);
      // The read is ended even when beginRead returned null, as it can before the first
      // publication.
      m.endRead();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const uint64_t now = uint64_t(i) * 2 * kMs;
    // Reclaiming comes first because an occupied retired place refuses the publication. A null
    // result is fine to delete.
    delete m.reclaim(now);
    auto* fresh = new Canary;
    // This is the only publishing thread, so load() gives a current expectation. A refusal leaves
    // fresh with the loop, which must delete it.
    if (!m.publish(fresh, m.load(), now, [] {})) delete fresh;
  }
  stop.store(true);
  // The reader uses m and the atomics by reference, so it has to finish before they go out of
  // scope.
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
}

TEST(Liveness, MovingHeartbeatStaysAliveAndAStoppedOneDiesAfterTheWindow) {
  Liveness l;
  uint64_t hb = 0;
  // The last change is seen at t = 1000 ms, which starts the window: 1249 is 249 ms later and
  // still alive, 1250 is 250 ms later and dead.
  for (uint64_t t = 0; t <= 1000; t += 50) {
    l.observe(++hb, t * kMs);
    ASSERT_TRUE(l.alive()) << t;
  }
  // Stopped at t = 1000 ms: alive until the first sample 250 ms or more later.
  l.observe(hb, 1200 * kMs);
  EXPECT_TRUE(l.alive());
  l.observe(hb, 1249 * kMs);
  EXPECT_TRUE(l.alive());
  l.observe(hb, 1250 * kMs);
  EXPECT_FALSE(l.alive());
  l.observe(hb + 1, 1300 * kMs);
  EXPECT_TRUE(l.alive());
}

TEST(Liveness, AwaitingIsDeadUntilTheHeartbeatMovesOnce) {
  Liveness l(Liveness::kDefaultWindowNs, true);
  // The first sample only sets the value to compare with. A heartbeat of 7 proves nothing until 8
  // is seen.
  l.observe(7, 0);
  EXPECT_FALSE(l.alive());
  l.observe(7, 100 * kMs);
  EXPECT_FALSE(l.alive());
  l.observe(8, 200 * kMs);
  EXPECT_TRUE(l.alive());
  EXPECT_FALSE(l.awaiting());
}

TEST(Liveness, FreshWithoutAwaitingIsAliveAtOnce) {
  Liveness l;
  l.observe(42, 5000 * kMs);
  EXPECT_TRUE(l.alive());
}

TEST(Backoff, DueAtOnceThenDoublingFrom500MsTo8SecondsUntilReset) {
  Backoff b;
  EXPECT_TRUE(b.due(0));
  uint64_t t = 100 * kMs;
  // Each round arms at the moment the previous wait ended, so t runs 100, 600, 1600, 3600, 7600,
  // 15600, 23600 ms. One nanosecond before the end must not be due yet.
  for (uint64_t wait : {500u, 1000u, 2000u, 4000u, 8000u, 8000u, 8000u}) {
    b.arm(t);
    EXPECT_FALSE(b.due(t + wait * kMs - 1)) << wait;
    EXPECT_TRUE(b.due(t + wait * kMs)) << wait;
    t += wait * kMs;
  }
  b.reset();
  EXPECT_TRUE(b.due(t)) << "due at once after a reset";
  b.arm(t);
  EXPECT_TRUE(b.due(t + 500 * kMs)) << "and back to the first interval";
}

TEST(Liveness, MovedOnlyOnceTheHeartbeatChanges) {
  Liveness fresh;
  fresh.observe(5, 0);
  EXPECT_TRUE(fresh.alive());
  EXPECT_FALSE(fresh.moved()) << "alive because just published, not because it moves";
  fresh.observe(5, 100 * kMs);
  EXPECT_FALSE(fresh.moved());
  fresh.observe(6, 150 * kMs);
  EXPECT_TRUE(fresh.moved());

  Liveness awaiting(Liveness::kDefaultWindowNs, true);
  awaiting.observe(5, 0);
  EXPECT_FALSE(awaiting.moved());
  awaiting.observe(6, 50 * kMs);
  EXPECT_TRUE(awaiting.moved());
}

// The second argument matters only when the first is true; it then chooses between 1 and 2.
TEST(ReattachDecision, Table) {
  EXPECT_EQ(reattachDecision(false, false), 0);
  EXPECT_EQ(reattachDecision(false, true), 0);
  EXPECT_EQ(reattachDecision(true, false), 1);
  EXPECT_EQ(reattachDecision(true, true), 2);
}

TEST(PeriodicSampler, StopWithoutStartReturnsAndStartTwiceRunsOneThread) {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> calls{0};
  PeriodicSampler s(5, [&] {
    const int n = inside.fetch_add(1) + 1;
    int m = maxInside.load();
    // Raises the maximum to n unless another thread already stored more. A failed exchange reloads
    // m, so the loop ends once m reaches n.
    while (n > m && !maxInside.compare_exchange_weak(m, n)) {
    }
    calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
  });
  s.stop();
  EXPECT_FALSE(s.running());
  s.start();
  s.start();
  // The deadline bounds the wait, so a sampler that never runs fails the count check below instead
  // of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls.load() < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.stop();
  EXPECT_GE(calls.load(), 10);
  EXPECT_EQ(maxInside.load(), 1);
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), after);  // nothing runs after stop
}

TEST(NowNs, MonotonicNanoseconds) {
  const uint64_t a = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = NowNs();
  // The sleep lasts at least 20 ms, so a clock counting in a coarser unit fails here. The upper
  // bound is wide to allow for a loaded machine.
  EXPECT_GE(b - a, 20 * kMs);
  EXPECT_LT(b - a, 5000 * kMs);
}

}  // namespace
}  // namespace nv::driver::test
