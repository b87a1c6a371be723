// Every test program runs under a settings root of its own unless the caller gave one:
// programs running side by side then never share the log (its option mask), files or
// shared memory through the default root. A test's own ScopedRoot restores this one.
#include <cstdlib>
#include <optional>

#include "numa/FFT.hpp"
#include "tests/support/test_root.hpp"

namespace {

struct ProcessRoot {
    ProcessRoot()
    {
        const char* given = std::getenv("KVX_ROOT");
        if (given == nullptr || *given == '\0')
            root.emplace();
        // Transform plans by estimate: measuring each new length in every test process
        // costs more than most tests (a test of the measured planning sets it itself).
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    }
    std::optional<kvx::test::ScopedRoot> root;
};

ProcessRoot processRoot;

}  // namespace

void kvx::test::renewProcessRoot()
{
    if (!processRoot.root)
        return;
    processRoot.root->disown();
    processRoot.root.reset();
    processRoot.root.emplace();
}
