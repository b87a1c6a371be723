#pragma once
// The IF step attenuator of board revision 3 and later: 0 to 31.5 dB in 0.5 dB steps,
// active-low control bits.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class IFAttenuator_DAT31R5 : public iAttenuator {
public:
    explicit IFAttenuator_DAT31R5(ChipBus& bus);
    ~IFAttenuator_DAT31R5() override;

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
