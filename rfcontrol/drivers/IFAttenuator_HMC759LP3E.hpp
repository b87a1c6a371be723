#pragma once
// The IF step attenuator of boards before revision 3: 0 to 31.75 dB in 0.25 dB steps.
#include "rfcontrol/drivers/IFStepAttenuator.hpp"

namespace KVX_API {

class IFAttenuator_HMC759LP3E : public IFStepAttenuator {
public:
    explicit IFAttenuator_HMC759LP3E(ChipBus& bus)
        : IFStepAttenuator(bus, 31.75, 0.25, "IFAttenuator_HMC759LP3E::SetAttenuation")
    {}
};

}  // namespace KVX_API
