#include "drivers/LO2_HMC833LP6GE.hpp"

namespace KVX_API {

LO2_HMC833LP6GE::LO2_HMC833LP6GE(RFControl& rfControl, double initialRefFreq) : m_rfControl(rfControl), m_initialRefFreq(initialRefFreq) {}

LO2_HMC833LP6GE::~LO2_HMC833LP6GE() = default;

}  // namespace KVX_API
