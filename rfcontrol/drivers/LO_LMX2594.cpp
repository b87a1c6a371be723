#include "rfcontrol/drivers/LO_LMX2594.hpp"

namespace KVX_API {

LO_LMX2594::LO_LMX2594(ChipBus& bus, std::uint32_t base) : m_bus(bus), m_base(base) {}

LO_LMX2594::~LO_LMX2594() = default;

}  // namespace KVX_API
