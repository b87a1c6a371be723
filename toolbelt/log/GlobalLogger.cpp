/*
 * Writes log lines into a ring in shared memory that several processes map, and reads them back
 * into buffers and files. lockSharedLog takes a named mutex and maps the block on first use; each
 * success must be paired with unlockSharedLog. A line goes from logMessage through logMessageV,
 * which formats it before locking, to composeAndAppend, which adds time and process id, then to
 * ringAppend. The masks live in the block and are tested without the lock, with cached copies for
 * the time before mapping. Some methods log while holding the lock, so the mutex must let its
 * owner lock again.
 */
#include "toolbelt/GlobalLogger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "toolbelt/log/SharedLogLayout.hpp"
#include "platform/clock.hpp"
#include "platform/notice.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "platform/shared_memory.hpp"

namespace KVX_API {
namespace {

constexpr std::uint64_t kLowBits = 0x3;  // LOG_ERROR and LOG_STRONGBOX
constexpr std::int32_t kReadCap = 0x9FFFFF;
constexpr const char* kDumpFile = "c:\\temp\\_nightjar\\nj_cvn_kvx_log_DUMP.txt";

// The masks are plain integers in shared memory that other threads and processes may change at any
// moment, so both helpers go through atomic_ref. Relaxed order is enough because a mask publishes
// no other data.
std::uint64_t loadMask(std::uint64_t& field)
{
    return std::atomic_ref<std::uint64_t>(field).load(std::memory_order_relaxed);
}
void storeMask(std::uint64_t& field, std::uint64_t value)
{
    std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_relaxed);
}

std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               kvx::platform::currentClock().steadyNow().time_since_epoch())
        .count();
}

std::int64_t wallNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               kvx::platform::currentClock().systemNow().time_since_epoch())
        .count();
}

