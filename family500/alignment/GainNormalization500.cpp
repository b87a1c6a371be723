// The alignment steps that measure the IF VGA's and IF attenuator's 32 settings and the
// RF path gain at the internal CW sources, hand the results to their constants, and
// keep the optional engineering reports of them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

constexpr int kGainNorm500Steps = IFStepTable::kSteps;
constexpr double kGainNorm500SourceHz = 112e6;
constexpr double kGainNorm500VgaOffset = 7.0;  // dB taken off each VGA reading
constexpr double kGainNorm500AttenOffset = 14.0;  // dB taken off each attenuator reading
// Steps count from 0 and the VGA settings from -11, so step 23 is setting 23 - 11 = 12.
constexpr int kGainNorm500VgaReferenceStep = 23;  // the 12 dB setting
constexpr int kGainNorm500AttenReferenceStep = 17;  // the 17 dB setting
constexpr double kGainNorm500AttenNonLinearity = 18.2;  // dB between the 0 and 17 dB settings
constexpr std::uint32_t kGainNorm500NonLinearityBoard = 3;
constexpr std::size_t kGainNorm500SerialChars = 100;
constexpr const char* kGainNorm500VgaReport = "nj_ifVgaNorm.txt";
constexpr const char* kGainNorm500AttenReport = "nj_ifAttenNorm.txt";
constexpr const char* kGainNorm500GainReport = "nj_gainNorm.txt";

// Numbers of the reports are written alike in every locale.
std::string gainNorm500Fixed(double v, int width, int decimals)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
    return s;
}

std::string gainNorm500Int(int v, int width) { return gainNorm500Fixed(v, width, 0); }

// RF attenuation of an IF sweep: the source's level at the ADC about `nominal` dB below
// full scale, from the RF path's headroom; whole dB within the attenuator's range.
double gainNorm500SweepAtten(double nominal, double headroom)
{
    const double r = std::round(nominal - headroom);
    return std::isfinite(r) ? std::clamp(r, 0.0, 31.0) : 0.0;
}

}  // namespace

// Maps a frequency to the number that SelectNormalizationSource takes: 1 for 10 MHz, 2 for 112
// MHz, and 0 for other frequencies, which is also the number the sweeps select when they finish.
int cCalibration500::NormalizationSourceFor(double freq)
{
    // Written as a negated comparison so that NaN is caught too. It also keeps the value within
    // the range of the 64-bit integer, since converting a larger double would be undefined.
    if (!(std::fabs(freq) < 1e15))
        return 0;
    // The conversion drops the fraction, so 112000000.4 Hz still selects source 2, while
    // 111999999.9 Hz gives 0.
    const auto hz = static_cast<std::int64_t>(freq);
    return hz == 10000000 ? 1 : hz == 112000000 ? 2 : 0;
}

using KVX_API::iTempSense;

// Steps either the IF VGA or the IF attenuator through its 32 settings at the 112 MHz source,
// holding the other one at the value from the calibration info. A failing step doesn't end the
// sweep: the vector gets all 32 entries, the first setup error is kept for the return value, and
// the closing lines that select source 0 and clear the in-progress flag are reached. An early
// return added to the loop would skip them.
Status cCalibration500::measureIFSteps(bool vga, Numa::VecReal32& values)
{
    dataManager.SetCalibrationInProgress(true);
    RFPathIFVGACalibConstant& vgaConst = *m_constants->GetRFPathIFVGA();
    RFPathIFAttenCalibConstant& attenConst = *m_constants->GetRFPathIFAtten();
    IFStepCalibInfo info {};
    if (vga) {
        vgaConst.GetCalibInfo(&info);
        (void)vgaConst.ApplyAlignment();
    } else {
        attenConst.GetCalibInfo(&info);
        (void)attenConst.ApplyAlignment();
    }
    values.Resize(kGainNorm500Steps);
    (void)SelectNormalizationSource(2);
    (void)dataManager.SetCenterFreq(kGainNorm500SourceHz, false, -1.0);
    const double headroom = m_constants->GetPathHeadroom(false);
    // The nominal level is 20 - 12 + 4 = 12 dB for the VGA sweep and 17 + 4 = 21 dB for the
    // attenuator sweep. With 5 dB of headroom this gives 7 and 16 dB of RF attenuation, which then
    // stays the same for the whole sweep.
    const double rfAtten = gainNorm500SweepAtten(vga ? 20.0 - 12.0 + 4.0 : 17.0 + 4.0, headroom);
    Status status = noError;
    for (int i = 0; i < kGainNorm500Steps; ++i) {
        // In the attenuator sweep these stay false; only the VGA constant supplies path settings
        // for each step.
        bool mfc10dB = false, atten20dB = false, preamp = false, meAmp = false;
        if (vga)
            (void)vgaConst.GetPathSettings(i, &mfc10dB, &atten20dB, &preamp, &meAmp);
        const double ifVga = vga ? info.stepSetting[i] : info.ifvga;
        const double ifAtten = vga ? info.ifAtten : info.stepSetting[i];
        const Status st = SetupHwForCalibration(info.span, static_cast<std::uint32_t>(info.samples), mfc10dB, atten20dB,
                                                preamp, meAmp, rfAtten, ifVga, ifAtten, false);
        // Keeps the first error, so later steps can't replace the cause.
        if (st != noError && status == noError)
            status = st;
        const double power = averagedPeakPower(info.averages, status);
        values[static_cast<std::size_t>(i)] =
            static_cast<float>(power - (vga ? kGainNorm500VgaOffset : kGainNorm500AttenOffset));
    }
    (void)SelectNormalizationSource(0);
    dataManager.SetCalibrationInProgress(false);
    return status;
}

