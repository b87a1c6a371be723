/*
 * Turns a requested centre frequency and reference level into switch, oscillator and gain settings
 * and writes them through the RF control. SetCenterFreq looks up the band plan, writes the path
 * and LO choices and keeps the result in m_tuning. SetReferenceLevel plans gains for the frequency
 * in m_tuning and writes those of the path named there, so tuning has to come first. Initialize
 * must precede both, since it loads the band plan and the first IF frequencies. The m_prev fields
 * remember what was last sent, and changed() uses them to leave out repeated writes.
 */
#include "family300/hw/cHW300.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <sstream>

#include "common/calib_constant_interfaces.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "common/config_file_base.hpp"
#include "toolbelt/Log.hpp"
#include "numa/MathUtils.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/poll.hpp"
#include "platform/settings.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

constexpr double kIF1FreqHigh = 2.44e9;
constexpr double kRFAttenMax = 31.5;
constexpr double kIFVGAMin = -11.5, kIFVGAMax = 20.0;
constexpr double kLFVGAMin = -11.0, kLFVGAMax = 34.0;
// A previous value no plan produces, so that the first level setting writes every gain.
constexpr double kUnsetGain = 1e6;
// A mode other than the first two leaves the choice to the band plan row, and so does the 0 held
// before Initialize.
constexpr std::uint32_t kPathForceLF = 1, kPathForceRF = 2, kPathByPlan = 3;
// Previous values no setting has, so that the next change-only write happens.
constexpr std::uint8_t kUnsetSwitch = 0xFF;
constexpr std::uint32_t kUnsetBand = 0xFFFFFFFFu;

// Front-end states in the order of search: input attenuator, preamplifier, ME amplifier.
struct FrontEndState {
    std::uint8_t inputAtten, preamp, meAmp;
};
// With the model figures for boards other than revisions 1 and 2, the states give -29.6, -15.0,
// -2.6 and 12.0 dB. Gain rises with the index, and GetRefLevelSettings relies on that when it
// stops at the first state that is strong enough. The same index goes to GetPathGainByIndex, so
// reordering the rows would also pair them with the wrong calibration data.
constexpr FrontEndState kStates[4] = {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}};

}  // namespace

cHW300::cHW300(FamilyContext300& context, DataManagerBase& dataManager, RFControlBase& rfControl)
    : cHW(dataManager), m_context(context), m_rf(rfControl)
{
    m_context.hw = this;
}

cHW300::~cHW300()
{
    // Another cHW300 may have entered itself in the context since, and its entry must survive this
    // destructor.
    if (m_context.hw == this)
        m_context.hw = nullptr;
}

Status cHW300::Initialize()
{
    KVX_LOG(LOG_TRACE, "cHW300::Initialize()");
    m_pathSelectMode = kPathByPlan;

    m_caps = HardwareCapabilities {};
    // The revision has to be stored before IsBoardRevision1Or2 is asked below, first for the
    // primary IF and then for the band plan.
    m_caps.BoardRevision = m_rf.GetPCBRevision() & 0xFFu;
    m_caps.HighBandInstalled = 0;
    m_caps.TgInstalled = 0;
    m_caps.LowerCalDefaults = 1;
    m_caps.PrimaryIF1Freq = IsBoardRevision1Or2() ? 1.25e9 : 1.19e9;
    m_caps.SecondaryIF1Freq = kIF1FreqHigh;
    m_caps.DigitalIFCenter = kIF2Freq;
    m_caps.MaxRFAttenSetting = kRFAttenMax;
    m_caps.MinIFVGASetting = kIFVGAMin;
    m_caps.MaxIFVGASetting = kIFVGAMax;
    m_caps.MinLFVGASetting = kLFVGAMin;
    m_caps.MaxLFVGASetting = kLFVGAMax;
    m_caps.RefOscDACMax = 1023;
    m_caps.RefOscDACDefault = 512;

    if (HwConfigFile != nullptr)
        HwConfigFile->Reset(false);
    if (IsBoardRevision1Or2())
        SetBandPlan(EarlyBoardBandPlan(), kEarlyBoardPlanRows);
    else
        LoadDefaultBandPlan();
    const std::vector<RefLevelTableRow> refTable = LoadRefLevelTable();
    SetFrequencyTable(refTable.data(), static_cast<std::uint32_t>(refTable.size()));

    {
        KVX_API::ScopedTransaction burst(m_rf);
        m_rf.SetLFPathPowerUp(false);
        m_rf.SetIFPathSelect(true);
        m_rf.SetFreqBandSelect(FilterBand1);
        m_rf.SetFirstIFSelect(IF1FreqLow);
        if (iLO* lo2 = m_rf.GetLO2())
            lo2->SetToLowFreq();
        m_rf.SetDataInv(false);
    }
    // These must mirror the burst above, because changed() compares against them. If a value here
    // named a setting that was not sent, the first tuning to it would count as already done and
    // not reach the hardware.
    m_prevLFPath = 0;
    m_prevFilterBand = 1;
    m_prevFirstIFPath = 0;
    m_prevSecondLO = 0;
    m_prevSwapIQ = 0;

    m_prevLFVGA = kUnsetGain;
    m_prevRFAtten = kUnsetGain;
    m_prevIFVGA = kUnsetGain;

    {
        KVX_API::ScopedTransaction burst(m_rf);
        m_rf.SetPreampSelect(false);
        m_rf.SetMEAmpSelect(false);
        m_rf.Set20dBAttenEnable(true);
    }
    m_prevPreamp = 0;
    m_prevMEAmp = 0;
    m_prevInputAtten = 1;
    return noError;
}

