#pragma once
// Frames of the simulated instrument, where no frame source exists: a tone in the ADC
// stream over a little noise, continuing sample by sample from one frame to the next.
#include <cstdint>

namespace KVX_API {

class SimulatedTone {
public:
    // The simulated signal sits this far above the tuned centre, at about -20 dBm.
    static constexpr double kOffsetHz = 1e6;
    static constexpr double kAmplitudeCounts = 1037.0;

    // Fills one whole frame (samples and footer) of a tone of toneHz in the ADC stream with
    // the given peak in ADC counts; descriptor and status go into the footer.
    void Fill(std::uint8_t* frame, double toneHz, double amplitude, std::uint16_t descriptor, std::uint16_t status);

private:
    std::uint64_t sample_ = 0;  // next sample index of the stream
    std::uint32_t noise_ = 0x2545F491u;
};

}  // namespace KVX_API
