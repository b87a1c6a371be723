// The self tests of the analogue signal path (the internal CW sources and the gain steps
// measured with them) and of the millimetre-wave converter's monitors.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/chip_interfaces.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_status.h"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

// 32 frames of 8178 samples per level reading.
constexpr int kRFTests500ReadingSamples = 32 * 8178;
// Test tones handed to SetupCWMeasurement: 10 MHz for EST_LF_CW, 112 MHz for EST_RF_CW and the
// gain tests, 10 GHz for the converter tests.
constexpr double kRFTests500LowSourceHz = 10e6;
constexpr double kRFTests500HighSourceHz = 112e6;
constexpr double kRFTests500ConverterHz = 10e9;
constexpr std::uint32_t kRFTests500PreampSettleMs = 250;
constexpr double kRFTests500MaxAttenuation = 31.75;
constexpr double kRFTests500VgaLow = -11.5;
constexpr double kRFTests500VgaHigh = 20.0;
// Recorded in place of the measured value whenever a reading overranges, since the number then
// can't be relied on.
constexpr const char* kRFTests500Overrange = "ADC Overrange during test.";
// Preamplifier limits that replace the table's on early boards.
constexpr unsigned kRFTests500PreampRevision = 6;
// Used below revision 6 and replaces only the lower limit; the next constant applies to revision 6
// alone and replaces only the upper one.
constexpr double kRFTests500EarlyPreampLower = 18.0;
constexpr double kRFTests500Rev6PreampUpper = 31.0;

// If the board reports no such attenuator the call does nothing and the setting stays as it was.
// The IF helpers below behave the same way.
void rfTests500SetRFStep(KVX_API::RFControlBase& rf, double dB)
{
    if (KVX_API::iAttenuator* a = rf.GetRFAttenuator())
        a->SetAttenuation(dB, 0);
}

void rfTests500SetIFAtten(KVX_API::RFControlBase& rf, double dB)
{
    if (KVX_API::iAttenuator* a = rf.GetIFAttenuator())
        a->SetAttenuation(dB);
}

void rfTests500SetIFGain(KVX_API::RFControlBase& rf, double dB)
{
    if (KVX_API::iGain* g = rf.GetIFGain())
        g->SetGain(dB);
}

// Switches the preamplifier's enable and its signal path together, so the two states that test 14
// compares never mix one setting with the other.
void rfTests500SetPreamp(KVX_API::RFControlBase& rf, bool on)
{
    rf.SetPreampEnable(on);
    rf.SetPreampSelect(on);
}

// One gain test: fixed settings, the two states measured, which reading is A (the
// "Power On" one) and which proves the test signal is present.
struct RFTests500Gain {
    KVX_API::EST_TestId id;
    const char* header;
    // Plain function pointers, so the table's lambdas must stay without captures to convert to
    // them. RunGainTest calls fixed once, then first and second, each followed by a reading.
    void (*fixed)(KVX_API::RFControlBase&);
    void (*first)(KVX_API::RFControlBase&);
    void (*second)(KVX_API::RFControlBase&);
    // True when the first state gives reading A. The reported difference is always A minus B, so
    // this flag decides its sign and must agree with the limits of the test.
    bool aIsFirst;
    // Picks the reading expected to be the stronger one: the weaker state may legitimately be very
    // low, so it can't show whether the source works.
    bool referenceIsA;
};

