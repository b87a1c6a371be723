// Reference-level and gain planning of the 500/600 hardware object: the planner, the
// override record laid over it, the change-only application and the user's requests.
#include "family500/hw/GainPlan500.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "common/rf_step_calib_constants.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "family500/calconst/ChanRespCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/hw/cHW500.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

// Frequencies in the planner are in Hz. This factor converts them for the traces and for rounding
// to whole megahertz.
constexpr double kGainPlanMHz = 1e6;
// Option bits that select the prototype IF settings; any of them also lifts the IF
// attenuator's first-pass ceiling to 0 dB.
constexpr std::uint64_t kGainPlanPrototypeIFOptions = KVX_API::OPT_PROTOTYPE_IF2_SETTINGS_VGA16 |
    KVX_API::OPT_PROTOTYPE_IF2_SETTINGS_VGA18 | KVX_API::OPT_PROTOTYPE_IF2_SETTINGS_VGA20;
// Boards from this revision on carry the revised IF chain.
constexpr std::uint32_t kGainPlanRevisedIFRevision = 10;
// Boards below this revision have the mid-band amplifier.
constexpr std::uint32_t kGainPlanMEAmpRevisionLimit = 6;

// The calibration lookups the planner makes, with the answers of tables not in force when
// no container was handed over (a connection made without one).
struct GainPlanLookups {
    // Borrowed, and may be null. Each lookup tests this pointer, and those that fetch a table test
    // the table as well, so the planner calls them without checks of its own.
    KVX_API::CalibrationBaseConstants* container;

    // Without a table each answer is 0 dB, so the reference, path and preamplifier gains of the LF
    // branch all come to 0 and the plan rests on the levels alone.
    double lfPathGain(bool preamp, double freq) const
    {
        Numa::iLFPathGainCalibConstant* c = container ? container->GetLFPathGainCalibConstant() : nullptr;
        return c != nullptr ? c->RFAttn1_dB(preamp, 0.0f, freq) : 0.0;
    }
    double rf1dBGain(bool preamp, double freq) const
    {
        Numa::iRFPathRF1dBAttenCalibConstant* c = container ? container->GetRFPathRF1dBAttenCalibConstant() : nullptr;
        return c != nullptr ? c->Gain_dB(preamp, 0.0, freq) : 0.0;
    }
    // The converter branch asks this with the preamplifier off only, since it takes the
    // preamplifier's gain from a constant.
    double mfc10dBGain(bool preamp, double freq) const
    {
        Numa::iRFPathRF10dBAttenCalibConstant* c = container ? container->GetRFPathRF10dBAttenCalibConstant() : nullptr;
        return c != nullptr ? c->Gain_dB(preamp, false, freq) : 0.0;
    }
    // The table's level may depend on the preamplifier; the nominal one depends on the path alone.
    double alignmentLevel(bool lf, bool preamp) const
    {
        Numa::iRFPathGainNormCalibConstant* c = container ? container->GetRFPathGainNormCalibConstant() : nullptr;
        if (c != nullptr)
            return static_cast<double>(c->GetInternalAlignmentAbsoluteLevel_dBm(lf, preamp));
        return static_cast<double>(lf ? RFPathGainNormCalibConstant::kNominalLfLevel_dBm
                                      : RFPathGainNormCalibConstant::kNominalRfLevel_dBm);
    }
    // Three outcomes: no container gives the nominal margin, a missing table or a failed query
    // gives 0 dB, and a good query gives the calibrated difference. A failed query therefore plans
    // closer to overrange than a missing container does whenever the nominal margin is above 0.
    double ifResponseMargin(std::int32_t path) const
    {
        if (container == nullptr)
            return IFChanRespCalibConstant::kNominalMaxToCenter;
        Numa::iIFChanRespCalibConstant* c = container->GetIFChanRespCalibConstant();
        double dB = 0.0;
        if (c == nullptr || c->GetIFChRespCalDiffMaxToCenter(path, &dB) != 0)
            return 0.0;
        return dB;
    }
    double headroom(bool lfPath) const
    {
        if (container != nullptr)
            return container->GetPathHeadroom(lfPath);
        return lfPath ? CalibrationConstants500::kDefaultLFHeadroom : CalibrationConstants500::kDefaultRFHeadroom;
    }
};

// The upper bound is applied last and wins if the bounds ever cross. NaN passes through both
// comparisons unchanged, so it has to be kept out beforehand.
double gainPlanClip(double value, double low, double high) { return std::min(std::max(value, low), high); }
// Sign change between gains and attenuations; a zero stays +0 (no "-0" in traces or writes).
double gainPlanNegate(double x) { return 0.0 - x; }

}  // namespace

using namespace KVX_API;
namespace gp = gainplan;

// ---------------------------------------------------------------------------------------
// Requests

