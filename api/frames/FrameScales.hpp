#pragma once
// The sample scaling and digital IF each recent FrameDescriptor was made with, and the
// centre frequency and reference level of its settings: the
// connection records them as a change of the frame data takes effect, before any frame can
// carry the new id, and a consumer asks for the descriptor its frames carry. Frames of one
// descriptor are thus never scaled by another's gains nor mixed at another's IF, whatever
// the order of settings, runs and starts.
//
// Lock-free: one slot per descriptor modulo kSlots, each holding the descriptor with its
// scaling and its IF, so that a producer or worker thread's look-up never waits for a setter.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace KVX_API {

class FrameScales {
public:
    // More ids than the frames of any ring can span: a slot is reused only long after its
    // frames have been dropped as stale.
    static constexpr std::size_t kSlots = 256;

    static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

    // digitalIF 0: not known (the look-up answers its fallback); centre and level NaN: not
    // known.
    void Record(std::uint16_t descriptor, double scaling, double digitalIF, double centre = kUnknown,
                double referenceLevel = kUnknown)
    {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(scaling));
        Slot& slot = slots_[descriptor % kSlots];
        // The entry is emptied while the IF changes: a reader that saw it before and after
        // the IF read knows the IF belongs to it.
        slot.entry.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.digitalIF.store(digitalIF, std::memory_order_relaxed);
        slot.centre.store(centre, std::memory_order_relaxed);
        slot.referenceLevel.store(referenceLevel, std::memory_order_relaxed);
        slot.entry.store((std::uint64_t {descriptor} << 32 | bits) + kFilled, std::memory_order_release);
    }

    // The scaling recorded with descriptor; fallback when none is.
    double Of(std::uint16_t descriptor, double fallback) const
    {
        const std::uint64_t v = slots_[descriptor % kSlots].entry.load(std::memory_order_acquire);
        if (!Holds(v, descriptor))
            return fallback;
        return std::bit_cast<float>(static_cast<std::uint32_t>(v - kFilled));
    }

    // A frame's scale against a reference scale (the one its samples are brought to): the
    // factor that brings them there; 1 when the descriptor has no record or the reference is
    // not positive. The table keeps a float, so the reference read back gives exactly 1.
    double GainOf(std::uint16_t descriptor, double reference) const
    {
        if (!(reference > 0.0))
            return 1.0;
        const double g = Of(descriptor, reference) / reference;
        return std::abs(g - 1.0) < 1e-6 ? 1.0 : g;
    }

    // The digital IF recorded with descriptor; fallback when none is.
    double DigitalIFOf(std::uint16_t descriptor, double fallback) const
    {
        const Slot& slot = slots_[descriptor % kSlots];
        const std::uint64_t before = slot.entry.load(std::memory_order_acquire);
        const double digitalIF = slot.digitalIF.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = slot.entry.load(std::memory_order_relaxed);
        if (before != after || !Holds(before, descriptor) || !(digitalIF > 0.0))
            return fallback;
        return digitalIF;
    }

    // The centre frequency and reference level recorded with descriptor; false (nothing
    // stored) when none are.
    bool SettingsOf(std::uint16_t descriptor, double* centre, double* referenceLevel) const
    {
        const Slot& slot = slots_[descriptor % kSlots];
        const std::uint64_t before = slot.entry.load(std::memory_order_acquire);
        const double c = slot.centre.load(std::memory_order_relaxed);
        const double l = slot.referenceLevel.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t after = slot.entry.load(std::memory_order_relaxed);
        if (before != after || !Holds(before, descriptor) || !std::isfinite(c) || !std::isfinite(l))
            return false;
        *centre = c;
        *referenceLevel = l;
        return true;
    }

private:
    static bool Holds(std::uint64_t v, std::uint16_t descriptor)
    {
        return v >= kFilled && static_cast<std::uint16_t>((v - kFilled) >> 32) == descriptor;
    }

    // Above every packed entry: an empty slot (0) is told from descriptor 0 with scaling 0.
    static constexpr std::uint64_t kFilled = std::uint64_t {1} << 48;
    struct Slot {
        std::atomic<std::uint64_t> entry {0};
        std::atomic<double> digitalIF {0.0};
        std::atomic<double> centre {kUnknown};
        std::atomic<double> referenceLevel {kUnknown};
    };
    std::array<Slot, kSlots> slots_ {};
};

}  // namespace KVX_API