// Entries are found by id, so their order is free, but ids must be unique and the count must
// match: a spare entry would be zero-filled, with null function pointers. For the attenuator tests
// A is the attenuated state, so a working 31.75 dB step gives a difference near -31.75; for the
// preamplifier and VGA tests A is the high-gain state and the difference is positive, near 20 -
// (-11.5) = 31.5 for the VGA.
const std::array<RFTests500Gain, 5> kRFTests500Gains {{
    {14, "KVX500_API::cDiagnostics500::EST_Preamp",
     [](KVX_API::RFControlBase& rf) {
         rfTests500SetRFStep(rf, 10.0);
         rfTests500SetIFAtten(rf, 31.0);
         rfTests500SetIFGain(rf, 0.0);
     },
     [](KVX_API::RFControlBase& rf) { rfTests500SetPreamp(rf, true); },
     [](KVX_API::RFControlBase& rf) { rfTests500SetPreamp(rf, false); }, true, true},
    {15, "KVX500_API::cDiagnostics500::EST_RFAtten",
     [](KVX_API::RFControlBase& rf) {
         rfTests500SetIFAtten(rf, 30.0);
         rfTests500SetIFGain(rf, 12.0);
     },
     [](KVX_API::RFControlBase& rf) { rfTests500SetRFStep(rf, 0.0); },
     [](KVX_API::RFControlBase& rf) { rfTests500SetRFStep(rf, kRFTests500MaxAttenuation); }, false, false},
    {16, "KVX500_API::cDiagnostics500::EST_20DbAttenuator",
     [](KVX_API::RFControlBase& rf) {
         rfTests500SetIFAtten(rf, 30.0);
         rfTests500SetIFGain(rf, 12.0);
         rfTests500SetRFStep(rf, 0.0);
     },
     [](KVX_API::RFControlBase& rf) { rf.Set20dBAttenSelect(true); },
     [](KVX_API::RFControlBase& rf) { rf.Set20dBAttenSelect(false); }, true, false},
    {18, "KVX500_API::cDiagnostics500::EST_IFAtten",
     [](KVX_API::RFControlBase& rf) {
         rfTests500SetRFStep(rf, 15.0);
         rfTests500SetIFGain(rf, 0.0);
     },
     [](KVX_API::RFControlBase& rf) { rfTests500SetIFAtten(rf, 0.0); },
     [](KVX_API::RFControlBase& rf) { rfTests500SetIFAtten(rf, kRFTests500MaxAttenuation); }, false, false},
    {19, "KVX500_API::cDiagnostics500::EST_IFVGA",
     [](KVX_API::RFControlBase& rf) {
         rfTests500SetIFAtten(rf, 8.0);
         rfTests500SetRFStep(rf, 30.0);
     },
     [](KVX_API::RFControlBase& rf) { rfTests500SetIFGain(rf, kRFTests500VgaLow); },
     [](KVX_API::RFControlBase& rf) { rfTests500SetIFGain(rf, kRFTests500VgaHigh); }, false, true},
}};

// One converter reading: which monitor and channel, whether the converter's preamplifier
// is switched on first, and the texts.
struct RFTests500Monitor {
    KVX_API::EST_TestId id;
    int adc;  // 3, 4 or 5
    // Channel read on converters that are not the 18 GHz module; channel18GHz replaces it on those
    // that are. The two differ only for test 23, which reads channel 2 or 3.
    std::uint32_t channel;
    std::uint32_t channel18GHz;
    enum { Never, Always, On18GHz } preamp;
    // Both limit texts are printf formats taking the reading and then the limit, while result
    // takes the reading alone. All arguments are doubles, and a changed text must keep that count
    // and order.
    const char* tooLow;
    const char* tooHigh;
    const char* result;
};

const std::array<RFTests500Monitor, 6> kRFTests500Monitors {{
    {22, 3, 1, 1, RFTests500Monitor::Always, "MFC Preamp current (%1.2f mA) too low, limit is %1.2f mA",
     "MFC Preamp current (%1.2f mA) too high, limit is %1.2f mA", "MFC Preamp Current = %1.2f mA."},
    {23, 3, 2, 3, RFTests500Monitor::Never, "MFC mid engine amp current (%1.2f mA) too low, limit is %1.2f mA",
     "MFC mid engine amp current (%1.2f mA) too high, limit is %1.2f mA", "MFC Mid Engine Amp Current = %1.2f mA."},
    {24, 3, 4, 4, RFTests500Monitor::Never, "MFC IF amp current (%1.2f mA) too low, limit is %1.2f mA",
     "MFC IF amp current (%1.2f mA) too high, limit is %1.2f mA", "MFC IF Amp Current = %1.2f mA."},
    {25, 4, 2, 2, RFTests500Monitor::Always, "MFC LO output power detector (%1.3f V) too low, limit is %1.3f V",
     "MFC LO output power detector (%1.3f V) too high, limit is %1.3f V", "MFC LO Level Detect = %1.3f V."},
    {26, 5, 1, 1, RFTests500Monitor::On18GHz, "MFC +3.3V supply current (%1.2f mA) too low, limit is %1.2f mA",
     "MFC +3.3V supply current (%1.2f mA) too high, limit is %1.2f mA", "MFC +3.3V Supply Current = %1.2f mA."},
    {27, 5, 3, 3, RFTests500Monitor::Never, "MFC -3.3V supply current (%1.2f mA) too low, limit is %1.2f mA",
     "MFC -3.3V supply current (%1.2f mA) too high, limit is %1.2f mA", "MFC -3.3V Supply Current = %1.2f mA."},
}};

