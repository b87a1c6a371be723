// The 300 family's calibration controller filling, storing and loading its constants:
// calibration points set on the emulated instrument's front-end model, measured through
// records of that model, stored into the emulated cal-config blocks with their debug
// copies, and read back. A constant measured on a model with known gains holds those gains.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/config_file_base.hpp"
#include "emulator/SignalModel300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "numa/FFT.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/support/text_file.hpp"

namespace kvx::family300test {
namespace {

using KVX_API::Status;
using Gains = kvx::emu::SignalModel300::Gains;

// Checks the calibration controller end to end against a signal model whose gains are known. The
// fixture puts one model behind both the emulated instrument and the IQ consumer, so a setting the
// controller writes changes the next record and the power computed from it. A typical test tunes,
// selects a calibration point, asks for its reference level, measures a tone at that level, hands
// the gains in and stores them. It then calls renew(), which replaces the controller by one that
// has to get its constants from the stored blocks, and compares. Calls go partly to the
// controller's own methods and partly through the interface slots, so both routes are exercised.
// Failures are scripted on the device fake's recorder.
constexpr double kFs = 112e6;

// Records of the emulator's front-end model, and their power as the instrument's IQ
// consumer computes it. Every record starts at the same sample, so that two runs see the
// same phases and differ only where the model does.
class ModelConsumer : public kvx::fakes::FakeIQConsumer {
public:
    std::shared_ptr<kvx::emu::SignalModel300> model;
    // Takes count raw 16-bit samples from the model and scales them to floats in out. The last
    // argument is left untouched.
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t*) override
    {
        std::vector<std::int16_t> raw(static_cast<std::size_t>(count));
        // The 0 is the start sample: the tone has the same phase in each record, so repeated
        // measurements can be compared closely.
        model->fill(raw.data(), raw.size(), 0);
        out.Resize(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i)
            out[i] = static_cast<float>(raw[i]) * scale;
        return 0;
    }
    // Mean square voltage over 50 ohms, turned into dBm. A sine of 1 V amplitude has a mean square
    // of 0.5, which gives 0.5 / 50 = 10 mW, or 10 dBm. The record must hold at least one sample,
    // because the sum is divided by its size.
    Status GetPowerdBm(double* out, const Numa::VecReal32& v) override
    {
        double sq = 0.0;
        for (float x : v)
            sq += static_cast<double>(x) * x;
        *out = Numa::UnitConversion::Watt2dBm(sq / static_cast<double>(v.GetSize()) / 50.0);
        return 0;
    }
};

// An override file whose record the test writes.
class OverrideFile : public KVX_API::ConfigFileBase {
public:
    // Copied out on each GetOverrides call, so a test can change a flag between two runs and the
    // next query sees it.
    KVX_API::HwConfigOverrides record;
    void GetOverrides(KVX_API::HwConfigOverrides& out) override { out = record; }
    bool Update() override { return false; }
    void Reset(bool) override {}
};

// The IF response normalisation on a short record, so that a test measures in milliseconds.
class ShortRecords : public cCalibration300 {
public:
    using cCalibration300::cCalibration300;

protected:
    // Takes the base class's plan and changes just the block count, so the measurement keeps its
    // frequencies, window and bins and merely averages less.
    AlignmentPlan alignmentPlan() const override
    {
        AlignmentPlan p = cCalibration300::alignmentPlan();
        p.setup.blockCount = 8;
        return p;
    }
};

// Reads the file as raw bytes; binary mode keeps line-end bytes from being translated. A file that
// cannot be opened gives an empty result, so comparing it with a non-empty block fails the test.
Bytes readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the host path that stands for a file in the fixed c:\temp directory, where the controller
// writes its debug copies.
std::filesystem::path engineering(const char* name)
{
    return kvx::platform::mapFixedPath(std::string("c:\\temp\\") + name);
}

// Base of the tests below. It adds the model, the consumer, a manual clock and the controller to
// the emulated instrument of the parent fixture. Tests change the controller's state freely, since
// SetUp builds a new set for each test.
class CalibrationConstants : public CalConst300 {
protected:
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        // Settling pauses of tuning and set-up pass on the manual clock.
        kvx::platform::setClock(&clock_);
        // The emulator has to run before its registers and model can be set, and the controller
        // comes last, in renew(), because its initialisation already talks to the instrument.
        start(7, 0x0100);
        emu().setReg(22, 0x7);
        model_ = std::make_shared<kvx::emu::SignalModel300>();
        emu().setSignalModel300(model_);
        // The consumer shares the emulator's model. With a model of its own, the amplifier and
        // attenuator settings would never reach the measured records.
        iq_.model = model_;
        // The device fake has to report data as ready and give a sample rate, since there is no
        // hardware behind it to produce either.
        dm_.recorder().output("WaitForIQDataReady", 1, true);
        dm_.recorder().output("GetADCSampleRate", 0, kFs);
        renew();
    }
    void TearDown() override
    {
        // The controller goes first because it holds references to objects of the parent fixture.
        // The clock is unset last: clock_ is a member of this fixture, and a pointer left behind
        // would outlive it.
        cal_.reset();
        CalConst300::TearDown();
        kvx::platform::setClock(nullptr);
    }
    // A controller as after a new connect: the constants loaded from the blocks.
    void renew()
    {
        // The old controller is destroyed before the new one is built; assigning directly would
        // have both alive while the constructor runs. Values that were set but not stored are lost
        // here, which is what the read-back checks rely on.
        cal_.reset();
        cal_ = std::make_unique<ShortRecords>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
        cal_->InitializeAfterConnect();
    }
    // The same controller seen through the interface, so a call made here tests the forwarding as
    // well as the operation.
    KVX_API::CalibrationBase& slots() { return *cal_; }
    // Measures the model's tone at a calibration point's reference level: the gain from
    // the input to the ADC.
    double measuredGain(float refDbm, double toneHz = 28e6)
    {
        // The tone goes in at refDbm and the result is the measured level minus it: -20 dBm in and
        // 3 dBm at the ADC make a gain of 23 dB. The point must be set up before, since the
        // model's present settings decide the gain. LF path tests pass a tone of their own.
        model_->setTone(refDbm, toneHz);
        float p = 0.0f;
        // A failed measurement is recorded but does not stop the caller; p then stays 0 unless the
        // measurement wrote it, and the gain returned means nothing.
        EXPECT_EQ(cal_->MeasureADCPower(&p), 0);
        return static_cast<double>(p) - refDbm;
    }
    // The extra gain of the first IF path in use, read from the model's present state. Call it
    // after tuning, as the centre frequency decides which path is taken.
    double firstIFOffset() const { return model_->state().firstIFHigh ? 0.0 : Gains {}.firstIFPath0Offset; }

