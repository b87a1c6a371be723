#pragma once
// The second LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LO2_HMC833LP6GE : public iLO {
public:
    LO2_HMC833LP6GE(RFControl& rfControl, double initialRefFreq);
    ~LO2_HMC833LP6GE() override;

    double InitialRefFreq() const { return m_initialRefFreq; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    double m_initialRefFreq;
};

}  // namespace KVX_API
