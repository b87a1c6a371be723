#include "family300/alignment/cDiagnostics300.hpp"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/scoped_transaction.hpp"
#include "common/data_manager_base.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "numa/Vec.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

constexpr int kPass = kEstPass;
constexpr int kFail = kEstFail;
constexpr int kNotApplicable = kEstNotApplicable;

// Every id without a test of this family.
constexpr const char* kNoTestName = "NA              ";

// Supply limits in volts (the monitor reads the rails through dividers of 250/100 and
// 115/100).
constexpr double kFiveVoltMin = 4.5, kFiveVoltMax = 5.5;
constexpr double kThreeVoltMin = 2.97, kThreeVoltMax = 3.63;
constexpr double kTempMin = -10.0, kTempMax = 55.0;

// Signal ADC: the register the SPI test toggles, the test pattern and what it streams.
constexpr std::uint8_t kSpiTestRegister = 4;
constexpr std::uint8_t kCheckerboardPattern = 5;
constexpr int kPatternLow = -21848;  // 0xAAA8 as a signed 16-bit sample
constexpr int kPatternHigh = 21844;  // 0x5554
constexpr std::uint32_t kPatternRecord = 16356;  // two frames
constexpr int kReadyTimeoutMs = 10000;

constexpr std::uint32_t kLevelRecord = 81780;
constexpr auto kSettle = std::chrono::milliseconds(200);

constexpr double kLoPark = 750e6;

std::string fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
    return buf;
}

std::string hex32(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
    return buf;
}

// The frequency in MHz in the shortest default form (1500 MHz as "1500").
std::string mhz(double hz)
{
    std::ostringstream s;
    s << hz / 1e6;
    return s.str();
}

const char* statusWord(int status)
{
    switch (status) {
    case kPass:
        return "PASS";
    case kFail:
        return "FAIL";
    default:
        return "NA";
    }
}

}  // namespace

cDiagnostics300::cDiagnostics300(FamilyContext300&, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 IQConsumerInterface& iqConsumer)
    : DiagnosticsBase(dataManager, rfControl, FamilyAnswers {kNotApplicable, kNoTestName}),
      m_iqConsumer(iqConsumer),
      m_meter(dataManager, iqConsumer)
{
    // Names are 16 characters, blank padded.
    AddTest(1, "Supply Voltage  ", [this](EST_TestId) { return RunSupplies(m_run.report); });
    AddTest(2, "Temp. Sensor    ", [this](EST_TestId) { return RunTemperature(m_run.report); });
    AddTest(4, "SPI             ", [this](EST_TestId) { return RunSpi(m_run.report); });
    AddTest(5, "ADC Data        ", [this](EST_TestId) { return RunAdcData(m_run.report); });
    AddTest(8, "LO1 Tuning      ", [this](EST_TestId) { return RunLo1Tuning(m_run.report); });
    AddTest(9, "LO2 Tuning      ", [this](EST_TestId) { return RunLo2Tuning(m_run.report); });
    const TestProcedure level = [this](EST_TestId id) { return RunLevelTest(id, m_run.report, m_run.details); };
    AddTest(13, "Noise Source    ", level);
    AddTest(14, "Preamp          ", level);
    AddTest(15, "RF Attenuator   ", level);
    AddTest(17, "ME Amp          ", level);
    AddTest(19, "IF VGA          ", level);
    AddTest(20, "LF VGA          ", level);
}

cDiagnostics300::~cDiagnostics300() = default;

std::string cDiagnostics300::ReportFileName(const std::wstring& serial)
{
    return SafeFileName(L"diagnostic_" + serial + L".txt");
}

void cDiagnostics300::AppendToReport(const std::string& text)
{
    std::wstring serial;
    dataManager.GetDeviceSerialNumber(serial);
    if (OpenReport(ReportFileName(serial)))
        WriteReport(text);
    CloseReport();
}

Status cDiagnostics300::EST_RunTest(EST_TestId id, int* status)
{
    std::string report;
    int result = kNotApplicable;
    const TestEntry* test = FindTest(id);
    if (test != nullptr && test->run) {
        m_run = RunText {};
        result = test->run(id);
        report = std::move(m_run.report);
        AppendToReport(std::string(", Status: ") + statusWord(result) + ", " + report + m_run.details);
    } else {
        report = "Not Implemented";
    }
    AppendToReport("\n");
    StoreResult(id, result, std::move(report));
    if (status != nullptr)
        *status = result;
    return result == kFail ? errorFailed : noError;
}

Status cDiagnostics300::EST_QueryStatus(EST_TestId id, int* status, char* text)
{
    return QueryResult(id, status, text);
}