Status cCalibration500::MeasureIFVgaSteps(Numa::VecReal32& values) { return measureIFSteps(true, values); }

Status cCalibration500::MeasureIFAttenSteps(Numa::VecReal32& values) { return measureIFSteps(false, values); }

// Measures the path gain at each normalization frequency with the preamp state asked for. The
// state is set on the constant first, and the calibration info and path settings are read after
// it. As in the IF sweeps, an error is remembered while the loop goes on, so the vector has its
// full length even on failure.
Status cCalibration500::MeasureGainNorm(bool preamp, Numa::VecReal32& values)
{
    dataManager.SetCalibrationInProgress(true);
    RFPathGainNormCalibConstant& gain = *m_constants->GetRFPathGainNorm();
    (void)gain.SetPreampState(preamp);
    GainNormCalibInfo info {};
    gain.GetCalibInfo(&info);
    values.Resize(RFPathGainNormCalibConstant::kNormPoints);
    Status status = noError;
    for (int i = 0; i < RFPathGainNormCalibConstant::kNormPoints; ++i) {
        const double f = info.normFreq[i];
        (void)SelectNormalizationSource(NormalizationSourceFor(f));
        (void)dataManager.SetCenterFreq(f, false, -1.0);
        bool mfc10dB = false, atten20dB = false, pa = false, meAmp = false;
        (void)gain.GetPathSettings(i, &mfc10dB, &atten20dB, &pa, &meAmp);
        const Status st = SetupHwForCalibration(info.span, static_cast<std::uint32_t>(info.samples), mfc10dB, atten20dB,
                                                pa, meAmp, info.rfAttn, info.ifvga, info.ifAtten, false);
        if (st != noError && status == noError)
            status = st;
        values[static_cast<std::size_t>(i)] = static_cast<float>(averagedPeakPower(info.averages, status));
    }
    (void)SelectNormalizationSource(0);
    dataManager.SetCalibrationInProgress(false);
    return status;
}

Status cCalibration500::CalRFSPIFVgaNorm_Normalize()
{
    RFPathIFVGACalibConstant& vgaConst = *m_constants->GetRFPathIFVGA();
    Numa::VecReal32 prior(kGainNorm500Steps);
    // The previous gains are read before the sweep, because the sweep calls ApplyAlignment on this
    // same constant and SetNormData later hands it new values. Step i stands for setting i - 11,
    // so the settings run from -11 to 20.
    for (int i = 0; i < kGainNorm500Steps; ++i)
        prior[static_cast<std::size_t>(i)] = static_cast<float>(vgaConst.GetRelativeGain(i - 11));
    Numa::VecReal32 values;
    const Status status = MeasureIFVgaSteps(values);
    // The report is written before the status is checked, so a failed sweep is recorded as well,
    // with its error text.
    if (gainNormReportsOn()) {
        std::string report;
        WriteIFVgaNormReport(report, values, prior, status);
        (void)kvx::platform::appendReport(kvx::platform::nightjarDir() / kGainNorm500VgaReport, report,
                                          kReportMaxBytes);
    }
    // A failed sweep leaves the constants out of force until a later alignment.
    if (status != noError)
        return status;
    return vgaConst.SetNormData(kGainNorm500Steps, values.data());
}

