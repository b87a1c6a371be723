/*
 * Holds a time as signed whole seconds plus a nanosecond part kept below one second. The
 * constructor and Set fold surplus nanoseconds into the seconds, and the sum and difference
 * operators build their results through that constructor, so the bound holds after each of them. A
 * negative time keeps its nanoseconds positive: -0.25 s is stored as -1 s and 750000000 ns.
 */
#include "toolbelt/KVXTime.hpp"

namespace {

// Seconds arithmetic wraps like two's complement instead of overflowing.
std::int64_t addSeconds(std::int64_t a, std::uint64_t b)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

std::int64_t subSeconds(std::int64_t a, std::int64_t b)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

long double totalNanoseconds(std::int64_t s, std::uint64_t ns)
{
    return static_cast<long double>(s) * static_cast<long double>(KVXTime::NSEC_IN_1SEC) + static_cast<long double>(ns);
}

}  // namespace

KVXTime::KVXTime(std::int64_t seconds, std::uint64_t nanoseconds) { Set(seconds, nanoseconds); }

void KVXTime::Set(std::int64_t seconds, std::uint64_t nanoseconds)
{
    _timeInSec = addSeconds(seconds, nanoseconds / NSEC_IN_1SEC);
    _timeInNsec = nanoseconds % NSEC_IN_1SEC;
}

void KVXTime::Get(std::int64_t& seconds, std::uint64_t& nanoseconds) const
{
    seconds = _timeInSec;
    nanoseconds = _timeInNsec;
}

KVXTime KVXTime::operator+(const KVXTime& rhs) const
{
    // Both nanosecond parts are below one second, so their sum cannot overflow.
    return KVXTime(addSeconds(_timeInSec, static_cast<std::uint64_t>(rhs._timeInSec)), _timeInNsec + rhs._timeInNsec);
}

KVXTime KVXTime::operator-(const KVXTime& rhs) const
{
    std::int64_t s = subSeconds(_timeInSec, rhs._timeInSec);
    std::uint64_t ns = _timeInNsec;
    // Borrow one second when the right side has more nanoseconds; the unsigned subtraction would
    // wrap otherwise. 5 s 100 ns minus 2 s 300 ns becomes 2 s and 1000000100 - 300 = 999999800 ns.
    if (rhs._timeInNsec > ns) {
        s = subSeconds(s, 1);
        ns += NSEC_IN_1SEC;
    }
    return KVXTime(s, ns - rhs._timeInNsec);
}

KVXTime& KVXTime::operator+=(const KVXTime& rhs)
{
    *this = *this + rhs;
    return *this;
}

KVXTime& KVXTime::operator-=(const KVXTime& rhs)
{
    *this = *this - rhs;
    return *this;
}

double KVXTime::operator/(const KVXTime& rhs) const
{
    return static_cast<double>(totalNanoseconds(_timeInSec, _timeInNsec) /
                               totalNanoseconds(rhs._timeInSec, rhs._timeInNsec));
}
