/*
 * Owns the calibration tables of one instrument, loads them on construction and turns them into a
 * gain correction for the present tuning. Loading follows a fixed sequence, because the gain
 * normalization table supplies alignment values, headrooms and the stop temperature used to
 * correct the 10 dB table at the end. Two reports walk the tables this hardware is expected to
 * have: one names those not in force, the other gives a version text for each. The path gain
 * calculation takes the current frequency and reference level settings, adds up the gains of the
 * stages in use and returns the alignment difference minus that sum.
 */
#include "family500/calconst/CalibrationConstants500.hpp"

#include <cmath>
#include <string>

#include "common/calkit/report_text.hpp"
#include "common/chw.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "family500/hw/cHW500.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using namespace KVX_API;

namespace {

// Maximum frequency above which the high-band phase table is expected.
constexpr double kCalConsts500HighPhaseAboveHz = 4.0e9;

}  // namespace

CalibrationConstants500::CalibrationConstants500(FamilyContext500& familyContext, DataManagerBase& dataManager,
                                                 cHW& hwRef)
    : CalibrationBaseConstants(dataManager),
      context(familyContext),
      hw(hwRef),
      rfPathIFVGA(dataManager, hwRef),
      rfPathIFAtten(dataManager, hwRef),
      refOsc(dataManager, hwRef),
      rf1dB(dataManager, hwRef),
      rf20dB(dataManager, hwRef),
      rf10dB(dataManager, hwRef),
      ifChanResp(dataManager, hwRef),
      rfChanResp(dataManager, hwRef),
      lfPathGain(dataManager, hwRef),
      rfPathGainNorm(dataManager, hwRef),
      prbsNorm(dataManager, hwRef),
      highPhase(dataManager, hwRef),
      tgFlatness(dataManager, hwRef),
      lo1Vco(dataManager, hwRef),
      tgVco(dataManager, hwRef),
      vnaOnePort(dataManager, hwRef),
      lo1OutputPower(dataManager, hwRef),
      lo1MFCOutputPower(dataManager, hwRef),
      lo1VcoFreqOverride(dataManager, hwRef)
{
    // Every table is loaded whatever the others did; each failure shows in the reports.
    auto load = [](CalibConstantBase& k) { return k.LoadFromDevice(); };
    // The comma fold runs left to right, so the tables load in the order they are listed. The
    // statuses are dropped here; the reports later ask each table for its state.
    auto loadEach = [&load](auto&... k) { ((void)load(k), ...); };
    loadEach(refOsc, rf1dB, rf20dB, rf10dB, rfPathIFVGA, rfPathIFAtten, ifChanResp, rfChanResp, lfPathGain);

    // The alignment values and headrooms the factory measured; without the file the
    // alignment table stays empty and the headrooms keep their defaults.
    const bool gainNormRead = load(rfPathGainNorm) == noError;
    // This must stay in the constructor body: building each constant member empties the shared
    // alignment table, so values set earlier would be lost.
    if (gainNormRead) {
        const bool selected = rfPathGainNorm.GetPreampState();
        // Both preamp states are walked and the selection found before is put back after the loop.
        // A frequency present in both keeps the value of the preamp-on pass, since
        // SetAlignmentValue overwrites a match.
        for (const bool preamp : {false, true}) {
            (void)rfPathGainNorm.SetPreampState(preamp);
            for (std::int32_t i = 0; i < RFPathGainNormCalibConstant::kNormPoints; ++i) {
                double freq = 0.0;
                float pmExtCw = 0.0f, adcRef = 0.0f, adc = 0.0f;
                if (rfPathGainNorm.GetCalibData(i, &freq, &pmExtCw, &adcRef, &adc) == noError)
                    (void)CalibConstantBase::SetAlignmentValue(freq, pmExtCw);
            }
        }
        (void)rfPathGainNorm.SetPreampState(selected);
        float lf = 0.0f, rf = 0.0f;
        // Both headrooms are replaced together or not at all; when the call fails, the defaults
        // stay.
        if (rfPathGainNorm.GetHeadroom(&lf, &rf) == noError) {
            SetLFPathHeadroom(lf);
            SetRFPathHeadroom(rf);
        }
    }

    // The 10 dB table was loaded in the first group, so its preamp flag is ready for LoadAll
    // below. Its temperature correction comes last and gets a stop temperature of 0.0 when the
    // gain normalization table did not load.
    loadEach(prbsNorm, highPhase, tgFlatness, lo1Vco, tgVco, vnaOnePort, lo1OutputPower, lo1MFCOutputPower,
             lo1VcoFreqOverride);

    (void)mfcAmplitude.LoadAll(dataManager, rf10dB.IsMFCPreampOnCalibrated());
    (void)rf10dB.ApplyTemperatureCorrection(gainNormRead ? rfPathGainNorm.GetStopTemperature() : 0.0,
                                            kRF10dBTempCoefficient);
}

