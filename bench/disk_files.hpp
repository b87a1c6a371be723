#pragma once
// What the file-writing benchmarks measure by: the process's processor time, and the
// moment a folder's files are on the disk.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace kvx::bench {

inline double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Only these files reach the disk: the machine's other writes do not wait.
inline bool filesOnDisk(const std::filesystem::path& dir)
{
    bool ok = true;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY);
        ok = fd >= 0 && ::fdatasync(fd) == 0 && ok;
        if (fd >= 0)
            ::close(fd);
    }
    return ok;
}

// The folder's file system with nothing of its own left to do (its journal written, the
// blocks of removed files freed): a timed pass after it starts from the same state.
inline bool diskSettled(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace kvx::bench
