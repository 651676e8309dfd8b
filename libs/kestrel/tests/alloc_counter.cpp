/*
 * Replaces the global allocation operators with versions over malloc that count calls while the
 * current thread has counting switched on. Start and stop only touch thread-local state, so
 * allocations of other threads do not show up in a test's figure. Under AddressSanitizer the
 * replacements are left out and availability reports false.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

namespace kestrel_test {

#if defined(__SANITIZE_ADDRESS__)
bool alloc_counter_available() { return false; }
#else
bool alloc_counter_available() { return true; }
#endif

void alloc_counter_start() {
  allocations = 0;
  counting = true;
}

size_t alloc_counter_stop() {
  counting = false;
  return allocations;
}

}  // namespace kestrel_test

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void* counted_alloc(std::size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  if (counting) ++allocations;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc expects a size that is a multiple of the alignment: 100 bytes at alignment 64
  // become 128, and zero becomes one full unit.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// Goes through the throwing path so that it is counted too, and turns the exception into null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
// free accepts memory from both malloc and aligned_alloc, so every form of delete ends here.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
