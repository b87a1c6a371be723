#include "rfcontrol/drivers/DAC_LTC1661.hpp"

namespace KVX_API {

DAC_LTC1661::DAC_LTC1661(ChipBus& bus) : m_bus(bus) {}

DAC_LTC1661::~DAC_LTC1661() = default;

}  // namespace KVX_API
