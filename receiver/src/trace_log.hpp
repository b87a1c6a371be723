#pragma once
// The process-wide trace log: Logs/logoutput.<run stamp>_<counter>.txt below the working
// directory, a time-stamped prefix per line, rotation above 1 MiB or at a change of day,
// and only the newest four files kept.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace owl_k5200 {

// A lock the owning thread may take again while it holds it.
class cCriticalSection {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
    virtual ~cCriticalSection() = default;
    bool Lock(std::uint32_t timeoutMs = kInfinite);
    void Unlock() { mutex_.unlock(); }

private:
    std::recursive_timed_mutex mutex_;
};

class cCSGuard {
public:
    explicit cCSGuard(cCriticalSection& cs) : cs_(cs) { cs_.Lock(timeout_); }
    ~cCSGuard() { cs_.Unlock(); }
    cCSGuard(const cCSGuard&) = delete;
    cCSGuard& operator=(const cCSGuard&) = delete;

private:
    cCriticalSection& cs_;
    std::uint32_t timeout_ = cCriticalSection::kInfinite;
};

class cTraceLogStream {
public:
    static constexpr std::uint32_t kSizeLimit = 0x100000;
    static constexpr std::uint32_t kFilesKept = 4;

    // path: directory part, base name and extension, e.g. "Logs/logoutput.txt".
    explicit cTraceLogStream(const std::string& path, std::uint32_t sizeLimit = kSizeLimit,
                             std::uint32_t filesKept = kFilesKept);
    virtual ~cTraceLogStream();
    cTraceLogStream(const cTraceLogStream&) = delete;
    cTraceLogStream& operator=(const cTraceLogStream&) = delete;

    // The process's log, made at first use with "Logs/logoutput.txt".
    static std::shared_ptr<cTraceLogStream> Instance();

    // One level-2 line: prefix and text, never split by another thread's line.
    void WriteLine(const std::string& text);

    // The file lines currently go to (empty before the first line).
    std::string CurrentFileName() const;

private:
    void SetLineLevel(std::uint32_t level);
    bool IsEnabled() const { return lineLevel_ <= threshold_; }
    void Prepare();
    void OpenFirstFile();
    void Rotate();
    bool OpenFile(const std::string& name);
    void CloseFile();
    void WritePrefix();
    void WriteRaw(const std::string& text);
    void RemoveOldFiles();
    std::string BuildFileName() const;

    int fd_ = -1;
    mutable cCriticalSection lock_;
    std::uint32_t lineLevel_ = 1;
    std::uint32_t threshold_ = 5;
    bool prefixPending_ = false;
    std::string fileName_;
    std::string directory_;
    std::string runStamp_;
    std::string baseName_;
    std::string extension_;
    std::uint32_t sizeLimit_;
    std::uint32_t filesKept_;
    std::uint32_t fileCounter_ = 1;
    int lastDay_ = -1;
};

// Writes one line to the process's standard output (whole, even from several threads).
void PrintLine(const std::string& text);

}  // namespace owl_k5200
