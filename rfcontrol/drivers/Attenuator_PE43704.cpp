#include "drivers/Attenuator_PE43704.hpp"

namespace KVX_API {

Attenuator_PE43704::Attenuator_PE43704(RFControl& rfControl, std::uint16_t chipSelect) : m_rfControl(rfControl), m_chipSelect(chipSelect) {}

Attenuator_PE43704::~Attenuator_PE43704() = default;

}  // namespace KVX_API
