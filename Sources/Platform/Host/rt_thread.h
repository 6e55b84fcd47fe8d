// The real-time policy of a thread. The original platform's time-constraint policy (period,
// computation, constraint) becomes SCHED_FIFO where the system permits it; the figures are
// kept so callers can read back what they asked for. A refusal is reported, never fatal.
#pragma once

#include <pthread.h>

#include <cstdint>

struct nv_rt_policy {
  uint64_t period_ns;
  uint64_t computation_ns;
  uint64_t constraint_ns;
  bool preemptible;
};

// The calling thread only, at its start (not on its per-hop path: takes a short lock).
// 0 when the thread now runs under SCHED_FIFO; -1 with errno set when the system refused
// (the thread keeps its normal priority) or the policy is malformed (a zero period or a
// computation above the constraint: EINVAL).
int nv_thread_set_time_constraint(const nv_rt_policy* policy);

// Any thread. 0 and fills *out when `thread` runs under the real-time policy set through
// nv_thread_set_time_constraint; -1 when it runs at normal priority or is unknown.
int nv_thread_get_time_constraint(pthread_t thread, nv_rt_policy* out);
