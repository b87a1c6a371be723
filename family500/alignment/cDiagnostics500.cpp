/*
 * Runs the numbered self tests of the device, checks them against a table of limits, keeps the
 * results and writes a report. The constructor registers the tests and fills the limits; POST
 * opens a report, adjusts some limits for its level, walks a fixed list through EST_RunTest and
 * closes the report. Two locks divide the work: m_run serialises test runs and power readings,
 * while m_state guards limits, results, the quiet flag and the report. Where both are held, m_run
 * is taken first. Device queries are kept outside m_state where possible, and helpers ending in
 * Locked expect the caller to hold it.
 */
#include "family500/alignment/cDiagnostics500.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include "common/calkit/adc_meter.hpp"
#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/data_manager_base.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "kvx_status.h"
#include "numa/CWSignalAmplitudeEstimator.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/Vec.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using namespace KVX_API;

namespace {

// Message part of a result or a report line, and the composed result text.
constexpr std::size_t kDiag500MessageChars = 299;

// Upper bound in milliseconds for one acquisition, used by both EST_readADCPower and
// AcquireFrames. When it runs out, the first returns kNoReading and the second skips reading the
// data.
constexpr int kDiag500ReadyTimeoutMs = 5000;
constexpr std::uint32_t kDiag500SamplesPerFrame = 8178;

// The CW estimator searches this part of the spectrum.
constexpr float kDiag500SearchStart = 0.1f;
constexpr float kDiag500SearchWidth = 0.7f;

// Below this frequency the internal CW sources feed the signal path.
constexpr double kDiag500InternalSourceLimitHz = 113e6;
// Selector values for SelectNormalizationSource: SetupCWMeasurement picks 1 or 2, and
// RestoreCWMeasurement returns to 0.
constexpr int kDiag500SourceOff = 0;
constexpr int kDiag500Source10MHz = 1;
constexpr int kDiag500Source112MHz = 2;

// Boards older than this have no POST.
constexpr std::uint8_t kDiag500FirstPostRevision = 6;

// Ids POST runs, in order.
constexpr std::array<EST_TestId, 25> kDiag500PostList {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                      14, 15, 16, 18, 19, 21, 22, 23, 24, 25, 26, 27};

constexpr const char* kDiag500LimitFile = "EST_Limits.csv";
// A limit file larger than this is no limit file.
constexpr std::size_t kDiag500LimitFileMax = 1u << 20;

constexpr const char* kDiag500Rule79 = "-------------------------------------------------------------------------------";
constexpr const char* kDiag500Rule44 = "============================================";

// Expands into a fixed buffer, so text beyond 299 characters is cut off and a formatting error
// gives an empty string. The argument list is used up by the call; callers format once and then
// end it.
std::string diag500Format(const char* format, std::va_list args)
{
    char buf[kDiag500MessageChars + 1];
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    return n < 0 ? std::string() : std::string(buf);
}

// Splits a time point into local calendar fields and the microseconds within the second, which end
// up in the range 0 to 999999.
std::tm diag500LocalTime(std::chrono::system_clock::time_point when, long* micros)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto us = (sinceEpoch - secs).count();
    // duration_cast rounds toward zero, so times before the epoch leave a negative remainder. For
    // example, -1.25 s first splits into -1 s and -250000 us, and the borrow turns that into -2 s
    // and 750000 us.
    if (us < 0) {
        us += 1000000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm {};
    // The reentrant call fills the caller's own struct, so two threads that format times do not
    // share a static buffer.
    localtime_r(&t, &tm);
    *micros = static_cast<long>(us);
    return tm;
}

// The number at the front of text (after blanks), as the limit file writes it; false
// when there is none. Independent of the process locale.
bool diag500LeadingDouble(std::string_view text, double* value)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // from_chars rejects a leading plus sign, so it is skipped by hand to let "+3.1" read as 3.1.
    if (i < text.size() && text[i] == '+')
        ++i;
    const char* first = text.data() + i;
    const auto r = std::from_chars(first, text.data() + text.size(), *value);
    // Text after the number is ignored, so "3.4 V" gives 3.4. A value too large or too small for a
    // double returns false just like missing digits, and ParseLimitText then stores 0.
    return r.ec == std::errc() && r.ptr != first;
}

// Reads the id at the front of a limit line. Unlike the double version, text without a number
// succeeds and yields 0; only an id that does not fit the type returns false.
bool diag500LeadingInt(std::string_view text, EST_TestId* value)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    const char* first = text.data() + i;
    const auto r = std::from_chars(first, text.data() + text.size(), *value);
    if (r.ec == std::errc::invalid_argument)
        *value = 0;
    return r.ec != std::errc::result_out_of_range;
}

}  // namespace

