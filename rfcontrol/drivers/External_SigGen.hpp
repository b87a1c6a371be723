#pragma once
// An external signal generator standing in for the first LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class External_SigGen : public iLO {
public:
    explicit External_SigGen(RFControl& rfControl);
    ~External_SigGen() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
