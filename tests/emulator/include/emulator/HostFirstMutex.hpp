#pragma once
// The lock between the emulated instrument's frame stream and everything else the host
// does to it (commands, aborts, a test's changes). The stream takes it again right after
// each transfer it makes; with a plain mutex it wins every time over a thread woken on
// another core, and a command waits for as long as the stream runs. A real instrument
// answers its command endpoint whatever its data endpoint does, so the stream here takes
// the lock only while no one else waits for it.
#include <atomic>
#include <mutex>

namespace kvx::emu {

class HostFirstMutex {
public:
    void lock()
    {
        if (m_.try_lock())
            return;
        waiting_.fetch_add(1);
        m_.lock();
        if (waiting_.fetch_sub(1) == 1)
            waiting_.notify_all();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

    // The stream's lock: taken only once no other thread waits for it.
    void lockAfterOthers()
    {
        for (;;) {
            for (int n = waiting_.load(); n != 0; n = waiting_.load())
                waiting_.wait(n);
            m_.lock();
            if (waiting_.load() == 0)
                return;
            m_.unlock();
        }
    }

    bool othersWaiting() const { return waiting_.load() != 0; }

    // For the stream between two frames it makes under the lock: lets whoever waits go first.
    // True when it gave the lock up (the state it guards may have changed meanwhile).
    bool yieldToOthers()
    {
        if (!othersWaiting())
            return false;
        m_.unlock();
        lockAfterOthers();
        return true;
    }

private:
    std::mutex m_;
    std::atomic<int> waiting_ {0};
};

// Holds a HostFirstMutex the stream's way for a scope.
class StreamLock {
public:
    explicit StreamLock(HostFirstMutex& m) : m_(m) { m_.lockAfterOthers(); }
    ~StreamLock() { m_.unlock(); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    HostFirstMutex& m_;
};

}  // namespace kvx::emu
