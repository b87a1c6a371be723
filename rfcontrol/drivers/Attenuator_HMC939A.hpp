#pragma once
// The converter board's 0..31 dB step attenuator (1-dB steps), set through the converter's
// attenuator field of its control-line register 4.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class Attenuator_HMC939A : public iAttenuator {
public:
    static constexpr double kMaxAttenuation = 31.0;
    // What the converter's power-up leaves in the attenuator, dB.
    static constexpr std::uint8_t kPowerUpLevel = 31;

    Attenuator_HMC939A(ChipBus& bus, std::uint32_t registerNumber);
    ~Attenuator_HMC939A() override;

    // Sets 0 dB; the driver starts from the power-up level, so this reaches the chip.
    void Initialize() override;
    // Change-only: a repeated level writes nothing. The magnitude of the request is used,
    // limited to 31 dB and truncated to whole dB; a NaN or infinite request is refused.
    void SetAttenuation(double dB) override;
    double GetAttenuation() override;
    // The converter has one attenuator, so the address form is free for a forced update:
    // the same level, written whatever the driver believes set.
    void SetAttenuation(double dB, std::uint8_t address) override;

    std::uint32_t RegisterNumber() const { return m_registerNumber; }
    // The level believed set.
    std::uint8_t Level() const { return m_level; }

private:
    bool registerMatches();
    void write(double dB, bool force);

    ChipBus& m_bus;
    std::uint32_t m_registerNumber;
    std::uint8_t m_level = kPowerUpLevel;
};

}  // namespace KVX_API
