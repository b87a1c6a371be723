/*
 * Relates instrument timestamps to clock time through one anchor, a pair of time and timestamp,
 * and a tick rate. SetReferenceTime stores the anchor; both conversions copy it and the rate under
 * the lock, then calculate without holding it. Results are only as good as the last anchor and
 * rate set.
 */
#include "api/connection/ReferenceTime.hpp"

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "platform/poll.hpp"

namespace KVX_API {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000ull;
using u128 = unsigned __int128;

// Whole seconds the process has run.
double processSeconds()
{
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(kvx::platform::processElapsed()).count());
}

}  // namespace

std::int64_t ReferenceTime::SystemSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               kvx::platform::currentClock().systemNow().time_since_epoch())
        .count();
}

std::int64_t ReferenceTime::NextSystemSecond()
{
    const std::int64_t start = SystemSeconds();
    std::int64_t now = start;
    // The wait ends when the second differs in either direction, so a clock set back ends it too.
    // It can block for about a second.
    kvx::platform::pollUntil([&] { return (now = SystemSeconds()) != start; }, std::chrono::nanoseconds::max(),
                             std::chrono::milliseconds(1));
    return now;
}

int ReferenceTime::SetReferenceTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t timestamp,
                                    std::uint32_t source)
{
    const double now = processSeconds();
    std::lock_guard lock(m_);
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
    timestamp_ = timestamp;
    source_ = source;
    processSecondsAtSet_ = now;
    return 0;
}

int ReferenceTime::GetReferenceTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* timestamp)
{
    std::lock_guard lock(m_);
    if (seconds)
        *seconds = seconds_;
    if (nanoseconds)
        *nanoseconds = nanoseconds_;
    if (timestamp)
        *timestamp = timestamp_;
    return 0;
}

std::uint64_t ReferenceTime::Rate()
{
    std::lock_guard lock(m_);
    return rate_;
}

bool ReferenceTime::SetRate(std::uint64_t ticksPerSecond)
{
    // Both conversions rely on the rate, and GetTimeFromTimestamp divides by it, so 0 is refused
    // and the old rate stays.
    if (ticksPerSecond == 0)
        return false;
    std::lock_guard lock(m_);
    rate_ = ticksPerSecond;
    return true;
}

std::uint32_t ReferenceTime::Source()
{
    std::lock_guard lock(m_);
    return source_;
}

int ReferenceTime::GetTimeFromTimestamp(std::uint64_t ts, std::int64_t* seconds, std::uint64_t* nanoseconds)
{
    std::int64_t S;
    std::uint64_t N, T;
    GetReferenceTime(&S, &N, &T);
    const std::uint64_t R = Rate();
    // The distance is taken as a magnitude because unsigned subtraction would wrap for timestamps
    // before the anchor. At 112e6 ticks per second, 168e6 ticks give whole = 1 and frac =
    // 500000000.
    const std::uint64_t d = ts >= T ? ts - T : T - ts;
    const std::uint64_t whole = d / R;
    // 128 bits: the remainder times 1e9 overflows 64 bits for rates above ~18.4e9.
    const u128 scaled = static_cast<u128>(d % R) * kNsPerSecond;
    std::uint64_t frac = static_cast<std::uint64_t>(scaled / R);
    if (static_cast<std::uint64_t>(scaled % R) >= R / 2)
        ++frac;
    std::int64_t s;
    std::uint64_t ns;
    if (ts < T) {
        s = S - static_cast<std::int64_t>(whole);
        // Borrows a second: with N = 200000000 and that distance, ns becomes 700000000 and s
        // becomes S - 2.
        if (N < frac) {
            ns = N + kNsPerSecond - frac;
            --s;
        } else {
            ns = N - frac;
        }
    } else {
        s = S + static_cast<std::int64_t>(whole);
        ns = N + frac;
        // Carries one second at most, as N is expected below 1e9 and frac can reach 1e9 only by
        // rounding up.
        if (ns >= kNsPerSecond) {
            ns -= kNsPerSecond;
            ++s;
        }
    }
    if (seconds)
        *seconds = s;
    if (nanoseconds)
        *nanoseconds = ns;
    return 0;
}

int ReferenceTime::GetTimestampFromTime(std::int64_t s, std::uint64_t ns, std::uint64_t* timestamp)
{
    std::int64_t S;
    std::uint64_t N, T;
    GetReferenceTime(&S, &N, &T);
    const std::uint64_t R = Rate();
    // Borrowing keeps ns - N from going negative, so ticks always count forward. For s = S + 2, ns
    // = 200000000 and N = 700000000, the difference is 500000000 ns, 56e6 ticks at 112e6, and the
    // result is T + 168e6.
    if (ns < N) {
        ns += kNsPerSecond;
        s -= 1;
    }
    const u128 scaled = static_cast<u128>(ns - N) * R;
    std::uint64_t ticks = static_cast<std::uint64_t>(scaled / kNsPerSecond);
    if (static_cast<std::uint64_t>(scaled % kNsPerSecond) >= 500000000ull)
        ++ticks;
    std::uint64_t result;
    // The sign of the whole seconds picks the branch, so the value converted to unsigned is never
    // negative.
    if (s >= S)
        result = T + ticks + static_cast<std::uint64_t>(s - S) * R;
    else
        result = T + ticks - static_cast<std::uint64_t>(S - s) * R;
    if (timestamp)
        *timestamp = result;
    return 0;
}

int ReferenceTime::GetIntervalSinceRefTimeSet(double* seconds)
{
    // Both ends are whole process seconds, so the interval moves in steps of one second.
    const double now = processSeconds();
    std::lock_guard lock(m_);
    if (seconds)
        *seconds = now - processSecondsAtSet_;
    return 0;
}

}  // namespace KVX_API
