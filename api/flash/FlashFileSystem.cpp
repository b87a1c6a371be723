/*
 * Keeps a table of files in flash and a checked copy of it, with the files' data, on disk. Calls
 * go through a sync step that compares the generation id in flash with the one in memory: a match
 * keeps the table in memory, pending changes included, and a mismatch reloads it and rewrites the
 * mirror. Commit writes file data first, then the table, then the header, and updates the disk
 * copies after flash. One data buffer is shared by the read and copy steps, so each call
 * overwrites what the one before left there. Mounting has to come first, because it sets the model
 * and serial that choose the cache folder.
 */
#include "api/flash/FlashFileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "api/flash/FlashLocks.hpp"
#include "toolbelt/Log.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "api/status/StatusText.hpp"

namespace fs = std::filesystem;

namespace KVX_API {

using namespace flash;

namespace {

// One day. GetCachePath compares whole seconds, so a folder looked up 23 hours ago (82800) is
// reused and one from 25 hours ago (90000) is looked up again.
constexpr std::int64_t kCachePathLifetimeSeconds = 86400;
// Folder of one object's uncommitted copies: this prefix, pid, "_", the object's number.
// Longer than any mirror file name, so never one of them.
constexpr std::string_view kUncommittedPrefix = ".uncommitted-additions-of-process.";
// The prefix has 34 characters against 30 for a mirror name. MirrorPath cuts names to 30, so no
// flash file name can produce this folder's name.
static_assert(kUncommittedPrefix.size() > FlashFileSystem::kMirrorNameChars);

// Gives each object in the process its own number, so two objects with the same pid and the same
// cache folder do not share, or delete, each other's uncommitted copies.
std::atomic<std::uint32_t> gObjectSerial {0};

// Writes a file in `folder` under a temporary name and renames it into place, so readers
// and other processes never see a half-written file and no link is followed.
// Answers `failure` for an I/O failure and errorUnableToSetFilePermissions when the access
// rights could not be set.
ReturnStatus replaceFile(const fs::path& target, const std::uint8_t* data, std::size_t size,
                         const std::int64_t* mtimeSeconds, ReturnStatus failure)
{
    // mtimeSeconds may be null, which callers use for files whose time does not matter. It is
    // passed on as a pointer, so the caller's value must live until this call returns.
    kvx::platform::ReplaceOptions options;
    options.mtimeSeconds = mtimeSeconds;
    options.prepare = [](const fs::path& temporary) { return CalibrationCache::SetCacheFileAccess(temporary); };
    switch (kvx::platform::replaceFile(target, data, size, options)) {
    case kvx::platform::ReplaceResult::Replaced:
        return noError;
    case kvx::platform::ReplaceResult::PrepareFailed:
        return errorUnableToSetFilePermissions;
    case kvx::platform::ReplaceResult::CreateFailed:
    case kvx::platform::ReplaceResult::Failed:
        break;
    }
    return failure;
}

}  // namespace

// Sizes arrive in KiB and a subsector is 4 KiB; a remainder is dropped, so start 64 and size 130
// give first subsector 16 and 32 subsectors. Members are initialised in the order the class
// declares them: numPages_ must stay declared before dataPages_, and dataPages_ before data_. An
// area no larger than the reserved pages gets zero data pages, and then every add is refused for
// its size.
FlashFileSystem::FlashFileSystem(FlashDevice& device, std::uint32_t startKiB, std::uint32_t sizeKiB)
    : firstPage_(startKiB / 4 * kPagesPerSubsector),
      numPages_(sizeKiB / 4 * kPagesPerSubsector),
      firstSubsector_(startKiB / 4),
      numSubsectors_(sizeKiB / 4),
      dataPages_(numPages_ > kReservedPages ? numPages_ - kReservedPages : 0),
      device_(device),
      data_(std::size_t(dataPages_) * kPageSize),
      objectSerial_(gObjectSerial.fetch_add(1))
{
    device_.SetWriteProtection(firstSubsector_, firstPage_);
    ResetHeader();
}

// Additions not committed are lost at disconnect, their copies with them.
FlashFileSystem::~FlashFileSystem()
{
    // A destructor must not let an exception out. In a forked child the owner pid differs, so this
    // leaves the parent's folder alone.
    try {
        RemoveUncommittedCopies();
    } catch (...) {
        // A folder that cannot be removed now goes at a mount after this process has ended.
    }
}

bool FlashFileSystem::SafeName(const char* name)
{
    if (!name || !*name)
        return false;
    // Looks at one character more than allowed, which is enough to tell a name that is too long
    // without running on through an unterminated one.
    std::size_t n = strnlen(name, kMaxNameChars + 1);
    if (n > kMaxNameChars)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative,
    // fall below 0x20 and be refused. As written, names with UTF-8 bytes pass.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

fs::path FlashFileSystem::MirrorPath(const fs::path& folder, const char* name) const
{
    // Longer names are cut to 30 characters, so two names with the same first 30 would meet in one
    // file. AddFileFromMemoryBuffer refuses such a pair.
    return folder / std::string(name, strnlen(name, kMirrorNameChars));
}

// Puts the image in memory back to an empty, unloaded table. Held additions and their disk copies
// go too, so calling this drops every change not yet committed. It also forgets the cache folder
// and clears dirty_, so a caller that wants the empty table written must set dirty_ afterwards, as
// Format does.
void FlashFileSystem::ResetHeader()
{
    std::memset(header(), 0xFF, kPageSize);
    std::memset(table(), 0xFF, kTableAreaBytes);
    hset(hdr::marker, kHeaderMarker);
    hset(24, 256);
    hset(28, 0);
    hset(hdr::area, device_.Area());
    for (std::size_t off = 56; off <= 68; off += 4)
        hset(off, 0);
    hset(hdr::reservedPages, kReservedPages);
    hset(hdr::reservedBytes, kReservedBytes);
    hset(hdr::dataPages, dataPages_);
    hset(hdr::pageSize, kPageSize);
    hset(hdr::files, 0);
    hset(92, 256);
    for (std::size_t off = 104; off <= 116; off += 4)
        hset(off, 0);
    hset(120, 4096);
    hset(124, 0);
    hset(128, 0);
    toc_.Clear();
    uncommitted_.clear();
    RemoveUncommittedCopies();
    tableLoaded_ = false;
    dirty_ = false;
    cacheKnown_ = false;
}

// Returns the remembered folder while it is less than a day old, otherwise asks the calibration
// cache again. On failure neither `out` nor the remembered folder changes. Mount and ResetHeader
// clear cacheKnown_ to force a new lookup.
ReturnStatus FlashFileSystem::GetCachePath(fs::path& out)
{
    std::int64_t now = flashNow();
    if (cacheKnown_ && (now - cacheTime_) / kMicrosPerSecond < kCachePathLifetimeSeconds) {
        out = cachePath_;
        return noError;
    }
    fs::path p;
    if (ReturnStatus st = cache_.GetCachingDirectory(p, model_, serial_, device_.Area() == 1); st != noError)
        return st;
    cachePath_ = p;
    cacheTime_ = now;
    cacheKnown_ = true;
    out = p;
    return noError;
}

// Reads only the header page, into a local buffer, so the table in memory stays untouched while
// Sync decides whether it is stale. `id` must have room for hdr::generationSize bytes. An invalid
// header gets its own error, because Sync may format on that one but not on a failed read.
ReturnStatus FlashFileSystem::ReadFlashGenerationId(std::uint8_t* id)
{
    if (firstPage_ >= device_.NumPages())
        return errorFlashFileSystemOutOfRange;
    std::array<std::uint8_t, kPageSize> page;
    if (ReturnStatus st = device_.ReadPage(firstPage_, page.data()); st != noError)
        return st;
    if (!headerValid(page.data()))
        return errorInconsistentFileSystem;
    std::memcpy(id, page.data() + hdr::generation, hdr::generationSize);
    return noError;
}

// Header and table come from flash or from a file other processes can write: every
// number used for sizes and positions is checked against this area's own geometry.
bool FlashFileSystem::TableConsistent() const
{
    std::uint32_t files = hget(hdr::files), length = hget(hdr::tableLength);
    if (hget(hdr::reservedPages) != kReservedPages || hget(hdr::pageSize) != kPageSize ||
        hget(hdr::dataPages) != dataPages_)
        return false;
    // The file count is bounded first, so the product cannot overflow and the length is limited
    // before it is used as a read size.
    if (files > kMaxFiles || length != files * kEntrySize)
        return false;
    // With these counters no larger than dataPages_, the unsigned subtractions in
    // AddFileFromMemoryBuffer, such as dataPages_ - nextFreePage, cannot wrap round.
    if (hget(hdr::nextFreePage) > dataPages_ || hget(hdr::livePages) > dataPages_ ||
        hget(hdr::discardedPages) > dataPages_)
        return false;
    return true;
}

ReturnStatus FlashFileSystem::LoadCacheIndex()
{
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError)
        return st;
    // A missing index is no error: tableLoaded_ stays false and Sync then loads the table from
    // flash.
    int fd = kvx::platform::openRegularFile(folder / kIndexFileName, O_RDONLY);
    if (fd < 0)
        return noError;
    // The order of the tests matters: the table length is taken from the header only after the
    // header has proved valid and consistent, and the checksum is computed only over a table that
    // was read in full.
    bool ok = kvx::platform::readFully(fd, header(), kPageSize) && headerValid(header()) && TableConsistent();
    std::uint32_t length = ok ? hget(hdr::tableLength) : 0;
    ok = ok && kvx::platform::readFully(fd, table(), length) && crc32(table(), length) == hget(hdr::tableCrc);
    ::close(fd);
    fs::path keep = cachePath_;
    std::int64_t keepTime = cacheTime_;
    if (ok && toc_.Deserialize(table(), length)) {
        tableLoaded_ = true;
        return noError;
    }
    // The failed attempt may have left part of the file in the header and table, so both are
    // cleared. The reset also forgets the cache folder, which is why path and time were kept
    // aside.
    ResetHeader();
    // The folder stays known: only the index was unusable.
    cachePath_ = keep;
    cacheTime_ = keepTime;
    cacheKnown_ = true;
    return noError;
}

ReturnStatus FlashFileSystem::SaveCacheIndex()
{
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError)
        return st;
    // The index file has the same layout as the reserved start of the area: the header page, then
    // the table area. The header must already be sealed when this runs, or LoadCacheIndex will
    // reject the file. Commit seals it first, and a header loaded from flash has passed the
    // validity check.
    std::vector<std::uint8_t> bytes(header(), header() + kPageSize + kTableAreaBytes);
    return replaceFile(folder / kIndexFileName, bytes.data(), bytes.size(), nullptr,
                       errorFlashFileSystemCreateCacheIndex);
}