    kvx::platform::ManualClock clock_;
    ModelConsumer iq_;
    std::shared_ptr<kvx::emu::SignalModel300> model_;
    std::unique_ptr<cCalibration300> cal_;
};

// ---- every slot reaches its operation ---------------------------------------------------------

TEST_F(CalibrationConstants, EverySlotForwardsToItsOperation)
{
    // Arguments each operation refuses: a slot left at the interface default would answer
    // 9901 instead of 302.
    KVX_API::CalibrationBase& b = slots();
    std::int32_t count = 0, keys[2] = {1, 2};
    float f = 0.0f;
    double freqs[1] = {1e6};
    float* fp = nullptr;
    double* dp = nullptr;
    std::int32_t* ip = nullptr;
    void* vp = nullptr;
    char* cp = nullptr;
    std::uint32_t u = 0;
    std::uint64_t u64 = 0;
    std::uint8_t u8 = 0;
    double d = 0.0;
    // The calls run while this array is being filled, in the order written, so each slot has
    // answered before the first check below. The name tells which one failed.
    struct Case {
        const char* name;
        Status status;
    } const cases[] = {
        {"SetRefOscCalValue", b.SetRefOscCalValue(5000)},
        {"GetRefOscCalValue", b.GetRefOscCalValue(nullptr)},
        {"Reserved58", b.Reserved58(nullptr)},
        {"ApplyAlignmentDifference", b.ApplyAlignmentDifference(false, nullptr)},
        {"BeginIFChanRespCal", b.BeginIFChanRespCal(-1, 10)},
        {"SetIFChanRespCalData", b.SetIFChanRespCalData(5, 1e9, 1e9, 1, 1, &f)},
        {"GetIFChanRespCalData", b.GetIFChanRespCalData(0, &d, &d, nullptr, &u, &fp, &u64, &u8)},
        {"BeginLFPathGainCal300", b.BeginLFPathGainCal300(46, 3, keys, 1, freqs)},
        {"SelectLFPathGainCalPoint300", b.SelectLFPathGainCalPoint300(46)},
        {"GetLFPathGainCalValue300", b.GetLFPathGainCalValue300(46, &f)},
        {"LFPathGainCalDataA300", b.LFPathGainCalDataA300(3, &f)},
        {"LFPathGainCalDataB300", b.LFPathGainCalDataB300(99, 1, &f)},
        {"GetLFPathGainCalTable300", b.GetLFPathGainCalTable300(nullptr, &fp)},
        {"LFPathGainCalDataC300", b.LFPathGainCalDataC300(nullptr, &ip)},
        {"LFPathGainCalDataD300", b.LFPathGainCalDataD300(99, &count, &fp, &dp)},
        {"SelectRFPathIFVGACalStep300", b.SelectRFPathIFVGACalStep300(32)},
        {"GetRFPathIFVGAStepValue300", b.GetRFPathIFVGAStepValue300(-1, &f)},
        {"RFPathIFVGACalDataB300", b.RFPathIFVGACalDataB300(31, &f)},
        {"RFPathIFVGACalDataC300", b.RFPathIFVGACalDataC300(nullptr, &fp)},
        {"SelectRFPathRFAttenCalStep300", b.SelectRFPathRFAttenCalStep300(9)},
        {"GetRFPathRFAttenStepValue300", b.GetRFPathRFAttenStepValue300(9, &f)},
        {"RFPathRFAttenCalDataA300", b.RFPathRFAttenCalDataA300(0, freqs)},
        {"RFPathRFAttenCalDataB300", b.RFPathRFAttenCalDataB300(9, 1, &count)},
        {"RFPathRFAttenCalDataC300", b.RFPathRFAttenCalDataC300(9, &count, &ip, &vp)},
        {"SelectRFPathGainCalPoint300", b.SelectRFPathGainCalPoint300(4)},
        {"RFPathGainCalDataA300", b.RFPathGainCalDataA300(4, &f)},
        {"RFPathGainCalDataB300", b.RFPathGainCalDataB300(0, freqs)},
        {"ApplyRFPathGainCorrection300", b.ApplyRFPathGainCorrection300(nullptr)},
        {"RFPathGainCalDataC300", b.RFPathGainCalDataC300(4, 1, &f)},
        {"RFPathGainCalDataD300", b.RFPathGainCalDataD300(4, &count, &fp, &dp)},
        {"GetRFPathGainNormTable300", b.GetRFPathGainNormTable300(3, &count, &dp, &cp)},
        {"IFChanRespNormCalData300", b.IFChanRespNormCalData300(2, &count, &dp, &fp)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, 302) << c.name;
    // A refused read leaves the output pointers null, so there is no array to free here.
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(dp, nullptr);
    // Unsigned arguments beyond the signed range are refused, not wrapped.
    EXPECT_EQ(b.LFPathGainCalDataA300(0x80000000u, &f), 302);
    // Seen as a signed number this would be -1, and the value above the most negative one. Both
    // must be refused as they stand.
    EXPECT_EQ(b.SelectRFPathGainCalPoint300(0xFFFFFFFFu), 302);
}

// ---- calibration points ---------------------------------------------------------------------------

TEST_F(CalibrationConstants, CalibrationPointsFollowTheirConstantsPlans)
{
    using kvx::fakes::formatArg;
    // 1 GHz puts the model on the RF path, where the attenuator, preamplifier and IF VGA settings
    // below apply.
    ASSERT_EQ(hw_->SetCenterFreq(1e9, false, -1.0), 0);
    struct Case {
        const char* name;
        // A callable rather than a finished status, so that the set-up runs inside the loop, after
        // the recorder was cleared and just before the model's state is read.
        std::function<Status()> select;
        double bandwidth;
        const char* iqSamples;  // half the record length, a power of two
        bool inputAtten, preamp, meAmp;
        double rfAtten, ifVga;
    } const cases[] = {
        {"LF point 0", [&] { return cal_->SetupHwForLFPathPoint(0); }, 40e6, "16384", true, false, false, 0.0, 20.0},
        {"IF VGA point 31", [&] { return cal_->SetupHwForIFVGAPoint(31); }, 40e6, "4096", false, false, false, 0.0,
         20.0},
        {"IF VGA point 0", [&] { return cal_->SetupHwForIFVGAPoint(0); }, 40e6, "4096", false, false, false, 0.0,
         -11.0},
        {"attenuator point 8", [&] { return cal_->SetupHwForRFAttenPoint(8); }, 40e6, "4096", false, false, false, 31.0,
         20.0},
        {"attenuator point 3", [&] { return cal_->SetupHwForRFAttenPoint(3); }, 40e6, "4096", false, false, false, 10.0,
         20.0},
        {"RF path 0", [&] { return cal_->SetupHwForRFPathPoint(0); }, 40e6, "4096", true, false, false, 0.0, 20.0},
        {"RF path 3", [&] { return cal_->SetupHwForRFPathPoint(3); }, 40e6, "4096", false, true, true, 0.0, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, lastArgs could return the arguments of an earlier case and hide a set-up
        // that sent nothing.
        dm_.recorder().clear();
        ASSERT_EQ(c.select(), 0);
        EXPECT_EQ(dm_.recorder().lastArgs("SetIQBandwidth"), std::vector<std::string>({formatArg(c.bandwidth)}));
        EXPECT_EQ(dm_.recorder().lastArgs("SetIQRecordLength"), std::vector<std::string>({c.iqSamples}));
        // Expected settings follow the point number. IF VGA point i means i - 11 dB, so point 31
        // gives 20 dB and point 0 gives -11 dB. Attenuator points 3 and 8 give 10 dB and 31 dB
        // with the IF VGA held at 20 dB.
        const auto st = model_->state();
        EXPECT_EQ(st.inputAtten, c.inputAtten);
        EXPECT_EQ(st.preamp, c.preamp);
        EXPECT_EQ(st.meAmp, c.meAmp);
        EXPECT_EQ(st.rfAttenDb, c.rfAtten);
        EXPECT_EQ(st.ifVgaDb, c.ifVga);
    }

    // The LF VGA follows the point (i - 11 dB); a refused set-up leaves the remembered
    // point, whose relative gain comes off a level, as it was.
    ASSERT_EQ(cal_->SetupHwForLFPathPoint(31), 0);
    // Point 31 asks for 31 - 11 = 20 dB. The comparison uses the gain the LF VGA really has at
    // that request, which may differ a little from the nominal value.
    const double at20 = rf_->GetLFGain()->GetActualGain(20.0);
    EXPECT_NEAR(model_->state().lfVgaDb, at20, 0.05);
    dm_.recorder().answerOnce("SetIQBandwidth", Status(3001));
    // The scripted error applies to one call and must come back unchanged from the set-up.
    EXPECT_EQ(cal_->SetupHwForLFPathPoint(0), 3001);
    float level = 0.0f;
    // Starting from a level of 0, the result is minus the gain of the remembered point. It must
    // still be point 31; had the refused point 0 been remembered, the gain for -11 dB would come
    // off instead.
    ASSERT_EQ(cal_->RemoveLFPathGain(0, &level), 0);
    EXPECT_NEAR(level, -at20, 1e-4) << "nothing stored: the VGA's own gain comes off";
}

// ---- RF path gain ---------------------------------------------------------------------------------

TEST_F(CalibrationConstants, RFPathGainOfTheModelIsWhatTheConstantHolds)
{
    const Gains g;
    // Gain each path adds to the common front end, by path index: the input attenuator, nothing,
    // the meAmp stage, and that stage together with the preamplifier. The state checks in the loop
    // confirm the same assignment.
    const double stages[4] = {g.inputAtten, 0.0, g.meAmp, g.meAmp + g.preamp};
    const std::vector<double> freqs = {95e6, 100e6, 105e6};
    ASSERT_EQ(cal_->SetRFPathFrequencies(3, freqs.data()), 0);
    // The model has no IF VGA or attenuator constants yet: nominal 20 dB and 0 dB come off.
    float level = 0.0f;
    // A level of 0 makes the correction itself visible: 0 - 20 - 0 = -20.
    ASSERT_EQ(cal_->RemoveIFAndAttenGain(&level), 0);
    EXPECT_FLOAT_EQ(level, -20.0f);
    double expected[4] = {};
    for (std::int32_t path = 0; path < 4; ++path) {
        SCOPED_TRACE(path);
        float ref = 0.0f;
        ASSERT_EQ(cal_->GetRFPathRefLevel(path, &ref), 0);
        std::vector<float> gains;
        for (double f : freqs) {
            ASSERT_EQ(hw_->SetCenterFreq(f, false, -1.0), 0);
            ASSERT_EQ(cal_->SetupHwForRFPathPoint(path), 0);
            const auto s = model_->state();
            EXPECT_EQ(s.inputAtten, path == 0);
            EXPECT_EQ(s.preamp, path == 3);
            EXPECT_EQ(s.meAmp, path >= 2);
            EXPECT_EQ(s.ifVgaDb, 20.0);
            EXPECT_EQ(s.rfAttenDb, 0.0);
            // The fake does not follow the tuning by itself, so it is told the frequency that a
            // query must return during this pass.
            dm_.recorder().output("GetCenterFreq", 0, f);
            // The correction works on a level, not on a gain, so the reference is added back first
            // and taken off again afterwards. With a reference of -30 dBm and a total gain of 25
            // dB, p is -5 dBm, the correction makes it -25 dBm, and the path gain is 5 dB.
            float p = static_cast<float>(measuredGain(ref)) + ref;
            ASSERT_EQ(cal_->RemoveIFAndAttenGain(&p), 0);
            gains.push_back(p - ref);
        }
        // The IF path offset is read after the last frequency and used for all three, which holds
        // as long as they share one first IF path. The IF VGA's 20 dB is absent because it was
        // taken off above.
        expected[path] = g.frontEnd + g.ifPath + stages[path] + firstIFOffset();
        for (float x : gains)
            EXPECT_NEAR(x, expected[path], 0.05);
        ASSERT_EQ(cal_->SetRFPathGainTable(path, 3, gains.data()), 0);
    }
    ASSERT_EQ(cal_->StoreRFPathConstants(), 0);
    // Compares the written file with the contents of block 5, byte for byte.
    EXPECT_EQ(readFile(engineering("qm_rfspGainCC.bin")), stored(5)) << "the debug copy is the stored block";

    renew();
    auto* c = cal_->GetCalibrationConstants()->GetRFPathGainCalibConstant();
    ASSERT_TRUE(c->IsLoaded());
    // 101 MHz is not a stored frequency, so the lookup has to answer from the neighbours at 100
    // and 105 MHz. The model is flat there, so the expected gain is the same.
    for (std::int32_t path = 0; path < 4; ++path)
        EXPECT_NEAR(c->GetPathGainByIndex(path, 101e6), expected[path], 0.05) << path;
    std::int32_t n = 0;
    float* gains = nullptr;
    double* f = nullptr;
    // The getter hands over two new arrays that the caller must free with delete[]; the same holds
    // for the other table getters used in these tests.
    ASSERT_EQ(cal_->GetRFPathGainTable(3, &n, &gains, &f), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::vector<double>(f, f + 3), freqs);
    delete[] gains;
    delete[] f;
    EXPECT_EQ(cal_->LoadRFPathConstants(), 0);
}

// ---- IF VGA, through the interface slots -------------------------------------------------------------

TEST_F(CalibrationConstants, IFVGAStepsMeasuredThroughTheSlots)
{
    const Gains g;
    KVX_API::CalibrationBase& b = slots();
    ASSERT_EQ(hw_->SetCenterFreq(1e9, false, -1.0), 0);
    // The table is set up for 32 steps before any gain is measured; steps 0 to 31 cover -11 dB to
    // 20 dB.
    ASSERT_EQ(b.RFPathIFVGACalDataA300(32), 0);
    std::vector<float> gains(32);
    for (std::int32_t i = 0; i < 32; ++i) {
        ASSERT_EQ(b.SelectRFPathIFVGACalStep300(i), 0);
        EXPECT_EQ(model_->state().ifVgaDb, i - 11.0);
        float ref = 0.0f;
        ASSERT_EQ(b.GetRFPathIFVGAStepValue300(i, &ref), 0);
        // The whole gain from input to ADC is kept, front end and IF path included. These common
        // parts drop out later, when the constant gives gains relative to its 0 dB step.
        gains[static_cast<std::size_t>(i)] = static_cast<float>(measuredGain(ref));
        EXPECT_NEAR(gains[static_cast<std::size_t>(i)], g.frontEnd + g.ifPath + (i - 11) + firstIFOffset(), 0.05);
    }
    ASSERT_EQ(b.RFPathIFVGACalDataB300(32, gains.data()), 0);
    ASSERT_EQ(b.StoreRFPathIFVGACal300(), 0);
    EXPECT_EQ(readFile(engineering("qm_rfspIFVGACC.bin")), stored(3));

    renew();
    ASSERT_EQ(slots().LoadRFPathIFVGACal300(), 0);
    std::int32_t n = 0;
    float* back = nullptr;
    ASSERT_EQ(slots().RFPathIFVGACalDataC300(&n, &back), 0);
    ASSERT_EQ(n, 32);
    // Compared exactly: the gains are floats from measurement to block and back, so nothing may be
    // rounded on the way.
    EXPECT_EQ(std::vector<float>(back, back + 32), gains);
    delete[] back;
    // The steps of the model are exact: relative gain is the setting.
    auto* c = cal_->GetCalibrationConstants()->GetRFPathIFVGACalibConstant();
    // 7.5 dB falls halfway between step 18 (7 dB) and step 19 (8 dB), so this value also tests the
    // lookup between two steps. The answer for 0 dB must be 0 whatever the front end adds.
    for (double x : {-11.0, 0.0, 7.5, 20.0})
        EXPECT_NEAR(c->GetRelativeGain(x), x, 0.05) << x;
}

// ---- RF attenuator --------------------------------------------------------------------------------------

TEST_F(CalibrationConstants, AttenuatorStepsRelativeToTheFirstSetting)
{
    const std::vector<double> freqs = {1e8, 1e9, 3e9};
    ASSERT_EQ(cal_->SetRFAttenFrequencies(3, freqs.data()), 0);
    // One row for each attenuator step and one column for each frequency, the shape in which the
    // rows are handed over below.
    std::vector<std::vector<float>> rows(9, std::vector<float>(3));
    for (std::size_t col = 0; col < freqs.size(); ++col) {
        // Tuning once per column and stepping the attenuator inside keeps the nine values of a
        // column at one and the same tuning, so they differ by the attenuator alone.
        ASSERT_EQ(hw_->SetCenterFreq(freqs[col], false, -1.0), 0);
        for (std::int32_t s = 0; s < 9; ++s) {
            ASSERT_EQ(cal_->SetupHwForRFAttenPoint(s), 0);
            float ref = 0.0f;
            ASSERT_EQ(cal_->GetRFAttenRefLevel(s, &ref), 0);
            // The IF VGA must not move between steps, or its change would be counted as
            // attenuation.
            EXPECT_EQ(model_->state().ifVgaDb, 20.0);
            rows[static_cast<std::size_t>(s)][col] = static_cast<float>(measuredGain(ref));
        }
    }
    for (std::int32_t s = 0; s < 9; ++s) {
        // The slot takes the gains as floats behind its integer pointer.
        auto* p = reinterpret_cast<std::int32_t*>(rows[static_cast<std::size_t>(s)].data());
        // Rows go in as measured, with the front-end gain still in them. The constant has to refer
        // them to step 0 itself, which the lookups after the reload check.
        ASSERT_EQ(slots().RFPathRFAttenCalDataB300(s, 3, p), 0);
    }
    ASSERT_EQ(slots().StoreRFPathRFAttenCal300(), 0);
    EXPECT_EQ(readFile(engineering("qm_rfspRFAttenCC.bin")), stored(4));

    renew();
    auto* c = cal_->GetCalibrationConstants()->GetRFPathRFAttenCalibConstant();
    // If step 0 measured G and the 10 dB step G - 10, the lookup must give -10 and G must be gone.
    // The third lookup uses 500 MHz, between the stored 100 MHz and 1 GHz.
    EXPECT_NEAR(c->GetAttenuatorGain(10.0, 1e9), -10.0, 0.05);
    EXPECT_NEAR(c->GetAttenuatorGain(31.0, 3e9), -31.0, 0.05);
    EXPECT_NEAR(c->GetAttenuatorGain(4.0, 5e8), -4.0, 0.05);
    std::int32_t n = 0;
    std::int32_t* gains = nullptr;
    void* f = nullptr;
    // This slot returns floats through an integer pointer and doubles through a void pointer. Both
    // have to be cast back to their real type before they are read, and again before delete[].
    ASSERT_EQ(slots().RFPathRFAttenCalDataC300(8, &n, &gains, &f), 0);
    ASSERT_EQ(n, 3);
    const auto* g = reinterpret_cast<float*>(gains);
    EXPECT_EQ(std::vector<float>(g, g + 3), rows[8]);
    EXPECT_EQ(std::vector<double>(static_cast<double*>(f), static_cast<double*>(f) + 3), freqs);
    delete[] reinterpret_cast<float*>(gains);
    delete[] static_cast<double*>(f);
    EXPECT_EQ(cal_->LoadRFAttenConstants(), 0);
}

// ---- LF path ------------------------------------------------------------------------------------------------

TEST_F(CalibrationConstants, LFPathStepsAndTheRemovedVGAGain)
{
    const Gains g;
    const std::int32_t keys[2] = {2, 35};
    std::vector<double> freqs;
    // Ten frequencies from 0 to 36 MHz in steps of 4 MHz.
    for (int k = 0; k < 10; ++k)
        freqs.push_back(4e6 * k);
    ASSERT_EQ(cal_->SetLFPathTableLayout(46, 2, keys, 10, freqs.data()), 0);
    // 10 MHz is low enough for the LF path, as the next check confirms. The set-up of a point does
    // not tune, so this has to come first.
    ASSERT_EQ(hw_->SetCenterFreq(10e6, false, -1.0), 0);
    ASSERT_TRUE(model_->state().lfPath);
    std::vector<float> gains(46);
    // The 46 points run from -11 dB to 34 dB, point j standing for j - 11 dB.
    for (std::int32_t j = 0; j < 46; ++j) {
        ASSERT_EQ(cal_->SetupHwForLFPathPoint(j), 0);
        float ref = 0.0f;
        ASSERT_EQ(cal_->GetLFPathRefLevel(j, &ref), 0);
        // The tone lies at 5 MHz here instead of the 28 MHz default. The expected value uses the
        // gain the model's VGA was really given, not the nominal step.
        gains[static_cast<std::size_t>(j)] = static_cast<float>(measuredGain(ref, 5e6));
        EXPECT_NEAR(gains[static_cast<std::size_t>(j)], g.lfPath + model_->state().lfVgaDb, 0.05) << j;
    }
    ASSERT_EQ(cal_->SetLFPathVGAGains(46, gains.data()), 0);
    std::vector<float> row0, row1;
    // The two rows start at different values and slope in opposite directions, -10.0 up to -9.1
    // and -4.0 down to -5.8, so a swapped or reversed row would be noticed.
    for (int k = 0; k < 10; ++k) {
        row0.push_back(-10.0f + 0.1f * static_cast<float>(k));
        row1.push_back(-4.0f - 0.2f * static_cast<float>(k));
    }
    // One row is written through the controller and the other through its slot; both must land in
    // the table under their key, 2 or 35, not under a row index.
    ASSERT_EQ(cal_->SetLFPathGainRow(2, 10, row0.data()), 0);
    ASSERT_EQ(slots().LFPathGainCalDataB300(35, 10, row1.data()), 0);
    ASSERT_EQ(slots().StoreLFPathGainCal300(), 0);
    EXPECT_EQ(readFile(engineering("qm_lfspGainCC.bin")), stored(2));

    renew();
    ASSERT_EQ(cal_->LoadLFPathConstants(), 0);
    // After the VGA's relative gain at the point comes off, every point measures the
    // path at the 0 dB step.
    for (std::int32_t j : {0, 20, 45}) {
        SCOPED_TRACE(j);
        // Selecting the point also makes the controller remember it, and the correction further
        // down takes its VGA gain from there. It must therefore come before the measurement and
        // the correction.
        ASSERT_EQ(slots().SelectLFPathGainCalPoint300(j), 0);
        float ref = 0.0f;
        ASSERT_EQ(slots().GetLFPathGainCalValue300(j, &ref), 0);
        float p = static_cast<float>(measuredGain(ref, 5e6)) + ref;
        // Point 45 measures about 34 dB more than the 0 dB step, and that difference comes off
        // here. What remains is gains[11], as 11 - 11 = 0 dB.
        ASSERT_EQ(slots().ApplyAlignmentDifference(false, &p), 0);
        EXPECT_NEAR(p - ref, gains[11], 0.05);
    }
    std::int32_t n = 0;
    std::int32_t* k = nullptr;
    ASSERT_EQ(slots().LFPathGainCalDataC300(&n, &k), 0);
    EXPECT_EQ(std::vector<std::int32_t>(k, k + n), std::vector<std::int32_t>({2, 35}));
    delete[] k;
    float* row = nullptr;
    double* f = nullptr;
    ASSERT_EQ(slots().LFPathGainCalDataD300(35, &n, &row, &f), 0);
    EXPECT_EQ(std::vector<float>(row, row + n), row1);
    EXPECT_EQ(std::vector<double>(f, f + n), freqs);
    delete[] row;
    delete[] f;
    float* vga = nullptr;
    // n is overwritten by each of these reads: the number of keys, then the length of the row, and
    // now the number of VGA gains.
    ASSERT_EQ(slots().GetLFPathGainCalTable300(&n, &vga), 0);
    EXPECT_EQ(std::vector<float>(vga, vga + n), gains);
    delete[] vga;
}

// ---- reference oscillator and IF response rows ------------------------------------------------------------

TEST_F(CalibrationConstants, RefOscCodeWithItsTemperatureRoundTrips)
{
    KVX_API::CalibrationBase& b = slots();
    std::uint32_t dac = 0;
    ASSERT_EQ(b.GetRefOscCalValue(&dac), 0);
    EXPECT_EQ(dac, 512u) << "the board's default before any calibration";
    ASSERT_EQ(b.SetRefOscCalValue(600), 0);
    // Setting the value reaches the oscillator's DAC at once, before anything is stored.
    EXPECT_EQ(model_->state().refDacCode, 600);
    double t1 = 0.0;
    // Here the slot gives the temperature that belongs to the code just set. It is kept to compare
    // with the one read back after the reload, which must match exactly.
    ASSERT_EQ(b.Reserved58(&t1), 0);
    ASSERT_EQ(b.StoreRefOscCal(), 0);
    EXPECT_EQ(readFile(engineering("qm_refOscCC.bin")), stored(1));

    renew();
    ASSERT_EQ(slots().LoadRefOscCal(), 0);
    ASSERT_EQ(slots().GetRefOscCalValue(&dac), 0);
    EXPECT_EQ(dac, 600u);
    double t2 = 0.0;
    ASSERT_EQ(cal_->GetRefOscCalTemperature(&t2), 0);
    EXPECT_EQ(t2, t1);

    // A debug copy that cannot be written keeps nothing out of the instrument.
    std::filesystem::remove(engineering("qm_refOscCC.bin"));
    // A directory under the file's name makes opening it for writing fail. The store must still
    // report success, and the reload must then find 601 in the block.
    std::filesystem::create_directory(engineering("qm_refOscCC.bin"));
    ASSERT_EQ(slots().SetRefOscCalValue(601), 0);
    ASSERT_EQ(slots().StoreRefOscCal(), 0);
    renew();
    ASSERT_EQ(slots().GetRefOscCalValue(&dac), 0);
    EXPECT_EQ(dac, 601u);
}

// Two IF response rows written and read through the slots, then read again through the controller,
// whose getter also gives the tuning offset and LO side as native types.
TEST_F(CalibrationConstants, IFResponseRowsThroughTheSlots)
{
    KVX_API::CalibrationBase& b = slots();
    // Reserves two rows of ten points; the table's size has to be set before rows are written.
    ASSERT_EQ(b.BeginIFChanRespCal(2, 10), 0);
    const double centre[2] = {1.8e9, 4.2e9}, first[2] = {1.775e9, 4.175e9};
    std::vector<float> values[2];
    for (int i = 0; i < 10; ++i) {
        values[0].push_back(10.0f + 0.01f * static_cast<float>(i));
        values[1].push_back(-10.0f + 0.001f * static_cast<float>(i));
    }
    // Points are 100 kHz apart, so row 0 runs from 1.775 GHz to 1.7759 GHz.
    for (std::uint32_t r = 0; r < 2; ++r)
        ASSERT_EQ(b.SetIFChanRespCalData(r, centre[r], first[r], 100000, 10, values[r].data()), 0);
    ASSERT_EQ(b.StoreIFChanRespCal(), 0);
    EXPECT_EQ(readFile(engineering("qm_ifChanRespCC.bin")), stored(6));

    renew();
    for (std::uint32_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        double cf = 0.0, f0 = 0.0;
        std::uint64_t step = 0, offset = 0;
        std::uint32_t n = 0;
        float* v = nullptr;
        // 7 is neither of the two valid answers, so the comparison with lo1High below fails if the
        // slot does not write the flag.
        std::uint8_t high = 7;
        ASSERT_EQ(slots().GetIFChanRespCalData(r, &cf, &f0, &step, &n, &v, &offset, &high), 0);
        EXPECT_EQ(cf, centre[r]);
        EXPECT_EQ(f0, first[r]);
        EXPECT_EQ(step, 100000u);
        ASSERT_EQ(n, 10u);
        EXPECT_EQ(std::vector<float>(v, v + 10), values[r]);
        delete[] v;
        // The row keeps the tuning it was written at.
        double tuningOffset = 0.0;
        bool lo1High = false;
        // The array was freed just above. Clearing the pointer keeps a refused call from leaving a
        // stale address in it.
        v = nullptr;
        std::int32_t count = 0;
        // A null step pointer must refuse the whole read, although the other outputs are valid.
        ASSERT_EQ(cal_->GetIFChanRespRow(static_cast<std::int32_t>(r), &cf, &f0, nullptr, &count, &v, &tuningOffset,
                                         &lo1High),
                  302);
        double s = 0.0;
        ASSERT_EQ(
            cal_->GetIFChanRespRow(static_cast<std::int32_t>(r), &cf, &f0, &s, &count, &v, &tuningOffset, &lo1High), 0);
        delete[] v;
        // The slot carries the offset in an unsigned type, so a negative one arrives wrapped
        // around: -5 comes as 2^64 - 5. The cast back to signed restores it, and the controller's
        // double is rounded to match.
        EXPECT_EQ(static_cast<std::int64_t>(offset), std::llround(tuningOffset));
        EXPECT_EQ(high, lo1High ? 1 : 0);
    }
}

// ---- normalisations ---------------------------------------------------------------------------------------------

TEST_F(CalibrationConstants, GainNormalisationIsTheModelsSourceThroughEachPath)
{
    const Gains g;
    constexpr double kTooth = -70.0;
    model_->setNormSourceLevel(kTooth);
    RFPathGainNormCalibInfo info {};
    // Gives the frequencies at which the normalisation measures. Asking for more than two ensures
    // that the row loops below have something to check.
    ASSERT_EQ(cal_->GetCalibrationConstants300().RFPathGainNorm().GetCalibInfo(&info), 0);
    ASSERT_GT(info.midpointCount, 2);
    // Power of the comb's 541 teeth at the ADC; every row measures with the input
    // attenuator in, the stages of path indices 1, 2 and 3, and 20 dB of IF VGA.
    const double comb = kTooth + 10.0 * std::log10(541.0);
    const double stages[3] = {0.0, g.meAmp, g.meAmp + g.preamp};
    ASSERT_EQ(slots().CalRFPathGainNorm300(), 0);
    EXPECT_FALSE(model_->state().normSource) << "the source is switched off afterwards";
    for (std::int32_t row = 0; row < 3; ++row) {
        std::int32_t n = 0;
        double* f = nullptr;
        char* v = nullptr;
        ASSERT_EQ(slots().GetRFPathGainNormTable300(row, &n, &f, &v), 0);
        ASSERT_EQ(n, info.midpointCount);
        const auto* values = reinterpret_cast<float*>(v);
        for (std::int32_t k = 0; k < n; ++k) {
            // The first IF path depends on the frequency, so its offset is worked out for each
            // point from the tuning plan; path 1 has none.
            KVX_API::CenterFreqSettings t {};
            ASSERT_EQ(hw_->GetCenterFreqSettings(f[k], &t), 0);
            const double expected = comb + g.frontEnd + g.ifPath + g.inputAtten + stages[row] + 20.0 +
                (t.FirstIFPath == 1 ? 0.0 : g.firstIFPath0Offset);
            EXPECT_NEAR(values[k], expected, 0.1) << row << " " << f[k];
        }
        // The slot passes floats as a char pointer, so the array has to be freed as the floats it
        // was allocated as.
        delete[] f;
        delete[] reinterpret_cast<float*>(v);
    }
    ASSERT_EQ(slots().StoreRFPathGainNormCal300(), 0);
    EXPECT_FALSE(std::filesystem::exists(engineering("qm_rfspGainNormCC.bin"))) << "this block has no debug copy";
    // Kept as the reference for the failed run at the end of this test.
    const Bytes block7 = stored(7);
    EXPECT_FALSE(block7.empty());
    renew();
    ASSERT_EQ(slots().LoadRFPathGainNormCal300(), 0);
    std::int32_t n = 0;
    double* f = nullptr;
    float* v = nullptr;
    EXPECT_EQ(cal_->GetRFPathGainNormRow(2, &n, &f, &v), 0);
    delete[] f;
    delete[] v;

    // A failed measurement leaves the table as it was and switches the source off.
    dm_.recorder().answerOnce("Run", Status(3001));
    // The scripted error stops the measurement and must be returned as it is, after the source was
    // switched off.
    EXPECT_EQ(cal_->CalibrateRFPathGainNorm(), 3001);
    EXPECT_FALSE(model_->state().normSource);
    // Storing again makes the table visible as bytes. Equal blocks show that the failed run
    // changed nothing in it.
    ASSERT_EQ(cal_->StoreRFPathGainNormConstants(), 0);
    EXPECT_EQ(stored(7), block7);
}

// The drift report measures the gain normalisation and, when the override file asks for it,
// appends the result to a text file. The test covers no dump, a restart after the file grew too
// large, and a normal append.
TEST_F(CalibrationConstants, DriftRunAppendsToTheGainNormDumpWhenAsked)
{
    auto& clock = clock_;
    // A fixed start time makes the time line in the dump predictable.
    clock.setSystemTime(std::chrono::system_clock::from_time_t(1700000000));
    dm_.recorder().output("GetDeviceSerialNumberString", 0, std::string("B012345"));
    model_->setNormSourceLevel(-70.0);
    OverrideFile file;
    hw_->HwConfigFile = &file;
    const auto dump = engineering("qm_gainNorm.txt");

    ASSERT_EQ(slots().ReportRFPathGainNorm300(), 0);
    EXPECT_FALSE(std::filesystem::exists(dump)) << "no dump unless the override file asks";
    // Takes effect on the next report, because the record is copied out on each query.
    file.record.DumpGainNorm = true;
    // A dump grown past its limit starts again.
    {
        std::ofstream(dump) << "old";
    }
    // Extends the file with zero bytes. The run that follows has to drop them together with the
    // old text, so the dump then holds that one run.
    std::filesystem::resize_file(dump, 1000001);
    ASSERT_EQ(slots().ReportRFPathGainNorm300(), 0);
    // The time is read as the dump is written (tuning moves the clock meanwhile).
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.systemNow());
    // Read before the second report, because that one appends to the same file.
    const std::string once = kvx::test::readFile(dump);
    ASSERT_EQ(slots().ReportRFPathGainNorm300(), 0);
    const std::string twice = kvx::test::readFile(dump);
    // The sizes can be compared because ctime text has a fixed length, so a different time does
    // not change the size of a run.
    ASSERT_EQ(twice.size(), 2 * once.size()) << "a second run appends";
    // Cuts off the time, which differs between runs. The search starts at index 1 to skip the
    // newline that opens a run, so it finds the end of the time line and the rest begins with the
    // serial number.
    const auto afterTime = [](const std::string& s) { return s.substr(s.find('\n', 1)); };
    EXPECT_EQ(afterTime(twice.substr(once.size())), afterTime(once));

    // The run's lines: an empty one, the time, the serial number, the temperature, then one
    // per frequency with the three rows' values.
    std::istringstream lines(once);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    char when[64] = {};
    ASSERT_NE(ctime_r(&t, when), nullptr);
    std::getline(lines, line);
    // ctime_r ends its text with a newline that getline has removed, so it is put back for the
    // comparison.
    EXPECT_EQ(line + "\n", when);
    std::getline(lines, line);
    EXPECT_EQ(line, "B012345");
    std::getline(lines, line);
    EXPECT_NE(line.find(" degC"), std::string::npos);
    RFPathGainNormCalibInfo info {};
    ASSERT_EQ(cal_->GetCalibrationConstants300().RFPathGainNorm().GetCalibInfo(&info), 0);
    int rows = 0;
    while (std::getline(lines, line)) {
        double f = 0.0, a = 0.0, b = 0.0, c = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &f, &a, &b, &c), 4) << line;
        EXPECT_EQ(f, info.midpoints[rows]);
        // Each row has one more amplifier stage than the one before, so the values must rise from
        // row to row at every frequency.
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        ++rows;
    }
    EXPECT_EQ(rows, info.midpointCount);
    // The override file is a local object, so the pointer to it is cleared before it goes out of
    // scope.
    hw_->HwConfigFile = nullptr;
}

