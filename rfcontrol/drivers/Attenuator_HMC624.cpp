#include "rfcontrol/drivers/Attenuator_HMC624.hpp"

namespace KVX_API {

Attenuator_HMC624::Attenuator_HMC624(ChipBus& bus) : m_bus(bus) {}

Attenuator_HMC624::~Attenuator_HMC624() = default;

}  // namespace KVX_API
