// The 300 family's instrument self tests against the recording fakes: report texts and
// report-file lines, pass/fail limits, the ADC data test's flush and restore paths, the
// ADC power reading, the fixed answers of the limit operations and the report file's name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "family300/alignment/cDiagnostics300.hpp"
#include "numa/Vec.hpp"
#include "platform/clock.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"

namespace kvx::family300test {
namespace {

using namespace KVX_API;
using KVX300_API::cDiagnostics300;
namespace fs = std::filesystem;

// The core with scripted IQ readiness: one answer per wait, then ready.
class Core : public kvx::fakes::FakeDataManager {
public:
    // Answers are taken from the front, one per wait. An empty queue means ready, so a test that
    // scripts nothing gets its data at once.
    std::deque<bool> ready;
    Status WaitForIQDataReady(int timeoutMs, bool* out) override
    {
        // The base call comes first because it is what puts the wait in the recorder that the
        // tests read. Whatever it writes to out is then overwritten by the scripted answer.
        FakeDataManager::WaitForIQDataReady(timeoutMs, out);
        bool r = true;
        if (!ready.empty()) {
            r = ready.front();
            ready.pop_front();
        }
        if (out != nullptr)
            *out = r;
        // A scripted time-out still returns status 0 and shows up in the ready flag alone, so the
        // code under test has to look at the flag as well as the status.
        return 0;
    }
};

// The IQ block consumer: every ADC read copies `samples`; power readings in turn.
class Consumer : public kvx::fakes::FakeIQConsumer {
public:
    std::vector<float> samples;
    // Each power calculation takes one value from the front. Once the queue is empty, the base
    // fake's own answer stands.
    std::deque<double> powers;
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* ts) override
    {
        // The base call records the arguments before the samples are laid over its result. The
        // copy stops at the shorter of the two vectors, so a short script leaves the tail as it
        // was.
        FakeIQConsumer::GetADCData(out, count, scale, ts);
        for (std::size_t i = 0; i < out.size() && i < samples.size(); ++i)
            out[i] = samples[i];
        return 0;
    }
    Status GetPowerdBm(double* out, const Numa::VecReal32& v) override
    {
        FakeIQConsumer::GetPowerdBm(out, v);
        if (!powers.empty()) {
            *out = powers.front();
            powers.pop_front();
        }
        return 0;
    }
};

class Volts : public iVoltSense {
public:
    // Voltages at the monitor's inputs, not at the rails. Channels 0 and 1 are scaled by 2.5 and
    // channel 2 by 1.15, so these defaults read as 2.0 x 2.5 = 5.0 V twice and 3.3 V.
    double input[3] = {2.0, 2.0, 3.3 / 1.15};
    double ReadVoltage(std::uint32_t channel) override { return channel < 3 ? input[channel] : 0.0; }
};

class Thermometer : public iTempSense {
public:
    double celsius = 25.0;
    double GetTemperature() override { return celsius; }
};

// The signal ADC's registers; a stuck register ignores writes.
class Adc : public iADC {
public:
    // The fixture passes in the RF control's recorder, so ADC writes and RF-control calls form one
    // ordered list for rfSequence().
    explicit Adc(kvx::fakes::CallRecorder& rec) : rec_(rec) {}
    std::uint8_t regs[8] = {};
    bool stuck = false;
    bool WriteRegister(std::uint8_t reg, std::uint8_t value) override
    {
        // Recorded before the stuck check, so an ignored write still appears in the sequence.
        rec_.record("ADC.WriteRegister", {std::to_string(reg), std::to_string(value)});
        if (!stuck)
            regs[reg & 7] = value;
        // A stuck register also reports success, which leaves reading the value back as the way to
        // notice the failure.
        return true;
    }
    // Reads are not recorded, so rfSequence() shows the writes and pattern changes but no
    // read-back.
    std::uint32_t ReadRegister(std::uint8_t reg) override { return regs[reg & 7]; }
    bool SetTestPattern(std::uint8_t pattern) override
    {
        rec_.record("ADC.SetTestPattern", {std::to_string(pattern)});
        return true;
    }

private:
    kvx::fakes::CallRecorder& rec_;
};

// The checkerboard as the ADC streams it, starting with 0xAAA8.
std::vector<float> checkerboard()
{
    // The same length as the record that the ADC data test asks for, so the samples fill it
    // exactly.
    std::vector<float> v(16356);
    // The values are the 16-bit words read as signed numbers: 0xAAA8 is 43688 - 65536 = -21848,
    // and 0x5554 is 21844. The sign extension is why the report prints the first as 0xffffaaa8.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = i % 2 == 0 ? -21848.0f : 21844.0f;
    return v;
}

class Diagnostics300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The report file is written to the working directory, so each test moves into its
        // temporary root and keeps the old directory for TearDown.
        ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        auto& r = rf.recorder();
        // These are standing answers, given at each look-up until a test replaces them. One-time
        // answers queued with answerOnce are used up first.
        r.answer<iVoltSense*>("GetVoltageMonitor", &volts);
        r.answer<iTempSense*>("GetTempSensor", &thermo);
        r.answer<iADC*>("GetADC", &adc);
        r.answer<iLO*>("GetLO1", &lo1);
        r.answer<iLO*>("GetLO2", &lo2);
        r.answer<iGain*>("GetIFGain", &ifGain);
        r.answer<iGain*>("GetLFGain", &lfGain);
        r.answer<iAttenuator*>("GetRFAttenuator", &atten);
        r.answer<bool>("LO1Locked", true);
        r.answer<bool>("LO2Locked", true);
        core.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"B012345");
        // The SPI test works on register 4. It writes the inverse of this value, 0xa5, and a pass
        // ends with 0x5a written and read back.
        adc.regs[4] = 0x5a;
        iq.samples = checkerboard();
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time root_ goes away.
    void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

    std::string reportFile() const
    {
        // Binary mode keeps the line ends as written for an exact comparison. A file that does not
        // exist reads as an empty string.
        std::ifstream f(root_.path() / "diagnostic_B012345.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Returns the text stored by the latest run of the test. The query itself is expected to
    // succeed even when that run failed.
    std::string statusText(EST_TestId id)
    {
        char text[kEstStatusTextCapacity];
        int st = -1;
        EXPECT_EQ(diag.EST_QueryStatus(id, &st, text), 0);
        return text;
    }
    // Names of the RF-control and chip calls in order, without the chip look-ups.
    std::vector<std::string> rfSequence() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            // Drops names that start with "Get", such as GetADC. Chip calls carry the chip's name
            // in front, so RFAtten.GetAttenuation stays in the list.
            if (c.name.rfind("Get", 0) == 0)
                continue;
            // Builds "Name(arg1,arg2)". A call without arguments is listed as the bare name, with
            // no parentheses.
            std::string s = c.name;
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "(") + c.args[i];
            out.push_back(c.args.empty() ? s : s + ")");
        }
        return out;
    }

    // Declaration order matters from here on. The clock comes before its guard, rf before the
    // chips that borrow its recorder, and diag last, so that it is built after all it refers to
    // and destroyed first.
    kvx::test::ScopedRoot root_;
    char cwd_[4096] = {};
    // Time moves when the code under test sleeps on this clock, so settling waits cost no real
    // time and can be measured exactly.
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock clockGuard_ {clock_};
    Core core;
    kvx::fakes::FakeRFControl rf;
    Consumer iq;
    Volts volts;
    Thermometer thermo;
    Adc adc {rf.recorder()};
    kvx::fakes::FakeLO lo1 {rf.recorder(), "LO1"};
    kvx::fakes::FakeLO lo2 {rf.recorder(), "LO2"};
    kvx::fakes::FakeGain ifGain {rf.recorder(), "IFGain"};
    kvx::fakes::FakeGain lfGain {rf.recorder(), "LFGain"};
    kvx::fakes::FakeAttenuator atten {rf.recorder(), "RFAtten"};
    KVX300_API::FamilyContext300 context {rf};
    cDiagnostics300 diag {context, core, rf, iq};
};

