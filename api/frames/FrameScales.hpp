#pragma once
// The sample scaling each recent FrameDescriptor was made with: the connection records it
// as a change of the frame data takes effect, before any frame can carry the new id, and a
// consumer asks it for the descriptor its frames carry. Frames of one descriptor are thus
// never scaled by another's gains, whatever the order of settings, runs and starts.
//
// Lock-free: one slot per descriptor modulo kSlots, each holding the descriptor with its
// scaling, so that a producer or worker thread's look-up never waits for a setter.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace KVX_API {

class FrameScales {
public:
    // More ids than the frames of any ring can span: a slot is reused only long after its
    // frames have been dropped as stale.
    static constexpr std::size_t kSlots = 256;

    void Record(std::uint16_t descriptor, double scaling)
    {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(scaling));
        slots_[descriptor % kSlots].store((std::uint64_t {descriptor} << 32 | bits) + kFilled,
                                          std::memory_order_release);
    }

    // The scaling recorded with descriptor; fallback when none is.
    double Of(std::uint16_t descriptor, double fallback) const
    {
        const std::uint64_t v = slots_[descriptor % kSlots].load(std::memory_order_acquire);
        if (v < kFilled)
            return fallback;
        const std::uint64_t entry = v - kFilled;
        if (static_cast<std::uint16_t>(entry >> 32) != descriptor)
            return fallback;
        return std::bit_cast<float>(static_cast<std::uint32_t>(entry));
    }

private:
    // Above every packed entry: an empty slot (0) is told from descriptor 0 with scaling 0.
    static constexpr std::uint64_t kFilled = std::uint64_t {1} << 48;
    std::array<std::atomic<std::uint64_t>, kSlots> slots_ {};
};

}  // namespace KVX_API
