#include "drivers/LO2_HMC704LP4E.hpp"

namespace KVX_API {

LO2_HMC704LP4E::LO2_HMC704LP4E(RFControl& rfControl, double initialRefFreq, double lowFreq, double highFreq) : m_rfControl(rfControl), m_initialRefFreq(initialRefFreq), m_lowFreq(lowFreq), m_highFreq(highFreq) {}

LO2_HMC704LP4E::~LO2_HMC704LP4E() = default;

}  // namespace KVX_API
