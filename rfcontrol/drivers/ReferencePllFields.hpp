#pragma once
// The latch fields of the reference clock generators (the ADF4001 and the ADF4106 share
// the layout), named once. Every latch is 24 bits; its two lowest bits say which latch.
#include <cstdint>

#include "common/chip_field.hpp"

namespace KVX_API::refpll {

inline constexpr ChipField Control {0, 2};
inline constexpr std::uint32_t kReferenceLatch = 0;
inline constexpr std::uint32_t kNLatch = 1;
inline constexpr std::uint32_t kFunctionLatch = 2;
inline constexpr std::uint32_t kInitLatch = 3;

// Reference counter latch.
inline constexpr ChipField RCounter {2, 14};
// N counter latch: A counter (ADF4106 only; 0 on the ADF4001) and B counter.
inline constexpr ChipField ACounter {2, 6};
inline constexpr ChipField BCounter {8, 13};

constexpr std::uint32_t ReferenceWord(std::uint32_t base, std::uint32_t r)
{
    return base | RCounter.Put(r) | Control.Put(kReferenceLatch);
}

constexpr std::uint32_t NWord(std::uint32_t b, std::uint32_t a)
{
    return BCounter.Put(b) | ACounter.Put(a) | Control.Put(kNLatch);
}

}  // namespace KVX_API::refpll