cDiagnostics500::cDiagnostics500(FamilyContext500&, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 IQConsumerInterface& iqConsumer)
    : DiagnosticsBase(dataManager, rfControl, FamilyAnswers {kEstPass, "NA"}), m_iqConsumer(iqConsumer),
      m_estimator(std::make_unique<Numa::CWSignalAmplitudeEstimator>())
{
    // Names are 16 characters, blank padded. The procedures come with the tests; an id
    // without one is not applicable.
    AddTest(0, "FPGA WR/RD      ");
    AddTest(1, "Supply Voltage  ");
    AddTest(2, "Temp. Sensor    ");
    AddTest(3, "GPIF Data       ");
    AddTest(4, "SPI             ");
    AddTest(5, "ADC Data        ");
    AddTest(6, "Freq. Ref Tuning");
    AddTest(7, "LO1 Clock Tuning");
    AddTest(8, "LO1 Tuning      ");
    AddTest(9, "LO2 Tuning      ");
    AddTest(10, "TGLO Tuning     ");
    AddTest(11, "LF CW Source    ");
    AddTest(12, "RF CW Source    ");
    AddTest(14, "Preamp          ");
    AddTest(15, "RF Attenuator   ");
    AddTest(16, "20dB Attenuator ");
    AddTest(18, "IF Attenuator   ");
    AddTest(19, "IF VGA          ");
    AddTest(21, "MFC Temp. Sensor");
    AddTest(22, "MFC Preamp      ");
    AddTest(23, "MFC Mid Eng Amp ");
    AddTest(24, "MFC IF Amp      ");
    AddTest(25, "MFC LO Pwr. Det.");
    AddTest(26, "MFC +3.3V Curr. ");
    AddTest(27, "MFC -3.3V Curr. ");
    RegisterDigitalTests();
    AddRFTests();

    // The defaults must come first, because the limit file is merged over them and changes just
    // the slots it names. They depend on the LO type, board revision and MFC, so rfControl has to
    // answer these queries already during construction. The result of the load is ignored: without
    // a folder or file the defaults simply stay.
    EST_SetAllDefaultLimits();
    if (LogOption(OPT_ALLOW_POST_LIMITS_FILE))
        EST_LoadTestLimits(DiagnosticsFolder().c_str());
}

// Defaulted here, where the estimator's full type is included, because a unique_ptr can only
// delete a complete type.
cDiagnostics500::~cDiagnostics500() = default;

// ---- Folders and names ---------------------------------------------------------------------

std::filesystem::path cDiagnostics500::DiagnosticsFolder()
{
    return kvx::platform::engineeringDir() / "KVX_Diagnostics";
}

std::filesystem::path cDiagnostics500::PostFolder() { return DiagnosticsFolder() / "POST"; }

std::string cDiagnostics500::ReportFileName(const std::wstring& serial, std::chrono::system_clock::time_point when)
{
    long us = 0;
    const std::tm tm = diag500LocalTime(when, &us);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::wstring name = serial + L"_";
    // The stamp holds only digits and the letter T, so widening it character by character loses
    // nothing.
    for (const char* p = stamp; *p != '\0'; ++p)
        name += static_cast<wchar_t>(*p);
    // The fraction is padded to six digits, so 250 us becomes ".000250"; a time on a whole second
    // gets no fraction at all.
    if (us != 0) {
        char frac[24];
        std::snprintf(frac, sizeof frac, ".%06ld", us);
        for (const char* p = frac; *p != '\0'; ++p)
            name += static_cast<wchar_t>(*p);
    }
    name += L".txt";
    return SafeFileName(name);
}

std::string cDiagnostics500::HeaderTimestamp(std::chrono::system_clock::time_point when)
{
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long us = 0;
    const std::tm tm = diag500LocalTime(when, &us);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, kMonths[tm.tm_mon % 12],
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // n is the length already written, so the fraction starts on the old terminator and the
    // remaining size shrinks by the same amount.
    if (us != 0 && n > 0)
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06ld", us);
    return buf;
}

// Builds one line of the limit file: the id, then each value after a comma. With the defaults,
// test 1 starts "1,3.1,3.4", while 262143 stays as it is and 1e6 is written as "1e+06". Values
// with more than six significant digits are rounded, so saving and loading again may not return
// exactly the same number.
std::string cDiagnostics500::LimitLine(EST_TestId id, const EST_TestLimits& limits)
{
    std::string line = std::to_string(id);
    for (double v : limits.value) {
        // Six significant digits, %g style, whatever the process locale.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
        line += ',';
        line.append(buf, r.ptr);
    }
    line += '\n';
    return line;
}

// Sets path even when the check fails, because EST_StartNewTestSet uses it afterwards to create
// the missing folder. A null folder becomes an empty path and is answered as not existing. The
// error_code overload keeps a failed lookup from throwing.
Status cDiagnostics500::CheckFolder(const char* folder, std::filesystem::path& path)
{
    path = folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(st))
        return errorPathDoesNotExist;
    if (!std::filesystem::is_directory(st))
        return errorPathNotDirectory;
    return noError;
}

