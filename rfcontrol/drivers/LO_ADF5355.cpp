#include "drivers/LO_ADF5355.hpp"

namespace KVX_API {

LO_ADF5355::LO_ADF5355(RFControl& rfControl, std::uint32_t instance, std::uint16_t chipSelect) : m_rfControl(rfControl), m_instance(instance), m_chipSelect(chipSelect) {}

LO_ADF5355::~LO_ADF5355() = default;

}  // namespace KVX_API
