#pragma once
// Access rule of the caches that every user of the computer may find under the all-users
// data folder (calibration cache, normalisation cache). They are private to the user
// (folders 0700, files 0600) unless the registry value "CalibrationCacheGroup" under
// SOFTWARE\Corvane\KVX names a known group: then folders are setgid group folders (2770)
// and files 0660, owned by that group. Nothing is ever writable by every user, and access
// is never changed through a symlink.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kvx::platform {

// The configured group, when it names one the system knows.
std::optional<gid_t> cacheSharedGroup();
// Applies the folder rule to `dir` (a real folder, not a symlink); false with errno set.
bool applyCacheFolderAccess(const std::filesystem::path& dir);
// Applies the file rule to `file` (a regular file, not a symlink); false with errno set.
bool applyCacheFileAccess(const std::filesystem::path& file);
// Creates `dir` and its missing parents below `base` with the folder rule. Every existing
// component below `base` must be a real folder; a symlink or a file there: false.
bool createCacheFolders(const std::filesystem::path& base, const std::filesystem::path& dir);

}  // namespace kvx::platform
