/*
 * Counts the frames passed in, notes breaks in their frame IDs and, at a high enough level, keeps
 * an entry for each frame in memory. One process-wide level switches this, while the figures
 * belong to each object and are guarded by its mutex. A run goes through Reset, then Update for
 * its frames, then WriteAtStop, and both read-outs may be asked for in between. The text and the
 * numeric read-out draw on the same figures, but only the numeric one moves the marks of the
 * previous read-out.
 */
#include "api/frames/FrameStatistics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

namespace {

// Shared by every FrameStatistics object of the process. Counting and capture read it as a
// threshold, the output at stop as a bit mask.
std::atomic<std::int32_t> gLevel {0};

// Wall-clock time in whole seconds, used for the calendar times in the text.
std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               kvx::platform::currentClock().systemNow().time_since_epoch())
        .count();
}

// Steady time in seconds with fractions: intervals taken from it are not upset when the wall clock
// is set.
double clockNow()
{
    return std::chrono::duration<double>(kvx::platform::currentClock().steadyNow().time_since_epoch()).count();
}

// The attribute lets the compiler check the arguments against the format; 2 and 3 are the
// positions of the format and of the first variable argument.
void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have had, so a line of 600 characters is
    // appended as its first 511. A negative result, an encoding error, appends nothing.
    if (n > 0)
        s.append(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
}

// Replaces `name` in the engineering folder with `text` (never through a link).
void writeEngineeringFile(const char* name, const std::string& text)
{
    const auto dir = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(dir);
    kvx::platform::replaceFile(dir / name, text);
}

}  // namespace

// Counting follows a new level at the next Update, but capture is decided in Reset: going from 0
// to 8 in the middle of a run counts frames without capturing them.
void FrameStatistics::SetLevel(std::int32_t level) { gLevel = level; }
std::int32_t FrameStatistics::Level() { return gLevel.load(std::memory_order_relaxed); }

FrameStatistics::FrameStatistics() { Reset(); }

void FrameStatistics::Reset()
{
    std::lock_guard lock(m_);
    // Stop equal to start, in both clocks, is the mark of a run not yet stopped; StopValuesNow
    // tests for it.
    startTime_ = stopTime_ = secondsNow();
    startClock_ = stopClock_ = clockNow();
    frameCount_ = errorCount_ = frameCountAtLastError_ = 0;
    lastTimeStamp_ = timeStampAtLastError_ = 0;
    actualId_ = expectedId_ = 0;
    frameCountAtPrevGet_ = errorCountAtPrevGet_ = 0;
    lastId_ = 0;
    if (Level() >= kCaptureLevel) {
        // The full capacity is allocated here, so that Update only assigns entries and does not
        // allocate while frames arrive. Position 0 or above means capture is on, -1 off.
        capture_.assign(kCaptureCapacity, Entry {});
        capturePos_ = 0;
    } else {
        capture_.clear();
        capture_.shrink_to_fit();
        capturePos_ = -1;
    }
}

void FrameStatistics::Update(std::uint32_t indexInBlock, const DataFrameFooter& footer)
{
    // The level is read before the lock, so a frame costs no locking while statistics are off.
    const std::int32_t level = Level();
    if (level <= 0)
        return;
    std::lock_guard lock(m_);
    UpdateLocked(indexInBlock, footer, level);
}

// The caller holds m_.
void FrameStatistics::UpdateLocked(std::uint32_t indexInBlock, const DataFrameFooter& f, std::int32_t)
{
    const std::uint32_t id = f.frameId;
    const std::uint64_t ts = f.timeStamp;
    // The first frame has no predecessor to compare with. If 45 follows 41, that is one error with
    // actual 45 and expected 42, however many frames are missing; 46 after it is in order again,
    // because lastId_ follows the ID received.
    if (frameCount_ > 0 && id != lastId_ + 1) {
        ++errorCount_;
        // Taken before this frame is counted: the number of frames that came before the break.
        frameCountAtLastError_ = frameCount_;
        actualId_ = id;
        expectedId_ = lastId_ + 1;
        timeStampAtLastError_ = ts;
    }
    ++frameCount_;
    lastTimeStamp_ = ts;
    lastId_ = id;
    // A full capture keeps its first entries and ignores later frames, which are still counted.
    if (capturePos_ >= 0 && static_cast<std::size_t>(capturePos_) < capture_.size())
        capture_[static_cast<std::size_t>(capturePos_++)] = Entry {indexInBlock, clockNow(), ts, id};
}

