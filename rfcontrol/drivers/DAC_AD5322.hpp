#pragma once
// The converter board's dual 12-bit DAC (the LO control voltages), behind the FPGA's
// register bridge at the register map's dual-DAC register.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_AD5322 : public iDAC {
public:
    // Word bits the chip always receives, and the mode bits of modes 1 to 3.
    static constexpr std::uint16_t kFixedBits = 0x4000;
    static constexpr std::uint16_t kModeShift = 12;
    static constexpr std::uint16_t kCodeMask = 0xFFF;

    DAC_AD5322(ChipBus& bus, std::uint32_t registerNumber, std::uint16_t initialCode);
    ~DAC_AD5322() override;

    void Initialize() override;
    // Nothing is written without a converter; a register number that is not the map's
    // dual-DAC register is an internal error and writes nothing.
    void SetDAC(std::uint32_t code, std::uint32_t mode) override;
    void SetDAC(std::uint32_t code) override;
    // Reads the code back from the chip.
    std::uint32_t GetDAC() override;

    std::uint32_t RegisterNumber() const { return m_registerNumber; }
    std::uint16_t Code() const { return m_code; }
    std::uint32_t Mode() const { return m_mode; }
    // The word SetDAC sends for a code and mode.
    static std::uint16_t Word(std::uint32_t code, std::uint32_t mode);

private:
    bool registerMatches();

    ChipBus& m_bus;
    std::uint32_t m_registerNumber;
    std::uint16_t m_code;
    std::uint32_t m_mode = 0;
};

}  // namespace KVX_API
