#pragma once
// The on-disk calibration cache: one folder per instrument and flash area under the
// all-users data folder, the recently-used list "MRU.bin" and eviction of instruments
// not used for three days once more than ten are known.
//
// The cache is private to the user by default (folders 0700, files 0600). Setting the
// registry value "CalibrationCacheGroup" under SOFTWARE\Corvane\KVX to a group name shares
// it with that group instead (folders 2770, files 0660, group-owned); no file is ever
// writable by every user.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/flash/FlashFormat.hpp"

namespace KVX_API {

struct CacheMruEntry {
    std::int64_t lastUsed = 0;
    std::string model;  // at most 31 bytes
    std::string serial;  // at most 31 bytes
};

class CalibrationCache {
public:
    static constexpr std::uint32_t kMaxRecords = 100;
    static constexpr std::uint32_t kKeepAlways = 10;
    static constexpr std::uint32_t kVersion = 2;
    static constexpr std::uint32_t kAgeLimitSeconds = 259200;
    static constexpr std::size_t kRecordSize = 80;
    static constexpr std::size_t kComponentChars = 30;

    // The area folder of this instrument ("MFCFactoryCal/" or "FactoryCal/"), created if
    // missing; the recently-used list is updated and old instruments evicted.
    ReturnStatus GetCachingDirectory(std::filesystem::path& out, const std::string& model, const std::string& serial,
                                     bool mfc);

    // False when the all-users folder cannot be made; `failure` then says why: 3207 for a
    // link in its place, else 3203.
    static bool GetCacheRoot(std::filesystem::path& root, ReturnStatus* failure = nullptr);
    // A model, serial or file name as one safe path component: separators and control
    // characters become '_', "." and ".." are replaced, at most `maxChars` characters.
    static std::string SafeComponent(const std::string& s, std::size_t maxChars = kComponentChars);
    // Restricts a cache file to the cache's owner (and group when shared).
    static bool SetCacheFileAccess(const std::filesystem::path& path);
    // True when `path` lies strictly inside the cache root (after resolving links).
    static bool InsideCacheRoot(const std::filesystem::path& path);
    // Creates a folder (and missing parents below the root) with the cache's mode.
    static ReturnStatus CreateCachePath(const std::filesystem::path& path);
    // Deletes a folder below the root with everything in it; refuses anything else.
    static ReturnStatus RemoveCachePath(const std::filesystem::path& path);
    static ReturnStatus BuildCachePath(std::filesystem::path& out, const std::string& model, const std::string& serial,
                                       const char* areaFolder);

    const std::vector<CacheMruEntry>& Entries() const { return entries_; }

private:
    ReturnStatus LoadMru();
    ReturnStatus SaveMru();
    ReturnStatus Touch(const std::string& model, const std::string& serial);
    ReturnStatus Evict();
    void DumpMru(const char* reason) const;

    std::vector<CacheMruEntry> entries_;
};

}  // namespace KVX_API
