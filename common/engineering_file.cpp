#include "common/engineering_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/settings.hpp"

namespace KVX_API {

EngineeringFile ReadEngineeringFile(const std::filesystem::path& path, std::size_t limit)
{
    EngineeringFile out;
    // Non-blocking, so that a FIFO in its place cannot hang the caller.
    const int fd = kvx::platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        out.result = errno == ENOENT ? EngineeringFile::Missing : EngineeringFile::Unreadable;
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};
    out.result = EngineeringFile::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return out;
    out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > limit)
                return out;  // grew past the limit while being read
            bytes.resize(std::min(limit + 1, have * 2));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return out;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit)
        return out;
    bytes.resize(have);
    out.bytes = std::move(bytes);
    out.result = EngineeringFile::Read;
    return out;
}

void ForEachLine(std::string_view bytes, std::size_t maxChars,
                 const std::function<void(std::string_view line, int number)>& line)
{
    std::size_t pos = 0;
    int number = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        line(bytes.substr(pos, std::min(end - pos, maxChars)), ++number);
        pos = end + 1;
    }
}

}  // namespace KVX_API