void FrameStatistics::StopValuesNow(std::int64_t* stopTime, double* stopClock) const
{
    // While statistics run (frames counted, no stop yet) the stop values are "now".
    if (frameCount_ > 0 && stopTime_ == startTime_ && stopClock_ == startClock_) {
        *stopTime = secondsNow();
        *stopClock = clockNow();
    } else {
        *stopTime = stopTime_;
        *stopClock = stopClock_;
    }
}

// The caller holds m_. The previous read-out marks are shown but left as they are.
std::string FrameStatistics::TextLocked()
{
    std::string s;
    std::int64_t stopTime = 0;
    double stopClock = 0;
    StopValuesNow(&stopTime, &stopClock);
    std::tm a {}, b {};
    const std::time_t t0 = static_cast<std::time_t>(startTime_), t1 = static_cast<std::time_t>(stopTime);
    localtime_r(&t0, &a);
    localtime_r(&t1, &b);
    s += "FrameStats:\n";
    appendf(s, "  Time: %04d/%02d/%02d  %02d:%02d:%02d", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min,
            a.tm_sec);
    appendf(s, " -> %02d:%02d:%02d  => %llu sec\n", b.tm_hour, b.tm_min, b.tm_sec,
            static_cast<unsigned long long>(stopTime - startTime_));
    appendf(s, "  Clock: %.3f -> %.3f  = %.3f sec\n", startClock_, stopClock, stopClock - startClock_);
    appendf(s, "  FrameCountCurrent:%u   TS-Current:%llu\n", frameCount_,
            static_cast<unsigned long long>(lastTimeStamp_));
    long long nfrm = 0;
    double telp = 0;
    if (errorCount_ > 0) {
        // Distance in samples from the last break to the newest frame, given as whole frames and
        // as seconds. Without an error both stay 0 instead of being measured from stamp 0.
        const auto d = static_cast<long long>(lastTimeStamp_ - timeStampAtLastError_);
        nfrm = d / static_cast<long long>(kFrameSamples);
        telp = static_cast<double>(d) / kAdcSampleRate;
    }
    appendf(s, "  FrameCountAtLastError:%u  TSAtLastError:%llu  Nfrm:%lld Telp:%.6f\n", frameCountAtLastError_,
            static_cast<unsigned long long>(timeStampAtLastError_), nfrm, telp);
    appendf(s, "  FrameIDErrorCount:%u  FrameIDValue(Act/Exp):%u/%u\n", errorCount_, actualId_, expectedId_);
    appendf(s, "  FrameCountAtPrevGet:%u   FrameErrorCountAtPrevGet:%u\n", frameCountAtPrevGet_, errorCountAtPrevGet_);
    appendf(s, "  FramesSincePrevGet:%u    FrameErrorSincePrevGet:%u\n", frameCount_ - frameCountAtPrevGet_,
            errorCount_ - errorCountAtPrevGet_);
    return s;
}

std::string FrameStatistics::GetString()
{
    if (Level() == 0)
        return {};
    std::lock_guard lock(m_);
    return TextLocked();
}

