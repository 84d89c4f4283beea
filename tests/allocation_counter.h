// Replaces the global operator new and delete of the test program that links
// allocation_counter.cpp, to count what each thread allocates and to make
// large allocations fail on demand.
#pragma once

#include <cstddef>

namespace corvane_test {

// Allocations of at least this size are "large".
constexpr std::size_t kLargeAllocation = std::size_t{1} << 20;

// While it is 0 or more, each large allocation of this thread counts it down,
// and the one that finds it at 0 throws std::bad_alloc; -1 disarms it. Only
// large allocations count, so the failure lands in work that a large input
// causes, never in a small allocation made while something is destroyed (a
// destructor may not throw).
extern thread_local long largeAllocationsBeforeFailure;

// The bytes held by the blocks this thread has allocated, less those it has
// freed (blocks are counted by their usable size), and the most that figure
// has been since peakBytesHeld was last set. To measure what a call costs:
//
//     peakBytesHeld = bytesHeld;
//     const long long before = bytesHeld;
//     call();
//     const long long cost = peakBytesHeld - before;
extern thread_local long long bytesHeld;
extern thread_local long long peakBytesHeld;

}  // namespace corvane_test
