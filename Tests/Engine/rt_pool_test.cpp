// The bounded block pool behind the DSP thread's heap: which class serves a request, blocks
// coming back, exhaustion, foreign and interior pointers, set-up errors, and blocks handed
// between threads under contention.
#include "Engine/rt_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr nv_rt_pool_class kClasses[] = {{16, 4}, {48, 2}, {64, 2}, {160, 2}};
constexpr size_t kStorage = nv_rt_pool_storage_bytes(kClasses);

struct TestPool {
  TestPool() { EXPECT_EQ(nv_rt_pool_init(&pool, kClasses, storage, sizeof storage), 0); }
  ~TestPool() { nv_rt_pool_destroy(&pool); }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  alignas(kNvRtPoolAlign) unsigned char storage[kStorage];
  nv_rt_pool pool{};
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Every block of every class, as (address, size) in address order; stops at a class's first
// refusal.
std::vector<std::pair<uintptr_t, size_t>> takeEveryBlock(nv_rt_pool* pool) {
  std::vector<std::pair<uintptr_t, size_t>> blocks;
  for (const nv_rt_pool_class& c : kClasses) {
    for (uint32_t i = 0; i < c.blocks; ++i) {
      void* p = nv_rt_pool_allocate(pool, c.block_bytes, 16);
      if (p == nullptr) break;
      blocks.emplace_back(addr(p), c.block_bytes);
    }
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

TEST(RtPool, ARequestIsServedByItsBestFittingClassOrRefused) {
  struct Case {
    size_t bytes, alignment;
    size_t block;  // 0: refused
  };
  const Case cases[] = {
      {0, 1, 16},    {1, 16, 16},    {16, 16, 16},
      {17, 8, 48},   {48, 16, 48},   {48, 32, 64},  // 48-byte blocks are only 16-aligned
      {65, 16, 160}, {100, 32, 160}, {100, 64, 0},  // 160-byte blocks are only 32-aligned
      {161, 16, 0},  {8, 128, 0},    {1 << 20, 16, 0},
  };
  for (const Case& c : cases) {
    auto t = std::make_unique<TestPool>();
    void* p = nv_rt_pool_allocate(&t->pool, c.bytes, c.alignment);
    if (c.block == 0) {
      EXPECT_EQ(p, nullptr) << c.bytes << " bytes aligned to " << c.alignment;
      EXPECT_EQ(nv_rt_pool_get_stats(&t->pool).refusals, 1u);
      continue;
    }
    ASSERT_NE(p, nullptr) << c.bytes << " bytes aligned to " << c.alignment;
    EXPECT_EQ(nv_rt_pool_block_bytes(&t->pool, p), c.block) << c.bytes << " bytes";
    EXPECT_EQ(addr(p) % c.alignment, 0u) << c.bytes << " bytes aligned to " << c.alignment;
    std::memset(p, 0xab, std::max<size_t>(c.bytes, 1));  // the whole request is usable
    EXPECT_EQ(nv_rt_pool_release(&t->pool, p), 0);
  }
}

TEST(RtPool, EveryBlockIsDistinctInsideTheStorageAndComesBackForReuse) {
  TestPool t;
  const std::vector<std::pair<uintptr_t, size_t>> taken = takeEveryBlock(&t.pool);
  size_t blocks = 0;
  for (const nv_rt_pool_class& c : kClasses) blocks += c.blocks;
  ASSERT_EQ(taken.size(), blocks);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_GE(taken[i].first, addr(t.storage));
    EXPECT_LE(taken[i].first + taken[i].second, addr(t.storage) + sizeof t.storage);
    if (i > 0) {
      EXPECT_GE(taken[i].first, taken[i - 1].first + taken[i - 1].second) << "overlap";
    }
  }
  nv_rt_pool_stats s = nv_rt_pool_get_stats(&t.pool);
  EXPECT_EQ(s.in_use, taken.size());
  EXPECT_EQ(s.peak_in_use, taken.size());

  for (const auto& [at, bytes] : taken) {
    EXPECT_EQ(nv_rt_pool_release(&t.pool, reinterpret_cast<void*>(at)), 0);
  }
  s = nv_rt_pool_get_stats(&t.pool);
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.releases, taken.size());
  EXPECT_EQ(s.peak_in_use, taken.size());
  // The whole pool again, and exactly the same blocks: nothing was lost on the way back.
  EXPECT_EQ(takeEveryBlock(&t.pool), taken);
}

TEST(RtPool, AnExhaustedClassRefusesWithoutTakingALargerOneUntilABlockComesBack) {
  TestPool t;
  void* a = nv_rt_pool_allocate(&t.pool, 40, 16);
  void* b = nv_rt_pool_allocate(&t.pool, 40, 16);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nv_rt_pool_allocate(&t.pool, 40, 16), nullptr);
  EXPECT_EQ(nv_rt_pool_allocate(&t.pool, 33, 16), nullptr);
  EXPECT_EQ(nv_rt_pool_get_stats(&t.pool).refusals, 2u);
  // The other classes are untouched by the shortage.
  void* larger = nv_rt_pool_allocate(&t.pool, 64, 16);
  EXPECT_NE(larger, nullptr);
  EXPECT_EQ(nv_rt_pool_block_bytes(&t.pool, larger), 64u);

