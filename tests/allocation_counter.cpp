/*
 * Replaces every global operator new and delete except the over-aligned ones with malloc and free
 * wrappers that keep thread_local counters. allocate adds each block's usable size to the running
 * total and raises the peak, and release subtracts the same usable size, so an allocation and its
 * release cancel out. The nothrow forms turn the thrown std::bad_alloc into a null return. A
 * countdown armed through failLargeAllocationAfter makes one large allocation throw.
 */
#include "allocation_counter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

thread_local long largeAllocationsBeforeFailure = -1;  // -1: disarmed
thread_local long long bytesHeld = 0;  // by blocks this thread allocated, less those it freed
thread_local long long baseBytesHeld = 0;
thread_local long long peakBytesHeld = 0;

void* allocate(std::size_t size) {
  // The decrement runs only when armed, thanks to short-circuiting: after
  // failLargeAllocationAfter(1), the first large allocation sees 1 and leaves 0, and the second
  // sees 0, leaves -1 and throws, which also disarms the countdown.
  if (size >= corvane_test::kLargeAllocation && largeAllocationsBeforeFailure >= 0 &&
      largeAllocationsBeforeFailure-- == 0) {
    throw std::bad_alloc();
  }
  // A zero-byte request still gets a real, distinct block, since operator new may not return null.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // The usable size can exceed the request, so the counters follow what the allocator actually
  // holds.
  bytesHeld += static_cast<long long>(malloc_usable_size(block));
  peakBytesHeld = std::max(peakBytesHeld, bytesHeld);
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  bytesHeld -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace corvane_test {

void failLargeAllocationAfter(long count) { largeAllocationsBeforeFailure = count; }

// Also true before any arming, since the countdown starts at -1.
bool largeAllocationFailed() { return largeAllocationsBeforeFailure < 0; }

void startMeasuring() {
  // The peak restarts at the current total, so peakGrowth() is 0 until something more is
  // allocated.
  baseBytesHeld = bytesHeld;
  peakBytesHeld = bytesHeld;
}

long long peakGrowth() { return peakBytesHeld - baseBytesHeld; }

}  // namespace corvane_test

// All the replaceable allocation and deallocation functions but the
// over-aligned ones are replaced together, so every block goes back to the
// allocator that made it, under the sanitizers too.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
