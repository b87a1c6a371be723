#pragma once
// The 300 family's first LO: a fractional-N synthesizer with integrated VCO, tuned from
// 450 MHz to 6 GHz on a 500 kHz grid. Every field of the chip's six registers lives in
// the object; a register is packed with the bit positions of the family register map
// and sent as one SPI word. Only changed registers are rewritten, except register 0.
#include <array>
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "rfcontrol/drivers/MAX2870Fields.hpp"

namespace KVX_API {

class LO1_MAX2870 : public iLO {
public:
    LO1_MAX2870(ChipBus& bus, double initialFreq, double initialRefFreq, std::uint32_t initialCount);
    ~LO1_MAX2870() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq) override;
    double GetLOFreq() override;
    double GetReferenceFreq() override { return m_initialFreq; }

    double InitialFreq() const { return m_initialFreq; }
    double InitialRefFreq() const { return m_initialRefFreq; }
    std::uint32_t InitialCount() const { return m_initialCount; }
    ChipBus& Bus() const { return m_bus; }

    static constexpr int kFieldCount = max2870::kFieldCount;
    // Last word packed for register r (0..5).
    std::uint32_t LastWord(int r) const { return m_words.at(static_cast<std::size_t>(r)); }
    std::uint32_t Field(max2870::Field f) const { return m_fields.at(static_cast<std::size_t>(f)); }

private:
    void tune(double freq);
    void writeReg(int reg);
    bool writeRegIfChanged(int reg, const std::array<std::uint32_t, kFieldCount>& before);
    std::uint32_t pack(int reg) const;
    std::uint32_t& field(max2870::Field f) { return m_fields[static_cast<std::size_t>(f)]; }
    std::uint32_t field(max2870::Field f) const { return m_fields[static_cast<std::size_t>(f)]; }

    ChipBus& m_bus;
    double m_initialFreq;  // reference frequency (Hz)
    double m_initialRefFreq;  // phase-detector frequency (Hz)
    std::uint32_t m_initialCount;  // reference divider
    std::array<std::uint32_t, 6> m_words {};
    std::array<std::uint32_t, kFieldCount> m_fields {};
    bool m_firstTune = true;
};

}  // namespace KVX_API
