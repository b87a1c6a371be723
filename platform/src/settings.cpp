#include "platform/settings.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kvx::platform {
namespace {

// A settings value is a short text; a larger file in its place is not one.
constexpr std::size_t kMaxRegistryValueBytes = 1u << 20;

fs::path defaultRoot()
{
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
        return fs::path(s) / "kvx";
    if (const char* h = std::getenv("HOME"); h && *h)
        return fs::path(h) / ".local" / "state" / "kvx";
    return fs::path("/tmp") / ("kvx-" + std::to_string(::getuid()));
}

std::uint32_t fnv1a(std::string_view s)
{
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string lower(std::string_view s)
{
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// Keeps a registry key or value name inside the registry folder.
std::string safeComponent(std::string_view s)
{
    std::string r;
    for (char c : s)
        r += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ') ? c : '_';
    if (r.empty())
        r.push_back('_');
    return r;
}

fs::path registryFile(std::string_view key, std::string_view value)
{
    fs::path p = settingsRoot() / "registry";
    std::string part;
    std::stringstream ss {std::string(key)};
    while (std::getline(ss, part, '\\'))
        if (!part.empty())
            p /= safeComponent(part);
    return p / (safeComponent(value) + ".value");
}

}  // namespace

void ensurePrivateDir(const fs::path& dir)
{
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return;
    if (dir.has_parent_path() && dir.parent_path() != dir)
        ensurePrivateDir(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

fs::path settingsRoot()
{
    const char* env = std::getenv("KVX_ROOT");
    fs::path root = (env && *env) ? fs::path(env) : defaultRoot();
    ensurePrivateDir(root);
    return root;
}

fs::path engineeringDir()
{
    fs::path d = settingsRoot() / "temp";
    ensurePrivateDir(d);
    return d;
}

fs::path nightjarDir()
{
    fs::path d = engineeringDir() / "_nightjar";
    ensurePrivateDir(d);
    return d;
}

fs::path allUsersDataDir()
{
    fs::path d = settingsRoot() / "ProgramData";
    ensurePrivateDir(d);
    return d;
}

std::optional<std::string> registryGet(std::string_view key, std::string_view value)
{
    fs::path f = registryFile(key, value);
    FileBytes data = readRegularFile(f, kMaxRegistryValueBytes);
    if (data.result != FileBytes::Read)
        return std::nullopt;
    return std::move(data.bytes);
}

bool registrySet(std::string_view key, std::string_view value, std::string_view data)
{
    fs::path f = registryFile(key, value);
    ensurePrivateDir(f.parent_path());
    return replaceFile(f, data);
}

std::string objectName(std::string_view name)
{
    for (std::string_view prefix : {"Local\\", "Global\\"})
        if (name.substr(0, prefix.size()) == prefix)
            name.remove_prefix(prefix.size());
    std::string clean;
    for (char c : name)
        clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') ? c : '_';
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", fnv1a(settingsRoot().string()));
    return "/kvx." + std::to_string(::getuid()) + "." + tag + "." + clean;
}

int openNoFollow(const fs::path& path, int flags, unsigned mode)
{
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

fs::path mapFixedPath(std::string_view windowsPath)
{
    std::string p(windowsPath);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string l = lower(p);
    auto strip = [&](std::string_view prefix) -> std::optional<std::string> {
        if (l.substr(0, prefix.size()) == prefix)
            return p.substr(prefix.size());
        return std::nullopt;
    };
    auto under = [](fs::path base, const std::string& rest) {
        fs::path r = base;
        std::stringstream ss {rest};
        std::string part;
        while (std::getline(ss, part, '/'))
            if (!part.empty() && part != "." && part != "..")
                r /= part;
        return r;
    };
    if (auto r = strip("c:/temp/_nightjar/"))
        return under(nightjarDir(), *r);
    if (auto r = strip("c:/temp/"))
        return under(engineeringDir(), *r);
    if (auto r = strip("c:/programdata/"))
        return under(allUsersDataDir(), *r);
    if (auto r = strip("//programdata//"))
        return under(allUsersDataDir(), *r);
    return fs::path(p);
}

}  // namespace kvx::platform
