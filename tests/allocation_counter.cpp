#include "allocation_counter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace corvane_test {

thread_local long largeAllocationsBeforeFailure = -1;
thread_local long long bytesHeld = 0;
thread_local long long peakBytesHeld = 0;

}  // namespace corvane_test

// All the replaceable allocation and deallocation functions but the
// over-aligned ones are replaced together, so every block goes back to the
// allocator that made it, under the sanitizers too.
namespace {

using corvane_test::bytesHeld;
using corvane_test::kLargeAllocation;
using corvane_test::largeAllocationsBeforeFailure;
using corvane_test::peakBytesHeld;

void* allocate(std::size_t size) {
  if (size >= kLargeAllocation && largeAllocationsBeforeFailure >= 0 &&
      largeAllocationsBeforeFailure-- == 0) {
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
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
