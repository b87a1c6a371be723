#pragma once
// A monitor ADC of the 500/600 family behind the FPGA register bridge: board temperature,
// supply voltage and eight scaled channels. Two sit on the main board (bases 0x2200 and
// 0x2100), three on the converter board (0x2A00, 0x2B00, 0x2D00), which read 0.0 and
// write nothing while no converter is fitted.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class ADC_ADT7411 : public iADC {
public:
    static constexpr std::uint32_t kChannelCount = 10;  // 0 temperature, 1..8 inputs, 9 supply

    ADC_ADT7411(ChipBus& bus, std::uint32_t base, bool onConverterBoard, std::uint32_t fullScale, double scale0,
                double scale1, double scale2, double scale3, double scale4, double scale5);
    ~ADC_ADT7411() override;

    void Initialize() override;
    bool WriteRegister(std::uint8_t reg, std::uint8_t value) override;
    // Temperature (channel 0, degrees C), supply (9, volts) or a scaled input (1..8).
    double ReadChannel(std::uint32_t channel) override;
    // The channel's 10-bit conversion result; 0 when it cannot be read.
    std::uint32_t ReadRaw(std::uint32_t channel);

    std::uint32_t Base() const { return m_base; }
    bool OnConverterBoard() const { return m_onConverterBoard; }
    std::uint32_t FullScale() const { return m_fullScale; }
    double Scale0() const { return m_scale0; }
    double Scale1() const { return m_scale1; }
    double Scale2() const { return m_scale2; }
    double Scale3() const { return m_scale3; }
    double Scale4() const { return m_scale4; }
    double Scale5() const { return m_scale5; }
    bool Module18GHz() const { return m_module18GHz; }
    bool RevisedModule() const { return m_revisedModule; }
    ChipBus& Bus() const { return m_bus; }

protected:
    bool reachable();
    double mainBoardChannel(std::uint32_t channel, std::uint32_t raw);
    double converterChannel(std::uint32_t channel, std::uint32_t raw);

    ChipBus& m_bus;
    std::uint32_t m_base;
    bool m_onConverterBoard;
    std::uint32_t m_fullScale;
    double m_scale0;
    double m_scale1;
    double m_scale2;
    double m_scale3;
    double m_scale4;  // supply volts per count
    double m_scale5;  // input ratio per count
    bool m_module18GHz = false;
    std::uint32_t m_moduleNumber = 32;  // for log lines
    bool m_revisedModule = false;
};

}  // namespace KVX_API
