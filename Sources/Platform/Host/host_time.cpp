/*
 * Reads CLOCK_MONOTONIC as nanoseconds; the 1/1 timebase holds because ticks and nanoseconds come
 * from the same function.
 */
#include "Platform/Host/host_time.h"

#include <time.h>

int nv_host_timebase_info(nv_host_timebase* out) {
  if (out == nullptr) return -1;
  out->numer = 1;
  out->denom = 1;
  return 0;
}

uint64_t nv_host_absolute_time() { return nv_host_now_ns(); }

uint64_t nv_host_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
