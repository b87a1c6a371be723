#pragma once
// Counts the global operator new calls made on the calling thread while a counter lives.
// The counting replacement of operator new and delete is in allocation_counter.cpp, a file
// of its own: where its malloc and free were visible beside other code, the compiler paired
// a new-expression with the free inside the inlined delete.
namespace kvx::test {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    // Allocations on this thread since the counter began.
    long Count() const;
};

}  // namespace kvx::test
