#include "rfcontrol/drivers/DAC121S101.hpp"

namespace KVX_API {

DAC121S101::DAC121S101(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode) : m_bus(bus), m_chipSelect(chipSelect), m_initialCode(initialCode) {}

DAC121S101::~DAC121S101() = default;

}  // namespace KVX_API
