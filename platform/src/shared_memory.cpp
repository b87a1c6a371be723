#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/settings.hpp"
#include "platform/file_io.hpp"

namespace kvx::platform {
namespace {

[[noreturn]] void fail(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// Open-file-description locks on byte 0 of the companion file: they belong to the
// descriptor, so threads and processes conflict alike, and changing the lock type is
// atomic.
bool ofdLock(int fd, short type, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (retryOnInterrupt([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0)
        return true;
    if (!wait && (errno == EAGAIN || errno == EACCES))
        return false;
    fail(errno, "lock companion file");
}

// An existing object must be ours and private.
void checkPrivate(int fd, const std::string& what)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(errno, what);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        fail(EPERM, what + " is not private to this user");
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Replaces any block of that name with a fresh, zeroed one.
int createFresh(const std::string& shmName, std::size_t size)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ::shm_unlink(shmName.c_str());
        int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            fail(errno, "create shared memory " + shmName);
        }
        Fd guard(fd);
        // Another user's umask must not widen the mode.
        if (::fchmod(fd, 0600) != 0)
            fail(errno, "chmod shared memory " + shmName);
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            fail(errno, "size shared memory " + shmName);
        return guard.release();
    }
    fail(EEXIST, "create shared memory " + shmName);
}

}  // namespace

SharedMemory::SharedMemory(std::string_view name, std::size_t size, void (*initialise)(void*))
    : shmName_(objectName(name)), size_(size)
{
    if (size == 0)
        fail(EINVAL, "shared memory of size 0");
    std::filesystem::path dir = settingsRoot() / "objects";
    ensurePrivateDir(dir);
    Fd lock(openRegularFile(dir / (shmName_.substr(1) + ".lock"), O_RDWR | O_CREAT, 0600));
    if (lock.get() < 0)
        fail(errno, "open companion file of " + shmName_);
    checkPrivate(lock.get(), "companion file of " + shmName_);

    // Alone (no other attachment holds the companion lock): the block is new.
    // Otherwise wait for a shared hold; a creator holds its exclusive lock until the
    // block is ready. Holding it, an upgrade that succeeds means the others are gone
    // (a creator that died half-way), so the block is new after all.
    if (ofdLock(lock.get(), F_WRLCK, false)) {
        created_ = true;
    } else {
        ofdLock(lock.get(), F_RDLCK, true);
        created_ = ofdLock(lock.get(), F_WRLCK, false);
    }
    Fd shm(created_ ? createFresh(shmName_, size) : ::shm_open(shmName_.c_str(), O_RDWR | O_CLOEXEC, 0600));
    if (!created_) {
        if (shm.get() < 0)
            fail(errno, "open shared memory " + shmName_);
        checkPrivate(shm.get(), "shared memory " + shmName_);
        struct stat st {};
        if (::fstat(shm.get(), &st) != 0)
            fail(errno, "stat shared memory " + shmName_);
        if (static_cast<std::size_t>(st.st_size) < size)
            fail(EINVAL, "shared memory " + shmName_ + " is too small");
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shm.get(), 0);
    if (p == MAP_FAILED) {
        int err = errno;
        if (created_)
            ::shm_unlink(shmName_.c_str());
        fail(err, "map shared memory " + shmName_);
    }
    if (created_ && initialise) {
        // Still holding the exclusive lock: nobody else can see the block yet.
        try {
            initialise(p);
        } catch (...) {
            ::munmap(p, size);
            ::shm_unlink(shmName_.c_str());
            throw;
        }
    }
    data_ = p;
    if (created_)
        ofdLock(lock.get(), F_RDLCK, true);  // atomic downgrade: ready for others
    lockFd_ = lock.release();
    ownerPid_ = static_cast<int>(::getpid());
}

SharedMemory::~SharedMemory()
{
    if (data_)
        ::munmap(data_, size_);
    if (lockFd_ < 0)
        return;
    // A forked child shares the parent's lock (same file description): only the
    // process that attached may decide that it is the last one.
    if (ownerPid_ == static_cast<int>(::getpid())) {
        try {
            if (ofdLock(lockFd_, F_WRLCK, false))
                ::shm_unlink(shmName_.c_str());
        } catch (const std::system_error&) {
            // Leaving the block behind is harmless: the next attacher replaces it.
        }
    }
    ::close(lockFd_);
}

}  // namespace kvx::platform
