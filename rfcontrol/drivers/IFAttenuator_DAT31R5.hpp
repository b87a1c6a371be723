#pragma once
// The IF attenuator from board revision 3 on.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class IFAttenuator_DAT31R5 : public iAttenuator {
public:
    explicit IFAttenuator_DAT31R5(RFControl& rfControl);
    ~IFAttenuator_DAT31R5() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
