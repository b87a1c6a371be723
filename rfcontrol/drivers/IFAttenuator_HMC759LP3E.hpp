#pragma once
// The IF attenuator before board revision 3.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFAttenuator_HMC759LP3E : public iAttenuator {
public:
    explicit IFAttenuator_HMC759LP3E(ChipBus& bus);
    ~IFAttenuator_HMC759LP3E() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
