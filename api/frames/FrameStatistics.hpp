#pragma once
// Frame statistics of the producer: frame and frame-ID error counts, time stamps and an
// optional capture of per-frame entries, switched by one process-wide level
// (0 off; bit 1 print at stop, bit 2 write "framestat.txt", 8 and above capture).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/frames/DataFrame.hpp"

namespace KVX_API {

// Data read-out of the statistics.
struct FrameStatsData {
    std::uint32_t header[3];  // {7, 2, 4}: counts of the three groups below
    std::uint32_t counts[7];  // frames, errors, frames and errors at the previous read-out,
        // frames at the last error, actual and expected ID
    std::uint64_t timeStamps[2];  // current, at the last error
    std::uint64_t times[4];  // start and stop time (s), start and stop clock (ms)
};

class FrameStatistics {
public:
    static constexpr std::uint32_t kPrintMask = 2;
    static constexpr std::uint32_t kFileMask = 4;
    static constexpr std::int32_t kCaptureLevel = 8;
    static constexpr std::uint32_t kCaptureCapacity = 28000;

    static void SetLevel(std::int32_t level);
    static std::int32_t Level();

    FrameStatistics();

    void Reset();
    // Counts one frame (nothing when the level is 0).
    void Update(std::uint32_t indexInBlock, const DataFrameFooter& footer);
    // End of a run: stop values, then the text to standard output and/or the file, and the
    // capture to its file.
    void WriteAtStop();
    std::string GetString();
    void GetData(FrameStatsData* out);

    bool CaptureOn() const;
    std::uint32_t FrameCount() const;
    std::uint32_t ErrorCount() const;

private:
    struct Entry {
        std::uint32_t indexInBlock;
        double clock;
        std::uint64_t timeStamp;
        std::uint32_t frameId;
    };
    void UpdateLocked(std::uint32_t indexInBlock, const DataFrameFooter& footer, std::int32_t level);
    std::string TextLocked();
    void StopValuesNow(std::int64_t* stopTime, double* stopClock) const;

    mutable std::mutex m_;
    std::int64_t startTime_ = 0, stopTime_ = 0;
    double startClock_ = 0, stopClock_ = 0;
    std::uint32_t frameCount_ = 0;
    std::uint64_t lastTimeStamp_ = 0;
    std::uint32_t errorCount_ = 0;
    std::uint32_t frameCountAtLastError_ = 0;
    std::uint64_t timeStampAtLastError_ = 0;
    std::uint32_t actualId_ = 0, expectedId_ = 0;
    std::uint32_t frameCountAtPrevGet_ = 0, errorCountAtPrevGet_ = 0;
    std::uint32_t lastId_ = 0;
    std::vector<Entry> capture_;
    std::int32_t capturePos_ = -1;
};

}  // namespace KVX_API
