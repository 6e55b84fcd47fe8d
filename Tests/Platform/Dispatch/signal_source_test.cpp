/*
 * Sends real signals to the test process and checks that a SignalSource turns them into handler
 * calls on the queue it was given. The cases on the main queue block in runMainLoop and get out
 * because the handler calls stopMainLoop; the others use a serial queue and count in atomics. A
 * source or SIG_IGN has to be in place before a signal is sent, since the default action of these
 * signals ends the process.
 */
#include "Platform/Dispatch/SignalSource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/Dispatch/Queue.h"

namespace {

using namespace std::chrono_literals;
using nv::dispatch::Queue;
using nv::dispatch::SignalSource;

// Each case runs in its own process (ctest), so changing SIGTERM's disposition stays local.
TEST(SignalSource, SigtermSentWhileTheMainLoopRunsReachesItsHandlerOnTheMainQueue) {
  signal(SIGTERM, SIG_IGN);
  int handled = 0;  // main queue only
  std::thread::id handlerThread;
  SignalSource source(SIGTERM, Queue::main(), [&] {
    ++handled;
    handlerThread = std::this_thread::get_id();
    EXPECT_TRUE(Queue::main()->isCurrent());
    nv::dispatch::stopMainLoop();
  });
  // A second thread sends the signal because runMainLoop holds this one until the handler stops
  // it; the 20 ms let the loop start first.
  std::thread sender([] {
    std::this_thread::sleep_for(20ms);
    kill(getpid(), SIGTERM);
  });
  nv::dispatch::runMainLoop();
  sender.join();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(SignalSource, ASignalThatArrivesBeforeTheLoopRunsIsHandledOnceItDoes) {
  signal(SIGTERM, SIG_IGN);
  std::atomic<int> handled{0};
  SignalSource source(SIGTERM, Queue::main(), [&] {
    handled.fetch_add(1);
    nv::dispatch::stopMainLoop();
  });
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handled.load(), 0);  // the main queue is not running yet
  nv::dispatch::runMainLoop();
  EXPECT_EQ(handled.load(), 1);
}

TEST(SignalSource, TwoSignalsEachReachTheirOwnSourceOnASerialQueue) {
  auto q = Queue::serial("test.signals");
  std::atomic<int> term{0}, intr{0};
  SignalSource a(SIGTERM, q, [&] { term.fetch_add(1); });
  SignalSource b(SIGINT, q, [&] { intr.fetch_add(1); });
  kill(getpid(), SIGINT);
  // Polls up to 3000 times, 1 ms apart, and leaves as soon as the handler has run, so only a
  // failure takes the full wait.
  for (int i = 0; i < 3000 && intr.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  kill(getpid(), SIGTERM);
  for (int i = 0; i < 3000 && term.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The empty block runs behind whatever the serial queue already holds, so a handler call queued
  // twice by now would show in the counts.
  q->sync([] {});
  EXPECT_EQ(intr.load(), 1);
  EXPECT_EQ(term.load(), 1);
}

TEST(SignalSource, CancellingPutsTheIgnoredDispositionBackAndStopsDelivery) {
  signal(SIGTERM, SIG_IGN);
  auto q = Queue::serial("test.cancel");
  std::atomic<int> handled{0};
  {
    SignalSource source(SIGTERM, q, [&] { handled.fetch_add(1); });
    source.cancel();
  }
  struct sigaction now {};
  // A null new action only reads the current disposition.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  kill(getpid(), SIGTERM);  // ignored again: the process lives on
  std::this_thread::sleep_for(20ms);
  q->sync([] {});
  EXPECT_EQ(handled.load(), 0);
}

TEST(SignalSource, SlowSystemCallsOnOtherThreadsAreRestartedNotFailed) {
  auto q = Queue::serial("test.restart");
  std::atomic<int> handled{0};
  SignalSource source(SIGUSR1, q, [&] { handled.fetch_add(1); });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // read() returns -1, 0 or 1 here, so -2 means the reader has not finished.
  std::atomic<ssize_t> got{-2};
  std::atomic<int> err{0};
  // A thread blocked in read() with SIGUSR1 unblocked: the signal may land on it.
  std::thread reader([&] {
    char c;
    ssize_t n = read(fds[0], &c, 1);
    err = errno;
    got = n;
  });
  std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  char c = 'x';
  ASSERT_EQ(write(fds[1], &c, 1), 1);
  reader.join();
  EXPECT_EQ(got.load(), 1) << "errno " << err.load();
  for (int i = 0; i < 3000 && handled.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Pending signals of one kind can merge, so five sends guarantee one handler call, not five.
  EXPECT_GE(handled.load(), 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
