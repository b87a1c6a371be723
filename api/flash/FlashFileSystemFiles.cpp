// File operations of the flash file system: add, retrieve, remove, list and archive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/flash/FlashFileSystem.hpp"
#include "api/flash/FlashLocks.hpp"
#include "toolbelt/Log.hpp"
#include "api/status/StatusText.hpp"
#include "platform/file_io.hpp"
#include "toolbelt/StringConversions.hpp"
#include "toolbelt/ZipFile.hpp"

namespace fs = std::filesystem;

namespace KVX_API {

using namespace flash;

namespace {
bool empty(const char* s) { return !s || !*s; }
}  // namespace

// Takes the entry out of the table in memory only; its bytes stay in flash and nextFreePage does
// not move back. Removing a 3-page file from 10 live and 2 discarded pages gives 7 live and 5
// discarded, and only Pack makes those pages writable again.
ReturnStatus FlashFileSystem::RemoveEntry(std::size_t index)
{
    const FlashFileEntry* e = toc_.Entry(index);
    if (!e)
        return errorFlashFileSystemIndexNotFound;
    std::uint32_t pages = pagesFor(e->size);
    hset(hdr::discardedPages, hget(hdr::discardedPages) + pages);
    // The minimum keeps the unsigned counter from wrapping below zero if it disagrees with the
    // entry.
    hset(hdr::livePages, hget(hdr::livePages) - std::min(pages, hget(hdr::livePages)));
    hset(hdr::files, hget(hdr::files) - (hget(hdr::files) ? 1 : 0));
    // Indexes start at 1, the container at 0. Erasing moves later entries down by one and leaves
    // `e` unusable, so the page count is taken before this.
    toc_.Entries().erase(toc_.Entries().begin() + static_cast<std::ptrdiff_t>(index - 1));
    dirty_ = true;
    return noError;
}

// Replaces or adds one file: checks the request, drops an entry of the same name, finds room,
// holds the data in memory and appends a table entry. The data reaches flash only through Commit,
// here or in a later call. With commit false, the addition stays readable through this object
// until then.
ReturnStatus FlashFileSystem::AddFileFromMemoryBuffer(const std::uint8_t* data, std::uint32_t size, const char* name,
                                                      bool commit)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "AddFileFromMemoryBuffer");
    if (!SafeName(name) || !data)
        return errorFlashFileSystemBadArgument;
    // Compared in 64 bits so the capacity cannot overflow. This limit also makes every accepted
    // file fit data_, which ReadFileData relies on.
    if (size == 0 || std::uint64_t(size) > std::uint64_t(dataPages_) * kPageSize)
        return errorFlashFileSystemUnsupportedFileSize;
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;

    // Two names that share their first 30 characters would share one mirror file.
    for (const auto& e : toc_.Entries())
        if (!namesEqual(e.name, name) && std::strncmp(e.name, name, kMirrorNameChars) == 0)
            return errorFlashFileSystemBadArgument;

    // Done before the room is measured, so the pages of the replaced file no longer count as live
    // and a full table can still take a new version of a file it has.
    if (std::size_t i = toc_.FindIndex(name))
        if (ReturnStatus st = RemoveEntry(i); st != noError)
            return st;

    std::uint32_t pages = pagesFor(size);
    // Live pages decide whether the file can fit at all; nextFreePage decides whether it fits now.
    // With 100 data pages, 60 live and the next free at 95, a file of 20 passes the first test (40
    // left) but not the second (5 left). Pack then moves the next free page to 60 and the file
    // fits.
    if (pages > dataPages_ - hget(hdr::livePages))
        return errorFlashFileSystemInsufficentSpace;
    if (pages > dataPages_ - hget(hdr::nextFreePage)) {
        // Pack ends in a commit, so changes waiting from earlier calls reach flash here even when
        // commit is false.
        if (ReturnStatus st = Pack(); st != noError)
            return st;
        if (pages > dataPages_ - hget(hdr::nextFreePage))
            return errorFlashFileSystemInconsistentState;
    }
    if (toc_.Count() >= kMaxFiles)
        return errorFlashFileSystemTooManyFiles;

    std::uint32_t crc = crc32(data, size);
    std::int64_t now = flashNow();
    // The mirror keeps the committed file until flash holds this one; until then the
    // addition is read from memory, and its path leads to a disk copy of its own.
    const std::string key = toLowerAscii(name);
    try {
        uncommitted_[key].assign(data, data + size);
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    // Only an addition that stays uncommitted needs its own disk copy; a commit puts the file in
    // the mirror. The copy is made before the table entry, so a failure here leaves no entry
    // without a copy.
    if (!commit)
        if (ReturnStatus st = WriteUncommittedCopy(key, uncommitted_[key]); st != noError) {
            uncommitted_.erase(key);
            return st;
        }
    // Each round puts the file at the next free page. If 3 pages at page 40 do not read back, the
    // entry is removed, the next free page stays at 43 and the second round writes there. The loop
    // ends with success, with another kind of error, or when the remaining pages are too few.
    for (;;) {
        toc_.AddEntry(now, size, crc, name, hget(hdr::nextFreePage), true);
        hset(hdr::files, hget(hdr::files) + 1);
        hset(hdr::nextFreePage, hget(hdr::nextFreePage) + pages);
        hset(hdr::livePages, hget(hdr::livePages) + pages);
        putU64(header() + hdr::bytesAdded, getU64(header() + hdr::bytesAdded) + size);
        dirty_ = true;
        if (!commit)
            break;
        const ReturnStatus st = Commit();
        if (st == noError)
            break;
        // Commit clears this flag at its start, so it speaks only of the call just made.
        if (!readBackFailed_)
            return st;
        // The pages did not take the file (free pages that were not erased): they stay
        // discarded until the next pack and the file goes to the pages after them. The
        // table on flash was not touched.
        KVX_LOG(LOG_FFS, "FFS skipping %d pages that do not program for %s", static_cast<int>(pages), name);
        if (ReturnStatus removed = RemoveEntry(toc_.FindIndex(name)); removed != noError)
            return removed;
        if (pages > dataPages_ - hget(hdr::nextFreePage)) {
            // No room left: the add fails and the table of flash is taken up again, with
            // every file that was there.
            Sync(false, false, true);
            return errorFlashWriteFailure;
        }
    }
    KVX_LOG(LOG_FFS, "FFS Added file: %s, committed: %s", name, commit ? "YES" : "NO");
    return noError;
}

