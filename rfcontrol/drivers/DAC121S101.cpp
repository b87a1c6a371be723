/*
 * Sends DAC codes as SPI words and remembers the last one, so that Initialize can write the
 * constructor's code and GetDAC can answer without hardware readback.
 */
#include "rfcontrol/drivers/DAC121S101.hpp"

namespace KVX_API {

DAC121S101::DAC121S101(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode)
    : m_bus(bus), m_chipSelect(chipSelect), m_initialCode(initialCode), m_code(static_cast<std::uint16_t>(initialCode))
{}

DAC121S101::~DAC121S101() = default;

void DAC121S101::Initialize() { SetDAC(m_code, 0); }

void DAC121S101::SetDAC(std::uint32_t code, std::uint32_t mode)
{
    m_code = static_cast<std::uint16_t>(code);
    m_mode = mode;
    // Mode bits 0 and 1 land in word bits 12 and 13: mode 1 with code 0x800 gives 0x1800.
    m_bus.spiWord(m_chipSelect, ((mode & 3) << 12) | (code & 0xFFF));
    if (m_bus.productFamily() == 1 && m_chipSelect == kMirroredChipSelect)
        m_bus.writeScratch(kScratchCode, m_code);
}

std::uint32_t DAC121S101::GetDAC()
{
    if (m_bus.hardwareReadback())
        m_code = static_cast<std::uint16_t>(m_bus.spiShadow(m_chipSelect, 0));
    return m_code;
}

}  // namespace KVX_API
