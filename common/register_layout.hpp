#pragma once
// Control registers both families place alike, shared by their register maps and the
// emulated instrument.
#include <cstdint>

namespace KVX_API::layout {

// Writing register base + r sets (or clears) the bits given in r.
inline constexpr std::uint32_t kSetBitsAliasBase = 0x8000;
inline constexpr std::uint32_t kClearBitsAliasBase = 0x4000;

// The SPI bridge: chip-select mask, the word to send, the word read back.
inline constexpr std::uint32_t kSpiChipSelectReg = 32;
inline constexpr std::uint32_t kSpiDataLowReg = 34;
inline constexpr std::uint32_t kSpiDataHighReg = 35;
inline constexpr std::uint32_t kSpiReadLowReg = 36;
inline constexpr std::uint32_t kSpiReadHighReg = 37;

// Identity the next frames carry in their footers.
inline constexpr std::uint32_t kFrameDescriptorReg = 67;

}  // namespace KVX_API::layout
