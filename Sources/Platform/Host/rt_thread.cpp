/*
 * Moves the calling thread to SCHED_FIFO and keeps the figures it asked for in a fixed table under
 * gLock. A successful request stores or updates the thread's entry, a lookup checks the kernel's
 * policy and then the table, and a thread-local guard clears the entry at thread exit.
 */
#include "Platform/Host/rt_thread.h"

#include <sched.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace {

// Threads that took the policy, with what they asked for. An entry leaves with its thread.
struct Entry {
  pthread_t thread{};
  nv_rt_policy policy{};
  bool used = false;
};

constexpr size_t kMaxThreads = 64;
std::mutex gLock;
std::array<Entry, kMaxThreads> gEntries;

void forget(pthread_t self) {
  std::lock_guard<std::mutex> hold(gLock);
  for (Entry& e : gEntries) {
    if (e.used && pthread_equal(e.thread, self)) e.used = false;
  }
}

// Clears the entry while its thread is still ending, so a later thread given the same pthread_t
// does not inherit old figures.
struct ExitGuard {
  bool armed = false;
  ~ExitGuard() {
    if (armed) forget(pthread_self());
  }
};
thread_local ExitGuard tExitGuard;

bool remember(const nv_rt_policy& policy) {
  pthread_t self = pthread_self();
  std::lock_guard<std::mutex> hold(gLock);
  Entry* free = nullptr;
  for (Entry& e : gEntries) {
    if (e.used && pthread_equal(e.thread, self)) {
      e.policy = policy;
      return true;
    }
    // The first free slot is noted but the scan goes on, since this thread's own entry may lie
    // further along.
    if (!e.used && free == nullptr) free = &e;
  }
  if (free == nullptr) return false;
  *free = Entry{self, policy, true};
  tExitGuard.armed = true;
  return true;
}

}  // namespace

int nv_thread_set_time_constraint(const nv_rt_policy* policy) {
  if (policy == nullptr || policy->period_ns == 0 || policy->constraint_ns == 0 ||
      policy->computation_ns > policy->constraint_ns) {
    errno = EINVAL;
    return -1;
  }
  // A middle FIFO priority: above every normal thread, below the kernel's own helpers.
  sched_param param{};
  // On Linux the range is 1 to 99, which gives 50.
  param.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // With all 64 slots taken the new policy is undone, so a failed call leaves the thread at normal
  // priority.
  if (!remember(*policy)) {
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

int nv_thread_get_time_constraint(pthread_t thread, nv_rt_policy* out) {
  if (out == nullptr) return -1;
  int kind = 0;
  sched_param param{};
  if (pthread_getschedparam(thread, &kind, &param) != 0 || kind != SCHED_FIFO) return -1;
  std::lock_guard<std::mutex> hold(gLock);
  for (const Entry& e : gEntries) {
    if (e.used && pthread_equal(e.thread, thread)) {
      *out = e.policy;
      return 0;
    }
  }
  return -1;
}