bool cHW500::GetPreampEnable() { return m_preampRequest.load(); }
// Stores the request only. The amplifier is switched when SetReferenceLevel next plans and
// applies, and until then the getter already shows the new wish.
void cHW500::SetPreampEnable(bool enable)
{
    if (m_preampRequest.load() != enable)
        m_preampRequest.store(enable);
}
double cHW500::GetRFAttenuatorSetting() { return m_userRFAtten.load(); }
// The setting is held as a gain, the way the planner uses it: -30 asks for 30 dB of attenuation.
// It is rounded to whole dB and clipped before it is stored, so GetRFAttenuatorSetting can return
// another value than the one passed in.
void cHW500::SetRFAttenuatorSetting(double atten)
{
    // A value that is no number leaves the setting as it is.
    if (std::isnan(atten))
        return;
    m_userRFAtten.store(gainPlanClip(gp::RoundHalfAway(atten), m_hwLimits.MinRFAttenSetting,
                                     m_hwLimits.MaxRFAttenSetting));
}
bool cHW500::GetAutoAttenuationMode() { return m_autoAtten.load(); }
void cHW500::SetAutoAttenuationMode(bool on) { m_autoAtten.store(on); }
std::uint32_t cHW500::GetSignalPathOptimizationMode() { return m_pathOptimization.load(); }
// The planner reads this mode in its automatic branch only; with a user attenuation in force it
// changes nothing.
void cHW500::SetSignalPathOptimizationMode(std::uint32_t mode) { m_pathOptimization.store(mode); }

// Tells the attenuation by planning afresh, not by reading hardware. The plan goes into a local
// record in plan-only mode, so neither the instrument nor the stored settings change. The three
// attenuators are added up and returned as a gain: 5 dB in the 1 dB-step attenuator with the 20 dB
// and 10 dB ones on gives -35. The answer is 0.0 when no tuning exists for the centre frequency.
double cHW500::GetRFAttenuator()
{
    double refLevel = 0.0, cf = 0.0;
    DataManager.GetReferenceLevel(&refLevel);
    DataManager.GetCenterFreq(&cf);
    RefLevelSettings scratch {};
    if (ComputeRefLevelSettings(refLevel, cf, scratch, PlanMode::PlanOnly) != 0)
        return 0.0;
    return gainPlanNegate(scratch.RF1dBAttenSetting + (scratch.RF20dBAttenSetting != 0 ? 20.0 : 0.0) +
             (scratch.MFC10dBAttenSetting != 0 ? 10.0 : 0.0));
}

// ---------------------------------------------------------------------------------------
// The planner

