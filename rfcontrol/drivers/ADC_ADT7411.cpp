#include "rfcontrol/drivers/ADC_ADT7411.hpp"

namespace KVX_API {

ADC_ADT7411::ADC_ADT7411(ChipBus& bus, std::uint32_t base, bool onConverterBoard, std::uint32_t fullScale, double scale0, double scale1, double scale2, double scale3, double scale4, double scale5) : m_bus(bus), m_base(base), m_onConverterBoard(onConverterBoard), m_fullScale(fullScale), m_scale0(scale0), m_scale1(scale1), m_scale2(scale2), m_scale3(scale3), m_scale4(scale4), m_scale5(scale5) {}

ADC_ADT7411::~ADC_ADT7411() = default;

}  // namespace KVX_API
