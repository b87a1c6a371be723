#pragma once
// The IF attenuator before board revision 3.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class IFAttenuator_HMC759LP3E : public iAttenuator {
public:
    explicit IFAttenuator_HMC759LP3E(RFControl& rfControl);
    ~IFAttenuator_HMC759LP3E() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
