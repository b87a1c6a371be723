/*
 * Converts a request in dB to an inverted half-dB step code, sends it over SPI and keeps it, so
 * that the getter answers from memory without a bus access.
 */
#include "rfcontrol/drivers/Attenuator_HMC624.hpp"

#include <algorithm>
#include <cmath>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

Attenuator_HMC624::Attenuator_HMC624(ChipBus& bus) : m_bus(bus) {}

Attenuator_HMC624::~Attenuator_HMC624() = default;

void Attenuator_HMC624::Initialize() { SetAttenuation(0.0); }

void Attenuator_HMC624::SetAttenuation(double dB)
{
    if (!FiniteRequest(dB, "Attenuator_HMC624::SetAttenuation"))
        return;
    const double a = std::clamp(dB, 0.0, 31.5);
    // 10 dB is 20 steps: 255 - 20 = 235, stored as -21, from which GetAttenuation makes -10.0.
    // Fractions of a step round down.
    m_code = static_cast<std::int8_t>(255 - static_cast<int>(std::floor(2.0 * a)));
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::RFAttenChipSelect300),
                  static_cast<std::uint32_t>(static_cast<std::int32_t>(m_code)));
}

double Attenuator_HMC624::GetAttenuation() { return (m_code + 1) * 0.5; }

}  // namespace KVX_API
