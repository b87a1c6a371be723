#pragma once
// A temperature sensor behind the FPGA register bridge.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class TempSense_LM95214 : public iTempSense {
public:
    TempSense_LM95214(ChipBus& bus, std::uint32_t base);
    ~TempSense_LM95214() override;

    std::uint32_t Base() const { return m_base; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_base;
};

}  // namespace KVX_API
