/*
 * Programs the reference PLL with fixed latch words and remembers which reference is selected.
 * Initialize loads all three latches; switching later rewrites only the function latch, so it
 * relies on the R and N values from Initialize still being in the chip.
 */
#include "rfcontrol/drivers/CGen_ADF4001.hpp"

#include "common/control_registers.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

CGen_ADF4001::CGen_ADF4001(ChipBus& bus) : m_bus(bus) {}

CGen_ADF4001::~CGen_ADF4001() = default;

void CGen_ADF4001::Initialize()
{
    KVX_LOG(LOG_REFOSC, "CGen_ADF4001::Initialize");
    WriteLatch(kInternalLatch);
    WriteLatch(kReferenceLatch);
    WriteLatch(kNLatch);
    m_external = false;
}

void CGen_ADF4001::SelectExternalReference()
{
    KVX_LOG(LOG_REFOSC, "CGen_ADF4001::SelectExternalReference");
    m_external = true;
    WriteLatch(kExternalLatch);
}

void CGen_ADF4001::SelectInternalReference()
{
    KVX_LOG(LOG_REFOSC, "CGen_ADF4001::SelectInternalReference");
    m_external = false;
    WriteLatch(kInternalLatch);
}

bool CGen_ADF4001::WriteLatch(std::uint32_t word)
{
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::RefClockGenChipSelect), word);
    return true;
}

std::uint32_t CGen_ADF4001::ReadbackLatch(std::uint8_t subaddress)
{
    // The answer comes from the bus's shadow of the SPI words, not from a read sent by this
    // method.
    return m_bus.spiShadow(m_bus.chipSelect(&cControlRegisters::RefClockGenChipSelect), subaddress);
}

}  // namespace KVX_API
