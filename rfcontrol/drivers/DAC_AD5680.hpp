/*
 * Declares an SPI DAC driver that remembers its last code, so Initialize can send the starting
 * code and GetDAC has an answer when the bus offers no hardware readback.
 */
#pragma once
// The 18-bit reference-oscillator DAC of board revision 9. Codes are masked on the wire;
// callers clamp.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_AD5680 : public iDAC {
public:
    static constexpr std::uint32_t kCodeMask = 0x3FFFF;

    DAC_AD5680(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode);
    ~DAC_AD5680() override;

    void Initialize() override;
    void SetDAC(std::uint32_t code, std::uint32_t mode) override;
    std::uint32_t GetDAC() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    std::uint32_t InitialCode() const { return m_initialCode; }
    std::uint32_t Mode() const { return m_mode; }
    ChipBus& Bus() const { return m_bus; }

protected:
    // Held by reference, so the bus must outlive this object.
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    std::uint32_t m_initialCode;
    // Masked to 18 bits by the constructor, SetDAC and GetDAC; m_initialCode stays as passed in.
    std::uint32_t m_code;
    std::uint32_t m_mode = 0;
};

}  // namespace KVX_API
