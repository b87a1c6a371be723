/*
 * Clamps a requested attenuation, encodes it as one active-low SPI word and keeps the code in
 * m_code, from which the getter works without reading the chip.
 */
#include "rfcontrol/drivers/IFAttenuator_DAT31R5.hpp"

#include <algorithm>
#include <cmath>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

namespace {
constexpr double kMaxDb = 31.5;
constexpr double kStepsPerDb = 2.0;
constexpr double kStepDb = 0.5;
constexpr std::uint32_t kScratchAttenuation = 20;  // hundredths of a dB, family 1
}  // namespace

IFAttenuator_DAT31R5::IFAttenuator_DAT31R5(ChipBus& bus) : m_bus(bus) {}

IFAttenuator_DAT31R5::~IFAttenuator_DAT31R5() = default;

void IFAttenuator_DAT31R5::Initialize() { SetAttenuation(0.0); }

void IFAttenuator_DAT31R5::SetAttenuation(double dB)
{
    KVX_LOG(LOG_CAL_DETAIL, "IF SetAttenuation(%1.2f dB)", dB);
    if (!FiniteRequest(dB, "IFAttenuator_DAT31R5::SetAttenuation"))
        return;
    const double a = std::clamp(dB, 0.0, kMaxDb);
    // Flooring keeps the setting at or below the clamped request: 10.3 dB is 20 whole steps, 255 -
    // 20 = 235 is stored as -21, and GetAttenuation turns that back into 10.0 dB.
    m_code = static_cast<std::int8_t>(255 - static_cast<int>(std::floor(kStepsPerDb * a)));
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::IFAttenChipSelect),
                  static_cast<std::uint32_t>(static_cast<std::int32_t>(m_code)));
    if (m_bus.productFamily() == 1)
        m_bus.writeScratch(kScratchAttenuation, static_cast<std::uint16_t>(100.0 * a + 0.5));
}

double IFAttenuator_DAT31R5::GetAttenuation() { return -(m_code + 1) * kStepDb; }

}  // namespace KVX_API
