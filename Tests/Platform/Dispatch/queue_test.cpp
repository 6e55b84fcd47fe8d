#include "Platform/Dispatch/Queue.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nv::dispatch::Queue;

// Waits (bounded, so a broken queue fails instead of hanging) for a future to be ready.
template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

// Both kinds of serial queue: one with a thread of its own, one on the shared pool.
using MakeQueue = std::shared_ptr<Queue> (*)(std::string);
const MakeQueue kSerialKinds[] = {&Queue::serial, &Queue::serialOnPool};

TEST(SerialQueue, RunsEachProducersWorkInOrderAndOneItemAtATime) {
  for (MakeQueue make : kSerialKinds) {
    auto q = make("test.order");
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> elsewhere{0};
    std::vector<std::vector<int>> seen(kProducers);  // written only on the queue
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          q->async([&, p, i] {
            if (inFlight.fetch_add(1) != 0) overlaps.fetch_add(1);
            if (!q->isCurrent()) elsewhere.fetch_add(1);
            seen[p].push_back(i);
            inFlight.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : producers) t.join();
    q->sync([] {});
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
    for (int p = 0; p < kProducers; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<size_t>(kItems));
      for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// True when every thread of the pool waits for work: none between finishing an item and
// coming back for the next.
bool poolAtRest() {
  const nv::dispatch::PoolThreads pool = nv::dispatch::poolThreads();
  return pool.idle == pool.started;
}

TEST(SerialQueue, QueuesOnThePoolCostNoThreadEach) {
  Queue::serialOnPool("test.warm")->sync([] {});  // the pool has a thread
  ASSERT_TRUE(nv::test::eventually(poolAtRest));
  const size_t before = threadCount();
  std::vector<std::shared_ptr<Queue>> queues;
  for (int i = 0; i < 300; ++i) queues.push_back(Queue::serialOnPool("test.many"));
  EXPECT_LE(threadCount(), before + 1);  // idle, they cost nothing
  int ran = 0;
  for (auto& q : queues) {
    // One after another: each starts once the pool's thread is back waiting. (A thread that
    // has finished an item but not yet said so is busy, and work arriving then may start
    // another: the rule that keeps blocking work from starving the rest.)
    ASSERT_TRUE(nv::test::eventually(poolAtRest));
    q->sync([&] { ++ran; });
  }
  EXPECT_EQ(ran, 300);
  EXPECT_LE(threadCount(), before + 2);  // served one after another by the pool's threads
}

TEST(SerialQueue, WorkSubmittedFromInsideKeepsItsPlaceBehindEarlierSubmissions) {
  // A item queued from the queue itself, then (after it) one from another thread: they run in
  // that order.
  auto q = Queue::serial("test.inside");
  std::vector<std::string> order;  // queue only
  std::promise<void> innerQueued;
  std::promise<void> outerQueued;
  q->async([&] {
    q->async([&] { order.push_back("inner"); });
    innerQueued.set_value();
    outerQueued.get_future().wait();  // the outer item is still running when "outer" arrives
  });
  innerQueued.get_future().wait();
  q->async([&] { order.push_back("outer"); });
  outerQueued.set_value();
  q->sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));
}

TEST(SerialQueue, SyncFromAnotherThreadRunsAfterEarlierWorkOnTheQueueThread) {
  auto q = Queue::serial("test.sync");
  std::vector<int> order;
  std::thread::id workThread;
  q->async([&] {
    std::this_thread::sleep_for(10ms);
    order.push_back(1);
    workThread = std::this_thread::get_id();
  });
  std::thread other([&] {
    q->sync([&] {
      order.push_back(2);
      EXPECT_TRUE(q->isCurrent());
      EXPECT_EQ(std::this_thread::get_id(), workThread);
    });
  });
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));  // sync returned only after its work ran
  EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, IsCurrentTellsQueuesApart) {
  auto a = Queue::serial("test.a");
  auto b = Queue::serial("test.b");
  a->sync([&] {
    EXPECT_TRUE(a->isCurrent());
    EXPECT_FALSE(b->isCurrent());
    b->sync([&] {  // sync onto another queue from inside one is fine
      EXPECT_TRUE(b->isCurrent());
      EXPECT_FALSE(a->isCurrent());
    });
    EXPECT_TRUE(a->isCurrent());
  });
}

