#pragma once
// The second LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO2_HMC833LP6GE : public iLO {
public:
    LO2_HMC833LP6GE(ChipBus& bus, double initialRefFreq);
    ~LO2_HMC833LP6GE() override;

    double InitialRefFreq() const { return m_initialRefFreq; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    double m_initialRefFreq;
};

}  // namespace KVX_API
