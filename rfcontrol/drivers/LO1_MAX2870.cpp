#include "drivers/LO1_MAX2870.hpp"

namespace KVX_API {

LO1_MAX2870::LO1_MAX2870(RFControl& rfControl, double initialFreq, double initialRefFreq, std::uint32_t initialCount) : m_rfControl(rfControl), m_initialFreq(initialFreq), m_initialRefFreq(initialRefFreq), m_initialCount(initialCount) {}

LO1_MAX2870::~LO1_MAX2870() = default;

}  // namespace KVX_API