Status cDiagnostics300::EST_StartNewTestSet(const char*) { return -1; }
Status cDiagnostics300::POST(int) { return -1; }
bool cDiagnostics300::EST_GetPOSTSuccess() { return true; }
void cDiagnostics300::EST_SetAllDefaultLimits() {}
void cDiagnostics300::EST_SetTestLimit(EST_TestId, int, double) {}
void cDiagnostics300::EST_GetTestLimit(EST_TestId, int, double*) {}
void cDiagnostics300::EST_SaveTestLimits(const char*) {}
Status cDiagnostics300::EST_LoadTestLimits(const char*) { return -1; }

const char* cDiagnostics300::EST_GetTestName(EST_TestId id) { return TestName(id); }

double cDiagnostics300::EST_readADCPower(int sampleCount, bool* overrange)
{
    double power = 0.0;
    if (sampleCount > 0) {
        Status st = dataManager.SetIQRecordLength(static_cast<std::uint32_t>(sampleCount));
        Numa::VecReal32 samples;
        if (st == noError)
            st = m_meter.Acquire(samples, sampleCount, kReadyTimeoutMs, kSettle);
        if (st == noError)
            st = m_meter.RecordPower(samples, &power);
        if (st != noError) {
            KVX_LOG(LOG_ERROR, "cDiagnostics300::EST_readADCPower(%d): no reading (%d)", sampleCount, st);
            m_readFailed = true;
            power = kNoReading;
        }
    }
    if (overrange != nullptr)
        *overrange = false;
    return power;
}

// ---- Tests 1 and 2: supplies and temperature --------------------------------------------

int cDiagnostics300::RunSupplies(std::string& report)
{
    iVoltSense* monitor = rfControl.GetVoltageMonitor();
    auto read = [&](std::uint32_t channel) { return monitor != nullptr ? monitor->ReadVoltage(channel) : 0.0; };
    const double usb5 = read(0) * 250 / 100;
    const double five = read(1) * 250 / 100;
    const double three = read(2) * 115 / 100;
    auto inside = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    const bool pass = inside(usb5, kFiveVoltMin, kFiveVoltMax) && inside(five, kFiveVoltMin, kFiveVoltMax) &&
        inside(three, kThreeVoltMin, kThreeVoltMax);
    report =
        "PS3.3V = " + fixed(three, 3) + " V, PS5.0V = " + fixed(five, 3) + " V, PSUSB5.0V = " + fixed(usb5, 3) + " V";
    return pass ? kPass : kFail;
}

int cDiagnostics300::RunTemperature(std::string& report)
{
    iTempSense* sensor = rfControl.GetTempSensor();
    const double t = sensor != nullptr ? sensor->GetTemperature() : 0.0;
    report = "Temp = " + fixed(t, 3) + " degC";
    return sensor != nullptr && t >= kTempMin && t <= kTempMax ? kPass : kFail;
}

// ---- Tests 4 and 5: the signal ADC ------------------------------------------------------

int cDiagnostics300::RunSpi(std::string& report)
{
    iADC* adc = rfControl.GetADC();
    if (adc == nullptr) {
        report = "Write=0x00, Read=0x00";
        return kFail;
    }
    const auto v = static_cast<std::uint8_t>(adc->ReadRegister(kSpiTestRegister));
    const auto inverted = static_cast<std::uint8_t>(~v);
    adc->WriteRegister(kSpiTestRegister, inverted);
    const auto r = static_cast<std::uint8_t>(adc->ReadRegister(kSpiTestRegister));
    if (r != inverted) {
        // The register keeps the inverted value: what it holds is not known.
        report = "Write=0x" + hex2(inverted) + ", Read=0x" + hex2(r);
        return kFail;
    }
    adc->WriteRegister(kSpiTestRegister, v);
    const auto r2 = static_cast<std::uint8_t>(adc->ReadRegister(kSpiTestRegister));
    report = "Write=0x" + hex2(v) + ", Read=0x" + hex2(r2);
    return r2 == v ? kPass : kFail;
}

