// Status codes: every text letter for letter, unknown codes, and the log line they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kvx_status.h"
#include "api/status/StatusText.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

// These tests hold the status code lookup to a full table of codes and texts, then check what
// codes outside it return and log. The exported functions and the internal lookup are compared on
// each row, and the names in the C header are parsed as text and matched against the library's own
// list in both directions. The unknown-code tests share the process-wide logger, so each starts
// from an empty log, sets its mask before the lookup and reads the log afterwards.
struct Case {
    int code;
    const char* text;
};

// Texts are compared character by character, so spelling, case and punctuation must equal the
// library's exactly. A new code needs a row here, a new count in both checks below, an entry in
// the C header in the form the parser accepts, and its removal from kGaps if it is listed there.
const Case kTable[] = {
    {-1, "Not Implemented"},
    {0, "No Error"},
    {101, "Not Connected"},
    {102, "Incompatible Firmware"},
    {103, "Boot loader not running"},
    {104, "Please connect only one boot loader"},
    {105, "Failed to reboot instrument"},
    {106, "GNSS Not Installed"},
    {107, "GNSS Not Enabled"},
    {201, "Device internal HW configuration failure"},
    {202, "USB port power insufficient for device"},
    {203, "Device internal control bus test failure"},
    {204, "Device internal data bus test failure"},
    {205, "Device failed to connect as USB 3.0"},
    {206, "Device failed a POST diagnostic test"},
    {207, "Device missing required voltage"},
    {208, "USB Link failure"},
    {301, "Memory buffer allocation failed"},
    {302, "Parameter Error"},
    {303, "Data Not Ready"},
    {1101, "Trace length parameter error"},
    {1102, "Measurement not enabled"},
    {1103, "Span setting is less than RBW setting"},
    {1104, "Frequency out of range error"},
    {1201, "Failure to open ADC streaming data file"},
    {1202, "Cannot change ADC file streaming parameters while streaming is active"},
    {1203, "Nonexistant path or insufficient privileges to open file in specified path"},
    {1204, "ADC streaming to disk thread failure"},
    {1205, "Streamed file has incorrect or missing header information"},
    {1206, "Streamed file has had an error while opening"},
    {1207, "Streaming operation is not supported"},
    {1208, "Invalid fast forward streaming time"},
    {1209, "Invalid Playback parameter value(s)"},
    {1210, "Playback reached End Of File"},
    {1211, "IF Streaming acquisition buffer read timed-out"},
    {1212, "IF Streaming is not enabled"},
    {1301, "Data type not supported for file output"},
    {1302, "IQ Stream output file open failed"},
    {1303, "IQ Stream Bandwidth Out Of Range"},
    {1304, "IQ Streaming is not enabled"},
    {3001, "Timeout Error"},
    {3002, "Transfer Error"},
    {3003, "Opening File"},
    {3004, "Failed"},
    {3005, "CRC Error"},
    {3006, "Changing to Flash Mode"},
    {3007, "Changing to Run Mode"},
    {3008, "Error occurred in Numa"},
    {3009, "Local oscillator did not achieve lock"},
    {3010, "External Reference Not Enabled"},
    {3011, "Failed to retrieve log messages"},
    {3012, "Failed to access hardware"},
    {3013, "Failed to read file"},
    {3014, "Swept consumer not active"},
    {3101, "Device disconnected - device removed"},
    {3102, "Device disconnected - device node changed and removed"},
    {3103, "Device disconnected - timeout waiting for acquisition data"},
    {3104, "Device disconnected - device I/O begin transfer error"},
    {3105, "Operation not allowed when not connected to hardware"},
    {3106, "Device disconnected - device I/O finish transfer error"},
    {3201, "Failure while configuring FPGA"},
    {3202, "errorCalCWNormFailure"},
    {3203, "errorSystemAppDataDirectory"},
    {3204, "errorFileCreateMRU"},
    {3205, "errorDeleteUnsuitableCachePath"},
    {3206, "errorUnableToSetFilePermissions"},
    {3207, "errorCreateCachePath"},
    {3208, "errorCreateCachePathBoost"},
    {3209, "errorCreateCachePathStd"},
    {3210, "errorCreateCachePathGen"},
    {3211, "errorBufferLengthTooSmall"},
    {3212, "errorRemoveCachePath"},
    {3213, "errorGetCachingDirectoryBoost"},
    {3214, "errorGetCachingDirectoryStd"},
    {3215, "errorGetCachingDirectoryGen"},
    {3216, "errorInconsistentFileSystem"},
    {3301, "Cal Config Header Write"},
    {3302, "Cal Config Data Write"},
    {3303, "Cal Config Header Read"},
    {3304, "Cal Config Data Read"},
    {3305, "Cal Config Erase"},
    {3306, "Cal Config File Size"},
    {3307, "Invalid Calib Constant File Format"},
    {3308, "Mismatched Calib Constant Size"},
    {3309, "Cal Configuration Invalid"},
    {3401, "errorFlashFileSystemUnexpectedSize"},
    {3402, "errorFlashFileSystemNotMounted"},
    {3403, "errorFlashFileSystemOutOfRange"},
    {3404, "errorFlashFileSystemIndexNotFound"},
    {3405, "errorFlashFileSystemReadErrorCRC"},
    {3406, "errorFlashFileSystemReadFileMissing"},
    {3407, "errorFlashFileSystemCreateCacheIndex"},
    {3408, "errorFlashFileSystemCreateCachedDataFile"},
    {3409, "errorFlashFileSystemUnsupportedFileSize"},
    {3410, "errorFlashFileSystemInsufficentSpace"},
    {3411, "errorFlashFileSystemInconsistentState"},
    {3412, "errorFlashFileSystemTooManyFiles"},
    {3413, "errorFlashFileSystemImportFileNotFound"},
    {3414, "errorFlashFileSystemImportFileReadError"},
    {3415, "errorFlashFileSystemImportFileError"},
    {3416, "errorFlashFileSystemFileNotFoundError"},
    {3417, "errorFlashFileSystemReadBufferTooSmall"},
    {3418, "errorFlashWriteFailure"},
    {3419, "errorFlashReadFailure"},
    {3420, "errorFlashFileSystemBadArgument"},
    {3421, "errorFlashFileSystemCreateFile"},
    {3422, "errorArchiveDirectoryNotFound"},
    {3423, "errorArchiveDirectoryNotWriteable"},
    {3424, "errorArchiveWriteFile"},
    {3425, "errorArchiveGenerateFilename"},
    {3426, "errorArchiveBoost"},
    {3427, "errorArchiveStd"},
    {3428, "errorArchiveGeneric"},
    {3501, "Monitoring not available on this device"},
    {3502, "Requested aux data from embdedded device not available or not being actively monitored at this time"},
    {3601, "Unable to communicate with battery"},
    {3602, "Unable to communicate with battery charger"},
    {3603, "errorBatteryNotPresent"},
    {3701, "Specified path is a file, not a directory"},
    {3702, "Path is not a valid directory"},
    {3703, "Path doesn't exist"},
    {3704, "Cannot open log file"},
    {3705, "Cannot open limit file"},
    {3801, "Cannot retrieve error information"},
    {3901, "112 MHz alignment signal level too low"},
    {3902, "10 MHz alignment signal level too low"},
    {3903, "Invalid Calibration"},
    {3904, "Normalization Cache Invalid"},
    {3905, "Invalid Alignment Cache"},
    {3906, "Unable to lock to external frequency reference after alignment"},
    {4000, "errorTriggerSystem"},
    {4100, "errorVNAUnsupportedConfiguration"},
    {4200, "MFC HW Not Present"},
    {4201, "Error writing MFC calibration file"},
    {4202, "Error reading MFC calibration file"},
    {4203, "MFC file format error encountered"},
    {4204, "MFC Flash corrupt data"},
    {9000, "errorADCOverrange"},
    {9001, "errorOscUnlock"},
    {9901, "Command is not supported by this instrument."},
    {9999, "Placeholder Error"},
};