// Loads header and table into memory and checks each before the next step relies on it. Every
// failure resets the image, so a half-loaded table is never left behind.
ReturnStatus FlashFileSystem::LoadFromFlash()
{
    if (ReturnStatus st = device_.ReadBytes(firstPage_, header(), kPageSize); st != noError) {
        ResetHeader();
        return st;
    }
    if (!headerValid(header()) || !TableConsistent()) {
        ResetHeader();
        return errorInconsistentFileSystem;
    }
    std::uint32_t length = hget(hdr::tableLength);
    if (ReturnStatus st = device_.ReadBytes(firstPage_ + 1, table(), length); st != noError) {
        ResetHeader();
        return st;
    }
    if (crc32(table(), length) != hget(hdr::tableCrc) || !toc_.Deserialize(table(), length)) {
        ResetHeader();
        return errorInconsistentFileSystem;
    }
    // Every file must lie inside the data area.
    for (const auto& e : toc_.Entries()) {
        // The sum is made in 64 bits so that a huge first page cannot wrap to a small number. With
        // 1000 data pages, a file of 3 pages at page 998 would end at 1001 and the whole table is
        // refused.
        if (e.size == 0 || std::uint64_t(e.firstPage) + pagesFor(e.size) > dataPages_) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem: entry %s (page %u, %u bytes) lies outside the data area", e.name,
                    e.firstPage, e.size);
            ResetHeader();
            return errorInconsistentFileSystem;
        }
    }
    tableLoaded_ = true;
    return noError;
}