TEST(SerialQueueDeathTest, SyncOntoItselfStopsWithAMessageInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto q = Queue::serial("test.self");
        q->sync([&] { q->sync([] {}); });
      },
      "would wait forever: test.self");
}

TEST(SerialQueue, DroppingTheLastHandleRunsThePendingWorkBeforeReturning) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto q = Queue::serial("test.drop");
  q->async([released] { released.wait(); });
  for (int i = 0; i < 100; ++i) q->async([&] { ran.fetch_add(1); });
  std::thread dropper([q = std::move(q)]() mutable { q.reset(); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  dropper.join();  // the destructor returned only after the queue drained
  EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, DroppingTheLastHandleFromItsOwnWorkDoesNotWaitForItself) {
  std::atomic<int> ran{0};
  std::promise<void> lastRan;
  {
    auto q = Queue::serial("test.self-drop");
    auto* holder = new std::shared_ptr<Queue>(q);
    q->async([holder] { delete holder; });  // the last handle dies on the queue's own thread
    for (int i = 0; i < 10; ++i) q->async([&] { ran.fetch_add(1); });
    q->async([&] { lastRan.set_value(); });
  }
  auto f = lastRan.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(ran.load(), 10);
}

TEST(GlobalQueue, BlockingItemsDoNotStarveEachOther) {
  // Eight items that each wait until all eight have started: only a pool that gives each its own
  // thread finishes them.
  constexpr int kItems = 8;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kItems; ++i) {
    Queue::global(nv::dispatch::Qos::UserInitiated)->async([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return started == kItems; });
      if (started == kItems && finished.fetch_add(1) + 1 == kItems) all.set_value();
    });
  }
  auto f = all.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(finished.load(), kItems);
}

TEST(GlobalQueue, IsCurrentInsideItsWorkAndSyncRunsOnTheCaller) {
  auto& g = Queue::global(nv::dispatch::Qos::UserInteractive);
  std::promise<bool> inside;
  g->async([&] { inside.set_value(g->isCurrent()); });
  auto f = inside.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(Queue::global(nv::dispatch::Qos::Default)->isCurrent());
  std::thread::id ranOn;
  g->sync([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueue, RunsQueuedWorkInOrderOnTheLoopThreadUntilStopped) {
  std::vector<int> order;  // main queue only
  auto& main = Queue::main();
  for (int i = 0; i < 5; ++i) {
    main->async([&, i] {
      EXPECT_TRUE(main->isCurrent());
      order.push_back(i);
    });
  }
  std::thread stopper([&] {
    main->sync([&] { order.push_back(5); });  // waits for the loop to run it
    nv::dispatch::stopMainLoop();
  });
  nv::dispatch::runMainLoop();
  stopper.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(main->isCurrent());
}

TEST(MainQueue, AStopRequestedBeforeTheLoopStartsEndsItAfterEarlierWork) {
  bool ran = false;
  Queue::main()->async([&] { ran = true; });
  nv::dispatch::stopMainLoop();
  nv::dispatch::runMainLoop();  // returns instead of running forever
  EXPECT_TRUE(ran);
}

TEST(MainQueue, AnotherEventLoopOnTheMainThreadIsWokenAndDrainsTheQueue) {
  // As a GUI loop would: the wake-up only records that draining is due.
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  nv::dispatch::setMainQueueWakeup([&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  std::vector<std::string> ran;  // main thread only
  std::thread other([&] {
    Queue::main()->async([&] {
      EXPECT_TRUE(Queue::main()->isCurrent());
      ran.push_back("from another thread");
    });
  });
  other.join();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return wakes == 1; }));
  }
  EXPECT_TRUE(ran.empty());  // nothing runs until the main thread drains
  EXPECT_EQ(nv::dispatch::drainMainQueue(), 1u);
  EXPECT_EQ(nv::dispatch::drainMainQueue(), 0u);  // returns at once when nothing is ready
  EXPECT_EQ(ran, (std::vector<std::string>{"from another thread"}));
  nv::dispatch::setMainQueueWakeup(nullptr);
}

}  // namespace
