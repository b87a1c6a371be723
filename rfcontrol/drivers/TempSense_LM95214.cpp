#include "drivers/TempSense_LM95214.hpp"

namespace KVX_API {

TempSense_LM95214::TempSense_LM95214(RFControl& rfControl, std::uint32_t base) : m_rfControl(rfControl), m_base(base) {}

TempSense_LM95214::~TempSense_LM95214() = default;

}  // namespace KVX_API
