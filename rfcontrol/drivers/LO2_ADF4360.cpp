/*
 * Drives an integer-N second LO by packing each tuning into one N-counter latch. Initialize sends
 * the R and control latches and then tunes to the high frequency, so the N latch goes last; a
 * later retuning rewrites only that latch. The frequency itself is not stored: GetLOFreq decodes
 * it from the last latch sent, which has to be an N latch for the result to mean anything.
 */
#include "rfcontrol/drivers/LO2_ADF4360.hpp"

#include "rfcontrol/drivers/ADF4360Fields.hpp"

#include <algorithm>
#include <cmath>

#include "toolbelt/Log.hpp"
#include "common/control_registers.hpp"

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
    // Adding 2 MHz before the division rounds to the nearest 4 MHz step: 2300 MHz gives 575.5, cut
    // to 575, which the prescaler 8 splits into B 71 and A 7.
    const auto n = static_cast<std::uint32_t>((vco / 1e6 + 2.0) / m_pfdMHz);
    const std::uint32_t p = static_cast<std::uint32_t>(m_prescaler);
    const std::uint32_t b = n / p;
    const std::uint32_t a = n % p;
    using namespace adf4360;
    WriteLatch(Control.Put(kNCounterLatch) | ACounter.Put(a) | BCounter.Put(b) | DivideBy2Select.Put(half ? 1u : 0u));
}

void LO2_ADF4360::SetToLowFreq() { SetLOFreq(m_bus.boardRevision() >= 3 ? 1.05e9 : 1.11e9); }

void LO2_ADF4360::SetToHighFreq() { SetLOFreq(2.3e9); }

double LO2_ADF4360::GetLOFreq()
{
    using namespace adf4360;
    const std::uint32_t a = ACounter.Get(m_lastLatch);
    const std::uint32_t b = BCounter.Get(m_lastLatch);
    // B 71 and A 7 give back 575 steps of 4 MHz, or 2300 MHz; with the output divider on, half of
    // the VCO frequency is reported.
    const double f = (static_cast<double>(m_prescaler) * b + a) * m_pfdMHz * 1e6;
    return DivideBy2Select.Get(m_lastLatch) != 0 ? f / 2.0 : f;
}

void LO2_ADF4360::WriteLatch(std::uint32_t word)
{
    m_lastLatch = word & adf4360::kLatchMask;
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::LO2ChipSelect), m_lastLatch);
}

}  // namespace KVX_API
