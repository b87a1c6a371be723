// Tracking-generator control of the 500/600 hardware object: switching on and off, the
// output level with its flatness correction, the output frequency and its read-back, the
// lock check and the output attenuator.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "common/tg_flatness_calib_constant.hpp"
#include "family500/hw/cHW500.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

// While on, LO1 runs from this reference, which keeps its spurs off the generator's.
constexpr double kTgLO1Reference = 112e6;
// Counts the instrument holds the enable for while the generator powers up.
constexpr std::uint16_t kTgPowerUpCounts = 100;
constexpr double kTgMaxLevel = 7.0, kTgMinLevel = -43.0;  // dBm
// The output attenuator's address on the shared step-attenuator driver.
constexpr std::uint8_t kTgAttenuatorTag = 1;
constexpr double kTgMHz = 1e6;

// Scratch word of the output level: hundredths of a dB below 0 dBm, the low 16 bits of the
// integer part.
std::uint16_t tgLevelWord(double level)
{
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(std::trunc(-level * 100.0 + 0.5)));
}

}  // namespace

KVX_API::Status cHW500::SetTgEnable(bool on)
{
    const bool enabled = m_tgState.Enabled != 0;
    if (on == enabled && !m_forceUpdate)
        return 0;
    KVX_API::iLO* pll = m_hwLimits.LOType == 1 ? m_rf.GetPLL() : nullptr;
    if (on && enabled) {
        // A forced re-application while on: the generator keeps running, its record and
        // lock detection stay.
        m_rf.SetTGEnable(true);
        m_referenceFreqOverride = kTgLO1Reference;
        if (pll != nullptr)
            pll->SetSpurAvoidance(true);
        return 0;
    }
    m_rf.SetTGEnable(on);
    if (!on)
        SetEnableVnaMode(false);
    m_referenceFreqOverride = on ? kTgLO1Reference : 0.0;
    if (pll != nullptr)
        pll->SetSpurAvoidance(on);
    if (on) {
        m_rf.WriteScratchPadU16(KVX_API::scratch::kPulseCount, kTgPowerUpCounts);
        if (KVX_API::iLO* tg = m_rf.GetTGLO(); tg != nullptr)
            tg->Initialize(DataManager.GetCalibration());
        m_rf.SetTGBridgeEnable(false);
        m_rf.SetTGBridgeSelect(KVX_API::TgBridgeOff);
        m_rf.SetTGLockEn(true);
        m_tgState.Enabled = 1;
        // LO1 takes the new reference; the generator follows the tuning.
        SetCenterFreq(m_freqSettings.CenterFreq, false, -1.0);
    } else {
        resetTgState();
        m_rf.SetTGLockEn(false);
    }
    return 0;
}

bool cHW500::GetTgEnable()
{
    const bool installed = m_hwLimits.TgInstalled != 0;
    if (m_rf.IsHardwareReadbackEnabled()) {
        m_tgState.Enabled = installed && m_rf.GetTGEnable() ? 1 : 0;
        return m_tgState.Enabled != 0;
    }
    return m_tgState.Enabled != 0 && installed;
}

void cHW500::applyTgFlatness(double level, KVX_API::Status* status)
{
    if (!m_tgFlatnessCorrection)
        return;
    if (m_calConstants == nullptr) {
        // A connection without calibration constants: the output stage stays as it is.
        if (!m_tgNoConstantsLogged)
            KVX_LOG(KVX_API::LOG_ERROR,
                    "cHW500::SetTgOutputLevel() - no calibration constants, level %1.2f dBm set without "
                    "flatness correction",
                    level);
        m_tgNoConstantsLogged = true;
        return;
    }
    Numa::iTGFlatnessCalibConstant* flatness = m_calConstants->GetTGFlatnessCalibConstant();
    bool enabled = false;
    if (flatness == nullptr || flatness->GetEnabled(&enabled) != 0 || !enabled)
        return;
    int power = 0, atten = 0, dac = 0;
    m_calConstants->GetTGFlatnessGain(m_tgState.Freq, level, &power, &atten, &dac);
    if (KVX_API::iLO* tg = m_rf.GetTGLO(); tg != nullptr)
        tg->SetOutputPower(static_cast<double>(power));
    *status = SetTgOutputAttenuation(static_cast<double>(atten));
    if (KVX_API::iDAC* aux = m_rf.GetAuxDAC(); aux != nullptr)
        aux->SetDAC(static_cast<std::uint32_t>(dac), 0);
}

KVX_API::Status cHW500::SetTgOutputLevel(double level)
{
    if (std::isnan(level))
        return errorParameter;
    level = std::max(std::min(level, kTgMaxLevel), kTgMinLevel);
    KVX_API::Status st = 0;
    applyTgFlatness(level, &st);
    m_tgState.OutputLevel = level;
    m_rf.WriteScratchPadU16(KVX_API::scratch::kTgOutputLevel, tgLevelWord(level));
    return st;
}

