#include "rfcontrol/drivers/Attenuator_HMC939A.hpp"

namespace KVX_API {

Attenuator_HMC939A::Attenuator_HMC939A(ChipBus& bus, std::uint32_t registerNumber) : m_bus(bus), m_registerNumber(registerNumber) {}

Attenuator_HMC939A::~Attenuator_HMC939A() = default;

}  // namespace KVX_API