ReturnStatus FlashFileSystem::CopyFileToCache(std::size_t index)
{
    const FlashFileEntry* e = toc_.Entry(index);
    if (!e)
        return errorFlashFileSystemIndexNotFound;
    // Returns success without writing anything, so one unusable name does not stop a mount. The
    // file stays in the table but has no mirror copy, and Pack has to allow for that.
    if (!SafeName(e->name)) {
        KVX_LOG(LOG_ERROR, "FlashFileSystem: file name at index %d is not usable on disk, not mirrored",
                static_cast<int>(index));
        return noError;
    }
    // Table pages count from the start of the data area, so page 0 of the table is the first page
    // after the reserved ones.
    std::uint32_t physical = firstPage_ + kReservedPages + e->firstPage;
    if (ReturnStatus st = device_.ReadBytes(physical, data_.data(), e->size); st != noError)
        return st;
    // Checked before the mirror is touched: a bad read from flash must not replace a good mirror
    // file.
    if (crc32(data_.data(), e->size) != e->crc)
        return errorFlashFileSystemReadErrorCRC;
    return WriteCacheFile(e->name, data_.data(), e->size, e->time);
}

ReturnStatus FlashFileSystem::WriteCacheFile(const char* name, const std::uint8_t* data, std::uint32_t size,
                                             std::int64_t time)
{
    KVX_LOG(LOG_FFS, "Updating cache: %s", name);
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError)
        return st;
    std::int64_t secs = flashTimeToUnixSeconds(time);
    return replaceFile(MirrorPath(folder, name), data, size, &secs, errorFlashFileSystemCreateCachedDataFile);
}

