#include "rfcontrol/drivers/GPS_SL869v2.hpp"

namespace KVX_API {

GPS_SL869v2::GPS_SL869v2(ChipBus& bus) : m_bus(bus) {}

GPS_SL869v2::~GPS_SL869v2() = default;

}  // namespace KVX_API
