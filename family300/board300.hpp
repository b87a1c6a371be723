#pragma once
// Board-level layout of the 300 family that the register map and the emulated
// instrument share: the thermometer's chip select and the SPI readback register that
// its answers (and the supply monitor's) are read from.
#include <cstdint>

namespace KVX300_API::board {

inline constexpr std::uint32_t kSpiReadDataReg = 36;
inline constexpr std::uint32_t kTempMonChipSelectBit = 8;

}  // namespace KVX300_API::board