ReturnStatus FlashFileSystem::ReadCacheFile(const char* name, std::uint32_t size, std::uint32_t crc)
{
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError)
        return st;
    return ReadDiskCopy(MirrorPath(folder, name), size, crc);
}

ReturnStatus FlashFileSystem::ReadDiskCopy(const fs::path& path, std::uint32_t size, std::uint32_t crc)
{
    // Entries loaded from the disk index have not been checked one by one, so this keeps a wrong
    // size from overrunning data_.
    if (size > data_.size())
        return errorFlashFileSystemReadFileMissing;
    int fd = kvx::platform::openRegularFile(path, O_RDONLY);
    if (fd < 0)
        return errorFlashFileSystemReadFileMissing;
    bool ok = kvx::platform::readFully(fd, data_.data(), size);
    ::close(fd);
    if (!ok)
        return errorFlashFileSystemReadFileMissing;
    if (crc32(data_.data(), size) != crc)
        return errorFlashFileSystemReadErrorCRC;
    return noError;
}

fs::path FlashFileSystem::UncommittedCopyPath(const std::string& key) const
{
    return MirrorPath(uncommittedFolder_, key.c_str());
}

// Not a plain query: in a forked child it forgets the inherited path, leaving the folder on disk
// to the parent. Call it before using uncommittedFolder_.
bool FlashFileSystem::HasUncommittedFolder()
{
    // A process forked from the one that made it makes its own.
    if (!uncommittedFolder_.empty() && uncommittedOwner_ != ::getpid())
        uncommittedFolder_.clear();
    return !uncommittedFolder_.empty();
}

ReturnStatus FlashFileSystem::WriteUncommittedCopy(const std::string& key, const std::vector<std::uint8_t>& data)
{
    if (!HasUncommittedFolder()) {
        fs::path folder;
        if (ReturnStatus st = GetCachePath(folder); st != noError)
            return st;
        // For pid 4711 and object 0 the name ends in "4711_0". RemoveDeadProcessesCopies takes the
        // pid back out of it, so the two must agree on the format.
        fs::path mine = folder /
            (std::string(kUncommittedPrefix) + std::to_string(::getpid()) + "_" + std::to_string(objectSerial_));
        if (ReturnStatus st = CalibrationCache::CreateCachePath(mine); st != noError)
            return st;
        // Remembered only once the folder exists, so a failed creation is tried again at the next
        // write.
        uncommittedFolder_ = std::move(mine);
        uncommittedOwner_ = ::getpid();
    }
    KVX_LOG(LOG_FFS, "Uncommitted copy: %s", key.c_str());
    return replaceFile(UncommittedCopyPath(key), data.data(), data.size(), nullptr,
                       errorFlashFileSystemCreateCachedDataFile);
}

