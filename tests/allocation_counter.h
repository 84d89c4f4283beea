// Replaces the global operator new and delete of the test program that links
// allocation_counter.cpp, to measure what a call allocates and to make large
// allocations fail on demand. Both work per thread.
#pragma once

#include <cstddef>

namespace corvane_test {

// Allocations of at least this size are "large".
constexpr std::size_t kLargeAllocation = std::size_t{1} << 20;

// From now on, this thread's large allocations count down from `count`, and
// the one that finds the count at 0 throws std::bad_alloc; -1 disarms. Only
// large allocations count, so the failure lands in work that a large input
// causes, never in a small allocation made while something is destroyed (a
// destructor may not throw).
void failLargeAllocationAfter(long count);
// Whether the failure armed above has been thrown (which also disarms it).
bool largeAllocationFailed();

// Measures what this thread allocates, by the usable size of its blocks:
//
//     corvane_test::startMeasuring();
//     call();
//     const long long cost = corvane_test::peakGrowth();
//
// peakGrowth() is the most that the bytes held by this thread's blocks have
// grown above what they were at startMeasuring().
void startMeasuring();
long long peakGrowth();

}  // namespace corvane_test
