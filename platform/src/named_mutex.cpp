#include "platform/named_mutex.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

#include "platform/shared_memory.hpp"

namespace kvx::platform {
namespace {

struct MutexBlock {
    pthread_mutex_t mutex;
};

// gettid() is a system call; the mutex asks on every hold and release. The cache of
// the forking thread is cleared in the child, whose thread has a new id.
thread_local pid_t t_tid = 0;
pid_t currentTid()
{
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
        return true;
    }();
    (void)registered;
    if (t_tid == 0)
        t_tid = ::gettid();
    return t_tid;
}

[[noreturn]] void fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

void initMutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    if (int rc = pthread_mutexattr_init(&attr))
        fail(rc, "mutex attributes");
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (!rc)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (!rc)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (!rc)
        rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc)
        fail(rc, "initialise named mutex");
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name)
    // Mutexes live apart from shared memory blocks of the same name.
    // The creator initialises the mutex while it still holds the block alone: a
    // re-initialisation under another process's hold would corrupt the mutex.
    : memory_(std::make_unique<SharedMemory>(std::string(name) + ".mutex", sizeof(MutexBlock),
                                             [](void* block) { initMutex(&static_cast<MutexBlock*>(block)->mutex); }))
{
    mutex_ = &static_cast<MutexBlock*>(memory_->data())->mutex;
}

NamedMutex::~NamedMutex() = default;

void NamedMutex::acquired(bool abandoned)
{
    pid_t me = currentTid();
    // After an abandonment the holds of the dead thread (even one of this process whose
    // id was reused) are gone; the mutex counts this single hold.
    if (!abandoned && owner_.load(std::memory_order_relaxed) == me) {
        depth_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    depth_.store(1, std::memory_order_relaxed);
    owner_.store(me, std::memory_order_relaxed);
}

NamedMutex::LockResult NamedMutex::lock()
{
    auto* m = static_cast<pthread_mutex_t*>(mutex_);
    int rc = pthread_mutex_lock(m);
    bool abandoned = false;
    if (rc == EOWNERDEAD) {
        // The holder died; the protected state is used as found.
        pthread_mutex_consistent(m);
        abandoned = true;
    } else if (rc != 0) {
        fail(rc, "lock named mutex");
    }
    acquired(abandoned);
    return abandoned ? LockResult::Abandoned : LockResult::Acquired;
}

bool NamedMutex::tryLock()
{
    auto* m = static_cast<pthread_mutex_t*>(mutex_);
    int rc = pthread_mutex_trylock(m);
    bool abandoned = rc == EOWNERDEAD;
    if (abandoned) {
        pthread_mutex_consistent(m);
        rc = 0;
    }
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        fail(rc, "lock named mutex");
    acquired(abandoned);
    return true;
}

bool NamedMutex::unlock()
{
    if (!heldByCurrentThread())
        return false;
    if (depth_.fetch_sub(1, std::memory_order_relaxed) == 1)
        owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
    return true;
}

bool NamedMutex::heldByCurrentThread() const
{
    return owner_.load(std::memory_order_relaxed) == currentTid() && depth_.load(std::memory_order_relaxed) > 0;
}

std::uint32_t NamedMutex::depth() const { return depth_.load(std::memory_order_relaxed); }

}  // namespace kvx::platform