// Bounded copy of a fixed text field of the block, always terminated.
void copyField(char* dst, std::size_t dstSize, const char* src, std::size_t srcSize)
{
    if (dstSize == 0)
        return;
    std::size_t n = std::min(strnlen(src, srcSize), dstSize - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::string narrowName(const wchar_t* w)
{
    std::string s;
    for (; *w; ++w)
        s += static_cast<char>(*w);  // the log mutex name is plain ASCII
    return s;
}

// One log mutex object per name (and so per settings root) in the process; never
// destroyed, so loggers that outlive static destruction still find it.
GlobalMutex& logMutex()
{
    static std::mutex guard;
    static auto* mutexes = new std::map<std::string, GlobalMutex*>;
    std::string key = kvx::platform::objectName(narrowName(GlobalLogger::kMutexName));
    std::lock_guard l(guard);
    GlobalMutex*& m = (*mutexes)[key];
    if (!m)
        m = new GlobalMutex(GlobalLogger::kMutexName);
    return *m;
}

std::atomic<bool> g_mapFailureShown {false};

// getpid() is a system call on every line otherwise; a forked child asks anew.
std::atomic<int> g_pid {0};
int processId()
{
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(::getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
thread_local bool t_inNoticeHook = false;

// Adds each user notice to the log and then passes it on to the hook that was there before. The
// hook keeps a reference to the logger, so the logger must outlive it; use() meets that by never
// deleting its logger.
void installNoticeHook(GlobalLogger& logger)
{
    // The hook needs the previous hook, which is known only when setUserNoticeHook returns. The
    // shared pointer lets the lambda hold the slot first and have it filled afterwards.
    auto previous = std::make_shared<kvx::platform::NoticeHook>();
    *previous = kvx::platform::setUserNoticeHook([&logger, previous](std::string_view caption, std::string_view text) {
        // Logging can itself raise a notice, as mapLocked does when the block cannot be mapped.
        // The per-thread flag stops that inner notice from being logged again, which would
        // recurse; it is still passed to the previous hook.
        if (!t_inNoticeHook) {
            t_inNoticeHook = true;
            if (logger.isSetCurrentLogMask(LOG_ERROR))
                logger.logMessage(LOG_ERROR, "User notice - %.*s: %.*s", static_cast<int>(caption.size()),
                                  caption.data(), static_cast<int>(text.size()), text.data());
            t_inNoticeHook = false;
        }
        if (*previous)
            (*previous)(caption, text);
    });
}

// Delta field by the time since the previous line (microseconds).
void formatDelta(char* out, std::size_t size, std::int64_t now, std::int64_t last)
{
    if (last > now) {
        // Stamped before another thread or process wrote a later line.
        int n = std::snprintf(out, size, "[%7.3fms]", static_cast<double>(now - last) / 1000.0);
        if (n < 0 || static_cast<std::size_t>(n) >= size)
            std::snprintf(out, size, "[-interval]");
        return;
    }
    // Each limit picks the unit that keeps the number short: 5 us gives [  0.005ms], 90000000 us
    // gives [ 90.000s ], and 150000000 us, past the two-minute limit, gives [  2.500m ].
    std::int64_t d = now - last;
    if (d < 1000)
        std::snprintf(out, size, "[  0.%03dms]", static_cast<int>(d));
    else if (d < 1000000)
        std::snprintf(out, size, "[%7.3fms]", static_cast<double>(d) / 1e3);
    else if (d < 120000000)
        std::snprintf(out, size, "[%7.3fs ]", static_cast<double>(d) / 1e6);
    else if (d < 3600000000LL)
        std::snprintf(out, size, "[%7.3fm ]", static_cast<double>(d) / 6e7);
    else if (d < 86400000000LL)
        std::snprintf(out, size, "[%7.3fh ]", static_cast<double>(d) / 3.6e9);
    else if (d < 31536000000000LL)
        std::snprintf(out, size, "[%7.3fd ]", static_cast<double>(d) / 8.64e10);
    else
        std::snprintf(out, size, "[+interval]");
}

}  // namespace

GlobalLogger& GLOGGER() { return GlobalLogger::use(); }

GlobalLogger& GlobalLogger::use()
{
    // Every thread of the library logs: the process-wide logger never throws. One that
    // cannot have its mutex (the settings root cannot be made) takes no lines, and says
    // why once, where the user sees it.
    static GlobalLogger* logger = [] {
        GlobalLogger* l = nullptr;
        try {
            l = new GlobalLogger();
        } catch (const std::exception& e) {
            kvx::platform::userNotice("KVX Logging error", std::string("the log cannot start: ") + e.what());
        }
        if (l == nullptr)
            l = new GlobalLogger(Detached {});
        installNoticeHook(*l);
        return l;
    }();
    return *logger;
}

GlobalLogger::GlobalLogger() : mutex_(nullptr)
{
    try {
        mutex_ = &logMutex();
    } catch (const GlobalMutexAllocException&) {
        throw;
    } catch (const std::exception& e) {
        throw GlobalMutexAllocException(e.what());
    }
    // Maps the block early so that the masks are loaded before the first test. A failure is not
    // fatal, since the next lockSharedLog tries the mapping again.
    if (lockSharedLog())
        unlockSharedLog();
}

GlobalLogger::GlobalLogger(Detached) noexcept : mutex_(nullptr) {}

GlobalLogger::~GlobalLogger()
{
    // Cleared before the memory goes, so that a mask test starting after this falls back to the
    // cached masks instead of reading an unmapped block.
    view_.store(nullptr, std::memory_order_release);
    memory_.reset();
}

// A lock that fails leaves the line unwritten: logging never throws into its caller.
bool GlobalLogger::lockSharedLog()
{
    // True means that this thread holds the mutex and header_, ring_ and ringState_ are set; false
    // means that nothing is held, so the caller must not unlock.
    if (mutex_ == nullptr)
        return false;
    try {
        mutex_->Lock("lockSharedLog");
    } catch (const std::exception&) {
        return false;
    }
    if (header_)
        return true;
    if (mapLocked())
        return true;
    unlockSharedLog();
    return false;
}

void GlobalLogger::unlockSharedLog()
{
    try {
        mutex_->Unlock("unlockSharedLog");
    } catch (const std::exception&) {
        // Only after a lock of this thread: nothing to release.
    }
}

// Called with the mutex held. Returns false if the memory cannot be had, with header_ left unset,
// so a later lock tries again. The exchange shows the notice once per process however often that
// happens.
bool GlobalLogger::mapLocked()
{
    try {
        memory_ = std::make_unique<kvx::platform::SharedMemory>(kMemoryName, kMemorySize);
    } catch (const std::system_error& e) {
        if (!g_mapFailureShown.exchange(true))
            kvx::platform::userNotice("KVX Logging error", e.code().message());
        return false;
    } catch (const std::exception& e) {
        if (!g_mapFailureShown.exchange(true))
            kvx::platform::userNotice("KVX Logging error", e.what());
        return false;
    }
    auto* view = static_cast<unsigned char*>(memory_->data());
    header_ = reinterpret_cast<SharedLogHeader*>(view);
    ring_ = reinterpret_cast<char*>(view + kHeaderSize);
    ringState_ = &header_->ring;
    // A block another process created but never finished (it died) is new as well.
    if (memory_->created() || header_->marker != 1) {
        initNewBlock();
    } else {
        initMappedLogBits();
        cachedLogMask_.store(loadMask(header_->logMask), std::memory_order_relaxed);
        cachedOptionMask_.store(loadMask(header_->optionMask), std::memory_order_relaxed);
    }
    // The release store comes last: a thread that loads a non-null view_ with acquire then sees
    // the filled block. The mask tests use view_ without the mutex, so an earlier store would let
    // them read masks not yet set.
    view_.store(view, std::memory_order_release);
    return true;
}

// Order matters here: clock bases and masks must stand before the closing logMessage, which takes
// the mutex again, finds header_ set and so does not map a second time.
void GlobalLogger::initNewBlock()
{
    SharedLogHeader* h = header_;
    // A block this process created is taken as already zero-filled. One left half-made by another
    // process may hold anything, so it is cleared whole, ring included.
    if (!memory_->created())
        std::memset(h, 0, kMemorySize);
    h->marker = 1;
    ringState_->ringSize = kRingSize;
    ringState_->writePos = 0;
    ringState_->readPos = 0;
    ringState_->wrapped = 0;
    // The pair ties a steady clock reading to wall time. composeAndAppend derives each line's time
    // from it, so later changes of the system time do not move the log's timestamps.
    h->baseSteadyNs = static_cast<std::uint64_t>(steadyNowNs());
    h->baseWallUs = static_cast<std::uint64_t>(wallNowUs());
    h->lastLineUs = 0;
    initMappedLogBits();
    storeMask(h->logMask, h->defaultLogMask);
    storeMask(h->optionMask, h->defaultOptionMask);
    cachedLogMask_.store(h->defaultLogMask, std::memory_order_relaxed);
    cachedOptionMask_.store(h->defaultOptionMask, std::memory_order_relaxed);
    if (loadMask(h->logMask) & ~kLowBits)
        logMessage(kInternalMask, "Logger initialized");
}

// Fills the table of bit names, the version text and the default masks. The version number decides
// who may write: a newer table replaces an older one, and a process with an older table leaves the
// newer one alone.
void GlobalLogger::initMappedLogBits()
{
    SharedLogHeader* h = header_;
    if (h->tableVersion >= kMappedLogBitTableVersion)
        return;
    h->tableVersion = kMappedLogBitTableVersion;
    std::memset(h->version, 0, sizeof h->version);
    std::strncpy(h->version, kLibraryVersion, sizeof h->version - 1);
    std::memset(h->names, 0, sizeof h->names);
    h->defaultLogMask = kDefaultLogMask;
    h->defaultOptionMask = kDefaultOptionMask;
    for (const MappedLogBit& row : MappedLogBitTable) {
        // The bound keeps the index at most 2 * 100 + 63 = 263, inside the 300 slots. Group 1, bit
        // 5 lands in slot 105, the same number that setMappedLogBit takes for option bit 5.
        if (row.bit >= 64 || row.group > 2)
            continue;
        char* slot = h->names[row.group * 100 + row.bit];
        std::strncpy(slot, row.name, sizeof h->names[0] - 1);
    }
}

// Tests whether any bit of mask is set, without taking the mutex. It also refreshes both caches,
// so a mask changed by another process is picked up here. Before the block is mapped the cached
// log mask answers.
bool GlobalLogger::isSetCurrentLogMask(std::uint64_t mask) noexcept
{
    if (unsigned char* v = view_.load(std::memory_order_acquire)) {
        auto* h = reinterpret_cast<SharedLogHeader*>(v);
        std::uint64_t log = loadMask(h->logMask);
        std::uint64_t opt = loadMask(h->optionMask);
        // Store only on change so that threads testing at once share the cache line.
        if (cachedLogMask_.load(std::memory_order_relaxed) != log)
            cachedLogMask_.store(log, std::memory_order_relaxed);
        if (cachedOptionMask_.load(std::memory_order_relaxed) != opt)
            cachedOptionMask_.store(opt, std::memory_order_relaxed);
        return (log & mask) != 0;
    }
    return (cachedLogMask_.load(std::memory_order_relaxed) & mask) != 0;
}

bool GlobalLogger::isSetCurrentOptionMask(std::uint64_t mask) noexcept
{
    if (unsigned char* v = view_.load(std::memory_order_acquire)) {
        auto* h = reinterpret_cast<SharedLogHeader*>(v);
        std::uint64_t log = loadMask(h->logMask);
        std::uint64_t opt = loadMask(h->optionMask);
        if (cachedLogMask_.load(std::memory_order_relaxed) != log)
            cachedLogMask_.store(log, std::memory_order_relaxed);
        if (cachedOptionMask_.load(std::memory_order_relaxed) != opt)
            cachedOptionMask_.store(opt, std::memory_order_relaxed);
        return (opt & mask) != 0;
    }
    return (cachedOptionMask_.load(std::memory_order_relaxed) & mask) != 0;
}

// The mutex must be held and the block mapped. Block and cache are changed together because
// composeAndAppend reads the cached option mask, not the block.
void GlobalLogger::setMaskLocked(bool option, std::uint64_t value)
{
    if (option) {
        storeMask(header_->optionMask, value);
        cachedOptionMask_.store(value, std::memory_order_relaxed);
    } else {
        storeMask(header_->logMask, value);
        cachedLogMask_.store(value, std::memory_order_relaxed);
    }
}

void GlobalLogger::setCurrentLogMask(std::uint64_t mask)
{
    if (!lockSharedLog())
        return;
    setMaskLocked(false, mask);
    unlockSharedLog();
}

std::uint64_t GlobalLogger::getCurrentLogMask()
{
    if (!lockSharedLog())
        return 0;
    std::uint64_t m = loadMask(header_->logMask);
    unlockSharedLog();
    return m;
}

void GlobalLogger::setCurrentOptionMask(std::uint64_t mask)
{
    if (!lockSharedLog())
        return;
    setMaskLocked(true, mask);
    unlockSharedLog();
}

std::uint64_t GlobalLogger::getCurrentOptionMask()
{
    if (!lockSharedLog())
        return 0;
    std::uint64_t m = loadMask(header_->optionMask);
    unlockSharedLog();
    return m;
}

void GlobalLogger::setDefaultLogMask()
{
    if (!lockSharedLog())
        return;
    std::uint64_t log = header_->defaultLogMask;
    std::uint64_t opt = header_->defaultOptionMask;
    unlockSharedLog();
    setCurrentLogMask(log);
    setCurrentOptionMask(opt);
}

// Numbers 0 to 63 are log mask bits and 100 to 163 option mask bits, so 105 tests bit 5 of the
// option mask. Other numbers give an error line, if errors are logged, and false.
bool GlobalLogger::isSetMappedLogBit(std::uint32_t n)
{
    if (!(n < 64 || (n >= 100 && n < 164))) {
        if (isSetCurrentLogMask(LOG_ERROR))
            logMessage(LOG_ERROR, "isSetMappedLogBit(%u) invalid parameter", n);
        return false;
    }
    if (!lockSharedLog())
        return false;
    bool set = n < 64 ? (loadMask(header_->logMask) >> n) & 1 : (loadMask(header_->optionMask) >> (n - 100)) & 1;
    unlockSharedLog();
    return set;
}

// The mutex is held from reading the mask to writing it back; otherwise two processes changing
// different bits could lose one change. op is the public method's name for the error line, which
// is logged while the mutex is still held.
void GlobalLogger::changeMappedBit(std::uint32_t n, bool set, const char* op)
{
    if (!lockSharedLog())
        return;
    if (n < 64 || (n >= 100 && n < 164)) {
        bool option = n >= 100;
        std::uint64_t bit = 1ull << (option ? n - 100 : n);
        std::uint64_t value = loadMask(option ? header_->optionMask : header_->logMask);
        setMaskLocked(option, set ? (value | bit) : (value & ~bit));
    } else if (isSetCurrentLogMask(LOG_ERROR)) {
        logMessage(LOG_ERROR, "%s(%u) invalid parameter", op, n);
    }
    unlockSharedLog();
}

void GlobalLogger::setMappedLogBit(std::uint32_t n) { changeMappedBit(n, true, "setMappedLogBit"); }

void GlobalLogger::clearMappedLogBit(std::uint32_t n) { changeMappedBit(n, false, "clearMappedLogBit"); }

// Gives the name stored for a bit number, or the version text for n of 300 and above. A number
// with no table row gives an empty string and true. Buffers under 64 bytes are refused.
bool GlobalLogger::getMappedLogDescription(std::uint32_t n, char* buffer, std::uint32_t size)
{
    if (!buffer || size < 64)
        return false;
    buffer[0] = '\0';
    if (!lockSharedLog())
        return false;
    if (n < 300)
        copyField(buffer, size, header_->names[n], sizeof header_->names[n]);
    else
        copyField(buffer, size, header_->version, sizeof header_->version);
    unlockSharedLog();
    return true;
}

void GlobalLogger::logMessage(std::uint64_t mask, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logMessageV(mask, format, args);
    va_end(args);
}

// Does not test the mask: callers do that first to save the formatting. Here the mask only decides
// whether the line is treated as an error.
void GlobalLogger::logMessageV(std::uint64_t mask, const char* format, va_list args)
{
    std::int64_t steadyNs = steadyNowNs();
    char message[kMessageBufferSize];
    int rc = format ? std::vsnprintf(message, sizeof message, format, args) : -1;
    // vsnprintf gives a negative value on failure and the full length wanted when the text does
    // not fit. In both cases the text is replaced and the line counted as an error, whatever mask
    // it came with.
    if (rc < 0 || rc >= kMessageBufferSize) {
        std::snprintf(message, sizeof message, "*** LOG MESSAGE FORMATTING ERROR (rc=%d, mask=0x%08X:%08X) ***", rc,
                      static_cast<unsigned>(mask >> 32), static_cast<unsigned>(mask & 0xFFFFFFFFu));
        mask = LOG_ERROR;
    }
    if (!lockSharedLog())
        return;
    composeAndAppend(steadyNs, mask, message);
    unlockSharedLog();
}

void GlobalLogger::composeAndAppend(std::int64_t steadyNs, std::uint64_t mask, const char* message)
{
    SharedLogHeader* h = header_;
    // Time of the line in microseconds since 1970. With baseSteadyNs 5000000 and steadyNs 8500000,
    // the line falls 3500 us after baseWallUs.
    std::int64_t now =
        (steadyNs - static_cast<std::int64_t>(h->baseSteadyNs)) / 1000 + static_cast<std::int64_t>(h->baseWallUs);
    if (now < 0)
        now = 0;
    auto second = static_cast<std::uint64_t>(now / 1000000);
    int micro = static_cast<int>(now % 1000000);

    if (second != h->cachedSecond) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm tm {};
        errno = 0;
        if (!localtime_r(&t, &tm) || std::strftime(h->dateText, sizeof h->dateText, "%Y-%b-%d %H:%M:%S", &tm) == 0)
            std::snprintf(h->dateText, sizeof h->dateText, "Timestamp format err %d ", errno ? errno : EOVERFLOW);
        h->cachedSecond = second;
    }
    char date[32];
    copyField(date, sizeof date, h->dateText, sizeof h->dateText);

    // The cached option mask is used, so a change made by another process counts here after the
    // next mask test has refreshed the cache.
    char delta[16] = "";
    if (cachedOptionMask_.load(std::memory_order_relaxed) & OPT_LOG_DELTA_TIMESTAMPS)
        formatDelta(delta, sizeof delta, now, static_cast<std::int64_t>(h->lastLineUs));

    char suffix[30] = "";
    if (mask & LOG_ERROR)
        std::snprintf(suffix, sizeof suffix, ", API: %s", kLibraryVersion);

    char line[kLineBufferSize];
    int n = std::snprintf(line, sizeof line, "[%s.%06d]{%d}%s%s%s\n", date, micro, processId(), delta, message, suffix);
    if (n < 0)
        return;
    if (n >= kLineBufferSize) {
        // Cut to the line limit but keep the line feed, so the next line starts a line.
        n = kLineBufferSize - 1;
        line[n - 1] = '\n';
    }
    ringAppend(line, n);

    if (mask & LOG_ERROR) {
        copyField(h->lastError, sizeof h->lastError, line, sizeof h->lastError - 1);
        ++h->errorCount;
    }
    h->lastLineUs = static_cast<std::uint64_t>(now);
    ++h->lineCount;
}

// The ring fields come from shared memory that any process may have damaged; a state
// that would take a copy outside the ring starts the ring afresh.
void GlobalLogger::sanitizeRing()
{
    LogRingState* r = ringState_;
    if (r->ringSize != kRingSize || r->writePos < 0 || r->writePos > kRingSize) {
        r->ringSize = kRingSize;
        r->writePos = 0;
        r->wrapped = 0;
    }
    if (r->writePos == kRingSize) {
        r->writePos = 0;
        r->wrapped = 1;
    }
}

// Copies n bytes at the write position, in two parts if they cross the end. In a ring of 100 bytes
// at position 95, a 10-byte line puts 5 bytes at 95 and 5 at 0, and leaves writePos at 5. A line
// longer than the whole ring is not stored.
void GlobalLogger::ringAppend(const char* line, std::int32_t n)
{
    sanitizeRing();
    LogRingState* r = ringState_;
    if (r->writePos + n <= r->ringSize) {
        std::memcpy(ring_ + r->writePos, line, static_cast<std::size_t>(n));
        r->writePos += n;
    } else if (n <= r->ringSize) {
        std::int32_t first = r->ringSize - r->writePos;
        std::memcpy(ring_ + r->writePos, line, static_cast<std::size_t>(first));
        r->wrapped = 1;
        std::memcpy(ring_, line + first, static_cast<std::size_t>(n - first));
        r->writePos = n - first;
    }
    // Keeps writePos below the size; wrapped must be set at the same time, or a reader would take
    // the full ring for an empty one.
    if (r->writePos == r->ringSize) {
        r->writePos = 0;
        r->wrapped = 1;
    }
}

// The ring's text, oldest first, in a buffer of its length and a terminating zero: a
// short log is not copied through a buffer the size of the whole shared memory.
std::int32_t GlobalLogger::ringRead(std::unique_ptr<char[]>& destination)
{
    sanitizeRing();
    LogRingState* r = ringState_;
    bool wrapped = r->wrapped != 0;
    // Once wrapped, the write position is also the oldest byte, so the text runs from there to the
    // end and on from 0. Before that it runs from 0 to the write position.
    std::int32_t start = wrapped ? r->writePos : 0;
    std::int32_t count = 0;
    if (start < r->writePos)
        count = r->writePos - start;
    else if (wrapped)
        count = r->ringSize;
    count = std::min(count, kReadCap);
    // One byte more than the text, for the terminator, so an empty log still gives a buffer.
    // nothrow turns a failed allocation into a null buffer, which readRing reports as false.
    destination.reset(new (std::nothrow) char[static_cast<std::size_t>(count) + 1]);
    if (!destination)
        return 0;
    r->readPos = start;
    r->delivered = 0;
    std::int32_t first = std::min(count, r->ringSize - start);
    std::memcpy(destination.get(), ring_ + start, static_cast<std::size_t>(first));
    std::memcpy(destination.get() + first, ring_, static_cast<std::size_t>(count - first));
    destination[count] = '\0';
    r->delivered = count;
    return count;
}

bool GlobalLogger::readRing(std::unique_ptr<char[]>& scratch, std::int32_t& count)
{
    if (!lockSharedLog())
        return false;
    count = ringRead(scratch);
    unlockSharedLog();
    return scratch != nullptr;
}

void GlobalLogger::dumpLogData(char* buffer, int size)
{
    if (!buffer || size < 1000)
        return;
    buffer[0] = '\0';
    std::unique_ptr<char[]> scratch;
    std::int32_t count = 0;
    if (!readRing(scratch, count) || count == 0)
        return;
    const char* text = scratch.get();
    std::int32_t length = count;
    // Keep the newest text when the buffer is too small. With size 1000 and count 5000 the copy
    // starts at byte 4001 with 999 left; a line feed at offset 30 moves it on by 31, leaving 968.
    // The size check above keeps the 200-byte search inside the text.
    if (count > size - 1) {
        text += count - (size - 1);
        length = size - 1;
        // Start at a line: skip past the first line feed among the first 200 bytes.
        const void* lf = std::memchr(text, '\n', 200);
        std::int32_t skip = lf ? static_cast<std::int32_t>(static_cast<const char*>(lf) - text) + 1 : 200;
        text += skip;
        length -= skip;
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(length));
    buffer[length] = '\0';
}

void GlobalLogger::dumpToPath(const char* path)
{
    std::unique_ptr<char[]> scratch;
    std::int32_t count = 0;
    if (!readRing(scratch, count))
        return;
    std::FILE* f = nullptr;
    std::string real;
    std::string why;
    try {
        real = kvx::platform::mapFixedPath(path).string();
        int fd = kvx::platform::openRegularFile(real, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0 && !(f = ::fdopen(fd, "w")))
            ::close(fd);
    } catch (const std::exception& e) {
        f = nullptr;
        why = e.what();  // the folder that could not be made, and why
    }
    if (!f) {
        if (isSetCurrentLogMask(LOG_ERROR))
            logMessage(LOG_ERROR, "error - unable to open log file for writing: %s%s%s",
                       real.empty() ? path : real.c_str(), why.empty() ? "" : " - ", why.c_str());
        return;
    }
    // Text mode of the original system: line feeds are written as CR LF.
    const char* p = scratch.get();
    const char* end = p + count;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = lf ? lf : end;
        std::fwrite(p, 1, static_cast<std::size_t>(stop - p), f);
        if (lf)
            std::fwrite("\r\n", 1, 2, f);
        p = lf ? lf + 1 : end;
    }
    std::fclose(f);
}

void GlobalLogger::dumpLogToFile() { dumpToPath(kDumpFile); }

void GlobalLogger::dumpLogToTimestampFile()
{
    std::time_t t = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    std::tm tm {};
    errno = 0;
    if (!localtime_r(&t, &tm)) {
        if (isSetCurrentLogMask(LOG_ERROR))
            logMessage(LOG_ERROR, "failed to dump to timestamped log file, localtime_s returned %d", errno);
        return;
    }
    char name[256];
    if (std::strftime(name, sizeof name, "c:/temp/KVX_API_LOG_%Y-%m-%d_%H_%M_%S.txt", &tm) == 0)
        return;
    // Logged before the dump, so the line is part of the dumped text.
    if (isSetCurrentLogMask(kInternalMask)) {
        std::string real;
        try {
            real = kvx::platform::mapFixedPath(name).string();
        } catch (const std::exception&) {
            real = name;
        }
        logMessage(kInternalMask, "Dump log to %s", real.c_str());
    }
    dumpToPath(name);
}

void GlobalLogger::resetLog()
{
    if (!lockSharedLog())
        return;
    // Clears ring and counters but leaves masks, names and clock bases as they are, so timestamps
    // run on. The closing line, if logged, is then counted as the first.
    SharedLogHeader* h = header_;
    ringState_->ringSize = kRingSize;
    ringState_->writePos = 0;
    ringState_->readPos = 0;
    ringState_->delivered = 0;
    ringState_->wrapped = 0;
    h->lineCount = 0;
    h->errorCount = 0;
    h->lastLineUs = 0;
    std::memset(h->lastError, 0, sizeof h->lastError);
    if (loadMask(h->logMask) & ~kLowBits)
        logMessage(kInternalMask, "Logger reset");
    unlockSharedLog();
}

bool GlobalLogger::getLogStats(std::uint32_t* lines, std::uint32_t* errors, char* lastError, int size,
                               std::uint32_t* tableVersion)
{
    if (!lockSharedLog())
        return false;
    SharedLogHeader* h = header_;
    if (lines)
        *lines = h->lineCount;
    if (errors)
        *errors = h->errorCount;
    if (tableVersion)
        *tableVersion = h->tableVersion;
    if (lastError && size > 0)
        copyField(lastError, static_cast<std::size_t>(size), h->lastError, sizeof h->lastError);
    unlockSharedLog();
    return true;
}

double GlobalLogger::timeLoggingLoop(std::uint64_t mask)
{
    constexpr int kIterations = 500000;
    std::int64_t start = steadyNowNs();
    for (int i = 0; i < kIterations; ++i)
        if (isSetCurrentLogMask(mask))
            logMessage(mask, "test overhead %d", i);
    std::int64_t elapsedUs = (steadyNowNs() - start) / 1000;
    return static_cast<double>(elapsedUs) / kIterations;
}

void GlobalLogger::measureOverhead()
{
    // With kInternalMask switched on this writes 500000 lines to the shared ring and may push out
    // older text. Mask 0 never matches, so the second loop times the test alone.
    double written = timeLoggingLoop(kInternalMask);
    double skipped = timeLoggingLoop(0);
    if (isSetCurrentLogMask(kInternalMask)) {
        logMessage(kInternalMask, "Logger overhead - %1.3f usec for a LOG message written", written);
        logMessage(kInternalMask, "Logger overhead - %1.3f usec for a LOG message skipped", skipped);
    }
}

}  // namespace KVX_API
