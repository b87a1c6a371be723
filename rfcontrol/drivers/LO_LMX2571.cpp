#include "rfcontrol/drivers/LO_LMX2571.hpp"

namespace KVX_API {

LO_LMX2571::LO_LMX2571(ChipBus& bus, std::uint16_t chipSelect) : m_bus(bus), m_chipSelect(chipSelect) {}

LO_LMX2571::~LO_LMX2571() = default;

}  // namespace KVX_API