TEST_F(Diagnostics300, ReportTextsAndReportFileLines)
{
    struct Row {
        EST_TestId id;
        // Power readings in the order the test takes them. The two VGA tests, 19 and 20, take two
        // per gain setting and the other level tests one.
        std::vector<double> powers;
        int status;
        std::string text;
        // Text that goes to the report file after the status text but is not part of what
        // EST_QueryStatus returns.
        std::string details;
    };
    // The VGA rows average each pair in dB: for test 19, -41 and -39 give -40, -25 and -25 give
    // -25, and the difference is 15 dB. Test 20 reaches exactly its 10 dB limit and is expected to
    // fail.
    const Row rows[] = {
        {1, {}, 0, "PS3.3V = 3.300 V, PS5.0V = 5.000 V, PSUSB5.0V = 5.000 V", ""},
        {2, {}, 0, "Temp = 25.000 degC", ""},
        {4, {}, 0, "Write=0x5a, Read=0x5a", ""},
        {5,
         {},
         0,
         "adcData[0] = 0xffffaaa8, adcData[1] = 0x5554, adcData[8177] = 0x5554, adcData[8178] = 0xffffaaa8, "
         "adcData[8179] = 0x5554",
         ""},
        {8,
         {},
         0,
         "(1500) MHz-P, (2000) MHz-P, (2500) MHz-P, (3000) MHz-P, (3500) MHz-P, (4000) MHz-P, (4500) MHz-P, "
         "(5000) MHz-P, (5500) MHz-P, (6000) MHz-P, ",
         ""},
        {9, {}, 0, "(1050) MHz-P, (2300) MHz-P, ", ""},
        {13,
         {-30.0, -50.0},
         0,
         "Power(Noise on) - Power(Noise off) = 20.00 dB. Pass = 20.00 dB",
         ", Details: powerOn = -30.000000 dB, powerOff = -50.000000 dB"},
        {14,
         {-30.0, -44.5},
         1,
         "Power(Preamp on) - Power(Preamp off) = 14.50 dB. Pass = 15.00 dB",
         ", Details: powerOn = -30.000000 dB, powerOff = -44.500000 dB"},
        {15,
         {-40.0, -48.25},
         0,
         "Power(0.00) - Power(10.00) = 8.25 dB. Pass = 8.00 dB",
         ", Details: powerOn = -40.000000 dB, powerOff = -48.250000 dB"},
        {17,
         {-20.0, -31.0},
         0,
         "Power(ME Amp on) - Power(ME Amp off) = 11.00 dB. Pass = 10.00 dB",
         ", Details: powerOn = -20.000000 dB, powerOff = -31.000000 dB"},
        {19,
         {-41.0, -39.0, -25.0, -25.0},
         0,
         "Power(-11.50) - Power(20.00) = 15.00 dB. Pass = 10.00 dB",
         ", Details: power at -11.500000 = -40.000000 dB, 20.000000 = -25.000000 dB"},
        {20,
         {-50.0, -50.0, -40.0, -40.0},
         1,
         "Power(-25.00) - Power(34.00) = 10.00 dB. Pass =  10.00 dB",
         ", Details: power at -25.000000 = -50.000000 dB, 34.000000 = -40.000000 dB"},
    };
    // All rows run on one diagnostics object and append to one file, so the expected content is
    // built up in the same order and compared once at the end.
    std::string expectedFile;
    for (const Row& r : rows) {
        iq.powers.assign(r.powers.begin(), r.powers.end());
        int st = -1;
        // The return value follows the status: errorFailed for status 1, noError otherwise.
        EXPECT_EQ(diag.EST_RunTest(r.id, &st), r.status == 1 ? errorFailed : noError) << r.id;
        EXPECT_EQ(st, r.status) << r.id;
        EXPECT_EQ(statusText(r.id), r.text) << r.id;
        EXPECT_TRUE(iq.powers.empty()) << r.id << ": every scripted reading is taken";
        expectedFile +=
            std::string(", Status: ") + (r.status == 0 ? "PASS" : "FAIL") + ", " + r.text + r.details + "\n";
    }
    int st = -1;
    // A test without an implementation is not an error. It returns noError with status 2 and adds
    // just an empty line to the report file.
    EXPECT_EQ(diag.EST_RunTest(3, &st), noError);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(statusText(3), "Not Implemented");
    expectedFile += "\n";
    EXPECT_EQ(reportFile(), expectedFile);
}

