#pragma once
// The first LO of board revision 9: an LMX2594 wideband synthesizer (VCO 7.5 to 15 GHz,
// output the VCO or the VCO divided by 2). The chip sits behind the FPGA's register bridge:
// chip register n is FPGA register (base OR n). The driver keeps a staged image of the
// chip's registers and a shadow of what the chip holds, and writes only what changed,
// always ending with R0, whose FCAL_EN starts the chip's VCO calibration. All timing stays
// on the instrument side (scratch-pad pauses). The plan comes from the planner
// (LMX2594Planner.hpp); two engineering files may pin VCO settings and replace the PFD tables
// (LMX2594Files.hpp).
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/lo_override_file.hpp"
#include "common/register_image.hpp"
#include "rfcontrol/drivers/LMX2594Fields.hpp"
#include "rfcontrol/drivers/LMX2594Files.hpp"
#include "rfcontrol/drivers/LMX2594Planner.hpp"

namespace KVX_API {

class LO_LMX2594 : public iLO {
public:
    static constexpr double kReferenceFreq = 112e6;
    static constexpr double kMinLO = 4.62e9;
    static constexpr double kMaxLO = 1.359e10;
    // Below this the output is the channel divider's (VCO / 2).
    static constexpr double kDividerThreshold = 7.5e9;
    // Tunings to these frequencies are commands: reload the override files (with
    // OPT_USE_LO_OVERRIDES), or power-cycle and re-initialise the chip.
    static constexpr std::uint32_t kReloadTrigger = 99987654;
    static constexpr std::uint32_t kResetTrigger = 1000000;
    static constexpr std::uint16_t kLockWait = 500;
    static constexpr double kPowerDownFreq = 6.12e9;

    LO_LMX2594(ChipBus& bus, std::uint32_t base);
    ~LO_LMX2594() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs) override;
    void SetLOFreq(double freq, bool writeAllRegs) override;
    void SetLOFreq(double freq) override;
    void SetLOFreqWithPfd(std::int32_t pfdId) override;
    double GetLOFreq() override { return m_loFreq; }
    double GetReferenceFreq() override { return m_referenceFreq; }
    void SetVnaMode(bool vna) override { m_vnaMode = vna; }
    bool GetVnaMode() override { return m_vnaMode; }
    std::uint32_t GetPfdTable(std::uint16_t* ids, double* fPfds, std::uint32_t maxCount) override;
    std::uint32_t LockWait() override;
    bool PowerDown() override;
    void PowerUp() override;

    // Register access.
    void WriteAllRegisters(bool force, bool bulk) override;
    void WriteRegister(std::uint8_t reg) override;
    void SetRegister(std::uint8_t reg, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint8_t reg) override;
    bool ReadRegisters(std::uint32_t* registers, std::uint32_t* values, std::int32_t count) override;
    void SetField(std::uint8_t fieldIndex, std::uint32_t value) override;
    std::uint32_t GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start) override;

    // The engineering files and the checks.
    bool readVcoCalibrationFile();
    bool readPfdTableOverrideFile();
    bool validatePfdTable(const lmx2594::PfdTable& table) const { return lmx2594::validatePfdTable(table); }
    void validateLMXsettings(const lmx2594::PfdEntry& entry) const { lmx2594::validateLMXsettings(m_settings, entry); }

    // The process-wide VCO calibration table (a copy), filled by every construction.
    static lmx2594::VcoCalTable VcoCalibrationTable();

    // Writes and reads only logged, reads answered from the shadow.
    void SetSimulated(bool simulated) { m_simulated = simulated; }

    std::uint32_t Base() const { return m_base; }
    ChipBus& Bus() const { return m_bus; }
    const lmx2594::Settings& Settings() const { return m_settings; }
    double LastCf() const { return m_cf; }
    std::int32_t PfdIdInUse() const { return m_pfdId; }
    bool IsStaged(std::uint8_t reg) const { return m_image.IsStaged(reg); }
    std::uint16_t StagedRegister(std::uint8_t reg) const { return m_image.Staged(reg); }
    bool InShadow(std::uint8_t reg) const { return m_image.IsWritten(reg); }
    std::uint16_t ShadowRegister(std::uint8_t reg) const { return m_image.Written(reg); }
    const lmx2594::PfdTable& PrimaryOverrideTable() const { return m_primaryOverride; }
    const lmx2594::PfdTable& SecondaryOverrideTable() const { return m_secondaryOverride; }
    const lmx2594::PlannerLimits& Limits() const { return m_limits; }
    OverrideLOSettingsFile& Overrides() { return m_overrides; }

private:
    void applyPfdSettings(double cf, double loFreq, const lmx2594::PfdEntry& entry, bool fcal);
    void selectTables();
    void stageDefaultImage();
    void powerCycle();

    ChipBus& m_bus;
    std::uint32_t m_base;
    double m_loFreq = kReferenceFreq;
    double m_cf = 0.0;
    bool m_simulated = false;
    bool m_vnaMode = false;
    lmx2594::Settings m_settings;
    lmx2594::PfdTable m_primaryOverride;
    lmx2594::PfdTable m_secondaryOverride;
    const lmx2594::PfdTable* m_primary = nullptr;
    const lmx2594::PfdTable* m_secondary = nullptr;
    std::int32_t m_pfdId = lmx2594::kFreeChoice;
    std::int32_t m_requestedPfdId = lmx2594::kFreeChoice;
    lmx2594::PlannerLimits m_limits;
    // Register images by register number (any u8); a register is in an image once staged,
    // written or read.
    RegisterImage<std::uint16_t, 256> m_image;
    OverrideLOSettingsFile m_overrides;
    bool m_overridesRead = false;
};

}  // namespace KVX_API