// ---- Names, results and limits ---------------------------------------------------------------

const char* cDiagnostics500::EST_GetTestName(EST_TestId id) { return TestName(id); }

Status cDiagnostics500::EST_QueryStatus(EST_TestId id, int* status, char* text)
{
    std::lock_guard lock(m_state);
    return QueryResult(id, status, text);
}

void cDiagnostics500::EST_SetTestLimit(EST_TestId id, int index, double value)
{
    std::lock_guard lock(m_state);
    SetLimit(id, index, value);
}

void cDiagnostics500::EST_GetTestLimit(EST_TestId id, int index, double* value)
{
    std::lock_guard lock(m_state);
    GetLimit(id, index, value);
}

bool cDiagnostics500::EST_GetPOSTSuccess()
{
    std::lock_guard lock(m_state);
    return m_postSuccess;
}

void cDiagnostics500::SetPOSTSuccess(bool success)
{
    std::lock_guard lock(m_state);
    m_postSuccess = success;
}

bool cDiagnostics500::QuietReport() const
{
    std::lock_guard lock(m_state);
    return m_quietReport;
}

void cDiagnostics500::SetQuietReport(bool quiet)
{
    std::lock_guard lock(m_state);
    m_quietReport = quiet;
}

std::filesystem::path cDiagnostics500::CurrentReportPath() const
{
    std::lock_guard lock(m_state);
    return ReportPath();
}

// Formats the message before taking m_state, then logs, reports and stores the result in one
// locked step, so a reader of the results cannot see it half recorded.
void cDiagnostics500::RecordResult(EST_TestId id, int status, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string message = diag500Format(format, args);
    va_end(args);

    std::lock_guard lock(m_state);
    std::string text;
    // A quiet report has no test headers, so the line itself must say which test it belongs to, as
    // in "Supply Voltage   -- PASS. " followed by the message.
    if (m_quietReport) {
        text += TestName(id);
        text += " -- ";
    }
    if (status == kEstPass)
        text += "PASS. ";
    else if (status == kEstFail)
        text += "FAIL. ";
    text += message;
    // Result lines reach the report even in a quiet POST.
    if (status != kEstNotApplicable) {
        KVX_LOG(LOG_DIAG, "%s", text.c_str());
        // Written directly rather than through WriteLineLocked, which drops report lines while the
        // quiet flag is set.
        WriteReport(text + "\n");
    }
    KVX_LOG(LOG_DIAG_TIMING, "%s %s", TestName(id), text.c_str());
    // Keep this last: the text is moved into the store and must not be used afterwards. Results
    // that are not applicable are stored too, although they do not reach the report.
    StoreResult(id, status, std::move(text));
}

// ---- Default limits ------------------------------------------------------------------------

void cDiagnostics500::EST_SetAllDefaultLimits()
{
    std::lock_guard lock(m_state);
    SetAllDefaultLimitsLocked();
}

// The caller must hold m_state. Only the slots listed below are written; others, such as slot 2 of
// test 1, are left alone. The meaning of a slot depends on the test, so range is just a way to set
// slots 0 and 1 together.
void cDiagnostics500::SetAllDefaultLimitsLocked()
{
    const std::int32_t loType = rfControl.GetLOType();
    const unsigned revision = rfControl.GetPCBRevision();
    const bool mfc = rfControl.IsMFCPresent();
    const bool mfc18 = rfControl.IsMFC18GHzModule();
    auto set = [this](EST_TestId id, int index, double v) { SetLimit(id, index, v); };
    auto range = [&](EST_TestId id, double lo, double hi) {
        set(id, 0, lo);
        set(id, 1, hi);
    };

    range(1, 3.1, 3.4);
    range(2, -10.0, 60.0);
    set(3, 0, 100.0);
    set(6, 2, 250.0);
    // For test 6 the two slots are not a low and high pair, as 4095 next to 0.1 shows. POST level
    // 1 later sets slot 1 to 0 on its own.
    if (loType == 2)
        range(6, 262143.0, 0.5);
    else
        range(6, 4095.0, 0.1);
    range(8, 4.62e9, 8.76e9);
    set(8, 2, 1e6);
    if (loType == 2)
        set(8, 3, 1.0);
    // Must follow the general values for test 8, since it replaces two of them: the upper
    // frequency goes from 8.76e9 to 1.359e10 and slot 2 from 1e6 to 500000.
    if (mfc) {
        set(8, 1, 1.359e10);
        set(8, 2, 500000.0);
    }
    range(10, 3.7e9, 7.5e9);
    set(10, 2, 1e6);
    range(11, -15.0, -10.0);
    // From board revision 10 on, both ends move down by 7, so the window -22 to -8 becomes -29 to
    // -15.
    const double a = revision >= 10 ? -7.0 : 0.0;
    range(12, -22.0 + a, -8.0 + a);
    set(13, 0, 10.0);
    range(14, 22.0, 28.0);
    range(15, -34.0, -29.0);
    range(16, -22.0, -18.0);
    set(17, 0, 12.0);
    range(18, -34.0, -29.0);
    range(19, 30.0, 34.7);
    // The second branch applies to other MFC modules and also when no MFC is present.
    if (mfc18) {
        range(22, 49.0, 75.0);
        range(23, 80.0, 122.0);
        range(24, 26.0, 40.0);
        range(25, 0.59, 1.06);
        range(26, 150.0, 226.0);
        range(27, -122.0, -82.0);
    } else {
        range(22, 100.0, 152.0);
        range(23, 49.0, 75.0);
        range(24, 28.0, 42.0);
        range(25, 0.7, 1.3);
        range(26, 103.0, 155.0);
        range(27, -71.0, -47.0);
    }
}

