#pragma once
// The process-shared log: one text log in named shared memory for every process of
// this user, with a 64-bit log mask selecting categories and a 64-bit option mask of
// engineering switches.
//
// Calling pattern:
//     if (KVX_API::GLOGGER().isSetCurrentLogMask(KVX_API::LOG_HW))
//         KVX_API::GLOGGER().logMessage(KVX_API::LOG_HW, "cHW::Tune(%f)", f);
// The mask test takes no lock; logMessage does not test the mask.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "toolbelt/GlobalMutex.hpp"
#include "toolbelt/LogBits.hpp"

namespace kvx::platform {
class SharedMemory;
}

namespace KVX_API {

struct SharedLogHeader;
struct LogRingState;

class GlobalLogger {
public:
    // Name of the shared block and of the mutex serialising access to it.
    static constexpr const char* kMemoryName = "Local\\CVN_KVX_LOG_MEM";
    static constexpr const wchar_t* kMutexName = L"CVN_KVX_LOG_MUTEX";
    static constexpr std::size_t kMemorySize = 10485760;  // whole block
    static constexpr std::size_t kHeaderSize = 16384;  // ring data starts here
    static constexpr std::int32_t kRingSize = 10469376;  // ring data bytes
    static constexpr int kMessageBufferSize = 4016;  // formatted message incl. NUL
    static constexpr int kLineBufferSize = 4096;  // composed line incl. NUL
    static constexpr int kLastErrorSize = 300;  // last error line incl. NUL
    static constexpr const char* kLibraryVersion = "3.13.0087.0";
    // The logger's own lines (initialisation, reset, dumps, overhead) use this mask.
    static constexpr std::uint64_t kInternalMask = LOG_ALL_BUT_ERROR;

    // The process-wide logger, created on first call and never destroyed. Never throws:
    // when the log mutex cannot be created it says so once on stderr and takes no lines.
    static GlobalLogger& use();

    // Maps the shared block at once; any number of objects may exist.
    // Throws GlobalMutexAllocException when the log mutex cannot be created.
    GlobalLogger();
    ~GlobalLogger();
    GlobalLogger(const GlobalLogger&) = delete;
    GlobalLogger& operator=(const GlobalLogger&) = delete;

    // Lock-free tests against the current masks (refreshed from shared memory).
    bool isSetCurrentLogMask(std::uint64_t mask) noexcept;
    bool isSetCurrentOptionMask(std::uint64_t mask) noexcept;

    void setCurrentLogMask(std::uint64_t mask);
    std::uint64_t getCurrentLogMask();  // 0 when the memory cannot be had
    void setCurrentOptionMask(std::uint64_t mask);
    std::uint64_t getCurrentOptionMask();
    // Current masks from the stored defaults.
    void setDefaultLogMask();

    // One bit by mapped number: 0..63 log bits, 100..163 option bits; others are
    // rejected with an error line.
    bool isSetMappedLogBit(std::uint32_t n);
    void setMappedLogBit(std::uint32_t n);
    void clearMappedLogBit(std::uint32_t n);
    // Name of mapped number n (n >= 300: the library version text). size >= 64.
    bool getMappedLogDescription(std::uint32_t n, char* buffer, std::uint32_t size);

    // Formats, stamps and appends one line. Bit 0 of `mask` (LOG_ERROR) marks an error
    // line. The caller tests the mask first.
    void logMessage(std::uint64_t mask, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logMessageV(std::uint64_t mask, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Newest log text that fits in `size` bytes (with NUL), starting at a line.
    // size below 1000: the buffer is left untouched.
    void dumpLogData(char* buffer, int size);
    // Whole ring to "nj_cvn_kvx_log_DUMP.txt" in the nightjar folder.
    void dumpLogToFile();
    // Whole ring to "KVX_API_LOG_<date>_<time>.txt" in the engineering folder.
    void dumpLogToTimestampFile();
    // Empties the ring and the statistics; masks, names and defaults stay.
    void resetLog();
    // Line and error counts, last error line (cut to `size`), bit-name table version.
    // Null pointers are skipped.
    bool getLogStats(std::uint32_t* lines, std::uint32_t* errors, char* lastError, int size,
                     std::uint32_t* tableVersion);
    // Times logging calls with the mask set and clear and logs the results.
    void measureOverhead();

    // The mutex serialising access to the block (of a logger that has one).
    GlobalMutex& mutex() const { return *mutex_; }

private:
    // The process-wide logger when its mutex cannot be had: no block, no lines.
    struct Detached {};
    explicit GlobalLogger(Detached) noexcept;

    bool lockSharedLog();
    void unlockSharedLog();
    bool mapLocked();
    void initNewBlock();
    void initMappedLogBits();
    void ringAppend(const char* line, std::int32_t n);
    std::int32_t ringRead(std::unique_ptr<char[]>& destination);
    void sanitizeRing();
    void composeAndAppend(std::int64_t steadyNs, std::uint64_t mask, const char* message);
    void setMaskLocked(bool option, std::uint64_t value);
    void changeMappedBit(std::uint32_t n, bool set, const char* op);
    bool readRing(std::unique_ptr<char[]>& scratch, std::int32_t& count);
    void dumpToPath(const char* path);
    double timeLoggingLoop(std::uint64_t mask);

    GlobalMutex* mutex_;
    std::unique_ptr<kvx::platform::SharedMemory> memory_;
    std::atomic<unsigned char*> view_ {nullptr};
    SharedLogHeader* header_ = nullptr;
    char* ring_ = nullptr;
    LogRingState* ringState_ = nullptr;
    std::atomic<std::uint64_t> cachedLogMask_ {0};
    std::atomic<std::uint64_t> cachedOptionMask_ {0};
};

// The process-wide logger (same as GlobalLogger::use()).
GlobalLogger& GLOGGER();

}  // namespace KVX_API
