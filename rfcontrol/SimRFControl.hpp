#pragma once
// The RF control of a simulated connection: an RFControl over the simulated USB
// controller, which answers the register traffic. It adds nothing of its own.
#include "rfcontrol/RFControl.hpp"

namespace KVX_API {

class SimRFControl : public RFControl {
public:
    using RFControl::RFControl;
    ~SimRFControl() override;
};

}  // namespace KVX_API
