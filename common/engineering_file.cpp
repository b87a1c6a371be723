/*
 * Reads bounded files through the platform layer and splits their bytes into numbered lines
 * without copying them.
 */
#include "common/engineering_file.hpp"

#include <algorithm>

#include "platform/file_io.hpp"

namespace KVX_API {

EngineeringFile ReadEngineeringFile(const std::filesystem::path& path, std::size_t limit)
{
    return kvx::platform::readRegularFile(path, limit);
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
        // Steps over the line feed. "a\n\nb" gives "a", "" and "b"; a final line feed adds no
        // empty line.
        pos = end + 1;
    }
}

}  // namespace KVX_API