// Only the pointer is kept, so the container must outlive its use here. Null makes the gain
// helpers fall back to the fixed model.
void cHW300::SetCalibrationConstants(CalibrationBaseConstants* constants) { m_constants = constants; }

void cHW300::GetHardwareLimits(HardwareLimits* limits)
{
    if (limits == nullptr)
        return;
    SetSharedHardwareLimits(*limits);
    limits->MaxCenterFreq = kDefaultHardwareLimits.MaxCenterFreq;
}

// ---- change-only setters -----------------------------------------------------------

bool cHW300::changed(std::uint8_t value, std::uint8_t& prev)
{
    // The new value is recorded before the caller has written anything, so a true answer obliges
    // the caller to do the write. Asking without writing would suppress the next real one. With
    // m_force set, an equal value counts as a change too.
    if (value == prev && !m_force)
        return false;
    prev = value;
    return true;
}

bool cHW300::changed(std::uint32_t value, std::uint32_t& prev)
{
    if (value == prev && !m_force)
        return false;
    prev = value;
    return true;
}

bool cHW300::changed(double value, double& prev)
{
    // NaN on either side compares unequal, so it always counts as a change.
    if (value == prev && !m_force)
        return false;
    prev = value;
    return true;
}

void cHW300::applyLFPath(std::uint8_t lfPath)
{
    if (!changed(lfPath, m_prevLFPath))
        return;
    // The LF path bypasses the ME amplifier: deselect it once on the way there.
    if (lfPath && m_prevMEAmp) {
        // Clearing the record along with the switch lets the next SetReferenceLevel on the RF path
        // see a change and select the amplifier again. The unset marker 0xFF also passes the test
        // above, so an unknown state is switched off as well.
        m_prevMEAmp = 0;
        m_rf.SetMEAmpSelect(false);
    }
    m_rf.SetLFPathPowerUp(lfPath != 0);
    m_rf.SetIFPathSelect(lfPath == 0);
}

void cHW300::applySecondLO(std::uint32_t setting)
{
    if (!changed(setting, m_prevSecondLO))
        return;
    iLO* lo2 = m_rf.GetLO2();
    if (lo2 == nullptr)
        return;
    if (setting == 1)
        lo2->SetToHighFreq();
    else if (setting == 0)
        lo2->SetToLowFreq();
}

// ---- tuning ------------------------------------------------------------------------

