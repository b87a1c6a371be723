#pragma once
// The 300 family's temperature sensor.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class TempMon_DS1722 : public iTempSense {
public:
    explicit TempMon_DS1722(RFControl& rfControl);
    ~TempMon_DS1722() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
