#pragma once
// The 300 family's first LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LO1_MAX2870 : public iLO {
public:
    LO1_MAX2870(RFControl& rfControl, double initialFreq, double initialRefFreq, std::uint32_t initialCount);
    ~LO1_MAX2870() override;

    double InitialFreq() const { return m_initialFreq; }
    double InitialRefFreq() const { return m_initialRefFreq; }
    std::uint32_t InitialCount() const { return m_initialCount; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    double m_initialFreq;
    double m_initialRefFreq;
    std::uint32_t m_initialCount;
};

}  // namespace KVX_API
