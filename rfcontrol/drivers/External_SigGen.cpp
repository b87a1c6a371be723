#include "drivers/External_SigGen.hpp"

namespace KVX_API {

External_SigGen::External_SigGen(RFControl& rfControl) : m_rfControl(rfControl) {}

External_SigGen::~External_SigGen() = default;

}  // namespace KVX_API
