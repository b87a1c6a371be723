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

private:
    std::filesystem::path path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace kvx::test