Status cHW500::GetRefLevelSettings(double refLevel, CenterFreqSettings freqSettings, RefLevelSettings& newSetting,
                                   PlanMode mode)
{
    // The plan counts in gains, attenuation being negative, and turns the sign only when it fills
    // an attenuator field of newSetting. It runs from the level wanted at the ADC back to the RF
    // attenuation, splits that among the attenuators, and then lets the IF attenuator and VGA make
    // up the difference. The later steps depend on values the earlier ones change, rfGain and
    // refAtMixer above all, so their order matters.
    const double cf = freqSettings.CenterFreq;
    const bool lfPath = freqSettings.LFPath != 0;
    const std::uint32_t revision = m_hwLimits.BoardRevision;
    const bool converter = m_hwLimits.MFCInstalled != 0;
    const HardwareCapabilities& lim = m_hwLimits;

    KVX_LOG(LOG_REF_CALC, "GetRefLevelSettings - rl:%1.0f dBm, cf:%1.6f MHz", refLevel, cf / kGainPlanMHz);

    // 2. The tables; without a container the nominal answers, said once per plan.
    const GainPlanLookups cal {m_calConstants};
    if (m_calConstants == nullptr)
        KVX_LOG(LOG_ERROR, "cHW500::GetRefLevelSettings() - no calibration constants, planning on nominal values");

    // 3. Preamplifier and mid-band amplifier.
    const bool preamp = m_preampRequest.load();
    newSetting.PreampEnable = preamp ? 1 : 0;
    // Below this revision the amplifier follows the preamplifier request, except in filter band 0,
    // where it is disabled but selected. Newer boards get both fields cleared, and
    // SetReferenceLevel does not write them there.
    if (revision < kGainPlanMEAmpRevisionLimit) {
        if (freqSettings.FilterBand > 0) {
            newSetting.MEAmpEnable = newSetting.MEAmpSelect = preamp ? 1 : 0;
        } else {
            newSetting.MEAmpEnable = 0;
            newSetting.MEAmpSelect = 1;
        }
    } else {
        newSetting.MEAmpEnable = newSetting.MEAmpSelect = 0;
    }

    // 4. ADC overrange.
    double level = 0.0, margin = 0.0;
    // The LF path uses a fixed margin, while the RF path takes the margin from the IF response of
    // the selected path, numbered 0 or 1.
    if (lfPath) {
        level = cal.alignmentLevel(true, preamp);
        margin = gp::kLFPathMargin;
    } else {
        level = cal.alignmentLevel(false, preamp);
        margin = cal.ifResponseMargin(freqSettings.RFPathSelected != 0 ? 1 : 0);
    }
    // The level at which the ADC overranges, in dBm: an alignment level of -25 with 10 dB of
    // headroom would give -15.
    const double adcOverrange = level + cal.headroom(lfPath);
    KVX_LOG(LOG_REF_CALC, "ADCOverrange = %1.0f", adcOverrange);

    // 5. Target at the ADC.
    double targetSignalBelowADCO = gp::kBasicMarginBelowOverrange + margin;
    // The margins add up, and each additional dB lowers the level aimed at by one dB. On the RF
    // path that shortage shows up later as less IF gain.
    if (LogOption(OPT_EXTRA_4DB_TO_ADC_OVERRANGE))
        targetSignalBelowADCO += gp::kExtraMarginOption;
    const double targetPowerAtADC = adcOverrange - targetSignalBelowADCO;
    KVX_LOG(LOG_REF_CALC, "targetPowerAtADC(%1.1f) = ADCOverrange(%1.1f) - targetSignalBelowADCO(%1.1f);",
            targetPowerAtADC, adcOverrange, targetSignalBelowADCO);

    // 6. Path and preamplifier gains.
    double referenceGain = 0.0, gainRFPath = 0.0, gainPreamp = 0.0;
    // Despite its name, gainRFPath is how much weaker the path is at cf than at the reference
    // frequency. If a table gave 3 dB at the reference and 1 dB at cf, referenceGain would be -3
    // and gainRFPath -1 + 3 = 2, which step 9 subtracts from the mixer level. gainPreamp keeps its
    // natural sign and is added there.
    if (lfPath) {
        referenceGain = gainPlanNegate(cal.lfPathGain(false, gp::kReferenceFreqLF));
        KVX_LOG(LOG_REF_CALC, "referenceGain(%1.0f) = -LFPathCal->RFAttn1_dB(false, 0, referenceFreqLF);",
                referenceGain);
        const double off = cal.lfPathGain(false, cf);
        gainRFPath = gainPlanNegate(off) - referenceGain;
        KVX_LOG(LOG_REF_CALC,
                "gainRFPath(%1.0f) = (-LFPathCal->RFAttn1_dB(false, 0, freqSettings.CenterFreq)) - referenceGain;",
                gainRFPath);
        gainPreamp = cal.lfPathGain(preamp, cf) - off;
        KVX_LOG(LOG_REF_CALC,
                "gainPreamp(%1.0f) = LFPathCal->RFAttn1_dB(newSetting.PreampEnable, 0, cf) - "
                "LFPathCal->RFAttn1_dB(false, 0, cf);",
                gainPreamp);
    } else if (converter) {
        referenceGain = gainPlanNegate(cal.mfc10dBGain(false, gp::kReferenceFreqRF));
        KVX_LOG(LOG_REF_CALC, "referenceGain(%1.0f) = -mfc10dBPathCal->Gain_dB(PA OFF, false, referenceFreqRF);",
                referenceGain);
        gainRFPath = gainPlanNegate(cal.mfc10dBGain(false, cf)) - referenceGain;
        KVX_LOG(LOG_REF_CALC, "gainRFPath(%1.0f) = (-mfc10dBPathCal->Gain_dB(PA OFF, false, cf)) - referenceGain;",
                gainRFPath);
        // With a converter the preamplifier's gain is a constant and not a table difference as in
        // the other two branches.
        gainPreamp = preamp ? gp::kConverterPreampGain : 0.0;
    } else {
        referenceGain = gainPlanNegate(cal.rf1dBGain(false, gp::kReferenceFreqRF));
        KVX_LOG(LOG_REF_CALC, "referenceGain(%1.0f) = -RFPathCal->Gain_dB(PA OFF, 0, referenceFreqRF);",
                referenceGain);
        const double off = cal.rf1dBGain(false, cf);
        gainRFPath = gainPlanNegate(off) - referenceGain;
        KVX_LOG(LOG_REF_CALC, "gainRFPath(%1.0f) = (-RFPathCal->Gain_dB(PA OFF, 0, cf)) - referenceGain;",
                gainRFPath);
        gainPreamp = cal.rf1dBGain(preamp, cf) - off;
        KVX_LOG(LOG_REF_CALC,
                "gainPreamp(%1.0f) = RFPathCal->Gain_dB(newSetting.PreampEnable, 0, cf) - RFPathCal->Gain_dB(false, "
                "0, cf);",
                gainPreamp);
    }

    // 7. Target RF gain.
    double ceiling = 0.0, targetRfGain = 0.0;
    // Automatic mode works the gain out from the reference level; user mode takes the stored
    // request as it is. Each has its own ceiling, the least attenuation the clipping in step 8
    // will accept.
    if (m_autoAtten.load()) {
        ceiling = lim.MaxAutoRFAttenSetting;
        // The LF path aims straight at the ADC target, the RF path at a fixed mixer level. In
        // both, every dB of reference level or preamplifier gain takes one dB off the RF gain.
        if (lfPath) {
            targetRfGain = targetPowerAtADC - (refLevel + gainPreamp);
            KVX_LOG(LOG_REF_CALC,
                    "AUTO RF ATTEN targetRfGain(%1.0f) = targetPowerAtADC %1.0f - (refLevel %1.0f  + gainPreamp %1.0f)",
                    targetRfGain, targetPowerAtADC, refLevel, gainPreamp);
        } else {
            targetRfGain = gp::kTargetMixerLevel - (refLevel + gainPreamp);
            KVX_LOG(LOG_REF_CALC,
                    "AUTO RF ATTEN targetRfGain(%1.0f) = targetMixerLevel %1.0f - (refLevel %1.0f  + gainPreamp %1.0f)",
                    targetRfGain, gp::kTargetMixerLevel, refLevel, gainPreamp);
        }
        // This mode gives the front end more gain and swaps the automatic ceiling for the wider
        // general one; with the automatic ceiling kept, the clipping could take the added gain
        // away again.
        if (m_pathOptimization.load() == gp::kAcprMode) {
            ceiling = lim.MaxRFAttenSetting;
            targetRfGain += gp::kAcprGainStep;
            KVX_LOG(LOG_REF_CALC, "ACPR mode, increasing front end gain by %1.0f dB, new targetRfGain(%1.0f)",
                    gp::kAcprGainStep, targetRfGain);
        }
    } else {
        ceiling = lim.MaxRFAttenSetting;
        const double user = m_userRFAtten.load();
        targetRfGain = user;
        KVX_LOG(LOG_REF_CALC, "USER RF ATTEN targetRfGain(%1.0f) = %1.0f", targetRfGain, user);
    }

    // 8. Clip to the limits.
    double rfGain = std::min(std::max(gp::RoundHalfAway(targetRfGain), lim.MinRFAttenSetting), ceiling);
    KVX_LOG(LOG_REF_CALC, "rfGain(%1.0f) = clip to limits %1.0f %1.0f orig=%1.0f", rfGain, lim.MinRFAttenSetting,
            ceiling, targetRfGain);
    // Taken before the gain is split among the attenuators, because the override table in step 22
    // is keyed by the total. A gain of -35 is looked up as 35 dB.
    const double totalRfAtten = gainPlanNegate(rfGain);

    // 9. Level at the mixer.
    double refAtMixer = rfGain + refLevel - gainRFPath + gainPreamp;
    KVX_LOG(LOG_REF_CALC, "refAtMixer(%1.0f) = rfGain(%1.0f) + refLevel(%1.0f) - gainRFPath(%1.0f) + gainPreamp(%1.0f);",
            refAtMixer, rfGain, refLevel, gainRFPath, gainPreamp);

    // 10. The converter's 10 dB attenuator, decided before the 20 dB one.
    newSetting.MFC10dBAttenSetting = 0;
    // With steps of -10 and -20, as the traces print them, a gain of -35 is split like this: the
    // 10 dB attenuator leaves -25, the 20 dB one leaves -5, and the 1 dB-step attenuator is set to
    // 5. refAtMixer already counts the full -35, so the split does not change it.
    if (converter) {
        // VNA mode switches this attenuator on whatever the gain is, and rfGain stays whole for
        // the stages below.
        if (m_vnaMode) {
            newSetting.MFC10dBAttenSetting = 1;
            KVX_LOG(LOG_REF_CALC, "VNA mode - newSetting.MFC10dBAttenSetting = true;");
        } else if (rfGain <= gp::kMfc10dBStep) {
            newSetting.MFC10dBAttenSetting = 1;
            rfGain -= gp::kMfc10dBStep;
            KVX_LOG(LOG_REF_CALC, "newSetting.MFC10dBAttenSetting = true;");
            KVX_LOG(LOG_REF_CALC, "rfGain(%1.0f) = rfGain - -10", rfGain);
        } else {
            KVX_LOG(LOG_REF_CALC, "newSetting.MFC10dBAttenSetting = false;");
            KVX_LOG(LOG_REF_CALC, "gain10dB = 0");
        }
    }

    // 11. The 20 dB attenuator.
    newSetting.RF20dBAttenSetting = 0;
    // On the converter, preamplifier and 20 dB attenuator are positions of one path switch (see
    // SetReferenceLevel), so they cannot both be in use. With the preamplifier on, the 1 dB-step
    // attenuator has to take the whole rest.
    if (converter && preamp) {
        KVX_LOG(LOG_REF_CALC, "newSetting.RF20dBAttenSetting = false; (preamp enabled)");
        KVX_LOG(LOG_REF_CALC, "gain20dB = 0");
    } else if (rfGain <= gp::kRF20dBStep) {
        newSetting.RF20dBAttenSetting = 1;
        rfGain -= gp::kRF20dBStep;
        KVX_LOG(LOG_REF_CALC, "newSetting.RF20dBAttenSetting = true;");
        KVX_LOG(LOG_REF_CALC, "rfGain(%1.0f) = rfGain - -20", rfGain);
    } else {
        KVX_LOG(LOG_REF_CALC, "newSetting.RF20dBAttenSetting = false;");
        KVX_LOG(LOG_REF_CALC, "gain20dB = 0");
    }

    // 12. Converter band attenuation, keyed by the band index of the band-switch information.
    if (IsMFCFilterBand(freqSettings.FilterBand)) {
        std::uint32_t bandIndex = 0;
        std::uint8_t bandAtten = 0;
        const bool found =
            m_rf.GetFreqBandSwitchInfo(static_cast<std::int32_t>(freqSettings.FilterBand), &bandIndex, &bandAtten);
        std::uint32_t atten = found ? bandAtten : 0;
        std::uint32_t overrideAtten = 0;
        // An override counts only when the band-switch information knows the filter band, since
        // the index it is looked up by comes from there. Otherwise the band's own value, or 0 for
        // an unknown band, is used.
        if (found && m_mfcAtten.Lookup(bandIndex, &overrideAtten)) {
            atten = overrideAtten;
            KVX_LOG(LOG_REF_CALC, "MFC band index: %d, using %d dB atten override", static_cast<int>(bandIndex),
                    static_cast<int>(atten));
        } else {
            KVX_LOG(LOG_REF_CALC, "MFC band index: %d, using %d dB atten", static_cast<int>(bandIndex),
                    static_cast<int>(atten));
        }
        // Only the applying plan tells the instrument; a plan-only run writes nothing shared.
        if (found && mode == PlanMode::Apply && atten != m_mfcBandAtten) {
            m_rf.WriteScratchPadU16(scratch::kMfcBandAtten, static_cast<std::uint16_t>(atten));
            m_mfcBandAtten = static_cast<std::uint8_t>(atten);
        }
        // The band attenuation goes into the 1 dB-step attenuator, and the mixer level drops with
        // it, so the IF stage makes it up. With 3 dB, a gain of -5 becomes -8 and totalGainNeeded
        // rises by 3.
        if (atten != 0) {
            rfGain -= atten;
            refAtMixer -= atten;
            KVX_LOG(LOG_REF_CALC, "refAtMixer(%1.0f) lowered by %d dB", refAtMixer, static_cast<int>(atten));
        }
    }

    // 13, 14. The 1 dB-step attenuator takes what is left.
    if (rfGain < lim.MinRF1dBAttenSetting) {
        KVX_LOG(LOG_REF_CALC, "Remaining RF gain exceeds max attenuator setting, %1.0f", rfGain);
        rfGain = lim.MinRF1dBAttenSetting;
    }
    newSetting.RF1dBAttenSetting = gainPlanNegate(rfGain);
    KVX_LOG(LOG_REF_CALC, "newSetting.RF1dBAttenSetting(%1.0f) = rfGain(%1.0f)", rfGain, rfGain);

    // 15. IF defaults; the tests run in order and the last that holds wins.
    const bool revisedIF = revision >= kGainPlanRevisedIFRevision;
    // The attenuator and VGA defaults of every variant add up to -5 dB (-17 + 12, -21 + 16, -23 +
    // 18, -25 + 20), so a variant shifts gain between the two stages without changing the sum. A
    // changed pair should keep that sum, or all planned levels move.
    double defaultGainIFAtten = -17.0, defaultGainIFVGA = 12.0;
    // Ceilings of the first and the second pass. In the standard setup the VGA may go from 17 to
    // 20 dB in the second pass; the variants hold both passes at their default VGA gain.
    double vgaCeiling1 = 17.0, vgaCeiling2 = 20.0;
    if (LogOption(OPT_PROTOTYPE_IF2_SETTINGS_VGA16)) {
        defaultGainIFAtten = -21.0, defaultGainIFVGA = 16.0;
        vgaCeiling1 = vgaCeiling2 = 16.0;
    }
    if (LogOption(OPT_PROTOTYPE_IF2_SETTINGS_VGA18)) {
        defaultGainIFAtten = -23.0, defaultGainIFVGA = 18.0;
        vgaCeiling1 = vgaCeiling2 = 18.0;
    }
    if (LogOption(OPT_PROTOTYPE_IF2_SETTINGS_VGA20) || revisedIF) {
        defaultGainIFAtten = -25.0, defaultGainIFVGA = 20.0;
        vgaCeiling1 = vgaCeiling2 = 20.0;
    }

    // 16. The LF path's IF settings are fixed.
    if (lfPath) {
        newSetting.IFAttenSetting = gp::kLFPathIFAtten;
        newSetting.IFVGASetting = gp::kLFPathIFVGA;
        return 0;
    }

    // 17. RF path.
    KVX_LOG(LOG_REF_CALC, "RF Path Calculations");
    // Positive when the signal leaves the mixer too weak for the ADC target. The IF attenuator is
    // asked to cover it first: 4 dB needed turns the default -17 into -13, that is 13 dB of
    // attenuation.
    const double totalGainNeeded = targetPowerAtADC - refAtMixer;
    KVX_LOG(LOG_REF_CALC, "totalGainNeeded(%1.0f) = targetPowerAtADC(%1.0f) - refAtMixer(%1.0f)", totalGainNeeded,
            targetPowerAtADC, refAtMixer);
    double targetGainIFAtten = defaultGainIFAtten + totalGainNeeded;
    KVX_LOG(LOG_REF_CALC, "targetGainIFAtten(%1.0f) = defaultGainIFAtten(%1.0f) + totalGainNeeded(%1.0f);",
            targetGainIFAtten, defaultGainIFAtten, totalGainNeeded);

    // 18. Low centre frequencies.
    if (cf <= gp::kLowIFSpecialFreq) {
        // The generator's state as GetTgEnable keeps it, without its hardware read-back (which
        // writes the record): the plan-only mode runs on other threads.
        if (m_tgState.Enabled != 0 && m_hwLimits.TgInstalled != 0) {
            targetGainIFAtten = std::min(targetGainIFAtten, gp::kLowIFTgCeiling);
            KVX_LOG(LOG_REF_CALC, "Special case for cf <= 40MHz: targetGainIFAtten(%1.0f) <= -18", targetGainIFAtten);
        } else {
            KVX_LOG(LOG_REF_CALC, "Special case for cf <= 40MHz: targetGainIFAtten(%1.0f) -= 10", targetGainIFAtten);
            targetGainIFAtten -= gp::kLowIFOffset;
        }
    }

    // 19. IF attenuator ceilings.
    KVX_LOG(LOG_REF_CALC, "maxIFAttenSetting(%1.0f) = _hwLimits.MaxIFAttenSetting(%1.0f);", lim.MaxIFAttenSetting,
            lim.MaxIFAttenSetting);
    // The first-pass ceiling of -3 keeps 3 dB of attenuation in place until the VGA has been
    // raised; the second pass may open the attenuator fully.
    double attenCeiling1 = (LogOption(kGainPlanPrototypeIFOptions) || revisedIF) ? 0.0 : -3.0;
    double attenCeiling2 = 0.0;
    bool restricted = false;
    for (const gp::IFRestriction& row : gp::kIFRestrictions) {
        // A range excludes its lower and includes its upper end, and the first row that fits
        // decides. It replaces both ceilings, so the second pass cannot get around the
        // restriction.
        if (cf > row.above && cf <= row.upTo) {
            attenCeiling1 = attenCeiling2 = row.ceiling;
            restricted = true;
            KVX_LOG(LOG_REF_CALC, "maxIFAttenSetting restricted to %1.0f at cf: %1.0f MHz", row.ceiling,
                    cf / kGainPlanMHz);
            break;
        }
    }

    // 20. First pass.
    double gainIFAtten =
        std::min(std::max(gp::RoundHalfAway(targetGainIFAtten), lim.MinIFAttenSetting), attenCeiling1);
    KVX_LOG(LOG_REF_CALC,
            "gainIFAtten(%1.0f) = (std::min)((std::max)(std::round(targetGainIFAtten(%1.0f)), "
            "_hwLimits.MinIFAttenSetting(%1.0f)), %1.0f);",
            gainIFAtten, targetGainIFAtten, lim.MinIFAttenSetting, attenCeiling1);
    // Holds what the limits and the rounding left over, and the VGA takes it. Standard setup, 20
    // dB needed: the target is -17 + 20 = 3, the ceiling holds the attenuator at -3, 6 dB remain,
    // and the VGA is asked for 12 + 6 = 18. A remainder below zero, from the attenuator's lower
    // limit or from rounding, lowers the VGA in the same way.
    double remainingGainIFAtten = targetGainIFAtten - gainIFAtten;
    KVX_LOG(LOG_REF_CALC, "remainingGainIFAtten(%1.0f) = targetGainIFAtten(%1.0f) - gainIFAtten(%1.0f);",
            remainingGainIFAtten, targetGainIFAtten, gainIFAtten);
    KVX_LOG(LOG_REF_CALC, "newSetting.IFAttenSetting(%1.0f) = -gainIFAtten(%1.0f);", gainPlanNegate(gainIFAtten), gainIFAtten);
    double targetGainIFVGA = defaultGainIFVGA + remainingGainIFAtten;
    KVX_LOG(LOG_REF_CALC, "targetGainIFVGA(%1.0f) = defaultGainIFVGA(%1.0f) + remainingGainIFAtten(%1.0f)",
            targetGainIFVGA, defaultGainIFVGA, remainingGainIFAtten);
    // Both ceilings drop by the same amount, so the second pass cannot win back what VNA mode
    // gives up on this board revision.
    if (revision == gp::kVnaVgaLimitedRevision && m_vnaMode) {
        vgaCeiling1 -= gp::kVnaVgaReduction;
        vgaCeiling2 -= gp::kVnaVgaReduction;
    }
    double gainIFVGA = std::min(std::max(gp::RoundHalfAway(targetGainIFVGA), lim.MinIFVGASetting), vgaCeiling1);
    KVX_LOG(LOG_REF_CALC,
            "gainIFVGA(%1.0f) = (std::min)((std::max)(std::round(targetGainIFVGA(%1.0f)), "
            "_hwLimits.MinIFVGASetting(%1.0f)), %1.0f);",
            gainIFVGA, targetGainIFVGA, lim.MinIFVGASetting, vgaCeiling1);
    // In the 20 dB example the VGA stops at 17 of the 18 asked for, so 1 dB remains for the second
    // pass.
    double gainRemaining = targetGainIFVGA - gainIFVGA;
    KVX_LOG(LOG_REF_CALC, "gainRemaining(%1.0f) = targetGainIFVGA(%1.0f) - gainIFVGA(%1.0f);", gainRemaining,
            targetGainIFVGA, gainIFVGA);

    // 21. Second pass; gain that still remains is given up.
    if (gainRemaining > 0.0) {
        // Continues from the first result. In the 20 dB example the attenuator goes from -3 to -2
        // and the VGA stays at 17, together 15 dB as wanted (-5 + 20). With 26 dB needed, 7
        // remain: the attenuator opens to 0, the VGA is asked for 17 + 4 = 21 and stops at 20, and
        // 1 dB is given up.
        targetGainIFAtten = gainIFAtten + gainRemaining;
        gainIFAtten = std::min(std::max(gp::RoundHalfAway(targetGainIFAtten), lim.MinIFAttenSetting), attenCeiling2);
        KVX_LOG(LOG_REF_CALC,
                "pass 2: gainIFAtten(%1.0f) = (std::min)((std::max)(std::round(targetGainIFAtten(%1.0f)), "
                "_hwLimits.MinIFAttenSetting(%1.0f)), %1.0f);",
                gainIFAtten, targetGainIFAtten, lim.MinIFAttenSetting, attenCeiling2);
        remainingGainIFAtten = targetGainIFAtten - gainIFAtten;
        targetGainIFVGA = gainIFVGA + remainingGainIFAtten;
        gainIFVGA = std::min(std::max(gp::RoundHalfAway(targetGainIFVGA), lim.MinIFVGASetting), vgaCeiling2);
        KVX_LOG(LOG_REF_CALC,
                "pass 2: gainIFVGA(%1.0f) = (std::min)((std::max)(std::round(targetGainIFVGA(%1.0f)), "
                "_hwLimits.MinIFVGASetting(%1.0f)), %1.0f);",
                gainIFVGA, targetGainIFVGA, lim.MinIFVGASetting, vgaCeiling2);
        gainRemaining = targetGainIFVGA - gainIFVGA;
        KVX_LOG(LOG_REF_CALC, "pass 2:  VGA gainRemaining(%1.0f) = targetGainIFVGA(%1.0f) - gainIFVGA(%1.0f);",
                gainRemaining, targetGainIFVGA, gainIFVGA);
    }

    // 22. Restricted VGA, the result, then the engineering overrides.
    if (restricted && gainIFVGA > defaultGainIFVGA) {
        gainIFVGA = defaultGainIFVGA;
        KVX_LOG(LOG_REF_CALC, "VGA restricted to %1.0f at cf: %1.0f MHz", gainIFVGA, cf / kGainPlanMHz);
    }
    newSetting.IFAttenSetting = gainPlanNegate(gainIFAtten);
    newSetting.IFVGASetting = gainIFVGA;
    KVX_LOG(LOG_REF_CALC, "FINAL newSetting.IFAttenSetting(%1.0f) = -gainIFAtten(%1.0f);", newSetting.IFAttenSetting,
            gainIFAtten);
    KVX_LOG(LOG_REF_CALC, "FINAL newSetting.IFVGASetting(%1.0f) = gainIFVGA(%1.0f);", newSetting.IFVGASetting,
            gainIFVGA);
    double ruleAtten = 0.0, ruleVga = 0.0;
    // A matching row replaces both settings with its own values, after all the ceilings above, so
    // the limits worked out in steps 19 to 22 do not apply to it.
    if (m_gainOverrides.Lookup(cf, refLevel, totalRfAtten, preamp, &ruleAtten, &ruleVga)) {
        newSetting.IFAttenSetting = ruleAtten;
        newSetting.IFVGASetting = ruleVga;
    }
    // Run last, so a value written here wins over both the plan and the table row.
    if (LogOption(OPT_USE_IF_OVERRIDES)) {
        m_ifOverrides.GetIFOverride("atten", cf, &newSetting.IFAttenSetting);
        m_ifOverrides.GetIFOverride("vga", cf, &newSetting.IFVGASetting);
    }
    return 0;
}

