/*
 * Answers the self-test interface without touching the instrument: the calls that return a status
 * give errorNotSupported, and the two limit accessors pass their arguments on to SetLimit and
 * GetLimit.
 */
#include "family300/cDiagnostics300.hpp"

namespace KVX300_API {

using namespace KVX_API;

// The consumer is held by reference and has to outlive this object.
cDiagnostics300::cDiagnostics300(DataManagerBase& dataManager, RFControlBase& rfControl, IQConsumer& iqConsumer)
    : DiagnosticsBase(dataManager, rfControl), m_iqConsumer(iqConsumer)
{}

cDiagnostics300::~cDiagnostics300() = default;

// The status argument is not written, so a caller must check the returned code before it reads the
// variable.
Status cDiagnostics300::EST_RunTest(EST_TestId, int*) { return errorNotSupported; }
Status cDiagnostics300::EST_QueryStatus(EST_TestId, int*, char*) { return errorNotSupported; }
Status cDiagnostics300::EST_StartNewTestSet(const char*) { return errorNotSupported; }
Status cDiagnostics300::POST(int) { return errorNotSupported; }
bool cDiagnostics300::EST_GetPOSTSuccess() { return false; }
// The overrange flag is left as the caller set it.
double cDiagnostics300::EST_readADCPower(int, bool*) { return 0.0; }
void cDiagnostics300::EST_SetAllDefaultLimits() {}
void cDiagnostics300::EST_SetTestLimit(EST_TestId id, int index, double value) { SetLimit(id, index, value); }
void cDiagnostics300::EST_GetTestLimit(EST_TestId id, int index, double* value) { GetLimit(id, index, value); }
void cDiagnostics300::EST_SaveTestLimits(const char*) {}
Status cDiagnostics300::EST_LoadTestLimits(const char*) { return errorNotSupported; }
const char* cDiagnostics300::EST_GetTestName(EST_TestId) { return ""; }

}  // namespace KVX300_API
