#include "Engine/rt_heap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// The classes follow the built-in model's Run (per Run: 37 blocks up to 32 bytes, 11 up to 48,
// 3 up to 64, 2 of 80, 34 of 160, one of 1344; at most 69 out at once), with room for
// four Runs' worth at once and for the sizes in between, which another model's graph or another
// runtime version makes. About 150 KiB.
constexpr nv_rt_pool_class kClasses[] = {
    {32, 256}, {48, 64},  {64, 32},   {96, 32},  {128, 32}, {160, 256},
    {256, 32}, {512, 16}, {1024, 16}, {2048, 8}, {4096, 8},
};
constexpr size_t kPage = 4096;

// Static, so that the memory is the program's from its start and the leak checker scans it.
alignas(kPage) unsigned char gStorage[nv_rt_pool_storage_bytes(kClasses)];
constinit nv_rt_pool gPool{};
// Set once the pool is laid out; the hooks read it before any pool field.
std::atomic<nv_rt_pool*> gReady{nullptr};
std::atomic<uint64_t> gOverflows{0};

// Initial-exec: reading them never allocates, so operator new may use them.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t tDepth = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tProcessCalls = 0;

void* processAllocate(size_t bytes, size_t alignment) {
  ++tProcessCalls;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
  // aligned_alloc wants a multiple of the alignment.
  return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

}  // namespace

void nv_rt_heap_reserve() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Touch every page first: a page's first write costs a fault, never on the DSP thread.
    for (size_t at = 0; at < sizeof gStorage; at += kPage) {
      static_cast<volatile unsigned char*>(gStorage)[at] = 0;
    }
    if (nv_rt_pool_init(&gPool, kClasses, gStorage, sizeof gStorage) == 0) {
      gReady.store(&gPool, std::memory_order_release);
    }
  });
}

void nv_rt_heap_enter() { ++tDepth; }

void nv_rt_heap_leave() {
  if (tDepth > 0) --tDepth;
}

void* nv_rt_heap_allocate(size_t bytes, size_t alignment) {
  if (bytes == 0) bytes = 1;
  if (tDepth > 0) {
    nv_rt_pool* pool = gReady.load(std::memory_order_acquire);
    if (void* p = nv_rt_pool_allocate(pool, bytes, alignment); p != nullptr) return p;
    gOverflows.fetch_add(1, std::memory_order_relaxed);
  }
  return processAllocate(bytes, alignment);
}

void nv_rt_heap_free(void* p) {
  if (p == nullptr) return;
  if (nv_rt_pool_release(gReady.load(std::memory_order_acquire), p) == 0) return;
  ++tProcessCalls;
  std::free(p);
}

uint64_t nv_rt_heap_thread_process_calls() { return tProcessCalls; }

nv_rt_heap_stats nv_rt_heap_get_stats() {
  uint64_t capacity = 0;
  for (const nv_rt_pool_class& c : kClasses) capacity += c.blocks;
  return {nv_rt_pool_get_stats(gReady.load(std::memory_order_acquire)),
          gOverflows.load(std::memory_order_relaxed), capacity};
}
