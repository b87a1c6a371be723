/*
 * Switches the front end, IF chain, synthesizers and optional converter board through the shared
 * RFControlBase, mostly by register fields. InitializeProduct brings everything up inside one
 * transaction and stores the board revision, which SetMEAmpEnable consults later, so it has to run
 * first; ShutdownProduct switches the blocks off again. The lock queries read the lock bits, wait
 * for the time the synthesizer asks for, then look at the unlock bits. Without a register map,
 * field writes are dropped and the readers return false or 0.
 */
#include "family500/hw/RFControl500.hpp"

#include <chrono>

#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "family500/hw/board500.hpp"
#include "toolbelt/Log.hpp"
#include "platform/clock.hpp"
#include "platform/notice.hpp"

namespace KVX500_API {

using namespace KVX_API;

namespace {

using RegMember = std::uint32_t cControlRegisters::*;
using FieldMember = RegisterField cControlRegisters::*;

std::uint32_t maskOf(const cControlRegisters& map, FieldMember field)
{
    return cControlRegisters::FieldMask(map.*field);
}

// A missing map reads as a clear field, so the lock queries built on this report "not locked"
// instead of failing.
bool fieldSet(RFControlBase& rf, RegMember reg, FieldMember field)
{
    const cControlRegisters* map = rf.GetControlRegisters();
    if (map == nullptr)
        return false;
    return rf.readRegisterField(map->*reg, map->*field) != 0;
}

void writeField(RFControlBase& rf, RegMember reg, FieldMember field, std::uint32_t value)
{
    const cControlRegisters* map = rf.GetControlRegisters();
    if (map == nullptr)
        return;
    rf.writeRegisterField(map->*reg, map->*field, value);
}

void writeReg(RFControlBase& rf, RegMember reg, std::uint32_t value)
{
    const cControlRegisters* map = rf.GetControlRegisters();
    if (map == nullptr)
        return;
    rf.writeRegister(map->*reg, value);
}

// Converter-board supply switches of the 18 GHz power-on, after the first one and the
// supply check: each line with the pause that follows it (0: none).
struct SupplyStep {
    std::uint32_t line;
    std::uint32_t pauseUs;
};
// Applied from first to last, so the row order is the power-up sequence. The pauses add up to 201
// ms, on top of the 50 ms after the first supply line.
constexpr SupplyStep kSupplySteps18[] = {
    {1060, 50000}, {1058, 100000}, {1006, 0}, {1001, 0}, {1002, 1000}, {1005, 50000}, {1004, 0},
};
constexpr std::uint32_t kFirstSupplyLine18 = 1059;
constexpr std::uint32_t kPowerOnPauseUs = 50000;
// Has to fit in 16 bits, because SetLO2Enable hands it over through a 16-bit scratch cell; the
// limit is 65535.
constexpr std::uint16_t kLO2SettleUs = 20000;
constexpr std::uint32_t kNrmSourceSettleMs = 5;
constexpr std::uint32_t kMfcAttenMax = 31;

}  // namespace

RFControl500::RFControl500(RFControlBase& rfControl) : RFControlProduct(rfControl) {}

RFControl500::~RFControl500() = default;

void RFControl500::InitializeProduct()
{
    RFControlBase& rf = m_rfControl;
    const std::uint32_t fx3 = rf.QueryFX3Version();
    // Stored before any switch is touched: the branches below and every later SetMEAmpEnable call
    // decide by it.
    m_boardRevision = rf.GetPCBRevision();
    const std::uint32_t major = rf.GetFWMajorRev();
    const std::uint32_t minor = rf.GetFWMinorRev();

    // Old firmware is reported to the user; power-up goes on.
    if (fx3 < kMinFX3Version)
        kvx::platform::userNotice("Error", kFX3Notice);
    // The minor number counts only when the major equals the minimum. If the minimum were 2.5,
    // versions 1.9 and 2.4 would be reported and 3.0 would pass. The check is skipped unless the
    // scratch cell reads 1.
    if (rf.ReadScratchPadU16(scratch::kSpiBlocks) == 1 &&
        (major < kMinFPGAMajor || (major == kMinFPGAMajor && minor < kMinFPGAMinor)))
        kvx::platform::userNotice("Error", kFPGANotice);
    KVX_LOG(LOG_ALL_BUT_ERROR, "FPGA: V%d.%d   Board: V%d", static_cast<int>(major), static_cast<int>(minor),
            static_cast<int>(m_boardRevision));

    const cControlRegisters* map = rf.GetControlRegisters();
    // There is no return between here and closeTransaction, so the transaction is closed even when
    // the converter board fails its supply check.
    rf.openTransaction();

    // Front end.
    rf.SetInputSwitchSelect(true);
    rf.SetBridgeSwitchSelect(true);
    rf.SetPRBSEnable(false);
    rf.SetNrmSourceEnable(false);
    rf.SetPreampEnable(false);
    rf.SetPreampSelect(false);
    if (m_boardRevision >= 6) {
        rf.SetTGCrossover(false);
        rf.SetMEAmpEnable(true);
        rf.SetHBAmpEnable(true);
    } else {
        rf.SetMEAmpEnable(false);
        rf.SetMEAmpSelect(true);
    }

    // IF chain.
    rf.SetIFAmpEnable(true);
    rf.SetIFAmp3Enable(true);
    rf.SetNarrowIFFilterInputSelectNarrow(false);
    rf.SetNarrowIFFilterOutputSelectWide(true);
    // More than a bit is set here: SetLO2Enable(true) also initialises the LO2 synthesizer. Boards
    // below revision 3 skip both.
    if (m_boardRevision >= 3)
        SetLO2Enable(true);

    // Lock detection.
    rf.SetLO2LockEn(true);
    rf.SetLO1LockEn(true);
    rf.SetRefClkLockEn(true);
    rf.SetTGLockEn(false);
    // The LO1 clock counts only for LO type 1; LO1Locked and LO1ClockLocked apply the same rule.
    if (rf.GetLOType() == 1)
        rf.SetLO1ClockLockEn(true);

    // First conversion.
    rf.SetHighIFEnable(true);
    rf.SetLowIFEnable(false);
    rf.SetLO2HighFreqPowerEnable(true);
    rf.SetLO2LowFreqPowerEnable(false);
    rf.SetLO1SynthEnable(true);
    rf.PauseMicroseconds(kPowerOnPauseUs);
    // The clear-bits alias takes a mask, so the other fields of LO1ControlReg, LO2Enable among
    // them, need no read and rewrite. ShutdownProduct sends the same mask to the set-bits alias,
    // the reverse of this step.
    if (map != nullptr)
        rf.writeRegister(map->ClearBitsAliasBase | map->LO1ControlReg,
                         maskOf(*map, &cControlRegisters::LO1ControlBit5));
    rf.SetMFCPathSelect(false);
    rf.SetInternalReferenceOut(false);
    if (iADC* adc = rf.GetADC())
        adc->ApplyDefaultConfig();
    if (m_boardRevision >= 7)
        rf.SetNarrowTGLoopBWFilterEnable(false);

    // Converter board.
    if (rf.IsMFCPresent()) {
        rf.SetMFCPathSelect(false);
        if (rf.IsMFC18GHzModule())
            PowerOn18GHz();
        else
            PowerOn32GHz();
        // Both values go to the same register, so their order matters. They are written for either
        // converter module, also when PowerOn18GHz has returned false.
        if (map != nullptr) {
            rf.writeRegister(map->StartupControlReg, map->StartupValue1);
            rf.writeRegister(map->StartupControlReg, map->StartupValue2);
        }
    }
    rf.closeTransaction();
}

// Puts the converter's registers into a defined state, with the attenuator setting at 31, before
// the first supply comes on. The supplies in the table follow only if neither fault line reports
// trouble. On a fault it returns false and leaves kMfcPowered unwritten.
bool RFControl500::PowerOn18GHz()
{
    RFControlBase& rf = m_rfControl;
    rf.SetMFC10dBEnable(true, false);
    writeReg(rf, &cControlRegisters::MFCPowerReg, 0);
    writeReg(rf, &cControlRegisters::MFCAttenReg, kMfcAttenMax);
    writeReg(rf, &cControlRegisters::MFCSwitchReg, 0);
    writeReg(rf, &cControlRegisters::MFCLO1BandReg0, 0);
    writeReg(rf, &cControlRegisters::MFCPreselectorReg1, 0);
    writeReg(rf, &cControlRegisters::MFCPreselectorReg0, 0);
    rf.WriteControlLine(kFirstSupplyLine18, 1);
    rf.PauseMicroseconds(kPowerOnPauseUs);

    // A fault line that cannot be read counts as a fault: the remaining supplies stay off.
    std::uint32_t loBad = 0, rfBad = 0;
    // The return value tells whether the read worked, nonzero meaning failure; the level of the
    // line arrives through the pointer.
    if (rf.ReadControlLine(board::kLineLOSupplyFault, &loBad) != 0)
        loBad = 1;
    if (rf.ReadControlLine(board::kLineRFSupplyFault, &rfBad) != 0)
        rfBad = 1;
    if (loBad != 0 || rfBad != 0) {
        KVX_LOG(LOG_ERROR, "18GHz board power-on error, -3.3VLO_BAD: %d,  -3.3VRF_BAD: %d", static_cast<int>(loBad),
                static_cast<int>(rfBad));
        return false;
    }
    for (const SupplyStep& step : kSupplySteps18) {
        rf.WriteControlLine(step.line, 1);
        if (step.pauseUs > 0)
            rf.PauseMicroseconds(step.pauseUs);
    }
    // Reached only after every supply line has been switched, so the cell is not set by an aborted
    // power-on.
    rf.WriteScratchPadU16(scratch::kMfcPowered, 1);
    return true;
}

// Has no fault check, unlike the 18 GHz sequence, and so returns true in every case.
bool RFControl500::PowerOn32GHz()
{
    RFControlBase& rf = m_rfControl;
    rf.SetMFCPowerSuppliesEnable(true);
    rf.SetMFC20dBThruPreampPath(1);
    // The pad is switched in only at the first power-up since the instrument was switched on.
    if (rf.ReadScratchPadU16(scratch::kMfcPowered) == 0)
        rf.SetMFC10dBEnable(true, false);
    // Must stay after the test above: set any earlier, the cell would read 1 even at the first
    // power-up and the pad would not be switched in.
    rf.WriteScratchPadU16(scratch::kMfcPowered, 1);
    return true;
}

void RFControl500::ShutdownProduct()
{
    RFControlBase& rf = m_rfControl;
    rf.Set28VoltPowerEnable(false);
    SetLFAmpEnable(false);
    rf.SetHBAmpEnable(false);
    rf.SetPreampEnable(false);
    SetNrmSourceEnable(false);
    rf.Set20dBAttenEnable(false);
    rf.SetLFPathEnable(false);
    // With this option set LO2 keeps running through the shutdown, while the blocks around it are
    // still switched off.
    if (!LogOption(OPT_BYPASS_LO2_POWERDOWN))
        SetLO2Enable(false);
    rf.SetHighIFEnable(false);
    rf.SetLowIFEnable(false);
    if (const cControlRegisters* map = rf.GetControlRegisters())
        rf.writeRegister(map->SetBitsAliasBase | map->LO1ControlReg, maskOf(*map, &cControlRegisters::LO1ControlBit5));
    rf.SetLO2LowFreqPowerEnable(false);
    rf.SetIFAmp3Enable(false);
    rf.SetLO2HighFreqPowerEnable(false);
    rf.SetIFAmpEnable(false);
    rf.SetTGEnable(false);
}

// A missing sensor gives 0.0, the same value as a measured zero.
double RFControl500::ReadTemp()
{
    iTempSense* sensor = m_rfControl.GetTempSensor();
    return sensor ? sensor->GetTemperature() : 0.0;
}

void RFControl500::BusyWait(std::uint32_t lockWaitUs)
{
    // The injectable clock decides when the time has passed: a test's manual clock
    // moves on by the whole wait at once.
    kvx::platform::Clock& clock = kvx::platform::currentClock();
    const auto deadline = clock.steadyNow() + std::chrono::microseconds(lockWaitUs);
    // The clock is read again after each sleep, because a sleep may end early. For a 500 us wait
    // that wakes after 300 us, the next pass sleeps the remaining 200 us. A wait of 0 skips the
    // loop.
    for (auto now = clock.steadyNow(); now < deadline; now = clock.steadyNow())
        clock.sleepFor(deadline - now);
}

// Works in two stages: every requested lock bit must be set at once, then, after LO1's own wait,
// no matching unlock bit may be set. LO2 is part of both stages whatever the arguments say; the
// tracking generator and the LO1 clock join on request.
bool RFControl500::LO1Locked(bool checkTg, bool checkLO1Clock)
{
    RFControlBase& rf = m_rfControl;
    const cControlRegisters* map = rf.GetControlRegisters();
    if (map == nullptr)
        return false;
    const std::int32_t loType = rf.GetLOType();
    // Dropping the request keeps the clock bits out of both masks, so other LO types are not
    // failed for a clock they do not use.
    if (loType != 1)
        checkLO1Clock = false;
    const cControlRegisters& r = *map;
    // LO type 2 is judged by the VCO lock bit in place of the LO1 bit. All chosen bits are needed:
    // with LO1 locked and LO2 not, the masked status differs from the mask and the answer is false
    // without any wait.
    const std::uint32_t lockMask =
        maskOf(r, loType == 2 ? &cControlRegisters::LO1VcoLocked : &cControlRegisters::LO1Locked) |
        maskOf(r, &cControlRegisters::LO2Locked) | (checkTg ? maskOf(r, &cControlRegisters::TGLocked) : 0) |
        (checkLO1Clock ? maskOf(r, &cControlRegisters::LO1ClockLocked) : 0);
    std::uint32_t status = rf.readRegister(r.LockStatusReg);
    bool locked = (status & lockMask) == lockMask;
    if (!locked)
        return false;
    iLO* lo1 = rf.GetLO1();
    const std::uint32_t wait = lo1 ? lo1->LockWait() : 0;
    // With no LO1 object or a wait of 0 the first reading decides, and the unlock bits are not
    // looked at.
    if (wait > 0) {
        BusyWait(wait);
        status = rf.readRegister(r.LockStatusReg);
        const std::uint32_t unlockMask = maskOf(r, &cControlRegisters::LO1Unlock) |
            maskOf(r, &cControlRegisters::LO2Unlock) | (checkTg ? maskOf(r, &cControlRegisters::TGUnlock) : 0) |
            (checkLO1Clock ? maskOf(r, &cControlRegisters::LO1ClockUnlock) : 0);
        // A single unlock bit among the chosen sources is enough to turn the result to false. LO
        // type 2 has no special case here and uses LO1Unlock like the others.
        locked = (status & unlockMask) == 0;
    }
    return locked;
}

bool RFControl500::LO1ClockLocked()
{
    RFControlBase& rf = m_rfControl;
    // Other LO types have no clock to wait for, so they count as locked and callers need not check
    // the type themselves.
    if (rf.GetLOType() != 1)
        return true;
    if (!fieldSet(rf, &cControlRegisters::LockStatusReg, &cControlRegisters::LO1ClockLocked))
        return false;
    iLO* synth = rf.GetLO1ClockSynth();
    const std::uint32_t wait = synth ? synth->LockWait() : 0;
    if (wait == 0)
        return true;
    BusyWait(wait);
    return !fieldSet(rf, &cControlRegisters::LockStatusReg, &cControlRegisters::LO1ClockUnlock);
}

// Uses LO2's own wait time between the two readings, whereas LO1Locked checks the LO2 bits after
// LO1's wait.
bool RFControl500::LO2Locked()
{
    RFControlBase& rf = m_rfControl;
    if (!fieldSet(rf, &cControlRegisters::LockStatusReg, &cControlRegisters::LO2Locked))
        return false;
    iLO* lo2 = rf.GetLO2();
    const std::uint32_t wait = lo2 ? lo2->LockWait() : 0;
    if (wait == 0)
        return true;
    BusyWait(wait);
    return !fieldSet(rf, &cControlRegisters::LockStatusReg, &cControlRegisters::LO2Unlock);
}

// One plain reading: no wait, no look at an unlock bit and no regard for the LO type.
bool RFControl500::LO1VcoLocked()
{
    return fieldSet(m_rfControl, &cControlRegisters::LockStatusReg, &cControlRegisters::LO1VcoLocked);
}

bool RFControl500::GetLO2Enable()
{
    KVX_LOG(LOG_HW, "RFControl500::GetLO2Enable");
    return fieldSet(m_rfControl, &cControlRegisters::LO1ControlReg, &cControlRegisters::LO2Enable);
}

// Switching on is a sequence: enable bit, settling pause, then Initialize, so each call with true
// programs the synthesizer again, even if it was already on. Switching off only clears the bit.
void RFControl500::SetLO2Enable(bool enable)
{
    KVX_LOG(LOG_HW, "RFControl500::SetLO2Enable(%d)", enable ? 1 : 0);
    RFControlBase& rf = m_rfControl;
    writeField(rf, &cControlRegisters::LO1ControlReg, &cControlRegisters::LO2Enable, enable ? 1u : 0u);
    if (!enable)
        return;
    // The synthesizer needs its supply settled before it is programmed again.
    rf.WriteScratchPadU16(scratch::kPause, kLO2SettleUs);
    // Without a data manager the synthesizer is initialised with a null calibration pointer.
    if (iLO* lo2 = rf.GetLO2()) {
        DataManagerBase* dm = rf.GetDataManager();
        lo2->Initialize(dm ? dm->GetCalibration() : nullptr);
    }
}

bool RFControl500::GetMEAmpEnable()
{
    return fieldSet(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpEnable);
}

void RFControl500::SetMEAmpEnable(bool enable)
{
    // From board revision 6 on the mid-band amplifier stays on.
    const bool on = m_boardRevision >= 6 || enable;
    // At revision 6 a call with false still writes 1; at revision 5 it writes 0.
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::MEAmpEnable, on ? 1u : 0u);
}

