#include "drivers/LO_LMX2571.hpp"

namespace KVX_API {

LO_LMX2571::LO_LMX2571(RFControl& rfControl, std::uint16_t chipSelect) : m_rfControl(rfControl), m_chipSelect(chipSelect) {}

LO_LMX2571::~LO_LMX2571() = default;

}  // namespace KVX_API
