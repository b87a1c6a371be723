#pragma once
// Named shared memory private to this user (POSIX, mode 0600), with the lifetime of
// a system file mapping: a block that no living process has attached counts as new.
//
// Each attachment holds a shared lock on a companion file under the settings root;
// an attacher that finds nobody else holding it discards the old block and starts a
// fresh, zeroed one. The last detacher removes the block.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvx::platform {

class SharedMemory {
public:
    // Attaches to block `name` (a system object name such as "Local\\X", made private
    // through objectName()), creating it with `size` zero bytes when it is new.
    // Throws std::system_error when the block cannot be had or an existing one is
    // smaller than `size` or not private to this user.
    // `initialise`, when given, prepares a new block before any other process can
    // attach to it (a process-shared mutex must be initialised before anyone uses it).
    SharedMemory(std::string_view name, std::size_t size, void (*initialise)(void* block) = nullptr);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    // True when this attachment created the block (it is all zeros).
    bool created() const { return created_; }
    const std::string& systemName() const { return shmName_; }

private:
    std::string shmName_;
    int lockFd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
    int ownerPid_ = 0;
};

}  // namespace kvx::platform
