#include "drivers/CGen_ADF4001.hpp"

namespace KVX_API {

CGen_ADF4001::CGen_ADF4001(RFControl& rfControl) : m_rfControl(rfControl) {}

CGen_ADF4001::~CGen_ADF4001() = default;

}  // namespace KVX_API
