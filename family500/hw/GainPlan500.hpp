#pragma once
// Fixed constants and the three rounding rules of the 500/600 gain planning. The rules
// are kept apart on purpose: the centre frequency is rounded half up, gains half away from
// zero (the converter's 1 dB attenuator driver itself truncates what it is given).
#include <cmath>
#include <cstdint>

namespace KVX500_API::gainplan {

// Planning references (Hz): the LF path is normalised at 10 MHz, the RF path at 112 MHz.
inline constexpr double kReferenceFreqLF = 10e6;
inline constexpr double kReferenceFreqRF = 112e6;
// Level the RF path aims for at the first mixer, dBm.
inline constexpr double kTargetMixerLevel = -20.0;
// Front-end gain added in the ACPR optimisation mode, dB.
inline constexpr double kAcprGainStep = 10.0;
inline constexpr std::uint32_t kAcprMode = 1;
// Distance kept below the ADC overrange: the basic margin, the LF path's channel margin and
// the option's extra, dB.
inline constexpr double kBasicMarginBelowOverrange = 4.0;
inline constexpr double kLFPathMargin = 6.0;
inline constexpr double kExtraMarginOption = 4.0;
// Preamplifier gain on a board with the microwave converter, dB.
inline constexpr double kConverterPreampGain = 25.0;
// The switched RF attenuators, dB as gains.
inline constexpr double kMfc10dBStep = -10.0;
inline constexpr double kRF20dBStep = -20.0;
// Fixed IF settings of the LF path, dB.
inline constexpr double kLFPathIFAtten = 31.5;
inline constexpr double kLFPathIFVGA = -11.5;
// At and below this centre frequency the IF attenuator target is treated specially (Hz).
inline constexpr double kLowIFSpecialFreq = 40e6;
// With the tracking generator on, the ceiling of the IF attenuator target there, dB.
inline constexpr double kLowIFTgCeiling = -18.0;
// Without it, the target is lowered by this, dB.
inline constexpr double kLowIFOffset = 10.0;
// Lowered VGA ceilings on a revision 9 board in VNA mode.
inline constexpr std::uint32_t kVnaVgaLimitedRevision = 9;
inline constexpr double kVnaVgaReduction = 5.0;
// Least planning frequency of SetReferenceLevel (Hz).
inline constexpr double kLeastPlanningFreq = 1e6;

// Low-frequency restriction of the IF attenuator ceilings: cf above `above` up to and
// including `upTo` (Hz), searched in order.
struct IFRestriction {
    double above;
    double upTo;
    double ceiling;
};
inline constexpr IFRestriction kIFRestrictions[] = {{0.0, 23e6, -27.0}, {23e6, 24e6, -15.0}};

// floor(x + 0.5): the centre frequency to whole megahertz (halves go up).
inline double RoundHalfUp(double x) { return std::floor(x + 0.5); }
// Half away from zero: every planned gain and the user attenuator setting.
inline double RoundHalfAway(double x) { return std::round(x); }

}  // namespace KVX500_API::gainplan
