#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"

namespace KVX_API {

LO2_HMC833LP6GE::LO2_HMC833LP6GE(ChipBus& bus, double initialRefFreq) : m_bus(bus), m_initialRefFreq(initialRefFreq) {}

LO2_HMC833LP6GE::~LO2_HMC833LP6GE() = default;

}  // namespace KVX_API
