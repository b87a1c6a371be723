/*
 * Maintains the calibration cache on disk: a folder tree per instrument plus a binary list of when
 * each instrument was last used. A request for a directory takes a mutex, loads the list, marks
 * the instrument as just used, evicts old ones, saves the list and only then returns the path. The
 * steps share the entries_ vector, and eviction and saving rely on the newest-first order that
 * marking establishes. The static path helpers confine creation and deletion to the cache root.
 */
#include "api/flash/CalibrationCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "api/flash/FlashLocks.hpp"
#include "toolbelt/Log.hpp"
#include "platform/cache_access.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace fs = std::filesystem;

namespace KVX_API {

using namespace flash;

namespace {

constexpr const char* kRootSuffix = "Corvane/KVX/USB/CalibrationCache";
constexpr const char* kMruName = "MRU.bin";
// Size of the model and serial fields in a list record: 31 bytes of text and a terminating zero.
constexpr std::size_t kFieldBytes = 32;

// Limits a string to n bytes and ends it at the first zero byte, so it equals what a
// zero-terminated field gives back. With n = 4, the bytes A, B, 0, C, D become "AB".
std::string cut(const std::string& s, std::size_t n)
{
    std::string r = s.substr(0, std::min(s.size(), n));
    r.resize(strnlen(r.c_str(), r.size()));
    return r;
}

}  // namespace

bool CalibrationCache::GetCacheRoot(fs::path& root, ReturnStatus* failure)
{
    try {
        // The empty last component gives the root a trailing separator.
        root = kvx::platform::allUsersDataDir() / kRootSuffix / "";
        return true;
    } catch (const kvx::platform::FolderError& e) {
        if (failure != nullptr)
            *failure = e.code() == std::errc::too_many_symbolic_link_levels ? errorCreateCachePath
                                                                             : errorSystemAppDataDirectory;
        return false;
    } catch (...) {
        if (failure != nullptr)
            *failure = errorSystemAppDataDirectory;
        return false;
    }
}

std::string CalibrationCache::SafeComponent(const std::string& s, std::size_t maxChars)
{
    std::string r = cut(s, maxChars);
    for (char& c : r) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be replaced as
        // control characters; the unsigned copy keeps them.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F)
            c = '_';
    }
    // An empty name or "." becomes "_" and ".." becomes "__", so a component can neither vanish
    // from the path nor climb out of its folder.
    if (r.empty() || r == "." || r == "..")
        r = std::string(r.size() ? r.size() : 1, '_');
    return r;
}

bool CalibrationCache::SetCacheFileAccess(const fs::path& path)
{
    if (!kvx::platform::applyCacheFileAccess(path)) {
        KVX_LOG(LOG_ERROR, "SetCacheFileAccess(%s) failed, err code %d", path.c_str(), errno);
        return false;
    }
    return true;
}

// Both paths are resolved first, so a link below the root that leads elsewhere counts as outside.
// Any failure to resolve also answers false, which makes callers refuse the path.
bool CalibrationCache::InsideCacheRoot(const fs::path& path)
{
    fs::path root;
    if (!GetCacheRoot(root))
        return false;
    std::error_code ec;
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec)
        return false;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    auto ri = r.begin(), pi = p.begin();
    // Comparing whole components rather than text keeps a sibling such as "CalibrationCacheOld"
    // from passing as part of "CalibrationCache".
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty())
            continue;  // trailing separator of the root
        if (pi == p.end() || *pi != *ri)
            return false;
    }
    // Something must remain beyond the root's own components; the root itself is not inside, so it
    // cannot be handed to RemoveCachePath for deletion.
    for (; pi != p.end(); ++pi)
        if (!pi->empty())
            return true;
    return false;
}

// Only composes the path and creates nothing. Model and serial are sanitised here, but areaFolder
// is appended as given, so it must be a trusted constant such as "FactoryCal/".
ReturnStatus CalibrationCache::BuildCachePath(fs::path& out, const std::string& model, const std::string& serial,
                                              const char* areaFolder)
{
    fs::path root;
    if (ReturnStatus failure = noError; !GetCacheRoot(root, &failure))
        return failure;
    fs::path p = root / SafeComponent(model) / SafeComponent(serial) / "";
    // Without an area the result is the instrument's whole folder, which is what Evict deletes.
    if (areaFolder && *areaFolder)
        p = p / areaFolder;
    out = p;
    return noError;
}

