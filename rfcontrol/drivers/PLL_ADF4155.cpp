#include "drivers/PLL_ADF4155.hpp"

namespace KVX_API {

PLL_ADF4155::PLL_ADF4155(RFControl& rfControl, std::uint16_t chipSelect) : m_rfControl(rfControl), m_chipSelect(chipSelect) {}

PLL_ADF4155::~PLL_ADF4155() = default;

}  // namespace KVX_API
