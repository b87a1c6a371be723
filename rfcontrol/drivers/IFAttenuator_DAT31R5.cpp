#include "rfcontrol/drivers/IFAttenuator_DAT31R5.hpp"

namespace KVX_API {

IFAttenuator_DAT31R5::IFAttenuator_DAT31R5(ChipBus& bus) : m_bus(bus) {}

IFAttenuator_DAT31R5::~IFAttenuator_DAT31R5() = default;

}  // namespace KVX_API
