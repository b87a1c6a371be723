// The flash folders of the recording connection object: one folder per area, files kept
// under their flash names, with the flash file system's answers for bad names, missing
// files and short path buffers.
#include <cwchar>
#include <stdexcept>
#include <system_error>

#include "kvx_status.h"
#include "tests/fakes/fake_data_manager.hpp"
#include "toolbelt/StringConversions.hpp"

namespace kvx::fakes {

namespace {

// Flash names are plain names of at most 31 characters.
bool fakeFlashNameOk(const char* name)
{
    // Null is tested first because building the string below from a null pointer is undefined.
    if (name == nullptr || *name == '\0')
        return false;
    const std::string s(name);
    // The dot names and the slash are refused because the name is appended to a folder path, where
    // they would lead out of the area's folder. A 31-character name passes and a 32-character one
    // fails.
    return s.size() <= 31 && s != "." && s != ".." && s.find('/') == std::string::npos;
}

}  // namespace

// An empty root switches the folders off: retrieve and add then report noError without touching
// any file.
void FakeDataManager::UseFlashFolders(const std::filesystem::path& root) { flashRoot_ = root; }

std::filesystem::path FakeDataManager::FlashFolder(std::uint32_t area) const
{
    if (flashRoot_.empty())
        return {};
    auto dir = flashRoot_ / ("area" + std::to_string(area));
    std::error_code ec;
    // Creates the folder on first use, for example "area3" under the root. A failure is not
    // reported here; it shows up when the caller looks for or copies the file.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

KVX_API::Status FakeDataManager::flashRetrieve(std::uint32_t area, wchar_t* path, std::uint32_t capacity,
                                               const char* name)
{
    // The caller's path buffer is left unwritten in this case.
    if (flashRoot_.empty())
        return noError;
    if (path == nullptr || !fakeFlashNameOk(name))
        return errorFlashFileSystemBadArgument;
    const auto file = FlashFolder(area) / name;
    std::error_code ec;
    // The error_code form returns false instead of throwing, so an unreadable path is answered
    // like a missing file.
    if (!std::filesystem::is_regular_file(file, ec))
        return errorFlashFileSystemReadFileMissing;
    std::wstring w;
    try {
        w = ::string2wstring(file.string());
    } catch (const std::range_error&) {
        return errorFlashFileSystemBadArgument;
    }
    // Stricter than the copy needs: the copy writes size + 1 characters, yet capacity must be at
    // least size + 3. A 10-character path is refused at capacity 12 and accepted at 13. The test
    // comes before the copy, so a refused buffer stays untouched.
    if (static_cast<std::uint64_t>(w.size()) + 2 >= capacity)
        return errorBufferLengthTooSmall;
    std::wmemcpy(path, w.c_str(), w.size() + 1);
    return noError;
}

KVX_API::Status FakeDataManager::flashAdd(std::uint32_t area, const wchar_t* path, const char* name)
{
    if (flashRoot_.empty())
        return noError;
    if (path == nullptr || !fakeFlashNameOk(name))
        return errorFlashFileSystemBadArgument;
    std::filesystem::path from;
    try {
        // The conversion may throw range_error for text it can't convert, which is turned into a
        // status so that no exception reaches the caller.
        from = ::wstring2string(path);
    } catch (const std::range_error&) {
        return errorFlashFileSystemBadArgument;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(from, ec))
        return errorFlashFileSystemImportFileNotFound;
    // Adding under an existing name replaces the file. A successful copy clears ec, so the return
    // value reflects the copy and not the earlier check.
    std::filesystem::copy_file(from, FlashFolder(area) / name, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? errorFlashFileSystemImportFileError : noError;
}

}  // namespace kvx::fakes
