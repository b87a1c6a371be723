#include "drivers/LO2_ADF4360.hpp"

namespace KVX_API {

LO2_ADF4360::LO2_ADF4360(RFControl& rfControl, double initialRefFreq) : m_rfControl(rfControl), m_initialRefFreq(initialRefFreq) {}

LO2_ADF4360::~LO2_ADF4360() = default;

}  // namespace KVX_API
