#include "rfcontrol/drivers/TempMon_DS1722.hpp"

#include "common/control_registers.hpp"

namespace KVX_API {

TempMon_DS1722::TempMon_DS1722(ChipBus& bus) : m_bus(bus) {}

TempMon_DS1722::~TempMon_DS1722() = default;

void TempMon_DS1722::Initialize()
{
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::TempMonChipSelect), kConfigure);
}

double TempMon_DS1722::GetTemperature()
{
    const std::uint32_t cs = m_bus.chipSelect(&cControlRegisters::TempMonChipSelect);
    const cControlRegisters* map = m_bus.registerMap();
    const std::uint32_t result = map ? map->SPIReadDataReg : 0;
    // Each read shifts the byte back in the readback register; the burst keeps other
    // threads' SPI traffic out and leaves the caller's transaction state as it was.
    ChipBus::Burst burst(m_bus);
    m_bus.spiWord(cs, kConfigure);
    m_bus.spiWord(cs, kReadLsb);
    const std::uint32_t lsb = m_bus.readRegister(result) & 0xFF;
    m_bus.spiWord(cs, kReadMsb);
    const std::uint32_t msb = m_bus.readRegister(result) & 0xFF;
    return static_cast<std::int8_t>(msb) + (lsb >> 4) * 0.0625;
}

}  // namespace KVX_API
