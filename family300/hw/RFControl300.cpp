/*
 * Applies the power-up state of the 300 family and maps its front-end and IF switches onto
 * register fields. Each switch method names a register member and a field member of the register
 * map, and readField or writeField looks both up in the current map at the time of the call, so no
 * register numbers appear here. InitializeProduct works through the RF control base instead of
 * calling the setters of this class directly.
 */
#include "family300/hw/RFControl300.hpp"

#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "toolbelt/Log.hpp"
#include "common/rfcontrol_base.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

using RegMember = std::uint32_t cControlRegisters::*;
using FieldMember = RegisterField cControlRegisters::*;

// Pointers to members let one helper serve every switch. False means either that the bit is clear
// or that the map or field does not exist, so a caller cannot tell these apart.
bool readField(RFControlBase& rf, RegMember reg, FieldMember field)
{
    const cControlRegisters* map = rf.GetControlRegisters();
    if (map == nullptr || (map->*field).Width == 0)
        return false;
    return rf.readRegisterField(map->*reg, map->*field) != 0;
}

// A missing map or field drops the write silently, which lets the setters be called without
// checking the board first.
void writeField(RFControlBase& rf, RegMember reg, FieldMember field, bool value)
{
    const cControlRegisters* map = rf.GetControlRegisters();
    // A field of width 0 does not exist on this board.
    if (map == nullptr || (map->*field).Width == 0)
        return;
    rf.writeRegisterField(map->*reg, map->*field, value ? 1u : 0u);
}

}  // namespace

RFControl300::RFControl300(RFControlBase& rfControl) : RFControlProduct(rfControl) {}

RFControl300::~RFControl300() = default;

// Power comes first, then the signal path and filter band, then LO1, the mixers and LO2.
void RFControl300::InitializeProduct()
{
    KVX_LOG(LOG_HW, "RFControl300::InitializeProduct");
    RFControlBase& rf = m_rfControl;
    rf.Set5VEn(true);
    rf.SetIFPathSelect(true);
    rf.Set20dBAttenEnable(true);
    rf.SetPreampEnable(true);
    rf.SetMEAmpEnable(true);
    rf.SetFreqBandSelect(FilterBand1);
    rf.SetLO1Power(true);
    rf.SetLO1OutEnable(true);
    rf.SetFirstMixerEnable(true);
    rf.SetLO2Enable(true);
    rf.SetSecondMixerEnable(true);
    rf.SetIFPathEnable(true);
    // The lock enables come last, after LO1 has been powered and LO2 enabled above.
    rf.SetLO2LockEn(true);
    rf.SetLO1LockEn(true);
    rf.SetRefClkLockEn(true);
}

void RFControl300::ShutdownProduct() {}

// Without a sensor the result is 0.0, a value that a real reading can also take.
double RFControl300::ReadTemp()
{
    iTempSense* sensor = m_rfControl.GetTempSensor();
    return sensor ? sensor->GetTemperature() : 0.0;
}

bool RFControl300::GetLO2Enable()
{
    KVX_LOG(LOG_HW, "RFControl300::GetLO2Enable");
    return readField(m_rfControl, &cControlRegisters::IFControlReg, &cControlRegisters::LO2Enable300);
}

// LO2 sits in the IF control register, unlike the amplifier switches. With the map from
// cControlRegisters300, enabling it writes 1 to bit 1 of register 53.
void RFControl300::SetLO2Enable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl300::SetLO2Enable(%d)", enable ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::IFControlReg, &cControlRegisters::LO2Enable300, enable);
}

bool RFControl300::GetMEAmpEnable()
{
    KVX_LOG(LOG_HW, "RFControl300::GetMEAmpEnable");
    return readField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpEnable);
}

void RFControl300::SetMEAmpEnable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl300::SetMEAmpEnable(%d)", enable ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpEnable, enable);
}

bool RFControl300::GetMEAmpSelect()
{
    KVX_LOG(LOG_HW, "RFControl300::GetMEAmpSelect");
    return readField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpSelect300);
}

// Select and enable are separate bits of register 48, 5 and 6 in this family's map, so selecting
// the amplifier does not enable it.
void RFControl300::SetMEAmpSelect(bool select)
{
    KVX_LOG(LOG_HW, "RFControl300::SetMEAmpSelect(%d)", select ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpSelect300, select);
}

bool RFControl300::GetLFAmpEnable()
{
    KVX_LOG(LOG_HW, "RFControl300::GetLFAmpEnable");
    return readField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::LFAmpEnable300);
}

// The constructor of cControlRegisters300 assigns no position to this field; while its width is 0
// the write is dropped and the getter returns false.
void RFControl300::SetLFAmpEnable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl300::SetLFAmpEnable(%d)", enable ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::LFAmpEnable300, enable);
}

bool RFControl300::GetNrmSourceEnable()
{
    KVX_LOG(LOG_HW, "RFControl300::GetNrmSourceEnable");
    return readField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::NrmSourceEnable);
}

// Enabling blocks the caller for the settling time on each call, even if the source was already
// on. Disabling returns without a wait.
void RFControl300::SetNrmSourceEnable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl300::SetNrmSourceEnable(%d)", enable ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::NrmSourceEnable, enable);
    // The source needs half a second to settle before anything is measured with it.
    if (enable)
        m_rfControl.SynchronizedSleep(500);
}

void RFControl300::SetPreampEnable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl300::SetPreampEnable(%d)", enable ? 1 : 0);
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::PreampEnable, enable);
}

}  // namespace KVX300_API