// Each limit is tried with a value exactly on it and another just beyond it, to pin down which
// side the limit itself belongs to.
TEST_F(Diagnostics300, LimitsAreInclusiveExceptTheLFVGA)
{
    struct Row {
        const char* name;
        EST_TestId id;
        std::function<void()> set;
        int status;
    };
    // Turns a rail voltage into the monitor input that produces it, for example 4.5 / 2.5 = 1.8 V
    // on channel 0. The returned function holds copies of the channel and rail, because it is
    // called later, from the loop.
    auto supply = [&](int channel, double rail) {
        return [this, channel, rail] { volts.input[channel] = rail / (channel == 2 ? 1.15 : 2.5); };
    };
    auto temp = [&](double t) { return [this, t] { thermo.celsius = t; }; };
    auto levels = [&](std::vector<double> p) { return [this, p] { iq.powers.assign(p.begin(), p.end()); }; };
    // The VGA rows move one reading of a pair, so the average moves by half as much: -30.02 and
    // -30.0 average -30.01, which is 9.99 dB above -40 and fails. For the LF VGA, -29.98 and -30.0
    // give 10.01 dB and pass.
    const Row rows[] = {
        {"USB 5 V at 4.5", 1, supply(0, 4.5), 0},
        {"USB 5 V below", 1, supply(0, 4.49), 1},
        {"5 V at 5.5", 1, supply(1, 5.5), 0},
        {"5 V above", 1, supply(1, 5.51), 1},
        {"3.3 V at 2.97", 1, supply(2, 2.97), 0},
        {"3.3 V below", 1, supply(2, 2.96), 1},
        {"3.3 V at 3.63", 1, supply(2, 3.63), 0},
        {"3.3 V above", 1, supply(2, 3.64), 1},
        {"-10 degC", 2, temp(-10.0), 0},
        {"below -10 degC", 2, temp(-10.001), 1},
        {"55 degC", 2, temp(55.0), 0},
        {"above 55 degC", 2, temp(55.001), 1},
        {"noise at 20", 13, levels({-20.0, -40.0}), 0},
        {"noise below 20", 13, levels({-20.0, -39.99}), 1},
        {"preamp at 15", 14, levels({-20.0, -35.0}), 0},
        {"preamp below 15", 14, levels({-20.0, -34.99}), 1},
        {"attenuator at 8", 15, levels({-20.0, -28.0}), 0},
        {"attenuator below 8", 15, levels({-20.0, -27.99}), 1},
        {"ME amp at 10", 17, levels({-20.0, -30.0}), 0},
        {"ME amp below 10", 17, levels({-20.0, -29.99}), 1},
        {"IF VGA at 10", 19, levels({-40.0, -40.0, -30.0, -30.0}), 0},
        {"IF VGA below 10", 19, levels({-40.0, -40.0, -30.02, -30.0}), 1},
        {"LF VGA at 10 fails", 20, levels({-40.0, -40.0, -30.0, -30.0}), 1},
        {"LF VGA above 10", 20, levels({-40.0, -40.0, -29.98, -30.0}), 0},
    };
    for (const Row& r : rows) {
        // Supplies and temperature go back to nominal before each row, so an out-of-limit value
        // set by one row cannot fail the next.
        Volts nominal;
        std::memcpy(volts.input, nominal.input, sizeof volts.input);
        thermo.celsius = 25.0;
        r.set();
        int st = -1;
        EXPECT_EQ(diag.EST_RunTest(r.id, &st), r.status == 1 ? errorFailed : noError) << r.name;
        EXPECT_EQ(st, r.status) << r.name;
    }
}