Status cHW300::GetCenterFreqSettings(double cf, CenterFreqSettings* out)
{
    if (out == nullptr)
        return errorParameter;
    // The comparisons are negated so that a NaN frequency is refused like one outside the plan.
    // Both end frequencies of the plan are accepted, and a refusal leaves out untouched.
    if (m_bandPlan.empty() || !(cf >= m_bandPlan.front().StartFreq) || !(cf <= m_bandPlan.back().StopFreq))
        return errorParameter;
    // The last row that starts at or below cf wins, so a frequency on the border of two rows
    // belongs to the upper one. This needs rows in ascending StartFreq. The StopFreq of inner rows
    // is not consulted.
    const BandPlanEntry* row = &m_bandPlan.front();
    for (std::size_t i = 1; i < m_bandPlan.size(); ++i)
        if (m_bandPlan[i].StartFreq <= cf)
            row = &m_bandPlan[i];

    out->CenterFreq = cf;
    out->LFPath = row->LFPath;
    out->FilterBand = row->FilterBand;
    out->FirstIFPath = row->FirstIFPath;
    out->LO1HighSide = row->LO1HighSide;
    out->SecondLOSetting = row->SecondLOSetting;
    out->SwapIQ = row->SwapIQ;
    out->IF1Freq = row->FirstIFPath == 0 ? m_caps.PrimaryIF1Freq : m_caps.SecondaryIF1Freq;
    // With IF1 at 1.19 GHz, a high-side row puts LO1 at 1.29 GHz for a cf of 100 MHz, and a
    // low-side row puts it at 1.81 GHz for 3 GHz.
    out->LO1Freq = row->LO1HighSide ? std::fabs(out->IF1Freq + cf) : std::fabs(out->IF1Freq - cf);
    if (m_pathSelectMode == kPathForceLF)
        out->LFPath = 1;
    else if (m_pathSelectMode == kPathForceRF)
        out->LFPath = 0;
    // Passing false keeps a mere query from rereading the file and resetting the m_prev records.
    // The band override comes last so that it replaces the row's choice.
    refreshOverrides(false);
    if (m_overrides.FilterBand)
        out->FilterBand = *m_overrides.FilterBand;
    return noError;
}

Status cHW300::SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF)
{
    if (GLOGGER().isSetCurrentLogMask(LOG_TRACE) || GLOGGER().isSetCurrentLogMask(LOG_SETTINGS))
        GLOGGER().logMessage(LOG_TRACE | LOG_SETTINGS,
                             "cHW300::SetCenterFreq(cf = %f MHz, donotSwapIQ = %d, DigitalIFFreq = %f)", cf / 1e6,
                             donotSwapIQ ? 1 : 0, digitalIF);
    refreshOverrides(true);
    // Working on a copy keeps the fields that GetCenterFreqSettings does not fill, and a refused
    // frequency leaves m_tuning describing the last accepted tuning.
    CenterFreqSettings next = m_tuning;
    const Status status = GetCenterFreqSettings(cf, &next);
    if (status != noError) {
        if (status != errorParameter)
            KVX_LOG(LOG_ERROR, "ERROR: cHW300::SetCenterFreq(%f) GetCenterFreqSettings failed: %d", cf, status);
        return status;
    }
    m_tuning = next;
    CenterFreqSettings& t = m_tuning;
    if (donotSwapIQ)
        t.SwapIQ = 0;

    // On the LF path the filter, both LOs and the first IF switch are left alone together with
    // their records, so a later return to the RF path sends only what differs. LO1 has no record
    // and is written at each RF tuning. Inversion is used by both paths and therefore sits outside
    // the branch.
    applyLFPath(t.LFPath);
    iLO* lo1 = m_rf.GetLO1();
    if (!t.LFPath) {
        if (changed(t.FilterBand, m_prevFilterBand))
            m_rf.SetFreqBandSelect(static_cast<FilterBandType>(t.FilterBand));
        if (lo1 != nullptr)
            lo1->SetLOFreq(t.LO1Freq);
        if (changed(t.FirstIFPath, m_prevFirstIFPath))
            m_rf.SetFirstIFSelect(t.FirstIFPath == 1 ? IF1FreqHigh : IF1FreqLow);
        applySecondLO(t.SecondLOSetting);
    }
    if (changed(t.SwapIQ, m_prevSwapIQ))
        m_rf.SetDataInv(t.SwapIQ != 0);

    if (t.LFPath) {
        t.TunedCenterFreq = cf;
        t.CenterFreqOffset = 0.0;
        t.DigitalIFFreq = cf;
    } else {
        // The frequency LO1 reports replaces the requested one, and the digital IF absorbs the
        // difference. For cf 100 MHz on the high side with IF1 1.19 GHz, a reported 1.2901 GHz
        // gives a tuned centre of 100.1 MHz, an offset of 0.1 MHz and a digital IF of 28 - 0.1 =
        // 27.9 MHz.
        if (lo1 != nullptr)
            t.LO1Freq = lo1->GetLOFreq();
        t.TunedCenterFreq = t.LO1HighSide ? std::fabs(t.LO1Freq - t.IF1Freq) : std::fabs(t.LO1Freq + t.IF1Freq);
        t.CenterFreqOffset = t.TunedCenterFreq - cf;
        t.DigitalIFFreq = kIF2Freq - t.CenterFreqOffset;
    }
    t.CenterFreq = cf;
    // A positive digitalIF overrides the computed value on either path; zero or a negative one
    // keeps it.
    if (digitalIF > 0)
        t.DigitalIFFreq = digitalIF;
    if (m_overrides.DumpSettings)
        writeSettingsDump();
    return noError;
}

