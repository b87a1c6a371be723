#include "drivers/IFAttenuator_DAT31R5.hpp"

namespace KVX_API {

IFAttenuator_DAT31R5::IFAttenuator_DAT31R5(RFControl& rfControl) : m_rfControl(rfControl) {}

IFAttenuator_DAT31R5::~IFAttenuator_DAT31R5() = default;

}  // namespace KVX_API
