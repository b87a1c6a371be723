#pragma once
// The reference-oscillator DAC of board revision 9.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_AD5680 : public iDAC {
public:
    DAC_AD5680(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode);
    ~DAC_AD5680() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    std::uint32_t InitialCode() const { return m_initialCode; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    std::uint32_t m_initialCode;
};

}  // namespace KVX_API