TEST_F(Diagnostics300, AdcDataReadsOneRecordOfNewFramesAndRestoresThePatternOnEveryPath)
{
    // A null text means the row passes and its text is not compared here. The long passing text is
    // checked in the report test.
    struct Row {
        const char* name;
        bool ready;
        float sample0;
        int status;
        const char* text;
    };
    // Only sample 0 changes between rows. In the second row samples 0 and 1 are therefore both
    // 0x5554 and the test still passes, so either phase is accepted for the first sample. 21845 is
    // 0x5555, one off a valid word.
    const Row rows[] = {
        {"0xAAA8 first", true, -21848.0f, 0, nullptr},
        {"0x5554 first", true, 21844.0f, 0, nullptr},
        {"other value", true, 21845.0f, 1, "F: adcData[0] = 0x5555"},
        {"negative other value", true, -1.0f, 1, "F: adcData[0] = 0xffffffff"},
        {"time-out", false, -21848.0f, 1, "F: Timeout"},
    };
    for (const Row& r : rows) {
        // Drops the calls of the row before, so that each sequence below belongs to one run. The
        // scripted chip look-ups must survive this, since the ADC is looked up again in each row.
        rf.recorder().clear();
        iq.recorder().clear();
        core.recorder().clear();
        core.ready = {r.ready};
        iq.samples[0] = r.sample0;
        int st = -1;
        diag.EST_RunTest(5, &st);
        EXPECT_EQ(st, r.status) << r.name;
        if (r.text != nullptr) {
            EXPECT_EQ(statusText(5), r.text) << r.name;
        }
        // The pattern must go back to 0 after a bad sample and after a time-out too. An ADC left
        // on pattern 5 would go on streaming the checkerboard in place of the signal.
        EXPECT_EQ(rfSequence(), (std::vector<std::string> {"ADC.SetTestPattern(5)", "ADC.SetTestPattern(0)"}))
            << r.name;
        // The frames of before the pattern are dropped by their FrameDescriptor: the check
        // stays on, and the record's run starts from a stopped instrument (a new descriptor).
        std::vector<std::string> checks;
        for (const auto& c : iq.recorder().calls())
            if (c.name == "SetFrameIdCheck")
                checks.push_back(c.args[0]);
        EXPECT_EQ(checks, (std::vector<std::string> {"true"})) << r.name;
        std::vector<std::string> run;
        for (const auto& c : core.recorder().calls())
            if (c.name == "Stop" || c.name == "Run" || c.name == "SetIQRecordLength" || c.name == "WaitForIQDataReady")
                run.push_back(c.name);
        // The final Stop is expected in the time-out row as well, so a failed wait does not leave
        // the acquisition running.
        EXPECT_EQ(run, (std::vector<std::string> {"Stop", "SetIQRecordLength", "Run", "WaitForIQDataReady", "Stop"}))
            << r.name;
        EXPECT_EQ(core.recorder().lastArgs("SetIQRecordLength"), (std::vector<std::string> {"16356"})) << r.name;
        // After a time-out there is no record, and the samples must not be fetched.
        EXPECT_EQ(iq.recorder().count("GetADCData"), r.ready ? 1u : 0u) << r.name;
    }
    iq.samples[0] = -21848.0f;
}

