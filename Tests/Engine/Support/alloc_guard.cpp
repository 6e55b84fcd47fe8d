/*
 * Remembers the thread's running count of process-allocator calls at construction and later
 * reports the growth since.
 */
#include "alloc_guard.h"

#include "Engine/rt_heap.h"

namespace nv::test {

RealTimeScope::RealTimeScope() : start_(nv_rt_heap_thread_process_calls()) {}
RealTimeScope::~RealTimeScope() = default;
uint64_t RealTimeScope::allocations() const { return nv_rt_heap_thread_process_calls() - start_; }

}  // namespace nv::test
