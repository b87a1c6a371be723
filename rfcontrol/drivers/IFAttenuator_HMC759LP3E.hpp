#pragma once
// The IF step attenuator of boards before revision 3: 0 to 31.75 dB in 0.25 dB steps,
// active-low control bits.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFAttenuator_HMC759LP3E : public iAttenuator {
public:
    explicit IFAttenuator_HMC759LP3E(ChipBus& bus);
    ~IFAttenuator_HMC759LP3E() override;

    void Initialize() override;
    void SetAttenuation(double dB) override;
    double GetAttenuation() override;

    std::int8_t Code() const { return m_code; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::int8_t m_code = 0;
};

}  // namespace KVX_API
