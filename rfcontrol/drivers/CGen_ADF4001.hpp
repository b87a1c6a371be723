#pragma once
// The 300 family's reference clock generator.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class CGen_ADF4001 : public iCGen {
public:
    explicit CGen_ADF4001(RFControl& rfControl);
    ~CGen_ADF4001() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