// Reads the source into memory and hands it to AddFileFromMemoryBuffer, which checks the name and
// does the rest. Exceptions from the file system or from allocation become an error code here.
ReturnStatus FlashFileSystem::AddFile(const fs::path& source, const char* name, bool commit)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "AddFile");
    if (empty(name) || source.empty())
        return errorFlashFileSystemBadArgument;
    try {
        std::error_code ec;
        if (!fs::exists(source, ec))
            return errorFlashFileSystemImportFileNotFound;
        const std::uint64_t capacity = std::uint64_t(dataPages_) * kPageSize;
        auto size = fs::file_size(source, ec);
        if (ec)
            return errorFlashFileSystemImportFileReadError;
        // Refuses an oversized file before any of it is read. The read below has the same limit,
        // since the file can grow in between.
        if (size > capacity)
            return errorFlashFileSystemUnsupportedFileSize;
        // A regular file only: a FIFO in its place is refused, not waited on.
        const kvx::platform::FileBytes file =
            kvx::platform::readRegularFile(source, static_cast<std::size_t>(capacity), kvx::platform::Links::Followed);
        if (file.result != kvx::platform::FileBytes::Read)
            return errorFlashFileSystemImportFileReadError;
        const std::vector<std::uint8_t> bytes(file.bytes.begin(), file.bytes.end());
        // Counted again from the bytes read, because the file may have changed since its size was
        // asked.
        size = bytes.size();
        // data() of an empty vector may be null, which would be reported as a bad argument. A
        // valid pointer lets an empty file get the error for an unsupported size instead.
        static const std::uint8_t none = 0;
        return AddFileFromMemoryBuffer(bytes.empty() ? &none : bytes.data(), static_cast<std::uint32_t>(size), name,
                                       commit);
    } catch (...) {
        return errorFlashFileSystemImportFileError;
    }
}

