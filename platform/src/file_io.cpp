#include "platform/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/settings.hpp"

namespace kvx::platform {

std::size_t readUpTo(int fd, void* buf, std::size_t n, bool* failed)
{
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    bool error = false;
    while (done < n) {
        const ssize_t r = retryOnInterrupt([&] { return ::read(fd, p + done, n - done); });
        if (r < 0)
            error = true;
        if (r <= 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    if (failed != nullptr)
        *failed = error;
    return done;
}

bool readFully(int fd, void* buf, std::size_t n) { return readUpTo(fd, buf, n) == n; }

bool writeFully(int fd, const void* buf, std::size_t n)
{
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = retryOnInterrupt([&] { return ::write(fd, p + done, n - done); });
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

int openRegularFile(const std::filesystem::path& path, int flags, unsigned mode, Links links)
{
    const int wanted = flags | O_CLOEXEC | O_NOCTTY;
    const int fd = retryOnInterrupt([&] {
        return links == Links::Refused ? openNoFollow(path, wanted | O_NONBLOCK, mode)
                                       : ::open(path.c_str(), wanted | O_NONBLOCK, static_cast<mode_t>(mode));
    });
    if (fd < 0)
        return -1;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ok = false;
    }
    if (ok && (flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd, F_GETFL);
        ok = status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

FileBytes readRegularFile(const std::filesystem::path& path, std::size_t limit, Links links)
{
    FileBytes out;
    const int fd = openRegularFile(path, O_RDONLY, 0, links);
    if (fd < 0) {
        out.result = errno == ENOENT ? FileBytes::Missing : FileBytes::Unreadable;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};
    out.result = FileBytes::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
        return out;
    out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Sized for the file as it is now (not the whole limit: a large limit would cost a
    // clear at every read), grown while the file grows, up to one byte past the limit.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > limit)
                return out;  // grew past the limit while being read
            bytes.resize(std::min(limit + 1, have * 2));
        }
        bool failed = false;
        const std::size_t got = readUpTo(fd, bytes.data() + have, bytes.size() - have, &failed);
        if (failed)
            return out;
        have += got;
        if (have < bytes.size())
            break;  // the end of the file
    }
    if (have > limit)
        return out;
    bytes.resize(have);
    out.bytes = std::move(bytes);
    out.result = FileBytes::Read;
    return out;
}

namespace {

// A named temporary is "." + the target's name (cut to 200 characters) + "." + the
// writer's pid + "_" + a serial + ".tmp": the pid tells whose it is.
std::string temporaryPrefix(const std::filesystem::path& target)
{
    std::string prefix(1, '.');
    prefix.append(target.filename().string(), 0, 200);
    prefix += '.';
    return prefix;
}

// The pid a temporary of the target's name was made by, 0 when `name` is not one.
pid_t temporaryWriter(std::string_view name, std::string_view prefix)
{
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return 0;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t cut = middle.find('_');
    if (cut == 0 || cut == std::string_view::npos || cut > 9 || cut + 1 == middle.size())
        return 0;
    pid_t pid = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i == cut)
            continue;
        if (middle[i] < '0' || middle[i] > '9')
            return 0;
        if (i < cut)
            pid = pid * 10 + (middle[i] - '0');
    }
    return pid;
}

// Removes the temporaries of the target's name that writers which died (killed part-way)
// left behind; those of live writers stay. A writer also holds a lock on its temporary
// while it writes, so one seen from another pid namespace sharing the folder is kept too.
// The folder is the one the temporary is made in (a link to it followed alike).
void removeDeadWritersTemporaries(const std::filesystem::path& folder, const std::string& prefix)
{
    const int dirFd = retryOnInterrupt(
        [&] { return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dirFd < 0)
        return;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t writer = temporaryWriter(entry->d_name, prefix);
        if (writer <= 0 || writer == self || !processGone(writer))
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// The rest of a replacement once the temporary holds its bytes under a name.
ReplaceResult finishReplace(int fd, const std::filesystem::path& temporary, const std::filesystem::path& target,
                            const ReplaceOptions& options)
{
    ReplaceResult result = ::close(fd) == 0 ? ReplaceResult::Replaced : ReplaceResult::Failed;
    if (result == ReplaceResult::Replaced && options.prepare != nullptr && !options.prepare(temporary))
        result = ReplaceResult::PrepareFailed;
    if (result == ReplaceResult::Replaced && ::rename(temporary.c_str(), target.c_str()) != 0)
        result = ReplaceResult::Failed;
    if (result != ReplaceResult::Replaced) {
        const int failure = errno;  // the caller's report names the failure, not the clean-up
        ::unlink(temporary.c_str());
        errno = failure;
    }
    return result;
}

// Writes the bytes, the modification time and (asked for) the flush; false with errno set.
bool fillTemporary(int fd, const void* bytes, std::size_t size, const ReplaceOptions& options)
{
    bool ok = writeFully(fd, bytes, size);
    if (ok && options.mtimeSeconds != nullptr) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(*options.mtimeSeconds);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ok = ::futimens(fd, ts) == 0;
    }
    if (ok && options.sync)
        ok = ::fsync(fd) == 0;
    return ok;
}

void closeKeepingErrno(int fd)
{
    const int failure = errno;
    ::close(fd);
    errno = failure;
}

}  // namespace

ReplaceResult replaceFile(const std::filesystem::path& target, const void* bytes, std::size_t size,
                          const ReplaceOptions& options)
{
    static std::atomic<unsigned> serial {0};
    const std::filesystem::path folder = target.parent_path();
    const std::string prefix = temporaryPrefix(target);
    removeDeadWritersTemporaries(folder, prefix);
    const auto nextName = [&] {
        return folder / (prefix + std::to_string(::getpid()) + "_" + std::to_string(serial.fetch_add(1)) + ".tmp");
    };

    // First an unnamed file in the target's folder: a writer killed while it writes leaves
    // nothing behind. Named only once complete, for the rename over the target.
    const int unnamed = retryOnInterrupt([&] {
        return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                      static_cast<mode_t>(options.mode));
    });
    if (unnamed >= 0) {
        ::flock(unnamed, LOCK_EX);
        if (!fillTemporary(unnamed, bytes, size, options)) {
            closeKeepingErrno(unnamed);
            return ReplaceResult::Failed;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path temporary = nextName();
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return finishReplace(unnamed, temporary, target, options);
            if (errno != EEXIST)
                break;
        }
        // No way to name it (no /proc): written again under a name below.
        ::close(unnamed);
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS || errno == ENOSPC ||
               errno == EDQUOT || errno == EMFILE || errno == ENFILE) {
        return ReplaceResult::CreateFailed;  // no folder to write in: the named form fails alike
    }

    // The file system refuses unnamed files: a named temporary, which a writer killed here
    // leaves to the next write of the same file to remove.
    std::filesystem::path temporary;
    int fd = -1;
    // A fresh name each time (never an existing file, never through a symlink).
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = nextName();
        fd = openRegularFile(temporary, O_WRONLY | O_CREAT | O_EXCL, options.mode);
        if (fd < 0 && errno != EEXIST)
            return ReplaceResult::CreateFailed;
    }
    if (fd < 0)
        return ReplaceResult::CreateFailed;
    ::flock(fd, LOCK_EX);
    if (!fillTemporary(fd, bytes, size, options)) {
        closeKeepingErrno(fd);
        const int failure = errno;
        ::unlink(temporary.c_str());
        errno = failure;
        return ReplaceResult::Failed;
    }
    return finishReplace(fd, temporary, target, options);
}

bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool appendReport(const std::filesystem::path& path, std::string_view text, std::int64_t restartAbove)
{
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return false;
    struct stat sb {};
    bool ok = ::fstat(fd, &sb) == 0;
    if (ok && sb.st_size > restartAbove)
        ok = retryOnInterrupt([&] { return ::ftruncate(fd, 0); }) == 0;
    if (ok)
        ok = writeFully(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

}  // namespace kvx::platform
