// Test-only proof that a real-time path allocates nothing: a RealTimeScope counts the calls its
// thread makes into the process's allocator through operator new and delete while it lives
// (those the DSP thread's heap serves from its pool, inside an RtHeapScope, are not such calls).
// The binary links the engine's replaced operator new (rt_heap_hooks.cpp) for it.
//
//   nv::test::RealTimeScope scope;
//   nv_model_pipeline_process_hop(...);
//   EXPECT_EQ(scope.allocations(), 0u);
#pragma once

#include <cstdint>

namespace nv::test {

class RealTimeScope {
 public:
  RealTimeScope();
  ~RealTimeScope();
  RealTimeScope(const RealTimeScope&) = delete;
  RealTimeScope& operator=(const RealTimeScope&) = delete;

  // Allocations and frees on this thread that reached the process's allocator since the scope
  // began. Read it on the thread that made the scope.
  uint64_t allocations() const;

 private:
  uint64_t start_;
};

}  // namespace nv::test
