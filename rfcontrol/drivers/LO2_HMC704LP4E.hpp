#pragma once
// The second LO of board revision 9.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LO2_HMC704LP4E : public iLO {
public:
    LO2_HMC704LP4E(RFControl& rfControl, double initialRefFreq, double lowFreq, double highFreq);
    ~LO2_HMC704LP4E() override;

    double InitialRefFreq() const { return m_initialRefFreq; }
    double LowFreq() const { return m_lowFreq; }
    double HighFreq() const { return m_highFreq; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    double m_initialRefFreq;
    double m_lowFreq;
    double m_highFreq;
};

}  // namespace KVX_API
