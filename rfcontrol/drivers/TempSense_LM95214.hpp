#pragma once
// A temperature sensor behind the FPGA register bridge.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "chip_interfaces.hpp"

namespace KVX_API {

class RFControl;

class TempSense_LM95214 : public iTempSense {
public:
    TempSense_LM95214(RFControl& rfControl, std::uint32_t base);
    ~TempSense_LM95214() override;

    std::uint32_t Base() const { return m_base; }
    RFControl& GetRFControl() const { return m_rfControl; }

protected:
    RFControl& m_rfControl;
    std::uint32_t m_base;
};

}  // namespace KVX_API
