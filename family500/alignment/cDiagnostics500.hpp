#pragma once
// The 500/600 family's self tests on the frame of DiagnosticsBase: the name table, the
// result and limit tables, the default limits by hardware variant, the dispatch of one
// test, the power-on self test with its report file, the limit file, and the measurement
// primitives the tests share (ADC level, CW set-up and restore, lock-test tuning).
//
// The EST_ exports may call from any thread: one lock guards the result and limit
// tables, the report and the flags; a second one lets one test or POST run at a time.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/diagnostics_base.hpp"

#include "family500/FamilyContext500.hpp"

// Held by pointer: its header's names clash with the C interface's macros in files that see both.
namespace Numa {
class CWSignalAmplitudeEstimator;
}

namespace KVX500_API {

class cDiagnostics500 : public KVX_API::DiagnosticsBase {
public:
    cDiagnostics500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::IQConsumerInterface& iqConsumer);
    ~cDiagnostics500() override;

    // 101 without a connection (the status is left as it was, a failed result is stored);
    // else the test's status, and 3004 when it failed. An id without a procedure is not
    // applicable: status 2, result text " ".
    KVX_API::Status EST_RunTest(KVX_API::EST_TestId id, int* status) override;
    // A test that has not run answers status 0 and an empty text, and has an entry from
    // then on. At most 299 characters and a terminator reach the caller's text.
    KVX_API::Status EST_QueryStatus(KVX_API::EST_TestId id, int* status, char* text) override;
    // Opens a new report in folder (created, one level, when missing: 3703 with a usable
    // report); 3704 when the report cannot be opened.
    KVX_API::Status EST_StartNewTestSet(const char* folder) override;
    // Power-on self test by level: 0 runs nothing, 1 to 3 run the POST list with their
    // step limits (1 quietly), other levels only open a report. 206 when a test failed.
    KVX_API::Status POST(int level) override;
    bool EST_GetPOSTSuccess() override;
    // Level in dB of the strongest CW tone of one IQ block with the channel correction
    // off; kNoReading when no block arrives. An ADC overrange sets *overrange (never
    // clears it).
    double EST_readADCPower(int sampleCount, bool* overrange) override;
    static constexpr double kNoReading = -1000.0;
    void EST_SetAllDefaultLimits() override;
    // Indices outside 0..4 are ignored.
    void EST_SetTestLimit(KVX_API::EST_TestId id, int index, double value) override;
    void EST_GetTestLimit(KVX_API::EST_TestId id, int index, double* value) override;
    // Writes "EST_Limits.csv" into folder (replacing it); nothing when the folder is unusable.
    void EST_SaveTestLimits(const char* folder) override;
    // Reads "EST_Limits.csv" of folder: 3703 / 3702 for a missing folder or a file, 3705
    // when the file cannot be read (a symlink is not followed). Values a line does not
    // give keep what they held.
    KVX_API::Status EST_LoadTestLimits(const char* folder) override;
    // Ids 13, 17 and 20 and every id outside 0..27 are "NA".
    const char* EST_GetTestName(KVX_API::EST_TestId id) override;

    // Where the diagnostics folder and POST reports live: "KVX_Diagnostics" of the
    // engineering folder, and its "POST" subfolder.
    static std::filesystem::path DiagnosticsFolder();
    static std::filesystem::path PostFolder();
    // Report file name of a serial number at a local time (made safe for the folder).
    static std::string ReportFileName(const std::wstring& serial, std::chrono::system_clock::time_point when);
    // Header time stamp, "2016-Mar-05 14:03:07" with ".uuuuuu" when the microseconds
    // are not zero.
    static std::string HeaderTimestamp(std::chrono::system_clock::time_point when);
    // One line of the limit file for an entry.
    static std::string LimitLine(KVX_API::EST_TestId id, const KVX_API::EST_TestLimits& limits);
    // Reads limit-file text into table: per line an id (0 when there is none) and up to five
    // values (0.0 for a field without a number); values a line does not give keep what
    // they held. Blank lines and lines whose id is out of range are skipped.
    static void ParseLimitText(std::string_view text, std::map<KVX_API::EST_TestId, KVX_API::EST_TestLimits>& table);

