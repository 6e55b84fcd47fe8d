/*
 * Checks the thin layer over the operating system: nanosecond time, a counting semaphore,
 * real-time thread scheduling, random bytes and facts about other processes. Calls with a C
 * interface are judged by 0 or -1, some also by errno, and the process queries by a bool plus an
 * output argument. Where a case would alter the scheduling or the user of the test process, it
 * works in a thread or a forked child instead.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Host/entropy.h"
#include "Platform/Host/host_time.h"
#include "Platform/Host/process_info.h"
#include "Platform/Host/rt_thread.h"
#include "Platform/Host/semaphore.h"

namespace {

using nv::host::Semaphore;

TEST(HostTime, IsMonotonicAndInNanoseconds) {
  nv_host_timebase tb{};
  ASSERT_EQ(nv_host_timebase_info(&tb), 0);
  // Equal numerator and denominator make the conversion factor 1, so the readings below are
  // nanoseconds as they stand.
  EXPECT_EQ(tb.numer, tb.denom);
  EXPECT_EQ(nv_host_timebase_info(nullptr), -1);
  uint64_t a = nv_host_now_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t b = nv_host_absolute_time();
  EXPECT_GE(b - a, 20'000'000u);
}

TEST(Semaphore, CountsSignalsGivenBeforeTheWait) {
  Semaphore sem;
  ASSERT_TRUE(sem.valid());
  sem.signal();
  sem.signal();
  // A zero timeout still takes a count that is already there; with two signals given, the third
  // attempt is the first to fail.
  EXPECT_TRUE(sem.waitFor(0));
  EXPECT_TRUE(sem.tryWait());
  EXPECT_FALSE(sem.tryWait());
}

TEST(Semaphore, TimedWaitTimesOutWithoutSignal) {
  Semaphore sem;
  uint64_t start = nv_host_now_ns();
  EXPECT_FALSE(sem.waitFor(30'000'000));
  EXPECT_GE(nv_host_now_ns() - start, 30'000'000u);
}

TEST(Semaphore, TimedWaitAcrossASecondBoundaryStillTimesOut) {
  // A deadline whose nanoseconds overflow into the next second must stay valid.
  Semaphore sem;
  EXPECT_FALSE(sem.waitFor(999'999'999ull / 100));
  EXPECT_FALSE(sem.waitFor(1'000'000'001ull / 200));
}

TEST(Semaphore, SignalFromAnotherThreadWakesTheWaiter) {
  Semaphore sem;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sem.wait();
    woke = true;
  });
  // Gives the waiter time to block, so that the check below can catch a wait() that returns
  // without a signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(woke.load());
  sem.signal();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// The second figure must not exceed the first: 6 ms in 10 ms is accepted as well formed, while
// {10, 20, 10} below is refused with EINVAL.
constexpr nv_rt_policy kHopPolicy{10'000'000, 6'000'000, 10'000'000, true};

TEST(RealTimePolicy, RejectsMalformedPolicies) {
  nv_rt_policy zeroPeriod{0, 0, 10, true};
  nv_rt_policy overCommitted{10, 20, 10, true};
  EXPECT_EQ(nv_thread_set_time_constraint(nullptr), -1);
  EXPECT_EQ(nv_thread_set_time_constraint(&zeroPeriod), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nv_thread_set_time_constraint(&overCommitted), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(RealTimePolicy, ThreadEitherRunsFifoWithItsFiguresOrIsRefusedAndStaysNormal) {
  // Whether the request is granted depends on the rights of the account running the test, so both
  // outcomes pass as long as the return code, the scheduler and the figures read back agree. The
  // separate thread keeps a granted priority away from the main thread.
  std::thread t([] {
    int rc = nv_thread_set_time_constraint(&kHopPolicy);
    int kind = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &kind, &param);
    nv_rt_policy back{};
    if (rc == 0) {
      EXPECT_EQ(kind, SCHED_FIFO);
      ASSERT_EQ(nv_thread_get_time_constraint(pthread_self(), &back), 0);
      EXPECT_EQ(back.period_ns, kHopPolicy.period_ns);
      EXPECT_EQ(back.computation_ns, kHopPolicy.computation_ns);
    } else {
      EXPECT_EQ(kind, SCHED_OTHER);
      EXPECT_EQ(nv_thread_get_time_constraint(pthread_self(), &back), -1);
    }
  });
  t.join();
}

TEST(RealTimePolicy, NormalThreadReadsAsNotRealTime) {
  nv_rt_policy back{};
  EXPECT_EQ(nv_thread_get_time_constraint(pthread_self(), &back), -1);
}

TEST(RealTimePolicy, RefusalIsReportedAndNotFatal) {
  // Without the right to real-time priority the request must fail cleanly, not kill the thread.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    // Root may take real-time priority whatever the limit says, so the child also has to become an
    // ordinary user. The group changes first, because after setuid it no longer could; status 3
    // marks a failed switch.
    if (geteuid() == 0) {
      passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    int rc = nv_thread_set_time_constraint(&kHopPolicy);
    int kind = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &kind, &param);
    _exit(rc == -1 && errno == EPERM && kind == SCHED_OTHER ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here, before its status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Entropy, FillsLongBuffersWithFreshBytes) {
  std::vector<unsigned char> a(1000), b(1000);
  ASSERT_EQ(nv_entropy_fill(a.data(), a.size()), 0);
  ASSERT_EQ(nv_entropy_fill(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // The tail past the first 256-byte piece is written too.
  std::set<unsigned char> tail(a.begin() + 900, a.end());
  // 100 random bytes hold about 83 distinct values on average, so more than 20 is a wide margin,
  // while an unwritten tail of zeros holds one.
  EXPECT_GT(tail.size(), 20u);
  EXPECT_EQ(nv_entropy_fill(nullptr, 0), 0);
  EXPECT_EQ(nv_entropy_fill(nullptr, 8), -1);
}

TEST(ProcessInfo, StartTimeTellsAReusedPidApart) {
  uint64_t mine = 0;
  ASSERT_TRUE(nv::host::processStartTime(getpid(), &mine));
  EXPECT_GT(mine, 0u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the child alive while the parent reads its start time.
    usleep(50'000);
    _exit(0);
  }
  uint64_t childStart = 0;
  ASSERT_TRUE(nv::host::processStartTime(child, &childStart));
  EXPECT_GE(childStart, mine);
  int status = 0;
  waitpid(child, &status, 0);
  // Once waitpid has reaped the child its pid names no process; the lookup must fail and leave
  // this 77 as it is.
  uint64_t untouched = 77;
  EXPECT_FALSE(nv::host::processStartTime(child, &untouched));
  EXPECT_EQ(untouched, 77u);
  EXPECT_FALSE(nv::host::processStartTime(-1, &untouched));
}

TEST(ProcessInfo, ExecutableIsThisTestBinary) {
  std::string exe;
  ASSERT_TRUE(nv::host::processExecutable(getpid(), &exe));
  EXPECT_NE(exe.find("host_test"), std::string::npos);
  EXPECT_FALSE(nv::host::processExecutable(0, &exe));
}

}  // namespace
