// Test-only proof that a real-time path allocates nothing: while a RealTimeScope is alive on a
// thread, every operator new on that thread is counted.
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

  // operator new calls on this thread since the scope began.
  uint64_t allocations() const;

 private:
  uint64_t start_;
};

}  // namespace nv::test
