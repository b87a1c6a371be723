#pragma once
// The IF gain stage.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFGain_ADL5201 : public iGain {
public:
    explicit IFGain_ADL5201(ChipBus& bus);
    ~IFGain_ADL5201() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
