/*
 * Sends a 10-bit code to DAC A over SPI; the mode argument is ignored, so both SetDAC forms write
 * the same word.
 */
#include "rfcontrol/drivers/DAC_LTC1661.hpp"

#include "common/control_registers.hpp"

namespace KVX_API {

namespace {
constexpr std::uint32_t kLoadDacA = 0xF000;  // load and update DAC A
constexpr std::uint32_t kCodeMask = 0x3FF;
}  // namespace

DAC_LTC1661::DAC_LTC1661(ChipBus& bus) : m_bus(bus) {}

DAC_LTC1661::~DAC_LTC1661() = default;

void DAC_LTC1661::Initialize()
{
    m_code = kInitialCode;
    SetDAC(m_code, 0);
}

void DAC_LTC1661::SetDAC(std::uint32_t code, std::uint32_t) { SetDAC(code); }

void DAC_LTC1661::SetDAC(std::uint32_t code)
{
    m_code = static_cast<std::uint16_t>(code);
    // The code sits in bits 2 to 11: 512 becomes 0xF000 | 0x800 = 0xF800.
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::RefDACChipSelect300), kLoadDacA | ((code & kCodeMask) << 2));
}

}  // namespace KVX_API