TEST_F(Diagnostics300, SpiFailureLeavesTheInvertedValue)
{
    adc.stuck = true;
    int st = -1;
    EXPECT_EQ(diag.EST_RunTest(4, &st), errorFailed);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(statusText(4), "Write=0xa5, Read=0x5a");
    // A single write: after the inverted value 165 (0xa5) fails to read back, the test ends
    // without writing the old value again.
    EXPECT_EQ(rfSequence(), (std::vector<std::string> {"ADC.WriteRegister(4,165)"}));
}

TEST_F(Diagnostics300, LoTuningMarksEachUnlockedFrequency)
{
    auto& r = rf.recorder();
    // Test 8 asks twice per frequency; the third frequency's second answer is unlocked.
    for (int i = 0; i < 5; ++i)
        r.answerOnce<bool>("LO1Locked", true);
    // The sixth answer. Two each go to 1500 and 2000 MHz, and the fifth is the first look at 2500
    // MHz, so this one is the second look there. Later frequencies get the standing true answer.
    r.answerOnce<bool>("LO1Locked", false);
    int st = -1;
    EXPECT_EQ(diag.EST_RunTest(8, &st), errorFailed);
    // Three entries of 14 characters plus the first three of the fourth make 45, enough to show
    // that tuning goes on after the unlocked frequency.
    EXPECT_EQ(statusText(8).substr(0, 45), "(1500) MHz-P, (2000) MHz-P, (2500) MHz-F, (30");
    const std::vector<std::string> first = rfSequence();
    // The steps for 1500 MHz: LO1 is first set to 750 MHz with its power off, then powered and
    // asked for lock, and only then tuned to the target and asked again after a 10 ms wait.
    const std::vector<std::string> step = {"SetLO1Power(false)", "LO1.SetLOFreq(750000000)",  "SetLO1Power(true)",
                                           "LO1Locked",          "LO1.SetLOFreq(1500000000)", "SynchronizedSleep(10)",
                                           "LO1Locked"};
    // Stops the test here if the sequence is too short, since the copy below would otherwise run
    // past its end.
    ASSERT_GE(first.size(), step.size());
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 7), step);

    // Test 9 also asks twice per frequency. The first answer is locked and the second is not, and
    // that is enough to mark 1050 MHz as failed.
    r.answerOnce<bool>("LO2Locked", true);
    r.answerOnce<bool>("LO2Locked", false);
    EXPECT_EQ(diag.EST_RunTest(9, &st), errorFailed);
    EXPECT_EQ(statusText(9), "(1050) MHz-F, (2300) MHz-P, ");
}