// The LF path does not use LO1, so it reports locked without polling. The timeout is cut to whole
// milliseconds: 1999 becomes 1 ms, and anything below 1000 becomes 0. A null locked is allowed,
// and the result is then in the status alone.
Status cHW300::CheckLo1LockStatus(bool* locked, std::uint32_t timeoutUsec)
{
    bool dummy = false;
    bool& isLocked = locked ? *locked : dummy;
    if (m_tuning.LFPath) {
        isLocked = true;
        return noError;
    }
    // Each poll is a register read; a short pause keeps it from hammering the bus.
    isLocked = kvx::platform::pollUntil([this] { return m_rf.LO1Locked(); },
                                        std::chrono::milliseconds(timeoutUsec / 1000), std::chrono::microseconds(100))
                   .met;
    if (isLocked)
        return noError;
    KVX_LOG(LOG_LOLOCK, "ERROR: cHW300::CheckLo1LockStatus LO lock failure.");
    return errorOscUnlockLocal;
}

// ---- reference level ---------------------------------------------------------------

GainModel cHW300::GetGainModel() const
{
    if (IsBoardRevision1Or2())
        return {-8.5, -15.0, 6.5, -14.4, 12.4, 8.4, 0.0, -1.3, -7.5, 1e8};
    return {-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, 0.0, 5.3, -10.7, 1e8};
}

// The values are positional and must keep the field order of GainModel, as must the two
// initialisers in GetGainModel.
LevelConstants cHW300::GetLevelConstants()
{
    const GainModel g = GetGainModel();
    return {{g.RFPathGain, g.FrontEndGain, g.IFPathGain, g.InputAttenGain, g.MEAmpGain, g.PreampGain, g.Spare,
             g.FirstIFPath0Offset, g.LFPathGain, g.NormFreq}};
}

// The calibrated source reads the container's constants (each answers nominal values
// while it is not in force, which equal the model's); without a container the model.
double cHW300::lfPathGain(double v, double cf, bool model) const
{
    // Control falls through to the model when the caller asks for it, when no container is set, or
    // when the container has no LF constant.
    if (!model && m_constants != nullptr)
        if (Numa::iLFPathGainCalibConstant* lf = m_constants->GetLFPathGainCalibConstant())
            return lf->GetVGARelativeGain(v) + lf->GetLFPathGain(v, cf);
    iGain* lf = m_rf.GetLFGain();
    return GetGainModel().LFPathGain + (lf ? lf->GetActualGain(v) : v);
}

// Gain of a front-end state before the step attenuator, used to choose among the states; state
// must be 0 to 3. The calibrated figure is taken relative to state 1 at NormFreq and then shifted
// by FrontEndGain, which is the model's own gain for state 1, so both sources share one scale. The
// first IF path offset is kept out of the choice and enters the model's figure only in
// rfFinalGain.
double cHW300::rfSelectionGain(int state, double cf, std::uint32_t firstIFPath, bool model) const
{
    const GainModel g = GetGainModel();
    if (!model && m_constants != nullptr) {
        if (Numa::iRFPathGainCalibConstant* rf = m_constants->GetRFPathGainCalibConstant()) {
            double gain = rf->GetPathGainByIndex(state, cf) - rf->GetPathGainByIndex(1, g.NormFreq) + g.FrontEndGain;
            if (firstIFPath == 0)
                gain -= rf->GetFirstIFPathOffset();
            return gain;
        }
    }
    const FrontEndState& s = kStates[state];
    double gain = g.FrontEndGain;
    if (s.inputAtten)
        gain += g.InputAttenGain;
    if (s.meAmp)
        gain += g.MEAmpGain;
    if (s.preamp)
        gain += g.PreampGain;
    return gain;
}

