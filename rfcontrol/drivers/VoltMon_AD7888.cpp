#include "rfcontrol/drivers/VoltMon_AD7888.hpp"

#include "common/control_registers.hpp"

namespace KVX_API {

namespace {
constexpr std::uint32_t kReferenceBit = 4;  // control byte: internal reference, normal power
constexpr double kVoltsPerCount = 3.0 / 4096;
}  // namespace

VoltMon_AD7888::VoltMon_AD7888(ChipBus& bus) : m_bus(bus) {}

VoltMon_AD7888::~VoltMon_AD7888() = default;

double VoltMon_AD7888::ReadVoltage(std::uint32_t channel)
{
    const std::uint32_t cs = m_bus.chipSelect(&cControlRegisters::VoltMonChipSelect);
    const cControlRegisters* map = m_bus.registerMap();
    const std::uint32_t result = map ? map->SPIReadDataReg : 0;
    const std::uint32_t word = (((channel & 7) << 3) | kReferenceBit) << 8;
    // The chip answers each control word with the conversion of the one before it.
    m_bus.spiWord(cs, word);
    m_bus.readRegister(result);
    m_bus.spiWord(cs, word);
    const std::uint32_t value = m_bus.readRegister(result) & 0xFFF;
    return value * kVoltsPerCount;
}

}  // namespace KVX_API