// ---- One test ------------------------------------------------------------------------------

int cDiagnostics500::RunOne(EST_TestId id)
{
    const TestEntry* test = FindTest(id);
    if (test != nullptr && test->run)
        return test->run(id);
    RecordResult(id, kEstNotApplicable, " ");
    return kEstNotApplicable;
}

// Runs one test under m_run. Only kEstFail turns into errorFailed; a test that is not applicable
// returns noError, and the caller tells it apart through status, which may be null.
Status cDiagnostics500::EST_RunTest(EST_TestId id, int* status)
{
    std::lock_guard run(m_run);
    if (!dataManager.IsConnected()) {
        // The failure is recorded, but *status is left untouched. RunPostList relies on this by
        // presetting its variable to kEstFail.
        RecordResult(id, kEstFail, "No Connection");
        KVX_LOG(LOG_ERROR, "EST_RunTest testid: %d, no USB connection", id);
        return errorNotConnected;
    }
    const int result = RunOne(id);
    if (status != nullptr)
        *status = result;
    return result == kEstFail ? errorFailed : noError;
}

// ---- Report --------------------------------------------------------------------------------

void cDiagnostics500::WriteLineLocked(std::uint64_t logMask, const char* format, std::va_list args)
{
    const std::string line = diag500Format(format, args);
    KVX_LOG(logMask, "%s", line.c_str());
    if (!m_quietReport)
        WriteReport(line + "\n");
}

void cDiagnostics500::WriteReportLine(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    {
        std::lock_guard lock(m_state);
        WriteLineLocked(LOG_DIAG, format, args);
    }
    va_end(args);
}

// Differs from WriteReportLine only in the log mask, so the line shows up as an error in the log
// but looks the same in the report.
void cDiagnostics500::WriteReportError(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    {
        std::lock_guard lock(m_state);
        WriteLineLocked(LOG_ERROR, format, args);
    }
    va_end(args);
}

// Does nothing in quiet mode, which also spares the device queries. QuietReport releases m_state
// before those queries begin, and each header line then takes the lock for itself.
void cDiagnostics500::WriteTestHeader(const char* name)
{
    if (QuietReport())
        return;
    std::wstring serial;
    dataManager.GetDeviceSerialNumber(serial);
    char api[128] = {};
    dataManager.GetAPIVersion(api);
    // Bare buffers are filled by the data manager, so the last byte is forced to zero before
    // printing with %s. The same is done below for model and board, the two product strings that
    // are printed.
    api[sizeof api - 1] = '\0';
    std::uint8_t fx3Major = 0, fx3Minor = 0, fpgaMajor = 0, fpgaMinor = 0;
    dataManager.GetFirmwareVersion(&fx3Major, &fx3Minor);
    dataManager.GetFPGAVersion(&fpgaMajor, &fpgaMinor);
    constexpr int kInfoChars = 100;
    char model[kInfoChars] = {}, productSerial[kInfoChars] = {}, board[kInfoChars] = {}, options[kInfoChars] = {};
    dataManager.GetFlashProductInfoData(model, productSerial, board, options, kInfoChars);
    model[kInfoChars - 1] = board[kInfoChars - 1] = '\0';
    const double temperature = dataManager.GetDeviceTemperature();
    const std::string stamp = HeaderTimestamp(kvx::platform::currentClock().systemNow());

    WriteReportLine("%s", kDiag500Rule79);
    WriteReportLine("%s", kDiag500Rule44);
    WriteReportLine("| Test: %s", name);
    WriteReportLine("| Timestamp: %s", stamp.c_str());
    WriteReportLine("| Nomenclature: %s", model);
    WriteReportLine("| Unit: %ls", serial.c_str());
    WriteReportLine("| Board: %s", board);
    WriteReportLine("| API: %s", api);
    WriteReportLine("| FX3: %d.%d", fx3Major, fx3Minor);
    WriteReportLine("| FPGA: %d.%d", fpgaMajor, fpgaMinor);
    WriteReportLine("| Temperature: %1.2f", temperature);
    WriteReportLine("%s", kDiag500Rule44);
}