CalibrationConstants500::~CalibrationConstants500() = default;

bool CalibrationConstants500::isExpected(Table t)
{
    // While the capabilities are unknown every table counts as expected, so the reports may name
    // too many tables but hide none.
    const HardwareCapabilities* caps = hw.GetHardwareCapabilities();
    if (caps == nullptr)
        return true;
    switch (t) {
    // The three LO1 limits differ in kind. Revision 9 with the MFC expects the first two tables,
    // revision 9 without it only the first. Revision 10 also expects only the first, as the
    // override table needs a revision above 10.
    case Table::Lo1OutputPower:
        return caps->BoardRevision >= 7;
    case Table::Lo1MFCOutputPower:
        return caps->MFCInstalled != 0 && caps->BoardRevision == 9;
    case Table::Lo1VcoFreqOverride:
        return caps->BoardRevision > 10;
    case Table::RF10dB:
    case Table::MfcAmplitude:
        return caps->MFCInstalled != 0;
    case Table::HighPhase:
        // The limit is exclusive: an instrument that ends at exactly 4.0e9 does not expect the
        // table.
        return caps->MaxFreq > kCalConsts500HighPhaseAboveHz;
    case Table::TGFlatness:
    case Table::TgVco:
    case Table::VNAOnePort:
        return caps->TgInstalled != 0;
    default:
        return true;
    }
}

// Null stands for the MFC amplitude table, which is no CalibConstantBase; callers then turn to
// mfcAmplitude. A new enumerator without a case would also end at null and be reported as that
// table, so add its case here.
CalibConstantBase* CalibrationConstants500::constantOf(Table t)
{
    switch (t) {
    case Table::Lo1OutputPower: return &lo1OutputPower;
    case Table::Lo1MFCOutputPower: return &lo1MFCOutputPower;
    case Table::Lo1VcoFreqOverride: return &lo1VcoFreqOverride;
    case Table::Lo1Vco: return &lo1Vco;
    case Table::RefOsc: return &refOsc;
    case Table::RF1dB: return &rf1dB;
    case Table::RF20dB: return &rf20dB;
    case Table::RF10dB: return &rf10dB;
    case Table::MfcAmplitude: return nullptr;
    case Table::IFVGA: return &rfPathIFVGA;
    case Table::IFAtten: return &rfPathIFAtten;
    case Table::IFChanResp: return &ifChanResp;
    case Table::RFChanResp: return &rfChanResp;
    case Table::LFPathGain: return &lfPathGain;
    case Table::RFPathGainNorm: return &rfPathGainNorm;
    case Table::PRBSNorm: return &prbsNorm;
    case Table::HighPhase: return &highPhase;
    case Table::TGFlatness: return &tgFlatness;
    case Table::TgVco: return &tgVco;
    case Table::VNAOnePort: return &vnaOnePort;
    }
    return nullptr;
}

bool CalibrationConstants500::inForce(Table t)
{
    CalibConstantBase* k = constantOf(t);
    return k != nullptr ? k->IsEnabled() : mfcAmplitude.IsLoaded();
}

