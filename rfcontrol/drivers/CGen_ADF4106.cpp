#include "drivers/CGen_ADF4106.hpp"

namespace KVX_API {

CGen_ADF4106::CGen_ADF4106(RFControl& rfControl) : m_rfControl(rfControl) {}

CGen_ADF4106::~CGen_ADF4106() = default;

}  // namespace KVX_API