Status cDiagnostics500::EST_StartNewTestSet(const char* folder)
{
    std::wstring serial;
    dataManager.GetDeviceSerialNumber(serial);
    const auto now = kvx::platform::currentClock().systemNow();

    std::filesystem::path path;
    Status result = CheckFolder(folder, path);
    // Only a missing folder with a name is created. A null argument leaves the path empty, and the
    // report name then stays relative.
    if (result == errorPathDoesNotExist && !path.empty())
        ::mkdir(path.c_str(), 0700);  // this folder only, private to the user

    // Serial number, time and folder are settled before this point, so the lock is held just for
    // switching the report.
    std::lock_guard lock(m_state);
    if (!OpenReport(path / ReportFileName(serial, now)))
        result = errorCannotOpenLogFile;
    KVX_LOG(LOG_DIAG_TIMING, "Starting Diagnostics");
    return result;
}

// ---- POST ----------------------------------------------------------------------------------

int cDiagnostics500::RunPostList()
{
    bool allPassed = true;
    for (const EST_TestId id : kDiag500PostList) {
        // A test that does not get to write its status (no connection) counts as failed.
        int status = kEstFail;
        const Status answer = EST_RunTest(id, &status);
        // errorFailed by itself merely repeats a kEstFail status. The second condition catches
        // other errors, such as a lost connection. Tests that are not applicable count as passed.
        if (status == kEstFail || (answer != noError && answer != errorFailed))
            allPassed = false;
    }
    return allPassed ? kEstPass : kEstFail;
}

// Power-on self test. Level 0 opens no report and runs nothing; levels 1 to 3 run the same list
// with different limits and reporting; other levels open a report but run no test. The outcome is
// kept for EST_GetPOSTSuccess.
Status cDiagnostics500::POST(int level)
{
    std::lock_guard run(m_run);
    // These boards and forced hardware options skip the tests and count as a success, without
    // opening a report.
    if (rfControl.GetPCBRevision() < kDiag500FirstPostRevision || LogOption(OPT_FORCE_LO1_MFC_EN) ||
        LogOption(OPT_FORCE_MFC_IF_SW2) || LogOption(OPT_USE_EXTERNAL_LO1)) {
        SetPOSTSuccess(true);
        return noError;
    }
    KVX_LOG(LOG_CONNECTION, "Entering POST(mode %d)", level);
    // Cleared before any work, so an early return because of the folder or report leaves the flag
    // at false.
    SetPOSTSuccess(false);

    if (level != 0) {
        std::filesystem::path folder;
        try {
            folder = PostFolder();
            kvx::platform::ensurePrivateDir(folder);
        } catch (const kvx::platform::FolderError& e) {
            // A link on the way would take the report out of the root: refused, not followed.
            if (e.code() == std::errc::too_many_symbolic_link_levels) {
                KVX_LOG(LOG_ERROR, "POST: %s", e.what());
                return errorCreateCachePath;
            }
            // EST_StartNewTestSet answers for a folder that could not be made otherwise.
        } catch (...) {
        }
        const Status st = EST_StartNewTestSet(folder.c_str());
        if (st != noError) {
            KVX_LOG(LOG_ERROR, "EST_StartNewTestSet(%s) returned error %s (%d)", folder.c_str(),
                    dataManager.GetErrorString(st), st);
            return st;
        }
    }

    bool allPassed = true;
    switch (level) {
    case 1:
        {
            // The flag and the wider limits are set as one step. Slot 2 of tests 8 and 10 goes
            // from its default of 1e6, or 500000 for test 8 with an MFC, to 100e6. The lock must
            // be released before the list runs, since the tests record their results under it.
            std::lock_guard lock(m_state);
            m_quietReport = true;
            SetLimit(8, 2, 100e6);
            SetLimit(10, 2, 100e6);
            SetLimit(6, 1, 0.0);  // the reference test checks the lock only
        }
        allPassed = RunPostList() == kEstPass;
        {
            std::lock_guard lock(m_state);
            // Defaults and normal reporting return in the same locked step, so no other thread
            // sees the widened limits with quiet mode already off.
            SetAllDefaultLimitsLocked();
            m_quietReport = false;
        }
        break;
    case 2:
        EST_SetTestLimit(8, 2, 10e6);
        EST_SetTestLimit(10, 2, 10e6);
        allPassed = RunPostList() == kEstPass;
        EST_SetAllDefaultLimits();
        break;
    case 3:
        // These are the same values as the defaults, which is why this level puts nothing back
        // afterwards. Setting them still matters when a caller or a limit file has changed the two
        // slots. If the defaults change, change them here as well.
        EST_SetTestLimit(8, 2, rfControl.IsMFCPresent() ? 0.5e6 : 1e6);
        EST_SetTestLimit(10, 2, 1e6);
        allPassed = RunPostList() == kEstPass;
        break;
    default:
        break;
    }

    {
        // The outcome is published together with closing the report, so a thread that sees success
        // under the lock also finds the report finished.
        std::lock_guard lock(m_state);
        m_postSuccess = allPassed;
        CloseReport();
    }
    if (allPassed) {
        KVX_LOG(LOG_CONNECTION, "POST complete, no error");
        return noError;
    }
    KVX_LOG(LOG_CONNECTION, "POST completed with errors");
    return errorPOSTDiagFailure;
}