// Syncs, finds the entry and goes through ReadFileData, so the caller gets bytes that match the
// table's size and checksum. `length` may be null and is written only on success; a buffer that is
// too small gets an error without the size needed.
ReturnStatus FlashFileSystem::RetrieveFileToMemoryBuffer(std::uint8_t* buffer, std::uint32_t bufferSize,
                                                         std::uint32_t* length, const char* name)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RetrieveFileToMemoryBuffer");
    if (!buffer || empty(name))
        return errorFlashFileSystemBadArgument;
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;
    std::size_t i = toc_.FindIndex(name);
    if (!i)
        return errorFlashFileSystemFileNotFoundError;
    const FlashFileEntry e = *toc_.Entry(i);
    if (e.size > bufferSize)
        return errorFlashFileSystemReadBufferTooSmall;
    if (ReturnStatus st = ReadFileData(e.name, e.size, e.crc); st != noError)
        return st;
    // RetrieveFile passes data_ itself as the buffer; memcpy must not be given overlapping ranges,
    // so the copy is skipped then.
    if (buffer != data_.data())
        std::memcpy(buffer, data_.data(), e.size);
    if (length)
        *length = e.size;
    return noError;
}

ReturnStatus FlashFileSystem::RetrieveFile(const fs::path& destination, const char* name)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RetrieveFile");
    if (destination.empty() || empty(name))
        return errorFlashFileSystemBadArgument;
    std::uint32_t length = 0;
    // Uses data_ as the target to save a second buffer. The mutex stays held until the file is
    // written, so no other operation can overwrite data_ in between.
    if (ReturnStatus st =
            RetrieveFileToMemoryBuffer(data_.data(), static_cast<std::uint32_t>(data_.size()), &length, name);
        st != noError)
        return st;
    // Opened only after the data has been read and checked, because O_TRUNC empties an existing
    // file: a failed retrieval leaves the destination as it was.
    const int fd =
        kvx::platform::openRegularFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0644, kvx::platform::Links::Followed);
    if (fd < 0)
        return errorFlashFileSystemCreateFile;
    const bool written = kvx::platform::writeFully(fd, data_.data(), length);
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Its own result counts too, as some write errors show up only there.
    if (::close(fd) != 0 || !written)
        return errorFlashFileSystemCreateFile;
    return noError;
}

// Gives the path of a disk copy that matches the table entry: the object's own copy for a pending
// addition, otherwise the mirror file. It works from the table in memory without a Sync of its
// own; Archive syncs first and then calls this for each entry. Checking a copy reads it into
// data_, so earlier contents are lost.
ReturnStatus FlashFileSystem::RetrievePathToFlashFile(fs::path& destination, const char* name)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RetrievePathToFlashFile");
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    if (empty(name))
        return errorFlashFileSystemBadArgument;
    std::size_t i = toc_.FindIndex(name);
    if (!i)
        return errorFlashFileSystemReadFileMissing;
    const FlashFileEntry e = *toc_.Entry(i);
    if (!SafeName(e.name))
        return errorFlashFileSystemReadFileMissing;
    // An addition not yet committed: its own copy, made again if something removed it.
    const std::string key = toLowerAscii(e.name);
    if (const auto held = uncommitted_.find(key);
        held != uncommitted_.end() && held->second.size() == e.size && crc32(held->second.data(), e.size) == e.crc) {
        // The folder test must come first: it drops a path inherited through fork, and without a
        // folder there is no copy to read.
        if (!HasUncommittedFolder() || ReadDiskCopy(UncommittedCopyPath(key), e.size, e.crc) != noError)
            if (ReturnStatus st = WriteUncommittedCopy(key, held->second); st != noError)
                return st;
        // This path is good only while the addition is pending. Commit deletes the copy once the
        // mirror has the file, so callers must ask again after a commit.
        destination = UncommittedCopyPath(key);
        return noError;
    }
    fs::path folder;
    if (ReturnStatus st = GetCachePath(folder); st != noError)
        return st;
    // Hand out only a mirror that still matches the table.
    if (ReturnStatus st = ReadCacheFile(e.name, e.size, e.crc); st != noError)
        return st;
    destination = MirrorPath(folder, e.name);
    return noError;
}