// Total gain ahead of the IF VGA. Calibrated data is used only when both the path and the
// attenuator constants exist. Otherwise the selection gain is requested with model set to true, so
// that calibrated and nominal figures are not mixed. State 1 with 10 dB attenuation on first IF
// path 0 gives -15.0 - 10 + 9.7 + 5.3 = -10.0 dB.
double cHW300::rfFinalGain(int state, double atten, double cf, std::uint32_t firstIFPath, bool model) const
{
    if (!model && m_constants != nullptr) {
        Numa::iRFPathGainCalibConstant* rf = m_constants->GetRFPathGainCalibConstant();
        Numa::iRFPathRFAttenCalibConstant* att = m_constants->GetRFPathRFAttenCalibConstant();
        if (rf != nullptr && att != nullptr)
            return rf->GetPathGainByIndex(state, cf) + att->GetAttenuatorGain(atten, cf);
    }
    const GainModel g = GetGainModel();
    double gain = rfSelectionGain(state, cf, firstIFPath, true) - atten + g.IFPathGain;
    if (firstIFPath == 0)
        gain += g.FirstIFPath0Offset;
    return gain;
}

// In both modes from the IF VGA constants when there are any.
double cHW300::ifVgaGain(double v) const
{
    if (m_constants != nullptr)
        if (Numa::iRFPathIFVGACalibConstant* vga = m_constants->GetRFPathIFVGACalibConstant())
            return vga->GetRelativeGain(v);
    return v;
}

// Plans the gains without touching the hardware. Only the fields of the path in use are filled,
// apart from overrides, so the other path's settings in out keep their former values. A null out
// is accepted and does nothing.
Status cHW300::GetRefLevelSettings(double refLevel, double cf, RefLevelSettings300* out)
{
    if (out == nullptr)
        return noError;
    refreshOverrides(false);
    const bool model = m_overrides.RefLevelConfig && *m_overrides.RefLevelConfig == 0;
    CenterFreqSettings local {};
    (void)GetCenterFreqSettings(cf, &local);
    // The mode is applied again because GetCenterFreqSettings returns before doing so when cf lies
    // outside the plan. Its status is ignored; local then stays zeroed, which means the RF path
    // with first IF path 0.
    if (m_pathSelectMode == kPathForceLF)
        local.LFPath = 1;
    else if (m_pathSelectMode == kPathForceRF)
        local.LFPath = 0;

    // The two terms come to about 5.23 + 4.77 = 10 dBm, so target is practically -refLevel: a
    // reference level of -20 dBm asks for 20 dB of total gain.
    const double fullScale = Numa::UnitConversion::Watt2dBm(1.0 * 1.0 / 2.0 / 150.0) + 10.0 * std::log10(3.0);
    const double target = fullScale - 10.0 - refLevel;
    out->RefLevel = refLevel;

    if (local.LFPath) {
        // The search stops at the first step whose gain exceeds the target, and the step before it
        // is used. The results therefore run from -11, when the first step is already too much, to
        // 34, when the loop runs out at 35.
        double v = kLFVGAMin + 1.0;
        for (; v <= kLFVGAMax; v += 1.0)
            if (lfPathGain(v, cf, model) > target)
                break;
        out->LFVGASetting = v - 1.0;
        out->InputAttenEnable = 1;
    } else {
        // Takes the first state that lifts the reference level to at least -25 dBm at the ADC.
        // With the -15.0 dB of state 1, that covers levels from -10 dBm up to where state 0 takes
        // over at 4.6 dBm. If none is enough, the last and strongest state is used.
        int state = 0;
        double g = 0.0;
        for (; state < 4; ++state) {
            g = rfSelectionGain(state, cf, local.FirstIFPath, model);
            if (refLevel + g >= kRefLevelAtADC)
                break;
        }
        if (state == 4)
            state = 3;
        // A negative shortfall is excess level, which the RF attenuator takes off in whole dB,
        // limited to 31.5. At refLevel 0 in state 1 it is -25 - 0 + 15 = -10, so 10 dB are set.
        // The negated comparisons let a NaN through to the limit instead of leaving it as a
        // setting.
        const double shortfall = kRefLevelAtADC - refLevel - g;
        double atten = 0.0;
        if (!(shortfall >= 0.0)) {
            atten = std::trunc(Numa::MathUtils::Round(-shortfall));
            if (!(atten <= kRFAttenMax))
                atten = kRFAttenMax;
        }
        out->RFAttenSetting = atten;
        const double remaining = target - rfFinalGain(state, atten, cf, local.FirstIFPath, model);
        // The VGA makes up what is missing, again one step below the first that exceeds it.
        // Continuing the example on first IF path 1 with nominal gains, remaining is 0 - (-15 - 10
        // + 9.7) = 15.3, the loop stops at 16 and 15 is set. The result stays between -11 and 20.
        double v = kIFVGAMin + 1.5;
        for (; v <= kIFVGAMax; v += 1.0)
            if (ifVgaGain(v) > remaining)
                break;
        out->IFVGASetting = v - 1.0;
        out->InputAttenEnable = kStates[state].inputAtten;
        out->PreampEnable = kStates[state].preamp;
        out->MEAmpEnable = kStates[state].meAmp;
    }

    // Each override replaces its own item after the plan is complete; the other gains are not
    // recomputed to balance it.
    if (m_overrides.Atten20dB)
        out->InputAttenEnable = *m_overrides.Atten20dB ? 1 : 0;
    if (m_overrides.Preamp)
        out->PreampEnable = *m_overrides.Preamp ? 1 : 0;
    if (m_overrides.MEAmp)
        out->MEAmpEnable = *m_overrides.MEAmp ? 1 : 0;
    if (m_overrides.RFAtten)
        out->RFAttenSetting = *m_overrides.RFAtten;
    if (m_overrides.IFVGA)
        out->IFVGASetting = *m_overrides.IFVGA;
    if (m_overrides.LFVGA)
        out->LFVGASetting = *m_overrides.LFVGA;
    return noError;
}