bool RFControl500::GetMEAmpSelect()
{
    return fieldSet(m_rfControl, &cControlRegisters::BandSwitchReg, &cControlRegisters::MEAmpSelect);
}

void RFControl500::SetMEAmpSelect(bool select)
{
    writeField(m_rfControl, &cControlRegisters::BandSwitchReg, &cControlRegisters::MEAmpSelect, select ? 1u : 0u);
}

bool RFControl500::GetLFAmpEnable()
{
    return fieldSet(m_rfControl, &cControlRegisters::LFPathReg, &cControlRegisters::LFAmpEnable);
}

void RFControl500::SetLFAmpEnable(bool enable)
{
    writeField(m_rfControl, &cControlRegisters::LFPathReg, &cControlRegisters::LFAmpEnable, enable ? 1u : 0u);
}

bool RFControl500::GetNrmSourceEnable()
{
    // fieldSet does not fit here: its false for a missing map, inverted for an active-low bit,
    // would report the source as on.
    const cControlRegisters* map = m_rfControl.GetControlRegisters();
    if (map == nullptr)
        return false;
    // Active low.
    return m_rfControl.readRegisterField(map->FrontEndReg, map->NrmSourceEnable) == 0;
}

void RFControl500::SetNrmSourceEnable(bool enable)
{
    // Active low: 0 switches the source on, and it needs a moment to settle.
    writeField(m_rfControl, &cControlRegisters::FrontEndReg, &cControlRegisters::NrmSourceEnable, enable ? 0u : 1u);
    // Only switching on costs the 5 ms; the calls with false during shutdown do not wait.
    if (enable)
        m_rfControl.SynchronizedSleep(kNrmSourceSettleMs);
}

