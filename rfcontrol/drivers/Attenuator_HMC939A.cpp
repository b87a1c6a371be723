#include "drivers/Attenuator_HMC939A.hpp"

namespace KVX_API {

Attenuator_HMC939A::Attenuator_HMC939A(RFControl& rfControl, std::uint32_t registerNumber) : m_rfControl(rfControl), m_registerNumber(registerNumber) {}

Attenuator_HMC939A::~Attenuator_HMC939A() = default;

}  // namespace KVX_API
