// Every test program runs under a settings root of its own unless the caller gave one:
// programs running side by side then never share the log (its option mask), files or
// shared memory through the default root. A test's own ScopedRoot restores this one.
#include <cstdlib>
#include <optional>

#include "tests/support/test_root.hpp"

namespace {

struct ProcessRoot {
    ProcessRoot()
    {
        const char* given = std::getenv("KVX_ROOT");
        if (given == nullptr || *given == '\0')
            root.emplace();
    }
    std::optional<kvx::test::ScopedRoot> root;
};

const ProcessRoot processRoot;

}  // namespace