// Uses the frequency of the last tuning, so after a retune it has to be called again for the gains
// to follow. The gains are written even when the returned status is an error.
Status cHW300::SetReferenceLevel(double refLevel)
{
    refreshOverrides(true);
    const Status status = GetRefLevelSettings(refLevel, m_tuning.CenterFreq, &m_gains);
    // Only the gains of the tuned path are sent. Records of the other path stay as they were, so
    // its gains are compared and written when that path is next in use. The input attenuator below
    // serves both paths.
    if (m_tuning.LFPath) {
        if (changed(m_gains.LFVGASetting, m_prevLFVGA))
            if (iGain* lf = m_rf.GetLFGain())
                lf->SetGain(m_gains.LFVGASetting);
    } else {
        if (changed(m_gains.PreampEnable, m_prevPreamp))
            m_rf.SetPreampSelect(m_gains.PreampEnable != 0);
        if (changed(m_gains.MEAmpEnable, m_prevMEAmp))
            m_rf.SetMEAmpSelect(m_gains.MEAmpEnable != 0);
        if (changed(m_gains.RFAttenSetting, m_prevRFAtten))
            if (iAttenuator* att = m_rf.GetRFAttenuator())
                att->SetAttenuation(m_gains.RFAttenSetting);
        if (changed(m_gains.IFVGASetting, m_prevIFVGA))
            if (iGain* ifg = m_rf.GetIFGain())
                ifg->SetGain(m_gains.IFVGASetting);
    }
    if (changed(m_gains.InputAttenEnable, m_prevInputAtten))
        m_rf.Set20dBAttenEnable(m_gains.InputAttenEnable != 0);

    // The shared record: RF attenuation in its step-attenuator field; the LF VGA setting
    // (-11..34 dB) as a signed byte.
    m_gainsShared.RefLevel = m_gains.RefLevel;
    m_gainsShared.PreampEnable = m_gains.PreampEnable;
    m_gainsShared.InputAttenEnable = m_gains.InputAttenEnable;
    m_gainsShared.MEAmpEnable = m_gains.MEAmpEnable;
    m_gainsShared.RF1dBAttenSetting = m_gains.RFAttenSetting;
    m_gainsShared.IFVGASetting = m_gains.IFVGASetting;
    // Rounding a non-finite value, or narrowing one beyond a signed byte, would give no meaningful
    // result, and an override can supply either. A setting of -11 is stored as 245, so readers
    // must convert the byte back to signed.
    const double lf = std::isfinite(m_gains.LFVGASetting) ? std::clamp(m_gains.LFVGASetting, -128.0, 127.0) : 0.0;
    m_gainsShared.LFVGASetting = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(lf)));
    if (m_overrides.DumpSettings)
        writeSettingsDump();
    return status;
}

