#pragma once
// The self-test interface of a family: numbered hardware tests, a limit table, the
// last result of each test, a report and the power-on self test. Every operation of the
// interface is the family's; the base keeps the frame the families share: the two
// references, the test table, the limit table, the result table and the report file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/family_types.hpp"

namespace KVX_API {

// Test number; ids 0 to 27 are defined.
using EST_TestId = std::int32_t;

inline constexpr EST_TestId kEstTestIdCount = 28;

// Test status delivered by EST_RunTest and EST_QueryStatus.
inline constexpr int kEstPass = 0;
inline constexpr int kEstFail = 1;
inline constexpr int kEstNotApplicable = 2;

// Bytes EST_QueryStatus may write into the caller's text, terminator included.
inline constexpr int kEstStatusTextCapacity = 300;

// Five values per test: [0] lower limit, [1] upper limit, [2..4] test parameters.
struct EST_TestLimits {
    static constexpr int kCount = 5;
    double value[kCount];
};
static_assert(sizeof(EST_TestLimits) == 40);

// Last result of one test.
struct EST_TestResult {
    static constexpr int kTextSize = 400;
    std::int32_t status;
    char text[kTextSize];  // NUL-terminated
};
static_assert(sizeof(EST_TestResult) == 404);

// What differs between the families where the self-test frame answers.
struct EST_FamilyAnswers {
    int neverRunStatus = kEstPass;  // status of a test that has not run
    const char* noTestName = "NA";  // name of an id without a test
};

class DiagnosticsBase {
public:
    using FamilyAnswers = EST_FamilyAnswers;

    DiagnosticsBase(DataManagerBase& dataManager, RFControlBase& rfControl, FamilyAnswers answers = {})
        : dataManager(dataManager), rfControl(rfControl), m_answers(answers)
    {}
    DiagnosticsBase(const DiagnosticsBase&) = delete;
    DiagnosticsBase& operator=(const DiagnosticsBase&) = delete;

    virtual ~DiagnosticsBase();
    virtual Status EST_RunTest(EST_TestId id, int* status) = 0;
    virtual Status EST_QueryStatus(EST_TestId id, int* status, char* text) = 0;
    virtual Status EST_StartNewTestSet(const char* folder) = 0;
    virtual Status POST(int level) = 0;
    virtual bool EST_GetPOSTSuccess() = 0;
    virtual double EST_readADCPower(int sampleCount, bool* overrange) = 0;
    virtual void EST_SetAllDefaultLimits() = 0;
    virtual void EST_SetTestLimit(EST_TestId id, int index, double value) = 0;
    virtual void EST_GetTestLimit(EST_TestId id, int index, double* value) = 0;
    virtual void EST_SaveTestLimits(const char* folder) = 0;
    virtual Status EST_LoadTestLimits(const char* folder) = 0;
    virtual const char* EST_GetTestName(EST_TestId id) = 0;

    // A file name made safe for a folder of the family's choosing: every character
    // outside [A-Za-z0-9._-] becomes '_', and so does a leading '.', so that no name
    // (a serial number read from the instrument, say) leaves the folder or hides in it.
    static std::string SafeFileName(std::wstring_view name);

protected:
    // One test of the family's table. A test without a procedure (yet) has no run.
    using TestProcedure = std::function<int(EST_TestId id)>;
    struct TestEntry {
        EST_TestId id;
        const char* name;  // what EST_GetTestName answers
        TestProcedure run;
    };
    // Last result of one test as the frame keeps it.
    struct TestRecord {
        int status;
        std::string text;
    };

    // The test table, filled by the family's constructor; a later entry of an id already
    // in the table replaces it.
    void AddTest(EST_TestId id, const char* name, TestProcedure run = {});
    // Entry of id, or null when the family has no such test.
    const TestEntry* FindTest(EST_TestId id) const;
    // Name of id from the table, or the family's name of an id without a test.
    const char* TestName(EST_TestId id) const;

    // Limits of id; an id without an entry gets one with all five values 0.0 first.
    EST_TestLimits& LimitsOf(EST_TestId id);
    // Store or read one limit. An index outside 0..4 changes and writes nothing and
    // answers false, so a caller's bad index cannot reach past the record.
    bool SetLimit(EST_TestId id, int index, double value);
    bool GetLimit(EST_TestId id, int index, double* value);

    // A new result replaces the old one of the same id.
    void StoreResult(EST_TestId id, int status, std::string text);
    // Result of id; an id that has not run gets the family's never-run answer (its
    // status, an empty text) as its entry first.
    const TestRecord& ResultOf(EST_TestId id);
    // EST_QueryStatus over the result table: status and text of id (either may be null);
    // the text is cut to fit kEstStatusTextCapacity with its terminator.
    Status QueryResult(EST_TestId id, int* status, char* text);

    // The report file: opened for appending, replacing the one open before; a file that
    // cannot be opened leaves none open and answers false. Writes to a report that is
    // not open have no effect; each write is flushed.
    bool OpenReport(const std::filesystem::path& path);
    void CloseReport();
    bool ReportOpen() const { return m_report != nullptr; }
    const std::filesystem::path& ReportPath() const { return m_reportPath; }
    void WriteReport(std::string_view text);

    DataManagerBase& dataManager;
    RFControlBase& rfControl;
    std::map<EST_TestId, EST_TestLimits> limits;
    std::map<EST_TestId, TestRecord> results;

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    FamilyAnswers m_answers;
    std::vector<TestEntry> m_tests;
    std::filesystem::path m_reportPath;
    std::unique_ptr<std::FILE, FileCloser> m_report;
};

}  // namespace KVX_API
