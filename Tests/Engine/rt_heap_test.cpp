// The DSP thread's heap behind the program's replaced operator new: what a scope serves from the
// pool, what reaches the process's allocator and is counted, overflow, and blocks freed on
// another thread. (That the DSP thread's model hops make no process allocator call at all is in
// dsp_thread_test.cpp.)
#include "Engine/rt_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Support/alloc_guard.h"

namespace {

using nv::engine::RtHeapScope;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// One new and one delete that the compiler may not fold away.
void newAndDelete(int value) {
  int* p = new int(value);
  asm volatile("" : : "g"(p) : "memory");
  delete p;
}

// The guard itself must see the process allocator, or every "no call" below would be vacuous.
TEST(RtHeap, OutsideAScopeNewAndDeleteReachTheProcessAllocatorAndAreCounted) {
  const nv_rt_heap_stats before = nv_rt_heap_get_stats();
  nv::test::RealTimeScope guard;
  auto p = std::make_unique<int>(7);
  EXPECT_EQ(guard.allocations(), 1u);
  p.reset();
  EXPECT_EQ(guard.allocations(), 2u);
  EXPECT_EQ(nv_rt_heap_get_stats().pool.allocations, before.pool.allocations);
}

TEST(RtHeap, InAScopeRequestsThePoolFitsMakeNoProcessAllocatorCall) {
  struct Case {
    size_t bytes, alignment;
    bool pooled;
  };
  constexpr size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  // The runtime's Run asks for 24 to 160 bytes and one 1344-byte block.
  const Case cases[] = {
      {0, kDefault, true},
      {24, kDefault, true},
      {37, kDefault, true},
      {160, kDefault, true},
      {1344, kDefault, true},
      {32, 64, true},
      {4097 * 4, kDefault, false},  // larger than any block
      {32, 256, false},             // more aligned than any block
  };
  for (const Case& c : cases) {
    const nv_rt_heap_stats before = nv_rt_heap_get_stats();
    nv::test::RealTimeScope guard;
    void* p = nullptr;
    {
      RtHeapScope scope;
      p = ::operator new (c.bytes, std::align_val_t{c.alignment});
    }
    EXPECT_EQ(addr(p) % c.alignment, 0u) << c.bytes << " bytes aligned to " << c.alignment;
    const nv_rt_heap_stats during = nv_rt_heap_get_stats();
    EXPECT_EQ(during.pool.allocations - before.pool.allocations, c.pooled ? 1u : 0u) << c.bytes;
    EXPECT_EQ(during.overflows - before.overflows, c.pooled ? 0u : 1u) << c.bytes;
    EXPECT_EQ(guard.allocations(), c.pooled ? 0u : 1u) << c.bytes;
    // Freed outside the scope: a pool block still goes back to the pool, not to the process.
    ::operator delete (p, std::align_val_t{c.alignment});
    EXPECT_EQ(guard.allocations(), c.pooled ? 0u : 2u) << c.bytes;
    EXPECT_EQ(nv_rt_heap_get_stats().pool.in_use, before.pool.in_use) << c.bytes;
  }
}

// When a class runs dry the request still succeeds, from the process's allocator, and is
// counted both as an overflow and as a call of the thread.
TEST(RtHeap, AnExhaustedClassOverflowsToTheProcessAllocatorAndIsCounted) {
  const nv_rt_heap_stats before = nv_rt_heap_get_stats();
  std::vector<void*> blocks;
  blocks.reserve(before.capacity + 1);
  nv::test::RealTimeScope guard;
  {
    RtHeapScope scope;
    while (nv_rt_heap_get_stats().overflows == before.overflows &&
           blocks.size() <= before.capacity) {
      blocks.push_back(::operator new(3000));
    }
  }
  ASSERT_LE(blocks.size(), before.capacity) << "the pool never ran dry";
  EXPECT_EQ(nv_rt_heap_get_stats().overflows - before.overflows, 1u);
  EXPECT_EQ(guard.allocations(), 1u) << "only the overflowing request reached the process";
  for (void* p : blocks) EXPECT_NE(p, nullptr);
  for (void* p : blocks) ::operator delete(p);
  EXPECT_EQ(guard.allocations(), 2u) << "and only its block went back to the process";
  EXPECT_EQ(nv_rt_heap_get_stats().pool.in_use, before.pool.in_use);
}

TEST(RtHeap, ABlockDeletedOnAnotherThreadGoesBackToThePoolWithoutAProcessCall) {
  const nv_rt_heap_stats before = nv_rt_heap_get_stats();
  int* p = nullptr;
  {
    RtHeapScope scope;
    p = new int(42);
  }
  ASSERT_EQ(nv_rt_heap_get_stats().pool.in_use, before.pool.in_use + 1);
  uint64_t calls = ~uint64_t{0};
  std::thread([&] {
    nv::test::RealTimeScope guard;
    EXPECT_EQ(*p, 42);
    delete p;
    calls = guard.allocations();
  }).join();
  EXPECT_EQ(calls, 0u);
  const nv_rt_heap_stats after = nv_rt_heap_get_stats();
  EXPECT_EQ(after.pool.in_use, before.pool.in_use);
  EXPECT_EQ(after.pool.releases, before.pool.releases + 1);
}

// Scopes nest: the pool serves until the outermost closes; a scope on one thread does nothing
// for another.
TEST(RtHeap, ScopesNestAndBelongToTheirThread) {
  nv::test::RealTimeScope guard;
  {
    RtHeapScope outer;
    { RtHeapScope inner; }
    newAndDelete(1);
    EXPECT_EQ(guard.allocations(), 0u);
    uint64_t otherThread = 0;
    std::thread([&] {
      nv::test::RealTimeScope other;
      newAndDelete(2);
      otherThread = other.allocations();
    }).join();
    EXPECT_EQ(otherThread, 2u);
  }
  newAndDelete(3);
  EXPECT_EQ(guard.allocations(), 2u);
}

}  // namespace
