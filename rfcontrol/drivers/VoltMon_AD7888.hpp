#pragma once
// The 300 family's eight-channel 12-bit supply monitor (3 V reference).
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class VoltMon_AD7888 : public iVoltSense {
public:
    explicit VoltMon_AD7888(ChipBus& bus);
    ~VoltMon_AD7888() override;

    double ReadVoltage(std::uint32_t channel) override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
