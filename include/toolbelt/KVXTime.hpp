#pragma once
// Time stamp or duration with nanosecond resolution: signed whole seconds plus
// nanoseconds, always normalised so that the nanoseconds stay below one second.
// A negative value -x.y s is held as (-(x+1) s, (1 - 0.y) s): the seconds are the floor.
#include <compare>
#include <cstdint>

class KVXTime {
public:
    static constexpr std::uint64_t NSEC_IN_1SEC = 1'000'000'000ULL;

    KVXTime() = default;
    KVXTime(std::int64_t seconds, std::uint64_t nanoseconds);
    KVXTime(const KVXTime&) = default;
    KVXTime(KVXTime&&) noexcept = default;
    KVXTime& operator=(const KVXTime&) = default;
    KVXTime& operator=(KVXTime&&) noexcept = default;
    virtual ~KVXTime() = default;

    void Set(std::int64_t seconds, std::uint64_t nanoseconds);
    void Get(std::int64_t& seconds, std::uint64_t& nanoseconds) const;

    KVXTime operator+(const KVXTime& rhs) const;
    // Exact for any operands; when rhs is later the result is negative (see above).
    KVXTime operator-(const KVXTime& rhs) const;
    KVXTime& operator+=(const KVXTime& rhs);
    KVXTime& operator-=(const KVXTime& rhs);

    // Seconds compared as signed numbers, then nanoseconds.
    bool operator==(const KVXTime& rhs) const = default;
    std::strong_ordering operator<=>(const KVXTime& rhs) const = default;

    // Ratio of the two totals in nanoseconds (signed). A zero divisor gives the IEEE
    // result (infinity, or NaN for 0 / 0).
    double operator/(const KVXTime& rhs) const;

private:
    std::int64_t _timeInSec = 0;
    std::uint64_t _timeInNsec = 0;
};
