#pragma once
// The second LO: a fractional-N PLL with integrated VCO used in integer mode at 1.12 or
// 4.48 GHz. A tuning sets the VCO subsystem's output divider (or doubler) and gain, then N.
// The reference division R comes from the engineering file "nj_lo2_override.txt" (with its
// REG9) while OPT_USE_LO_OVERRIDES is set.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO2_HMC833LP6GE : public iLO {
public:
    static constexpr std::uint32_t kRegisters = 16;
    static constexpr std::uint32_t kVcoRegisters = 8;
    static constexpr double kReference = 112e6;
    static constexpr std::uint32_t kDefaultReg9 = 0x196C;
    static constexpr const char* kOverrideFileName = "nj_lo2_override.txt";
    static constexpr std::int32_t kMaxR = 0x3FFF;  // the reference divider's 14 bits

    LO2_HMC833LP6GE(ChipBus& bus, double initialRefFreq);
    ~LO2_HMC833LP6GE() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq) override;
    void SetToLowFreq() override { SetLOFreq(1.12e9); }
    void SetToHighFreq() override { SetLOFreq(4.48e9); }
    double GetLOFreq() override;
    double GetReferenceFreq() override { return kReference; }
    std::uint32_t LockWait() override { return 50; }
    void LoadRegisterOverrideFile(double freq) override;
    bool PowerDown() override { return false; }
    void PowerUp() override {}
    void WriteLO2Register(std::uint32_t data, std::uint32_t reg) override;
    std::uint32_t ReadLO2Register(std::uint32_t reg) override;

    // The R and REG9 lines of the override file's text; values not given stay.
    static void ParseOverrideFile(std::string_view bytes, const std::string& shownPath, std::int32_t& r,
                                  std::uint32_t& reg9);

    // A write to the VCO subsystem (through chip register 5).
    void SetVcoRegister(std::uint32_t data, std::uint32_t vcoReg);

    double InitialRefFreq() const { return m_initialRefFreq; }
    ChipBus& Bus() const { return m_bus; }

    // State for inspection.
    std::uint32_t Register(std::uint32_t reg) const { return m_regs.at(reg); }
    std::uint32_t VcoRegister(std::uint32_t reg) const { return m_vco.at(reg); }
    std::uint32_t N() const { return m_n; }
    std::uint32_t R() const { return m_r; }
    double OutputDivider() const { return m_outputDivider; }
    double CurrentFreq() const { return m_current; }

private:
    // The two passes over "nj_lo2_override.txt": R and REG9.
    void readOverrideFile(std::int32_t& r, std::uint32_t& reg9);

    ChipBus& m_bus;
    double m_initialRefFreq;
    std::array<std::uint32_t, kRegisters> m_regs {};
    std::array<std::uint32_t, kVcoRegisters> m_vco {};
    std::uint32_t m_n = 0;
    std::uint32_t m_r = 1;
    double m_outputDivider = 1.0;
    std::uint32_t m_refHz = 112000000;
    double m_current = 0.0;
};

}  // namespace KVX_API
