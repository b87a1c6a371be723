#pragma once
// The 300 family's SPI thermometer.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class TempMon_DS1722 : public iTempSense {
public:
    static constexpr std::uint32_t kConfigure = 0x80F8;  // continuous conversion, 12 bits
    static constexpr std::uint32_t kReadLsb = 0x0100, kReadMsb = 0x0200;

    explicit TempMon_DS1722(ChipBus& bus);
    ~TempMon_DS1722() override;

    void Initialize() override;
    // Degrees C, in 1/16 degree steps.
    double GetTemperature() override;
    using iTempSense::GetTemperature;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
