/*
 * Holds the family's calibration constants, loads them from the instrument and combines them into
 * one correction for the current tuning and gain setting. LoadAll first puts every constant back
 * to its nominal contents and then reads the blocks, so a failed read leaves usable values behind.
 * The two report methods tell which constants did load, and GetPathGainNormalization adds up the
 * gains of the path in use.
 */
#include "family300/calconst/CalibrationConstants300.hpp"

#include <string>

#include "common/calkit/report_text.hpp"
#include "common/chw.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "family300/hw/cHW300.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

using KVX_API::calkit::CopyReportText;

// Only a version newer than expected is reported as invalid; with 3 expected, a loaded 4 gives the
// invalid text and a loaded 2 gives plain "2".
std::string versionText(const CalibConstantBase& k)
{
    const std::int32_t loadedVersion = k.GetLoadedVersion(), expected = k.GetExpectedVersion();
    if (loadedVersion > expected)
        return KVX_API::calkit::InvalidVersionText(loadedVersion, expected);
    return std::to_string(loadedVersion);
}

}  // namespace

CalibrationConstants300::CalibrationConstants300(FamilyContext300& context, DataManagerBase& dataManager,
                                                 cUSBControlBase* usb)
    : CalibrationBaseConstants(dataManager),
      hw(context.hw),
      rfPathGain(hw, usb),
      rfPathIFVGA(hw, usb),
      refOsc(hw, usb),
      rfPathRFAtten(hw, usb),
      ifChanResp(hw, usb),
      lfPathGain(hw, usb),
      rfPathGainNorm(hw, usb),
      ifChanRespNorm(hw, usb)
{}

CalibrationConstants300::~CalibrationConstants300() = default;

// The result is that of the IF response normalisation alone, the last constant loaded. The other
// failures reach only the log and each constant's loaded state, so noError does not mean that
// everything was loaded.
Status CalibrationConstants300::LoadAll(bool importDebugFileWhenMissing)
{
    refOsc.Reset();
    rfPathRFAtten.Reset();
    rfPathIFVGA.Reset();
    rfPathGain.Reset();
    ifChanResp.Reset();
    lfPathGain.Reset();
    rfPathGainNorm.ResetToBandPlan();
    ifChanRespNorm.Reset();

    auto load = [importDebugFileWhenMissing](CalibConstantBase& k) {
        Status st = k.LoadFromDevice();
        // The fallback imports the debug file and writes it to the device, so that a later load
        // finds it in the block. The status is then that of the write: a file that was imported
        // but could not be stored is still logged as not loaded.
        if (st != noError && importDebugFileWhenMissing) {
            st = k.ImportDebugFile();
            if (st == noError)
                st = k.StoreToDevice();
        }
        if (st != noError)
            KVX_LOG(LOG_TRACE, "CalibrationConstants300::LoadAll: %s not loaded (%d)", k.GetDescription(), st);
        return st;
    };
    CalibConstantBase* const first[] = {&refOsc, &rfPathRFAtten, &rfPathIFVGA, &rfPathGain, &ifChanResp, &lfPathGain};
    for (CalibConstantBase* k : first)
        (void)load(*k);
    // The gain tables were measured at the reference oscillator's calibration temperature.
    double calTemperature = 0.0;
    // This has to follow the load of the reference oscillator constant. If it has no temperature
    // to give, the gain normalisation keeps the one from its reset.
    if (refOsc.GetCalTemperature(&calTemperature) == noError)
        rfPathGainNorm.SetCalTemperature(calTemperature);
    // Block 7 stays at its reset contents until a calibration run fills it.
    return load(ifChanRespNorm);
}

// Lists the unusable constants one per line. The return value is noError even when the list is not
// empty, so the caller has to look at the text; in simulation mode 1 it stays empty.
Status CalibrationConstants300::GetCalibConstantFilesErrorString(char* text, std::int32_t capacity)
{
    if (text == nullptr || capacity < 1)
        return errorParameter;
    text[0] = '\0';
    if (dataManager.GetSimulationMode() == 1)
        return noError;
    std::string report;
    auto add = [&report](const CalibConstantBase& k, bool unusable) {
        if (unusable)
            report.append(k.GetDescription()).append("\n");
    };
    add(refOsc, !refOsc.IsLoaded());
    add(rfPathRFAtten, !rfPathRFAtten.IsLoaded());
    add(rfPathIFVGA, !rfPathIFVGA.IsLoaded());
    // A loaded RF path gain is listed as well once it has been flagged invalid. The RF gain
    // normalisation has no line here because LoadAll does not read it from the device.
    add(rfPathGain, !rfPathGain.IsLoaded() || rfPathGainReportedInvalid != 0);
    add(ifChanResp, !ifChanResp.IsLoaded());
    add(lfPathGain, !lfPathGain.IsLoaded());
    add(ifChanRespNorm, !ifChanRespNorm.IsLoaded());
    CopyReportText(text, capacity, report);
    return noError;
}

