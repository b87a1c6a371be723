#pragma once
// The hardware-configuration override file as the family back-ends see it: an engineering
// text file that forces switch states, attenuations, gains, a filter band and a few
// planning flags. The instrument API owns the object and lends it to the family's cHW,
// which refreshes it and reads the record while it plans tuning and reference level.
#include <cstdint>

namespace KVX_API {

// What the override file holds; each "Set" flag says that the keyword appeared and the
// value next to it is valid.
struct HwConfigOverrides {
    bool Active = false;  // the record came from a file
    std::int64_t ModificationTime = 0;  // of the file read, ns since 1970
    bool NoRead = false;
    bool Atten20dBSet = false;
    bool Atten20dB = false;
    bool PreampSet = false;
    bool Preamp = false;
    bool MEAmpSet = false;
    bool MEAmp = false;
    bool RFAttenSet = false;
    double RFAtten = 0.0;  // dB
    bool MFC10dBAttenSet = false;
    bool MFC10dBAtten = false;
    bool FilterBandSet = false;
    std::int32_t FilterBand = 0;
    bool IFVGASet = false;
    double IFVGA = 0.0;  // dB
    bool LFVGASet = false;
    double LFVGA = 0.0;  // dB
    bool TotalPathGainSet = false;
    double TotalPathGain = 0.0;
    bool CalcADCPower = false;
    bool DumpSettings = false;
    bool RefLevelConfigSet = false;
    std::int32_t RefLevelConfig = 0;
    bool ApplyGainAlignSet = false;
    bool ApplyGainAlign = false;
    bool ApplyIFCRAlignSet = false;
    bool ApplyIFCRAlign = false;
    bool ApplyChanCorrCalibSet = false;
    bool ApplyChanCorrCalib = false;
    bool ApplyGainNormSet = false;
    bool ApplyGainNorm = false;
    bool DumpGainNorm = false;
};

// One row of a reference-level table as the file carries it (handed to the cHW's
// reference-level table setter, SetFrequencyTable); losses and gains in dB.
struct RefLevelTableEntry {
    double StartFreq;
    std::int32_t FilterBand;
    double IF1Freq;
    double InputPathLoss;
    double TwentyDbLoss;
    double PreampGain;
    double RFAttenError;
    double MEAmpGain;
    double IFPathLossDelta;
    double IFGainError;
};
static_assert(sizeof(RefLevelTableEntry) == 80);

class ConfigFileBase {
public:
    ConfigFileBase() = default;
    ConfigFileBase(const ConfigFileBase&) = delete;
    ConfigFileBase& operator=(const ConfigFileBase&) = delete;

    // Copies the record.
    virtual void GetOverrides(HwConfigOverrides& out) = 0;
    // Re-reads the file when enabled and changed; true when a new content was read.
    virtual bool Update() = 0;
    // Sets the active flag and clears every override flag (values stay, unmarked).
    virtual void Reset(bool active) = 0;

    virtual ~ConfigFileBase();
};

}  // namespace KVX_API
