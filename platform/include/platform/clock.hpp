#pragma once
// Injectable clocks: code that measures time-outs or ages asks kvx::platform::currentClock(),
// so tests can move time without sleeping.
#include <atomic>
#include <chrono>
#include <mutex>

namespace kvx::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steadyNow() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point systemNow() const { return std::chrono::system_clock::now(); }
    virtual void sleepFor(std::chrono::nanoseconds d) const;
};

// The clock in force; the real clocks unless a test installed another.
Clock& currentClock();
// Installs `c` (not owned; nullptr restores the real clocks).
void setClock(Clock* c);
// Time the process has run by the clock in force, counted from when the library was
// loaded (zero for a test clock set before that).
std::chrono::nanoseconds processElapsed();

// A clock that moves only when told to. sleepFor advances it.
class ManualClock : public Clock {
public:
    ManualClock();
    std::chrono::steady_clock::time_point steadyNow() const override;
    std::chrono::system_clock::time_point systemNow() const override;
    void sleepFor(std::chrono::nanoseconds d) const override;
    void advance(std::chrono::nanoseconds d) const;
    void setSystemTime(std::chrono::system_clock::time_point t);

private:
    mutable std::mutex m_;
    mutable std::chrono::steady_clock::time_point steady_;
    mutable std::chrono::system_clock::time_point system_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace kvx::platform
