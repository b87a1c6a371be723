#include "rfcontrol/drivers/CGen_ADF4106.hpp"

namespace KVX_API {

CGen_ADF4106::CGen_ADF4106(ChipBus& bus) : m_bus(bus) {}

CGen_ADF4106::~CGen_ADF4106() = default;

}  // namespace KVX_API
