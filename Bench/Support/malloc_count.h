// Benchmark-only count of the calls one thread makes into the process's allocator: while a
// MallocCount is alive, every malloc, calloc, realloc, aligned allocation and free (of a
// non-null pointer) on its thread is counted, whoever makes it (the engine, the C++ runtime or
// ONNX Runtime inside its Run). Linking this file replaces the C allocator's entry points of the
// whole binary, forwarding to glibc's own; a program with the engine's replaced operator new
// (rt_heap.h) counts here only what that heap passes on.
//
//   nv::bench::MallocCount count;
//   nv_dsp_process_hop(...);
//   count.calls();  // heap calls since the count began
//
// A HeapTrace handed to a count also keeps the call stack and size of each counted call, for
// finding out who made the calls of an unusual hop:
//
//   nv::bench::HeapTrace hop(4096), steady(4096);
//   { nv::bench::MallocCount count(&hop); ... }
//   nv::bench::printUnmatchedStacks(hop, steady, stderr);  // what hop did that steady did not
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace nv::bench {

// The stacks of up to `capacity` heap calls, in storage taken at construction, so recording
// allocates nothing. Calls beyond the capacity are counted but not kept.
class HeapTrace {
 public:
  static constexpr size_t kDepth = 24;

  explicit HeapTrace(size_t capacity);

  void clear() { used_ = 0; }
  size_t size() const { return used_; }
  // The return addresses of call i, innermost first (the counting hook left out).
  const void* const* frames(size_t i) const { return &frames_[i * kDepth]; }
  size_t depth(size_t i) const { return depths_[i]; }
  size_t bytes(size_t i) const { return bytes_[i]; }

  // The counting hook's; records the current stack (bytes 0 for a free).
  void record(size_t bytes);

 private:
  std::vector<void*> frames_;
  std::vector<size_t> depths_;
  std::vector<size_t> bytes_;
  size_t used_ = 0;
};

class MallocCount {
 public:
  // With a trace, each counted call's stack is also recorded into it (a backtrace per call:
  // slower, so only for finding causes).
  explicit MallocCount(HeapTrace* trace = nullptr);
  ~MallocCount();
  MallocCount(const MallocCount&) = delete;
  MallocCount& operator=(const MallocCount&) = delete;

  uint64_t calls() const;  // since the count began

 private:
  uint64_t start_;
};

// Prints to `out` the calls of `hop` that no call of `reference` with the same stack matches,
// grouped by stack (most frequent first, at most `maxStacks` stacks), each frame symbolized as
// far as the binaries allow. Allocates: never on a measured thread.
void printUnmatchedStacks(const HeapTrace& hop, const HeapTrace& reference, FILE* out,
                          size_t maxStacks = 8);

}  // namespace nv::bench
