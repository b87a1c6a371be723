#pragma once
// Records of the family hardware model exchanged through cHW. Field order and widths
// are part of the interface: the instrument API and both back-ends are built against
// these declarations.
#include <cstddef>
#include <cstdint>

namespace KVX_API {

// Limits and preset values, filled by cHW::GetHardwareLimits into the connection object's record.
struct HardwareLimits {
    double MaxIQBandwidth;
    double MinIQBandwidth;
    double MaxCenterFreq;
    double MinCenterFreq;
    double ADCSampleRate;
    double PresetCenterFreq;
    double PresetIQBandwidth;
    double PresetRefLevel;
    std::uint32_t PresetRecordLength;
    double PresetReserved;
    double VNAMinFreq;  // a family without a VNA leaves this and VNAMaxFreq untouched
    double VNAMaxFreq;
};

// The limits a connection starts with, before (or without) a family's hardware object.
inline constexpr HardwareLimits kDefaultHardwareLimits {40e6, 100.0, 6.2e9, 9000.0, 112e6, 1.5e9,
                                                        40e6, 0.0,   1024,  15.0,   1e7,   6.2e9};

// The values the instrument's setters take: a centre (CONFIG_SetCenterFreq) and an IQ
// bandwidth (IQBLK_SetIQBandwidth) within the limits; NaN never.
inline bool CenterFreqWithinLimits(const HardwareLimits& limits, double cf)
{
    return cf >= limits.MinCenterFreq && cf <= limits.MaxCenterFreq;
}
inline bool IQBandwidthWithinLimits(const HardwareLimits& limits, double bandwidth)
{
    return bandwidth >= limits.MinIQBandwidth && bandwidth <= limits.MaxIQBandwidth;
}

// Sets the limits every family shares to their defaults: all but the centre-frequency
// maximum and the VNA range, which a family sets itself.
inline void SetSharedHardwareLimits(HardwareLimits& limits)
{
    const HardwareLimits& d = kDefaultHardwareLimits;
    limits.MaxIQBandwidth = d.MaxIQBandwidth;
    limits.MinIQBandwidth = d.MinIQBandwidth;
    limits.MinCenterFreq = d.MinCenterFreq;
    limits.ADCSampleRate = d.ADCSampleRate;
    limits.PresetCenterFreq = d.PresetCenterFreq;
    limits.PresetIQBandwidth = d.PresetIQBandwidth;
    limits.PresetRefLevel = d.PresetRefLevel;
    limits.PresetRecordLength = d.PresetRecordLength;
    limits.PresetReserved = d.PresetReserved;
}

// Board flags, frequency limits, IFs, gain limits and reference-oscillator DAC values.
struct HardwareCapabilities {
    std::uint32_t BoardRevision;
    std::uint8_t HighBandInstalled;
    std::uint8_t TgInstalled;
    std::uint8_t MFCInstalled;
    std::uint8_t MFC18GHzModule;
    std::int32_t LOType;
    double MaxFreq;
    double MinFreq;
    double PrimaryIF1Freq;
    double SecondaryIF1Freq;
    double DigitalIFCenter;
    double MinRFAttenSetting;
    double MaxRFAttenSetting;
    double MaxAutoRFAttenSetting;
    double MinRF1dBAttenSetting;
    double MaxRF1dBAttenSetting;
    double MinIFAttenSetting;
    double MaxIFAttenSetting;
    double MinIFVGASetting;
    double MaxIFVGASetting;
    double MinLFVGASetting;
    double MaxLFVGASetting;
    std::uint32_t RefOscDACMax;
    std::uint32_t RefOscDACDefault;
    std::uint8_t LowerCalDefaults;
};

// One row of a band plan; a plan is an array of rows sorted by frequency.
struct BandPlanEntry {
    double StartFreq;  // exclusive, except for the first row
    double StopFreq;  // inclusive
    std::uint8_t LFPath;
    std::uint32_t FilterBand;
    std::uint32_t FirstIFPath;
    std::uint32_t SecondLOSetting;
    std::uint32_t Lo1RfOuputSelected;
    std::uint32_t RFPathSelected;
    std::uint8_t LO1HighSide;
    std::uint8_t SwapIQ;
};

// The tuning of one centre frequency.
struct CenterFreqSettings {
    std::uint8_t LFPath;
    std::uint32_t FilterBand;
    std::uint32_t FirstIFPath;
    std::uint32_t SecondLOSetting;
    std::uint32_t Lo1RfOuputSelected;
    std::uint32_t RFPathSelected;
    std::uint8_t LO1HighSide;
    std::uint8_t SwapIQ;
    std::uint8_t HDRPath;
    double LO1Freq;
    double LO1ClockFreq;
    double LO2Freq;
    double IF1Freq;
    double DigitalIFFreq;
    double CenterFreqOffset;  // TunedCenterFreq - CenterFreq
    double CenterFreq;
    double TunedCenterFreq;
};

// Gain state planned for a reference level; attenuations are positive dB.
struct RefLevelSettings {
    double RefLevel;
    std::uint8_t PreampEnable;
    std::uint8_t InputAttenEnable;
    std::uint8_t MEAmpEnable;
    std::uint8_t MEAmpSelect;
    double RF1dBAttenSetting;
    std::uint8_t RF20dBAttenSetting;
    std::uint8_t MFC10dBAttenSetting;
    double IFVGASetting;
    double IFAttenSetting;
    std::uint8_t LFVGASetting;
    double Reserved;
};

// Ten level limits of a family, returned by value.
struct LevelConstants {
    double Values[10];
};

// Tracking-generator bridge path; 3 means bridge off.
enum TgBridgePath : std::uint32_t {
    TgBridgePath0 = 0,
    TgBridgePath1 = 1,
    TgBridgePath2 = 2,
    TgBridgeOff = 3,
};

// Tracking-generator state kept by the hardware object.
struct TgState {
    std::uint8_t Enabled;
    double ReqFreq;
    double Freq;
    double ActualFreq;
    double FreqError;
    std::uint8_t MixedWithLO1;
    double LO1Freq;
    std::uint32_t HighBand;
    double OutputLevel;
    std::uint32_t BridgePath;
    double offsetIBS;
    double PFDFreq;
};

// Receiver and source settings of one VNA source level.
struct VNASourceLevelInfo {
    double RxRefLevel;
    double SrcPwrLevel;
    std::uint8_t AutoRF;
    double RFAtten;
    std::uint8_t PA;
};

// Layouts other code copies field by field or as raw bytes.
static_assert(offsetof(HardwareLimits, PresetRecordLength) == 64);
static_assert(offsetof(HardwareLimits, PresetReserved) == 72);
static_assert(sizeof(HardwareLimits) == 96);
static_assert(offsetof(HardwareCapabilities, LOType) == 8);
static_assert(offsetof(HardwareCapabilities, MaxFreq) == 16);
static_assert(offsetof(HardwareCapabilities, RefOscDACMax) == 144);
static_assert(offsetof(HardwareCapabilities, LowerCalDefaults) == 152);
static_assert(sizeof(HardwareCapabilities) == 160);
static_assert(offsetof(BandPlanEntry, LFPath) == 16);
static_assert(offsetof(BandPlanEntry, FilterBand) == 20);
static_assert(offsetof(BandPlanEntry, SwapIQ) == 41);
static_assert(sizeof(BandPlanEntry) == 48);
static_assert(offsetof(CenterFreqSettings, HDRPath) == 26);
static_assert(offsetof(CenterFreqSettings, LO1Freq) == 32);
static_assert(sizeof(CenterFreqSettings) == 96);
static_assert(offsetof(RefLevelSettings, RF1dBAttenSetting) == 16);
static_assert(offsetof(RefLevelSettings, IFVGASetting) == 32);
static_assert(offsetof(RefLevelSettings, Reserved) == 56);
static_assert(sizeof(RefLevelSettings) == 64);
static_assert(sizeof(LevelConstants) == 80);
static_assert(sizeof(TgBridgePath) == 4);
static_assert(offsetof(TgState, BridgePath) == 72);
static_assert(sizeof(TgState) == 96);
static_assert(sizeof(VNASourceLevelInfo) == 40);

}  // namespace KVX_API
