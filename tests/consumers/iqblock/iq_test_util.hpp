#pragma once
// Frames of a ramp test signal: sample g of the stream is g modulo 2^16 (as int16), frame k
// carries counter k and time stamp kT0 + k x 8178.
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/frames/DataFrame.hpp"

namespace kvx::test {

inline constexpr std::uint16_t kDescriptor = 9;
inline constexpr std::uint64_t kT0 = 1'000'000;

struct FrameSpec {
    std::uint16_t status = 0;
    std::uint16_t event8Index = 0;  // footer offset 12
    std::uint16_t triggerIndex = 0;  // offset 14, status bit 7
    std::uint16_t event6Index = 0;  // offset 16, status bit 6
    std::uint16_t descriptor = kDescriptor;
};

inline float rampAt(std::uint64_t g)
{
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(g)));
}

inline std::vector<std::uint8_t> rampFrame(std::uint32_t k, FrameSpec s = {})
{
    std::vector<std::uint8_t> f(KVX_API::kFrameBytes);
    auto* p = reinterpret_cast<std::int16_t*>(f.data());
    for (std::size_t i = 0; i < KVX_API::kFrameSamples; ++i)
        p[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(k * KVX_API::kFrameSamples + i));
    auto* footer = KVX_API::FooterOf(f.data());
    footer->frameDescriptor = s.descriptor;
    footer->frameId = k;
    footer->timeStamp = kT0 + static_cast<std::uint64_t>(k) * KVX_API::kFrameSamples;
    footer->status = s.status;
    footer->event8Index = s.event8Index;
    footer->timeTriggerIndex = s.triggerIndex;
    footer->triggerIndex = s.event6Index;
    return f;
}

}  // namespace kvx::test