Status cCalibration500::CalRFSPIFAttenNorm_Normalize()
{
    RFPathIFAttenCalibConstant& attenConst = *m_constants->GetRFPathIFAtten();
    Numa::VecReal32 prior(kGainNorm500Steps);
    for (int i = 0; i < kGainNorm500Steps; ++i)
        prior[static_cast<std::size_t>(i)] = static_cast<float>(attenConst.GetRelativeGain(i));
    Numa::VecReal32 values;
    const Status status = MeasureIFAttenSteps(values);
    if (gainNormReportsOn()) {
        std::string report;
        WriteIFAttenNormReport(report, values, prior, status);
        const auto path = kvx::platform::nightjarDir() / kGainNorm500AttenReport;
        const bool written = kvx::platform::appendReport(path, report, kReportMaxBytes);
        const KVX_API::HardwareCapabilities* caps = m_hw.GetHardwareCapabilities();
        // The difference between the 0 dB and 17 dB readings. Readings of -3.0 and -21.5 give
        // 18.5, which is above the 18.2 limit. Both indexes are valid after a failed sweep too,
        // because measureIFSteps sizes the vector before it measures.
        const double spread = static_cast<double>(values[0] - values[kGainNorm500AttenReferenceStep]);
        // The notice sends the user to the report file, so it is shown only if that file was
        // written. It also needs known hardware capabilities and board revision 3 or higher. It
        // has no influence on the returned status or on the values handed over.
        if (written && spread > kGainNorm500AttenNonLinearity && caps != nullptr &&
            caps->BoardRevision >= kGainNorm500NonLinearityBoard)
            kvx::platform::userNotice("Error",
                                      "IF Attenuation non-linearity issue detected.\n\n"
                                      "See file c:\\temp\\_nightjar\\nj_ifAttenNorm.txt\n"
                                      "Observe IF Atten settings 0dB and 17dB.\n"
                                      "Unexpected difference - greater than 18.2");
    }
    if (status != noError)
        return status;
    return attenConst.SetNormData(kGainNorm500Steps, values.data());
}

// Runs the gain measurement with the preamp off and then on. Each result is handed over before the
// next measurement, since SetAlignmentData takes no preamp argument and MeasureGainNorm changes
// the preamp state of the constant. The second pass runs even if the first failed, and the
// returned status is that of the first measurement that failed.
Status cCalibration500::CalRFSPGainNorm500_Normalize()
{
    RFPathGainNormCalibConstant& gain = *m_constants->GetRFPathGainNorm();
    Numa::VecReal32 off, on;
    Status status = MeasureGainNorm(false, off);
    // The hand-overs' own answers are not the step's: the measurements are.
    if (status == noError)
        (void)gain.SetAlignmentData(RFPathGainNormCalibConstant::kNormPoints, off.data());
    Status onStatus = MeasureGainNorm(true, on);
    if (onStatus == noError)
        onStatus = gain.SetAlignmentData(RFPathGainNormCalibConstant::kNormPoints, on.data());
    else if (status == noError)
        status = onStatus;
    if (gainNormReportsOn()) {
        std::string report;
        WriteGainNormReport(report, off, on, onStatus);
        (void)kvx::platform::appendReport(kvx::platform::nightjarDir() / kGainNorm500GainReport, report,
                                          kReportMaxBytes);
    }
    return status;
}

// ---- reports ------------------------------------------------------------------------------------

bool cCalibration500::gainNormReportsOn()
{
    if (KVX_API::LogOption(KVX_API::OPT_DEBUG_FILES))
        return true;
    if (m_hw.HwConfigFile == nullptr)
        return false;
    KVX_API::HwConfigOverrides o;
    m_hw.HwConfigFile->GetOverrides(o);
    return o.DumpGainNorm;
}

// Gives 0.0 when there is no sensor, so a 0.00 in a report doesn't have to be a reading.
double cCalibration500::boardTemperature()
{
    iTempSense* sensor = rfControl.GetTempSensor();
    return sensor != nullptr ? sensor->GetTemperature() : 0.0;
}

