#include "rfcontrol/drivers/CGen_ADF4001.hpp"

namespace KVX_API {

CGen_ADF4001::CGen_ADF4001(ChipBus& bus) : m_bus(bus) {}

CGen_ADF4001::~CGen_ADF4001() = default;

}  // namespace KVX_API