// Returns null for an id without a table entry. That includes 21, the temperature test, which
// EST_MFC handles separately.
const RFTests500Monitor* rfTests500FindMonitor(KVX_API::EST_TestId id)
{
    for (const RFTests500Monitor& m : kRFTests500Monitors)
        if (m.id == id)
            return &m;
    return nullptr;
}

// Tells whether serial appears as a whole, case-sensitive entry in a list separated by blanks,
// tabs, commas or semicolons. With "A1, B2;C3", "B2" matches but "B" does not.
bool rfTests500ListNames(std::string_view list, std::string_view serial)
{
    // An empty serial number must not match anything, whatever the list holds.
    if (serial.empty())
        return false;
    std::size_t pos = 0;
    while (pos < list.size()) {
        // Skips any run of separators, so doubled or leading ones yield no empty entries; when
        // only separators remain the search ends.
        const std::size_t start = list.find_first_not_of(" \t,;", pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = list.find_first_of(" \t,;", start);
        if (end == std::string_view::npos)
            end = list.size();
        if (list.substr(start, end - start) == serial)
            return true;
        // Continues at the separator just found. As end is always beyond start, every pass
        // advances and the loop terminates.
        pos = end;
    }
    return false;
}

}  // namespace

void cDiagnostics500::AddRFTests()
{
    // The names stay those of the table; the tests get their procedures.
    AddTest(11, TestName(11), [this](KVX_API::EST_TestId) { return EST_LF_CW(); });
    AddTest(12, TestName(12), [this](KVX_API::EST_TestId) { return EST_RF_CW(); });
    AddTest(14, TestName(14), [this](KVX_API::EST_TestId) { return EST_Preamp(); });
    AddTest(15, TestName(15), [this](KVX_API::EST_TestId) { return EST_RFAtten(); });
    AddTest(16, TestName(16), [this](KVX_API::EST_TestId) { return EST_20DbAttenuator(); });
    AddTest(18, TestName(18), [this](KVX_API::EST_TestId) { return EST_IFAtten(); });
    AddTest(19, TestName(19), [this](KVX_API::EST_TestId) { return EST_IFVGA(); });
    // One procedure serves all seven converter tests. It gets its id through the call argument,
    // not by capturing the loop variable, which is gone by the time the test runs.
    for (KVX_API::EST_TestId id = 21; id <= 27; ++id)
        AddTest(id, TestName(id), [this](KVX_API::EST_TestId which) { return EST_MFC(which); });
}

// Every level in these tests is read with the same sample count, 32 * 8178 = 261696, so the two
// readings of a gain test are directly comparable.
double cDiagnostics500::ReadTestLevel(bool* overrange) { return EST_readADCPower(kRFTests500ReadingSamples, overrange); }

// ---- CW source levels ---------------------------------------------------------------------

