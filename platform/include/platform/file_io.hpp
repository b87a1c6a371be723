#pragma once
// Whole-file reads and writes done once: interrupted system calls retried, files read
// only when regular and bounded, files replaced only by complete ones.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvx::platform {

// Calls `op` (a system call answering a negative value on failure) again while it fails
// with EINTR; answers its last result, errno as it left it.
template <class Op>
auto retryOnInterrupt(Op&& op) -> decltype(op())
{
    for (;;) {
        const auto r = op();
        if (!(r < 0 && errno == EINTR))
            return r;
    }
}

// Reads up to `n` bytes, stopping early only at the end of the file or at an error;
// answers the count read. `failed`, when given, tells an error (errno set) from the end.
std::size_t readUpTo(int fd, void* buf, std::size_t n, bool* failed = nullptr);
// Reads exactly `n` bytes; false at an error or an early end.
bool readFully(int fd, void* buf, std::size_t n);
// Writes exactly `n` bytes; false at an error (errno set) or a write that takes nothing.
bool writeFully(int fd, const void* buf, std::size_t n);

// Whether a symlink at a file's name is followed: never for a name the library makes,
// always for one a caller gives.
enum class Links { Refused, Followed };

// Opens the file `path` with `flags` (the access mode and O_CREAT, O_TRUNC, O_APPEND,
// O_EXCL as wanted; `mode` for a new file). The open never blocks, so a FIFO in the file's
// place cannot hang the caller, and only a regular file is kept; the descriptor answers
// in blocking mode unless `flags` asked otherwise. -1 with errno set (EINVAL: a file of
// another kind). Every file opened by name goes through here.
int openRegularFile(const std::filesystem::path& path, int flags, unsigned mode = 0600, Links links = Links::Refused);

struct FileBytes {
    // Missing: nothing there; Unreadable: not a regular file, larger than the limit
    // (also when it grew past it while being read), or an error.
    enum Result { Missing, Unreadable, Read } result = Missing;
    std::string bytes;
    // Modification time in nanoseconds.
    std::int64_t mtime = 0;
};

// Reads `path` whole when it is a regular file of at most `limit` bytes, opened as
// openRegularFile does (a symlink not followed unless `links` says so).
FileBytes readRegularFile(const std::filesystem::path& path, std::size_t limit, Links links = Links::Refused);

struct ReplaceOptions {
    // Mode of the new file (before the umask).
    unsigned mode = 0600;
    // Flushed to the disk before the rename.
    bool sync = false;
    // Modification time (seconds since the epoch) given to the new file, when not null.
    const std::int64_t* mtimeSeconds = nullptr;
    // Last step before the rename (access rights, ownership); false leaves the target alone.
    bool (*prepare)(const std::filesystem::path& temporary) = nullptr;
};

enum class ReplaceResult {
    Replaced,
    CreateFailed,   // the temporary could not be made (errno set)
    Failed,         // the temporary could not be written, flushed or renamed
    PrepareFailed,  // ReplaceOptions::prepare refused
};

// Writes `bytes` to a new temporary file in the target's folder and renames it over
// `target`: readers never see a half-written file, and a symlink in the target's place is
// replaced, not followed. Every write, the flush, the close and the rename are checked;
// on any failure the temporary is removed and the target is left as it was.
// The temporary is unnamed while it is written (named only for the rename), so a writer
// killed part-way leaves nothing; where the file system refuses unnamed files it is named
// from the start, and a temporary of this target that a dead writer left is removed at
// the next replacement of the target (those of live writers stay).
ReplaceResult replaceFile(const std::filesystem::path& target, const void* bytes, std::size_t size,
                          const ReplaceOptions& options = {});
inline bool replaceFile(const std::filesystem::path& target, std::string_view text, const ReplaceOptions& options = {})
{
    return replaceFile(target, text.data(), text.size(), options) == ReplaceResult::Replaced;
}

// True only when no process `pid` exists (seen from this process): what a dead writer
// left may go. A pid that may be another user's or another pid namespace's answers false.
bool processGone(pid_t pid);

// Appends `text` to the report file `path`, created when missing and started afresh
// when it has grown beyond `restartAbove` bytes. Only a regular file is written: a
// symlink is never followed and a FIFO never waited on. False when nothing was written.
bool appendReport(const std::filesystem::path& path, std::string_view text, std::int64_t restartAbove);

}  // namespace kvx::platform
