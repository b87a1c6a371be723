#pragma once
// Board-level layout of the 300 family that the register map and the emulated
// instrument share: the register numbers and fields of the front end, the chip selects
// of the SPI chips, and the register the signal ADC's register reads answer in (the
// SPI bridge both families share: common/register_layout.hpp).
#include <cstdint>

namespace KVX300_API::board {

inline constexpr std::uint32_t kTempMonChipSelectBit = 8;
inline constexpr std::uint32_t kADCChipSelectBit = 9;
inline constexpr std::uint32_t kADCReadbackReg = 39;

// Chip-select bits of the SPI chips the front end is set through.
inline constexpr std::uint32_t kVoltMonChipSelectBit = 7;
inline constexpr std::uint32_t kRFAttenChipSelectBit = 1;
inline constexpr std::uint32_t kRefDACChipSelectBit = 5;
inline constexpr std::uint32_t kLFGainChipSelectBit = 4;
inline constexpr std::uint32_t kIFGainChipSelectBit = 0;

// Registers of the front end and their single-bit fields.
inline constexpr std::uint32_t kExtRefSelectReg = 20;  // bit 0: external reference
inline constexpr std::uint32_t kFrontEndReg = 48;
inline constexpr std::uint32_t kAtten20dBEnableBit = 0;
inline constexpr std::uint32_t kNrmSourceEnableBit = 1;
inline constexpr std::uint32_t kNrmSourceSelectBit = 2;
inline constexpr std::uint32_t kPreampSelectBit = 3;
inline constexpr std::uint32_t kMEAmpSelectBit = 5;
inline constexpr std::uint32_t kLFPathReg = 50;  // bit 0: LF path powered up
inline constexpr std::uint32_t kLO1ControlReg = 52;
inline constexpr std::uint32_t kFirstIFSelectBit = 2;

}  // namespace KVX300_API::board