void FlashFileSystem::RemoveUncommittedCopies()
{
    if (!HasUncommittedFolder())
        return;
    CalibrationCache::RemoveCachePath(uncommittedFolder_);
    uncommittedFolder_.clear();
}

void FlashFileSystem::RemoveDeadProcessesCopies(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kUncommittedPrefix, 0) != 0)
            continue;
        const std::string rest = name.substr(kUncommittedPrefix.size());
        const std::size_t cut = rest.find('_');
        // Accepts one to nine digits before the underscore, which fits a 32-bit pid. "4711_0"
        // passes with both positions at 4; "_0" has no pid, "47a1_0" has a letter at 2, and "4711"
        // has no underscore, so find gives npos, which is above 9.
        if (cut == 0 || cut > 9 || rest.find_first_not_of("0123456789") != cut)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, cut)));
        // Folders with this process's own pid stay, since another object here may be using them.
        if (pid != ::getpid() && kvx::platform::processGone(pid))
            CalibrationCache::RemoveCachePath(entry.path());
    }
}

ReturnStatus FlashFileSystem::ReadFileData(const char* name, std::uint32_t size, std::uint32_t crc)
{
    const auto held = uncommitted_.find(toLowerAscii(name));
    // An addition that a later change of the table left behind is not this entry's data.
    if (held == uncommitted_.end() || held->second.size() != size || crc32(held->second.data(), size) != crc)
        return ReadCacheFile(name, size, crc);
    // Fits, because AddFileFromMemoryBuffer accepts no file larger than the data area that data_
    // was sized for.
    std::memcpy(data_.data(), held->second.data(), size);
    return noError;
}

// Runs once flash holds the new table and moves held additions to the mirror. An addition whose
// entry was since removed or replaced no longer matches and is dropped without being mirrored. A
// failure does not stop the loop; the last one is returned.
ReturnStatus FlashFileSystem::MirrorCommittedAdditions()
{
    ReturnStatus result = noError;
    for (auto held = uncommitted_.begin(); held != uncommitted_.end();) {
        const FlashFileEntry* e = toc_.Entry(toc_.FindIndex(held->first.c_str()));
        ReturnStatus st = noError;
        if (e && e->size == held->second.size() && crc32(held->second.data(), e->size) == e->crc)
            st = WriteCacheFile(e->name, held->second.data(), e->size, e->time);
        // One the mirror did not take stays held, so this process still reads it.
        if (st == noError) {
            if (HasUncommittedFolder())
                ::unlink(UncommittedCopyPath(held->first).c_str());
            held = uncommitted_.erase(held);
        } else {
            result = st;
            ++held;
        }
    }
    if (uncommitted_.empty())
        RemoveUncommittedCopies();
    return result;
}

// Programs the data of every entry marked dirty into its pages and compares it with what flash
// gives back. It must run before the table is written, so that the table names only files known to
// be there.
ReturnStatus FlashFileSystem::WriteDirtyFiles()
{
    for (std::size_t i = 1; i <= toc_.Count(); ++i) {
        const FlashFileEntry* e = toc_.Entry(i);
        if (!e)
            return errorFlashFileSystemIndexNotFound;
        if (!e->dirty)
            continue;
        if (ReturnStatus st = ReadFileData(e->name, e->size, e->crc); st != noError)
            return st;
        std::uint32_t physical = firstPage_ + kReservedPages + e->firstPage;
        KVX_LOG(LOG_FFS, "Committing %s (%d bytes) starting at logical flash page %d, physical page %d", e->name,
                static_cast<int>(e->size), static_cast<int>(e->firstPage), static_cast<int>(physical));
        if (ReturnStatus st = device_.WriteBytes(physical, data_.data(), e->size); st != noError)
            return st;
        // Programming only clears bits: pages that were not erased keep some of what they
        // held. Only a file that reads back may be named by the table.
        std::vector<std::uint8_t> back(e->size);
        if (ReturnStatus st = device_.ReadBytes(physical, back.data(), e->size); st != noError)
            return st;
        if (std::memcmp(back.data(), data_.data(), e->size) != 0) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::Commit - %s does not read back from flash page %d", e->name,
                    static_cast<int>(physical));
            // Tells AddFileFromMemoryBuffer that these pages were at fault, so it may try the next
            // ones. Other errors leave the flag unset and are not retried.
            readBackFailed_ = true;
            return errorFlashWriteFailure;
        }
    }
    return noError;
}