    // ---- shared by the tests --------------------------------------------------------------
    // Builds the result text (test name when quiet, "PASS. " / "FAIL. ", the message),
    // writes it to the report unless the status is 2, and stores it.
    void RecordResult(KVX_API::EST_TestId id, int status, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void WriteTestHeader(const char* name);
    void WriteReportLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // 0, or 3703 when nothing exists at folder, 3702 when it is no directory.
    static KVX_API::Status CheckFolder(const char* folder, std::filesystem::path& path);

    // Saves the RF settings, switches the preamplifier and auto attenuation off, tunes to
    // frequency at 0 dBm and, below 113 MHz, selects an internal CW source (the 10 MHz one
    // when lowFrequencySource).
    void SetupCWMeasurement(double frequency, bool lowFrequencySource);
    // Puts back what SetupCWMeasurement saved, switches the internal source off and ends
    // the calibration-in-progress state.
    void RestoreCWMeasurement();
    // One acquisition of frames frames whose samples are dropped: flushes the data path.
    void AcquireFrames(int frames);
    // Tune LO1 / the tracking-generator LO and arm the instrument's lock wait in the same
    // transaction; the outcome is RFControlBase::GetWaitForLockStatus afterwards.
    void TuneLO1ForLockTest(double frequency);
    void TuneTGLOForLockTest(double frequency, int timeoutUs);
    // False exactly when lower <= value <= upper; NaN is outside.
    static bool IsOutsideLimits(double value, double upper, double lower);
    // True when level is not above the lowest acceptable test-signal level.
    bool IsBelowMinimumLevel(double level) const;

    // ---- digital and synthesizer tests (ids 0 to 10) -------------------------------------
    // Limits a sweep or an acquisition may take before a test refuses them: a limit file or
    // a caller's limit must not stall the test or POST.
    static constexpr std::size_t kMaxSweepPoints = 100000;
    static constexpr int kMaxGPIFFrames = 10000;
    static constexpr int kMaxSettleMs = 10000;
    // Frequencies start + k * step, k = 0 .. count - 1, that do not pass stop; false (count 0)
    // for a step that is not positive, start above stop, a value that is not finite, or
    // more than kMaxSweepPoints frequencies.
    static bool SweepCount(double start, double stop, double step, std::size_t* count);
    int EST_FPGARegTest(KVX_API::EST_TestId id);
    int EST_PowerTest(KVX_API::EST_TestId id);
    int EST_TempSensor(KVX_API::EST_TestId id);
    int EST_GPIFData(KVX_API::EST_TestId id);
    int EST_ADCControlTest(KVX_API::EST_TestId id);
    int EST_ADCDataTest(KVX_API::EST_TestId id);
    int EST_RefTuning(KVX_API::EST_TestId id);
    int EST_LO1Clock(KVX_API::EST_TestId id);
    int EST_LO1Tuning(KVX_API::EST_TestId id);
    int EST_LO2Tuning(KVX_API::EST_TestId id);
    int EST_TGLOTuning(KVX_API::EST_TestId id);

    bool QuietReport() const;
    std::filesystem::path CurrentReportPath() const;

    // ---- RF path and converter tests ------------------------------------------------------
    // Level of the 10 MHz and 112 MHz CW sources; gain steps of the preamplifier, the step
    // attenuator, the 20 dB pad, the IF attenuator and the IF VGA; the converter's
    // temperature, currents and LO detector (ids 21 to 27).
    int EST_LF_CW();
    int EST_RF_CW();
    int EST_Preamp();
    int EST_RFAtten();
    int EST_20DbAttenuator();
    int EST_IFAtten();
    int EST_IFVGA();
    int EST_MFC(KVX_API::EST_TestId id);
    // Platform setting (under the hardware settings key): serial numbers, separated by
    // blanks, commas or semicolons, whose converter LO detector check is waived. Empty or
    // absent: no unit is waived.
    static constexpr const char* kMFCDetectorWaiverValue = "MFCDetectorWaiverSerials";

    // What SetupCWMeasurement saved.
    struct CWMeasurementState {
        double centerFreq = 0.0;
        double referenceLevel = 0.0;
        bool preamp = false;
        bool autoAttenuation = false;
        double rfAttenuation = 0.0;
        bool hwPreampEnable = false;
        bool hwPreampSelect = false;
        double ifAttenuation = 0.0;
        double rfStepAttenuation = 0.0;
        double ifGain = 0.0;
        bool atten20dBSelect = false;
    };

protected:
    // Quiet: only result lines, each with its test's name, reach the report.
    void SetQuietReport(bool quiet);

private:
    // Puts the procedures of ids 0 to 10 into the test table.
    void RegisterDigitalTests();
    // Limit of id at index as the table holds it now.
    double LimitValue(KVX_API::EST_TestId id, int index);
    void SetAllDefaultLimitsLocked();
    void WriteLineLocked(std::uint64_t logMask, const char* format, std::va_list args);
    KVX_API::Status StartNewTestSetLocked(const char* folder);
    int RunOne(KVX_API::EST_TestId id);
    int RunPostList();
    void SetPOSTSuccess(bool success);

    void AddRFTests();
    int RunGainTest(KVX_API::EST_TestId id);
    double ReadTestLevel(bool* overrange);
    bool DetectorCheckWaived(std::string* serial);

    KVX_API::IQConsumerInterface& m_iqConsumer;
    double m_minimumTestLevel = -30.0;
    bool m_quietReport = false;
    bool m_postSuccess = true;
    CWMeasurementState m_cw;

    // Guards the result and limit tables, the report and the flags above.
    mutable std::mutex m_state;
    // One test, POST or ADC reading at a time (POST runs tests: recursive).
    std::recursive_mutex m_run;
    // The ADC readings' tone estimator, its transform kept from reading to reading
    // (used under m_run).
    std::unique_ptr<Numa::CWSignalAmplitudeEstimator> m_estimator;
};

}  // namespace KVX500_API
