#include "family500/alignment/cDiagnostics500.hpp"

namespace KVX500_API {

using namespace KVX_API;

cDiagnostics500::cDiagnostics500(FamilyContext500&, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 IQConsumerInterface& iqConsumer)
    : DiagnosticsBase(dataManager, rfControl, FamilyAnswers {kEstPass, "NA"}), m_iqConsumer(iqConsumer)
{
    // Names are 16 characters, blank padded; no test has its procedure yet.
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
}

cDiagnostics500::~cDiagnostics500() = default;

Status cDiagnostics500::EST_RunTest(EST_TestId, int*) { return errorNotSupported; }
Status cDiagnostics500::EST_QueryStatus(EST_TestId id, int* status, char* text)
{
    return QueryResult(id, status, text);
}
Status cDiagnostics500::EST_StartNewTestSet(const char*) { return errorNotSupported; }
Status cDiagnostics500::POST(int) { return errorNotSupported; }
bool cDiagnostics500::EST_GetPOSTSuccess() { return false; }
double cDiagnostics500::EST_readADCPower(int, bool*) { return 0.0; }
void cDiagnostics500::EST_SetAllDefaultLimits() {}
void cDiagnostics500::EST_SetTestLimit(EST_TestId id, int index, double value) { SetLimit(id, index, value); }
void cDiagnostics500::EST_GetTestLimit(EST_TestId id, int index, double* value) { GetLimit(id, index, value); }
void cDiagnostics500::EST_SaveTestLimits(const char*) {}
Status cDiagnostics500::EST_LoadTestLimits(const char*) { return errorNotSupported; }
const char* cDiagnostics500::EST_GetTestName(EST_TestId id) { return TestName(id); }

}  // namespace KVX500_API
