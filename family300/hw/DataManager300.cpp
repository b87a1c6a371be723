/*
 * Switches the reference clock, tunes LO1 through the RF control, and settles the band plan and
 * the channel-correction option from the loaded calibration constants. The constructor latches the
 * command-line switch and Initialize acts on it, so a change through SetSpurFixRequested counts
 * only if it comes before Initialize. SetExternalRefEnable keeps the first-call flag, the last
 * requested source and the last lock time, and the reference getters answer from these without
 * touching the hardware.
 */
#include "family300/hw/DataManager300.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include "common/calibration_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "platform/clock.hpp"
#include "platform/poll.hpp"
#include "common/rfcontrol_base.hpp"
#include "family300/calconst/CalibrationConstants300.hpp"
#include "family300/hw/cHW300.hpp"

namespace KVX300_API {

using namespace KVX_API;

// The context and RF control are kept by reference and must outlive this object. The hardware
// argument is not used: Initialize takes the hardware and constants pointers from the context when
// it runs, so they may be filled in after construction.
DataManager300::DataManager300(FamilyContext300& context, RFControlBase& rfControl, cHW&, CalibrationBase* calibration)
    : m_context(context), m_rf(rfControl), m_calibration(calibration)
{
    m_spurFix = HasSpurFixSwitch(ProcessArguments()) ? 1 : 0;
}

DataManager300::~DataManager300() = default;

bool DataManager300::HasSpurFixSwitch(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "/spur2340fix")
            return true;
    return false;
}

std::vector<std::string> DataManager300::ProcessArguments()
{
    // NUL-separated arguments of this process.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    // Each NUL closes one argument, so an empty argument is kept as an empty string. If the file
    // cannot be opened the loop never runs and the list is empty, which reads as "switch not
    // given".
    for (char c; f.get(c);) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(c);
        }
    }
    // Keeps a last argument that has no closing NUL.
    if (!arg.empty())
        args.push_back(arg);
    return args;
}

void DataManager300::Initialize()
{
    if (m_calibration == nullptr)
        return;
    CalibrationConstants300* constants = m_context.constants;
    cHW300* hw300 = m_context.hw;
    bool split = false, option = false;
    if (constants != nullptr) {
        RFPathGainCalibConstant& rfGain = constants->RFPathGain();
        const bool loaded = rfGain.IsLoaded();
        // The option needs both a loaded gain table and a board revision above 6; it does not
        // depend on the band-plan choice below.
        option = loaded && hw300 != nullptr && hw300->IsBoardRevisionAbove6();
        // Gain tables of the older layout were measured on the plan with the 2,340-2,420 MHz
        // split; the spur fix keeps the default plan and reports those tables as invalid.
        if (loaded && rfGain.IsVersion0Payload() && hw300 != nullptr) {
            // The offset update runs while the alternate plan is loaded, in both outcomes. Only
            // after it does the spur fix put the default plan back, so these calls must stay in
            // this order.
            hw300->LoadAlternateBandPlan();
            rfGain.UpdateFirstIFPathOffset();
            if (m_spurFix) {
                hw300->LoadDefaultBandPlan();
                constants->MarkRFPathGainReportedInvalid();
            } else {
                split = true;
            }
        }
        // Both normalisation constants get the same flag, also when it is false, so a second
        // Initialize overwrites an earlier true.
        constants->RFPathGainNorm().SetSplitBandPlan(split);
        constants->IFChanRespNorm().SetSplitBandPlan(split);
    }
    KVX_LOG(LOG_TRACE, "-DataManager300::Initialize split band plan %d, channel-correction option %d", split ? 1 : 0,
            option ? 1 : 0);
    m_calibration->SetChannelCorrectionOption(option);
}

Status DataManager300::AllowResetOnError(bool* allow)
{
    if (allow)
        *allow = false;
    return noError;
}

double DataManager300::GetLO1Freq()
{
    iLO* lo1 = m_rf.GetLO1();
    return lo1 ? lo1->GetLOFreq() : 0.0;
}

// LO1 and the PLL object receive the same frequency; whichever of them is absent is skipped
// without an error.
void DataManager300::SetLO1Freq(double freq)
{
    if (iLO* lo1 = m_rf.GetLO1())
        lo1->SetLOFreq(freq, 1e6, true);
    if (iLO* pll = m_rf.GetPLL())
        pll->SetLOFreq(freq, 1e6, true);
}

Status DataManager300::SetExternalRefEnable(bool enable)
{
    if (GLOGGER().isSetCurrentLogMask(LOG_TRACE) || GLOGGER().isSetCurrentLogMask(LOG_SETTINGS))
        GLOGGER().logMessage(LOG_TRACE | LOG_SETTINGS, "-DataManager300::SetExternalRefEnable(%d)", enable ? 1 : 0);
    // The shortcut compares with the select state held by the RF control, not with the last
    // request. The first call never takes it, so the clock chip is programmed once even if the
    // select state already matches.
    if (!m_firstCall && enable == m_rf.GetExtRefSelect())
        return noError;

    m_rf.SetExtRefSelect(enable);
    Status result = noError;
    if (enable) {
        if (iCGen* cgen = m_rf.GetCGen())
            cgen->SelectExternalReference();
        // Each poll is a register read; a short pause keeps it from hammering the bus.
        const kvx::platform::PollResult lock = kvx::platform::pollUntil(
            [this] { return m_rf.RefClkLocked(); }, std::chrono::milliseconds(kExtRefLockTimeoutMs),
            std::chrono::milliseconds(1));
        // Stored on a timeout too, when it is about 5000. Switching to the internal reference
        // leaves the previous value in place.
        m_lastLockMs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(lock.elapsed).count());
        if (lock.met)
            m_rf.SynchronizedSleep(100);
        else
            result = errorOscUnlockLocal;
    } else {
        if (iCGen* cgen = m_rf.GetCGen())
            cgen->SelectInternalReference();
        // The long wait applies to the first call and to leaving a requested external reference;
        // otherwise the internal source is selected without a pause.
        if (m_firstCall || m_extRefRequested) {
            KVX_LOG(LOG_TRACE, "Delay 3 seconds for internal reference to settle");
            m_rf.SynchronizedSleep(3000);
        }
    }
    m_firstCall = 0;
    // Records what was asked for, not whether the lock was reached, and GetExternalRefEnable
    // reports this value.
    m_extRefRequested = enable ? 1 : 0;
    return result;
}

Status DataManager300::GetExternalRefEnable(bool* enabled)
{
    if (enabled)
        *enabled = m_extRefRequested != 0;
    KVX_LOG(LOG_TRACE, "-DataManager300::GetExternalRefEnable()=%d", m_extRefRequested);
    return noError;
}

std::int64_t DataManager300::GetLastElapsedExtRefLockTimeMilliseconds()
{
    return static_cast<std::int64_t>(m_lastLockMs);
}

}  // namespace KVX300_API
