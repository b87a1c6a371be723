#pragma once
// The converter board's 1-dB step attenuator.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class Attenuator_HMC939A : public iAttenuator {
public:
    Attenuator_HMC939A(ChipBus& bus, std::uint32_t registerNumber);
    ~Attenuator_HMC939A() override;

    std::uint32_t RegisterNumber() const { return m_registerNumber; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_registerNumber;
};

}  // namespace KVX_API