// ---- Limit file ----------------------------------------------------------------------------

void cDiagnostics500::EST_SaveTestLimits(const char* folder)
{
    std::filesystem::path path;
    if (CheckFolder(folder, path) != noError)
        return;
    std::string text;
    {
        std::lock_guard lock(m_state);
        for (const auto& [id, l] : limits)
            text += LimitLine(id, l);
    }
    // A new file renamed into place: a symlink at the name is replaced, never followed.
    kvx::platform::replaceFile(path / kDiag500LimitFile, text);
}

// Merges text into the table. For "8,4.62e9,,1e6", slot 0 of test 8 becomes 4.62e9, the empty slot
// 1 becomes 0, slot 2 becomes 1e6, and slot 3 keeps its value because no comma is left. Fields
// beyond kCount are ignored, and for a repeated id the later line wins. When the table is the live
// one, the caller must hold m_state.
void cDiagnostics500::ParseLimitText(std::string_view text, std::map<EST_TestId, EST_TestLimits>& table)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline leaves nothing behind, which ends the loop.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines must be skipped here, because diag500LeadingInt would read them as id 0. The
        // carriage return is removed first so that an empty line with a Windows ending counts as
        // blank.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;

        std::size_t comma = line.find(',');
        EST_TestId id = 0;
        if (!diag500LeadingInt(line.substr(0, comma), &id))
            continue;  // an id out of range names no test
        EST_TestLimits& entry = table.try_emplace(id, EST_TestLimits {}).first->second;
        for (int i = 0; i < EST_TestLimits::kCount && comma != std::string_view::npos; ++i) {
            line = line.substr(comma + 1);
            comma = line.find(',');
            double v = 0.0;
            if (!diag500LeadingDouble(line.substr(0, comma), &v))
                v = 0.0;
            entry.value[i] = v;
        }
    }
}

// The file is read completely before m_state is taken, and the limits stay unchanged unless the
// read succeeds. Tests not named in the file keep their current limits.
Status cDiagnostics500::EST_LoadTestLimits(const char* folder)
{
    std::filesystem::path path;
    if (const Status st = CheckFolder(folder, path); st != noError)
        return st;
    const std::filesystem::path file = path / kDiag500LimitFile;
    const kvx::platform::FileBytes read = kvx::platform::readRegularFile(file, kDiag500LimitFileMax);
    if (read.result != kvx::platform::FileBytes::Read)
        return errorCannotOpenLimitFile;

    {
        std::lock_guard lock(m_state);
        ParseLimitText(read.bytes, limits);
    }
    KVX_LOG(LOG_ALL_BUT_ERROR, "*** Loaded POST limit override file: %s", file.c_str());
    return noError;
}

// ---- Measurement primitives ----------------------------------------------------------------

