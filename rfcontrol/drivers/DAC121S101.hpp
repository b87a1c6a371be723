#pragma once
// A single DAC on the SPI bus (reference oscillator or auxiliary).
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC121S101 : public iDAC {
public:
    DAC121S101(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode);
    ~DAC121S101() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    std::uint32_t InitialCode() const { return m_initialCode; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    std::uint32_t m_initialCode;
};

}  // namespace KVX_API
