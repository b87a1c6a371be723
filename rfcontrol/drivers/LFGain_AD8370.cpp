/*
 * Maps gains in dB to a 7-bit step count plus a range bit, and back. Both conversions are static
 * and touch no hardware, so a gain can be previewed without changing m_code; SetGain and GetGain
 * add the SPI traffic.
 */
#include "rfcontrol/drivers/LFGain_AD8370.hpp"

#include <algorithm>
#include <cmath>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"
#include "numa/MathUtils.hpp"
#include "numa/UnitConversion.hpp"

namespace KVX_API {

namespace {

using Numa::MathUtils;
using Numa::UnitConversion;

constexpr double kVoltsPerCode = 0.055744;  // low-gain range, per code step
constexpr double kHighGainFactor = 1 + 6.079458;  // high-gain range over low
constexpr double kMaxRatio = 50.118937957504;  // 34 dB
constexpr double kHighRatio = 7.103471521536;  // where the high range takes over

}  // namespace

LFGain_AD8370::LFGain_AD8370(ChipBus& bus) : m_bus(bus) {}

LFGain_AD8370::~LFGain_AD8370() = default;

// Gain is linear in voltage, so a step count of 0 would ask for the logarithm of zero; CodeFor
// avoids it by returning at least 1.
double LFGain_AD8370::GainOf(std::uint8_t code)
{
    const double range = (code & kHighGain) ? kHighGainFactor : 1.0;
    return UnitConversion::VoltageRatio2dB(range * (code & 127) * kVoltsPerCode);
}

std::uint8_t LFGain_AD8370::CodeFor(double dB)
{
    const double gmax = UnitConversion::VoltageRatio2dB(kMaxRatio);
    const double gmin = UnitConversion::VoltageRatio2dB(kVoltsPerCode);
    const double gthr = UnitConversion::VoltageRatio2dB(kHighRatio);
    // NaN takes the lowest gain rather than reaching the integer conversion.
    const double g = std::isnan(dB) ? gmin : std::clamp(dB, gmin, gmax);
    // The low range ends at 127 steps, a ratio of about 7.08, just under this threshold;
    // high-range codes therefore start near 18 steps.
    const bool high = g >= gthr;
    const double n =
        MathUtils::Round(UnitConversion::dB2VoltageRatio(g) / ((high ? kHighGainFactor : 1.0) * kVoltsPerCode));
    const auto steps = static_cast<std::uint32_t>(n);
    // For 20 dB the ratio 10 / 0.3946 is 25.3, so 25 steps with the high bit give 0x99, about 19.9
    // dB.
    return static_cast<std::uint8_t>((high ? kHighGain : 0) | ((steps & 0xFF) != 0 ? (steps & 0x7F) : 1));
}

void LFGain_AD8370::Initialize() { SetGain(1.0); }

void LFGain_AD8370::SetGain(double dB)
{
    if (!FiniteRequest(dB, "LFGain_AD8370::SetGain"))
        return;
    m_code = CodeFor(dB);
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::LFGainChipSelect), m_code);
}

double LFGain_AD8370::GetGain()
{
    if (m_bus.hardwareReadback())
        m_code = static_cast<std::uint8_t>(m_bus.spiShadow(m_bus.chipSelect(&cControlRegisters::LFGainChipSelect), 0));
    return GainOf(m_code);
}

}  // namespace KVX_API
