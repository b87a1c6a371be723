#include "rfcontrol/drivers/External_SigGen.hpp"

namespace KVX_API {

External_SigGen::External_SigGen(ChipBus& bus) : m_bus(bus) {}

External_SigGen::~External_SigGen() = default;

}  // namespace KVX_API
