#pragma once
// ADC frames carrying a full-scale-ish 29.5 MHz tone with consecutive frame ids and time
// stamps: the common input of the consumer benchmarks.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "numa/DigitalSource.hpp"

namespace kvx::bench {

inline std::vector<std::vector<std::uint8_t>> toneFrames(std::size_t n, std::uint16_t descriptor = 0)
{
    using namespace KVX_API;
    std::vector<std::vector<std::uint8_t>> frames(n, std::vector<std::uint8_t>(kFrameBytes));
    const double w = 2 * std::numbers::pi * 29.5e6 / kAdcSampleRate;
    for (std::size_t k = 0; k < n; ++k) {
        auto* p = reinterpret_cast<std::int16_t*>(frames[k].data());
        for (std::size_t i = 0; i < kFrameSamples; ++i)
            p[i] =
                static_cast<std::int16_t>(std::lround(8000 * std::cos(w * static_cast<double>(k * kFrameSamples + i))));
        FooterOf(frames[k].data())->frameDescriptor = descriptor;
        FooterOf(frames[k].data())->frameId = static_cast<std::uint32_t>(k);
        FooterOf(frames[k].data())->timeStamp = k * kFrameSamples;
    }
    return frames;
}

}  // namespace kvx::bench
