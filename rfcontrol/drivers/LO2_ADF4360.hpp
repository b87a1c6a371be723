#pragma once
// The 300 family's second LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LO2_ADF4360 : public iLO {
public:
    LO2_ADF4360(RFControl& rfControl, double initialRefFreq);
    ~LO2_ADF4360() override;

    double InitialRefFreq() const { return m_initialRefFreq; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    double m_initialRefFreq;
};

}  // namespace KVX_API
