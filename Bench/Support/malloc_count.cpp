#include "malloc_count.h"

#include <execinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <map>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

// Initial-exec TLS in the executable: reading it never allocates, so the hooks cannot recurse.
thread_local bool tCounting = false;
thread_local uint64_t tCalls = 0;
thread_local nv::bench::HeapTrace* tTrace = nullptr;

inline void note(size_t bytes) {
  if (!tCounting) return;
  ++tCalls;
  if (tTrace != nullptr) {
    // Whatever the unwinder itself allocates is not the measured code's.
    tCounting = false;
    tTrace->record(bytes);
    tCounting = true;
  }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  note(size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  note(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  note(size);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  note(size);
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// A free takes the allocator's locks as a malloc does: it is a call into the allocator too.
void free(void* p) {
  if (p != nullptr) note(0);
  __libc_free(p);
}

}  // extern "C"

namespace nv::bench {

HeapTrace::HeapTrace(size_t capacity)
    : frames_(capacity * kDepth), depths_(capacity), bytes_(capacity) {
  // The unwinder is loaded on its first use: here, not inside a counted call.
  if (capacity == 0) return;
  void* warm[4];
  (void)backtrace(warm, 4);
}

void HeapTrace::record(size_t bytes) {
  if (used_ == depths_.size()) return;
  // Two innermost frames are this function and the allocator entry point that called note().
  constexpr int kSkip = 2;
  void* stack[kDepth + kSkip];
  const int n = backtrace(stack, static_cast<int>(kDepth + kSkip));
  const size_t depth = n > kSkip ? static_cast<size_t>(n - kSkip) : 0;
  std::copy_n(stack + kSkip, depth, frames_.begin() + static_cast<std::ptrdiff_t>(used_ * kDepth));
  depths_[used_] = depth;
  bytes_[used_] = bytes;
  ++used_;
}

MallocCount::MallocCount(HeapTrace* trace) : start_(tCalls) {
  tTrace = trace;
  tCounting = true;
}

MallocCount::~MallocCount() {
  tCounting = false;
  tTrace = nullptr;
}

uint64_t MallocCount::calls() const { return tCalls - start_; }

void printUnmatchedStacks(const HeapTrace& hop, const HeapTrace& reference, FILE* out,
                          size_t maxStacks) {
  using Stack = std::vector<const void*>;
  auto stackOf = [](const HeapTrace& t, size_t i) {
    return Stack(t.frames(i), t.frames(i) + t.depth(i));
  };
  std::map<Stack, long> balance;  // calls of hop minus calls of reference, per stack
  std::map<Stack, std::pair<size_t, size_t>> sizes;  // smallest and largest request, per stack
  for (size_t i = 0; i < hop.size(); ++i) {
    Stack s = stackOf(hop, i);
    auto [at, fresh] = sizes.try_emplace(s, hop.bytes(i), hop.bytes(i));
    if (!fresh) {
      at->second.first = std::min(at->second.first, hop.bytes(i));
      at->second.second = std::max(at->second.second, hop.bytes(i));
    }
    ++balance[std::move(s)];
  }
  for (size_t i = 0; i < reference.size(); ++i) --balance[stackOf(reference, i)];
  std::vector<std::pair<long, Stack>> extra;
  long total = 0;
  for (auto& [stack, count] : balance) {
    if (count <= 0) continue;
    total += count;
    extra.emplace_back(count, stack);
  }
  std::stable_sort(extra.begin(), extra.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::fprintf(out, "%ld call(s) from %zu call stack(s) that the reference hop does not make\n",
               total, extra.size());
  for (size_t g = 0; g < extra.size() && g < maxStacks; ++g) {
    const auto& [count, stack] = extra[g];
    const auto [least, most] = sizes[stack];
    std::fprintf(out, "-- %ld call(s) of %zu to %zu bytes from:\n", count, least, most);
    char** names =
        backtrace_symbols(const_cast<void* const*>(stack.data()), static_cast<int>(stack.size()));
    for (size_t f = 0; f < stack.size(); ++f) {
      std::fprintf(out, "   %s\n", names != nullptr ? names[f] : "?");
    }
    std::free(static_cast<void*>(names));
  }
  if (extra.size() > maxStacks)
    std::fprintf(out, "-- and %zu more stacks\n", extra.size() - maxStacks);
}

}  // namespace nv::bench
