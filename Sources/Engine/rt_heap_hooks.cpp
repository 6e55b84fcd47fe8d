// The program's operator new and delete, replaced so that the DSP thread's heap (rt_heap.h)
// sees every C++ allocation: linked as an object into the daemon and into the programs that
// test or measure it, never into a library. Reserves the heap's pool at start-up.
#include <cstddef>
#include <new>

#include "Engine/rt_heap.h"

namespace {

// Runs during static initialisation. An operator new called earlier finds no pool ready and takes
// process memory; freeing such a block later still works, because ownership is decided by address
// and not by when it was allocated.
const bool gReserved = [] {
  nv_rt_heap_reserve();
  return true;
}();

// Follows the standard's retry protocol: after a failure the installed new-handler runs and the
// request is tried again. The loop ends with a block, with bad_alloc once no handler is installed,
// or with whatever the handler throws. The handler is fetched anew each round because it may
// replace or remove itself.
void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = nv_rt_heap_allocate(size, alignment); p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The handler still gets its chance here; bad_alloc or its own exception becomes null, since these
// forms must not throw.
void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Types aligned more strictly than this reach the align_val_t forms, which pass their own
// alignment.
constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kDefault); }
void* operator new[](std::size_t size) { return allocate(size, kDefault); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, static_cast<std::size_t>(align));
}

// Size and alignment are dropped in all the forms below: the address alone picks the owner, and
// free accepts memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { nv_rt_heap_free(p); }
void operator delete[](void* p) noexcept { nv_rt_heap_free(p); }
void operator delete(void* p, std::size_t) noexcept { nv_rt_heap_free(p); }
void operator delete[](void* p, std::size_t) noexcept { nv_rt_heap_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { nv_rt_heap_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { nv_rt_heap_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { nv_rt_heap_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { nv_rt_heap_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { nv_rt_heap_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { nv_rt_heap_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  nv_rt_heap_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  nv_rt_heap_free(p);
}
