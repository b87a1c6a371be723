#pragma once
// The ADF4360's latch fields the driver writes, named once. Every latch is 24 bits; its
// two lowest bits say which latch it is.
#include <cstdint>

#include "common/chip_field.hpp"

namespace KVX_API::adf4360 {

inline constexpr std::uint32_t kLatchMask = 0xFFFFFFu;
inline constexpr ChipField Control {0, 2};
inline constexpr std::uint32_t kNCounterLatch = 2;  // the Control value of the N counter latch

// N counter latch.
inline constexpr ChipField ACounter {2, 5};
inline constexpr ChipField BCounter {8, 13};
inline constexpr ChipField DivideBy2Select {22, 1};

}  // namespace KVX_API::adf4360
