#pragma once
// Ties one instrument time stamp to a wall-clock instant so that time stamps turn into
// seconds and nanoseconds and back. Every field is read and written under its mutex.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace KVX_API {

class ReferenceTime {
public:
    static constexpr std::uint64_t kDefaultRate = 112000000;
    enum Source : std::uint32_t { kReset = 0, kSystemClock = 1, kGnss = 2, kUser = 3 };

    int SetReferenceTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t timestamp,
                         std::uint32_t source);
    // Null outputs are skipped.
    int GetReferenceTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* timestamp);
    int GetTimeFromTimestamp(std::uint64_t timestamp, std::int64_t* seconds, std::uint64_t* nanoseconds);
    int GetTimestampFromTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t* timestamp);
    int GetIntervalSinceRefTimeSet(double* seconds);

    std::uint64_t Rate();
    // A rate of 0 would divide by zero in every conversion: refused (false), rate kept.
    bool SetRate(std::uint64_t ticksPerSecond);
    std::uint32_t Source();

    // Whole seconds of the system clock (the injectable one).
    static std::int64_t SystemSeconds();
    // Waits, pausing 1 ms on the injectable clock, until the system clock enters a new
    // second; answers that second.
    static std::int64_t NextSystemSecond();

private:
    std::mutex m_;
    std::int64_t seconds_ = 1;
    std::uint64_t nanoseconds_ = 1;
    std::uint64_t timestamp_ = 1;
    std::uint64_t rate_ = kDefaultRate;
    double processSecondsAtSet_ = 0.0;
    std::uint32_t source_ = kReset;
};

}  // namespace KVX_API
