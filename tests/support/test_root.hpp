#pragma once
// A fresh settings root for one test: KVX_ROOT points at a new private folder for the
// guard's lifetime, so files, shared memory and mutex names never collide between tests.
#include <filesystem>
#include <string>

namespace kvx::test {

class ScopedRoot {
public:
    ScopedRoot();
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder and the environment as they are at destruction: a forked child
    // must not remove its parent's root.
    void disown() { disowned_ = true; }

private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
    bool disowned_ = false;
};

// In a child forked from a test program: leaves the root the program made for itself to
// the program.
void disownProcessRoot();

}  // namespace kvx::test
