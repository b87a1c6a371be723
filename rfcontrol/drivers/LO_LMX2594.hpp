#pragma once
// The first LO of board revision 9.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO_LMX2594 : public iLO {
public:
    LO_LMX2594(ChipBus& bus, std::uint32_t base);
    ~LO_LMX2594() override;

    std::uint32_t Base() const { return m_base; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_base;
};

}  // namespace KVX_API
