#include "rfcontrol/drivers/LFGain_AD8370.hpp"

namespace KVX_API {

LFGain_AD8370::LFGain_AD8370(ChipBus& bus) : m_bus(bus) {}

LFGain_AD8370::~LFGain_AD8370() = default;

}  // namespace KVX_API