// Builds the lines above a report's data: the local time, the device serial number cut to 100
// characters, and on request the board temperature. The line break is added by hand when ctime_r
// fails, so the serial number is on the second line either way.
std::string cCalibration500::reportHeader(bool withTemperature)
{
    std::string text;
    const std::time_t now = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    char when[64] = {};
    if (::ctime_r(&now, when) != nullptr)
        text += when;  // ends in its line break
    else
        text += "\n";
    std::string serial;
    (void)dataManager.GetDeviceSerialNumberString(serial);
    text += serial.substr(0, kGainNorm500SerialChars) + "\n";
    if (withTemperature)
        text += gainNorm500Fixed(boardTemperature(), 0, 2) + " degC\n";
    return text;
}

// Appends a header, the error text if the sweep failed, and one row per step to the caller's
// string.
void cCalibration500::WriteIFVgaNormReport(std::string& report, const Numa::VecReal32& values,
                                           const Numa::VecReal32& prior, Status status)
{
    report += reportHeader(true);
    if (status != noError)
        report += std::string("ERROR! ") + dataManager.GetErrorString(status) + "\n";
    const std::size_t ref = kGainNorm500VgaReferenceStep;
    // The test of ref belongs to the loop condition, so a vector too short to hold the reference
    // step gives no rows instead of a read past its end.
    for (std::size_t i = 0; i < values.GetSize() && i < prior.GetSize() && ref < values.GetSize(); ++i) {
        const double d = static_cast<double>(values[i] - values[ref]);
        // Both sweeps are taken relative to their own reference step before they are compared, so
        // a common shift in level cancels out. If a step is now 3.2 dB above the reference and was
        // 3.0 dB above it before, the delta is 0.2 dB.
        const double dp = d - static_cast<double>(prior[i] - prior[ref]);
        report += "VGA: " + gainNorm500Int(static_cast<int>(i) - 11, 3) +
                  ":   Relative to 12 setting:" + gainNorm500Fixed(d, 8, 3) + " dB    Delta prior:" +
                  gainNorm500Fixed(dp, 8, 3) + " dB    Raw power reading: " +
                  gainNorm500Fixed(static_cast<double>(values[i]), 8, 3) + " dB\n";
    }
}

void cCalibration500::WriteIFAttenNormReport(std::string& report, const Numa::VecReal32& values,
                                             const Numa::VecReal32& prior, Status status)
{
    report += reportHeader(true);
    if (status != noError)
        report += std::string("ERROR! ") + dataManager.GetErrorString(status) + "\n";
    const std::size_t ref = kGainNorm500AttenReferenceStep;
    for (std::size_t i = 0; i < values.GetSize() && i < prior.GetSize() && ref < values.GetSize(); ++i) {
        const double d = static_cast<double>(values[i] - values[ref]);
        // The stored gain is subtracted as it stands here; the reference step is taken off the new
        // readings alone.
        const double dp = d - static_cast<double>(prior[i]);
        report += "IF Atten: " + gainNorm500Int(static_cast<int>(i), 2) + ":   Relative to 17 setting:" +
                  gainNorm500Fixed(d, 8, 3) + " dB    Delta prior:" + gainNorm500Fixed(dp, 8, 3) +
                  " dB    Raw power reading: " + gainNorm500Fixed(static_cast<double>(values[i]), 8, 3) + " dB\n";
    }
}

void cCalibration500::WriteGainNormReport(std::string& report, const Numa::VecReal32& off, const Numa::VecReal32& on,
                                          Status status)
{
    report += reportHeader(false);
    if (status != noError)
        report += std::string("ERROR! ") + dataManager.GetErrorString(status) + "\n";
    GainNormCalibInfo info {};
    m_constants->GetRFPathGainNorm()->GetCalibInfo(&info);
    // Read once before the rows, so the whole table shows the same temperature.
    const double temperature = boardTemperature();
    report += " FREQ(MHz)    PA OFF (dB)     PA ON (dB)    degC\n";
    // A row needs both readings and a frequency, so the loop ends at the shortest of the three.
    // The frequencies are in Hz and printed in whole MHz: 112e6 becomes "112" padded to 5
    // characters.
    for (std::size_t i = 0; i < off.GetSize() && i < on.GetSize() && i < std::size(info.normFreq); ++i)
        report += gainNorm500Fixed(info.normFreq[i] / 1e6, 5, 0) + gainNorm500Fixed(static_cast<double>(off[i]), 17, 3) +
                  gainNorm500Fixed(static_cast<double>(on[i]), 15, 3) + gainNorm500Fixed(temperature, 12, 2) + "\n";
}

}  // namespace KVX500_API
