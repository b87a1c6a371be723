#pragma once
// The 300 family's voltage monitor.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class VoltMon_AD7888 : public iVoltSense {
public:
    explicit VoltMon_AD7888(RFControl& rfControl);
    ~VoltMon_AD7888() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
