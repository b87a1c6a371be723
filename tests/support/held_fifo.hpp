#pragma once
// A FIFO in a file's place whose both ends the test holds. An open of it never waits (a
// reader and a writer are there), so code that should refuse it but does not cannot hang
// the test: what it read from or wrote to the FIFO shows in the bytes waiting there.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace kvx::test {

class HeldFifo {
public:
    // `seed` bytes wait in the FIFO from the start: enough for what a reader takes in one
    // go, so a reader that should not have opened it returns rather than waits.
    explicit HeldFifo(const std::filesystem::path& path, std::size_t seed = 0) : path_(path)
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            return;
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return;
        // Room for every seed byte and what a writer adds (refused above the system's cap).
        ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
        const std::string bytes(seed, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        seeded_ = done;
    }
    ~HeldFifo()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    bool ready() const { return fd_ >= 0; }
    // Bytes waiting in the FIFO.
    std::size_t pending() const
    {
        int n = 0;
        return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Nothing was read from the FIFO and nothing written to it.
    bool untouched() const { return ready() && pending() == seeded_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t seeded_ = 0;
};

}  // namespace kvx::test
