// Switches, enables, lock status, trigger settings and control lines of the RF board,
// each set and read by its register-map field; family-specific settings go to the
// product object.
#include <algorithm>
#include <chrono>

#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"
#include "common/definitions.hpp"
#include "platform/clock.hpp"
#include "common/product_interfaces.hpp"
#include "common/register_transport.hpp"

namespace KVX_API {

// ---- field helpers --------------------------------------------------------------------------

void RFControl::setField(const char* name, RegMember reg, FieldMember field, std::uint32_t value)
{
    // The call is logged before the register map is checked, so the log shows the request even
    // when there is no map and nothing is written.
    KVX_LOG(LOG_HW, "RFControl::%s(%d)", name, static_cast<int>(value));
    if (!m_controlRegisters)
        return;
    writeRegisterField(m_controlRegisters->*reg, m_controlRegisters->*field, value);
}

std::uint32_t RFControl::getField(const char* name, RegMember reg, FieldMember field)
{
    KVX_LOG(LOG_HW, "RFControl::%s", name);
    // The logging stays here, so code that needs the value without a log line can call
    // fieldValueQuiet directly.
    return fieldValueQuiet(reg, field);
}

std::uint32_t RFControl::fieldValueQuiet(RegMember reg, FieldMember field)
{
    // Without a register map the answer is 0, which a caller cannot tell from a field that really
    // holds zero.
    if (!m_controlRegisters)
        return 0;
    return readRegisterField(m_controlRegisters->*reg, m_controlRegisters->*field);
}

// The register and field are passed as pointers to members of cControlRegisters, so one body
// serves whichever map is loaded. The name is also turned into text for the log. Because it is
// pasted behind Set or Get, it may begin with a digit, as 28VoltOutputEnable does.
#define KVX_FIELD_SET(Name, Reg, Field)                                                                                \
    void RFControl::Set##Name(bool value)                                                                              \
    {                                                                                                                  \
        setField("Set" #Name, &cControlRegisters::Reg, &cControlRegisters::Field, value ? 1u : 0u);                    \
    }
// The getter part stands alone for status bits that have no setter and for settings whose setter
// needs more than one plain field write.
#define KVX_FIELD_GET(Name, Reg, Field)                                                                                \
    bool RFControl::Get##Name() { return getFlag("Get" #Name, &cControlRegisters::Reg, &cControlRegisters::Field); }
// The public name and the field name are separate arguments because they can differ:
// 20dBAttenSelect, for example, uses the field Atten20dBSelect.
#define KVX_FIELD_BOOL(Name, Reg, Field)                                                                               \
    KVX_FIELD_SET(Name, Reg, Field)                                                                                    \
    KVX_FIELD_GET(Name, Reg, Field)

// Forwarded to the product object: its meaning differs by family.
#define KVX_FORWARD_BOOL(Name)                                                                                         \
    void RFControl::Set##Name(bool value)                                                                              \
    {                                                                                                                  \
        KVX_LOG(LOG_HW, "RFControl::Set" #Name "(%d)", value ? 1 : 0);                                                 \
        if (product_)                                                                                                  \
            product_->Set##Name(value);                                                                                \
    }                                                                                                                  \
    bool RFControl::Get##Name()                                                                                        \
    {                                                                                                                  \
        KVX_LOG(LOG_HW, "RFControl::Get" #Name);                                                                       \
        return product_ ? product_->Get##Name() : false;                                                               \
    }

// ---- reference, lock enables, counters, supplies ------------------------------------------------

KVX_FIELD_BOOL(ExtRefSelect, ExtRefSelectReg, ExtRefSelect)
KVX_FIELD_BOOL(TGLockEn, LockEnableReg, TGLockEn)
KVX_FIELD_BOOL(LO2LockEn, LockEnableReg, LO2LockEn)
KVX_FIELD_BOOL(LO1LockEn, LockEnableReg, LO1LockEn)
KVX_FIELD_BOOL(RefClkLockEn, LockEnableReg, RefClkLockEn)

void RFControl::SetLO1ClockLockEn(bool value)
{
    // This lock enable applies to LO type 1. For other types the call returns without a write or a
    // log line, and the getter gives false without reading the register.
    if (loType_ == 1)
        setField("SetLO1ClockLockEn", &cControlRegisters::LockEnableReg, &cControlRegisters::LO1ClockLockEn, value);
}

bool RFControl::GetLO1ClockLockEn()
{
    return loType_ == 1 &&
        getFlag("GetLO1ClockLockEn", &cControlRegisters::LockEnableReg, &cControlRegisters::LO1ClockLockEn);
}

// The field is a disable bit.
void RFControl::SetLO1ClockEnable(bool value)
{
    KVX_LOG(LOG_HW, "RFControl::SetLO1ClockEnable(%d)", value ? 1 : 0);
    // The value is inverted on its way to the register: enabling the clock writes 0 and disabling
    // it writes 1.
    if (m_controlRegisters)
        writeRegisterField(m_controlRegisters->NormControlReg, m_controlRegisters->LO1ClockEnable, value ? 0 : 1);
}

// Overflow and done are defined with getters alone, while start and enable can also be written.
// All of them, and the 28 V supply bits, share one register, so each setter must change its own
// field and leave the others.
KVX_FIELD_GET(ReferenceCountOverflow, RefCountReg, ReferenceCountOverflow)
KVX_FIELD_GET(ReferenceCountDone, RefCountReg, ReferenceCountDone)
KVX_FIELD_BOOL(ReferenceCountStart, RefCountReg, ReferenceCountStart)
KVX_FIELD_BOOL(ReferenceCountEnable, RefCountReg, ReferenceCountEnable)
KVX_FIELD_BOOL(28VoltOutputEnable, RefCountReg, Supply28VOutputEnable)
KVX_FIELD_BOOL(28VoltPowerEnable, RefCountReg, Supply28VPowerEnable)

// ---- front end ------------------------------------------------------------------------------------

KVX_FORWARD_BOOL(LFAmpEnable)
KVX_FORWARD_BOOL(MEAmpEnable)
KVX_FORWARD_BOOL(NrmSourceEnable)
KVX_FORWARD_BOOL(LO2Enable)
KVX_FORWARD_BOOL(InputEnable)
KVX_FORWARD_BOOL(MEAmpSelect)

void RFControl::SetPreampEnable(bool value)
{
    KVX_LOG(LOG_HW, "RFControl::SetPreampEnable(%d)", value ? 1 : 0);
    if (product_)
        product_->SetPreampEnable(value);
}
// The setter hands the request to the product object, but the state is read from the front-end
// register itself. Without a product object the setter has no effect and this getter still reports
// what the register holds.
KVX_FIELD_GET(PreampEnable, FrontEndReg, PreampEnable)

KVX_FIELD_BOOL(HBAmpEnable, FrontEndReg, HBAmpEnable)
KVX_FIELD_BOOL(PreampSelect, FrontEndReg, PreampSelect)
KVX_FIELD_BOOL(NrmSourceSelect, FrontEndReg, NrmSourceSelect)
KVX_FIELD_BOOL(20dBAttenSelect, FrontEndReg, Atten20dBSelect)
KVX_FIELD_BOOL(20dBAttenEnable, FrontEndReg, Atten20dBEnable)
KVX_FIELD_BOOL(5VEn, FiveVoltReg, FiveVoltEnable)

void RFControl::Set3_3VEn(bool value)
{
    KVX_LOG(LOG_HW, "RFControl::Set3_3VEn(%d)", value ? 1 : 0);
    {
        // The inner block ends the lock before the wait, so this call does not itself keep other
        // threads from the board for five seconds. A caller that already holds the recursive mutex
        // keeps it during the wait. The wait applies when switching off as well.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        enable3V3_ = value;
        if (usb_)
            usb_->Set3_3VEn(value);
    }
    // The supply needs this long to settle before anything behind it is addressed.
    kvx::platform::currentClock().sleepFor(std::chrono::milliseconds(5000));
}

bool RFControl::Get3_3VEn()
{
    KVX_LOG(LOG_HW, "RFControl::Get3_3VEn");
    // This is the value last requested, not a reading of the supply.
    return enable3V3_;
}

KVX_FIELD_BOOL(LFPathPowerUp, LFPathReg, LFPathPowerUp)
KVX_FIELD_BOOL(LFPathEnable, LFPathReg, LFPathEnable)

void RFControl::SetFreqBandSelect(FilterBandType band)
{
    // This overload is chosen by the FilterBandType argument and writes one field. The overload
    // taking a signed integer does much more: it drives the filter switches and the converter.
    // Passing a plain integer by mistake would select that one.
    setField("SetFreqBandSelect", &cControlRegisters::FreqBandReg, &cControlRegisters::FreqBandSelect300, band);
}

std::uint32_t RFControl::GetFreqBandSelect()
{
    return getField("GetFreqBandSelect", &cControlRegisters::FreqBandReg, &cControlRegisters::FreqBandSelect300);
}

// ---- first IF and IF ------------------------------------------------------------------------------

void RFControl::SetDisableRefToLO1(bool value)
{
    // The write is limited to LO type 1, while the getter below reads the field for every type.
    if (loType_ == 1)
        setField("SetDisableRefToLO1", &cControlRegisters::LO1ControlReg, &cControlRegisters::DisableRefToLO1, value);
}
KVX_FIELD_GET(DisableRefToLO1, LO1ControlReg, DisableRefToLO1)

KVX_FIELD_BOOL(FirstMixerEnable, LO1ControlReg, FirstMixerEnable)

void RFControl::SetFirstIFSelect(FirstIFPathType path)
{
    setField("SetFirstIFSelect", &cControlRegisters::LO1ControlReg, &cControlRegisters::FirstIFSelect, path);
}
// The path is written as a FirstIFPathType value but comes back as a bool, so this getter can tell
// two states apart.
KVX_FIELD_GET(FirstIFSelect, LO1ControlReg, FirstIFSelect)

KVX_FIELD_BOOL(LO1OutEnable, LO1ControlReg, LO1OutEnable)
KVX_FIELD_BOOL(LO1Power, LO1ControlReg, LO1Power)
KVX_FIELD_BOOL(HighIFEnable, LO1ControlReg, HighIFEnable)
KVX_FIELD_BOOL(LowIFEnable, LO1ControlReg, LowIFEnable)
KVX_FIELD_BOOL(LO1SynthEnable, LO1ControlReg, LO1SynthEnable)
KVX_FIELD_BOOL(IFPowerMode, IFControlReg, IFPowerMode)
KVX_FIELD_BOOL(IFPathEnable, IFControlReg, IFPathEnable)
KVX_FIELD_BOOL(SecondMixerEnable, IFControlReg, SecondMixerEnable)
KVX_FIELD_BOOL(IFPathSelect, IFControlReg, IFPathSelect)
KVX_FIELD_BOOL(IFAmp3Enable, IFControlReg, IFAmp3Enable)
KVX_FIELD_BOOL(IFAmpEnable, IFControlReg, IFAmpEnable)
KVX_FIELD_BOOL(IFAmpLowPowerMode, IFControlReg, IFAmpLowPowerMode)

// From board revision 3 the LO2 supply fields are active low.
void RFControl::SetLO2LowFreqPowerEnable(bool value)
{
    // From revision 3 the request is inverted: true writes 0 there, while on revision 2 it writes
    // 1. The log line shows the caller's value, not the inverted one.
    const bool write = boardRevision_ >= 3 ? !value : value;
    KVX_LOG(LOG_HW, "RFControl::SetLO2LowFreqPowerEnable(%d)", value ? 1 : 0);
    if (m_controlRegisters)
        writeRegisterField(m_controlRegisters->IFControlReg, m_controlRegisters->LO2LowFreqPowerEnable, write);
}

bool RFControl::GetLO2LowFreqPowerEnable()
{
    const std::uint32_t v = getField("GetLO2LowFreqPowerEnable", &cControlRegisters::IFControlReg,
                                     &cControlRegisters::LO2LowFreqPowerEnable);
    // This undoes the inversion made by the setter. On revision 3 a field of 0 means on and 1
    // means off; on revision 2 it is the other way round. Both places must use the same revision
    // limit.
    return boardRevision_ >= 3 ? v != 1 : v != 0;
}

void RFControl::SetLO2HighFreqPowerEnable(bool value)
{
    // The high-frequency supply follows the same rule as the low-frequency one, but in a field of
    // its own, so the two can be switched independently.
    const bool write = boardRevision_ >= 3 ? !value : value;
    KVX_LOG(LOG_HW, "RFControl::SetLO2HighFreqPowerEnable(%d)", value ? 1 : 0);
    if (m_controlRegisters)
        writeRegisterField(m_controlRegisters->IFControlReg, m_controlRegisters->LO2HighFreqPowerEnable, write);
}

bool RFControl::GetLO2HighFreqPowerEnable()
{
    const std::uint32_t v = getField("GetLO2HighFreqPowerEnable", &cControlRegisters::IFControlReg,
                                     &cControlRegisters::LO2HighFreqPowerEnable);
    // As for the low-frequency supply, a field of 1 means off from revision 3 on.
    return boardRevision_ >= 3 ? v != 1 : v != 0;
}

KVX_FIELD_BOOL(NarrowIFFilterInputSelectNarrow, IFFilterReg, NarrowIFFilterInputSelectNarrow)
KVX_FIELD_BOOL(NarrowIFFilterOutputSelectWide, IFFilterReg, NarrowIFFilterOutputSelectWide)

void RFControl::SetMFCIFSW2SelectMFC(bool value)
{
    // The forced value replaces the caller's for the rest of the method, so the LO1 output below
    // is sent to the converter as well.
    if (LogOption(OPT_FORCE_MFC_IF_SW2)) {
        value = true;
        KVX_LOG(LOG_ALL_BUT_ERROR, "OPT_FORCE_MFC_IF_SW2 forcing MFC");
    }
    setField("SetMFCIFSW2SelectMFC", &cControlRegisters::IFFilterReg, &cControlRegisters::MFCIFSW2SelectMFC, value);
    // The LO1 output switch follows the IF switch in both directions. The callee ignores the call
    // on boards below its minimum revision, so no revision test is needed here.
    SetLO1OutMFCPathSelect(value);
}
KVX_FIELD_GET(MFCIFSW2SelectMFC, IFFilterReg, MFCIFSW2SelectMFC)

// ---- tracking generator -------------------------------------------------------------------------------

void RFControl::SetTGBandHighbandSelect(bool value)
{
    setField("SetTGBandHighbandSelect", &cControlRegisters::TGControlReg, &cControlRegisters::TGBandHighbandSelect,
             value);
    // Leaving the high band also sets the source select to its high-band side. Entering the high
    // band leaves that select as it was, so a caller who needs the other side sets it afterwards.
    if (!value)
        SetTGMBHBSourceHighbandSelect(true);
}
KVX_FIELD_GET(TGBandHighbandSelect, TGControlReg, TGBandHighbandSelect)

KVX_FIELD_BOOL(TGMBHBSourceHighbandSelect, TGControlReg, TGMBHBSourceHighbandSelect)
KVX_FIELD_BOOL(NarrowTGLoopBWFilterEnable, TGControlReg, NarrowTGLoopBWFilterEnable)
KVX_FIELD_BOOL(TGCrossover, TGControlReg, TGCrossover)

void RFControl::SetTGBridgeSelect(std::uint32_t path)
{
    setField("SetTGBridgeSelect", &cControlRegisters::TGControlReg, &cControlRegisters::TGBridgeSelect, path);
}

std::uint32_t RFControl::GetTGBridgeSelect()
{
    return getField("GetTGBridgeSelect", &cControlRegisters::TGControlReg, &cControlRegisters::TGBridgeSelect);
}

void RFControl::SetTGBridgeEnable(bool value)
{
    // The bridge has two enable fields, written one after the other. The lock keeps another thread
    // from changing the register between them.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    setField("SetTGBridgeEnable", &cControlRegisters::TGControlReg, &cControlRegisters::TGBridgeEnable, value);
    if (m_controlRegisters)
        writeRegisterField(m_controlRegisters->TGControlReg, m_controlRegisters->TGBridgeEnable2, value);
}

bool RFControl::GetTGBridgeEnable()
{
    // The answer comes from the first of the two enable fields; the second is not read back.
    return getField("GetTGBridgeEnable", &cControlRegisters::TGControlReg, &cControlRegisters::TGBridgeEnable) == 1;
}

void RFControl::SetTGEnable(bool value)
{
    setField("SetTGEnable", &cControlRegisters::TGControlReg, &cControlRegisters::TGEnable, value);
    // The request is remembered separately from the register. GetTGEnableSetting returns this copy
    // without any hardware access, while GetTGEnable reads the field, so the two can differ if the
    // register was changed by other means or no map was loaded.
    tgEnable_ = value;
}
KVX_FIELD_GET(TGEnable, TGControlReg, TGEnable)

bool RFControl::GetTGEnableSetting() { return tgEnable_; }

KVX_FIELD_SET(TGVNASelect, TGControlReg, TGVNASelect)

bool RFControl::GetTGVNASelect()
{
    return getField("GetTGVNASelect", &cControlRegisters::TGControlReg, &cControlRegisters::TGVNASelect) != 1;
}

void RFControl::StartTGVcoReadback()
{
    KVX_LOG(LOG_HW, "RFControl::StartTGVcoReadback");
    if (!m_controlRegisters)
        return;
    // The readback is started by a strobe: the bit goes to 1 and straight back to 0. The lock
    // keeps the two writes together, and without the second one the bit would stay set.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    writeRegisterField(m_controlRegisters->NormControlReg, m_controlRegisters->StartTGVcoReadback, 1);
    writeRegisterField(m_controlRegisters->NormControlReg, m_controlRegisters->StartTGVcoReadback, 0);
}

std::uint32_t RFControl::GetTGVcoReadback()
{
    KVX_LOG(LOG_HW, "RFControl::GetTGVcoReadback");
    if (!m_controlRegisters)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint32_t first = readRegister(m_controlRegisters->TGVcoReadbackReg0);
    const std::uint32_t second = readRegister(m_controlRegisters->TGVcoReadbackReg1);
    // The second register supplies the upper 16 bits. With first = 0x1234 and second = 0x5 the
    // result is 0x00051234. StartTGVcoReadback has to be called beforehand for the registers to
    // belong to a new measurement.
    return (second << 16) | first;
}

void RFControl::StartLO1VcoReadback()
{
    KVX_LOG(LOG_HW, "RFControl::StartLO1VcoReadback");
    if (!m_controlRegisters)
        return;
    // This is the same strobe as for the tracking generator, using another bit of the same control
    // register, so both must be changed by field and not by writing the whole register.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    writeRegisterField(m_controlRegisters->NormControlReg, m_controlRegisters->StartLO1VcoReadback, 1);
    writeRegisterField(m_controlRegisters->NormControlReg, m_controlRegisters->StartLO1VcoReadback, 0);
}

std::uint32_t RFControl::GetLO1VcoReadback()
{
    KVX_LOG(LOG_HW, "RFControl::GetLO1VcoReadback");
    if (!m_controlRegisters)
        return 0;
    // Both halves are read under one lock, so that no other thread using it can start a new
    // readback between them.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint32_t first = readRegister(m_controlRegisters->LO1VcoReadbackReg0);
    const std::uint32_t second = readRegister(m_controlRegisters->LO1VcoReadbackReg1);
    return (second << 16) | first;
}

// ---- RF path -----------------------------------------------------------------------------------------

void RFControl::SetLO1ClockBypass(bool value)
{
    // The bypass belongs to LO type 1; the second clock and the high-frequency clock input below
    // belong to types 2 and above. A call for the wrong type does nothing, and the matching getter
    // returns false.
    if (loType_ == 1)
        setField("SetLO1ClockBypass", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1ClockBypass, value);
}

bool RFControl::GetLO1ClockBypass()
{
    return loType_ == 1 &&
        getFlag("GetLO1ClockBypass", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1ClockBypass);
}

void RFControl::SetLO1Clock2Disable(bool value)
{
    // These two settings share the band switch register with the filter switches, so they are
    // written as fields to leave the selected band alone.
    if (loType_ >= 2)
        setField("SetLO1Clock2Disable", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1Clock2Disable, value);
}

bool RFControl::GetLO1Clock2Disable()
{
    return loType_ >= 2 &&
        getFlag("GetLO1Clock2Disable", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1Clock2Disable);
}

void RFControl::SetLO1ClockInHighFreqPathSelect(bool value)
{
    if (loType_ >= 2)
        setField("SetLO1ClockInHighFreqPathSelect", &cControlRegisters::BandSwitchReg,
                 &cControlRegisters::LO1ClockInHighFreqPathSelect, value);
}

bool RFControl::GetLO1ClockInHighFreqPathSelect()
{
    return loType_ >= 2 &&
        getFlag("GetLO1ClockInHighFreqPathSelect", &cControlRegisters::BandSwitchReg,
                &cControlRegisters::LO1ClockInHighFreqPathSelect);
}

KVX_FIELD_BOOL(IF2LowSelect, BandSwitchReg, IF2LowSelect)
KVX_FIELD_BOOL(FilterSelect2_4, BandSwitchReg, FilterSelect2_4)
KVX_FIELD_BOOL(Filter2_4OutSelect4, BandSwitchReg, Filter2_4OutSelect4)
KVX_FIELD_BOOL(Filter2_4InSelect2, BandSwitchReg, Filter2_4InSelect2)
KVX_FIELD_BOOL(Filter1_3OutSelect1, BandSwitchReg, Filter1_3OutSelect1)
KVX_FIELD_BOOL(Filter1_3InSelect3, BandSwitchReg, Filter1_3InSelect3)
KVX_FIELD_BOOL(LO2RFHighbandSelect, BandSwitchReg, LO2RFHighbandSelect)
KVX_FIELD_BOOL(LO1RFLowbandSelect, BandSwitchReg, LO1RFLowbandSelect)
KVX_FIELD_BOOL(RFLowPathSelect, BandSwitchReg, RFLowPathSelect)
KVX_FIELD_BOOL(BridgeSwitchSelect, BandSwitchReg, BridgeSwitchSelect)
KVX_FIELD_BOOL(InputSwitchSelect, BandSwitchReg, InputSwitchSelect)

void RFControl::SetLO2RFLowbandSelect(bool value) { SetLO2RFHighbandSelect(!value); }
// There is one field for both directions. The low-band pair is the high-band pair inverted, so
// setting low band to true makes the high-band getter return false.
bool RFControl::GetLO2RFLowbandSelect() { return !GetLO2RFHighbandSelect(); }

// LO types 0 and 1 drive the shared LO1 output field here; type 2 through the filtered-path select.
void RFControl::SetLO1RfOutput(std::uint32_t value)
{
    // Any nonzero value is reduced to 1 before it is written, so reading back after a request of 5
    // gives 1.
    if (loType_ != 2)
        setField("SetLO1RfOutput", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1RfOutput, value != 0);
}

std::uint32_t RFControl::GetLO1RfOutput()
{
    // For type 2 the field has another meaning and is read through GetLO1OutFilteredPathSelect, so
    // 0 is returned here without a register access.
    if (loType_ == 2)
        return 0;
    return getField("GetLO1RfOutput", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1RfOutput);
}

void RFControl::SetLO1OutFilteredPathSelect(bool value)
{
    if (loType_ < 2)
        return;
    // The option forces the unfiltered path by turning the request into false. The write still
    // takes place, so a path that was filtered before is switched over.
    if (LogOption(OPT_FORCE_BYPASS_LO1_FILTER_PATH))
        value = false;
    // This is the same LO1RfOutput field that SetLO1RfOutput drives for the older LO types; the LO
    // type decides which of the two names applies.
    setField("SetLO1OutFilteredPathSelect", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1RfOutput, value);
}

bool RFControl::GetLO1OutFilteredPathSelect()
{
    return loType_ >= 2 &&
        getFlag("GetLO1OutFilteredPathSelect", &cControlRegisters::BandSwitchReg, &cControlRegisters::LO1RfOutput);
}

// ---- normalisation sources and reference output ------------------------------------------------------------

KVX_FIELD_BOOL(PRBSOutputDisable, NormControlReg, PRBSOutputDisable)
KVX_FIELD_BOOL(PRBSHiResEnable, NormControlReg, PRBSHiResEnable)
KVX_FIELD_BOOL(PRBSEnable, NormControlReg, PRBSEnable)
KVX_FIELD_BOOL(Norm125MHzSelect, NormControlReg, Norm125MHzSelect)
KVX_FIELD_BOOL(Norm10MHzEnable, NormControlReg, Norm10MHzEnable)
KVX_FIELD_BOOL(InternalReferenceOut, NormControlReg, InternalReferenceOut)
KVX_FIELD_BOOL(NormPRBSReset, NormControlReg, NormPRBSReset)

// ---- trigger -------------------------------------------------------------------------------------------------

KVX_FIELD_BOOL(SelGps1PpsMode, TriggerReg, SelGps1PpsMode)
KVX_FIELD_BOOL(1PPsEnable, TriggerReg, OnePPSEnable)
KVX_FIELD_BOOL(DataInv, TriggerReg, DataInv)

void RFControl::SetTriggerMode(std::uint32_t mode)
{
    setField("SetTriggerMode", &cControlRegisters::TriggerReg, &cControlRegisters::TriggerMode, mode);
}

std::uint32_t RFControl::GetTriggerMode()
{
    return getField("GetTriggerMode", &cControlRegisters::TriggerReg, &cControlRegisters::TriggerMode);
}

void RFControl::SetTriggerTransition(std::uint32_t transition)
{
    KVX_LOG(LOG_HW, "RFControl::SetTriggerTransition");
    // The transition is written without its value appearing in the log line, unlike the trigger
    // mode and source, which go through setField.
    if (m_controlRegisters)
        writeRegisterField(m_controlRegisters->TriggerReg, m_controlRegisters->TriggerTransition, transition);
}

std::uint32_t RFControl::GetTriggerTransition()
{
    return getField("GetTriggerTransition", &cControlRegisters::TriggerReg, &cControlRegisters::TriggerTransition);
}

void RFControl::SetTriggerSource(std::uint32_t source)
{
    setField("SetTriggerSource", &cControlRegisters::TriggerReg, &cControlRegisters::TriggerSource, source);
}

std::uint32_t RFControl::GetTriggerSource()
{
    return getField("GetTriggerSource", &cControlRegisters::TriggerReg, &cControlRegisters::TriggerSource);
}

void RFControl::SetIFPowerComputation(bool value)
{
    // A repeated value is not written again. The valid flag forces the first write, since until
    // then the cached value says nothing about the register. The T or F in the log tells whether a
    // write was due.
    const bool write = !ifPowerComputation_.valid || ifPowerComputation_.value != value;
    KVX_LOG(LOG_HW, "RFControl::SetIFPowerComputation(%d:%c)", value ? 1 : 0, write ? 'T' : 'F');
    if (!write || !m_controlRegisters)
        return;
    writeRegisterField(m_controlRegisters->TriggerReg, m_controlRegisters->IFPowerComputation, value);
    // The cache is updated after the write. When no register map is loaded the method has already
    // returned, so the same request is still written once a map exists.
    ifPowerComputation_ = {value, true};
}
KVX_FIELD_GET(IFPowerComputation, TriggerReg, IFPowerComputation)

void RFControl::SetIFPowerTriggerLevelHigh(std::uint32_t level)
{
    // Limiting comes before the comparison with the cache. Two different requests above the
    // maximum therefore become the same level, and the second one causes no write.
    if (definitions_)
        level = std::min(level, definitions_->MaxIFPowerTriggerLevel);
    const bool write = !ifPowerTriggerHigh_.valid || ifPowerTriggerHigh_.value != level;
    KVX_LOG(LOG_HW, "RFControl::SetIFPowerTriggerLevelHigh(%d:%c)", static_cast<int>(level), write ? 'T' : 'F');
    if (!write || !m_controlRegisters)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The level is split over two registers, low half first: 0x12345 is written as 0x2345 and then
    // 0x1. The lock keeps the two halves of one level together.
    writeRegister(m_controlRegisters->IFPowerTriggerHighReg0, level & 0xFFFF);
    writeRegister(m_controlRegisters->IFPowerTriggerHighReg1, level >> 16);
    ifPowerTriggerHigh_ = {level, true};
}

void RFControl::SetIFPowerTriggerLevelLow(std::uint32_t level)
{
    if (definitions_)
        level = std::min(level, definitions_->MaxIFPowerTriggerLevel);
    // The low level has its own cache entry, so changing the high level does not cause this one to
    // be written again. The two levels are not compared with each other here.
    const bool write = !ifPowerTriggerLow_.valid || ifPowerTriggerLow_.value != level;
    KVX_LOG(LOG_HW, "RFControl::SetIFPowerTriggerLevelLow(%d:%c)", static_cast<int>(level), write ? 'T' : 'F');
    if (!write || !m_controlRegisters)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    writeRegister(m_controlRegisters->IFPowerTriggerLowReg0, level & 0xFFFF);
    writeRegister(m_controlRegisters->IFPowerTriggerLowReg1, level >> 16);
    ifPowerTriggerLow_ = {level, true};
}

void RFControl::SetTriggerDelay(std::uint32_t delay)
{
    // The delay follows the same cached scheme as the levels, but it goes into a single register
    // and has no upper limit applied.
    const bool write = !triggerDelay_.valid || triggerDelay_.value != delay;
    KVX_LOG(LOG_HW, "RFControl::SetTriggerDelay(%d:%c)", static_cast<int>(delay), write ? 'T' : 'F');
    if (!write || !m_controlRegisters)
        return;
    writeRegister(m_controlRegisters->TriggerDelayReg, delay);
    triggerDelay_ = {delay, true};
}

// ---- lock status ---------------------------------------------------------------------------------------------

bool RFControl::TGLocked()
{
    return getFlag("TGLocked", &cControlRegisters::LockStatusReg, &cControlRegisters::TGLocked);
}

bool RFControl::RefClkLocked()
{
    return getFlag("RefClkLocked", &cControlRegisters::LockStatusReg, &cControlRegisters::RefClkLocked);
}

bool RFControl::RefClkLockedSticky()
{
    return getFlag("RefClkLockedSticky", &cControlRegisters::LockStickyReg, &cControlRegisters::RefClkLockedSticky);
}

bool RFControl::LO2Locked()
{
    // For product family 1 the product object decides whether LO2 is locked, and a missing product
    // object counts as not locked. Other families read the bit in the lock status register.
    if (GetProductFamily() == 1) {
        KVX_LOG(LOG_HW, "RFControl::LO2Locked");
        return product_ ? product_->LO2Locked() : false;
    }
    return getFlag("LO2Locked", &cControlRegisters::LockStatusReg, &cControlRegisters::LO2Locked);
}

bool RFControl::LO1Locked()
{
    // With an external LO1 there is nothing on the board to check, so the answer is true without a
    // register read or a log line.
    if (LogOption(OPT_USE_EXTERNAL_LO1))
        return true;
    KVX_LOG(LOG_HW, "RFControl::LO1Locked");
    if (GetProductFamily() == 1)
        return product_ ? product_->LO1Locked(false, false) : false;
    if (!m_controlRegisters)
        return false;
    const cControlRegisters& r = *m_controlRegisters;
    // One read serves both tests, so the two bits come from the same moment. Two separate reads
    // could combine states that never existed together.
    const std::uint32_t v = readRegister(r.LockStatusReg);
    // LO1 counts as locked here when the LO2 bit is set as well: a status with the LO1 bit alone
    // gives false.
    return (v & cControlRegisters::FieldMask(r.LO2Locked)) != 0 && (v & cControlRegisters::FieldMask(r.LO1Locked)) != 0;
}

bool RFControl::LO1Locked(bool checkTg, bool checkLO1Clock)
{
    KVX_LOG(LOG_HW, "RFControl::LO1Locked(bool checkTg)");
    // This overload goes to the product object for every family and does not look at the external
    // LO1 option. Without a product object it returns false, where the overload without arguments
    // could still read the status register.
    return product_ ? product_->LO1Locked(checkTg, checkLO1Clock) : false;
}

bool RFControl::LO1VcoLocked()
{
    KVX_LOG(LOG_HW, "RFControl::LO1VcoLocked");
    return product_ ? product_->LO1VcoLocked() : false;
}

bool RFControl::LO1ClockLocked()
{
    KVX_LOG(LOG_HW, "RFControl::LO1ClockLocked");
    return product_ ? product_->LO1ClockLocked() : false;
}

bool RFControl::LO1ClockLockedSticky()
{
    return loType_ == 1 &&
        getFlag("LO1ClockLockedSticky", &cControlRegisters::LockStatusReg, &cControlRegisters::LO1ClockUnlock);
}

// ---- product forwards ----------------------------------------------------------------------------------------

double RFControl::ReadTemp()
{
    KVX_LOG(LOG_HW, "RFControl::ReadTemp");
    // A result of 0.0 can be a real temperature or mean that there is no product object; the
    // caller cannot tell these apart from the value.
    return product_ ? product_->ReadTemp() : 0.0;
}

std::uint32_t RFControl::GetDigitalPathDelaySamples()
{
    KVX_LOG(LOG_HW, "RFControl::GetDigitalPathDelaySamples");
    return product_ ? product_->GetDigitalPathDelaySamples() : 0;
}

// ---- control lines ---------------------------------------------------------------------------------------------

namespace {

// Each entry ties a public line number to one bit of one converter register. Several numbers may
// share a bit: 1057 and 1063 are both bit 0 of register 2, and 1033 and 1065 are the same bit of
// register 6.
struct ControlLine {
    std::uint16_t id;
    std::uint8_t reg;  // control-line register 1..7
    std::uint16_t mask;
};

// Register 2 is read only, register 4 active low; 1047 and 1048 are pulsed relay lines.
constexpr ControlLine kControlLines[] = {
    {1060, 1, 0x1},    {1059, 1, 0x2},    {1006, 1, 0x8},    {1058, 1, 0x10},   {1002, 1, 0x20},   {1004, 1, 0x40},
    {1005, 1, 0x80},   {1001, 1, 0x100},  {1057, 2, 0x1},    {1063, 2, 0x1},    {1056, 2, 0x2},    {1055, 2, 0x4},
    {1062, 2, 0x4},    {1061, 2, 0x8},    {1064, 2, 0x8},    {1047, 3, 0x1},    {1048, 3, 0x2},    {1054, 3, 0x4},
    {1000, 3, 0x8},    {1039, 3, 0x100},  {1016, 3, 0x200},  {1007, 3, 0x400},  {1040, 3, 0x800},  {1008, 3, 0x1000},
    {1017, 3, 0x2000}, {1015, 3, 0x4000}, {1050, 4, 0x1},    {1051, 4, 0x2},    {1052, 4, 0x4},    {1053, 4, 0x8},
    {1049, 4, 0x10},   {1028, 5, 0x1},    {1029, 5, 0x2},    {1030, 5, 0x4},    {1031, 5, 0x8},    {1032, 5, 0x8000},
    {1018, 6, 0x1},    {1019, 6, 0x2},    {1020, 6, 0x4},    {1021, 6, 0x8},    {1022, 6, 0x10},   {1023, 6, 0x20},
    {1024, 6, 0x40},   {1025, 6, 0x80},   {1026, 6, 0x100},  {1027, 6, 0x200},  {1033, 6, 0x400},  {1065, 6, 0x400},
    {1034, 6, 0x800},  {1066, 6, 0x800},  {1035, 6, 0x1000}, {1067, 6, 0x1000}, {1036, 6, 0x2000}, {1068, 6, 0x2000},
    {1037, 6, 0x4000}, {1069, 6, 0x4000}, {1038, 6, 0x8000}, {1070, 6, 0x8000}, {1009, 7, 0x1},    {1010, 7, 0x2},
    {1011, 7, 0x4},    {1012, 7, 0x8},    {1013, 7, 0x10},   {1014, 7, 0x20},   {1041, 7, 0x40},   {1042, 7, 0x80},
    {1043, 7, 0x400},  {1044, 7, 0x800},  {1045, 7, 0x1000}, {1046, 7, 0x2000},
};

const ControlLine* findControlLine(std::uint32_t id)
{
    // The range test rejects foreign numbers before the table is searched. Being in range is not
    // enough: 1003 passes this test, has no entry, and ends at the final nullptr.
    if (id < 1000 || id > 1070)
        return nullptr;
    for (const ControlLine& line : kControlLines)
        if (line.id == id)
            return &line;
    return nullptr;
}

std::uint32_t controlLineRegister(const cControlRegisters& r, std::uint8_t n)
{
    // The numbers 1 to 7 count the converter's control-line registers. These are the same
    // registers that the converter's own setters use, so a line written here can change what those
    // setters selected.
    switch (n) {
    case 1:
        return r.MFCPowerReg;
    case 2:
        return r.MFCStatusReg;
    case 3:
        return r.MFCSwitchReg;
    case 4:
        return r.MFCAttenReg;
    case 5:
        return r.MFCPreselectorReg0;
    case 6:
        return r.MFCPreselectorReg1;
    // The default stands for register 7. The table holds no number outside 1 to 7, so a new table
    // entry with another number needs its own case here.
    default:
        return r.MFCLO1BandReg0;
    }
}

}  // namespace

std::int32_t RFControl::ReadControlLines(const std::uint32_t* ids, std::uint32_t* states, std::uint32_t count)
{
    // The limit is checked before the two vectors are allocated. A count of 0 succeeds even with
    // null pointers, because that test comes before the pointer test.
    if (count > kMaxControlLines)
        return errorParameter;
    if (count == 0)
        return noError;
    if (ids == nullptr || states == nullptr)
        return errorParameter;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<const ControlLine*> lines(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // All numbers are resolved before the hardware is touched. One unknown number fails the
        // whole request with errorParameter, and no state is stored.
        lines[i] = findControlLine(ids[i]);
        if (lines[i] == nullptr)
            return errorParameter;
    }
    if (!m_controlRegisters || !usb_)
        return errorFailed;
    std::vector<RegisterPair> pairs(count);
    // Each requested line gets its own entry, even if several lie in the same register, so that
    // pairs[i], lines[i] and states[i] always belong together.
    for (std::uint32_t i = 0; i < count; ++i)
        pairs[i] = RegisterPair {controlLineRegister(*m_controlRegisters, lines[i]->reg), 0};
    // Read as the lines are now: an open transaction is not sent first.
    if (!usb_->ReadRegisters(pairs.data(), static_cast<int>(count)))
        return errorFailed;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool bit = (pairs[i].value & lines[i]->mask) != 0;
        states[i] = (lines[i]->reg == 4 ? !bit : bit) ? 1 : 0;
    }
    return noError;
}

std::int32_t RFControl::ReadControlLine(std::uint32_t id, std::uint32_t* state)
{
    // A single line is a batch of one. The checks are those of the batch, so a null state pointer
    // gives errorParameter.
    return ReadControlLines(&id, state, 1);
}

std::int32_t RFControl::WriteControlLine(std::uint32_t id, std::uint32_t state)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const ControlLine* line = findControlLine(id);
    // Unknown numbers and the lines of the read-only register 2 are refused in the same way,
    // before the register map is checked.
    if (line == nullptr || line->reg == 2)
        return errorParameter;
    const bool pulsed = id == 1047 || id == 1048;
    // A pulsed line can be triggered but not held or cleared, so 1 is the one state it accepts; 0
    // is refused, not ignored.
    if (pulsed && state != 1)
        return errorParameter;
    if (!m_controlRegisters)
        return errorFailed;
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t reg = controlLineRegister(r, line->reg);
    if (pulsed) {
        // The pulse sets the bit, has the firmware wait and clears the bit again. The wait count
        // has to stand between the two alias writes. Each alias write carries just the line's own
        // bit, so the register need not be read first.
        writeRegister(r.SetBitsAliasBase | reg, line->mask);
        writeRegister(scratch::address(scratch::kPulseCount), scratch::kRelayPulseCounts);
        writeRegister(r.ClearBitsAliasBase | reg, line->mask);
        return noError;
    }
    const bool setBit = line->reg == 4 ? state == 0 : state != 0;
    writeRegister((setBit ? r.SetBitsAliasBase : r.ClearBitsAliasBase) | reg, line->mask);
    return noError;
}

std::int32_t RFControl::WriteControlLines(const std::uint32_t* ids, const std::uint32_t* states, std::uint32_t count)
{
    // Null arrays are accepted when the count is 0, and the call then returns noError without
    // writing a line.
    if (count > 0 && (ids == nullptr || states == nullptr))
        return errorParameter;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Every line is attempted; the first refusal is the answer.
    std::int32_t result = noError;
    // The transaction object is declared after the lock, so it is destroyed first and the burst
    // ends while the lock is still held. Swapping the two declarations would change that.
    ScopedTransaction burst(*this);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t status = WriteControlLine(ids[i], states[i]);
        // Later failures do not replace the first one: statuses of noError, errorParameter and
        // errorFailed give errorParameter. Lines after a refused one are still written, so an
        // error does not mean that nothing changed.
        if (result == noError && status != noError)
            result = status;
    }
    return result;
}

}  // namespace KVX_API