ReturnStatus CalibrationCache::CreateCachePath(const fs::path& path)
{
    try {
        fs::path dir = path;
        // A path ending in a separator has no file name. Dropping the separator makes
        // parent_path() below give the real parent, and lets the link check see the entry itself
        // instead of its target.
        if (!dir.has_filename())
            dir = dir.parent_path();
        // Every folder from the all-users folder down must be a real one: a link at the
        // root or any folder above would move the cache (and its removals) elsewhere.
        const fs::path base = kvx::platform::allUsersDataDir();
        // The parents are settled before the leaf is examined, so the removal below cannot act
        // through a linked folder.
        if (!kvx::platform::createCacheFolders(base, dir.parent_path())) {
            KVX_LOG(LOG_ERROR, "CreateCachePath: %s is not a real folder (err code %d)", dir.parent_path().c_str(),
                    errno);
            return errorCreateCachePath;
        }
        // Something else in the folder's own place is removed (a link itself, not where it leads).
        const fs::file_status leaf = fs::symlink_status(dir);
        // Only non-directories get here, and fs::remove is not recursive, so an existing cache
        // folder keeps its contents.
        if (fs::exists(leaf) && !fs::is_directory(leaf)) {
            std::error_code ec;
            if (!fs::remove(dir, ec) || ec)
                return errorDeleteUnsuitableCachePath;
            if (fs::exists(fs::symlink_status(dir)))
                return errorCreateCachePath;
        }
        if (!kvx::platform::createCacheFolders(base, dir) || !InsideCacheRoot(dir))
            return errorCreateCachePath;
        return noError;
    } catch (const fs::filesystem_error& e) {
        // filesystem_error derives from std::exception, so it must be caught first to keep its own
        // status code.
        KVX_LOG(LOG_ERROR, "errorCreateCachePathBoost: %s", e.what());
        return errorCreateCachePathBoost;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "errorCreateCachePathStd: %s", e.what());
        return errorCreateCachePathStd;
    } catch (...) {
        return errorCreateCachePathGen;
    }
}

// Every way out returns noError: a refusal or a failed deletion shows only in the log, and callers
// carry on.
ReturnStatus CalibrationCache::RemoveCachePath(const fs::path& path)
{
    KVX_LOG(LOG_FFS, "RemoveCachePath: %s", path.c_str());
    if (!InsideCacheRoot(path)) {
        KVX_LOG(LOG_ERROR, "RemoveCachePath: %s lies outside the cache root, not removed", path.c_str());
        return noError;
    }
    std::error_code ec;
    // On error remove_all returns the largest count value instead of a real number, so ec is
    // tested before n is logged.
    auto n = fs::remove_all(path, ec);
    if (ec)
        KVX_LOG(LOG_ERROR, "RemoveCachePath: %s", ec.message().c_str());
    else
        KVX_LOG(LOG_FFS, "%d cache file objects deleted", static_cast<int>(n));
    return noError;
}

