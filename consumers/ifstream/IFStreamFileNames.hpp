#pragma once
// Names and opens the files of an IF stream run: directory + base name + suffix +
// extension, where the suffix is a five-digit counter that runs on across runs, a time
// stamp or nothing. One naming object per process, made on first use and discarded with
// the IF stream consumer, so its settings return to their defaults at the next connection.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/family_types.hpp"

namespace KVX_API {

class IFStreamFileNames {
public:
    static constexpr std::int32_t kSuffixNone = -2;
    static constexpr std::int32_t kSuffixTimestamp = -1;
    static constexpr std::uint32_t kDefaultFileCount = 10;
    static constexpr const char* kNullFileMarker = "nullfile";
    static constexpr const char* kExtSamples = ".q7a";
    static constexpr const char* kExtFramed = ".q7f";
    static constexpr const char* kExtNativeHeader = ".q7h";
    static constexpr const char* kExtMidas = ".cdif";
    static constexpr const char* kExtMidasData = ".det";

    // The instrument's time now; false when it cannot be had (the host clock is used then).
    using TimeSource = std::function<bool(std::int64_t* seconds, std::uint64_t* nanoseconds)>;

    struct Files {
        std::FILE* data = nullptr;
        std::FILE* header = nullptr;  // the data stream when the header is attached
        bool nullFile = false;
        std::string dataPath, headerPath;
        std::string stem;  // directory + base name + suffix: the name of the recording's file
    };

    // The process's naming object, made when there is none.
    static std::shared_ptr<IFStreamFileNames> Get();
    // Drops the process's naming object (holders keep theirs until they let go).
    static void Discard();

    // A non-empty directory gets one '/' appended unless it ends in one.
    void SetDirectory(const std::string& directory);
    void SetBaseName(const std::string& base);
    // -2 no suffix, other negative values a time stamp, 0 or more a counter from that value.
    void SetSuffixRule(std::int32_t rule);
    void SetFileCount(std::uint32_t count);
    void SetFormat(bool native, bool midas, bool separateHeader);
    void ResetFilesOpened();

    std::string Directory() const;
    std::string BaseName() const;
    std::int32_t SuffixRule() const;
    std::uint32_t FileCount() const;
    std::uint32_t FilesOpened() const;

    // Opens the run's next data file (and header file when separate), created or truncated.
    // 0 when both are open; 1201 when the file count is used up or a file cannot be opened
    // (then nothing is left open).
    Status OpenNextFiles(Files& out, const TimeSource& now);
    // Opens the files that continue the recording of `stem` after a change of settings, as
    // its piece'th continuation ("_1", "_2", ... before the extension). It does not count
    // against the file count. 0 when both are open, else 1201 (nothing left open).
    Status OpenContinuation(const std::string& stem, std::uint32_t piece, Files& out);

private:
    std::string Suffix(const TimeSource& now);  // under m_
    Status Open(const std::string& stem, Files& out);

    mutable std::mutex m_;
    std::string directory_;
    std::string base_;
    std::int32_t suffixRule_ = kSuffixTimestamp;
    bool native_ = true, midas_ = false, separate_ = false;
    std::uint32_t fileCount_ = kDefaultFileCount;
    std::uint32_t filesOpened_ = 0;
};

}  // namespace KVX_API