Status CalibrationConstants500::GetCalibConstantFilesErrorString(char* text, std::int32_t size)
{
    if (text == nullptr || size < 1)
        return errorParameter;
    // Emptied before anything else, so simulation mode returns success with an empty report.
    text[0] = '\0';
    if (dataManager.GetSimulationMode() == 1)
        return noError;
    // The array fixes the order of the report's lines. A table left out of it would not be
    // reported, whatever its state.
    static constexpr Table kOrder[] = {
        Table::Lo1OutputPower, Table::Lo1MFCOutputPower, Table::Lo1VcoFreqOverride, Table::Lo1Vco,
        Table::RefOsc,         Table::RF1dB,             Table::RF20dB,             Table::RF10dB,
        Table::MfcAmplitude,   Table::IFVGA,             Table::IFAtten,            Table::IFChanResp,
        Table::RFChanResp,     Table::LFPathGain,        Table::RFPathGainNorm,     Table::PRBSNorm,
        Table::HighPhase,      Table::TGFlatness,        Table::TgVco,              Table::VNAOnePort};
    std::string report;
    for (const Table t : kOrder) {
        // Without a tracking generator, for example, the TG flatness table is skipped although its
        // load may have failed.
        if (!isExpected(t) || inForce(t))
            continue;
        const CalibConstantBase* k = constantOf(t);
        report.append(k != nullptr ? k->GetDescription() : MfcAmplitudeCalibConstant::kDescription).append("\n");
    }
    calkit::CopyReportText(text, size, report);
    return noError;
}

// The caller passes one name and one text buffer for each expected table, of kNameCapacity and
// kVersionCapacity bytes. count is written only on success, so it must not be read after an error.
Status CalibrationConstants500::GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count)
{
    if (names == nullptr || texts == nullptr || count == nullptr)
        return errorParameter;
    static constexpr Table kOrder[] = {
        Table::Lo1OutputPower, Table::Lo1MFCOutputPower, Table::Lo1VcoFreqOverride, Table::Lo1Vco,
        Table::IFVGA,          Table::IFAtten,           Table::RefOsc,             Table::RF1dB,
        Table::RF20dB,         Table::RF10dB,            Table::MfcAmplitude,       Table::IFChanResp,
        Table::RFChanResp,     Table::LFPathGain,        Table::RFPathGainNorm,     Table::PRBSNorm,
        Table::HighPhase,      Table::TGFlatness,        Table::TgVco,              Table::VNAOnePort};
    // Sized for the full list, so n stays within it even when every table is expected. The filter
    // keeps the order of kOrder, and an index here is also the index into names and texts.
    Table expected[std::size(kOrder)];
    std::uint32_t n = 0;
    for (const Table t : kOrder)
        if (isExpected(t))
            expected[n++] = t;
    // Every buffer is checked first, so a short list writes nothing.
    for (std::uint32_t i = 0; i < n; ++i)
        if (names[i] == nullptr || texts[i] == nullptr)
            return errorParameter;
    for (std::uint32_t i = 0; i < n; ++i) {
        const CalibConstantBase* k = constantOf(expected[i]);
        if (k == nullptr) {
            mfcAmplitude.GetFileInfo(names[i], texts[i], kNameCapacity, kVersionCapacity);
            continue;
        }
        std::string version;
        // Three outcomes: a table in force shows its loaded version; one that was read but is not
        // in force shows a text made from the loaded and the expected version; one that was never
        // read shows "MISSING".
        if (inForce(expected[i]))
            version = std::to_string(k->GetLoadedVersion());
        else if (k->IsPresent())
            version = calkit::InvalidVersionText(k->GetLoadedVersion(), k->GetExpectedVersion());
        else
            version = "MISSING";
        calkit::CopyReportText(names[i], kNameCapacity, k->GetDescription());
        calkit::CopyReportText(texts[i], kVersionCapacity, version);
    }
    *count = n;
    return noError;
}

