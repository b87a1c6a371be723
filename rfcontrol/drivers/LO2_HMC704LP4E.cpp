#include "rfcontrol/drivers/LO2_HMC704LP4E.hpp"

namespace KVX_API {

LO2_HMC704LP4E::LO2_HMC704LP4E(ChipBus& bus, double initialRefFreq, double lowFreq, double highFreq)
    : m_bus(bus), m_initialRefFreq(initialRefFreq), m_lowFreq(lowFreq), m_highFreq(highFreq)
{}

LO2_HMC704LP4E::~LO2_HMC704LP4E() = default;

}  // namespace KVX_API
