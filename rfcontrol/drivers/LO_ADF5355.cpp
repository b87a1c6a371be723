#include "rfcontrol/drivers/LO_ADF5355.hpp"

namespace KVX_API {

LO_ADF5355::LO_ADF5355(ChipBus& bus, std::uint32_t instance, std::uint16_t chipSelect) : m_bus(bus), m_instance(instance), m_chipSelect(chipSelect) {}

LO_ADF5355::~LO_ADF5355() = default;

}  // namespace KVX_API
