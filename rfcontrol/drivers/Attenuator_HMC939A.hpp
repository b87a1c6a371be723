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
    // The next SetAttenuation is written whatever its level.
    void ForgetLevel() override;

    std::uint32_t RegisterNumber() const { return m_registerNumber; }
    // The level believed set (kUnknownLevel after ForgetLevel).
    std::uint8_t Level() const { return m_level; }
    static constexpr std::uint8_t kUnknownLevel = 0xFF;

private:
    bool registerMatches();

    ChipBus& m_bus;
    std::uint32_t m_registerNumber;
    std::uint8_t m_level = kPowerUpLevel;
};

}  // namespace KVX_API
