#pragma once
// An RF step attenuator on the SPI bus.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class Attenuator_PE43704 : public iAttenuator {
public:
    Attenuator_PE43704(RFControl& rfControl, std::uint16_t chipSelect);
    ~Attenuator_PE43704() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    std::uint16_t m_chipSelect;
};

}  // namespace KVX_API
