#pragma once
// A flash file system over one area of a FlashDevice, mirrored into the area's folder of
// the calibration cache. Reads are served from the mirror; additions are held in memory
// until they reach flash at commit, appended into erased pages, and only then go to the
// mirror, so the mirror never holds what flash does not. Until then an addition has a disk
// copy of its own in this object's folder for uncommitted additions (inside the mirror
// folder, named longer than any mirror file), whose path is handed out; the folder goes
// with the held additions (table reset, destruction) and a dead process's at the next mount.
// A generation identifier in the flash header, replaced at every commit, tells every
// process when its copy is stale.
//
// Every public operation holds the cross-process mutex CVN_USB_CAPTURE_FLASH.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/flash/CalibrationCache.hpp"
#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashTableOfContents.hpp"

namespace KVX_API {

class FlashFileSystem {
public:
    static constexpr const char* kIndexFileName = "CacheIndex";
    static constexpr std::size_t kMirrorNameChars = 30;
    static constexpr std::size_t kMaxNameChars = flash::kNameBytes - 1;

    FlashFileSystem(FlashDevice& device, std::uint32_t startKiB, std::uint32_t sizeKiB);
    ~FlashFileSystem();
    FlashFileSystem(const FlashFileSystem&) = delete;
    FlashFileSystem& operator=(const FlashFileSystem&) = delete;

    ReturnStatus Mount(const std::string& model, const std::string& serial, bool format);

    ReturnStatus AddFile(const std::filesystem::path& source, const char* name, bool commit);
    ReturnStatus AddFileFromMemoryBuffer(const std::uint8_t* data, std::uint32_t size, const char* name, bool commit);
    ReturnStatus RetrieveFile(const std::filesystem::path& destination, const char* name);
    ReturnStatus RetrieveFileToMemoryBuffer(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* length,
                                            const char* name);
    ReturnStatus RetrievePathToFlashFile(wchar_t* destination, std::int32_t capacity, const char* name);
    ReturnStatus RetrievePathToFlashFile(std::filesystem::path& destination, const char* name);
    // A name starting with "*" removes by pattern (commit then always happens).
    ReturnStatus RemoveFile(const char* name, bool commit);
    // "*text" removes every file whose lower-cased name contains text; "*text~except"
    // keeps those that also contain except.
    ReturnStatus RemoveFiles(const char* pattern);
    ReturnStatus ExistFile(const char* name, bool* exists);
    ReturnStatus GetFileList(char* buffer, std::int32_t size);
    ReturnStatus Archive(const std::filesystem::path& folder, const std::vector<std::string>& expected,
                         std::string& missing);
    ReturnStatus Commit();

    // A flash file name fit to become a mirror file name.
    static bool SafeName(const char* name);

    bool IsMounted() const { return mounted_; }
    FlashDevice& Device() { return device_; }
    const FlashTableOfContents& Table() const { return toc_; }
    const std::uint8_t* HeaderImage() const { return image_.data(); }
    std::uint32_t FirstPage() const { return firstPage_; }
    std::uint32_t DataPages() const { return dataPages_; }

private:
    void ResetHeader();
    ReturnStatus GetCachePath(std::filesystem::path& out);
    ReturnStatus Sync(bool forceFormat, bool formatWhenInvalid, bool requireMounted);
    ReturnStatus ReadFlashGenerationId(std::uint8_t* id);
    ReturnStatus LoadCacheIndex();
    ReturnStatus SaveCacheIndex();
    ReturnStatus LoadFromFlash();
    bool TableConsistent() const;
    ReturnStatus CopyFileToCache(std::size_t index);
    ReturnStatus WriteCacheFile(const char* name, const std::uint8_t* data, std::uint32_t size, std::int64_t time);
    ReturnStatus ReadCacheFile(const char* name, std::uint32_t size, std::uint32_t crc);
    // A disk copy into the data buffer, checked against the table's size and CRC-32.
    ReturnStatus ReadDiskCopy(const std::filesystem::path& path, std::uint32_t size, std::uint32_t crc);
    // The disk copy of an addition not yet committed, by its lower-cased name (the folder
    // made when missing).
    ReturnStatus WriteUncommittedCopy(const std::string& key, const std::vector<std::uint8_t>& data);
    std::filesystem::path UncommittedCopyPath(const std::string& key) const;
    void RemoveUncommittedCopies();
    bool HasUncommittedFolder();
    // Folders of uncommitted copies that processes which ended without a disconnect left.
    void RemoveDeadProcessesCopies(const std::filesystem::path& folder);
    // A file's data into the data buffer: an uncommitted addition's, else the mirror's.
    ReturnStatus ReadFileData(const char* name, std::uint32_t size, std::uint32_t crc);
    ReturnStatus MirrorCommittedAdditions();
    ReturnStatus WriteDirtyFiles();
    ReturnStatus Format(bool reset);
    ReturnStatus Pack();
    ReturnStatus RemoveEntry(std::size_t index);
    std::filesystem::path MirrorPath(const std::filesystem::path& folder, const char* name) const;

    std::uint8_t* header() { return image_.data(); }
    const std::uint8_t* header() const { return image_.data(); }
    std::uint8_t* table() { return image_.data() + flash::kPageSize; }
    std::uint32_t hget(std::size_t off) const { return flash::getU32(header() + off); }
    void hset(std::size_t off, std::uint32_t v) { flash::putU32(header() + off, v); }

    std::array<std::uint8_t, flash::kReservedBytes> image_ {};
    std::string model_;
    std::string serial_;
    bool mounted_ = false;
    bool tableLoaded_ = false;
    bool dirty_ = false;
    bool readBackFailed_ = false;  // the last commit stopped at a file that did not read back
    std::uint32_t firstPage_;
    std::uint32_t numPages_;
    std::uint32_t firstSubsector_;
    std::uint32_t numSubsectors_;
    std::uint32_t dataPages_;
    FlashDevice& device_;
    CalibrationCache cache_;
    std::vector<std::uint8_t> data_;
    bool cacheKnown_ = false;
    std::int64_t cacheTime_ = 0;
    std::filesystem::path cachePath_;
    FlashTableOfContents toc_;
    // Data of additions not yet committed, by lower-cased name.
    std::map<std::string, std::vector<std::uint8_t>> uncommitted_;
    // Their disk copies' folder (empty until the first is written) and its name's number,
    // one per object of the process.
    std::filesystem::path uncommittedFolder_;
    pid_t uncommittedOwner_ = 0;
    const std::uint32_t objectSerial_;
};

}  // namespace KVX_API