void cHW300::refreshOverrides(bool reread)
{
    if (HwConfigFile == nullptr)
        return;
    // A new file content may have written switches, gains and the filter band directly:
    // the next tuning writes its own values again whether or not they changed.
    if (reread && HwConfigFile->Update()) {
        m_prevFilterBand = kUnsetBand;
        m_prevPreamp = m_prevMEAmp = m_prevInputAtten = kUnsetSwitch;
        m_prevRFAtten = m_prevIFVGA = m_prevLFVGA = kUnsetGain;
    }
    // The file's record replaces m_overrides as a whole, so items the file does not set become
    // empty and values given through SetOverrides do not last once a file is present.
    HwConfigOverrides r;
    HwConfigFile->GetOverrides(r);
    HwOverrides300 o;
    if (r.RefLevelConfigSet)
        o.RefLevelConfig = r.RefLevelConfig;
    if (r.FilterBandSet)
        o.FilterBand = static_cast<std::uint32_t>(r.FilterBand);
    if (r.Atten20dBSet)
        o.Atten20dB = r.Atten20dB;
    if (r.PreampSet)
        o.Preamp = r.Preamp;
    if (r.MEAmpSet)
        o.MEAmp = r.MEAmp;
    if (r.RFAttenSet)
        o.RFAtten = r.RFAtten;
    if (r.IFVGASet)
        o.IFVGA = r.IFVGA;
    if (r.LFVGASet)
        o.LFVGA = r.LFVGA;
    o.DumpSettings = r.DumpSettings;
    m_overrides = o;
}

void cHW300::writeSettingsDump()
{
    std::ostringstream f;
    const CenterFreqSettings& t = m_tuning;
    // Ten digits let frequencies in the GHz range print in full, such as 1290100000; the stream's
    // default of six would round them. The byte fields are cast to int because a stream would
    // print them as characters.
    f.precision(10);
    f << "CenterFreq:      " << t.CenterFreq << "\n"
      << "TunedCenterFreq: " << t.TunedCenterFreq << "\n"
      << "LFPath:          " << int(t.LFPath) << "\n"
      << "FilterBand:      " << t.FilterBand << "\n"
      << "FirstIFPath:     " << t.FirstIFPath << "\n"
      << "LO1HighSide:     " << int(t.LO1HighSide) << "\n"
      << "SecondLOSetting: " << t.SecondLOSetting << "\n"
      << "SwapIQ:          " << int(t.SwapIQ) << "\n"
      << "LO1Freq:         " << t.LO1Freq << "\n"
      << "IF1Freq:         " << t.IF1Freq << "\n"
      << "DigitalIFFreq:   " << t.DigitalIFFreq << "\n"
      << "\n"
      << "RefLevel:         " << m_gains.RefLevel << "\n"
      << "InputAttenEnable: " << int(m_gains.InputAttenEnable) << "\n"
      << "PreampEnable:     " << int(m_gains.PreampEnable) << "\n"
      << "MEAmpEnable:      " << int(m_gains.MEAmpEnable) << "\n"
      << "RFAttenSetting:   " << m_gains.RFAttenSetting << "\n"
      << "IFVGASetting:     " << m_gains.IFVGASetting << "\n"
      << "LFVGASetting:     " << m_gains.LFVGASetting << "\n";
    // Renamed over the fixed name: a symlink or a FIFO in its place is replaced, never followed.
    kvx::platform::replaceFile(kvx::platform::mapFixedPath("c:\\temp\\qm_settings.txt"), f.str());
}

// ---- plain accessors ---------------------------------------------------------------

Status cHW300::GetCenterFreq(double* cf)
{
    if (cf)
        *cf = m_tuning.CenterFreq;
    return noError;
}

Status cHW300::GetTunedCenterFreq(double* cf)
{
    if (cf)
        *cf = m_tuning.TunedCenterFreq;
    return noError;
}

double cHW300::GetCenterFreqOffset() { return m_tuning.CenterFreqOffset; }
double cHW300::GetDigitalIFFreq() { return m_tuning.DigitalIFFreq; }
double cHW300::GetLFPathUpperFreq() { return m_lfPathMaxFreq; }
bool cHW300::IsLFPathSelected() { return m_tuning.LFPath != 0; }

// Hands out a pointer into the vector itself, not a copy. It holds until the table is next
// replaced, and either argument may be null. GetBandPlan works the same way, and its rows can be
// written through.
void cHW300::GetFrequencyTable(std::uint32_t* count, void** rows)
{
    if (count)
        *count = static_cast<std::uint32_t>(m_refTable.size());
    if (rows)
        *rows = m_refTable.empty() ? nullptr : m_refTable.data();
}

void cHW300::GetBandPlan(std::uint32_t* count, BandPlanEntry** rows)
{
    if (count)
        *count = static_cast<std::uint32_t>(m_bandPlan.size());
    if (rows)
        *rows = m_bandPlan.empty() ? nullptr : m_bandPlan.data();
}

// count is in rows, not bytes. A null pointer empties the table whatever the count says.
void cHW300::SetFrequencyTable(const void* rows, std::uint32_t count)
{
    const auto* r = static_cast<const RefLevelTableRow*>(rows);
    if (r == nullptr)
        count = 0;
    m_refTable.assign(r, r + count);
}

