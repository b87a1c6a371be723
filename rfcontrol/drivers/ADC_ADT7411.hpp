#pragma once
// A monitor ADC behind the FPGA register bridge.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class ADC_ADT7411 : public iADC {
public:
    ADC_ADT7411(ChipBus& bus, std::uint32_t base, bool onConverterBoard, std::uint32_t fullScale, double scale0, double scale1, double scale2, double scale3, double scale4, double scale5);
    ~ADC_ADT7411() override;

    std::uint32_t Base() const { return m_base; }
    bool OnConverterBoard() const { return m_onConverterBoard; }
    std::uint32_t FullScale() const { return m_fullScale; }
    double Scale0() const { return m_scale0; }
    double Scale1() const { return m_scale1; }
    double Scale2() const { return m_scale2; }
    double Scale3() const { return m_scale3; }
    double Scale4() const { return m_scale4; }
    double Scale5() const { return m_scale5; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_base;
    bool m_onConverterBoard;
    std::uint32_t m_fullScale;
    double m_scale0;
    double m_scale1;
    double m_scale2;
    double m_scale3;
    double m_scale4;
    double m_scale5;
};

}  // namespace KVX_API
