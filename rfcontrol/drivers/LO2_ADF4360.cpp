#include "drivers/LO2_ADF4360.hpp"

#include <algorithm>
#include <cmath>

#include "toolbelt/Log.hpp"
#include "control_registers.hpp"

namespace KVX_API {

LO2_ADF4360::LO2_ADF4360(ChipBus& bus, double initialRefFreq) : m_bus(bus), m_initialRefFreq(initialRefFreq) {}

LO2_ADF4360::~LO2_ADF4360() = default;

void LO2_ADF4360::Initialize(CalibrationBase* calibration)
{
    KVX_LOG(LOG_HW, "LO2_ADF4360::Initialize");
    m_calibration = calibration;
    m_prescaler = 8;
    m_pfdMHz = 4;
    WriteLatch(kRCounterLatch);
    WriteLatch(m_bus.boardRevision() >= 3 ? kControlLatchRev3 : kControlLatchEarly);
    SetToHighFreq();
}

void LO2_ADF4360::SetLOFreq(double freq)
{
    KVX_LOG(LOG_HW, "LO2_ADF4360::SetLOFreq(%f)", freq);
    const bool half = !(freq > 1.6375e9);
    double vco = half ? 2.0 * freq : freq;
    // NaN falls to the lowest VCO frequency rather than through the clamp.
    vco = (vco == vco) ? std::clamp(vco, 2.052e9, 2.448e9) : 2.052e9;
    const auto n = static_cast<std::uint32_t>((vco / 1e6 + 2.0) / m_pfdMHz);
    const std::uint32_t p = static_cast<std::uint32_t>(m_prescaler);
    const std::uint32_t b = n / p;
    const std::uint32_t a = n % p;
    WriteLatch(0x2u | (a & 0x1Fu) << 2 | (b & 0x1FFFu) << 8 | (half ? 1u : 0u) << 22);
}

void LO2_ADF4360::SetToLowFreq()
{
    SetLOFreq(m_bus.boardRevision() >= 3 ? 1.05e9 : 1.11e9);
}

void LO2_ADF4360::SetToHighFreq()
{
    SetLOFreq(2.3e9);
}

double LO2_ADF4360::GetLOFreq()
{
    const std::uint32_t a = (m_lastLatch >> 2) & 0x1Fu;
    const std::uint32_t b = (m_lastLatch >> 8) & 0x1FFFu;
    const double f = (static_cast<double>(m_prescaler) * b + a) * m_pfdMHz * 1e6;
    return (m_lastLatch >> 22) & 1u ? f / 2.0 : f;
}

void LO2_ADF4360::WriteLatch(std::uint32_t word)
{
    m_lastLatch = word & 0xFFFFFFu;
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::LO2ChipSelect), m_lastLatch);
}

}  // namespace KVX_API