ReturnStatus FlashFileSystem::RetrievePathToFlashFile(wchar_t* destination, std::int32_t capacity, const char* name)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RetrievePathToFlashFile");
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    if (!destination || empty(name))
        return errorFlashFileSystemBadArgument;
    fs::path p;
    if (ReturnStatus st = RetrievePathToFlashFile(p, name); st != noError)
        return st;
    std::wstring w;
    try {
        w = string2wstring(p.string());
    } catch (...) {
        return errorFlashFileSystemBadArgument;
    }
    // Capacity counts wide characters, not bytes. The test leaves some spare room: a path of 10
    // characters needs a capacity of at least 13, though 11 are written with the terminator.
    // Widening to 64 bits keeps the sum from overflowing.
    if (capacity < 0 || static_cast<std::int64_t>(w.size()) + 2 >= capacity)
        return errorBufferLengthTooSmall;
    std::wmemcpy(destination, w.c_str(), w.size() + 1);
    return noError;
}

ReturnStatus FlashFileSystem::RemoveFile(const char* name, bool commit)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RemoveFile");
    if (empty(name))
        return errorFlashFileSystemBadArgument;
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    // Brings the table up to date before the name is looked up, so a file that another process has
    // just committed can be removed as well.
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;
    if (name[0] == '*')
        return RemoveFiles(name);
    std::size_t i = toc_.FindIndex(name);
    if (!i)
        return errorFlashFileSystemFileNotFoundError;
    // Changes only the table in memory. Without a commit the file is still in flash, and it comes
    // back if another process commits first and Sync reloads the table.
    if (ReturnStatus st = RemoveEntry(i); st != noError)
        return st;
    if (commit)
        return Commit();
    return noError;
}

ReturnStatus FlashFileSystem::RemoveFiles(const char* pattern)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "RemoveFiles");
    // The length is measured with a limit of 101, so a pattern of up to 100 characters passes and
    // a longer one is not read to its end.
    if (empty(pattern) || pattern[0] != '*' || strnlen(pattern, 101) > 100)
        return errorFlashFileSystemBadArgument;
    std::string p = toLowerAscii(pattern);
    std::string match = p, except;
    bool hasExcept = false;
    // "*Cal~old" becomes match "cal" and except "old". Only the first tilde splits, and "*cal~"
    // has no exception. A lone "*" leaves an empty match, which is found in every name, so it
    // removes all files; "*~keep" removes all but those containing "keep".
    if (auto tilde = p.find('~'); tilde != std::string::npos) {
        match = p.substr(0, tilde);
        except = p.substr(tilde + 1);
        hasExcept = !except.empty();
    }
    match.erase(0, 1);  // the leading '*'
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;
    if (hasExcept)
        KVX_LOG(LOG_ALL_BUT_ERROR, "FlashFileSystem::RemoveFiles(%s)  pattern: %s, except: %s", pattern, match.c_str(),
                except.c_str());
    else
        KVX_LOG(LOG_ALL_BUT_ERROR, "FlashFileSystem::RemoveFiles(%s)", pattern);

    // Names are collected first because each removal shifts the indexes of the entries after it,
    // and a removal in the scan would skip files.
    std::vector<std::string> doomed;
    for (std::size_t i = 1; i <= toc_.Count(); ++i) {
        const FlashFileEntry* e = toc_.Entry(i);
        if (!e) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::RemoveFiles(%s) -- error %s (%d) unable to get filename for index %d",
                    pattern, statusText(errorFlashFileSystemIndexNotFound),
                    static_cast<int>(errorFlashFileSystemIndexNotFound), static_cast<int>(i));
            return errorFlashFileSystemIndexNotFound;
        }
        std::string n = toLowerAscii(e->name);
        if (n.find(match) == std::string::npos) {
            KVX_LOG(LOG_ALL_BUT_ERROR, "FFS skip delete: %s", n.c_str());
        } else if (hasExcept && n.find(except) != std::string::npos) {
            KVX_LOG(LOG_ALL_BUT_ERROR, "FFS skip delete: %s  <--- matched exception", n.c_str());
        } else {
            KVX_LOG(LOG_ALL_BUT_ERROR, "FFS to delete: %s", n.c_str());
            doomed.push_back(n);
        }
    }
    // Every file is removed with a commit of its own. If one fails, the loop stops, those before
    // it are already gone from flash and the rest remain. The names are lower-cased here, so this
    // relies on the table lookup ignoring case.
    for (const auto& n : doomed) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "FFS removing file: %s", n.c_str());
        if (ReturnStatus st = RemoveFile(n.c_str(), true); st != noError) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::RemoveFiles(%s) -- error %s (%d) removing: %s", pattern,
                    statusText(st), static_cast<int>(st), n.c_str());
            return st;
        }
        KVX_LOG(LOG_ALL_BUT_ERROR, "FFS file removed: %s", n.c_str());
    }
    return noError;
}