// Measures the normalisation twice, with a flat model and with a tilted one, and checks the
// difference. The shape of the measurement itself cancels, so just the added tilt remains.
TEST_F(CalibrationConstants, IFResponseNormalisationFollowsTheModelsIFResponse)
{
    model_->setNormSourceLevel(-75.0);
    // Flat first: the measurement's own shape (window, bins against the comb's teeth).
    ASSERT_EQ(slots().CalIFChanRespNorm300(), 0);
    EXPECT_FALSE(model_->state().normSource);
    std::vector<float> flat[2];
    std::vector<double> freqs[2];
    for (std::uint32_t r = 0; r < 2; ++r) {
        std::int32_t n = 0;
        double* f = nullptr;
        float* v = nullptr;
        ASSERT_EQ(slots().IFChanRespNormCalData300(r, &n, &f, &v), 0);
        ASSERT_EQ(n, 501);
        // Copies are kept because the second measurement replaces the table.
        flat[r].assign(v, v + n);
        freqs[r].assign(f, f + n);
        delete[] f;
        delete[] v;
    }
    // Index 250 is the middle of 501 points. It belongs to bin 30 + 250 = 280, which at 100 kHz
    // per bin is the 28 MHz IF.
    EXPECT_EQ(freqs[0][250], 2.16e9) << "the middle point lies on the normalisation frequency";
    EXPECT_EQ(freqs[1][250], 1.28e9);

    // A tilt of 0.1 dB per MHz about the 28 MHz IF shows in both rows point by point: bin
    // k of the kept ones (30 + k from 0 Hz) holds the comb's tooth at (30 + k) x 100 kHz.
    model_->setIFResponse([](double hz) { return 0.1 * (hz - 28e6) / 1e6; });
    ASSERT_EQ(cal_->CalibrateIFResponseNorm(), 0);
    for (std::int32_t r = 0; r < 2; ++r) {
        std::int32_t n = 0;
        double* f = nullptr;
        float* v = nullptr;
        ASSERT_EQ(cal_->GetIFResponseNormRow(r, &n, &f, &v), 0);
        // Every 50th point, both ends included, is enough for a straight line. At k = 0 the tooth
        // lies at 3 MHz and the tilt is 0.1 x (3 - 28) = -2.5 dB; at k = 500 it lies at 53 MHz and
        // is +2.5 dB.
        for (std::int32_t k = 0; k < n; k += 50) {
            const double tooth = (30.0 + k) * 100e3;
            EXPECT_NEAR(v[k] - flat[r][static_cast<std::size_t>(k)], 0.1 * (tooth - 28e6) / 1e6, 0.05) << r << " " << k;
        }
        delete[] f;
        delete[] v;
    }
    ASSERT_EQ(slots().StoreIFChanRespNormCal300(), 0);
    EXPECT_EQ(readFile(engineering("qm_ifChanRespNormCC.bin")), stored(8));
    renew();
    EXPECT_EQ(slots().LoadIFChanRespNormCal300(), 0);

    // A failed measurement is the answer; the source still goes off.
    dm_.recorder().answerOnce("Run", Status(3002));
    // The error differs from the one scripted in the gain normalisation test and must come back
    // unchanged here too.
    EXPECT_EQ(cal_->CalibrateIFResponseNorm(), 3002);
    EXPECT_FALSE(model_->state().normSource);
}

