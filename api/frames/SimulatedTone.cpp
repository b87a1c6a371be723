#include "api/frames/SimulatedTone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "api/frames/DataFrame.hpp"

namespace KVX_API {

void SimulatedTone::Fill(std::uint8_t* frame, double toneHz, double amplitude, std::uint16_t descriptor,
                         std::uint16_t status)
{
    const double w = 2.0 * std::numbers::pi * toneHz / kAdcSampleRate;
    auto* samples = reinterpret_cast<std::int16_t*>(frame);
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const std::uint64_t n = sample_ + i;
        noise_ = noise_ * 1664525u + 1013904223u;
        const double jitter = static_cast<double>(static_cast<std::int32_t>(noise_ >> 16) - 32768) / 8192.0;
        const double v = amplitude * std::cos(std::fmod(w * static_cast<double>(n), 2.0 * std::numbers::pi)) + jitter;
        samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
    }
    DataFrameFooter* footer = FooterOf(frame);
    std::memset(footer, 0, sizeof(DataFrameFooter));
    footer->frameDescriptor = descriptor;
    footer->frameId = static_cast<std::uint32_t>(sample_ / kFrameSamples);
    footer->timeStamp = sample_;
    footer->status = status;
    sample_ += kFrameSamples;
}

}  // namespace KVX_API