KVX_API::Status cHW500::SetTgOutputLevelInternal(double level)
{
    if (std::isnan(level))
        return errorParameter;
    if (level != m_tgState.OutputLevel || m_forceUpdate)
        SetTgOutputLevel(level);
    // The request as asked, which GetTgOutputLevel answers.
    m_tgState.OutputLevel = level;
    return 0;
}

KVX_API::Status cHW500::GetTgOutputLevel(double* level)
{
    if (level == nullptr)
        return errorParameter;
    *level = m_tgState.OutputLevel;
    return 0;
}

double cHW500::tgLO1Freq()
{
    KVX_API::iLO* lo = m_hwLimits.LOType == 1 ? m_rf.GetPLL() : m_rf.GetLO1();
    return lo != nullptr ? lo->GetLOFreq() : m_freqSettings.LO1Freq;
}

KVX_API::Status cHW500::SetTgFreq(double freq)
{
    if (std::isnan(freq))
        return errorParameter;
    const double requested = std::max(std::min(freq, m_hwLimits.MaxFreq), m_hwLimits.MinFreq);
    const double f = RoundToVNAFreqGrid(requested);
    const bool direct = f > kTgMixedUpTo;
    const bool highBand = f > kTgHighBandAbove;
    m_rf.SetTGBandHighbandSelect(direct);
    if (direct)
        m_rf.SetTGMBHBSourceHighbandSelect(highBand);
    m_tgDirect = direct;

    KVX_API::TgState& s = m_tgState;
    s.ReqFreq = requested;
    s.Freq = f;
    // Flatness follows the frequency.
    SetTgOutputLevel(s.OutputLevel);

    const double lo1 = tgLO1Freq();
    const double target = direct ? f : std::fabs(lo1 - f);
    double actual = target;
    KVX_API::iLO* tg = m_rf.GetTGLO();
    if (tg != nullptr) {
        tg->SetLOFreq(target, f, false);
        actual = tg->GetLOFreq();
    }
    s.ActualFreq = direct ? actual : lo1 - actual;
    s.FreqError = s.ActualFreq - s.ReqFreq;
    s.LO1Freq = lo1;
    s.MixedWithLO1 = direct ? 0 : 1;
    s.HighBand = highBand ? 1 : 0;
    if (tg != nullptr) {
        s.offsetIBS = tg->GetNearestIntegerFreq();
        s.PFDFreq = tg->GetPFDFreq();
    }
    m_rf.WriteScratchPadDouble(KVX_API::scratch::kTgFreq, f);
    return 0;
}

KVX_API::Status cHW500::GetTgFreq(double* freq)
{
    if (freq == nullptr)
        return errorParameter;
    KVX_API::iLO* tg = m_rf.GetTGLO();
    const double tgFreq = tg != nullptr ? tg->GetLOFreq() : 0.0;
    *freq = m_tgDirect ? tgFreq : std::fabs(tgLO1Freq() - tgFreq);
    return 0;
}

KVX_API::Status cHW500::CheckTgLockStatus(bool* locked, std::uint32_t timeoutUsec)
{
    KVX_LOG(KVX_API::LOG_LO_DETAIL, "Entered cHW500::CheckTgLockStatus() - timeoutUsec = %d us",
            static_cast<int>(timeoutUsec));
    bool dummy = false;
    bool& isLocked = locked != nullptr ? *locked : dummy;
    // The instrument waited for lock at the end of the tuning packet; its answer stands.
    isLocked = m_rf.GetWaitForLockStatus() != 0;
    KVX_API::iLO* tg = m_rf.GetTGLO();
    if (tg == nullptr)
        return 0;
    if (isLocked) {
        tg->CacheVcoSettings();
        return 0;
    }
    // A cached VCO setting that did not lock is not used again.
    const double f = tg->GetLOFreq();
    tg->RemoveVcoCacheEntry(f);
    std::uint32_t coreBand = 0, bias = 0;
    tg->ReadbackVcoSettings(&coreBand, &bias);
    KVX_LOG(KVX_API::LOG_LOLOCK | KVX_API::LOG_LO_DETAIL, "ERROR: KVX500Hw::CheckTgLockStatus lock failure (%1.6f MHz)",
            f / kTgMHz);
    return 0;
}

KVX_API::Status cHW500::SetTgOutputAttenuation(double atten)
{
    if (std::isnan(atten))
        return errorParameter;
    if (KVX_API::iAttenuator* a = m_rf.GetRFAttenuator2(); a != nullptr)
        a->SetAttenuation(atten, kTgAttenuatorTag);
    return 0;
}

KVX_API::Status cHW500::GetTgOutputAttenuation(double* atten)
{
    if (atten == nullptr)
        return errorParameter;
    KVX_API::iAttenuator* a = m_rf.GetRFAttenuator2();
    *atten = a != nullptr ? std::fabs(a->GetAttenuation(kTgAttenuatorTag)) : 0.0;
    return 0;
}

}  // namespace KVX500_API
