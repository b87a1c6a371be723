#pragma once
// The self-test interface of a family: numbered hardware tests, a limit table, the
// last result of each test, a report and the power-on self test. The base keeps the
// two references and the limit table; every operation is the family's.
#include <cstdint>
#include <map>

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

class DiagnosticsBase {
public:
    DiagnosticsBase(DataManagerBase& dataManager, RFControlBase& rfControl)
        : dataManager(dataManager), rfControl(rfControl)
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

protected:
    // Limits of id; an id without an entry gets one with all five values 0.0 first.
    EST_TestLimits& LimitsOf(EST_TestId id);
    // Store or read one limit. An index outside 0..4 changes and writes nothing and
    // answers false, so a caller's bad index cannot reach past the record.
    bool SetLimit(EST_TestId id, int index, double value);
    bool GetLimit(EST_TestId id, int index, double* value);

    DataManagerBase& dataManager;
    RFControlBase& rfControl;
    std::map<EST_TestId, EST_TestLimits> limits;
};

}  // namespace KVX_API
