/*
 * Replaces the global operator new with one that bumps a thread-local tally while a switch is on;
 * AllocationCounter's constructor zeroes the tally and works that switch, its destructor ends the
 * counting.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool allocationCounterOn = false;
thread_local long allocationCounterCount = 0;
}  // namespace

void* operator new(std::size_t n)
{
    if (allocationCounterOn)
        ++allocationCounterCount;
    // A zero-byte request becomes 1, because malloc(0) may return null.
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kvx::test {

AllocationCounter::AllocationCounter()
{
    allocationCounterCount = 0;
    allocationCounterOn = true;
}

AllocationCounter::~AllocationCounter() { allocationCounterOn = false; }

long AllocationCounter::Count() const { return allocationCounterCount; }

}  // namespace kvx::test
