#include "rfcontrol/drivers/PLL_ADF4155.hpp"

namespace KVX_API {

PLL_ADF4155::PLL_ADF4155(ChipBus& bus, std::uint16_t chipSelect) : m_bus(bus), m_chipSelect(chipSelect) {}

PLL_ADF4155::~PLL_ADF4155() = default;

}  // namespace KVX_API
