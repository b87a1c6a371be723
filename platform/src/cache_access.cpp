/*
 * Creates cache folders below a base folder and sets who may use them and the files in them.
 * Access is for the owner alone unless a registry value names an existing group, which then shares
 * it. Both apply functions go through cacheAccessApply(), which looks the group up again on each
 * call.
 */
#include "platform/cache_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/settings.hpp"

namespace kvx::platform {

namespace {

// Changes group and mode through a descriptor of the object itself, so a symlink put in
// its place is never followed.
bool cacheAccessApply(const std::filesystem::path& path, int openFlags, mode_t privateMode, mode_t sharedMode,
                      mode_t expectType)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check below then rejects.
    const int fd = openNoFollow(path, openFlags | O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & S_IFMT) != expectType) {
        errno = EINVAL;
        ok = false;
    }
    if (ok) {
        // The group is changed before the mode, so the previous group never receives the shared
        // permissions. A uid of -1 leaves the owner as it is.
        if (const auto gid = cacheSharedGroup())
            ok = ::fchown(fd, static_cast<uid_t>(-1), *gid) == 0 && ::fchmod(fd, sharedMode) == 0;
        else
            ok = ::fchmod(fd, privateMode) == 0;
    }
    // close() may overwrite errno, so the cause of the failure is put back for the caller.
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return ok;
}

}  // namespace

std::optional<gid_t> cacheSharedGroup()
{
    auto name = registryGet("SOFTWARE\\Corvane\\KVX", "CalibrationCacheGroup");
    if (!name)
        return std::nullopt;
    while (!name->empty() && (name->back() == '\n' || name->back() == '\r' || name->back() == ' '))
        name->pop_back();
    if (name->empty())
        return std::nullopt;
    std::vector<char> buf(16384);
    struct group g {};
    struct group* res = nullptr;
    // An unknown name returns 0 with a null res. This and a lookup error both count as no group,
    // which leads to private access.
    if (::getgrnam_r(name->c_str(), &g, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return std::nullopt;
    return res->gr_gid;
}

bool applyCacheFolderAccess(const std::filesystem::path& dir)
{
    // The set-group-ID bit in 02770 makes new entries inherit the folder's group.
    return cacheAccessApply(dir, O_DIRECTORY, 0700, 02770, S_IFDIR);
}

bool applyCacheFileAccess(const std::filesystem::path& file)
{
    return cacheAccessApply(file, 0, 0600, 0660, S_IFREG);
}

bool createCacheFolders(const std::filesystem::path& base, const std::filesystem::path& dir)
{
    // Compares path text only: base /a and dir /a/b/c give b/c, while a dir outside base starts
    // with "..".
    const std::filesystem::path rel = dir.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        return false;
    std::filesystem::path at = base;
    for (const auto& part : rel) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        at /= part;
        struct stat st {};
        // lstat does not follow links, so a symlink to a folder is refused too. Existing folders
        // keep their group and mode.
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        if (errno != ENOENT)
            return false;
        // EEXIST means something else created the entry after the lstat; the access call below
        // still checks that it is a folder.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (!applyCacheFolderAccess(at))
            return false;
    }
    return true;
}

}  // namespace kvx::platform
