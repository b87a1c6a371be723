#pragma once
// One configurable root under which every fixed place of the system lives.
//
// The root comes from the environment variable KVX_ROOT; without it a private
// per-user folder is used ($XDG_STATE_HOME/kvx, else ~/.local/state/kvx, else
// ${TMPDIR:-/tmp}/kvx-<uid>, which must be a real folder of this user that only it can write).
// Tests point KVX_ROOT at a fresh folder so they run hermetically and in parallel.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kvx::platform {

// A folder could not be made: what() names it and says why.
class FolderError : public std::system_error {
public:
    FolderError(int err, std::filesystem::path folder, const std::string& context = {});
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

// The root folder, created with mode 0700 when missing. Throws FolderError, naming the
// root and the variable it came from, when it cannot be made or, in the temporary
// folder, is not a folder of this user alone.
std::filesystem::path settingsRoot();

// Engineering folder (the instrument software's "c:\temp\").
std::filesystem::path engineeringDir();
// Engineering sub-folder for override and dump files ("c:\temp\_nightjar\").
std::filesystem::path nightjarDir();
// The all-users application-data folder; callers append "Corvane/KVX/...".
std::filesystem::path allUsersDataDir();

// Persistent settings in place of the registry. `key` is a backslash path such as
// "SOFTWARE\\Corvane\\KVX"; values are text.
std::optional<std::string> registryGet(std::string_view key, std::string_view value);
bool registrySet(std::string_view key, std::string_view value, std::string_view data);

// Name of a process-shared object (POSIX shared memory) for a system object name such
// as "Local\\CVN_KVX_LOG_MEM". The name is private to this user and this root.
std::string objectName(std::string_view name);

// Creates `dir` and any missing parents with mode 0700; FolderError when one cannot be made.
void ensurePrivateDir(const std::filesystem::path& dir);

// open(2) with O_NOFOLLOW | O_CLOEXEC: fixed names are never followed through a symlink.
// For folders; a file is opened with openRegularFile (file_io.hpp). Returns the
// descriptor or -1 with errno set.
int openNoFollow(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Maps a Windows-style fixed path of the system onto the root:
// "c:\temp\_nightjar\x.txt" -> nightjarDir()/"x.txt", "c:\temp\x" -> engineeringDir()/"x",
// "C:\ProgramData\..." -> allUsersDataDir()/"...". Other paths are returned unchanged
// with backslashes turned into slashes.
std::filesystem::path mapFixedPath(std::string_view windowsPath);

}  // namespace kvx::platform
