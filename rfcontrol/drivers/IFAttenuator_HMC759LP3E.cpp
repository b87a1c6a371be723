/*
 * Sets the attenuator in quarter-dB steps through one inverted SPI code; m_code is the only record
 * of the setting, and the getter decodes it without bus access.
 */
#include "rfcontrol/drivers/IFAttenuator_HMC759LP3E.hpp"

#include <algorithm>
#include <cmath>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

namespace {
constexpr double kMaxDb = 31.75;
constexpr double kStepsPerDb = 4.0;
constexpr double kStepDb = 0.25;
constexpr std::uint32_t kScratchAttenuation = 20;  // hundredths of a dB, family 1
}  // namespace

IFAttenuator_HMC759LP3E::IFAttenuator_HMC759LP3E(ChipBus& bus) : m_bus(bus) {}

IFAttenuator_HMC759LP3E::~IFAttenuator_HMC759LP3E() = default;

void IFAttenuator_HMC759LP3E::Initialize() { SetAttenuation(0.0); }

void IFAttenuator_HMC759LP3E::SetAttenuation(double dB)
{
    KVX_LOG(LOG_CAL_DETAIL, "IF SetAttenuation(%1.2f dB)", dB);
    if (!FiniteRequest(dB, "IFAttenuator_HMC759LP3E::SetAttenuation"))
        return;
    const double a = std::clamp(dB, 0.0, kMaxDb);
    // The range just fits the signed byte: 0 dB gives 255, stored as -1, and 31.75 dB gives 255 -
    // 127 = 128, stored as -128. A higher kMaxDb would wrap to a positive code.
    m_code = static_cast<std::int8_t>(255 - static_cast<int>(std::floor(kStepsPerDb * a)));
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::IFAttenChipSelect),
                  static_cast<std::uint32_t>(static_cast<std::int32_t>(m_code)));
    if (m_bus.productFamily() == 1)
        m_bus.writeScratch(kScratchAttenuation, static_cast<std::uint16_t>(100.0 * a + 0.5));
}

double IFAttenuator_HMC759LP3E::GetAttenuation() { return -(m_code + 1) * kStepDb; }

}  // namespace KVX_API