TEST(StatusText, EveryCodeHasItsText)
{
    // The two counts work together: the first pins this table, the second the library, so a code
    // added to the library without a row here fails even though every existing row still passes.
    ASSERT_EQ(std::size(kTable), 141u);
    EXPECT_EQ(KVX_API::statusCount(), 141u);
    for (const auto& c : kTable) {
        SCOPED_TRACE(c.code);
        // Compares the letters; the checks after it use EXPECT_EQ, which on two char pointers
        // compares addresses, so an equal copy of the text would not do.
        EXPECT_STREQ(GetErrorString(static_cast<ReturnStatus>(c.code)), c.text);
        // Both exported names and the internal lookup hand out the same constant text.
        EXPECT_EQ(GetErrorString(static_cast<ReturnStatus>(c.code)),
                  DEVICE_GetErrorString(static_cast<ReturnStatus>(c.code)));
        EXPECT_EQ(GetErrorString(static_cast<ReturnStatus>(c.code)), KVX_API::statusText(c.code));
    }
}

// Gives each test an empty log and undoes its mask change. The logger outlives the test, so
// without this a line or mask left by one test could decide the result of the next.
class UnknownStatus : public ::testing::Test {
protected:
    void SetUp() override { KVX_API::GLOGGER().resetLog(); }
    // The tests replace the current mask, and googletest runs this even after a failed check, so
    // the default comes back in either case.
    void TearDown() override { KVX_API::GLOGGER().setDefaultLogMask(); }
    std::string logText()
    {
        // 65,536 zeroed characters. The string is built up to the first NUL and copied before the
        // buffer goes away; if nothing is written to the buffer, the result is empty.
        std::vector<char> buf(1 << 16);
        KVX_API::GLOGGER().dumpLogData(buf.data(), static_cast<int>(buf.size()));
        return buf.data();
    }
    // As a member it is built before SetUp runs and destroyed after TearDown, so it covers all the
    // logger calls made there.
    kvx::test::ScopedRoot root_;
};

