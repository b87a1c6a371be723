#pragma once
// One bit field of a chip's register word, for drivers that name their fields in a
// table of their own: Put places a value (masked to the width), Get reads it back.
#include <cstdint>

namespace KVX_API {

struct ChipField {
    std::uint8_t start;  // lowest bit
    std::uint8_t width;  // bits, 1..32

    constexpr std::uint32_t Mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << start; }
    constexpr std::uint32_t Put(std::uint32_t value) const { return (value << start) & Mask(); }
    constexpr std::uint32_t Get(std::uint32_t word) const { return (word & Mask()) >> start; }
    // The word with this field replaced by value, every other bit kept.
    constexpr std::uint32_t Replace(std::uint32_t word, std::uint32_t value) const
    {
        return (word & ~Mask()) | Put(value);
    }
};

}  // namespace KVX_API