// Replaces entries_ with the stored list. A missing file, a short header or an unknown newer
// version is not an error but gives an empty list, which the next SaveMru writes out in the
// current format.
ReturnStatus CalibrationCache::LoadMru()
{
    fs::path root;
    if (ReturnStatus failure = noError; !GetCacheRoot(root, &failure))
        return failure;
    entries_.clear();
    // The list is read, and an old cache discarded, only inside a root reached without a link.
    if (!kvx::platform::createCacheFolders(kvx::platform::allUsersDataDir(), root)) {
        KVX_LOG(LOG_ERROR, "LoadMru: %s is not a real folder (err code %d)", root.c_str(), errno);
        return errorCreateCachePath;
    }
    int fd = kvx::platform::openRegularFile(root / kMruName, O_RDONLY);
    if (fd < 0)
        return noError;
    // The file starts with a 16-byte header: version in bytes 0 to 3, record count in bytes 4 to
    // 7, the rest written as zero.
    std::uint8_t word[4];
    if (!kvx::platform::readFully(fd, word, 4)) {
        ::close(fd);
        return noError;
    }
    std::uint32_t version = getU32(word);
    // The list file lies below the root too, so it is deleted with the old folders and the cache
    // starts empty.
    if (version < kVersion) {
        KVX_LOG(LOG_FFS, "Prior cache version detected: %d, updating calibration cache to version %d",
                static_cast<int>(version), static_cast<int>(kVersion));
        ::close(fd);
        // Discard everything below the root; the root itself stays.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root, ec))
            RemoveCachePath(e.path());
        return noError;
    }
    if (version == kVersion) {
        // The 12 header bytes after the version; reading them all places the file position at the
        // first record.
        std::uint8_t head[12];
        if (kvx::platform::readFully(fd, head, sizeof head)) {
            std::uint32_t count = getU32(head);
            // A count above the limit is taken as a damaged header, and no record is read at all.
            if (count <= kMaxRecords) {
                std::uint8_t rec[kRecordSize];
                // A short read ends the list: the records before it are kept.
                for (std::uint32_t i = 0; i < count && kvx::platform::readFully(fd, rec, sizeof rec); ++i) {
                    CacheMruEntry e;
                    // An 80-byte record holds the time at offset 0, the model at 16 and the serial
                    // at 48.
                    e.lastUsed = getI64(rec);
                    // The bound of 31 bytes ends the text even when the field has no terminating
                    // zero.
                    e.model.assign(reinterpret_cast<const char*>(rec + 16),
                                   strnlen(reinterpret_cast<const char*>(rec + 16), kFieldBytes - 1));
                    e.serial.assign(reinterpret_cast<const char*>(rec + 48),
                                    strnlen(reinterpret_cast<const char*>(rec + 48), kFieldBytes - 1));
                    entries_.push_back(std::move(e));
                }
            }
        }
    }
    ::close(fd);
    DumpMru("after unpersist");
    return noError;
}

ReturnStatus CalibrationCache::SaveMru()
{
    fs::path root;
    if (ReturnStatus failure = noError; !GetCacheRoot(root, &failure))
        return failure;
    // The zeroed header comes first and records are appended, so three entries make 16 + 3 * 80 =
    // 256 bytes.
    std::vector<std::uint8_t> data(16, 0);
    // Entries are sorted newest first, so the cap leaves out the least recently used. A full list
    // of 100 plus one new instrument would otherwise exceed what LoadMru accepts.
    std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(entries_.size(), kMaxRecords));
    putU32(data.data(), kVersion);
    putU32(data.data() + 4, count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t rec[kRecordSize] = {};
        putI64(rec, entries_[i].lastUsed);
        // The record starts zeroed and at most 31 bytes are copied, so a terminating zero is left
        // in each field.
        std::memcpy(rec + 16, entries_[i].model.data(), std::min(entries_[i].model.size(), kFieldBytes - 1));
        std::memcpy(rec + 48, entries_[i].serial.data(), std::min(entries_[i].serial.size(), kFieldBytes - 1));
        data.insert(data.end(), rec, rec + kRecordSize);
    }
    // Written beside the list and renamed over it, so readers never see half a list.
    kvx::platform::ReplaceOptions options;
    // Access is set on the temporary file, so a failure here is reported separately from a failed
    // write.
    options.prepare = [](const fs::path& temporary) { return SetCacheFileAccess(temporary); };
    switch (kvx::platform::replaceFile(root / kMruName, data.data(), data.size(), options)) {
    case kvx::platform::ReplaceResult::Replaced:
        break;
    case kvx::platform::ReplaceResult::PrepareFailed:
        return errorUnableToSetFilePermissions;
    case kvx::platform::ReplaceResult::CreateFailed:
    case kvx::platform::ReplaceResult::Failed:
        return errorFileCreateMRU;
    }
    return noError;
}