int cDiagnostics300::RunAdcData(std::string& report)
{
    iADC* adc = rfControl.GetADC();
    if (adc != nullptr)
        adc->SetTestPattern(kCheckerboardPattern);
    // Frames made before the pattern may still be queued on the host, however many: a
    // count of frames discarded is no flush. A run from a stopped instrument gives the
    // frames a new FrameDescriptor, and with the frame-id check on the consumer drops every
    // frame of the old one, so the record holds only frames made after the pattern was set.
    dataManager.Stop();
    m_iqConsumer.SetFrameIdCheck(true);

    int result = kFail;
    bool ready = false;
    dataManager.SetIQRecordLength(kPatternRecord);
    dataManager.Run(0);
    dataManager.WaitForIQDataReady(kReadyTimeoutMs, &ready);
    if (!ready) {
        dataManager.Stop();
        report = "F: Timeout";
    } else {
        Numa::VecReal32 samples(kPatternRecord, 0.0f);
        m_iqConsumer.GetADCData(samples, static_cast<int>(kPatternRecord), 1.0f, nullptr);
        // Stopped, the next run gets a new FrameDescriptor again: no pattern frame reaches
        // a later record.
        dataManager.Stop();
        auto sample = [&](std::size_t i) { return static_cast<int>(samples[i]); };
        const int s0 = sample(0);
        if (s0 == kPatternLow || s0 == kPatternHigh) {
            report = "adcData[0] = 0x" + hex32(s0) + ", adcData[1] = 0x" + hex32(sample(1)) + ", adcData[8177] = 0x" +
                hex32(sample(8177)) + ", adcData[8178] = 0x" + hex32(sample(8178)) + ", adcData[8179] = 0x" +
                hex32(sample(8179));
            result = kPass;
        } else {
            report = "F: adcData[0] = 0x" + hex32(s0);
        }
    }

    if (adc != nullptr)
        adc->SetTestPattern(0);
    return result;
}

// ---- Tests 8 and 9: LO locks ------------------------------------------------------------

int cDiagnostics300::RunLo1Tuning(std::string& report)
{
    iLO* lo = rfControl.GetLO1();
    bool failed = false;
    for (int i = 0; i < 10; ++i) {
        const double f = 1.5e9 + 0.5e9 * i;
        report.append("(").append(mhz(f)).append(") MHz-");
        rfControl.SetLO1Power(false);
        if (lo != nullptr)
            lo->SetLOFreq(kLoPark);
        rfControl.SetLO1Power(true);
        rfControl.LO1Locked();
        if (lo != nullptr)
            lo->SetLOFreq(f);
        rfControl.SynchronizedSleep(10);
        const bool locked = rfControl.LO1Locked();
        report += locked ? "P, " : "F, ";
        failed = failed || !locked;
    }
    return failed ? kFail : kPass;
}

int cDiagnostics300::RunLo2Tuning(std::string& report)
{
    iLO* lo = rfControl.GetLO2();
    bool failed = false;
    for (const double f : {1.05e9, 2.3e9}) {
        report.append("(").append(mhz(f)).append(") MHz-");
        rfControl.SetLO2Enable(false);
        if (lo != nullptr)
            lo->SetLOFreq(kLoPark);
        rfControl.SetLO2Enable(true);
        rfControl.LO2Locked();
        if (lo != nullptr)
            lo->SetLOFreq(f);
        rfControl.SynchronizedSleep(10);
        const bool locked = rfControl.LO2Locked();
        report += locked ? "P, " : "F, ";
        failed = failed || !locked;
    }
    return failed ? kFail : kPass;
}

// ---- Tests 13 to 20: level changes of the signal path ----------------------------------

void cDiagnostics300::Tune(double hz) { dataManager.SetCenterFreq(hz, false, -1.0); }

double cDiagnostics300::Read() { return EST_readADCPower(static_cast<int>(kLevelRecord), nullptr); }

double cDiagnostics300::MeanOfTwoReads(double hz)
{
    double sum = 0.0;
    for (int i = 0; i < 2; ++i) {
        Tune(hz);
        sum += Read();
    }
    return sum / 2;
}

void cDiagnostics300::SetIFGain(double dB)
{
    if (iGain* g = rfControl.GetIFGain())
        g->SetGain(dB);
}

void cDiagnostics300::SetLFGain(double dB)
{
    if (iGain* g = rfControl.GetLFGain())
        g->SetGain(dB);
}

void cDiagnostics300::SetRFAttenuation(double dB)
{
    if (iAttenuator* a = rfControl.GetRFAttenuator())
        a->SetAttenuation(dB);
}

void cDiagnostics300::FrontEndSetup(bool ifGain20)
{
    rfControl.SetNrmSourceSelect(true);
    rfControl.SetNrmSourceEnable(true);
    rfControl.Set20dBAttenEnable(true);
    SetRFAttenuation(0.0);
    rfControl.SetMEAmpEnable(true);
    rfControl.SetMEAmpSelect(true);
    if (ifGain20)
        SetIFGain(20.0);
    rfControl.SetPreampEnable(true);
    rfControl.SetPreampSelect(true);
}

void cDiagnostics300::NoiseOff()
{
    rfControl.SetNrmSourceSelect(false);
    rfControl.SetNrmSourceEnable(false);
}

