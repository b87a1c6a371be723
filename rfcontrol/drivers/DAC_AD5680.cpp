/*
 * Sends an 18-bit code over SPI, shifted left by two, and undoes that shift when the code is read
 * back.
 */
#include "rfcontrol/drivers/DAC_AD5680.hpp"

namespace KVX_API {

DAC_AD5680::DAC_AD5680(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode)
    : m_bus(bus), m_chipSelect(chipSelect), m_initialCode(initialCode), m_code(initialCode & kCodeMask)
{}

DAC_AD5680::~DAC_AD5680() = default;

void DAC_AD5680::Initialize() { SetDAC(m_code, 0); }

void DAC_AD5680::SetDAC(std::uint32_t code, std::uint32_t mode)
{
    m_code = code & kCodeMask;
    m_mode = mode;
    // Bits 0 and 1 of the word stay zero: code 0x3FFFF goes out as 0xFFFFC.
    m_bus.spiWord(m_chipSelect, m_code << 2);
}

std::uint32_t DAC_AD5680::GetDAC()
{
    if (m_bus.hardwareReadback())
        m_code = (m_bus.spiShadow(m_chipSelect, 0) >> 2) & kCodeMask;
    return m_code;
}

}  // namespace KVX_API
