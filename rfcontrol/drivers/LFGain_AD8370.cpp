#include "drivers/LFGain_AD8370.hpp"

namespace KVX_API {

LFGain_AD8370::LFGain_AD8370(RFControl& rfControl) : m_rfControl(rfControl) {}

LFGain_AD8370::~LFGain_AD8370() = default;

}  // namespace KVX_API
