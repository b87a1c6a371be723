#pragma once
// The GNSS receiver behind the FPGA UART bridge.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class GPS_SL869v2 : public iGPS {
public:
    explicit GPS_SL869v2(RFControl& rfControl);
    ~GPS_SL869v2() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
