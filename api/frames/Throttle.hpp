#pragma once
// Pacing of replayed blocks: wide open, or one block per period of the instrument's
// real-time frame rate.
#include <cstdint>

namespace KVX_API {

class IThrottle {
public:
    // Paces one block; always true.
    virtual bool Wait() = 0;
    virtual ~IThrottle() = default;
};

class WideOpenThrottle : public IThrottle {
public:
    bool Wait() override { return true; }
};

class SubMillisecondTimedThrottle : public IThrottle {
public:
    // Duration of a block of 16 frames at 112 MS/s.
    static constexpr double kBlockPeriodSeconds = 0.0011682857142857144;

    explicit SubMillisecondTimedThrottle(double periodSeconds);
    bool Wait() override;
    std::int64_t TicksPerPeriod() const { return ticksPerPeriod_; }

private:
    std::int64_t ticksPerPeriod_;  // nanoseconds of the steady clock
    std::int64_t lastRelease_ = 0;
};

}  // namespace KVX_API
