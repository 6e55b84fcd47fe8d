// A bounded, lock-free pool of fixed-size blocks in memory its owner reserves once: a few size
// classes, each a run of equal blocks in one region, served from a per-class stack of freed
// blocks and, while the class still has never-used blocks, by bumping a counter. A block may be
// freed on any thread; a freed pointer is recognised by its address alone.
//
//   static constexpr nv_rt_pool_class kClasses[] = {{64, 32}, {256, 8}};
//   alignas(kNvRtPoolAlign) static unsigned char storage[...nv_rt_pool_storage_bytes(kClasses)];
//   nv_rt_pool pool{};
//   nv_rt_pool_init(&pool, kClasses, storage, sizeof storage);  // control side, once
//   void* p = nv_rt_pool_allocate(&pool, 48, 16);  // any thread; null when no block fits
//   nv_rt_pool_release(&pool, p);                  // any thread; -1 for a foreign pointer
//   nv_rt_pool_destroy(&pool);                     // control side, when nothing uses it
//
// A request is served only by its best-fitting class (the smallest whose blocks hold its size
// and alignment); an exhausted class is not topped up from a larger one, so the caller sees the
// shortage (and counts it) rather than the pool quietly drifting from its sizing.
//
// Stacks: a 64-bit head of {generation, block index + 1} swapped by compare-and-swap, the next
// links kept beside the blocks (never inside them), so a thread that lost a race never reads a
// block's contents and the generation defeats ABA. Nothing here locks, allocates or logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Class regions start on this boundary; a block is aligned to the largest power of two that
// divides its size, up to this.
inline constexpr size_t kNvRtPoolAlign = 64;
inline constexpr size_t kNvRtPoolMaxClasses = 16;

struct nv_rt_pool_class {
  uint32_t block_bytes;  // a nonzero multiple of 16, strictly increasing from class to class
  uint32_t blocks;       // at least 1
};

struct nv_rt_pool_stats {
  uint64_t allocations;  // requests served
  uint64_t releases;     // blocks given back
  uint64_t refusals;     // requests no class could serve: too large, too aligned or exhausted
  uint64_t in_use;       // blocks out now
  uint64_t peak_in_use;  // most blocks out at once
};

// Per class: fixed at init, then only the stack head and the never-used count move.
struct nv_rt_pool_region {
  uintptr_t base = 0;
  uint32_t block_bytes = 0;
  uint32_t blocks = 0;
  uint32_t alignment = 0;
  std::atomic<uint32_t>* links = nullptr;  // blocks entries: the stack's next index + 1
  std::atomic<uint64_t> head{0};           // generation << 32 | (top index + 1), 0: empty
  std::atomic<uint32_t> fresh{0};          // blocks never handed out start at this index
};

// Zero-initialised it owns no memory and serves nothing, so a pool may be declared static and
// consulted (nv_rt_pool_owns) before it is set up.
struct nv_rt_pool {
  nv_rt_pool_region regions[kNvRtPoolMaxClasses];
  size_t region_count = 0;
  uintptr_t begin = 0, end = 0;  // every block lies in [begin, end)
  std::atomic<uint64_t> allocations{0}, releases{0}, refusals{0}, in_use{0}, peak_in_use{0};
};

// n rounded up to a multiple of kNvRtPoolAlign: how each part of the storage is laid out.
constexpr size_t nv_rt_pool_round_up(size_t n) {
  return (n + kNvRtPoolAlign - 1) / kNvRtPoolAlign * kNvRtPoolAlign;
}

// True when the classes are as nv_rt_pool_class says and at most kNvRtPoolMaxClasses.
constexpr bool nv_rt_pool_classes_valid(std::span<const nv_rt_pool_class> classes) {
  if (classes.empty() || classes.size() > kNvRtPoolMaxClasses) return false;
  uint32_t previous = 0;
  for (const nv_rt_pool_class& c : classes) {
    if (c.block_bytes == 0 || c.block_bytes % 16 != 0 || c.block_bytes <= previous || c.blocks == 0)
      return false;
    previous = c.block_bytes;
  }
  return true;
}

// Bytes of storage (aligned to kNvRtPoolAlign) that nv_rt_pool_init needs for these classes:
// each class's blocks, then each class's links, every part rounded up to kNvRtPoolAlign. 0 when
// the classes are not valid.
constexpr size_t nv_rt_pool_storage_bytes(std::span<const nv_rt_pool_class> classes) {
  if (!nv_rt_pool_classes_valid(classes)) return 0;
  size_t bytes = 0;
  for (const nv_rt_pool_class& c : classes) {
    bytes += nv_rt_pool_round_up(size_t{c.block_bytes} * c.blocks) +
             nv_rt_pool_round_up(sizeof(uint32_t) * c.blocks);
  }
  return bytes;
}

// Control side, before the pool is shared. Lays the classes out in storage, which the caller
// keeps for the pool's lifetime (and touches nothing in). 0 on success; -1, pool untouched, when
// the classes are not valid, there are more than kNvRtPoolMaxClasses, storage is null,
// misaligned or smaller than nv_rt_pool_storage_bytes, or the pool was set up already.
int nv_rt_pool_init(nv_rt_pool* pool, std::span<const nv_rt_pool_class> classes, void* storage,
                    size_t storage_bytes);

// Control side, once no thread uses the pool: forgets the storage, which the caller may then
// reuse or free. Blocks still out are lost with it. Null or a pool never set up is ignored.
void nv_rt_pool_destroy(nv_rt_pool* pool);

// ---- Any thread, real-time safe (lock-free, no system call) ----

// A block of at least `bytes` (0 counts as 1) aligned to `alignment` (a power of two), or null
// (counted as a refusal) when no class fits or the fitting class has no free block.
void* nv_rt_pool_allocate(nv_rt_pool* pool, size_t bytes, size_t alignment);

// True when p points into one of the pool's blocks (at its start or inside it).
bool nv_rt_pool_owns(const nv_rt_pool* pool, const void* p);

// Gives a block back (p must be the start of a block in use). 0 done; -1 when p is not the pool's.
int nv_rt_pool_release(nv_rt_pool* pool, void* p);

// The usable size of the block at p; 0 when p is not the pool's.
size_t nv_rt_pool_block_bytes(const nv_rt_pool* pool, const void* p);

// Counters loaded one by one (a concurrent call may fall between them).
nv_rt_pool_stats nv_rt_pool_get_stats(const nv_rt_pool* pool);
