#include "rfcontrol/drivers/IFGain_ADL5201.hpp"

namespace KVX_API {

IFGain_ADL5201::IFGain_ADL5201(ChipBus& bus) : m_bus(bus) {}

IFGain_ADL5201::~IFGain_ADL5201() = default;

}  // namespace KVX_API
