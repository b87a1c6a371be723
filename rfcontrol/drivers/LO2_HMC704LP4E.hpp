#pragma once
// The second LO of board revision 9: a PLL locked for good at 1.12 GHz (reference divider 2,
// N 20); the 4.48 GHz output is an RF path switch, so a tuning only switches that path.
#include <array>
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO2_HMC704LP4E : public iLO {
public:
    static constexpr std::uint32_t kRegisters = 20;
    static constexpr double kReference = 112e6;

    LO2_HMC704LP4E(ChipBus& bus, double initialRefFreq, double lowFreq, double highFreq);
    ~LO2_HMC704LP4E() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq) override;
    void SetToLowFreq() override;
    void SetToHighFreq() override;
    double GetLOFreq() override { return m_current; }
    double GetReferenceFreq() override { return kReference; }
    std::uint32_t LockWait() override { return 50; }
    void LoadRegisterOverrideFile(double freq) override;
    bool PowerDown() override;
    void PowerUp() override { Initialize(m_calibration); }
    void WriteLO2Register(std::uint32_t data, std::uint32_t reg) override;
    std::uint32_t ReadLO2Register(std::uint32_t reg) override;

    // The chip's other serial format, (data << 8) | (register << 3), in place of the open mode.
    void SetOpenMode(bool open) { m_openMode = open; }
    bool OpenMode() const { return m_openMode; }
    // While suppressed, register writes and reads touch only the image.
    void SetWritesSuppressed(bool suppressed) { m_suppressed = suppressed; }
    bool WritesSuppressed() const { return m_suppressed; }

    double InitialRefFreq() const { return m_initialRefFreq; }
    double LowFreq() const { return m_lowFreq; }
    double HighFreq() const { return m_highFreq; }
    ChipBus& Bus() const { return m_bus; }
    std::uint32_t Register(std::uint32_t reg) const { return m_regs.at(reg); }

private:
    void pathSwitch(bool high);

    ChipBus& m_bus;
    double m_initialRefFreq;
    double m_lowFreq;
    double m_highFreq;
    std::array<std::uint32_t, kRegisters> m_regs {};
    double m_current = 0.0;
    bool m_openMode = true;
    bool m_suppressed = false;
};

}  // namespace KVX_API