TEST_F(Diagnostics300, LevelTestSequence)
{
    iq.powers = {-30.0, -50.0};
    int st = -1;
    diag.EST_RunTest(14, &st);
    // Tuning goes to the core's recorder and the switches to the RF control's, so each order is
    // checked by itself but not how the two interleave.
    std::vector<std::string> tunes;
    for (const auto& c : core.recorder().calls())
        if (c.name == "SetCenterFreq")
            tunes.push_back(c.args[0] + "," + c.args[1] + "," + c.args[2]);
    EXPECT_EQ(tunes,
              (std::vector<std::string> {"10000000,false,-1", "1000000000,false,-1", "1000000000,false,-1",
                                         "1000000000,false,-1", "1000000000,false,-1"}));
    // The gain chips are read first and set back in one burst at the end.
    EXPECT_EQ(rfSequence(),
              (std::vector<std::string> {"RFAtten.GetAttenuation",
                                         "IFGain.GetGain",
                                         "LFGain.GetGain",
                                         "SetNrmSourceSelect(true)",
                                         "SetNrmSourceEnable(true)",
                                         "Set20dBAttenEnable(true)",
                                         "RFAtten.SetAttenuation(0)",
                                         "SetMEAmpEnable(true)",
                                         "SetMEAmpSelect(true)",
                                         "IFGain.SetGain(20)",
                                         "SetPreampEnable(true)",
                                         "SetPreampSelect(true)",
                                         "SetPreampEnable(false)",
                                         "SetPreampSelect(false)",
                                         "SetNrmSourceSelect(false)",
                                         "SetNrmSourceEnable(false)",
                                         "LockHardware",
                                         "IsTransactionOpen",
                                         "openTransaction",
                                         "RFAtten.SetAttenuation(0)",
                                         "IFGain.SetGain(0)",
                                         "LFGain.SetGain(0)",
                                         "closeTransaction",
                                         "UnlockHardware"}));
}

