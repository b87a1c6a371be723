#include "rfcontrol/drivers/VoltMon_AD7888.hpp"

namespace KVX_API {

VoltMon_AD7888::VoltMon_AD7888(ChipBus& bus) : m_bus(bus) {}

VoltMon_AD7888::~VoltMon_AD7888() = default;

}  // namespace KVX_API
