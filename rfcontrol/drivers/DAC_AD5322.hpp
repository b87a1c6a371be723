#pragma once
// The converter board's dual DAC.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_AD5322 : public iDAC {
public:
    DAC_AD5322(ChipBus& bus, std::uint32_t registerNumber, std::uint32_t steps);
    ~DAC_AD5322() override;

    std::uint32_t RegisterNumber() const { return m_registerNumber; }
    std::uint32_t Steps() const { return m_steps; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_registerNumber;
    std::uint32_t m_steps;
};

}  // namespace KVX_API
