#pragma once
// The signal ADC.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class ADC_LT2261 : public iADC {
public:
    explicit ADC_LT2261(RFControl& rfControl);
    ~ADC_LT2261() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
