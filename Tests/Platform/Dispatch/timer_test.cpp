/*
 * Checks delayed queue work and repeating timers, mostly against a clock that moves only when told
 * to. A test schedules work on the fixture's queue with the fixture's clock, then calls step(),
 * which releases the deadlines that have come due and returns once the queue has run them. Plain,
 * non-atomic counters are enough there, because the test reads them only after that sync. The last
 * two cases use the system clock and so need real waits.
 */
#include "Platform/Dispatch/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace {

using namespace std::chrono_literals;
using nv::dispatch::Duration;
using nv::dispatch::ManualClock;
using nv::dispatch::Queue;
using nv::dispatch::Timer;

// A serial queue and a manual clock; step() advances the clock and waits for the work it
// released to run, so every assertion sees a settled queue.
class ManualTime : public ::testing::Test {
 protected:
  // The order matters: advancing first puts the due work on the serial queue, and the empty sync
  // block then runs behind it.
  void step(Duration by) {
    clock.advance(by);
    q->sync([] {});
  }
  ManualClock clock;
  // Declared after the clock, so the fixture lets go of the queue before the clock is destroyed.
  std::shared_ptr<Queue> q = Queue::serial("test.timers");
};

TEST_F(ManualTime, DelayedWorkRunsOnceItsDelayHasPassedAndNotBefore) {
  std::vector<Duration> ranAt;  // queue only
  auto start = clock.now();
  q->after(250ms, [&] { ranAt.push_back(clock.now() - start); }, clock);
  step(249ms);
  EXPECT_TRUE(ranAt.empty());
  // 249 ms + 1 ms lands exactly on the 250 ms deadline, which counts as passed.
  step(1ms);
  ASSERT_EQ(ranAt.size(), 1u);
  EXPECT_EQ(ranAt[0], 250ms);
  step(10s);
  EXPECT_EQ(ranAt.size(), 1u);
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST_F(ManualTime, DelayedItemsReleasedByOneAdvanceRunInDeadlineOrder) {
  std::vector<int> order;
  // Scheduled as 300, 100, 200 ms so that order of insertion and order of deadline differ.
  q->after(300ms, [&] { order.push_back(3); }, clock);
  q->after(100ms, [&] { order.push_back(1); }, clock);
  q->after(200ms, [&] { order.push_back(2); }, clock);
  step(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ManualTime, CancelledDelayedWorkNeverRuns) {
  bool ran = false;
  auto item = q->after(20s, [&] { ran = true; }, clock);
  step(19s);
  item->cancel();
  step(5s);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(item->isCancelled());
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST_F(ManualTime, RepeatingTimerFiresAtEachIntervalFromItsFirstDeadline) {
  // The idle check of a helper: first after 15 s, then every 15 s.
  std::vector<Duration> firedAt;
  auto start = clock.now();
  Timer timer(q, 15s, 15s, [&] { firedAt.push_back(clock.now() - start); }, clock);
  struct Row {
    Duration advance;
    size_t fires;
  };
  // The clock reads 14 s, 15 s, 29.999 s, 30 s, 45 s and 60 s after these rows, so a fire 1 ms
  // early would be caught.
  for (Row row : {Row{14s, 0}, Row{1s, 1}, Row{14999ms, 1}, Row{1ms, 2}, Row{15s, 3}, Row{15s, 4}}) {
    step(row.advance);
    EXPECT_EQ(firedAt.size(), row.fires) << "at " << (clock.now() - start).count();
  }
  EXPECT_EQ(firedAt, (std::vector<Duration>{15s, 30s, 45s, 60s}));
}

TEST_F(ManualTime, OneLongAdvanceFiresEveryDeadlineOnTheWay) {
  int fires = 0;
  Timer timer(q, 250ms, 250ms, [&] { ++fires; }, clock);
  step(1s);
  // The deadlines at 250, 500, 750 and 1000 ms all fall within the one step, the last exactly at
  // its end.
  EXPECT_EQ(fires, 4);
}

TEST_F(ManualTime, CancelIsFinal) {
  int fires = 0;
  Timer timer(q, 1s, 1s, [&] { ++fires; }, clock);
  step(2s);
  EXPECT_EQ(fires, 2);
  timer.cancel();
  timer.cancel();  // idempotent
  step(10s);
  EXPECT_EQ(fires, 2);
  EXPECT_TRUE(timer.isCancelled());
  EXPECT_EQ(clock.pendingAlarms(), 0u);
}

TEST_F(ManualTime, AHandlerThatCancelsItsTimerRunsNoMore) {
  int fires = 0;
  // Declared before the Timer is built so the handler can capture the pointer; it is read only
  // during step(), after the assignment.
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(q, 1s, 1s,
                                  [&] {
                                    if (++fires == 3) timer->cancel();
                                  },
                                  clock);
  // Release several deadlines at once: runs already queued behind the cancelling one must not run.
  step(10s);
  EXPECT_EQ(fires, 3);
}

TEST_F(ManualTime, DestroyingTheTimerCancelsIt) {
  int fires = 0;
  {
    Timer timer(q, 1s, 1s, [&] { ++fires; }, clock);
    step(1s);
  }
  step(5s);
  EXPECT_EQ(fires, 1);
}

TEST_F(ManualTime, ZeroIntervalFiresOnce) {
  int fires = 0;
  Timer timer(q, 1s, 0s, [&] { ++fires; }, clock);
  step(10s);
  EXPECT_EQ(fires, 1);
}

TEST(RealClock, DelayedWorkAndATimerFire) {
  auto q = Queue::serial("test.real");
  std::promise<void> delayed;
  q->after(10ms, [&] { delayed.set_value(); });
  std::atomic<int> ticks{0};
  std::promise<void> threeTicks;
  Timer timer(q, 1ms, 5ms, [&] {
    // Exactly 3, not "at least": a second set_value on the same promise would throw.
    if (++ticks == 3) threeTicks.set_value();
  });
  auto d = delayed.get_future();
  auto t = threeTicks.get_future();
  EXPECT_EQ(d.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(t.wait_for(30s), std::future_status::ready);
  timer.cancel();
  // A tick already queued or running when cancel() was called finishes here, so the count read
  // next is final.
  q->sync([] {});
  int after = ticks.load();
  std::this_thread::sleep_for(30ms);
  q->sync([] {});
  EXPECT_EQ(ticks.load(), after);
}

TEST(RealClock, NowIsMonotonic) {
  auto& c = nv::dispatch::systemClock();
  Duration a = c.now();
  std::this_thread::sleep_for(1ms);
  EXPECT_GT(c.now(), a);
}

}  // namespace
