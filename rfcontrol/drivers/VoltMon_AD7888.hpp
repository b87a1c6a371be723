#pragma once
// The 300 family's voltage monitor.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class VoltMon_AD7888 : public iVoltSense {
public:
    explicit VoltMon_AD7888(ChipBus& bus);
    ~VoltMon_AD7888() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
