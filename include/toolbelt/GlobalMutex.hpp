#pragma once
// Named mutexes shared by every process of this user: one operation at a time on
// a shared resource (the log memory, the instrument's USB controller, its flash).
// Recursive per thread; a mutex whose holder died is taken like a free one.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kvx::platform {
class NamedMutex;
}

namespace KVX_API {

// The named mutex could not be created or opened; with a reason, what() adds it.
class GlobalMutexAllocException : public std::runtime_error {
public:
    GlobalMutexAllocException() : std::runtime_error("GlobalMutexAllocException") {}
    explicit GlobalMutexAllocException(const std::string& reason)
        : std::runtime_error("GlobalMutexAllocException: " + reason)
    {}
};

// Release without a hold of the calling thread.
class GlobalMutexNotOwnedException : public std::runtime_error {
public:
    GlobalMutexNotOwnedException() : std::runtime_error("GlobalMutexNotOwnedException") {}
};

class GlobalMutex {
public:
    // Creates the named mutex, or opens it when another object or process already has.
    // Throws GlobalMutexAllocException when that fails.
    explicit GlobalMutex(const wchar_t* name);
    explicit GlobalMutex(const char* name);
    // Closes the handle; a hold still counted is not released first.
    ~GlobalMutex();
    GlobalMutex(const GlobalMutex&) = delete;
    GlobalMutex& operator=(const GlobalMutex&) = delete;

    // Waits without time-out. `who` names the caller for diagnostics only.
    void Lock(const char* who = nullptr);
    // Throws GlobalMutexNotOwnedException when the calling thread holds no hold.
    void Unlock(const char* who = nullptr);

    // Holds of this process through this object.
    std::uint32_t lockCount() const;

private:
    std::unique_ptr<kvx::platform::NamedMutex> mutex_;
};

// Holds a GlobalMutex for the lifetime of a scope and records who holds it.
class ScopedGlobalMutex {
public:
    // `who` is copied (at most 63 characters); null is recorded as "unnamed".
    ScopedGlobalMutex(GlobalMutex& mutex, const char* who);
    ~ScopedGlobalMutex();
    ScopedGlobalMutex(const ScopedGlobalMutex&) = delete;
    ScopedGlobalMutex& operator=(const ScopedGlobalMutex&) = delete;

    const char* name() const { return name_; }
    GlobalMutex& mutex() const { return *mutex_; }

private:
    char name_[64];
    GlobalMutex* mutex_;
};

}  // namespace KVX_API
