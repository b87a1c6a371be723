#pragma once
// Zip archives: add files one by one (deflate, level 6) and extract a whole archive
// into a folder. The archive is opened by the first Add and the session lasts until
// Close, ExtractAll or destruction. Every Add that answers true has been written to
// the archive on disk. Nothing here throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class ZipFile {
public:
    // Limits of a zip archive without 64-bit extensions.
    static constexpr std::size_t kMaxEntries = 65535;
    static constexpr std::uint64_t kMaxArchiveBytes = 0xFFFFFFFFULL;
    static constexpr int kCompressionLevel = 6;
    // Longest target folder and longest extracted path, in characters.
    static constexpr std::size_t kMaxExtractDir = 259;
    static constexpr std::size_t kMaxExtractPath = 258;

    // createNew: the first Add of every session starts a new archive, replacing an
    // existing file; otherwise an existing archive is appended to.
    ZipFile(std::string archivePath, bool createNew);
    ~ZipFile();
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    // Stores sourceFile (a regular file) under nameInArchive, whose separators are
    // kept; an entry of the same name is replaced. The entry's time is the source's
    // modification time. True when the entry was written.
    bool Add(const std::string& sourceFile, const std::string& nameInArchive);

    // Ends the session. False only when pending work could not be written.
    bool Close();

    // Most bytes an extraction writes: per file and for all files together. Both count
    // the bytes the entries inflate to, not the sizes their headers declare.
    struct ExtractLimits {
        std::uint64_t entryBytes = kMaxArchiveBytes;
        std::uint64_t totalBytes = kMaxArchiveBytes;
    };
    // ExtractAll's answer for an archive whose entries inflate beyond the limits.
    static constexpr int kExtractTooLarge = -2;

    // Extracts every entry below dir (created when missing) and answers the number of
    // files extracted, or -1. Entry names that would leave dir ("..", absolute names,
    // drive prefixes, either separator) refuse the whole archive before anything is
    // written; existing symlinks on the way are never followed. An archive that inflates
    // beyond `limits` is refused (kExtractTooLarge) before anything is written.
    int ExtractAll(const std::string& dir);
    // The same for the entries whose stored name `accept` answers true for; the others
    // are neither checked nor written nor counted.
    int ExtractAll(const std::string& dir, const std::function<bool(const std::string&)>& accept);
    int ExtractAll(const std::string& dir, const std::function<bool(const std::string&)>& accept,
                   const ExtractLimits& limits);

    const std::string& path() const { return path_; }
    bool isOpen() const { return open_; }

private:
    std::string path_;
    bool createNew_;
    bool open_ = false;
    // A createNew session has replaced the old file once its first entry was written.
    bool replaced_ = false;
};