std::uint32_t RFControl500::GetDigitalPathDelaySamples()
{
    KVX_LOG(LOG_HW, "RFControl500::GetDigitalPathDelaySamples");
    const cControlRegisters* map = m_rfControl.GetControlRegisters();
    if (map == nullptr)
        return 0;
    return m_rfControl.readRegisterField(map->DigitalPathDelayReg, map->DigitalPathDelaySamples);
}

void RFControl500::SetPreampEnable(bool enable)
{
    RFControlBase& rf = m_rfControl;
    writeField(rf, &cControlRegisters::FrontEndReg, &cControlRegisters::PreampEnable, enable ? 1u : 0u);
    if (!rf.IsMFCPresent())
        return;
    // The converter has a preamplifier bit of its own, kept in step with the main board's. Both
    // modules use the same field, but in different registers, so the module type picks the
    // address.
    writeField(rf, rf.IsMFC18GHzModule() ? &cControlRegisters::MFCPowerReg : &cControlRegisters::MFCPower32Reg,
               &cControlRegisters::MFCPreampEnable, enable ? 1u : 0u);
}

// The noise source is switched off before any path is moved. Only the last call depends on the
// argument: with false, the source and bridge selections are still changed, and GetInputEnable
// reports just the input switch.
void RFControl500::SetInputEnable(bool enable)
{
    RFControlBase& rf = m_rfControl;
    rf.SetNrmSourceEnable(false);
    rf.SetNrmSourceSelect(true);
    rf.SetBridgeSwitchSelect(false);
    rf.SetInputSwitchSelect(enable);
}

bool RFControl500::GetInputEnable() { return m_rfControl.GetInputSwitchSelect(); }

}  // namespace KVX500_API
