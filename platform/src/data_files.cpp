/*
 * Finds a data file by its bare name: the folders are tried in order, environment first, then
 * relative to the library, then the compiled-in one, and the first regular file wins.
 */
#include "platform/data_files.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kvx::platform {
namespace {

// The folder of the shared library this code lives in.
fs::path libraryDir()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<const void*>(&libraryDir), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code ec;
    const fs::path lib = fs::canonical(info.dli_fname, ec);
    return ec ? fs::path(info.dli_fname).parent_path() : lib.parent_path();
}

std::vector<fs::path> dataDirs()
{
    std::vector<fs::path> dirs;
    if (const char* d = std::getenv("KVX_DATA_DIR"); d != nullptr && *d != '\0')
        dirs.emplace_back(d);
    // A library in /opt/lib gives /opt/lib/../share/kvx, which dataFile returns as
    // /opt/share/kvx/name.
    if (const fs::path lib = libraryDir(); !lib.empty())
        dirs.push_back(lib / ".." / "share" / "kvx");
#ifdef KVX_DATA_INSTALL_DIR
    dirs.emplace_back(KVX_DATA_INSTALL_DIR);
#endif
    return dirs;
}

}  // namespace

fs::path dataFile(std::string_view name)
{
    const fs::path file(name);
    // A name such as "a/b" or "/a" has a parent path and is refused, so lookups stay directly
    // inside the data folders.
    if (name.empty() || file.has_parent_path() || file == "." || file == "..")
        return {};
    for (const fs::path& dir : dataDirs()) {
        std::error_code ec;
        const fs::path candidate = dir / file;
        if (fs::is_regular_file(candidate, ec))
            return candidate.lexically_normal();
    }
    return {};
}

}  // namespace kvx::platform