double cDiagnostics500::EST_readADCPower(int sampleCount, bool* overrange)
{
    std::lock_guard run(m_run);
    CalibrationBase* calibration = dataManager.GetCalibration();
    ChannelCorrectionBase* correction = nullptr;
    if (calibration != nullptr) {
        calibration->SelectChannelCorrection();
        correction = calibration->GetActiveChannelCorrection();
    }
    const bool correctionWasOn = correction != nullptr && correction->IsCorrectionEnabled();
    // The channel correction is off during the acquisition so that the reading is uncorrected.
    // Both branches below put back the earlier state after Stop; a new exit path has to do the
    // same.
    if (correction != nullptr)
        correction->SetCorrectionEnabled(false);

    const int samples = sampleCount > 0 ? sampleCount : 0;
    rfControl.openTransaction();
    dataManager.SetIQRecordLength(static_cast<std::uint32_t>(samples));
    // Read before Run, so the count cannot include samples from this acquisition. AcquireFrames
    // keeps the same order.
    const std::uint64_t offeredAtRun = m_iqConsumer.SamplesOffered();
    dataManager.Run(0);
    rfControl.closeTransaction();

    bool ready = false;
    KVX_API::calkit::WaitForRecord(dataManager, m_iqConsumer, kDiag500ReadyTimeoutMs, offeredAtRun, &ready);
    float level = static_cast<float>(kNoReading);
    bool boxShown = false;
    if (!ready || samples == 0) {
        KVX_LOG(LOG_ERROR, "EST_readADCPower(), WaitForIQDataReady not ready, returning power=%1.0f", level);
        dataManager.Stop();
        if (correction != nullptr)
            correction->SetCorrectionEnabled(correctionWasOn);
    } else {
        Numa::VecCplx32 iq(static_cast<std::size_t>(samples));
        IQHeader header {};
        // Samples and header are fetched before Stop, while the acquisition they belong to is
        // still the current one.
        dataManager.GetIQData(iq, samples);
        dataManager.GetIQHeader(&header);
        dataManager.Stop();
        if (correction != nullptr)
            correction->SetCorrectionEnabled(correctionWasOn);

        float amplitude = 0.0f;
        m_estimator->EstimateComplex(amplitude, iq, kDiag500SearchStart, kDiag500SearchWidth);
        level = static_cast<float>(Numa::UnitConversion::PeakVolt2dBm(amplitude));

        // Bit 0 of the status word marks an overrange. The level is still returned in that case,
        // so the caller must look at the flag to judge the reading.
        if ((header.statusWord & 1u) == 0) {
            KVX_LOG(LOG_DIAG, "Self test acquisition, samples: %d, level: %1.3f dB", samples, level);
        } else {
            if (overrange != nullptr)
                *overrange = true;
            KVX_LOG(LOG_ERROR, "ERROR - ADC overrange during diagnostics, # acq samples: %d", samples);
            if (LogOption(OPT_PAUSE_ADC_OVERRANGE)) {
                kvx::platform::userNotice("Error", "ADC Overrange detected in diagnostics.");
                boxShown = true;
            }
        }
    }
    // An overrange notice has already paused the run, so a second one is left out.
    if (LogOption(OPT_PAUSE_DIAGS_ON_EACH_ACQ) && !boxShown)
        kvx::platform::userNotice("Message", "Self test acquisition, paused");
    return level;
}

// Saves the present settings in m_cw, then turns off the preamp and automatic attenuation for a
// measurement. There is only one set of saved values: each call needs its RestoreCWMeasurement
// before the next, or the original settings are overwritten. lowFrequencySource matters only below
// 113 MHz.
void cDiagnostics500::SetupCWMeasurement(double frequency, bool lowFrequencySource)
{
    CWMeasurementState& s = m_cw;
    dataManager.GetCenterFreq(&s.centerFreq);
    dataManager.GetReferenceLevel(&s.referenceLevel);
    dataManager.GetPreampEnable(&s.preamp);
    dataManager.GetAutoAttenuationMode(&s.autoAttenuation);
    dataManager.GetRFAttenuator(&s.rfAttenuation);
    s.hwPreampEnable = rfControl.GetPreampEnable();
    s.hwPreampSelect = rfControl.GetPreampSelect();
    // The IF attenuator, RF attenuator and IF gain may be absent. Their saved value is then 0, and
    // the restore skips them through the same null checks.
    iAttenuator* ifAtten = rfControl.GetIFAttenuator();
    iAttenuator* rfAtten = rfControl.GetRFAttenuator();
    iGain* ifGain = rfControl.GetIFGain();
    s.ifAttenuation = ifAtten != nullptr ? ifAtten->GetAttenuation() : 0.0;
    // The step attenuator is addressed (tag 0) both ways, so the restore puts back what was read.
    s.rfStepAttenuation = rfAtten != nullptr ? rfAtten->GetAttenuation(0) : 0.0;
    s.ifGain = ifGain != nullptr ? ifGain->GetGain() : 0.0;
    s.atten20dBSelect = rfControl.Get20dBAttenSelect();

    dataManager.SetPreampEnable(false);
    dataManager.SetAutoAttenuationMode(false);
    // The attenuator is set to 0 unless an MFC has its 10 dB stage enabled, in which case it is
    // set to -10.
    double rfAttenuation = 0.0;
    if (rfControl.IsMFCPresent() && rfControl.GetMFC10dBEnable())
        rfAttenuation = -10.0;
    dataManager.SetRFAttenuator(rfAttenuation);
    dataManager.ResetCachedValues(frequency, 0.0);
    if (frequency < kDiag500InternalSourceLimitHz) {
        if (CalibrationBase* calibration = dataManager.GetCalibration())
            calibration->SelectNormalizationSource(lowFrequencySource ? kDiag500Source10MHz : kDiag500Source112MHz);
    }
}

