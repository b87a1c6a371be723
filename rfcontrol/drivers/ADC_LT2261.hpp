#pragma once
// The signal ADC.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class ADC_LT2261 : public iADC {
public:
    explicit ADC_LT2261(ChipBus& bus);
    ~ADC_LT2261() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
