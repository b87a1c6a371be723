#pragma once
// The 300 family's temperature sensor.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class TempMon_DS1722 : public iTempSense {
public:
    explicit TempMon_DS1722(ChipBus& bus);
    ~TempMon_DS1722() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
