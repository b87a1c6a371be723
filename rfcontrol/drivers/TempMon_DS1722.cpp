#include "rfcontrol/drivers/TempMon_DS1722.hpp"

namespace KVX_API {

TempMon_DS1722::TempMon_DS1722(ChipBus& bus) : m_bus(bus) {}

TempMon_DS1722::~TempMon_DS1722() = default;

}  // namespace KVX_API
