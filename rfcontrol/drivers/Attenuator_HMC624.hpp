#pragma once
// The 300 family's RF step attenuator: 0 to 31.5 dB in 0.5 dB steps, active-low control bits.
// GetAttenuation answers minus the set attenuation, as callers of this chip expect.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class Attenuator_HMC624 : public iAttenuator {
public:
    explicit Attenuator_HMC624(ChipBus& bus);
    ~Attenuator_HMC624() override;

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
