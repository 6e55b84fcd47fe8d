/*
 * Hands out fixed-size blocks from storage that init divides into one region per class, the blocks
 * first and the link arrays behind them. An allocation picks the first class that fits, pops a
 * freed block or else takes a never-used one, and updates the counters. A release finds the region
 * from the address, turns it into a block index and pushes that back. Threads share only atomics
 * once init is done, so init must finish before the pool is shared and destroy must wait until its
 * use has ended.
 */
#include "Engine/rt_pool.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The address sanitizer cannot see blocks handed out here: a block not in use is poisoned, so a
// use after release is still reported in that build.
#if defined(__SANITIZE_ADDRESS__)
void poison(uintptr_t at, size_t bytes) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
}
void unpoison(uintptr_t at, size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
}
#else
void poison(uintptr_t, size_t) {}
void unpoison(uintptr_t, size_t) {}
#endif

// The low half of a head holds the top index + 1, the high half the generation; adding kGeneration
// therefore leaves the index bits alone.
constexpr uint64_t kIndexMask = 0xffffffffull;
constexpr uint64_t kGeneration = uint64_t{1} << 32;

// The largest power of two dividing the block size, capped at the region alignment.
uint32_t blockAlignment(uint32_t block_bytes) {
  // Isolates the lowest set bit: 48 gives 16, 160 gives 32, and 256 is capped to 64.
  const uint32_t lowest = block_bytes & (~block_bytes + 1);
  return lowest < kNvRtPoolAlign ? lowest : static_cast<uint32_t>(kNvRtPoolAlign);
}

// Rounding can leave a gap after a class, and an address there belongs to no region: three blocks
// of 48 fill 144 bytes of a 192-byte part, so offset 150 yields null.
nv_rt_pool_region* regionOf(nv_rt_pool* pool, uintptr_t at) {
  for (size_t i = 0; i < pool->region_count; ++i) {
    nv_rt_pool_region& r = pool->regions[i];
    if (at >= r.base && at < r.base + size_t{r.block_bytes} * r.blocks) return &r;
  }
  return nullptr;
}

const nv_rt_pool_region* regionOf(const nv_rt_pool* pool, uintptr_t at) {
  return regionOf(const_cast<nv_rt_pool*>(pool), at);
}

bool pop(nv_rt_pool_region& r, uint32_t* index) {
  // Acquire pairs with the release in push, making the link of the top block visible before it is
  // read.
  uint64_t head = r.head.load(std::memory_order_acquire);
  while ((head & kIndexMask) != 0) {
    const uint32_t top = static_cast<uint32_t>(head & kIndexMask) - 1;
    // May be stale when another thread takes `top` first; the generation then fails the swap.
    const uint32_t next = r.links[top].load(std::memory_order_relaxed);
    // With generation 5, top block 3 (stored as 4) and links[3] = 2, the new head is generation 6
    // with 2 in the low half, so block 1 is on top.
    const uint64_t replacement = ((head & ~kIndexMask) + kGeneration) | next;
    if (r.head.compare_exchange_weak(head, replacement, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
      *index = top;
      return true;
    }
  }
  return false;
}

void push(nv_rt_pool_region& r, uint32_t index) {
  uint64_t head = r.head.load(std::memory_order_relaxed);
  uint64_t replacement = 0;
  do {
    // Rewritten on each retry, since a failed swap reloads head and the block must point at the
    // new top.
    r.links[index].store(static_cast<uint32_t>(head & kIndexMask), std::memory_order_relaxed);
    replacement = ((head & ~kIndexMask) + kGeneration) | (uint64_t{index} + 1);
  } while (!r.head.compare_exchange_weak(head, replacement, std::memory_order_release,
                                         std::memory_order_relaxed));
}

// Blocks never handed out yet: taken by bumping the count, so a pool needs no free list built
// at set-up and touches a block's memory first when it is used.
bool takeFresh(nv_rt_pool_region& r, uint32_t* index) {
  uint32_t fresh = r.fresh.load(std::memory_order_relaxed);
  while (fresh < r.blocks) {
    // Compare-and-swap rather than a plain add, so the count cannot pass r.blocks however many
    // threads find the class used up.
    if (r.fresh.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed)) {
      *index = fresh;
      return true;
    }
  }
  return false;
}

void notePeak(nv_rt_pool* pool, uint64_t in_use) {
  uint64_t peak = pool->peak_in_use.load(std::memory_order_relaxed);
  // A failed swap reloads peak, so the loop also ends when another thread has recorded a value at
  // least as high.
  while (in_use > peak &&
         !pool->peak_in_use.compare_exchange_weak(peak, in_use, std::memory_order_relaxed)) {
  }
}

}  // namespace

