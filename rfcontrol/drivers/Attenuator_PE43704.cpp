#include "rfcontrol/drivers/Attenuator_PE43704.hpp"

namespace KVX_API {

Attenuator_PE43704::Attenuator_PE43704(ChipBus& bus, std::uint16_t chipSelect) : m_bus(bus), m_chipSelect(chipSelect) {}

Attenuator_PE43704::~Attenuator_PE43704() = default;

}  // namespace KVX_API