ReturnStatus FlashFileSystem::Commit()
{
    // Callers such as AddFileFromMemoryBuffer already hold this mutex, so it has to let the thread
    // that holds it in again.
    ScopedGlobalMutex hold(FlashCaptureMutex(), "Commit");
    readBackFailed_ = false;
    if (!dirty_)
        return noError;
    static thread_local boost::uuids::random_generator uuidGen;
    boost::uuids::uuid id = uuidGen();
    // Replaced before anything is written. If writing the files then fails, the id in memory no
    // longer matches flash, and the next Sync drops this table and reloads the one on flash;
    // AddFileFromMemoryBuffer counts on that when it gives up.
    std::memcpy(header() + hdr::generation, id.data, hdr::generationSize);
    putI64(header() + hdr::modified, flashNow());
    hset(hdr::commitCounter, hget(hdr::commitCounter) + 1);

    if (ReturnStatus st = WriteDirtyFiles(); st != noError)
        return st;
    // From here until the header is written, flash has no valid header. The header goes last, so a
    // header that is valid stands for a table already written in full.
    if (ReturnStatus st = device_.EraseSubsectors(firstSubsector_, 1); st != noError)
        return st;
    std::uint32_t length = 0, crc = 0;
    toc_.Serialize(table(), length, crc);
    hset(hdr::tableLength, length);
    hset(hdr::tableCrc, crc);
    if (ReturnStatus st = device_.WriteBytes(firstPage_ + 1, table(), length); st != noError)
        return st;
    sealHeader(header());
    if (ReturnStatus st = device_.WritePage(firstPage_, header()); st != noError)
        return st;
    // If the process ends before this, the old index still carries the old generation id and the
    // next Sync reads flash instead.
    if (ReturnStatus st = SaveCacheIndex(); st != noError)
        return st;
    if (device_.IsFileBacked())
        if (ReturnStatus st = device_.SaveImage(); st != noError)
            return st;
    // Flash is complete at this point. A mirror failure is still returned, but the commit stands
    // and the data stays held in memory.
    dirty_ = false;
    return MirrorCommittedAdditions();
}

ReturnStatus FlashFileSystem::Format(bool reset)
{
    if (ReturnStatus st = device_.EraseSubsectors(firstSubsector_, numSubsectors_); st != noError)
        return st;
    if (reset) {
        ResetHeader();
        putI64(header() + hdr::created, flashNow());
    }
    // ResetHeader cleared this flag, and Commit returns at once without it, which would leave the
    // area erased and without a header.
    dirty_ = true;
    if (ReturnStatus st = Commit(); st != noError)
        return st;
    // Without this the Sync below would clear the fresh table and look for the index file. With
    // it, Sync just confirms that flash carries the new generation id.
    tableLoaded_ = true;
    return Sync(false, false, false);
}