// Finds the tuning for the frequency, plans on it, then lays the configuration file's overrides on
// the result. When there is no tuning the error is returned before out is touched, so a caller's
// earlier settings survive.
Status cHW500::ComputeRefLevelSettings(double refLevel, double centerFreq, RefLevelSettings& out, PlanMode mode)
{
    CenterFreqSettings tuning {};
    if (const Status st = GetCenterFreqSettings(centerFreq, &tuning); st != 0) {
        KVX_LOG(LOG_ERROR, "cHW500::ComputeRefLevelSettings() - no tuning for %1.6f MHz, not planned",
                centerFreq / kGainPlanMHz);
        return st;
    }
    out.RefLevel = refLevel;
    GetRefLevelSettings(refLevel, tuning, out, mode);

    if (HwConfigFile == nullptr)
        return 0;
    // Each override replaces its one field after planning. Nothing is planned again, so forcing
    // the 20 dB attenuator on, for example, leaves the 1 dB-step and IF settings as they were
    // worked out without it.
    HwConfigOverrides o;
    HwConfigFile->GetOverrides(o);
    if (o.Atten20dBSet)
        out.RF20dBAttenSetting = o.Atten20dB ? 1 : 0;
    if (o.PreampSet)
        out.PreampEnable = o.Preamp ? 1 : 0;
    if (o.MEAmpSet)
        out.MEAmpEnable = o.MEAmp ? 1 : 0;
    if (o.RFAttenSet)
        out.RF1dBAttenSetting = o.RFAtten;
    if (o.MFC10dBAttenSet)
        out.MFC10dBAttenSetting = o.MFC10dBAtten ? 1 : 0;
    if (o.IFVGASet)
        out.IFVGASetting = o.IFVGA;
    // The file holds a number here but the setting is a switch: a value above 0 turns it on.
    if (o.LFVGASet)
        out.LFVGASetting = o.LFVGA > 0.0 ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Applying

Status cHW500::SetReferenceLevel(double refLevel)
{
    // Refreshed before planning, because ComputeRefLevelSettings reads the overrides from this
    // object.
    if (HwConfigFile != nullptr)
        HwConfigFile->Update();

    // Planned on whole megahertz, never below 1 MHz.
    const double cf = std::max(gp::RoundHalfUp(m_freqSettings.CenterFreq / kGainPlanMHz) * kGainPlanMHz,
                               gp::kLeastPlanningFreq);
    // Apply mode lets the planner send the converter band attenuation itself; the other settings
    // are written below. On an error the function returns before those writes and before the dump.
    const Status status = ComputeRefLevelSettings(refLevel, cf, m_refLevelSettings, PlanMode::Apply);
    if (status != 0)
        return status;

    // cur is the new plan and prev the record of what was applied before; the steps below compare
    // them field by field.
    const RefLevelSettings& cur = m_refLevelSettings;
    RefLevelSettings& prev = m_appliedGain;
    const bool force = m_forceUpdate;

    KVX_LOG(LOG_REF_CALC, "Current PreampEnable = %d, Prev PreampEnable = %d", cur.PreampEnable, prev.PreampEnable);
    // The path switch has three positions: 0 through the preamplifier, 1 straight through, 2
    // through the 20 dB attenuator. When the preamplifier goes off while the attenuator comes on,
    // the switch is left alone here and the next step sets it to 2.
    SetIfChanged(cur.PreampEnable, prev.PreampEnable, [&](std::uint8_t v) {
        // The converter's path switch follows the preamplifier first (0: through the preamp).
        if (v != 0)
            m_rf.SetMFC20dBThruPreampPath(0);
        else if (cur.RF20dBAttenSetting == 0)
            m_rf.SetMFC20dBThruPreampPath(1);
        m_rf.SetPreampEnable(v != 0);
        m_rf.SetPreampSelect(v != 0);
    });

    KVX_LOG(LOG_REF_CALC, "Current RF20dBAttenSetting = %d, Prev RF20dBAttenSetting = %d", cur.RF20dBAttenSetting,
            prev.RF20dBAttenSetting);
    // The counterpart of the step above. When the attenuator goes off because the preamplifier
    // came on, the switch already stands at 0 and must stay there, so 1 is set only with the
    // preamplifier off.
    SetIfChanged(cur.RF20dBAttenSetting, prev.RF20dBAttenSetting, [&](std::uint8_t v) {
        if (v != 0)
            m_rf.SetMFC20dBThruPreampPath(2);
        else if (cur.PreampEnable == 0)
            m_rf.SetMFC20dBThruPreampPath(1);
        m_rf.Set20dBAttenSelect(v != 0);
    });

    KVX_LOG(LOG_REF_CALC, "Current RF1dBAttenSetting = %1.0f, Prev RF1dBAttenSetting = %1.0f", cur.RF1dBAttenSetting,
            prev.RF1dBAttenSetting);
    SetIfChanged(cur.RF1dBAttenSetting, prev.RF1dBAttenSetting, [&](double v) {
        // The same level goes to both attenuator objects the RF control may offer; an absent one
        // is skipped.
        if (iAttenuator* a = m_rf.GetRF1dBAttenuator(); a != nullptr) {
            // The driver skips a level it believes set; its address form is the forced write.
            if (force)
                a->SetAttenuation(v, 0);
            else
                a->SetAttenuation(v);
        }
        if (iAttenuator* a = m_rf.GetRFAttenuator(); a != nullptr)
            a->SetAttenuation(v, 0);
    });

    // Newer boards are not written, as the planner only ever clears these two fields for them.
    if (m_hwLimits.BoardRevision < kGainPlanMEAmpRevisionLimit) {
        KVX_LOG(LOG_REF_CALC, "Current MEAmpEnable = %d, Prev MEAmpEnable = %d", cur.MEAmpEnable, prev.MEAmpEnable);
        SetIfChanged(cur.MEAmpEnable, prev.MEAmpEnable, [&](std::uint8_t v) { m_rf.SetMEAmpEnable(v != 0); });
        KVX_LOG(LOG_REF_CALC, "Current MEAmpSelect = %d, Prev MEAmpSelect = %d", cur.MEAmpSelect, prev.MEAmpSelect);
        SetIfChanged(cur.MEAmpSelect, prev.MEAmpSelect, [&](std::uint8_t v) { m_rf.SetMEAmpSelect(v != 0); });
    }

    // The 10 dB attenuator belongs to the converter, so without one its setting is not sent.
    if (m_hwLimits.MFCInstalled != 0) {
        KVX_LOG(LOG_REF_CALC, "Current MFC10dBAttenSetting = %d, Prev MFC10dBAttenSetting = %d",
                cur.MFC10dBAttenSetting, prev.MFC10dBAttenSetting);
        SetIfChanged(cur.MFC10dBAttenSetting, prev.MFC10dBAttenSetting,
                     [&](std::uint8_t v) { m_rf.SetMFC10dBEnable(v != 0, false); });
    }

    KVX_LOG(LOG_REF_CALC, "Current IFAttenSetting = %1.0f, Prev IFAttenSetting = %1.0f", cur.IFAttenSetting,
            prev.IFAttenSetting);
    SetIfChanged(cur.IFAttenSetting, prev.IFAttenSetting, [&](double v) {
        if (iAttenuator* a = m_rf.GetIFAttenuator(); a != nullptr)
            a->SetAttenuation(v);
    });

    KVX_LOG(LOG_REF_CALC, "Current IFVGASetting = %1.0f, Prev IFVGASetting = %1.0f", cur.IFVGASetting,
            prev.IFVGASetting);
    SetIfChanged(cur.IFVGASetting, prev.IFVGASetting, [&](double v) {
        if (iGain* g = m_rf.GetIFGain(); g != nullptr)
            g->SetGain(v);
    });

    KVX_LOG(LOG_REF_CALC, "Current RefLevel = %1.0f, Prev RefLevel = %1.0f", cur.RefLevel, prev.RefLevel);
    // Written after the gain stages, so the scratch cell gets the new reference level once they
    // have been set.
    SetIfChanged(cur.RefLevel, prev.RefLevel,
                 [&](double v) { m_rf.WriteScratchPadDouble(scratch::kRefLevel, v); });

    // Reached only after a successful plan and its writes, so a failed plan leaves no dump.
    DumpSettingsIfRequested();
    return status;
}

}  // namespace KVX500_API
