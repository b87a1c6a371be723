#pragma once
// Frames of the simulated instrument, where no frame source exists: a tone in the ADC
// stream over a little noise, continuing sample by sample from one frame to the next.
#include <atomic>
#include <cstdint>

namespace KVX_API {

// The simulated instrument's sample count: frames made for any of its consumers take their
// samples from it, so time stamps follow one another whichever consumer made them. As an
// instrument's count runs from its power-up, this one starts at the host clock's count.
class SimulatedClock {
public:
    SimulatedClock();
    // The first of n samples that follow every sample taken before.
    std::uint64_t Take(std::uint64_t n) { return next_.fetch_add(n); }

private:
    std::atomic<std::uint64_t> next_;
};

class SimulatedTone {
public:
    // The simulated signal sits this far above the tuned centre, at about -20 dBm.
    static constexpr double kOffsetHz = 1e6;
    static constexpr double kAmplitudeCounts = 1037.0;

    // Fills one whole frame (samples and footer) of a tone of toneHz in the ADC stream with
    // the given peak in ADC counts; descriptor and status go into the footer. The frame's
    // samples are the clock's next ones, or without a clock this tone's own next ones.
    void Fill(std::uint8_t* frame, double toneHz, double amplitude, std::uint16_t descriptor, std::uint16_t status,
              SimulatedClock* clock = nullptr);

private:
    std::uint64_t sample_ = 0;  // next sample index of the stream
    std::uint32_t noise_ = 0x2545F491u;
};

}  // namespace KVX_API
