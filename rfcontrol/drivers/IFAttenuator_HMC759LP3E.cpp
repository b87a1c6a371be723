#include "rfcontrol/drivers/IFAttenuator_HMC759LP3E.hpp"

namespace KVX_API {

IFAttenuator_HMC759LP3E::IFAttenuator_HMC759LP3E(ChipBus& bus) : m_bus(bus) {}

IFAttenuator_HMC759LP3E::~IFAttenuator_HMC759LP3E() = default;

}  // namespace KVX_API
