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

// The root, the variable it comes from, and whether it lies in the shared temporary folder.
struct Root {
    fs::path path;
    const char* source;
    bool shared = false;
};

Root chosenRoot()
{
    if (const char* r = std::getenv("KVX_ROOT"); r && *r)
        return {fs::path(r), "KVX_ROOT"};
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
        return {fs::path(s) / "kvx", "XDG_STATE_HOME"};
    if (const char* h = std::getenv("HOME"); h && *h)
        return {fs::path(h) / ".local" / "state" / "kvx", "HOME"};
    const char* t = std::getenv("TMPDIR");
    return {fs::path(t && *t ? t : "/tmp") / ("kvx-" + std::to_string(::getuid())),
            "no KVX_ROOT, XDG_STATE_HOME or HOME", true};
}

// Any local user can make a name in the temporary folder first, to read or plant our
// files. A root there is used only when it is a real folder of this user that nobody
// else can write into, and is then made 0700; `context` names the root for the error.
void ensureOwnFolder(const fs::path& dir, const std::string& context)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw FolderError(errno, dir, context);
    const int fd = openNoFollow(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        const int err = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw FolderError(EPERM, dir, context + "a symlink, refused: ");
        throw FolderError(err, dir, context);
    }
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    std::string refused;
    if (err == 0 && st.st_uid != ::geteuid()) {
        refused = "owned by user " + std::to_string(st.st_uid) + ", refused: ";
    } else if (err == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refused = std::string("writable by other users (mode ") + mode + "), refused: ";
    } else if (err == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        // Nobody else can have put anything in it, but others may read or enter it: the
        // user's own folder is made private, as a fresh one is.
        err = errno;
        refused = "not made private: ";
    }
    ::close(fd);
    if (!refused.empty())
        throw FolderError(err != 0 ? err : EPERM, dir, context + refused);
    if (err != 0)
        throw FolderError(err, dir, context);
}

// Makes `dir` and its missing parents with mode 0700. Links on the way are followed: the
// root's own path, and folders a caller names outside it, are the user's to lay out.
void makeFolders(const fs::path& dir)
{
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return;
    if (dir.has_parent_path() && dir.parent_path() != dir)
        makeFolders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw FolderError(errno, dir);
}

// Makes the folders of `rel` below the root, mode 0700. A link at any of them would move
// what the libraries write there (in group mode, shared with the group) out of the root:
// it is refused (ELOOP), never followed.
void makeFoldersBelow(const fs::path& root, const fs::path& rel)
{
    fs::path at = root;
    for (const fs::path& part : rel) {
        if (part.empty() || part == ".")
            continue;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw FolderError(errno, at);
            if (::mkdir(at.c_str(), 0700) == 0)
                continue;
            if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0)
                throw FolderError(errno, at);
        }
        if (S_ISLNK(st.st_mode))
            throw FolderError(ELOOP, at, "a symlink, refused: ");
        // Another file in the place is left to fail the open that follows (or the next
        // component, ENOTDIR), as a folder that cannot be made anywhere does.
    }
}

fs::path withoutTrailingSeparator(const fs::path& p)
{
    return p.has_filename() || !p.has_parent_path() ? p : p.parent_path();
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

FolderError::FolderError(int err, fs::path folder, const std::string& context)
    : std::system_error(err, std::generic_category(), context + "cannot create folder " + folder.string()),
      folder_(std::move(folder))
{}

void ensurePrivateDir(const fs::path& dir)
{
    const fs::path root = withoutTrailingSeparator(chosenRoot().path.lexically_normal());
    const fs::path rel = withoutTrailingSeparator(dir.lexically_normal()).lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
        makeFolders(dir);  // a folder the caller chose, outside the root
        return;
    }
    settingsRoot();
    makeFoldersBelow(root, rel);
}

fs::path settingsRoot()
{
    const Root root = chosenRoot();
    const std::string context = "settings root " + root.path.string() + " (" + root.source + "): ";
    if (root.shared) {
        ensureOwnFolder(root.path, context);
        return root.path;
    }
    try {
        makeFolders(root.path);
    } catch (const FolderError& e) {
        throw FolderError(e.code().value(), e.folder(), context);
    }
    return root.path;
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
