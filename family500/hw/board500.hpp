#pragma once
// Board-level layout of the 500/600 family that the register map and the emulated
// instrument share: the board-identity word, the firmware word, and the converter-board
// probe, identity, revision and version cells (scratch-pad cells: common/scratch_cells.hpp).
// The converter-board revision and version cells and the probe cell are provisional:
// to be confirmed on hardware.
#include <cstdint>

#include "common/scratch_cells.hpp"

namespace KVX500_API::board {

// FPGA registers.
inline constexpr std::uint32_t kBoardIdReg = 0x1;
inline constexpr std::uint32_t kFirmwareRevReg = 0x2;
inline constexpr std::uint32_t kLockStatusReg = 0x16;
// Sticky lock word: bit 0 reads 1 when the reference clock lost lock since the last read.
inline constexpr std::uint32_t kLockStickyReg = 0x1B;
inline constexpr std::uint16_t kRefClkStickyBit = 0x1;

// Front end, LF path, band switches and normalisation sources: the registers and bits the
// emulated front end decodes.
inline constexpr std::uint32_t kFrontEndReg = 0x30;
inline constexpr std::uint32_t kAtten20dBSelectBit = 0, kNrmSourceEnableBit = 1 /* active low */,
                               kNrmSourceSelectBit = 2, kPreampSelectBit = 3, kPreampEnableBit = 4;
inline constexpr std::uint32_t kLFPathReg = 0x31;
inline constexpr std::uint32_t kLFPathEnableBit = 0;
inline constexpr std::uint32_t kBandSwitchReg = 0x36;
inline constexpr std::uint32_t kInputSwitchSelectBit = 0, kBridgeSwitchSelectBit = 1;
inline constexpr std::uint32_t kNormControlReg = 0x37;
inline constexpr std::uint32_t kNormPRBSResetBit = 0, kNorm10MHzEnableBit = 2, kNorm125MHzSelectBit = 3;
// The PRBS calibration source in the normalisation-control register: its enable, its
// high-resolution (slower, longer) sequence, and its output to the input connector
// (set: disabled, the sequence stays on the internal path).
inline constexpr std::uint32_t kPRBSEnableBit = 6, kPRBSHiResEnableBit = 7, kPRBSOutputDisableBit = 8;
// First IF of the primary and the secondary RF path (Hz): below the converter's bands the
// tuned centre frequency is the first LO's distance from it.
inline constexpr double kPrimaryIF1Hz = 4.62e9, kSecondaryIF1Hz = 1.26e9;

// Chip selects (bit numbers of the SPI chip-select register) of the gain stages.
inline constexpr std::uint32_t kIFGainChipSelectBit = 0, kRFAttenChipSelectBit = 3, kIFAttenChipSelectBit = 4;
// The reference oscillator's tuning DAC.
inline constexpr std::uint32_t kRefDACChipSelectBit = 2;

// Board-identity word.
inline constexpr std::uint32_t kPCBRevisionStart = 0, kPCBRevisionWidth = 4;
inline constexpr std::uint32_t kHighBandBit = 8;
inline constexpr std::uint32_t kTGBit = 9;
inline constexpr std::uint32_t kExtendedOptionBit = 10;
inline constexpr std::uint32_t kExtendedBoardBit = 15;

// Lock-status word: locked indicators of reference clock, LO1, LO2, tracking generator,
// LO1 VCO (bits 0..4) and LO1 clock (bit 10).
inline constexpr std::uint16_t kAllLocked = 0x041F;

// Reference counter: control bits in one register, the 16-bit count in the next. The
// FPGA counts 14,336,000,000 / reference frequency.
inline constexpr std::uint32_t kRefCountReg = 0x18;
inline constexpr std::uint32_t kRefCountValueReg = 0x19;
inline constexpr std::uint32_t kRefCountEnableBit = 4, kRefCountStartBit = 5, kRefCountDoneBit = 6,
                               kRefCountOverflowBit = 7;
inline constexpr double kRefCountNumerator = 14336000000.0;

// GNSS receiver behind the FPGA's UART bridge: the control register (enable, antenna
// power, reset, all navigation messages in the data stream, receive-empty and
// transmit-full flags), the transmit and the receive data register.
inline constexpr std::uint32_t kGnssControlReg = 0x60, kGnssTxReg = 0x61, kGnssRxReg = 0x62;
inline constexpr std::uint32_t kGnssEnableBit = 0, kGnssAntennaPowerBit = 1, kGnssResetBit = 2, kGnssAllNavBit = 4,
                               kGnssRxEmptyBit = 8, kGnssTxFullBit = 11;

// Temperature sensors behind the register bridge (main board, converter board): the
// high byte of channel n at base + 0x10 + n, the low byte at base + 0x20 + n.
inline constexpr std::uint32_t kTempSensorBase = 0x2300;
inline constexpr std::uint32_t kConverterTempSensorBase = 0x2C00;

// The first LO's synthesizer registers, from this address.
inline constexpr std::uint32_t kLO1SynthBase = 0x3000;

// Converter board.
inline constexpr std::uint32_t kMfcIdReg = 0x2800;
inline constexpr std::uint32_t kMfcIdValue = 0xA526;
inline constexpr std::uint32_t kMfcBoardReg = 0x2802;
inline constexpr std::uint32_t kMfcRevisionStart = 0, kMfcRevisionWidth = 4;
inline constexpr std::uint32_t kMfc18GHzBit = 8;
inline constexpr std::uint32_t kMfcFpgaVersionReg = 0x2804;
inline constexpr std::uint32_t kMfcFpgaVersionStart = 0, kMfcFpgaVersionWidth = 16;
inline constexpr std::uint32_t kMfcStatusReg = 0x280C;
// Controller cell of the converter-board probe: enable, strobe and the present answer.
inline constexpr std::uint32_t kMfcProbeReg = KVX_API::scratch::address(KVX_API::scratch::kMfcProbe);
inline constexpr std::uint32_t kMfcProbeEnableBit = 0;
inline constexpr std::uint32_t kMfcProbeStrobeBit = 1;
inline constexpr std::uint32_t kMfcProbePresentBit = 2;

// Converter-board status lines of the 18 GHz power-on: the -3.3 V LO supply fault and
// the -3.3 V RF supply fault (its neighbour, bit 1 of the status register; provisional).
inline constexpr std::uint32_t kLineLOSupplyFault = 1055;
inline constexpr std::uint32_t kLineRFSupplyFault = 1056;

}  // namespace KVX500_API::board
