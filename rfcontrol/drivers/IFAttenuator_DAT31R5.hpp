#pragma once
// The IF attenuator from board revision 3 on.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFAttenuator_DAT31R5 : public iAttenuator {
public:
    explicit IFAttenuator_DAT31R5(ChipBus& bus);
    ~IFAttenuator_DAT31R5() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