// ---- export by type -------------------------------------------------------------------------------------------

TEST_F(CalibrationConstants, ExportByTypeWritesWhatAReaderReadsBack)
{
    // Something of each kind to write (the LF path needs its layout to be written at all).
    ASSERT_EQ(cal_->SetRefOscCalValue(321), 0);
    const std::int32_t keys[2] = {1, 2};
    const double freqs[2] = {1e6, 2e6};
    ASSERT_EQ(cal_->SetLFPathTableLayout(12, 2, keys, 2, freqs), 0);
    const float row[2] = {1.5f, 2.5f};
    // One row of two points. The size is set first, since the row written next must fit it.
    ASSERT_EQ(cal_->SetIFChanRespTableSize(1, 2), 0);
    ASSERT_EQ(cal_->SetIFChanRespRow(0, 1e9, 0.99e9, 1e7, 2, row), 0);
    Numa::MatReal32 norm(3, 2);
    // One non-zero value in the last corner is enough to show a lost or misplaced element in the
    // exported bytes.
    norm.SetZero();
    norm(2, 1) = 4.5f;
    ASSERT_EQ(cal_->GetCalibrationConstants300().RFPathGainNorm().SetNormTable(norm), 0);
    // The IF VGA and attenuator constants are filled the other way round: a block is put into the
    // instrument and loaded from there.
    emu().setBlock(3, block3().b);
    ASSERT_EQ(cal_->LoadIFVGAConstants(), 0);
    emu().setBlock(4, block4().b);
    ASSERT_EQ(cal_->LoadRFAttenConstants(), 0);
    auto& constants = cal_->GetCalibrationConstants300();
    // The order must match the type numbers, as type t is looked up at index t - 1.
    CalibConstantBase* kinds[8] = {&constants.RefOsc(),         &constants.LFPathGain(),    &constants.RFPathIFVGA(),
                                   &constants.RFPathRFAtten(),  &constants.RFPathGain(),    &constants.IFChanResp(),
                                   &constants.RFPathGainNorm(), &constants.IFChanRespNorm()};
    for (std::int32_t type = 1; type <= 8; ++type) {
        SCOPED_TRACE(type);
        const std::string name = "c:\\temp\\qm_export" + std::to_string(type) + ".bin";
        ASSERT_EQ(cal_->ExportConstantsByType(type, name.c_str()), 0);
        const Bytes file = readFile(kvx::platform::mapFixedPath(name));
        std::uint8_t* raw = nullptr;
        std::int32_t size = 0;
        // The exported file must be exactly the serialised payload, with nothing before or after
        // it.
        ASSERT_EQ(kinds[type - 1]->SerializePayload(&raw, &size), 0);
        const PayloadBuffer expected(raw);
        EXPECT_EQ(file, Bytes(raw, raw + size));
        // A constant of the same kind takes the file and writes the same bytes again.
        ASSERT_EQ(kinds[type - 1]->ImportFromFile(kvx::platform::mapFixedPath(name).c_str()), 0);
        // Overwrites the same file after the import; the bytes of the first export are still held
        // in memory for the comparison.
        ASSERT_EQ(cal_->ExportConstantsByType(type, name.c_str()), 0);
        EXPECT_EQ(readFile(kvx::platform::mapFixedPath(name)), file);
    }
    std::int32_t code = 0;
    // The code set at the start must have survived its own export and import.
    ASSERT_EQ(constants.RefOsc().GetDACValue(&code), 0);
    EXPECT_EQ(code, 321);
    // Valid types are 1 to 8, so the numbers just outside are refused with 302. A null name or a
    // directory that does not exist gives 3003 instead.
    EXPECT_EQ(cal_->ExportConstantsByType(0, "c:\\temp\\x.bin"), 302);
    EXPECT_EQ(cal_->ExportConstantsByType(9, "c:\\temp\\x.bin"), 302);
    EXPECT_EQ(cal_->ExportConstantsByType(1, nullptr), 3003);
    EXPECT_EQ(cal_->ExportConstantsByType(1, "c:\\temp\\missing\\x.bin"), 3003);
}

}  // namespace
}  // namespace kvx::family300test