ReturnStatus FlashFileSystem::Pack()
{
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    KVX_LOG(LOG_FFS, "Packing flash filesystem...");
    // Packing erases the whole area and rewrites every file from the disk mirror: each
    // mirror file must be present and intact first. A damaged one is refreshed from flash;
    // if that fails too, nothing is erased.
    for (std::size_t i = 1; i <= toc_.Count(); ++i) {
        const FlashFileEntry* e = toc_.Entry(i);
        if (!e)
            return errorFlashFileSystemIndexNotFound;
        if (ReadFileData(e->name, e->size, e->crc) == noError)
            continue;
        // A dirty entry has never reached its pages in flash, so there is nothing to refresh its
        // mirror from.
        if (ReturnStatus st = e->dirty ? errorFlashFileSystemReadFileMissing : CopyFileToCache(i); st != noError) {
            KVX_LOG(LOG_ERROR, "Packing flash filesystem: mirror of %s unusable (%d), flash left as it is", e->name,
                    static_cast<int>(st));
            return st;
        }
        // Read again even after a successful refresh, because CopyFileToCache also reports success
        // for a name it did not mirror. Such a file stops the pack here, before the erase.
        if (ReturnStatus st = ReadCacheFile(e->name, e->size, e->crc); st != noError)
            return st;
    }
    std::uint32_t total = 0;
    // Lays the files end to end in table order: sizes of 3, 1 and 4 pages get first pages 0, 3 and
    // 4, with 8 the next free one. Marking each dirty makes Commit write it again.
    for (auto& e : toc_.Entries()) {
        e.firstPage = total;
        e.dirty = 1;
        total += pagesFor(e.size);
    }
    toc_.DebugDump("after pack");
    if (total != hget(hdr::livePages))
        return errorFlashFileSystemInconsistentState;
    hset(hdr::nextFreePage, total);
    hset(hdr::discardedPages, 0);
    if (ReturnStatus st = device_.EraseSubsectors(firstSubsector_, numSubsectors_); st != noError)
        return st;
    dirty_ = true;
    if (ReturnStatus st = Commit(); st != noError)
        return st;
    tableLoaded_ = true;
    if (ReturnStatus st = Sync(false, false, false); st != noError)
        return st;
    KVX_LOG(LOG_FFS, "Packing flash filesystem - DONE");
    return noError;
}

// Brings the table in memory in line with flash. Mount, Format and Pack pass requireMounted as
// false; the file operations pass true.
ReturnStatus FlashFileSystem::Sync(bool forceFormat, bool formatWhenInvalid, bool requireMounted)
{
    if (requireMounted && !mounted_)
        return errorFlashFileSystemNotMounted;
    if (forceFormat)
        return Format(true);
    std::uint8_t id[hdr::generationSize];
    ReturnStatus st = ReadFlashGenerationId(id);
    // Formats only when the header was read and found invalid. A read error is returned instead,
    // so a device that does not answer is not erased.
    if (st == errorInconsistentFileSystem && formatWhenInvalid)
        return Format(true);
    if (st != noError)
        return st;
    if (!tableLoaded_) {
        ResetHeader();
        if ((st = LoadCacheIndex()) != noError)
            return st;
    }
    // Uncommitted changes do not alter the id in memory, so they survive this call for as long as
    // nobody else commits.
    if (tableLoaded_ && std::memcmp(id, header() + hdr::generation, sizeof id) == 0)
        return noError;
    ResetHeader();
    if ((st = LoadFromFlash()) != noError)
        return st;
    for (std::size_t i = 1; i <= toc_.Count(); ++i)
        if ((st = CopyFileToCache(i)) != noError)
            return st;
    // Saved after all files are mirrored: if copying stops part way, the index on disk still has
    // the old id and does not vouch for the new files.
    return SaveCacheIndex();
}

ReturnStatus FlashFileSystem::Mount(const std::string& model, const std::string& serial, bool format)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "Mount");
    model_ = model.substr(0, std::min<std::size_t>(model.size(), kNameBytes - 1));
    serial_ = serial.substr(0, std::min<std::size_t>(serial.size(), kNameBytes - 1));
    // The folder depends on model and serial, so one remembered from an earlier mount must not be
    // reused.
    cacheKnown_ = false;
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError) {
        KVX_LOG(LOG_ERROR, "FlashFileSystem::Mount(model=%s, serial=%s, fmt=%d) - GetCachePath returned %s (%d)",
                model_.c_str(), serial_.c_str(), format ? 1 : 0, statusText(st), static_cast<int>(st));
        return st;
    }
    RemoveDeadProcessesCopies(folder);
    ReturnStatus st = Sync(format, format, false);
    if (st == noError) {
        mounted_ = true;
        KVX_LOG(LOG_FFS, "FlashFileSystem::Mount(model=%s, serial=%s, fmt=%d) - success", model_.c_str(),
                serial_.c_str(), format ? 1 : 0);
        return noError;
    }
    ResetHeader();
    KVX_LOG(LOG_ERROR, "FlashFileSystem::Mount(model=%s, serial=%s, fmt=%d) - returned %s (%d)", model_.c_str(),
            serial_.c_str(), format ? 1 : 0, statusText(st), static_cast<int>(st));
    return st;
}

}  // namespace KVX_API
