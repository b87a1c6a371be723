/*
 * Keeps a shared count of simulated samples and writes frames of a noisy tone at positions on it.
 * A start taken with Take can be handed to Seek, after which each Fill writes one frame and
 * advances by its length. The count is atomic, but a tone's position and noise state are plain
 * members, so two threads must not fill from one tone at once.
 */
#include "api/frames/SimulatedTone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "api/frames/DataFrame.hpp"
#include "platform/clock.hpp"

namespace KVX_API {

std::uint64_t SimulatedClock::ProcessTicks(std::uint64_t rate)
{
    // The product needs 128 bits: at 112,000,000 ticks per second, 64 bits would overflow after
    // about 165 seconds.
    const auto ns = static_cast<unsigned __int128>(kvx::platform::processElapsed().count());
    return static_cast<std::uint64_t>(ns * rate / 1000000000u);
}

std::uint64_t SimulatedClock::Now() const
{
    return std::max(ProcessTicks(static_cast<std::uint64_t>(kAdcSampleRate)), next_.load());
}

std::uint64_t SimulatedClock::Take(std::uint64_t n)
{
    const std::uint64_t now = ProcessTicks(static_cast<std::uint64_t>(kAdcSampleRate));
    std::uint64_t next = next_.load();
    std::uint64_t first = 0;
    // A failed exchange reloads next, so the start is recomputed. With now 900, next 1000 and n
    // 100, it returns 1000 and stores 1100.
    do
        first = std::max(now, next);
    while (!next_.compare_exchange_weak(next, first + n));
    return first;
}

void SimulatedClock::Passed(std::uint64_t end)
{
    // Only ever raises the count; the loop ends once another thread has moved it to end or beyond.
    std::uint64_t next = next_.load();
    while (next < end && !next_.compare_exchange_weak(next, end)) {
    }
}

void SimulatedTone::Fill(std::uint8_t* frame, double toneHz, double amplitude, std::uint16_t descriptor,
                         std::uint16_t status)
{
    // The tone turns by a fixed step from sample to sample, in a few interleaved lanes that
    // are re-seeded exactly at every frame: a cosine per sample cost several times the
    // signal's own duration.
    constexpr std::size_t kLanes = 8;
    const double w = 2.0 * std::numbers::pi * toneHz / kAdcSampleRate;
    // Reducing the phase to one turn keeps the lane angles small however long the stream runs.
    const double a0 = std::fmod(w * static_cast<double>(sample_), 2.0 * std::numbers::pi);
    std::array<double, kLanes> re {}, im {};
    for (std::size_t k = 0; k < kLanes; ++k) {
        re[k] = std::cos(a0 + w * static_cast<double>(k));
        im[k] = std::sin(a0 + w * static_cast<double>(k));
    }
    const double stepRe = std::cos(w * kLanes), stepIm = std::sin(w * kLanes);
    auto* samples = reinterpret_cast<std::int16_t*>(frame);
    for (std::size_t i = 0; i < kFrameSamples; i += kLanes) {
        const std::size_t lanes = std::min(kLanes, kFrameSamples - i);
        std::array<double, kLanes> jitter {};
        for (std::size_t k = 0; k < lanes; ++k) {
            noise_ = noise_ * 1664525u + 1013904223u;
            // The upper 16 noise bits become a jitter from -4 to just under 4 counts.
            jitter[k] = static_cast<double>(static_cast<std::int32_t>(noise_ >> 16) - 32768) / 8192.0;
        }
        for (std::size_t k = 0; k < lanes; ++k) {
            // Clamping before rounding keeps the result in 16 bits: 32767.5 truncates to 32767.
            const double v = std::clamp(amplitude * re[k] + jitter[k], -32767.0, 32767.0);
            // Halves away from zero, as lround, without its call.
            samples[i + k] = static_cast<std::int16_t>(v + std::copysign(0.5, v));
        }
        // Turns each lane by eight samples, the distance to its next one.
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double r = re[k] * stepRe - im[k] * stepIm;
            im[k] = re[k] * stepIm + im[k] * stepRe;
            re[k] = r;
        }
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
