/*
 * Sets the converter board's attenuator through the bus, and only when the register map names the
 * register this driver was built for. The remembered level suppresses repeated writes unless the
 * addressed form forces one, while GetAttenuation asks the bus and not that memory.
 */
#include "rfcontrol/drivers/Attenuator_HMC939A.hpp"

#include <cmath>

#include "toolbelt/Log.hpp"

namespace KVX_API {

Attenuator_HMC939A::Attenuator_HMC939A(ChipBus& bus, std::uint32_t registerNumber)
    : m_bus(bus), m_registerNumber(registerNumber)
{}

Attenuator_HMC939A::~Attenuator_HMC939A() = default;

void Attenuator_HMC939A::Initialize() { SetAttenuation(0.0); }

bool Attenuator_HMC939A::registerMatches()
{
    const cControlRegisters* map = m_bus.registerMap();
    return map != nullptr && map->MFCAttenReg == m_registerNumber;
}

void Attenuator_HMC939A::SetAttenuation(double dB) { write(dB, false); }

void Attenuator_HMC939A::SetAttenuation(double dB, std::uint8_t) { write(dB, true); }

void Attenuator_HMC939A::write(double dB, bool force)
{
    // Without this check fmin would turn a NaN or an infinity into a valid-looking 31 dB.
    if (!std::isfinite(dB)) {
        KVX_LOG(LOG_ERROR, "Attenuator_HMC939A::SetAttenuation() - Invalid attenuation, level kept");
        return;
    }
    // A request of -5.9 gives level 5, and 40 gives 31.
    const auto level = static_cast<std::uint8_t>(std::trunc(std::fmin(std::fabs(dB), kMaxAttenuation)));
    if ((level == m_level && !force) || !registerMatches())
        return;
    if (m_bus.converterBoardPresent()) {
        m_bus.setConverterAttenuation(level);
        m_level = level;
    } else {
        // With no converter the level counts as 0, in line with the 0.0 that GetAttenuation then
        // reports.
        m_level = 0;
    }
}

double Attenuator_HMC939A::GetAttenuation()
{
    if (!registerMatches() || !m_bus.converterBoardPresent())
        return 0.0;
    return m_bus.converterAttenuation();
}

}  // namespace KVX_API
