#pragma once
// The first LO's fractional-N PLL. A tuning rebuilds the chip's nine registers in a staged
// image and sends them as one SPI block: registers 8 to 4 when they changed, 3 to 0 always.
// The second modulus comes from a table of reference frequencies; a fractional VCO setting
// is moved by a small offset (spur avoidance) unless that is disabled.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/register_image.hpp"
#include "rfcontrol/drivers/ADF4155Fields.hpp"
#include "common/lo_override_file.hpp"

namespace KVX_API {

class PLL_ADF4155 : public iLO {
public:
    // A reference of the MOD2 table: 112 MHz x a / (b x c).
    struct Mod2Row {
        std::int32_t a, b, c;
    };

    static constexpr double kNominalReference = 112e6;
    static constexpr double kGrid = 1e6;
    static constexpr std::uint16_t kLockWait = 100;
    static constexpr double kMinFreq = 54e6;
    static constexpr double kMaxFreq = 13.6e9;
    static constexpr double kVcoMin = 3.4e9;
    static constexpr double kVcoMax = 6.8e9;
    static constexpr double kPrescalerThreshold = 4.7e9;
    static constexpr double kMod2Factor = 2.0;
    static constexpr double kVcoOffset = 20000.0;
    static constexpr double kDefaultMod2 = 56.0;
    static constexpr std::uint8_t kChipId = 12;

    PLL_ADF4155(ChipBus& bus, std::uint16_t chipSelect);
    ~PLL_ADF4155() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs) override;
    void SetLOFreq(double freq, bool writeAllRegs) override;
    void SetLOFreq(double freq) override;
    double GetLOFreq() override;
    double GetReferenceFreq() override { return m_referenceFreq; }
    void SetReferenceFreq(double hz) override;
    double GetPFDFreq() override;
    double GetNearestIntegerFreq() override;
    void SetCPThreeState(bool threeState) override;
    void SetVcoOffsetDisable(bool disable) override { m_vcoOffset = !disable; }
    bool GetVcoOffsetDisable() override { return !m_vcoOffset; }
    void SetVnaMode(bool vna) override { m_vnaMode = vna; }
    bool GetVnaMode() override { return m_vnaMode; }
    std::uint32_t LockWait() override;

    void WriteRegister(std::uint8_t reg) override;
    void BulkWriteRegister(std::uint8_t reg) override;
    void BulkWriteFlush() override;
    void SetRegister(std::uint8_t reg, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint8_t reg) override;
    void SetField(std::uint8_t fieldIndex, std::uint32_t value) override;
    std::uint32_t GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start) override;

    // The second modulus for a reference and a reference division, from the MOD2 table.
    double ComputeMOD2(double ref, std::int32_t divider, std::uint64_t freqOnGrid);
    static const std::map<double, Mod2Row>& Mod2Table();

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    ChipBus& Bus() const { return m_bus; }

    // State for inspection.
    std::uint32_t StagedRegister(int reg) const { return m_image.Staged(checked(reg)); }
    std::uint32_t WrittenRegister(int reg) const { return m_image.Written(checked(reg)); }
    std::uint32_t OutputPath() const { return m_outputPath; }
    double LastFreq() const { return m_lastFreq; }
    double LastVcoFreq() const { return m_lastVco; }
    OverrideLOSettingsFile& Overrides() { return m_overrides; }

private:
    bool validReg(std::uint8_t reg, const char* what) const;
    static std::size_t checked(int reg);

    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    RegisterImage<std::uint32_t, adf4155::kRegisterCount> m_image {RegisterImage<std::uint32_t, adf4155::kRegisterCount>::AllZero};
    std::uint32_t m_outputPath = 0;
    double m_lastFreq = 0.0;
    double m_lastCf = 0.0;
    double m_lastVco = 0.0;
    bool m_vcoOffset = true;
    bool m_vnaMode = false;
    OverrideLOSettingsFile m_overrides;
};

}  // namespace KVX_API