// Mostly the first free number after a run of codes, such as 1105 after 1104 or 3015 after 3014,
// where a lookup by range or neighbour would go wrong. -2 lies just below the lowest code, 10000
// just above the highest, and the two int limits test the extremes.
const int kGaps[] = {-2,   1105, 1213, 3015, 3107, 3217, 3310,  3429,      3503,     3706,
                     3802, 3907, 4001, 4101, 4205, 9002, 10000, INT32_MIN, INT32_MAX};

TEST_F(UnknownStatus, GapsAnswerTheFixedTextAndLogOnlyWithLogError)
{
    // Must come before the lookups, because the line is written, or left out, while the text is
    // being fetched.
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    for (int code : kGaps)
        EXPECT_STREQ(GetErrorString(static_cast<ReturnStatus>(code)), "no error message implemented!") << code;
    // Read once after all the lookups, so every gap's line has to be present in the same dump.
    const std::string text = logText();
    for (int code : kGaps) {
        // The text is matched exactly as logged, for example "*** ERRROR ReturnStatus 1105 (no
        // text message)". The part after the number matters: without it, the search for -2 would
        // also be satisfied by the line for -2147483648.
        const std::string line = "*** ERRROR ReturnStatus " + std::to_string(code) + " (no text message)";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // A known code leaves no line.
    KVX_API::GLOGGER().resetLog();
    // Called only for its effect on the log, which was emptied just before; the lines of the gaps
    // would otherwise satisfy the search below.
    GetErrorString(errorParameter);
    EXPECT_EQ(logText().find("ReturnStatus"), std::string::npos);
}

TEST_F(UnknownStatus, NothingLoggedWithLogErrorClear)
{
    // The answer to the caller is the same fixed text as with LOG_ERROR set; only the log line
    // depends on the mask.
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_TRACE);
    EXPECT_STREQ(GetErrorString(static_cast<ReturnStatus>(1105)), "no error message implemented!");
    EXPECT_EQ(logText().find("ReturnStatus 1105"), std::string::npos);
}

// The names of the C header and the text table are one list: every declared code has a
// text and every text belongs to a declared code, each exactly once.
TEST(StatusVocabulary, HeaderNamesAndTextTableAgree)
{
    // The header is read as plain text at run time, since the names of an enum cannot be listed
    // from compiled code. The path has to be valid where the test runs.
    std::ifstream header(KVX_STATUS_HEADER);
    ASSERT_TRUE(header.good()) << KVX_STATUS_HEADER;
    // Accepts an indented line such as "    someName = -1," and captures the name and the signed
    // number. An entry without an explicit value or without the comma is not collected, and a text
    // for its code would then be reported as having no name.
    const std::regex entry(R"(^\s+(\w+) = (-?\d+),)");
    std::map<int, std::string> declared;
    for (std::string line; std::getline(header, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            // emplace leaves an existing key alone and returns false in second, so two names with
            // one number are reported at the later line.
            EXPECT_TRUE(declared.emplace(std::stoi(m[2]), m[1]).second) << "code declared twice: " << line;
        }
    }
    // If no line matched, the first comparison loop would have nothing to check and would pass, so
    // the test stops here instead.
    ASSERT_FALSE(declared.empty());
    std::set<int> texts;
    for (std::size_t i = 0; i < KVX_API::statusCount(); ++i)
        texts.insert(KVX_API::statusCodeAt(i));
    // A set drops repeats, so equal sizes prove that no code occurs twice in the library's table.
    EXPECT_EQ(texts.size(), KVX_API::statusCount());
    // One direction finds names without a text, the other texts without a name; neither alone
    // would show that the lists are equal.
    for (const auto& [code, name] : declared)
        EXPECT_TRUE(texts.count(code)) << name << " has no text";
    for (int code : texts)
        EXPECT_TRUE(declared.count(code)) << code << " has a text but no name";
}

}  // namespace
