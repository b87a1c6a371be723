#pragma once
// The 300 family's RF step attenuator.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class Attenuator_HMC624 : public iAttenuator {
public:
    explicit Attenuator_HMC624(ChipBus& bus);
    ~Attenuator_HMC624() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
