#pragma once
// The signal ADC's configuration port (both families): register writes over SPI, reads
// through the ADC readback register.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class ADC_LT2261 : public iADC {
public:
    static constexpr std::uint8_t kTestPatternRegister = 4;
    static constexpr int kTestPatternTries = 3;

    explicit ADC_LT2261(ChipBus& bus);
    ~ADC_LT2261() override;

    bool WriteRegister(std::uint8_t reg, std::uint8_t value) override;
    std::uint32_t ReadRegister(std::uint8_t reg) override;
    bool SetTestPattern(std::uint8_t pattern) override;
    void ApplyDefaultConfig() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
