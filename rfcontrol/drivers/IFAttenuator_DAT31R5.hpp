#pragma once
// The IF step attenuator of board revision 3 and later: 0 to 31.5 dB in 0.5 dB steps.
#include "rfcontrol/drivers/IFStepAttenuator.hpp"

namespace KVX_API {

class IFAttenuator_DAT31R5 : public IFStepAttenuator {
public:
    explicit IFAttenuator_DAT31R5(ChipBus& bus)
        : IFStepAttenuator(bus, 31.5, 0.5, "IFAttenuator_DAT31R5::SetAttenuation")
    {}
};

}  // namespace KVX_API