int cDiagnostics500::EST_LF_CW()
{
    // Sets up the source, reads one level, restores the settings and only then judges the value.
    // There is no return between setup and restore, and an added one would have to call
    // RestoreCWMeasurement first.
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_LF_CW");
    double lower = 0.0, upper = 0.0;
    // Index 0 is the lower limit and index 1 the upper one, as in all tests here.
    EST_GetTestLimit(11, 0, &lower);
    EST_GetTestLimit(11, 1, &upper);
    SetupCWMeasurement(kRFTests500LowSourceHz, true);
    {
        // The block ends the transaction before the level is read, so the reading is not taken
        // with it still open.
        KVX_API::ScopedTransaction burst(rfControl);
        dataManager.SetCalibrationInProgress(true);
        rfControl.Set20dBAttenSelect(false);
        rfTests500SetRFStep(rfControl, 20.0);
    }
    bool overrange = false;
    const double level = ReadTestLevel(&overrange);
    RestoreCWMeasurement();

    WriteReportLine("Testing power level of 10MHz CW source");
    WriteReportLine("Limits = %f, %f", upper, lower);
    WriteReportLine("CW Power = %f", level);
    int status = IsOutsideLimits(level, upper, lower) ? KVX_API::kEstFail : KVX_API::kEstPass;
    // An overrange fails the test even if the level lies within the limits, and its text replaces
    // the level in the result.
    if (overrange) {
        status = KVX_API::kEstFail;
        RecordResult(11, status, "%s", kRFTests500Overrange);
    } else {
        RecordResult(11, status, "10MHz CW Power: %1.3f dB.", level);
    }
    return status;
}

// Follows the same sequence as EST_LF_CW with the 112 MHz source, but also fixes the IF attenuator
// and IF gain, so the level doesn't depend on what was set before.
int cDiagnostics500::EST_RF_CW()
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_RF_CW");
    double lower = 0.0, upper = 0.0;
    EST_GetTestLimit(12, 0, &lower);
    EST_GetTestLimit(12, 1, &upper);
    SetupCWMeasurement(kRFTests500HighSourceHz, false);
    {
        KVX_API::ScopedTransaction burst(rfControl);
        dataManager.SetCalibrationInProgress(true);
        rfControl.Set20dBAttenSelect(false);
        rfTests500SetRFStep(rfControl, 20.0);
        rfTests500SetIFAtten(rfControl, 17.0);
        rfTests500SetIFGain(rfControl, 12.0);
    }
    bool overrange = false;
    const double level = ReadTestLevel(&overrange);
    RestoreCWMeasurement();

    WriteReportLine("Testing power level of 112MHz CW source");
    WriteReportLine("Limits = %f, %f", upper, lower);
    WriteReportLine("CW Power = %f", level);
    int status = IsOutsideLimits(level, upper, lower) ? KVX_API::kEstFail : KVX_API::kEstPass;
    if (overrange) {
        status = KVX_API::kEstFail;
        RecordResult(12, status, "%s", kRFTests500Overrange);
    } else {
        RecordResult(12, status, "112MHz CW Power: %1.3f dB.", level);
    }
    return status;
}

// ---- Gain steps ----------------------------------------------------------------------------

int cDiagnostics500::EST_Preamp() { return RunGainTest(14); }
int cDiagnostics500::EST_RFAtten() { return RunGainTest(15); }
int cDiagnostics500::EST_20DbAttenuator() { return RunGainTest(16); }
int cDiagnostics500::EST_IFAtten() { return RunGainTest(18); }
int cDiagnostics500::EST_IFVGA() { return RunGainTest(19); }