// Marks an instrument as just used, adding it if unknown, and makes sure its folders exist. It
// leaves entries_ sorted with the oldest at the back, as Evict requires.
ReturnStatus CalibrationCache::Touch(const std::string& model, const std::string& serial)
{
    // Cut to the stored length before comparing; otherwise a longer name would never match its
    // saved entry and would be added again on each call.
    std::string m = cut(model, kFieldBytes - 1), s = cut(serial, kFieldBytes - 1);
    std::int64_t now = flashNow();
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const CacheMruEntry& e) { return e.model == m && e.serial == s; });
    if (it != entries_.end()) {
        it->lastUsed = now;
    } else {
        entries_.insert(entries_.begin(), CacheMruEntry {now, m, s});
        DumpMru("after add");
    }
    // The sort is stable, so a new entry inserted at the front stays ahead of others with the same
    // time.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const CacheMruEntry& a, const CacheMruEntry& b) { return a.lastUsed > b.lastUsed; });
    DumpMru("after sort");
    // Both area folders are created whichever one was requested.
    for (const char* area : {"FactoryCal/", "MFCFactoryCal/"}) {
        fs::path p;
        if (ReturnStatus st = BuildCachePath(p, m, s, area); st != noError)
            return st;
        if (ReturnStatus st = CreateCachePath(p); st != noError)
            return st;
    }
    return noError;
}

// Drops instruments from the back of the list until ten remain or the oldest is recent enough. The
// order makes it safe to stop at the first recent one.
ReturnStatus CalibrationCache::Evict()
{
    std::int64_t now = flashNow();
    while (entries_.size() > kKeepAlways) {
        // The age is in whole seconds and must exceed the limit: 259200 seconds is kept, 259201 is
        // evicted. A time at or after now is never old.
        const auto& oldest = entries_.back();
        // Times come from the file: a time in the far past or future is simply old or new,
        // so the age is taken without a signed difference that could overflow.
        const bool old = oldest.lastUsed < now &&
            (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(oldest.lastUsed)) /
                    static_cast<std::uint64_t>(kMicrosPerSecond) >
                kAgeLimitSeconds;
        if (!old)
            break;
        fs::path p;
        if (ReturnStatus st = BuildCachePath(p, oldest.model, oldest.serial, ""); st != noError)
            return st;
        // The path is built from the oldest entry before pop_back(), which ends the reference's
        // validity. The entry goes even if its files could not be deleted.
        RemoveCachePath(p);
        entries_.pop_back();
    }
    return noError;
}

// Writes the list to the log only when both the file debugging option and the USB flash mask are
// on, so the times are not formatted for nothing.
void CalibrationCache::DumpMru(const char* reason) const
{
    if (!LogOption(OPT_DEBUG_FILES) || !GLOGGER().isSetCurrentLogMask(LOG_USBFLASH))
        return;
    GLOGGER().logMessage(LOG_USBFLASH, "Flash MRU: %s", reason);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        GLOGGER().logMessage(LOG_USBFLASH, "%2d: %10s %10s %s", static_cast<int>(i + 1), entries_[i].model.c_str(),
                             entries_[i].serial.c_str(), formatFlashTimeUtc(entries_[i].lastUsed).c_str());
}

ReturnStatus CalibrationCache::GetCachingDirectory(fs::path& out, const std::string& model, const std::string& serial,
                                                   bool mfc)
{
    try {
        // Held from load to save, so callers sharing this mutex cannot overwrite each other's list
        // changes.
        ScopedGlobalMutex hold(FlashCaptureMutex(), "GetCachingDirectory");
        if (ReturnStatus st = LoadMru(); st != noError)
            return st;
        if (ReturnStatus st = Touch(model, serial); st != noError)
            return st;
        if (ReturnStatus st = Evict(); st != noError)
            return st;
        if (ReturnStatus st = SaveMru(); st != noError)
            return st;
        // Uses the same cut as Touch, so this names the folder just created. Until here out is
        // untouched, so on an earlier failure it keeps its old value.
        return BuildCachePath(out, cut(model, kFieldBytes - 1), cut(serial, kFieldBytes - 1),
                              mfc ? "MFCFactoryCal/" : "FactoryCal/");
    } catch (const fs::filesystem_error& e) {
        KVX_LOG(LOG_ERROR, "errorGetCachingDirectoryBoost: %s", e.what());
        return errorGetCachingDirectoryBoost;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "errorGetCachingDirectoryStd: %s", e.what());
        return errorGetCachingDirectoryStd;
    } catch (...) {
        return errorGetCachingDirectoryGen;
    }
}

}  // namespace KVX_API
