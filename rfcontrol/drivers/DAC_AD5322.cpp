/*
 * Writes and reads a DAC behind one register, but only while the register number given at
 * construction equals the register map's MFCDACBase. SetDAC remembers code and mode before that
 * check, so they change even when nothing is written. GetDAC replaces the remembered code with the
 * one it read, or with 0 when it cannot read.
 */
#include "rfcontrol/drivers/DAC_AD5322.hpp"

#include "toolbelt/Log.hpp"

namespace KVX_API {

DAC_AD5322::DAC_AD5322(ChipBus& bus, std::uint32_t registerNumber, std::uint16_t initialCode)
    : m_bus(bus), m_registerNumber(registerNumber), m_code(initialCode)
{}

DAC_AD5322::~DAC_AD5322() = default;

void DAC_AD5322::Initialize() { SetDAC(m_code, 0); }

std::uint16_t DAC_AD5322::Word(std::uint32_t code, std::uint32_t mode)
{
    // Modes outside 1 to 3 add no bits. Mode 2 with code 0x123 gives 0x0123 | 0x4000 | 0x2000 =
    // 0x6123.
    const std::uint32_t modeBits = mode >= 1 && mode <= 3 ? mode << kModeShift : 0;
    return static_cast<std::uint16_t>((code & kCodeMask) | kFixedBits | modeBits);
}

bool DAC_AD5322::registerMatches()
{
    // A null map counts as no match.
    const cControlRegisters* map = m_bus.registerMap();
    return map != nullptr && map->MFCDACBase == m_registerNumber;
}

void DAC_AD5322::SetDAC(std::uint32_t code, std::uint32_t mode)
{
    m_code = static_cast<std::uint16_t>(code);
    m_mode = mode;
    const std::uint16_t word = Word(code, mode);
    if (!registerMatches()) {
        KVX_LOG(LOG_ERROR, "DAC_AD5322::SetDAC() - Internal Error");
        return;
    }
    if (m_bus.converterBoardPresent())
        m_bus.writeRegister(m_registerNumber, word);
}

void DAC_AD5322::SetDAC(std::uint32_t code) { SetDAC(code, 0); }

std::uint32_t DAC_AD5322::GetDAC()
{
    if (!registerMatches()) {
        KVX_LOG(LOG_ERROR, "DAC_AD5322::GetDAC() - Internal Error");
        m_code = 0;
        return 0;
    }
    if (!m_bus.converterBoardPresent()) {
        m_code = 0;
        return 0;
    }
    m_code = static_cast<std::uint16_t>(m_bus.readRegister(m_registerNumber) & kCodeMask);
    return m_code;
}

}  // namespace KVX_API
