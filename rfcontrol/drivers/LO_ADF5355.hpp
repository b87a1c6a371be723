#pragma once
// The wideband LO synthesizer: instance 0 is the first LO ("ZQ"), 1 the tracking
// generator's ("TG"). A tuning rebuilds the chip's thirteen registers in a staged image
// and sends what changed. When the VCO core, band and bias of the frequency are known
// (cached from the calibration constants or from a read-back) they are written directly
// in one SPI block; otherwise the chip runs its own VCO calibration.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/register_image.hpp"
#include "rfcontrol/drivers/ADF5355Fields.hpp"
#include "common/lo_override_file.hpp"

namespace KVX_API {

class LO_ADF5355 : public iLO {
public:
    struct VcoSetting {
        std::uint8_t core = 0;
        std::uint8_t band = 0;
        std::uint8_t bias = 0;
        bool operator==(const VcoSetting&) const = default;
    };
    // A row of the tracking generator's PFD table, by offset step in hertz.
    struct TgPfdRow {
        std::uint32_t rCounter;
        std::uint32_t narrowLoop;
        std::uint32_t cpCurrent;
    };

    static constexpr double kNominalReference = 112e6;
    static constexpr double kMinFreq = 54e6;
    static constexpr double kMaxFreq = 13.6e9;
    static constexpr double kVcoMin = 3.4e9;
    static constexpr double kVcoMax = 6.8e9;
    static constexpr double kPrescalerThreshold = 4.7e9;
    static constexpr double kCacheResolution = 1e6;
    static constexpr double kLO1DefaultPower = -1.0;
    static constexpr double kLO1HighCfPower = 5.0;
    static constexpr double kLO1AboveFundamentalPower = -4.0;
    static constexpr double kTGDefaultPower = -4.0;
    static constexpr std::uint16_t kBulkLockWaitLO1 = 500;
    static constexpr std::uint16_t kBulkLockWaitTG = 100;
    static constexpr std::uint16_t kCalibrationLockWait = 2000;
    // Longest wait for the chip's VCO calibration, and the step between lock-bit polls (us).
    static constexpr std::int64_t kAutocalWaitUs = 10000;
    static constexpr std::int64_t kAutocalPollUs = 100;

    LO_ADF5355(ChipBus& bus, std::uint32_t instance, std::uint16_t chipSelect);
    ~LO_ADF5355() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs) override;
    void SetLOFreq(double freq, bool writeAllRegs) override;
    void SetLOFreq(double freq) override;
    double GetLOFreq() override;
    double GetReferenceFreq() override { return m_referenceFreq; }
    void SetReferenceFreq(double hz) override;
    void SetOutputPower(double dBm) override;
    double GetOutputPower() override;
    void SetVnaMode(bool vna) override { m_vnaMode = vna; }
    bool GetVnaMode() override { return m_vnaMode; }
    double GetPFDFreq() override;
    double GetNearestIntegerFreq() override;

    // VCO cache and read-back.
    void ReadbackVcoSettings(std::uint32_t* coreBandWord, std::uint32_t* biasWord) override;
    void CacheVcoSettings() override;
    void GetVcoSettings(std::uint8_t* core, std::uint8_t* band, std::uint8_t* bias) override;
    void RemoveVcoCacheEntry(double freq) override;
    bool IsVcoSettingCached(double freq) override;
    void ClearVcoTable() override;
    void SetCalibrationConstants(CalibrationBaseConstants* constants) override;
    void SetOutputDisable(bool off) override;
    std::uint32_t LockWait() override;
    std::uint64_t CalcCacheFreq(double freq) const;