// The caller supplies kFileInfoEntries buffers in each array, of kNameCapacity and
// kVersionCapacity characters. All pointers are checked before the first write, so a refused call
// leaves the outputs unchanged.
Status CalibrationConstants300::GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count)
{
    if (names == nullptr || texts == nullptr || count == nullptr)
        return errorParameter;
    for (std::int32_t i = 0; i < kFileInfoEntries; ++i)
        if (names[i] == nullptr || texts[i] == nullptr)
            return errorParameter;
    const CalibConstantBase* const entries[kFileInfoEntries] = {
        &refOsc, &rfPathRFAtten, &rfPathIFVGA, &rfPathGain, &ifChanResp, &lfPathGain, &ifChanRespNorm};
    for (std::int32_t i = 0; i < kFileInfoEntries; ++i) {
        CopyReportText(names[i], kNameCapacity, entries[i]->GetDescription());
        CopyReportText(texts[i], kVersionCapacity, versionText(*entries[i]));
    }
    *count = kFileInfoEntries;
    return noError;
}

// Returns the negated sum of the gains in the path, the amount in dB that undoes them: a path gain
// of 10, an attenuator gain of -20, a VGA gain of 3 and a normalisation of 0.5 sum to -6.5 and
// give 6.5. Without a hardware object the answer is 0.
double CalibrationConstants300::GetPathGainNormalization()
{
    if (hw == nullptr)
        return 0.0;
    CenterFreqSettings tuning {};
    // Without a current tuning the default record stays in use.
    if (const CenterFreqSettings* t = hw->GetCurrentFreqSettings())
        tuning = *t;
    // The 300 hardware object keeps the gains at full precision (the shared record holds
    // the LF VGA setting in a signed byte).
    const RefLevelSettings300 gains = hw->GetCurrentRefLevelSettings300();
    HwConfigOverrides overrides;
    if (hw->HwConfigFile != nullptr)
        hw->HwConfigFile->GetOverrides(overrides);
    const double cf = tuning.CenterFreq;
    double total = 0.0;
    if (tuning.LFPath) {
        const double vgaGain = lfPathGain.GetVGARelativeGain(gains.LFVGASetting);
        const double pathGain = lfPathGain.GetLFPathGain(gains.LFVGASetting, cf);
        total = -(pathGain + vgaGain);
        KVX_LOG(LOG_APPLY_CAL, "LF %1.6f MHz, vgaGain: %1.2f  lfPathGain: %1.2f   totalPathGain: %1.2f", cf / 1e6,
                vgaGain, pathGain, total);
    } else {
        const bool atten = gains.InputAttenEnable != 0, pre = gains.PreampEnable != 0, me = gains.MEAmpEnable != 0;
        // The same three switches select the path gain and, through this index, the matching
        // normalisation, so both always describe one path.
        const std::int32_t path = rfPathGain.GetPathIndex(atten, pre, me);
        const double pathGain = rfPathGain.GetPathGain(atten, pre, me, cf);
        const double rfAttenGain = rfPathRFAtten.GetAttenuatorGain(gains.RFAttenSetting, cf);
        const double ifVGAGain = rfPathIFVGA.GetRelativeGain(gains.IFVGASetting);
        double gainNorm = rfPathGainNorm.GetGainNormalization(cf, path);
        // Only an explicit "off" in the override file drops the normalisation; an absent entry
        // leaves it applied.
        if (overrides.ApplyGainNormSet && !overrides.ApplyGainNorm)
            gainNorm = 0.0;
        total = -(pathGain + rfAttenGain + ifVGAGain + gainNorm);
        KVX_LOG(LOG_APPLY_CAL,
                "RF %1.6f MHz, ifVGAGain: %1.2f  rfAttenGain: %1.2f   rfPathGain: %1.2f, rfPathGainNorm: %1.2f, "
                "totalPathGain: %1.2f",
                cf / 1e6, ifVGAGain, rfAttenGain, pathGain, gainNorm, total);
    }
    // The override replaces the result of either branch and is returned without a change of sign,
    // so it has to be given as a correction and not as a gain. The computed value has been logged
    // by then, so the log shows both.
    if (overrides.TotalPathGainSet) {
        total = overrides.TotalPathGain;
        KVX_LOG(LOG_APPLY_CAL, "force totalPathGain %1.2f", total);
    }
    return total;
}

}  // namespace KVX300_API
