#include "rfcontrol/drivers/DAC_AD5322.hpp"

namespace KVX_API {

DAC_AD5322::DAC_AD5322(ChipBus& bus, std::uint32_t registerNumber, std::uint32_t steps) : m_bus(bus), m_registerNumber(registerNumber), m_steps(steps) {}

DAC_AD5322::~DAC_AD5322() = default;

}  // namespace KVX_API
