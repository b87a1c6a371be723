#pragma once
// The reference clock generator.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class CGen_ADF4106 : public iCGen {
public:
    explicit CGen_ADF4106(ChipBus& bus);
    ~CGen_ADF4106() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