double CalibrationConstants500::GetPathGainNormalization()
{
    // This return comes before the configuration overrides, so a fixed total path gain has no
    // effect in these two cases either.
    if (LogOption(OPT_BYPASS_CW_ADJUST) || dataManager.IsCalibrationInProgress())
        return 0.0;
    // The settings are copied over value-initialized defaults, so the calculation still runs when
    // the hardware has no current settings to give.
    CenterFreqSettings tuning {};
    if (const CenterFreqSettings* t = hw.GetCurrentFreqSettings())
        tuning = *t;
    RefLevelSettings gains {};
    if (const RefLevelSettings* g = hw.GetCurrentRefLevelSettings())
        gains = *g;
    const bool lfPath = tuning.LFPath != 0, preamp = gains.PreampEnable != 0;
    // Only a setting of exactly 1 means the pad is in the path; any other value counts as out.
    const bool using20 = gains.RF20dBAttenSetting == 1, using10 = gains.MFC10dBAttenSetting == 1;
    const double atten = gains.RF1dBAttenSetting;

    double alignDiff = rfPathGainNorm.GetAlignmentDifference(preamp, lfPath ? 0 : 1);
    // With an external LO1 the table's difference is replaced, not added to. A missing context
    // gives 0.0.
    if (LogOption(OPT_USE_EXTERNAL_LO1))
        alignDiff = context.hw != nullptr ? context.hw->GetExternalLO1CalOffset() : 0.0;
    KVX_LOG(LOG_APPLY_CAL, "PathGainNorm(LF=%d) = %1.3f dB", lfPath ? 1 : 0, alignDiff);
    HwConfigOverrides overrides;
    if (hw.HwConfigFile != nullptr)
        hw.HwConfigFile->GetOverrides(overrides);
    // Acts only when the override is both given and false. It comes after the external LO1 choice,
    // so it clears that offset as well.
    if (overrides.ApplyGainNormSet && !overrides.ApplyGainNorm)
        alignDiff = 0.0;

    // Rounds the tuned frequency to whole MHz: 1234567890 Hz becomes 1234.56789, plus 0.5 and
    // truncated 1235, so cf is 1.235e9. The RF tables below are asked with cf.
    const double cf = std::trunc(tuning.TunedCenterFreq * 1e-6 + 0.5) * 1e6;
    KVX_LOG(LOG_APPLY_CAL, "CF: %1.6f MHz,  Tuned CF: %1.6f MHz,  Rounded CF: %1.6f MHz", tuning.CenterFreq * 1e-6,
            tuning.TunedCenterFreq * 1e-6, cf * 1e-6);

    double result = 0.0;
    if (lfPath) {
        // The LF path uses the requested center frequency as it is, neither the tuned nor the
        // rounded one.
        const double freq = tuning.CenterFreq;
        const double g1 = lfPathGain.RFAttn1_dB(preamp, static_cast<float>(atten), freq);
        KVX_LOG(LOG_APPLY_CAL, "LF1dB(preamp=%d, att=%1.0f, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0, atten,
                freq * 1e-6, g1);
        // A pad that is out adds 0.0 without a table lookup; the 10 dB pad below is treated the
        // same way.
        const double g20 = using20 ? lfPathGain.RFAttn20_dB(preamp, true, freq) : 0.0;
        KVX_LOG(LOG_APPLY_CAL, "LF20dB(preamp=%d, using 20=%d, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0,
                using20 ? 1 : 0, freq * 1e-6, g20);
        const double g10 = using10 ? lfPathGain.RFAttn10_dB(preamp, true, freq) : 0.0;
        KVX_LOG(LOG_APPLY_CAL, "LF10dB(preamp=%d, using 10=%d, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0,
                using10 ? 1 : 0, freq * 1e-6, g10);
        // With g1 = -10, g20 = 0, g10 = -10 and alignDiff = 0.5 this gives -(-20 - 0.5) = 20.5 dB:
        // loss in the path comes back as a positive correction.
        result = -(g1 + g20 + g10 - alignDiff);
    } else {
        const HardwareCapabilities* caps = hw.GetHardwareCapabilities();
        const bool mfcInstalled = caps != nullptr && caps->MFCInstalled != 0;
        const bool mfcBand = mfcInstalled && hw.IsMFCFilterBand(tuning.FilterBand);
        double mfcGain = 0.0, g1 = 0.0, g20 = 0.0, g10 = 0.0;
        if (mfcBand) {
            // One lookup covers all attenuators here, so a setting of 5 with both pads in asks for
            // 35. g1 and g20 therefore stay 0.0 in this branch; adding them would count the
            // attenuation twice.
            const double totalAtten = atten + (using10 ? 10.0 : 0.0) + (using20 ? 20.0 : 0.0);
            mfcGain = mfcAmplitude.GetAmplitudeCorrection(cf, preamp, totalAtten);
            // The baseline follows the preamp only when the 10 dB table was calibrated with the
            // preamp on; otherwise the preamp-off gain is used.
            g10 = rf10dB.Gain_dB(rf10dB.IsMFCPreampOnCalibrated() && preamp, using10, cf);
            KVX_LOG(LOG_APPLY_CAL,
                    "10dB baseline: %1.3f dB   MFC CF:%1.3f MHz: preamp:%d, rfAtten:%1.0f --> mfcRelativeGain=%1.3f dB",
                    g10, cf * 1e-6, preamp ? 1 : 0, totalAtten, mfcGain);
        } else {
            // With the MFC installed this stage counts even when its pad is out, as using10 is
            // passed on and does not skip the lookup.
            if (mfcInstalled) {
                g10 = rf10dB.Gain_dB(preamp, using10, cf);
                KVX_LOG(LOG_APPLY_CAL, "RF10dB(preamp=%d, using 10=%d, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0,
                        using10 ? 1 : 0, cf * 1e-6, g10);
            }
            // With the MFC installed, an attenuation of 0 adds nothing from this table. Without it
            // the table is read at 0 as well.
            if (!mfcInstalled || atten > 0.0) {
                g1 = rf1dB.Gain_dB(preamp, atten, cf);
                KVX_LOG(LOG_APPLY_CAL, "RF1dB(preamp=%d, att=%1.0f, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0, atten,
                        cf * 1e-6, g1);
            }
            if (using20) {
                g20 = rf20dB.Gain_dB(preamp, true, cf);
                KVX_LOG(LOG_APPLY_CAL, "RF20dB(preamp=%d, using 20=%d, cf=%1.3f MHz)=%1.3f dB", preamp ? 1 : 0, 1,
                        cf * 1e-6, g20);
            }
        }
        // The IF stages enter the sum on the RF path only, in the MFC band and outside it; the LF
        // result has no such terms.
        const double gVGA = rfPathIFVGA.GetRelativeGain(gains.IFVGASetting);
        const double gAtt = rfPathIFAtten.GetRelativeGain(gains.IFAttenSetting);
        KVX_LOG(LOG_APPLY_CAL, "IFVGA(%1.1f)=%1.3f dB   IFATTN(%1.1f)=%1.3f dB", gains.IFVGASetting, gVGA,
                gains.IFAttenSetting, gAtt);
        // With g1 = -5, g10 = 1, gVGA = 2, gAtt = -3, the other gains 0 and alignDiff = 0.5 the
        // sum is -5, and the result -(-5 - 0.5) = 5.5 dB.
        result = -(mfcGain + g1 + g20 + g10 + gVGA + gAtt - alignDiff);
    }
    KVX_LOG(LOG_APPLY_CAL, "totalPathGain = %1.3f dB", result);
    // Replaces the computed value altogether. It follows the log line, so the log shows the
    // computed gain even when another one is returned.
    if (overrides.TotalPathGainSet)
        result = overrides.TotalPathGain;
    return result;
}

Status CalibrationConstants500::GetTGFlatnessGain(double freq, double level, int* reg6, int* att, int* dac)
{
    return tgFlatness.Gain_dB(freq, level, reg6, att, dac);
}

void CalibrationConstants500::SetRFPathHeadroom(double dB)
{
    // Logged before the assignment, because the line shows the old value next to the new one.
    KVX_LOG(LOG_REF_CALC, "Updating RF Path headroom from %1.2f dB to %1.2f dB", rfHeadroom, dB);
    rfHeadroom = dB;
}

void CalibrationConstants500::SetLFPathHeadroom(double dB)
{
    KVX_LOG(LOG_REF_CALC, "Updating LF Path headroom from %1.2f dB to %1.2f dB", lfHeadroom, dB);
    lfHeadroom = dB;
}

double CalibrationConstants500::GetPathHeadroom(bool lfPath) { return lfPath ? lfHeadroom : rfHeadroom; }

}  // namespace KVX500_API