// Replacing the plan does not retune: m_tuning and the hardware keep the old row's settings until
// the next SetCenterFreq.
void cHW300::SetBandPlan(const BandPlanEntry* rows, std::uint32_t count)
{
    if (rows == nullptr)
        count = 0;
    m_bandPlan.assign(rows, rows + count);
}

// Follow this with SetCenterFreq before setting a level, because GetRefLevelSettings plans by the
// mode while SetReferenceLevel writes by the path stored in m_tuning.
void cHW300::SetPathSelectMode(std::uint32_t mode) { m_pathSelectMode = mode; }
std::uint32_t cHW300::GetPathSelectMode() { return m_pathSelectMode; }
void cHW300::SetFrameDescriptor(std::uint16_t id) { m_rf.SetFrameDescriptor(id); }
bool cHW300::IsPrimaryRFPath() { return m_tuning.RFPathSelected == 0; }
RFControlBase* cHW300::GetRFControl() { return &m_rf; }
CenterFreqSettings* cHW300::GetCurrentFreqSettings() { return &m_tuning; }
RefLevelSettings* cHW300::GetCurrentRefLevelSettings() { return &m_gainsShared; }
HardwareCapabilities* cHW300::GetHardwareCapabilities() { return &m_caps; }

// Here the first matching row wins and StopFreq is exclusive, so the plan's very last frequency,
// which can be tuned, yields kNoBand.
std::uint32_t cHW300::FindBandIndex(double freq)
{
    for (std::size_t i = 0; i < m_bandPlan.size(); ++i)
        if (m_bandPlan[i].StartFreq <= freq && freq < m_bandPlan[i].StopFreq)
            return static_cast<std::uint32_t>(i);
    return kNoBand;
}

// Delay in seconds for the given settings, or for the current tuning when settings is null. The
// three delays below build on it and share that rule.
double cHW300::GetSignalPathDelay(const CenterFreqSettings* settings)
{
    const CenterFreqSettings& s = settings ? *settings : m_tuning;
    if (s.LFPath)
        return 4.22e-8;
    return s.FirstIFPath == 1 ? 5.708e-7 : 5.668e-7;
}

// Eleven samples less than the acquisition delay: (25.75 - 11) / 112 MHz is about 131.7 ns, which
// makes about 173.9 ns in total on the LF path.
double cHW300::GetTriggerPathDelay(const CenterFreqSettings* settings)
{
    return GetSignalPathDelay(settings) + (m_sampleDelay - 11.0) / kADCRate;
}

double cHW300::GetAcquisitionDelay(const CenterFreqSettings* settings)
{
    return GetSignalPathDelay(settings) + m_sampleDelay / kADCRate;
}

// On the LF path this is 42.2 + 229.9 - 190 = about 82.1 ns.
double cHW300::GetIQAlignmentDelay(const CenterFreqSettings* settings)
{
    return GetAcquisitionDelay(settings) - 1.9e-7;
}

void cHW300::SelectAlternateBandPlan() { SetBandPlan(AlternateBandPlan(), kAlternatePlanRows); }
void cHW300::SelectDefaultBandPlan() { SetBandPlan(DefaultBandPlan(), kDefaultPlanRows); }
void cHW300::SetForceUpdate(bool force)
{
    // Switching force off returns at once and keeps the records, which by then hold what the
    // forced writes sent.
    m_force = force;
    if (!force)
        return;
    // The forced writes reach what the present path uses; what the other path uses may have
    // been set past the plan as well (alignments, self tests), so it is written at its next use.
    m_prevLFVGA = kUnsetGain;
    m_prevRFAtten = kUnsetGain;
    m_prevIFVGA = kUnsetGain;
    m_prevPreamp = kUnsetSwitch;
    m_prevMEAmp = kUnsetSwitch;
    m_prevInputAtten = kUnsetSwitch;
}

bool cHW300::GetBandPlanRow(BandPlanEntry* dst, std::uint32_t index) const
{
    if (dst == nullptr || index >= m_bandPlan.size())
        return false;
    *dst = m_bandPlan[index];
    return true;
}

// Before Initialize the stored revision is 0, so both tests answer false.
bool cHW300::IsBoardRevision1Or2() const { return m_caps.BoardRevision == 1 || m_caps.BoardRevision == 2; }
bool cHW300::IsBoardRevisionAbove6() const { return m_caps.BoardRevision > 6; }

}  // namespace KVX300_API