    // Register access.
    void WriteAllRegisters(bool writeAll, bool vcoKnown) override;
    void WriteRegister(std::uint8_t reg) override;
    void BulkWriteRegister(std::uint8_t reg) override;
    void BulkWriteFlush() override;
    void SetRegister(std::uint8_t reg, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint8_t reg) override;
    void SetField(std::uint8_t fieldIndex, std::uint32_t value) override;
    std::uint32_t GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start) override;

    std::uint32_t Instance() const { return m_instance; }
    std::uint16_t ChipSelect() const { return m_chipSelect; }
    ChipBus& Bus() const { return m_bus; }
    const char* Tag() const { return m_instance == 1 ? "TG" : "ZQ"; }
    // SPI block id of the chip.
    std::uint8_t ChipId() const { return m_instance == 1 ? 10 : 6; }

    // The VCO pre-selection of LO1 tunings with a centre frequency: programs an integer
    // multiple of the PFD chosen for its distance from the centre frequency instead of the
    // requested VCO frequency. Off unless switched on.
    void SetVcoPreselection(bool on) { m_vcoPreselection = on; }
    bool VcoPreselection() const { return m_vcoPreselection; }

    // State for inspection.
    std::uint32_t StagedRegister(int reg) const { return m_image.Staged(checked(reg)); }
    std::uint32_t WrittenRegister(int reg) const { return m_image.Written(checked(reg)); }
    std::uint32_t OutputPath() const { return m_outputPath; }
    std::uint8_t DividerExponent() const { return m_dividerExponent; }
    std::uint32_t OutputPowerSetting() const { return m_powerSetting; }
    double LastFreq() const { return m_lastFreq; }
    double LastCf() const { return m_lastCf; }
    double LastVcoFreq() const { return m_lastVco; }
    const std::map<std::uint64_t, VcoSetting>& VcoCache() const { return m_vcoCache; }
    const std::vector<std::uint32_t>& BulkWords() const { return m_image.Block(); }
    OverrideLOSettingsFile& Overrides() { return m_overrides; }
    static const std::map<std::uint32_t, TgPfdRow>& TgPfdTable();

private:
    std::int32_t overrideMode() const
    {
        return m_instance == 1 ? OverrideLOSettingsFile::kTG : OverrideLOSettingsFile::kZQ;
    }
    double defaultPower() const { return m_instance == 1 ? kTGDefaultPower : kLO1DefaultPower; }
    bool validReg(std::uint8_t reg, const char* what) const;
    static std::size_t checked(int reg);
    // The register as it was last written, staged again (a field change then starts from it).
    void restageWritten(std::uint8_t reg) { m_image.Stage(reg, m_image.Written(reg)); }
    void stageRegisters(std::uint32_t intValue, std::uint32_t prescaler, std::uint32_t frac1, std::uint32_t mod2,
                        std::uint32_t frac2, bool vcoKnown, std::uint32_t rCounter, std::uint32_t rDivByTwo,
                        std::uint32_t cpCurrent, bool narrowLoop, std::uint32_t bleed, std::uint32_t bandTimeout,
                        std::uint32_t bandDivision, std::uint32_t adcClockDivider);
    void bulkSequence(bool writeAll);
    void calibrationSequence();
    void appendBulkWord(std::uint8_t reg, std::uint32_t word);

    ChipBus& m_bus;
    std::uint32_t m_instance;
    std::uint16_t m_chipSelect;
    std::uint16_t m_lockWait;
    double m_lastFreq = 0.0;
    double m_lastCf = 0.0;
    double m_lastVco = 0.0;
    std::uint32_t m_outputPath = 0;
    std::uint32_t m_powerSetting = 0;
    std::uint8_t m_dividerExponent = 0;
    std::map<std::uint64_t, VcoSetting> m_vcoCache;
    RegisterImage<std::uint32_t, adf5355::kRegisterCount> m_image {RegisterImage<std::uint32_t, adf5355::kRegisterCount>::AllZero};
    std::uint8_t m_core = 0, m_band = 0, m_bias = 0;
    bool m_vnaMode = false;
    bool m_vcoPreselection = false;
    OverrideLOSettingsFile m_overrides;
};

}  // namespace KVX_API
