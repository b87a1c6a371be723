#include "drivers/IFAttenuator_HMC759LP3E.hpp"

namespace KVX_API {

IFAttenuator_HMC759LP3E::IFAttenuator_HMC759LP3E(RFControl& rfControl) : m_rfControl(rfControl) {}

IFAttenuator_HMC759LP3E::~IFAttenuator_HMC759LP3E() = default;

}  // namespace KVX_API
