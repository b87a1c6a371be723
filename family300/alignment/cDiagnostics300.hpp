#pragma once
// The 300 family's instrument self tests: numbered tests of the supplies, the board
// temperature, the signal ADC's register port and data path, the LO locks and the gain
// stages of the signal path. Each run keeps a one-line report per test and appends a
// line to the report file "diagnostic_<serial>.txt" in the current directory. The table,
// results and report file are the frame of DiagnosticsBase; this class adds the tests.
#include <cstdint>
#include <string>

#include "common/calkit/adc_meter.hpp"
#include "common/diagnostics_base.hpp"

#include "family300/FamilyContext300.hpp"

namespace KVX300_API {

class cDiagnostics300 : public KVX_API::DiagnosticsBase {
public:
    cDiagnostics300(FamilyContext300& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::IQConsumerInterface& iqConsumer);
    ~cDiagnostics300() override;

    KVX_API::Status EST_RunTest(KVX_API::EST_TestId id, int* status) override;
    // A test that has not run answers status 2 and an empty text.
    KVX_API::Status EST_QueryStatus(KVX_API::EST_TestId id, int* status, char* text) override;
    KVX_API::Status EST_StartNewTestSet(const char* folder) override;
    KVX_API::Status POST(int level) override;
    bool EST_GetPOSTSuccess() override;
    // A reading that fails (the core or the consumer answers an error, no record becomes
    // ready) is logged and gives kNoReading; the level test it belongs to fails.
    double EST_readADCPower(int sampleCount, bool* overrange) override;
    static constexpr double kNoReading = -1000.0;
    // The family has no adjustable limits: these do nothing.
    void EST_SetAllDefaultLimits() override;
    void EST_SetTestLimit(KVX_API::EST_TestId id, int index, double value) override;
    void EST_GetTestLimit(KVX_API::EST_TestId id, int index, double* value) override;
    void EST_SaveTestLimits(const char* folder) override;
    KVX_API::Status EST_LoadTestLimits(const char* folder) override;
    const char* EST_GetTestName(KVX_API::EST_TestId id) override;

    // Name of the report file for a serial number, made safe by the frame's rule, so the
    // file stays in the current directory.
    static std::string ReportFileName(const std::wstring& serial);

private:
    // Texts of the running test: its report, and the details the level tests add.
    struct RunText {
        std::string report;
        std::string details;
    };
    // One test; fills the report text (and the details of the level tests).
    int RunSupplies(std::string& report);
    int RunTemperature(std::string& report);
    int RunSpi(std::string& report);
    int RunAdcData(std::string& report);
    int RunLo1Tuning(std::string& report);
    int RunLo2Tuning(std::string& report);
    int RunLevelTest(KVX_API::EST_TestId id, std::string& report, std::string& details);
    int LevelSequence(KVX_API::EST_TestId id, std::string& report, std::string& details);

    // Level-test helpers.
    void Tune(double hz);
    double Read();
    double MeanOfTwoReads(double hz);
    void FrontEndSetup(bool ifGain20);
    void NoiseOff();
    void SetIFGain(double dB);
    void SetLFGain(double dB);
    void SetRFAttenuation(double dB);

    // Opens the report file for appending, writes text and closes it; a file that cannot
    // be opened loses the write.
    void AppendToReport(const std::string& text);

    KVX_API::IQConsumerInterface& m_iqConsumer;
    KVX_API::calkit::AdcMeter m_meter;
    bool m_readFailed = false;  // a reading of the running level test failed
    RunText m_run;
};

}  // namespace KVX300_API