// Measures one stage's gain as the difference of two levels taken with everything else held
// constant. The source's absolute level cancels out, which is why it is checked separately through
// the reference reading.
int cDiagnostics500::RunGainTest(KVX_API::EST_TestId id)
{
    const RFTests500Gain* test = nullptr;
    for (const RFTests500Gain& g : kRFTests500Gains)
        if (g.id == id)
            test = &g;
    // Leaves before any hardware setting is touched, so nothing needs restoring.
    if (test == nullptr) {
        RecordResult(id, KVX_API::kEstNotApplicable, " ");
        return KVX_API::kEstNotApplicable;
    }
    WriteTestHeader(test->header);
    double lower = 0.0, upper = 0.0;
    EST_GetTestLimit(id, 0, &lower);
    EST_GetTestLimit(id, 1, &upper);
    if (id == 14) {
        // Early boards' preamplifiers: for this run only, never stored.
        const unsigned revision = rfControl.GetPCBRevision();
        // Revision 5 gets a lower limit of 18 with the table's upper one, revision 6 keeps the
        // table's lower limit with 31 as upper, and revision 7 onwards uses the table for both.
        if (revision < kRFTests500PreampRevision)
            lower = kRFTests500EarlyPreampLower;
        else if (revision == kRFTests500PreampRevision)
            upper = kRFTests500Rev6PreampUpper;
    }

    SetupCWMeasurement(kRFTests500HighSourceHz, false);
    dataManager.SetCalibrationInProgress(true);
    // The fixed settings must come before both states, so that only the stage under test changes
    // between the two readings.
    test->fixed(rfControl);
    bool overrange = false;
    test->first(rfControl);
    const double first = ReadTestLevel(&overrange);
    test->second(rfControl);
    const double second = ReadTestLevel(&overrange);
    // Example for test 15: first = -10 with no attenuation and second = -41.5 at 31.75 dB give a =
    // -41.5, b = -10, reference = -10 and difference = -31.5.
    const double a = test->aIsFirst ? first : second;
    const double b = test->aIsFirst ? second : first;
    const double reference = test->referenceIsA ? a : b;
    const double difference = a - b;

    switch (id) {
    case 14:
        WriteReportLine("Testing power difference between Preamp on and off");
        break;
    case 15:
        WriteReportLine("Testing power difference between RF attenuator off and on(%f)", kRFTests500MaxAttenuation);
        break;
    case 16:
        WriteReportLine("Testing power difference between 20dB attenuator on and off");
        break;
    case 18:
        WriteReportLine("Testing power difference between IF attenuator off and on(%f)", kRFTests500MaxAttenuation);
        break;
    // Only test 19 gets here, since ids outside the table have already returned.
    default:
        WriteReportLine("Testing power difference between IF VGA low(%f) and high(%f)", kRFTests500VgaLow,
                        kRFTests500VgaHigh);
        break;
    }
    WriteReportLine("Lower Limit = %f", lower);
    WriteReportLine("Upper Limit = %f", upper);
    WriteReportLine("Power On = %f", a);
    WriteReportLine("Power Off = %f", b);
    WriteReportLine("Difference = %f", difference);

    int status = KVX_API::kEstPass;
    // Checked before the limits: without a usable signal the difference says nothing about the
    // stage, so the result points to the source instead.
    if (IsBelowMinimumLevel(reference)) {
        status = KVX_API::kEstFail;
        RecordResult(id, status, "Test signal level too low (%1.3f dB). Verify test signal is working properly. ",
                     reference);
    } else {
        status = IsOutsideLimits(difference, upper, lower) ? KVX_API::kEstFail : KVX_API::kEstPass;
        if (overrange) {
            status = KVX_API::kEstFail;
            RecordResult(id, status, "%s", kRFTests500Overrange);
        } else {
            RecordResult(id, status, "Gain: %1.3f dB.", difference);
        }
    }
    // Reached on pass and on failure alike, as no path returns after the setup.
    RestoreCWMeasurement();
    return status;
}

// ---- Converter -----------------------------------------------------------------------------

bool cDiagnostics500::DetectorCheckWaived(std::string* serial)
{
    // A missing or empty setting means no waiver, and the device is then not asked for its serial
    // number.
    const auto list = kvx::platform::registryGet(cHW500::kSettingsKey, kMFCDetectorWaiverValue);
    if (!list || list->empty())
        return false;
    // A unit whose serial number can't be read gets no waiver, so the normal limits apply.
    if (dataManager.GetDeviceSerialNumberString(*serial) != noError)
        return false;
    return rfTests500ListNames(*list, *serial);
}

