#pragma once
// The IF gain stage.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class IFGain_ADL5201 : public iGain {
public:
    explicit IFGain_ADL5201(RFControl& rfControl);
    ~IFGain_ADL5201() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