  ASSERT_EQ(nv_rt_pool_release(&t.pool, b), 0);
  EXPECT_EQ(nv_rt_pool_allocate(&t.pool, 40, 16), b);
  EXPECT_EQ(nv_rt_pool_get_stats(&t.pool).refusals, 2u);
}

TEST(RtPool, OnlyItsOwnBlocksAreRecognisedAndReleased) {
  TestPool t;
  void* p = nv_rt_pool_allocate(&t.pool, 160, 16);
  ASSERT_NE(p, nullptr);
  int local = 0;
  auto heap = std::make_unique<int>(0);
  const void* links = t.storage + sizeof t.storage - 1;  // past the blocks: the links
  for (const void* foreign :
       {static_cast<const void*>(&local), static_cast<const void*>(heap.get()), links,
        static_cast<const void*>(nullptr)}) {
    EXPECT_FALSE(nv_rt_pool_owns(&t.pool, foreign));
    EXPECT_EQ(nv_rt_pool_block_bytes(&t.pool, foreign), 0u);
    EXPECT_EQ(nv_rt_pool_release(&t.pool, const_cast<void*>(foreign)), -1);
  }
  EXPECT_TRUE(nv_rt_pool_owns(&t.pool, p));
  EXPECT_TRUE(nv_rt_pool_owns(&t.pool, static_cast<char*>(p) + 159));  // inside the block
  EXPECT_EQ(nv_rt_pool_get_stats(&t.pool).releases, 0u);

  // A pool never set up (as a static one is before start-up) owns nothing.
  nv_rt_pool empty{};
  EXPECT_FALSE(nv_rt_pool_owns(&empty, p));
  EXPECT_EQ(nv_rt_pool_release(&empty, p), -1);
  EXPECT_EQ(nv_rt_pool_allocate(&empty, 16, 16), nullptr);
  EXPECT_FALSE(nv_rt_pool_owns(nullptr, p));
}

TEST(RtPool, SetUpRefusesBadClassesAndStorageAndLeavesThePoolUnused) {
  alignas(kNvRtPoolAlign) static unsigned char storage[kStorage + kNvRtPoolAlign];
  struct Case {
    const char* what;
    std::vector<nv_rt_pool_class> classes;
    size_t offset, bytes;
  };
  const std::vector<nv_rt_pool_class> good(std::begin(kClasses), std::end(kClasses));
  std::vector<nv_rt_pool_class> tooMany;
  for (uint32_t i = 1; i <= kNvRtPoolMaxClasses + 1; ++i) tooMany.push_back({16 * i, 1});
  const Case cases[] = {
      {"no class", {}, 0, kStorage},
      {"size not a multiple of 16", {{24, 2}}, 0, kStorage},
      {"size zero", {{0, 2}}, 0, kStorage},
      {"no blocks", {{16, 0}}, 0, kStorage},
      {"sizes not increasing", {{64, 1}, {32, 1}}, 0, kStorage},
      {"same size twice", {{32, 1}, {32, 1}}, 0, kStorage},
      {"too many classes", tooMany, 0, kStorage},
      {"storage too small", good, 0, kStorage - 1},
      {"storage misaligned", good, 16, kStorage},
  };
  for (const Case& c : cases) {
    nv_rt_pool pool{};
    EXPECT_EQ(nv_rt_pool_init(&pool, c.classes, storage + c.offset, c.bytes), -1) << c.what;
    EXPECT_EQ(pool.region_count, 0u) << c.what;
    EXPECT_EQ(nv_rt_pool_allocate(&pool, 16, 16), nullptr) << c.what;
  }
  nv_rt_pool pool{};
  EXPECT_EQ(nv_rt_pool_init(&pool, good, nullptr, kStorage), -1);
  ASSERT_EQ(nv_rt_pool_init(&pool, good, storage, kStorage), 0);
  EXPECT_EQ(nv_rt_pool_init(&pool, good, storage, kStorage), -1) << "set up twice";
  nv_rt_pool_destroy(&pool);
}

