#pragma once
// The firmware's scratch-pad cells: 16-bit words the instrument's sequencer reads and
// writes beside the control registers. A cell is addressed as register kBase + cell; a
// double takes four cells from its first.
#include <cstdint>

namespace KVX_API::scratch {

inline constexpr std::uint32_t kBase = 0x1000;
// Register address of a cell.
constexpr std::uint32_t address(std::uint32_t cell) { return kBase + cell; }

// ---- tracking generator (kept for other readers of the instrument) ----
inline constexpr std::uint32_t kTgFreq = 14;         // double: generator frequency on the VNA grid, Hz
inline constexpr std::uint32_t kTgOutputLevel = 25;  // output level, hundredths of a dB below 0 dBm

// ---- tuning record (what the instrument was last tuned to) ----
inline constexpr std::uint32_t kLoFreq = 0;              // double: LO frequency, Hz
inline constexpr std::uint32_t kCenterFreq = 4;          // double: tuned centre frequency, Hz
inline constexpr std::uint32_t kRefLevel = 8;            // double: reference level last applied, dBm
inline constexpr std::uint32_t kLoFreqQuarterMHz = 12;   // LO frequency, units of 250 kHz
inline constexpr std::uint32_t kLoFreqMHz = 13;          // LO frequency, MHz
inline constexpr std::uint32_t kLo2FrequencyWord = 18;   // second LO frequency word
inline constexpr std::uint32_t kAttenuatorFirst = 19;    // step attenuator, hundredths of a dB
inline constexpr std::uint32_t kIFAttenuation = 20;      // IF attenuation, hundredths of a dB
inline constexpr std::uint32_t kIFGain = 21;             // hundredths of a dB above -100 dB
inline constexpr std::uint32_t kPfdFreq = 22;            // phase-detector frequency, units of 10 kHz
inline constexpr std::uint32_t kAttenuatorSecond = 23;   // second step attenuator, hundredths of a dB
inline constexpr std::uint32_t kDacCode = 24;            // tuning DAC code
inline constexpr std::uint32_t kReferenceOverride = 26;  // double: reference frequency override, Hz
inline constexpr std::uint32_t kMfcBandAtten = 30;       // converter band attenuation last written, dB

// ---- sequencer commands ----
inline constexpr std::uint32_t kSyncMark = 188;     // synchronisation mark
inline constexpr std::uint32_t kPause = 195;        // pause in the register stream, microseconds
inline constexpr std::uint32_t kLoLockWait = 204;   // the LO's own lock wait, microseconds
inline constexpr std::uint32_t kLockTimeout = 205;  // longest wait for lock, microseconds
inline constexpr std::uint32_t kWaitForLock = 206;  // lock-status bits to wait for (the write starts the wait)
inline constexpr std::uint32_t kStampCapture = 213;  // captures the sample count into inline stamp n (0..9)
inline constexpr std::uint32_t kPulseCount = 214;   // holds the write before it that many counts (relay, reset pulses)
inline constexpr std::uint16_t kRelayPulseCounts = 20;  // a relay coil's pulse, in kPulseCount counts

// ---- firmware state and capabilities ----
inline constexpr std::uint32_t kMfcProbe = 226;          // converter-board probe: enable, strobe, present
inline constexpr std::uint32_t kMfcPowered = 230;        // 1 once the converter board was powered
inline constexpr std::uint32_t kRelayState = 231;        // converter relay last set
inline constexpr std::uint32_t kExtendedPackets = 232;   // reads non-zero: long register packets
inline constexpr std::uint32_t kFramesPerStep = 233;     // frames the instrument takes per sweep step
inline constexpr std::uint32_t kAutoStep = 238;          // reads 1: automatic stepping
inline constexpr std::uint32_t kSpiBlock = 245;          // header of a raw SPI word block: chip << 8 | words
inline constexpr std::uint32_t kSpiBlocks = 246;         // reads 1: SPI word blocks (FPGA 3.120 or later)
inline constexpr std::uint32_t kOverlappedWrites = 248;  // reads non-zero: overlapped register writes
inline constexpr std::uint32_t kInlineStamps = 256;      // ten captured sample counts, four words each, low first
inline constexpr std::uint32_t kInlineStampSlots = 10;
inline constexpr std::uint32_t kProfileCount = 512;      // profiling: number of stamps that follow
inline constexpr std::uint32_t kProfileStamps = 513;     // profiling: the first stamp

}  // namespace KVX_API::scratch
