#pragma once
// The 300 family's LF variable-gain amplifier: a 7-bit gain code in a low- and a
// high-gain range (bit 7), about -25 to 34 dB.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LFGain_AD8370 : public iGain {
public:
    static constexpr std::uint8_t kHighGain = 0x80;

    explicit LFGain_AD8370(ChipBus& bus);
    ~LFGain_AD8370() override;

    void Initialize() override;
    void SetGain(double dB) override;
    double GetGain() override;
    double GetActualGain(double dB) override { return GainOf(CodeFor(dB)); }
    bool GetHighGainMode() override { return (m_code & kHighGain) != 0; }
    bool GetHighGainModeFor(double dB) override { return (CodeFor(dB) & kHighGain) != 0; }

    // The chip's gain for a code, and the code nearest a gain (clamped to the range).
    static double GainOf(std::uint8_t code);
    static std::uint8_t CodeFor(double dB);

    std::uint8_t Code() const { return m_code; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint8_t m_code = 0;
};

}  // namespace KVX_API
