/*
 * Tells a caller whether a small text file changed since its last successful read, judging by both
 * its time and its bytes.
 */
#include "common/override_text.hpp"

namespace KVX_API::override_text {

WatchedFile::Result WatchedFile::Poll(const std::filesystem::path& path, std::size_t limit)
{
    FileRead read = readWhole(path, limit);
    if (read.result == FileRead::Missing) {
        bytes_.clear();
        haveBytes_ = false;
        return Gone;
    }
    // The earlier copy and time stay, so a later poll still compares against them.
    if (read.result == FileRead::Unreadable)
        return Unreadable;
    const bool changed = read.mtime != modTime_;
    if (!changed && haveBytes_ && read.bytes == bytes_)
        return Unchanged;
    bytes_ = std::move(read.bytes);
    haveBytes_ = true;
    modTime_ = read.mtime;
    return Changed;
}

}  // namespace KVX_API::override_text
