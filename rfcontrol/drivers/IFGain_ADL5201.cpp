/*
 * Converts a gain in dB to a code that falls as gain rises, sends it over SPI and decodes it again
 * on request.
 */
#include "rfcontrol/drivers/IFGain_ADL5201.hpp"

#include <algorithm>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

IFGain_ADL5201::IFGain_ADL5201(ChipBus& bus) : m_bus(bus) {}

IFGain_ADL5201::~IFGain_ADL5201() = default;

void IFGain_ADL5201::Initialize() { SetGain(0.0); }

void IFGain_ADL5201::SetGain(double dB)
{
    KVX_LOG(LOG_CAL_DETAIL, "IF SetGain(%1.2f dB)", dB);
    if (!FiniteRequest(dB, "IFGain_ADL5201::SetGain"))
        return;
    const double g = std::clamp(dB, kMinDb, kMaxDb);
    // The cast drops the fraction, which rounds gain up to the next half dB: 0.3 dB gives 39.4,
    // code 39, or 0.5 dB. The range ends map to 0 (20 dB) and 63 (-11.5 dB).
    m_code = static_cast<std::uint8_t>(static_cast<int>(40.0 - 2.0 * g));
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::IFGainChipSelect), m_code);
    if (m_bus.productFamily() == 1)
        m_bus.writeScratch(kScratchGain, static_cast<std::uint16_t>(100.0 * (g + 100.0) + 0.5));
}

double IFGain_ADL5201::GetGain()
{
    if (m_bus.hardwareReadback())
        m_code = static_cast<std::uint8_t>(m_bus.spiShadow(m_bus.chipSelect(&cControlRegisters::IFGainChipSelect), 0));
    return (m_code - 40) * -0.5;
}

}  // namespace KVX_API
