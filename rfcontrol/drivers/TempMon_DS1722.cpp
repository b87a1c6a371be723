#include "drivers/TempMon_DS1722.hpp"

namespace KVX_API {

TempMon_DS1722::TempMon_DS1722(RFControl& rfControl) : m_rfControl(rfControl) {}

TempMon_DS1722::~TempMon_DS1722() = default;

}  // namespace KVX_API
