#pragma once
// Frames of the simulated instrument, where no frame source exists: a tone in the ADC
// stream over a little noise, continuing sample by sample from one frame to the next.
#include <atomic>
#include <cstdint>

namespace KVX_API {

// The simulated instrument's time-stamp counter, the one clock of simulated time: the
// current time stamp and the samples of every frame made for any consumer come from it, so
// stamps follow one another whichever consumer made them. It counts the process clock at
// the ADC rate, as the reference time converts it; records made faster than real time run
// it ahead, and it never goes back, so records taken one after another never overlap.
class SimulatedClock {
public:
    // The process clock in ticks of `rate` per second.
    static std::uint64_t ProcessTicks(std::uint64_t rate);
    // The count now: the process clock, or the end of the samples already made past it.
    std::uint64_t Now() const;
    // The first of n consecutive samples: none before now or before a sample taken before.
    std::uint64_t Take(std::uint64_t n);
    // The samples before `end` were streamed: later ones follow them.
    void Passed(std::uint64_t end);

private:
    std::atomic<std::uint64_t> next_ {0};
};

class SimulatedTone {
public:
    // The simulated signal sits this far above the tuned centre, at about -20 dBm.
    static constexpr double kOffsetHz = 1e6;
    static constexpr double kAmplitudeCounts = 1037.0;

    // Fills one whole frame (samples and footer) of a tone of toneHz in the ADC stream with
    // the given peak in ADC counts; descriptor and status go into the footer. The frame
    // holds the tone's next samples.
    void Fill(std::uint8_t* frame, double toneHz, double amplitude, std::uint16_t descriptor, std::uint16_t status);
    // The next frame starts at this sample of the stream (a record taken from the clock).
    void Seek(std::uint64_t sample) { sample_ = sample; }

private:
    std::uint64_t sample_ = 0;  // next sample index of the stream
    std::uint32_t noise_ = 0x2545F491u;
};

}  // namespace KVX_API
