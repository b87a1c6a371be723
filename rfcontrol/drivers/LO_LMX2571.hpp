#pragma once
// The first LO's clock synthesizer.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LO_LMX2571 : public iLO {
public:
    LO_LMX2571(RFControl& rfControl, std::uint16_t chipSelect);
    ~LO_LMX2571() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    std::uint16_t m_chipSelect;
};

}  // namespace KVX_API
