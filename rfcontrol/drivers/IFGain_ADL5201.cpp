#include "drivers/IFGain_ADL5201.hpp"

namespace KVX_API {

IFGain_ADL5201::IFGain_ADL5201(RFControl& rfControl) : m_rfControl(rfControl) {}

IFGain_ADL5201::~IFGain_ADL5201() = default;

}  // namespace KVX_API
