#pragma once
// Pacing of replayed blocks: wide open, or at the recording's own pace against the clock.
#include <cstdint>

#include "api/frames/DataFrame.hpp"
#include "api/frames/IFrame.hpp"

namespace KVX_API {

class IThrottle {
public:
    // Holds the block until it is due. Answers how many frames the host fell behind by
    // beyond what it can make up: frames an instrument would have lost (0 while it keeps up).
    virtual std::uint64_t Wait(IFrame& block) = 0;
    // The next block is due at once: a start after a stop paces afresh.
    virtual void Restart() {}
    virtual ~IThrottle() = default;
};

class WideOpenThrottle : public IThrottle {
public:
    std::uint64_t Wait(IFrame&) override { return 0; }
};

// Each block is due when the recording's time since the first block, read from the
// frames' stamps, has passed on the steady clock since that block went out: a deadline,
// so that sleep overshoot and slow reads are made up instead of adding up. A host
// further behind than the instrument's queue of transfers loses the frames due meanwhile,
// as on the instrument, and the pacing starts afresh.
class SubMillisecondTimedThrottle : public IThrottle {
public:
    std::uint64_t Wait(IFrame& block) override;
    void Restart() override { started_ = false; }

private:
    // Recorded ticks from the previous frame to one stamped `stamp`: the stamps' step, or
    // one frame where they go back (a loop) or jump further than the queue holds.
    std::uint64_t StepTo(std::uint64_t stamp) const;

    bool started_ = false;
    std::int64_t origin_ = 0;  // steady clock (ns) when the first block went out
    std::uint64_t recorded_ = 0;  // recorded ticks from the first block's frame to the last frame seen
    std::uint64_t lastStamp_ = 0;
};

}  // namespace KVX_API
