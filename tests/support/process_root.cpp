// Every test program runs under a settings root of its own, whatever KVX_ROOT the caller
// gave: programs running side by side then never share the log (its option mask), files or
// shared memory, nothing a case leaves survives into the next run, and the root is removed
// at exit with its shared memory. A test's own ScopedRoot restores this one.
#include <optional>

#include "numa/FFT.hpp"
#include "tests/support/test_root.hpp"

namespace {

struct ProcessRoot {
    ProcessRoot()
    {
        root.emplace();
        // Transform plans by estimate: measuring each new length in every test process
        // costs more than most tests (a test of the measured planning sets it itself).
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    }
    std::optional<kvx::test::ScopedRoot> root;
};

ProcessRoot processRoot;

}  // namespace

void kvx::test::disownProcessRoot() { processRoot.root->disown(); }
