/*
 * Puts global new and delete on top of malloc and free, counting calls from every thread while the
 * flag is set.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> count{0};
}  // namespace

namespace testsupport {

void startCountingAllocations() {
  // Reset before the flag goes up, so no counted call is lost.
  count = 0;
  counting = true;
}

long stopCountingAllocations() {
  counting = false;
  return count;
}

}  // namespace testsupport

void* operator new(std::size_t size) {
  if (counting) ++count;
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Counted once, by the operator it calls.
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