TEST_F(Diagnostics300, ReadAdcPowerAcquiresScaledSamplesAndNeverReportsOverrange)
{
    iq.powers = {-12.5};
    // Starts as true to show that the call clears the flag and does not merely leave it alone.
    bool over = true;
    const auto start = clock_.steadyNow();
    EXPECT_EQ(diag.EST_readADCPower(1000, &over), -12.5);
    EXPECT_FALSE(over);
    // The reading takes 200 ms on the manual clock, and the exact comparison works because no real
    // time enters into it.
    EXPECT_EQ(clock_.steadyNow() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(core.recorder().names(),
              (std::vector<std::string> {"SetIQRecordLength", "Stop", "Run", "WaitForIQDataReady", "Stop"}));
    EXPECT_EQ(core.recorder().lastArgs("WaitForIQDataReady")[0], "10000");
    const auto adcArgs = iq.recorder().lastArgs("GetADCData");
    EXPECT_EQ(adcArgs[1], "1000");
    // This is 1/32767 held in a float and printed as a double, hence the digits that differ after
    // the ninth. It scales 16-bit samples to about -1 to 1.
    EXPECT_EQ(adcArgs[2], "3.0518509447574615e-05");
    EXPECT_EQ(diag.EST_readADCPower(0, &over), 0.0) << "nothing to acquire";
    EXPECT_FALSE(over);
}

TEST_F(Diagnostics300, ALostReadingIsNoLevelAndFailsItsTest)
{
    bool over = true;
    core.ready = {false};
    // A lost reading gives a marker value in place of a power, so callers have to test for
    // kNoReading before they subtract two levels.
    EXPECT_EQ(diag.EST_readADCPower(1000, &over), cDiagnostics300::kNoReading);
    EXPECT_FALSE(over);
    EXPECT_EQ(iq.recorder().count("GetADCData"), 0u) << "no record: nothing copied";
    EXPECT_EQ(core.recorder().names().back(), "Stop");

    // Noise on 30 dB above noise off passes; with the noise-off reading lost it fails.
    struct Case {
        const char* name;
        std::deque<bool> ready;
        int status;
    } const cases[] = {
        {"both readings", {true, true}, kEstPass},
        {"noise-off reading lost", {true, false}, kEstFail},
    };
    for (const Case& c : cases) {
        core.ready = c.ready;
        // Both powers are scripted in both rows, so the readiness answers alone decide the
        // outcome.
        iq.powers = {-30.0, -60.0};
        int st = -1;
        diag.EST_RunTest(13, &st);
        EXPECT_EQ(st, c.status) << c.name;
    }
}

TEST_F(Diagnostics300, FixedAnswersAndNeverRunTests)
{
    int st = -1;
    char text[kEstStatusTextCapacity];
    // Filled with a visible character, so that the empty string expected below proves the query
    // wrote the terminator.
    std::memset(text, 'Q', sizeof text);
    EXPECT_EQ(diag.EST_QueryStatus(7, &st, text), noError);
    EXPECT_EQ(st, 2);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(diag.EST_QueryStatus(7, nullptr, nullptr), noError);
    EXPECT_EQ(diag.EST_QueryStatus(7, &st, text), noError);
    EXPECT_EQ(st, 2) << "a query leaves no entry behind";

    double v = 42.0;
    diag.EST_SetAllDefaultLimits();
    diag.EST_SetTestLimit(1, 0, 7.0);
    diag.EST_GetTestLimit(1, 0, &v);
    // The limit operations store nothing and hand nothing back: the 7.0 set above is not returned,
    // and v keeps the 42.0 it had before the call.
    EXPECT_EQ(v, 42.0);
    diag.EST_GetTestLimit(1, 9, nullptr);
    diag.EST_SaveTestLimits(root_.path().c_str());
    EXPECT_FALSE(fs::exists(root_.path() / "EST_Limits.csv"));
    EXPECT_EQ(diag.EST_LoadTestLimits(root_.path().c_str()), -1);
    EXPECT_EQ(diag.POST(0), -1);
    EXPECT_EQ(diag.EST_StartNewTestSet("x"), -1);
    EXPECT_TRUE(diag.EST_GetPOSTSuccess());

    // The range runs past both ends of the test numbers on purpose. Unknown ids must also give a
    // name padded to 16 characters.
    for (EST_TestId id = -2; id < 30; ++id) {
        const std::string name = diag.EST_GetTestName(id);
        EXPECT_EQ(name.size(), 16u) << id;
    }
    EXPECT_STREQ(diag.EST_GetTestName(19), "IF VGA          ");
    EXPECT_STREQ(diag.EST_GetTestName(16), "NA              ");

    // A result replaces the earlier one of the same test.
    EXPECT_EQ(diag.EST_RunTest(2, &st), noError);
    thermo.celsius = 80.0;
    // The status pointer may be null. The result is still stored, as the query after it shows.
    EXPECT_EQ(diag.EST_RunTest(2, nullptr), errorFailed);
    EXPECT_EQ(diag.EST_QueryStatus(2, &st, text), noError);
    EXPECT_EQ(st, 1);
    EXPECT_STREQ(text, "Temp = 80.000 degC");
}

TEST_F(Diagnostics300, HostileSerialNumbersKeepTheReportInTheWorkingDirectory)
{
    struct Row {
        std::wstring serial;
        std::string file;
    };
    // Letters, digits, dots, underscores and hyphens are kept, and each other character becomes
    // one underscore. "../x" turns into ".._x", which no longer contains a path separator.
    const Row rows[] = {
        {L"../x", "diagnostic_.._x.txt"},
        {L"a/b", "diagnostic_a_b.txt"},
        {L"/etc/passwd", "diagnostic__etc_passwd.txt"},
        {L"a\nb\tc\x01", "diagnostic_a_b_c_.txt"},
        {L"\x00e9t\x00e9", "diagnostic__t_.txt"},
        {L"", "diagnostic_.txt"},
        {L"B01-2_3.4", "diagnostic_B01-2_3.4.txt"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(cDiagnostics300::ReportFileName(r.serial), r.file);

    // Works one level below the temporary root, so a file that ended up in the parent directory
    // would still be inside the root, where the checks below can look for it.
    const fs::path inside = root_.path() / "inside";
    fs::create_directory(inside);
    ASSERT_EQ(::chdir(inside.c_str()), 0);
    core.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"../x");
    int st = -1;
    diag.EST_RunTest(2, &st);
    EXPECT_TRUE(fs::exists(inside / "diagnostic_.._x.txt"));
    EXPECT_FALSE(fs::exists(root_.path() / "x.txt"));
    EXPECT_FALSE(fs::exists(root_.path() / "diagnostic_.."));

    // An unwritable report file loses the line, not the test.
    core.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"ro");
    // A directory with the report's name makes opening the file fail whatever rights the user
    // running the tests has.
    fs::create_directory(inside / "diagnostic_ro.txt");
    EXPECT_EQ(diag.EST_RunTest(2, &st), noError);
    EXPECT_EQ(statusText(2), "Temp = 25.000 degC");
}

TEST_F(Diagnostics300, MissingChipsFailWithoutTouchingThem)
{
    auto& r = rf.recorder();
    // Replaces the answers given in SetUp, so the look-ups now return null. LO2 and the gain chips
    // stay present.
    r.answer<iVoltSense*>("GetVoltageMonitor", nullptr);
    r.answer<iTempSense*>("GetTempSensor", nullptr);
    r.answer<iADC*>("GetADC", nullptr);
    r.answer<iLO*>("GetLO1", nullptr);
    for (EST_TestId id : {1, 4}) {
        int st = -1;
        EXPECT_EQ(diag.EST_RunTest(id, &st), errorFailed) << id;
    }
    int st = -1;
    EXPECT_EQ(diag.EST_RunTest(2, &st), errorFailed) << "no thermometer, no reading";
    // 0 degC lies within the -10 to 55 degC limits, so this failure must come from the missing
    // sensor and not from the limit check.
    EXPECT_EQ(statusText(2), "Temp = 0.000 degC");
    // Without an LO1 object nothing is tuned, but the standing LO1Locked answer is still true, so
    // each frequency counts as locked.
    EXPECT_EQ(diag.EST_RunTest(8, &st), noError) << "the lock bits are read all the same";
}

}  // namespace
}  // namespace kvx::family300test
