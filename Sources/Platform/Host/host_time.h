// The host time base: monotonic time in ticks with a numerator/denominator to nanoseconds, as
// real-time code expects of it. Here a tick is one nanosecond of CLOCK_MONOTONIC.
#pragma once

#include <cstdint>

struct nv_host_timebase {
  uint32_t numer;
  uint32_t denom;
};

// Any thread, real-time safe. 0 and fills *out; -1 on a null out.
int nv_host_timebase_info(nv_host_timebase* out);

// Monotonic ticks since an arbitrary start. Any thread, real-time safe (vDSO clock read).
uint64_t nv_host_absolute_time();

// Monotonic nanoseconds. Any thread, real-time safe.
uint64_t nv_host_now_ns();