// A file that is absent is not an error: the call succeeds and sets `exists` to false. On any
// error `exists` is left unwritten, so check the status first.
ReturnStatus FlashFileSystem::ExistFile(const char* name, bool* exists)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "ExistFile");
    if (empty(name) || !exists)
        return errorFlashFileSystemBadArgument;
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;
    std::uint32_t size = 0, crc = 0, page = 0;
    std::int64_t time = 0;
    *exists = toc_.Find(name, size, time, crc, page) != 0;
    if (*exists)
        KVX_LOG(LOG_FFS, "FlashFileSystem::ExistFile(%s) -- exists, size %d", name, static_cast<int>(size));
    else
        KVX_LOG(LOG_FFS, "FlashFileSystem::ExistFile(%s) -- does not exist", name);
    return noError;
}

ReturnStatus FlashFileSystem::GetFileList(char* buffer, std::int32_t size)
{
    ScopedGlobalMutex hold(FlashCaptureMutex(), "GetFileList");
    if (!buffer || size < 200)
        return errorFlashFileSystemBadArgument;
    if (!mounted_)
        return errorFlashFileSystemNotMounted;
    if (ReturnStatus st = Sync(false, false, true); st != noError)
        return st;
    // Writes the first line, for the root, with the creation time from the header. The minimum of
    // 200 bytes checked above leaves room for it.
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s|0|/\n",
                  formatFlashTimeLocal(getI64(header() + hdr::created)).c_str());
    if (ReturnStatus st = toc_.GetFileList(buffer, static_cast<std::uint32_t>(size)); st != noError)
        return st;
    std::size_t used = std::strlen(buffer);
    // The closing text is added only if more than 160 bytes remain, and is otherwise left out
    // whole. With a buffer of 400 it appears when at most 239 are used.
    if (used + 160 < static_cast<std::size_t>(size)) {
        // Available means everything not live, so it includes discarded pages that a pack would
        // win back: 100 data pages with 60 live and 10 discarded show 40 pages available, not 30.
        // The minimum keeps the subtraction from wrapping.
        std::uint64_t available = std::uint64_t(kPageSize) * (dataPages_ - std::min(dataPages_, hget(hdr::livePages)));
        std::uint64_t discarded = std::uint64_t(kPageSize) * hget(hdr::discardedPages);
        std::snprintf(buffer + used, static_cast<std::size_t>(size) - used,
                      ", %d bytes available, %d bytes discarded)\n\nLast modification: %s\n",
                      static_cast<int>(available), static_cast<int>(discarded),
                      formatFlashTimeLocal(getI64(header() + hdr::modified)).c_str());
    }
    return noError;
}

