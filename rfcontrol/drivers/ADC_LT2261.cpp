#include "rfcontrol/drivers/ADC_LT2261.hpp"

namespace KVX_API {

ADC_LT2261::ADC_LT2261(ChipBus& bus) : m_bus(bus) {}

ADC_LT2261::~ADC_LT2261() = default;

}  // namespace KVX_API
