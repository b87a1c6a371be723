#include "rfcontrol/drivers/TempSense_LM95214.hpp"

namespace KVX_API {

TempSense_LM95214::TempSense_LM95214(ChipBus& bus, std::uint32_t base) : m_bus(bus), m_base(base) {}

TempSense_LM95214::~TempSense_LM95214() = default;

}  // namespace KVX_API