// Reading has a side effect: it moves the marks that the "since previous" figures count from, so
// several callers share one set of marks.
void FrameStatistics::GetData(FrameStatsData* out)
{
    if (!out)
        return;
    if (Level() == 0) {
        // With statistics off the zero group sizes tell the caller that nothing was filled in; the
        // other fields keep what they held.
        out->header[0] = out->header[1] = out->header[2] = 0;
        return;
    }
    std::lock_guard lock(m_);
    std::int64_t stopTime = 0;
    double stopClock = 0;
    StopValuesNow(&stopTime, &stopClock);
    out->header[0] = 7;
    out->header[1] = 2;
    out->header[2] = 4;
    out->counts[0] = frameCount_;
    out->counts[1] = errorCount_;
    out->counts[2] = frameCountAtPrevGet_;
    out->counts[3] = errorCountAtPrevGet_;
    out->counts[4] = frameCountAtLastError_;
    out->counts[5] = actualId_;
    out->counts[6] = expectedId_;
    out->timeStamps[0] = lastTimeStamp_;
    out->timeStamps[1] = timeStampAtLastError_;
    out->times[0] = static_cast<std::uint64_t>(startTime_);
    out->times[1] = static_cast<std::uint64_t>(stopTime);
    // Seconds become whole milliseconds, the rest cut off: 12.3456 gives 12345.
    out->times[2] = static_cast<std::uint64_t>(startClock_ * 1000.0);
    out->times[3] = static_cast<std::uint64_t>(stopClock * 1000.0);
    // Moved only after the old marks were copied out. With 100 frames at the last read-out and 250
    // now, the caller gets 250 and 100, and the next call reports 250 as previous.
    frameCountAtPrevGet_ = frameCount_;
    errorCountAtPrevGet_ = errorCount_;
}

void FrameStatistics::WriteAtStop()
{
    const std::int32_t level = Level();
    if (level < 1)
        return;
    // Both texts are built under the lock but printed and written after it is released, so that
    // slow output does not hold up Update.
    std::string text, cap;
    {
        std::lock_guard lock(m_);
        // Set before the text is made; from here on read-outs show these fixed values instead of
        // the present time.
        stopTime_ = secondsNow();
        stopClock_ = clockNow();
        text = TextLocked();
        if (capturePos_ > 0) {
            for (std::int32_t i = 0; i < capturePos_; ++i) {
                const Entry& e = capture_[static_cast<std::size_t>(i)];
                // The first entry is compared with itself, so its differences are 0 and its line
                // carries the break mark. Later lines need both the stamp step and the ID step to
                // be right.
                const Entry& p = capture_[static_cast<std::size_t>(i > 0 ? i - 1 : 0)];
                const std::uint64_t dts = e.timeStamp - p.timeStamp;
                const std::uint32_t did = e.frameId - p.frameId;
                const bool contiguous = i > 0 && dts == kFrameSamples && did == 1;
                appendf(cap, "%6d/%2d: { t=%.3f td=%6.3f }  | %016llx (%10lld)  |  %10u (%d)  %s\n", i,
                        static_cast<int>(e.indexInBlock), e.clock * 1000.0, (e.clock - p.clock) * 1000.0,
                        static_cast<unsigned long long>(e.timeStamp), static_cast<long long>(dts), e.frameId,
                        static_cast<int>(did), contiguous ? "" : "-- BREAK --");
            }
        }
        // Capture stays off until the next reset.
        capture_.clear();
        capture_.shrink_to_fit();
        capturePos_ = -1;
    }
    const auto ulevel = static_cast<std::uint32_t>(level);
    // Bits combine with the capture threshold: level 10 prints (10 & 2 = 2), writes no text file
    // (10 & 4 = 0) and captures (10 >= 8).
    if ((ulevel & kPrintMask) == kPrintMask) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if ((ulevel & kFileMask) == kFileMask)
        writeEngineeringFile("framestat.txt", text);
    if (!cap.empty())
        writeEngineeringFile("framecap.txt", cap);
}

// Stays true when the capture is full; WriteAtStop ends it.
bool FrameStatistics::CaptureOn() const
{
    std::lock_guard lock(m_);
    return capturePos_ >= 0;
}
std::uint32_t FrameStatistics::FrameCount() const
{
    std::lock_guard lock(m_);
    return frameCount_;
}
std::uint32_t FrameStatistics::ErrorCount() const
{
    std::lock_guard lock(m_);
    return errorCount_;
}

}  // namespace KVX_API