int cDiagnostics300::RunLevelTest(EST_TestId id, std::string& report, std::string& details)
{
    m_readFailed = false;
    // The sequence switches stages past the reference-level plan, which writes only what it
    // believes changed: the front-end register (the amplifiers' supplies among it) and the
    // gain chips go back as they were, so the plan's record of them holds again.
    const cControlRegisters* map = rfControl.GetControlRegisters();
    const std::uint32_t frontEnd = map != nullptr ? rfControl.readRegister(map->FrontEndReg) : 0;
    iAttenuator* rfAtten = rfControl.GetRFAttenuator();
    iGain* ifGain = rfControl.GetIFGain();
    iGain* lfGain = rfControl.GetLFGain();
    const double rfAttenDb = rfAtten != nullptr ? rfAtten->GetAttenuation() : 0.0;
    const double ifGainDb = ifGain != nullptr ? ifGain->GetGain() : 0.0;
    const double lfGainDb = lfGain != nullptr ? lfGain->GetGain() : 0.0;

    const int result = LevelSequence(id, report, details);

    {
        ScopedTransaction burst(rfControl);
        if (map != nullptr)
            rfControl.writeRegister(map->FrontEndReg, frontEnd);
        if (rfAtten != nullptr)
            rfAtten->SetAttenuation(rfAttenDb);
        if (ifGain != nullptr)
            ifGain->SetGain(ifGainDb);
        if (lfGain != nullptr)
            lfGain->SetGain(lfGainDb);
    }
    // A difference that rests on a failed reading proves nothing.
    return m_readFailed && result == kPass ? kFail : result;
}

int cDiagnostics300::LevelSequence(EST_TestId id, std::string& report, std::string& details)
{
    constexpr double k10MHz = 10e6, k1GHz = 1e9, k2GHz = 2e9;
    char buf[100];
    // Tests 13 to 17: one reading with the stage on, one with it off.
    auto onOff = [&](const char* label, double limit, const auto& switchOff, bool noiseOffLast) {
        Tune(k10MHz);
        Tune(k1GHz);
        FrontEndSetup(true);
        Tune(k1GHz);
        const double on = Read();
        Tune(k1GHz);
        switchOff();
        Tune(k1GHz);
        const double off = Read();
        if (noiseOffLast)
            NoiseOff();
        const double d = on - off;
        report = std::string(label) + " = " + fixed(d, 2) + " dB. Pass = " + fixed(limit, 2) + " dB";
        std::snprintf(buf, sizeof buf, ", Details: powerOn = %f dB, powerOff = %f dB", on, off);
        details = buf;
        return d < limit ? kFail : kPass;
    };
    // Tests 19 and 20: the mean of two readings at each end of a gain range.
    auto range = [&](double lowSetting, double low, double highSetting, double high, double limit, bool failAtLimit,
                     const char* passText) {
        NoiseOff();
        const double d = high - low;
        report = "Power(" + fixed(lowSetting, 2) + ") - Power(" + fixed(highSetting, 2) + ") = " + fixed(d, 2) +
            " dB. " + passText + fixed(limit, 2) + " dB";
        std::snprintf(buf, sizeof buf, ", Details: power at %f = %f dB, %f = %f dB", lowSetting, low, highSetting,
                      high);
        details = buf;
        return (failAtLimit ? d <= limit : d < limit) ? kFail : kPass;
    };

    switch (id) {
    case 13:
        return onOff(
            "Power(Noise on) - Power(Noise off)", 20.0, [&] { NoiseOff(); }, false);
    case 14:
        return onOff(
            "Power(Preamp on) - Power(Preamp off)", 15.0,
            [&] {
                rfControl.SetPreampEnable(false);
                rfControl.SetPreampSelect(false);
            },
            true);
    case 15:
        return onOff(("Power(" + fixed(0.0, 2) + ") - Power(" + fixed(10.0, 2) + ")").c_str(), 8.0,
                     [&] { SetRFAttenuation(10.0); }, true);
    case 17:
        return onOff(
            "Power(ME Amp on) - Power(ME Amp off)", 10.0,
            [&] {
                rfControl.SetMEAmpEnable(false);
                rfControl.SetMEAmpSelect(false);
            },
            true);
    case 19: {
        FrontEndSetup(false);
        Tune(k2GHz);
        Tune(k1GHz);
        SetIFGain(-11.5);
        const double low = MeanOfTwoReads(k1GHz);
        Tune(k1GHz);
        SetIFGain(20.0);
        const double high = MeanOfTwoReads(k1GHz);
        return range(-11.5, low, 20.0, high, 10.0, false, "Pass = ");
    }
    case 20: {
        FrontEndSetup(false);
        Tune(k10MHz);
        SetLFGain(-25.0);
        const double low = MeanOfTwoReads(k10MHz);
        Tune(k10MHz);
        SetLFGain(34.0);
        const double high = MeanOfTwoReads(k10MHz);
        return range(-25.0, low, 34.0, high, 10.0, true, "Pass =  ");
    }
    default:
        return kNotApplicable;
    }
}

}  // namespace KVX300_API
