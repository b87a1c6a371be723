#pragma once
// The 300 family's reference-oscillator DAC.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_LTC1661 : public iDAC {
public:
    explicit DAC_LTC1661(ChipBus& bus);
    ~DAC_LTC1661() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
