/*
 * Sends quarter-dB codes to an addressable attenuator and, on product family 1, mirrors the
 * request in a scratch word chosen by chip select. One stored code serves all addresses, so
 * without hardware readback the getter returns the last code set, whatever address is asked for.
 */
#include "rfcontrol/drivers/Attenuator_PE43704.hpp"

#include <algorithm>
#include <cmath>

#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

Attenuator_PE43704::Attenuator_PE43704(ChipBus& bus, std::uint16_t chipSelect) : m_bus(bus), m_chipSelect(chipSelect) {}

Attenuator_PE43704::~Attenuator_PE43704() = default;

void Attenuator_PE43704::Initialize() { SetAttenuation(0.0, 0); }

void Attenuator_PE43704::SetAttenuation(double dB, std::uint8_t address)
{
    if (!FiniteRequest(dB, "Attenuator_PE43704::SetAttenuation"))
        return;
    const double a = std::min(std::fabs(dB), 31.75);
    // 10.3 dB gives code 41, which reads back as 10.25 dB; the limit of 31.75 dB gives 127, the
    // largest 7-bit code.
    m_code = static_cast<std::uint8_t>(static_cast<int>(4.0 * a) & 127);
    m_bus.spiWord(m_chipSelect, (static_cast<std::uint32_t>(address) << 8) | m_code);
    if (m_bus.productFamily() != 1)
        return;
    // The mirror holds the limited request before it is cut to a step: 1030 for 10.3 dB.
    const auto hundredths = static_cast<std::uint16_t>(100.0 * a + 0.5);
    if (m_chipSelect == kFirstChipSelect)
        m_bus.writeScratch(kScratchFirst, hundredths);
    else if (m_chipSelect == kSecondChipSelect)
        m_bus.writeScratch(kScratchSecond, hundredths);
}

double Attenuator_PE43704::GetAttenuation(std::uint8_t address)
{
    if (m_bus.hardwareReadback())
        m_code = static_cast<std::uint8_t>(m_bus.spiShadow(m_chipSelect, static_cast<std::uint32_t>(address) << 8));
    return m_code * 0.25;
}

}  // namespace KVX_API
