#include "platform/file_io.hpp"

#include <fcntl.h>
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

ReplaceResult replaceFile(const std::filesystem::path& target, const void* bytes, std::size_t size,
                          const ReplaceOptions& options)
{
    static std::atomic<unsigned> serial {0};
    const std::filesystem::path folder = target.parent_path();
    const std::string leaf = target.filename().string().substr(0, 200);
    std::filesystem::path temporary;
    int fd = -1;
    // A fresh name each time (never an existing file, never through a symlink).
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / ("." + leaf + "." + std::to_string(::getpid()) + "_" +
                              std::to_string(serial.fetch_add(1)) + ".tmp");
        fd = openRegularFile(temporary, O_WRONLY | O_CREAT | O_EXCL, options.mode);
        if (fd < 0 && errno != EEXIST)
            return ReplaceResult::CreateFailed;
    }
    if (fd < 0)
        return ReplaceResult::CreateFailed;
    bool ok = writeFully(fd, bytes, size);
    if (ok && options.mtimeSeconds != nullptr) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(*options.mtimeSeconds);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ok = ::futimens(fd, ts) == 0;
    }
    if (ok && options.sync)
        ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ReplaceResult result = ok ? ReplaceResult::Replaced : ReplaceResult::Failed;
    if (ok && options.prepare != nullptr && !options.prepare(temporary))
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
