#pragma once
// An external signal generator standing in for the first LO.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class External_SigGen : public iLO {
public:
    explicit External_SigGen(ChipBus& bus);
    ~External_SigGen() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
