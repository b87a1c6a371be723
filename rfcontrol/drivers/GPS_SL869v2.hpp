#pragma once
// The GNSS receiver behind the FPGA UART bridge.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class GPS_SL869v2 : public iGPS {
public:
    explicit GPS_SL869v2(ChipBus& bus);
    ~GPS_SL869v2() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
