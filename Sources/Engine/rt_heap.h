// The DSP thread's heap. ONNX Runtime's Run builds and frees a fixed pattern of small objects
// through operator new on the calling thread (its execution frame, some 90 blocks of a dozen
// sizes for the built-in model, all freed before it returns). On the DSP thread those calls must
// not reach the process's allocator, whose locks any other thread may hold. The program's
// replaced operator new and delete (rt_heap_hooks.cpp, linked into the daemon, its tests and
// benches) come here:
//
//   while an RtHeapScope is open on a thread  -> a block of the heap's pool (rt_pool.h); when
//                                                the pool has none to fit, the process's
//                                                allocator, counted as an overflow
//   otherwise                                 -> the process's allocator
//   delete                                    -> back to the pool when the address is the
//                                                pool's (from any thread), else the process's
//
// Every call that reaches the process's allocator through here is counted for its thread, so a
// test or benchmark can show that a thread made none. The pool is reserved once, at the start of
// a program that links the hooks (static storage, its pages touched then), sized for the
// built-in model's pattern several times over.
//
//   { nv::engine::RtHeapScope scope; api->RunWithBinding(...); }  // the frame thread
//
// The hooks replace only operator new and delete: the runtime's Run makes no C allocator call
// on the calling thread, and the sanitizers' runtimes own the C allocator's symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Engine/rt_pool.h"

struct nv_rt_heap_stats {
  nv_rt_pool_stats pool;
  uint64_t overflows;  // requests made in a scope that went to the process's allocator
  uint64_t capacity;   // blocks in the pool
};

// Control side, idempotent and thread-safe: lays the pool out in its static storage and touches
// every page, so that no first use faults on the DSP thread. The hooks call it at start-up.
void nv_rt_heap_reserve();

// ---- Any thread; real-time safe inside a scope (no lock, no system call) ----

// Opens and closes the calling thread's scope; scopes nest.
void nv_rt_heap_enter();
void nv_rt_heap_leave();

// operator new's work: `bytes` (0 counts as 1) aligned to `alignment` (a power of two), from the
// pool inside a scope when it has a block, else from the process's allocator (counted). Null
// only when the process's allocator has no memory either.
void* nv_rt_heap_allocate(size_t bytes, size_t alignment);

// operator delete's work: a pool block goes back to the pool, anything else to the process's
// allocator (counted). Null is ignored.
void nv_rt_heap_free(void* p);

// Calls into the process's allocator made through this heap by the calling thread since it
// started (allocations and frees).
uint64_t nv_rt_heap_thread_process_calls();

// The pool's counters and the process-wide overflow count, loaded one by one.
nv_rt_heap_stats nv_rt_heap_get_stats();

namespace nv::engine {

// Serves the calling thread's operator new from the pool while it lives. Real-time safe.
class RtHeapScope {
 public:
  RtHeapScope() { nv_rt_heap_enter(); }
  ~RtHeapScope() { nv_rt_heap_leave(); }
  RtHeapScope(const RtHeapScope&) = delete;
  RtHeapScope& operator=(const RtHeapScope&) = delete;
};

}  // namespace nv::engine
