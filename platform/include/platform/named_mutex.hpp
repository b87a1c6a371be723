#pragma once
// A named mutex shared by every process of this user: a robust, recursive,
// process-shared pthread mutex in a SharedMemory block. A holder that dies leaves the
// mutex abandoned; the next taker gets it (and is told) instead of hanging.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kvx::platform {

class SharedMemory;

class NamedMutex {
public:
    enum class LockResult { Acquired, Abandoned };

    // Creates or opens mutex `name`. Throws std::system_error on failure.
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits without time-out; a thread that holds the mutex takes it again at once.
    LockResult lock();
    // False when another thread holds it.
    bool tryLock();
    // Releases one hold; false (nothing changed) when the calling thread holds none.
    bool unlock();

    bool heldByCurrentThread() const;
    // Holds of the current holder thread of this process through this object.
    std::uint32_t depth() const;

private:
    void acquired(bool abandoned);

    std::unique_ptr<SharedMemory> memory_;
    void* mutex_ = nullptr;  // pthread_mutex_t in the block
    std::atomic<pid_t> owner_ {0};
    std::atomic<std::uint32_t> depth_ {0};
};

}  // namespace kvx::platform