int cDiagnostics500::EST_MFC(KVX_API::EST_TestId id)
{
    WriteTestHeader("KVX500_API::cDiagnostics500::EST_MFC");
    // Checked before any converter access, so a unit without the converter is reported as not
    // applicable rather than failed.
    if (!rfControl.IsMFCPresent()) {
        WriteReportLine("EST_MFC(), MFC not present - returning NA");
        RecordResult(id, KVX_API::kEstNotApplicable, "MFC hardware not installed");
        return KVX_API::kEstNotApplicable;
    }
    const RFTests500Monitor* monitor = rfTests500FindMonitor(id);
    if (id != 21 && monitor == nullptr) {
        RecordResult(id, KVX_API::kEstNotApplicable, " ");
        return KVX_API::kEstNotApplicable;
    }

    rfControl.openTransaction();
    // Both settings are saved before SetupCWMeasurement and the band change below, so the values
    // put back at the end are those from before the test.
    const bool highBand = rfControl.GetMFCHighBandSelect();
    const bool preampWas = rfControl.GetMFCPreampEnable();
    SetupCWMeasurement(kRFTests500ConverterHz, false);
    rfControl.SetMFCHighBandSelect(false);
    rfControl.closeTransaction();

    double lower = 0.0, upper = 0.0;
    EST_GetTestLimit(id, 0, &lower);
    EST_GetTestLimit(id, 1, &upper);
    const bool module18 = rfControl.IsMFC18GHzModule();

    int status = KVX_API::kEstPass;
    // Remembers whether this run switched the preamplifier on, so the cleanup writes the saved
    // state back only in that case.
    bool preampSwitched = false;
    if (id == 21) {
        KVX_API::iTempSense* sensor = rfControl.GetMFCTempSensor();
        double temperature = 0.0;
        // The null test comes first, so a missing sensor and a failed read end in the same
        // failure.
        if (sensor == nullptr || !sensor->GetTemperature(1, &temperature)) {
            WriteReportError("Failed to read MFC temperature sensor 1");
            status = KVX_API::kEstFail;
            RecordResult(id, status, "Failed to read sensor.");
        } else {
            RecordResult(id, status, "MFC Temp = %2.1f degC.", temperature);
        }
    } else {
        if (monitor->preamp == RFTests500Monitor::Always || (monitor->preamp == RFTests500Monitor::On18GHz && module18)) {
            rfControl.SetMFCPreampEnable(true);
            // Gives the preamplifier 250 ms to settle after being enabled, before the monitor is
            // read.
            rfControl.SynchronizedSleep(kRFTests500PreampSettleMs);
            preampSwitched = true;
        }
        KVX_API::iADC* adc = monitor->adc == 3   ? rfControl.GetMonitorADC3()
                             : monitor->adc == 4 ? rfControl.GetMonitorADC4()
                                                 : rfControl.GetMonitorADC5();
        // Without the monitor ADC the reading is taken as 0.0 and goes through the same limit
        // checks as a measured one.
        double reading = adc != nullptr ? adc->ReadChannel(module18 ? monitor->channel18GHz : monitor->channel) : 0.0;
        std::string serial;
        // Only test 25 can be waived; for other ids the short-circuit skips the settings and
        // serial number lookups.
        const bool waived = id == 25 && DetectorCheckWaived(&serial);
        if (waived) {
            KVX_LOG(KVX_API::LOG_DIAG, "MFC LO detector check waived for unit %s, reading %1.3f V taken as the lower limit",
                    serial.c_str(), reading);
            // A value equal to the lower limit isn't below it, so the low check can't fail. The
            // result line then shows the limit, while the measured voltage is kept in the log
            // entry above.
            reading = lower;
        }
        // Both comparisons are strict, so a reading exactly on a limit passes.
        if (reading < lower) {
            status = KVX_API::kEstFail;
            WriteReportLine(monitor->tooLow, reading, lower);
        }
        if (reading > upper) {
            status = KVX_API::kEstFail;
            WriteReportLine(monitor->tooHigh, reading, upper);
        }
        char line[128];
        std::snprintf(line, sizeof line, monitor->result, reading);
        std::string text = line;
        if (waived)
            text += " Detector check waived for unit " + serial + ".";
        // Passed through "%s" so that a percent sign in the serial number isn't taken as a format
        // directive.
        RecordResult(id, status, "%s", text.c_str());
    }

    // The general restore runs first and the saved converter settings are written after it, so
    // they have the last word. All three happen in one transaction, as during setup.
    rfControl.openTransaction();
    RestoreCWMeasurement();
    if (preampSwitched)
        rfControl.SetMFCPreampEnable(preampWas);
    rfControl.SetMFCHighBandSelect(highBand);
    rfControl.closeTransaction();
    return status;
}

}  // namespace KVX500_API
