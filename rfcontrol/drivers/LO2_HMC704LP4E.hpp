#pragma once
// The second LO of board revision 9.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO2_HMC704LP4E : public iLO {
public:
    LO2_HMC704LP4E(ChipBus& bus, double initialRefFreq, double lowFreq, double highFreq);
    ~LO2_HMC704LP4E() override;

    double InitialRefFreq() const { return m_initialRefFreq; }
    double LowFreq() const { return m_lowFreq; }
    double HighFreq() const { return m_highFreq; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    double m_initialRefFreq;
    double m_lowFreq;
    double m_highFreq;
};

}  // namespace KVX_API