// Blocks made on one thread and freed on another, as the runtime may free an object of its Run
// later on a control thread: they return to the pool and are handed out again.
TEST(RtPool, BlocksFreedOnAnotherThreadAreServedAgain) {
  TestPool t;
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < kClasses[0].blocks; ++i)
    blocks.push_back(nv_rt_pool_allocate(&t.pool, 16, 16));
  ASSERT_EQ(nv_rt_pool_allocate(&t.pool, 16, 16), nullptr);
  std::thread([&] {
    for (void* p : blocks) EXPECT_EQ(nv_rt_pool_release(&t.pool, p), 0);
  }).join();
  std::set<void*> again;
  for (uint32_t i = 0; i < kClasses[0].blocks; ++i)
    again.insert(nv_rt_pool_allocate(&t.pool, 16, 16));
  EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
}

// Threads take and give back blocks of one small class as fast as they can, each freeing a share
// of its blocks on a neighbour's behalf. A block handed out twice at once would have its owner's
// mark overwritten; a lost block would leave the pool short at the end.
TEST(RtPool, UnderContentionNoBlockIsHandedOutTwiceOrLost) {
  constexpr nv_rt_pool_class kOne[] = {{64, 3}};
  alignas(kNvRtPoolAlign) static unsigned char storage[nv_rt_pool_storage_bytes(kOne)];
  nv_rt_pool pool{};
  ASSERT_EQ(nv_rt_pool_init(&pool, kOne, storage, sizeof storage), 0);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200000;
  std::atomic<int> doubled{0};
  std::array<std::atomic<void*>, kThreads> handoff{};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      std::mt19937 rng(static_cast<uint32_t>(id));
      for (int round = 0; round < kRounds; ++round) {
        void* p = nv_rt_pool_allocate(&pool, 64, 16);
        if (p == nullptr) continue;  // all eight out: try again
        auto* mark = static_cast<std::atomic<int>*>(p);
        mark->store(id + 1, std::memory_order_relaxed);
        if (rng() % 16 == 0) std::this_thread::yield();
        if (mark->load(std::memory_order_relaxed) != id + 1) doubled.fetch_add(1);
        mark->store(0, std::memory_order_relaxed);
        // Every fourth block is left for the next thread to free.
        if (rng() % 4 == 0) p = handoff[(id + 1) % kThreads].exchange(p);
        if (p != nullptr) {
          EXPECT_EQ(nv_rt_pool_release(&pool, p), 0);
        }
        if (void* mine = handoff[id].exchange(nullptr); mine != nullptr) {
          EXPECT_EQ(nv_rt_pool_release(&pool, mine), 0);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::atomic<void*>& left : handoff) {
    if (void* p = left.exchange(nullptr); p != nullptr) {
      EXPECT_EQ(nv_rt_pool_release(&pool, p), 0);
    }
  }
  EXPECT_EQ(doubled.load(), 0);
  const nv_rt_pool_stats s = nv_rt_pool_get_stats(&pool);
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.allocations, s.releases);
  std::set<void*> all;
  for (uint32_t i = 0; i < kOne[0].blocks; ++i) all.insert(nv_rt_pool_allocate(&pool, 64, 16));
  all.erase(nullptr);
  EXPECT_EQ(all.size(), kOne[0].blocks);
  nv_rt_pool_destroy(&pool);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer cannot see the pool's blocks as allocations of their own: a released
// block is poisoned so that a use after release is still caught.
TEST(RtPool, AReleasedBlockIsPoisonedForTheAddressSanitizer) {
  TestPool t;
  void* p = nv_rt_pool_allocate(&t.pool, 48, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(__asan_region_is_poisoned(p, 48));
  ASSERT_EQ(nv_rt_pool_release(&t.pool, p), 0);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
}
#endif

}  // namespace
