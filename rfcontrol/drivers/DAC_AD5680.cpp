#include "rfcontrol/drivers/DAC_AD5680.hpp"

namespace KVX_API {

DAC_AD5680::DAC_AD5680(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode) : m_bus(bus), m_chipSelect(chipSelect), m_initialCode(initialCode) {}

DAC_AD5680::~DAC_AD5680() = default;

}  // namespace KVX_API
