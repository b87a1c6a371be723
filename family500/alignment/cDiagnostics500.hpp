#pragma once
// The 500/600 family's self tests, on the frame of DiagnosticsBase: the test names, the
// result table with this family's never-run answer, and the limit table. The test
// procedures, the report and POST come later; until then those operations give the
// interface's "not supported" answer.
#include "common/diagnostics_base.hpp"

#include "family500/FamilyContext500.hpp"

namespace KVX500_API {

class cDiagnostics500 : public KVX_API::DiagnosticsBase {
public:
    cDiagnostics500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::IQConsumerInterface& iqConsumer);
    ~cDiagnostics500() override;

    KVX_API::Status EST_RunTest(KVX_API::EST_TestId id, int* status) override;
    // A test that has not run answers status 0 and an empty text, and has an entry from
    // then on.
    KVX_API::Status EST_QueryStatus(KVX_API::EST_TestId id, int* status, char* text) override;
    KVX_API::Status EST_StartNewTestSet(const char* folder) override;
    KVX_API::Status POST(int level) override;
    bool EST_GetPOSTSuccess() override;
    double EST_readADCPower(int sampleCount, bool* overrange) override;
    void EST_SetAllDefaultLimits() override;
    void EST_SetTestLimit(KVX_API::EST_TestId id, int index, double value) override;
    void EST_GetTestLimit(KVX_API::EST_TestId id, int index, double* value) override;
    void EST_SaveTestLimits(const char* folder) override;
    KVX_API::Status EST_LoadTestLimits(const char* folder) override;
    // Ids 13, 17 and 20 and every id outside 0..27 are "NA".
    const char* EST_GetTestName(KVX_API::EST_TestId id) override;

private:
    KVX_API::IQConsumerInterface& m_iqConsumer;
};

}  // namespace KVX500_API