// Writes a zip with every file of the table and an image of the whole flash device. Names in
// `expected` that are not in the table do not make it fail: they are listed in `missing`, one line
// each, so a caller must look at both the status and that text.
ReturnStatus FlashFileSystem::Archive(const fs::path& folder, const std::vector<std::string>& expected,
                                      std::string& missing)
{
    missing.clear();
    try {
        if (!fs::exists(folder)) {
            KVX_LOG(LOG_ERROR, "Archive directory %s does not exist", folder.c_str());
            return errorArchiveDirectoryNotFound;
        }
        if (!fs::is_directory(folder)) {
            KVX_LOG(LOG_ERROR, "Archive directory %s is not a directory", folder.c_str());
            return errorArchiveDirectoryNotWriteable;
        }
        // Held until the archive is finished, so no other process can commit between the sync, the
        // file copies and the flash image.
        ScopedGlobalMutex hold(FlashCaptureMutex(), "GetNumFiles");
        ReturnStatus st = mounted_ ? Sync(false, false, true) : errorFlashFileSystemNotMounted;
        if (st != noError) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive(%s) -- Unable to sync filesystem", folder.c_str());
            return st;
        }
        // Model and serial come from the instrument: only safe file-name characters.
        std::string stem = CalibrationCache::SafeComponent(model_) + "_" + CalibrationCache::SafeComponent(serial_);
        fs::path base = folder / stem;
        fs::path archive;
        // Tries the endings _0 to _99 and takes the first free one, so an existing archive is not
        // overwritten. symlink_status looks at the link itself, so a link that leads nowhere also
        // counts as taken.
        for (int i = 0; i < 100 && archive.empty(); ++i) {
            fs::path candidate = base.string() + "_" + std::to_string(i) + ".zip";
            if (!fs::exists(fs::symlink_status(candidate)))
                archive = candidate;
        }
        if (archive.empty()) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive(%s) -- Unable to generate output filename, base=%s",
                    folder.c_str(), base.c_str());
            return errorArchiveGenerateFilename;
        }
        KVX_LOG(LOG_FFS, "Archiving filesystem to %s", archive.c_str());
        ZipFile zip(archive.string(), true);
        std::vector<std::string> archived;
        for (std::size_t i = 1; i <= toc_.Count(); ++i) {
            const FlashFileEntry* e = toc_.Entry(i);
            if (!e) {
                KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive(%s) -- error %s (%d) unable to get filename for index %d",
                        folder.c_str(), statusText(errorFlashFileSystemIndexNotFound),
                        static_cast<int>(errorFlashFileSystemIndexNotFound), static_cast<int>(i));
                return errorFlashFileSystemIndexNotFound;
            }
            std::string name = e->name;
            fs::path path;
            // Goes through the path lookup so that pending additions are archived too, and so that
            // each disk copy is checked against the table before it is added.
            ReturnStatus pst = RetrievePathToFlashFile(path, name.c_str());
            if (pst != noError || !zip.Add(path.string(), name)) {
                KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive(%s) -- error %s (%d) unable to add %s to %s",
                        folder.c_str(), statusText(pst), static_cast<int>(pst), path.c_str(), archive.c_str());
                return errorArchiveWriteFile;
            }
            archived.push_back(name);
        }

        std::vector<std::uint8_t> image;
        try {
            // Sized for the whole device, not just this object's area; the read below starts at
            // page 0.
            image.resize(device_.SizeBytes());
        } catch (const std::bad_alloc&) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive() Unable to allocate flash device size, %d bytes",
                    static_cast<int>(device_.SizeBytes()));
            return errorBufferAllocFailed;
        }
        if ((st = device_.ReadBytes(0, image.data(), device_.SizeBytes())) != noError) {
            KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive(%s) -- error %s (%d) unable to read system flash",
                    folder.c_str(), statusText(st), static_cast<int>(st));
            return st;
        }
        // The image goes through a private temporary file that nobody else can swap.
        std::string tmpl = (fs::temp_directory_path() / "kvx-flash-image-XXXXXX").string();
        // mkstemp replaces the X characters in place, so tmpl must be writable and holds the real
        // name afterwards. The file is deleted right after zip.Add, which therefore has to have
        // read it by the time it returns.
        int fd = ::mkstemp(tmpl.data());
        if (fd >= 0) {
            const bool ok = kvx::platform::writeFully(fd, image.data(), image.size());
            ::close(fd);
            if (ok)
                zip.Add(tmpl, stem + ".bin");
            ::unlink(tmpl.c_str());
        }

        // Compares with namesEqual, the same test AddFileFromMemoryBuffer uses for names. An
        // expected "gain.cal" that was not archived adds the line "Missing gain.cal".
        for (const auto& want : expected) {
            bool found = false;
            for (const auto& have : archived)
                found = found || namesEqual(want.c_str(), have.c_str());
            if (!found)
                missing += "Missing " + want + "\n";
        }
        zip.Close();
        KVX_LOG(LOG_ALL_BUT_ERROR, "Finished archiving flash data");
        return noError;
    } catch (const fs::filesystem_error& e) {
        // This handler must stay ahead of the one for std::exception, from which filesystem_error
        // derives, or its separate error code would never be returned.
        KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive() boost %s", e.what());
        return errorArchiveBoost;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive() std %s", e.what());
        return errorArchiveStd;
    } catch (...) {
        KVX_LOG(LOG_ERROR, "FlashFileSystem::Archive() error");
        return errorArchiveGeneric;
    }
}

}  // namespace KVX_API
