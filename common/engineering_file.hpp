#pragma once
// Reading the small text files of the engineering folders: a regular file, never followed
// through a symlink, never blocking on a FIFO in its place, and bounded in size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"

namespace KVX_API {

using EngineeringFile = kvx::platform::FileBytes;

// Reads `path` whole when it is a regular file of at most `limit` bytes.
EngineeringFile ReadEngineeringFile(const std::filesystem::path& path, std::size_t limit);

// Calls `line` for each line of `bytes` (numbered from 1, without its line feed), cut to
// its first `maxChars` characters; the rest of a longer line is dropped with it.
void ForEachLine(std::string_view bytes, std::size_t maxChars,
                 const std::function<void(std::string_view line, int number)>& line);

}  // namespace KVX_API
