#pragma once
// The 300 family's LF gain stage.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class LFGain_AD8370 : public iGain {
public:
    explicit LFGain_AD8370(RFControl& rfControl);
    ~LFGain_AD8370() override;

    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
};

}  // namespace KVX_API
