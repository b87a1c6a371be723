#include "family500/alignment/cDiagnostics500.hpp"

namespace KVX500_API {

using namespace KVX_API;

cDiagnostics500::cDiagnostics500(FamilyContext500&, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 IQConsumerInterface& iqConsumer)
    : DiagnosticsBase(dataManager, rfControl), m_iqConsumer(iqConsumer)
{}

cDiagnostics500::~cDiagnostics500() = default;

Status cDiagnostics500::EST_RunTest(EST_TestId, int*) { return errorNotSupported; }
Status cDiagnostics500::EST_QueryStatus(EST_TestId, int*, char*) { return errorNotSupported; }
Status cDiagnostics500::EST_StartNewTestSet(const char*) { return errorNotSupported; }
Status cDiagnostics500::POST(int) { return errorNotSupported; }
bool cDiagnostics500::EST_GetPOSTSuccess() { return false; }
double cDiagnostics500::EST_readADCPower(int, bool*) { return 0.0; }
void cDiagnostics500::EST_SetAllDefaultLimits() {}
void cDiagnostics500::EST_SetTestLimit(EST_TestId id, int index, double value) { SetLimit(id, index, value); }
void cDiagnostics500::EST_GetTestLimit(EST_TestId id, int index, double* value) { GetLimit(id, index, value); }
void cDiagnostics500::EST_SaveTestLimits(const char*) {}
Status cDiagnostics500::EST_LoadTestLimits(const char*) { return errorNotSupported; }
const char* cDiagnostics500::EST_GetTestName(EST_TestId) { return ""; }

}  // namespace KVX500_API