int nv_rt_pool_init(nv_rt_pool* pool, std::span<const nv_rt_pool_class> classes, void* storage,
                    size_t storage_bytes) {
  const size_t needed = nv_rt_pool_storage_bytes(classes);
  const auto at = reinterpret_cast<uintptr_t>(storage);
  // needed is 0 for invalid classes, so this one test covers them before anything is written.
  if (pool == nullptr || pool->region_count != 0 || needed == 0 || storage == nullptr ||
      at % kNvRtPoolAlign != 0 || storage_bytes < needed) {
    return -1;
  }
  // Blocks first, in one run, so that ownership is one range test; the links after them.
  uintptr_t next = at;
  for (size_t i = 0; i < classes.size(); ++i) {
    nv_rt_pool_region& r = pool->regions[i];
    r.base = next;
    r.block_bytes = classes[i].block_bytes;
    r.blocks = classes[i].blocks;
    r.alignment = blockAlignment(r.block_bytes);
    next += nv_rt_pool_round_up(size_t{r.block_bytes} * r.blocks);
  }
  pool->begin = at;
  pool->end = next;
  // Covers the blocks alone; the links that follow stay readable because the pool itself uses
  // them.
  poison(pool->begin, pool->end - pool->begin);
  for (size_t i = 0; i < classes.size(); ++i) {
    nv_rt_pool_region& r = pool->regions[i];
    r.links = reinterpret_cast<std::atomic<uint32_t>*>(next);
    // Placement new starts each atomic's lifetime in the raw storage; 0 marks the end of a stack.
    for (uint32_t b = 0; b < r.blocks; ++b) new (&r.links[b]) std::atomic<uint32_t>(0);
    next += nv_rt_pool_round_up(sizeof(std::atomic<uint32_t>) * r.blocks);
  }
  // Set last: the region loops are bounded by it, and a nonzero value makes a second init fail.
  pool->region_count = classes.size();
  return 0;
}

void nv_rt_pool_destroy(nv_rt_pool* pool) {
  if (pool == nullptr || pool->region_count == 0) return;
  // The whole range is opened again so that the owner can reuse the storage in a sanitizer build.
  unpoison(pool->begin, pool->end - pool->begin);
  for (size_t i = 0; i < pool->region_count; ++i) {
    nv_rt_pool_region& r = pool->regions[i];
    r.base = 0;
    r.block_bytes = r.blocks = r.alignment = 0;
    r.links = nullptr;
    r.head.store(0, std::memory_order_relaxed);
    r.fresh.store(0, std::memory_order_relaxed);
  }
  pool->region_count = 0;
  pool->begin = pool->end = 0;
}

void* nv_rt_pool_allocate(nv_rt_pool* pool, size_t bytes, size_t alignment) {
  if (pool == nullptr) return nullptr;
  if (bytes == 0) bytes = 1;
  for (size_t i = 0; i < pool->region_count; ++i) {
    nv_rt_pool_region& r = pool->regions[i];
    // Sizes rise from class to class, so the first match is the smallest. Alignment can push a
    // request further: 40 bytes aligned to 32 pass over a 48-byte class (aligned to 16) and land
    // in a 64-byte one.
    if (r.block_bytes < bytes || r.alignment < alignment) continue;
    uint32_t index = 0;
    // Freed blocks are reused before fresh ones. When both run out the search stops instead of
    // trying a larger class, and the request is counted as a refusal.
    if (!pop(r, &index) && !takeFresh(r, &index)) break;
    pool->allocations.fetch_add(1, std::memory_order_relaxed);
    notePeak(pool, pool->in_use.fetch_add(1, std::memory_order_relaxed) + 1);
    const uintptr_t block = r.base + size_t{index} * r.block_bytes;
    unpoison(block, r.block_bytes);
    return reinterpret_cast<void*>(block);
  }
  pool->refusals.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

bool nv_rt_pool_owns(const nv_rt_pool* pool, const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  return pool != nullptr && at >= pool->begin && at < pool->end && regionOf(pool, at) != nullptr;
}

int nv_rt_pool_release(nv_rt_pool* pool, void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (pool == nullptr || at < pool->begin || at >= pool->end) return -1;
  nv_rt_pool_region* r = regionOf(pool, at);
  if (r == nullptr) return -1;
  const uint32_t index = static_cast<uint32_t>((at - r->base) / r->block_bytes);
  // Must come before push: once the block is on the stack another thread may take and unpoison it.
  poison(r->base + size_t{index} * r->block_bytes, r->block_bytes);
  push(*r, index);
  pool->releases.fetch_add(1, std::memory_order_relaxed);
  pool->in_use.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

size_t nv_rt_pool_block_bytes(const nv_rt_pool* pool, const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (pool == nullptr || at < pool->begin || at >= pool->end) return 0;
  const nv_rt_pool_region* r = regionOf(pool, at);
  return r != nullptr ? r->block_bytes : 0;
}

nv_rt_pool_stats nv_rt_pool_get_stats(const nv_rt_pool* pool) {
  if (pool == nullptr) return {};
  return {pool->allocations.load(std::memory_order_relaxed),
          pool->releases.load(std::memory_order_relaxed),
          pool->refusals.load(std::memory_order_relaxed),
          pool->in_use.load(std::memory_order_relaxed),
          pool->peak_in_use.load(std::memory_order_relaxed)};
}
