/*
 * Holds the set and get logic for step attenuators whose range and step come from the derived
 * class; each accepted request updates m_code, the SPI word and, for family 1, a scratch cell.
 */
#include "rfcontrol/drivers/IFStepAttenuator.hpp"

#include <algorithm>
#include <cmath>

#include "common/control_registers.hpp"
#include "common/scratch_cells.hpp"
#include "rfcontrol/drivers/FiniteRequest.hpp"

namespace KVX_API {

namespace {
}  // namespace

// Only the pointer to the setter name is kept, so the text must outlive the object.
IFStepAttenuator::IFStepAttenuator(ChipBus& bus, double maxDb, double stepDb, const char* setter)
    : m_bus(bus), m_maxDb(maxDb), m_stepDb(stepDb), m_setter(setter)
{}

IFStepAttenuator::~IFStepAttenuator() = default;

void IFStepAttenuator::Initialize() { SetAttenuation(0.0); }

void IFStepAttenuator::SetAttenuation(double dB)
{
    KVX_LOG(LOG_CAL_DETAIL, "IF SetAttenuation(%1.2f dB)", dB);
    if (!FiniteRequest(dB, m_setter))
        return;
    const double a = std::clamp(dB, 0.0, m_maxDb);
    m_code = static_cast<std::int8_t>(255 - static_cast<int>(std::floor(a / m_stepDb)));
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::IFAttenChipSelect),
                  static_cast<std::uint32_t>(static_cast<std::int32_t>(m_code)));
    // The cell gets the clamped request, not the stepped value: 10.3 dB is written as 1030 even
    // with 0.5 dB steps.
    if (m_bus.productFamily() == 1)
        m_bus.writeScratch(scratch::kIFAttenuation, static_cast<std::uint16_t>(100.0 * a + 0.5));
}

double IFStepAttenuator::GetAttenuation() { return -(m_code + 1) * m_stepDb; }

}  // namespace KVX_API
