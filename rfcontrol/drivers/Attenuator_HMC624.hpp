#pragma once
// The 300 family's RF step attenuator.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class Attenuator_HMC624 : public iAttenuator {
public:
    explicit Attenuator_HMC624(RFControl& rfControl);
    ~Attenuator_HMC624() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
