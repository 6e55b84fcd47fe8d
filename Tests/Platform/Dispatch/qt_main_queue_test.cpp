#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Clock.h"
#include "Platform/Dispatch/QtMainQueue.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/Timer.h"

namespace {

using namespace std::chrono_literals;
using nv::dispatch::ManualClock;
using nv::dispatch::QtMainQueue;
using nv::dispatch::Queue;

int gArgc = 1;
char gArg0[] = "qt_main_queue_test";
char* gArgv[] = {gArg0, nullptr};

// Runs Qt's loop until `done` holds, bounded so a broken backend fails instead of hanging.
template <typename Pred>
bool spinUntil(Pred done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

TEST(QtMainQueue, WorkFromOtherThreadsRunsOnTheGuiThreadInSubmissionOrder) {
  QCoreApplication app(gArgc, gArgv);
  QtMainQueue backend;
  const QThread* gui = QThread::currentThread();
  std::vector<int> seen;  // touched only on the GUI thread
  std::atomic<int> offThread{0};
  std::atomic<int> notCurrent{0};
  constexpr int kItems = 500;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      Queue::main()->async([&, i] {
        if (QThread::currentThread() != gui) offThread.fetch_add(1);
        if (!Queue::main()->isCurrent()) notCurrent.fetch_add(1);
        seen.push_back(i);
      });
    }
  });
  producer.join();
  ASSERT_TRUE(spinUntil([&] { return seen.size() == kItems; }));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(offThread.load(), 0);
  EXPECT_EQ(notCurrent.load(), 0);
}

TEST(QtMainQueue, WorkSubmittedByMainQueueWorkRunsOnALaterTurn) {
  QCoreApplication app(gArgc, gArgv);
  QtMainQueue backend;
  std::vector<std::string> order;
  Queue::main()->async([&] {
    order.push_back("outer");
    Queue::main()->async([&] { order.push_back("inner"); });
    order.push_back("outer-end");
  });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "outer-end", "inner"}));
}

TEST(QtMainQueue, DelayedWorkAndTimersOnAManualClockRunThroughTheLoop) {
  QCoreApplication app(gArgc, gArgv);
  QtMainQueue backend;
  ManualClock clock;
  int delayed = 0;
  int ticks = 0;
  Queue::main()->after(
      350ms, [&] { ++delayed; }, clock);
  nv::dispatch::Timer timer(
      Queue::main(), 1s, 1s, [&] { ++ticks; }, clock);
  clock.advance(349ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(delayed, 0);
  clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return delayed == 1; }));
  clock.advance(3s);
  ASSERT_TRUE(spinUntil([&] { return ticks >= 1; }));
  EXPECT_EQ(delayed, 1);
}

TEST(QtMainQueue, WorkQueuedBeforeTheBackendExistsRunsOnceItIsInstalled) {
  QCoreApplication app(gArgc, gArgv);
  bool ran = false;
  Queue::main()->async([&] { ran = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);  // nobody runs the main queue yet
  QtMainQueue backend;
  EXPECT_TRUE(spinUntil([&] { return ran; }));
}

TEST(QtMainQueue, AfterTheBackendIsGoneNothingRunsOnTheGuiThread) {
  QCoreApplication app(gArgc, gArgv);
  bool ran = false;
  { QtMainQueue backend; }
  Queue::main()->async([&] { ran = true; });
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(ran);
  nv::dispatch::drainMainQueue();  // leave the shared main queue empty for the next case
  EXPECT_TRUE(ran);
}

}  // namespace
