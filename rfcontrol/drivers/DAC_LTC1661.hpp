#pragma once
// The 300 family's reference-oscillator DAC.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class DAC_LTC1661 : public iDAC {
public:
    explicit DAC_LTC1661(RFControl& rfControl);
    ~DAC_LTC1661() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