// Puts back what SetupCWMeasurement saved. Preamp and RF attenuation exist both as data manager
// settings and as direct hardware values; the hardware values are written last, so keep that
// order. The CW source is switched off even if none was selected.
void cDiagnostics500::RestoreCWMeasurement()
{
    const CWMeasurementState& s = m_cw;
    dataManager.SetCenterFreq(s.centerFreq, false, -1.0);
    dataManager.SetReferenceLevel(s.referenceLevel);
    dataManager.SetPreampEnable(s.preamp);
    dataManager.SetAutoAttenuationMode(s.autoAttenuation);
    dataManager.SetRFAttenuator(s.rfAttenuation);
    rfControl.SetPreampEnable(s.hwPreampEnable);
    rfControl.SetPreampSelect(s.hwPreampSelect);
    if (iAttenuator* a = rfControl.GetIFAttenuator())
        a->SetAttenuation(s.ifAttenuation);
    if (iAttenuator* a = rfControl.GetRFAttenuator())
        a->SetAttenuation(s.rfStepAttenuation, 0);
    if (iGain* g = rfControl.GetIFGain())
        g->SetGain(s.ifGain);
    rfControl.Set20dBAttenSelect(s.atten20dBSelect);
    if (CalibrationBase* calibration = dataManager.GetCalibration())
        calibration->SelectNormalizationSource(kDiag500SourceOff);
    dataManager.SetCalibrationInProgress(false);
}

// Runs an acquisition and throws its samples away. Three frames ask for 3 * 8178 = 24534 samples;
// zero or a negative number asks for none and skips the read. The wait result is not passed on, so
// callers cannot tell a timeout from success.
void cDiagnostics500::AcquireFrames(int frames)
{
    const std::uint32_t length = frames > 0 ? static_cast<std::uint32_t>(frames) * kDiag500SamplesPerFrame : 0;
    dataManager.SetIQRecordLength(length);
    const std::uint64_t offeredAtRun = m_iqConsumer.SamplesOffered();
    dataManager.Run(0);
    bool ready = false;
    KVX_API::calkit::WaitForRecord(dataManager, m_iqConsumer, kDiag500ReadyTimeoutMs, offeredAtRun, &ready);
    if (ready && length > 0) {
        Numa::VecReal32 dropped(length);
        m_iqConsumer.GetADCData(dropped, static_cast<int>(length), 1.0f, nullptr);
    }
    dataManager.Stop();
}

// Tunes LO1 and then sets up the wait for its lock, all in one transaction. Clearing the queue
// first keeps earlier queued entries out of this commit. LO type 1 also waits for the LO1 clock,
// and a missing LO1 gives a lock wait of 0.
void cDiagnostics500::TuneLO1ForLockTest(double frequency)
{
    rfControl.openTransaction();
    rfControl.ClearScratchPadQueue();
    dataManager.SetLO1Freq(frequency);
    rfControl.CommitScratchPadQueue();
    iLO* lo1 = rfControl.GetLO1();
    rfControl.WriteScratchPadU16(scratch::kLoLockWait, static_cast<std::uint16_t>(lo1 != nullptr ? lo1->LockWait() : 0));
    unsigned sources = kLockWaitLO1;
    if (rfControl.GetLOType() == 1)
        sources |= kLockWaitLO1Clock;
    rfControl.WriteScratchPadU16(scratch::kWaitForLock, LockWaitMask500(rfControl.GetControlRegisters(), sources));
    rfControl.closeTransaction();
}

// Works like TuneLO1ForLockTest for the TGLO, with an added timeout. The scratch pad cell is 16
// bits wide, so timeoutUs must lie between 0 and 65535.
void cDiagnostics500::TuneTGLOForLockTest(double frequency, int timeoutUs)
{
    rfControl.openTransaction();
    rfControl.ClearScratchPadQueue();
    iLO* tg = rfControl.GetTGLO();
    if (tg != nullptr)
        tg->SetLOFreq(frequency, frequency, false);
    rfControl.CommitScratchPadQueue();
    rfControl.WriteScratchPadU16(scratch::kLockTimeout, static_cast<std::uint16_t>(timeoutUs));
    rfControl.WriteScratchPadU16(scratch::kLoLockWait, static_cast<std::uint16_t>(tg != nullptr ? tg->LockWait() : 0));
    rfControl.WriteScratchPadU16(scratch::kWaitForLock, LockWaitMask500(rfControl.GetControlRegisters(), kLockWaitTG));
    rfControl.closeTransaction();
}

// Both bounds belong to the allowed range: with limits 3.1 and 3.4, a value of 3.4 is inside and
// 3.41 is outside. The comparison is negated so that NaN counts as outside. Note the order of the
// arguments, upper before lower.
bool cDiagnostics500::IsOutsideLimits(double value, double upper, double lower)
{
    return !(upper >= value && value >= lower);
}

// A level exactly at the minimum counts as below it, and so does NaN, because the comparison is
// negated.
bool cDiagnostics500::IsBelowMinimumLevel(double level) const { return !(level > m_minimumTestLevel); }

}  // namespace KVX500_API
