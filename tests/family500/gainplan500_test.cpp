// Reference-level and gain planning of the 500/600 hardware object against the recording
// RF control, recording chip drivers and a constant container with scripted dB answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/calib_constant_interfaces.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/rf_step_calib_constants.hpp"
#include "family500/hw/EngineeringFiles500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cHW500.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::CallRecorder;
using kvx::fakes::FakeAttenuator;
using kvx::fakes::FakeConfigFile;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeGain;
using kvx::fakes::FakeRFControl;
using KVX500_API::cHW500;
using Mode = cHW500::PlanMode;

// Checks how the hardware object turns a reference level and centre frequency into attenuator,
// preamplifier and IF settings, and which of them it then writes. The fixture wires fakes to one
// hardware object: scripted answers and zero-gain tables go in, and the results are read from the
// returned settings, the planner's log text and the recorded calls. Tests of the arithmetic use
// the plan-only mode. Tests of applying call SetReferenceLevel, whose outcome depends on the
// settings left by the previous call, so the order of calls within such a test matters. Board
// answers must be in place before the hardware limits are read, and log text is only there under
// the right log mask.
constexpr double MHz = 1e6;

// A table interface whose storage operations do nothing.
template <class I> struct Stored : I {
    Status LoadFromDevice() override { return 0; }
    Status StoreToDevice() override { return 0; }
    Status ImportFromFile(const char*) override { return 0; }
    Status ExportToFile(const char*) override { return 0; }
};
using GainFn = std::function<double(bool preamp, double freq)>;
// The gain is a replaceable function of preamplifier state and frequency, so a test can shape the
// path by assigning a lambda. The unnamed middle argument is dropped, so it cannot influence the
// answer. The default of 0 dB everywhere leaves plain level arithmetic in the plan.
struct RF1dB : Stored<Numa::iRFPathRF1dBAttenCalibConstant> {
    GainFn gain = [](bool, double) { return 0.0; };
    double Gain_dB(bool preamp, double, double freq) override { return gain(preamp, freq); }
};
struct MFC10dB : Stored<Numa::iRFPathRF10dBAttenCalibConstant> {
    GainFn gain = [](bool, double) { return 0.0; };
    double Gain_dB(bool preamp, bool, double freq) override { return gain(preamp, freq); }
};
struct LFGain : Stored<Numa::iLFPathGainCalibConstant> {
    GainFn gain = [](bool, double) { return 0.0; };
    double RFAttn1_dB(bool preamp, float, double freq) override { return gain(preamp, freq); }
};
// The level is one value for both flags, so the two paths and both flag states share the same
// alignment level unless a test changes the member.
struct Norm : Stored<Numa::iRFPathGainNormCalibConstant> {
    float level = -10.0f;
    float GetInternalAlignmentAbsoluteLevel_dBm(bool, bool) override { return level; }
};
// A diff of 0 means the IF response takes no margin from the ADC target. The result goes out
// through the pointer, which is written without a check, so the caller must pass a valid one.
struct IFResp : Stored<Numa::iIFChanRespCalibConstant> {
    double diff = 0.0;
    Status GetIFChRespCalDiffMaxToCenter(std::int32_t, double* dB) override
    {
        *dB = diff;
        return 0;
    }
};
// Level -10 dBm plus 4 dB headroom, no IF margin: the ADC target is -10 dBm on both paths.
class ScriptedConstants : public CalibrationBaseConstants {
public:
    using CalibrationBaseConstants::CalibrationBaseConstants;
    Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
    // The getters hand out addresses of this object's own members. The container must therefore
    // outlive the hardware object that holds it, and a change to a member's gain function shows in
    // the next plan without registering anything again.
    Numa::iRFPathRF1dBAttenCalibConstant* GetRFPathRF1dBAttenCalibConstant() override { return &rf1dB; }
    Numa::iRFPathRF10dBAttenCalibConstant* GetRFPathRF10dBAttenCalibConstant() override { return &mfc10dB; }
    Numa::iLFPathGainCalibConstant* GetLFPathGainCalibConstant() override { return &lf; }
    Numa::iRFPathGainNormCalibConstant* GetRFPathGainNormCalibConstant() override { return &norm; }
    Numa::iIFChanRespCalibConstant* GetIFChanRespCalibConstant() override { return &ifResp; }
    double GetPathHeadroom(bool) override { return 4.0; }

    RF1dB rf1dB;
    MFC10dB mfc10dB;
    LFGain lf;
    Norm norm;
    IFResp ifResp;
};

// The dump goes into a zero-filled buffer of 1 MiB. Returning c_str() rebuilds the string up to
// the first zero byte, so the unused tail does not become part of the searched text.
std::string logText()
{
    std::string text(1 << 20, '\0');
    GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    return text.c_str();
}
// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa". The tests compare with exactly 1 to catch both a missing trace line and a
// repeated one.
int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The defaults describe a revision 6 board without the converter. At that revision, with no VGA
// option set, the IF chain rests at 17 dB attenuation and 12 dB VGA gain.
struct Board {
    std::uint8_t revision = 6;
    bool mfc = false;
};

// One hardware object per test, wired to recorders. Chip drivers share the RF control's recorder,
// so calls on different chips land in one sequence and their relative order can be compared.
class GainPlan500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger is global to the process, so masks and text left by an earlier test would
        // otherwise change the plan or the counted log lines.
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setCurrentLogMask(LOG_ERROR);
        GLOGGER().resetLog();
        auto& r = rf.recorder();
        // The explicit template argument stores the fake's address as the interface pointer type;
        // without it the deduced type would be a pointer to the fake class.
        r.answer<iAttenuator*>("GetRFAttenuator", &rfAtten);
        r.answer<iAttenuator*>("GetRF1dBAttenuator", &rf1dB);
        r.answer<iAttenuator*>("GetIFAttenuator", &ifAtten);
        r.answer<iGain*>("GetIFGain", &ifGain);
        // The board is described before the configuration file and the constants are attached, so
        // the object has met its board before the first plan.
        describe({});
        hw->HwConfigFile = &config;
        hw->SetCalibrationConstants(&constants);
    }
    void TearDown() override
    {
        // Option bits change the IF defaults and switch the override file on, so a mask left
        // behind would leak into whichever test runs next.
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
    }
    void describe(const Board& b)
    {
        // Answers are scripted first and GetHardwareLimits is called last, so what it reads
        // belongs to the new board. Tests that switch revision or converter call this again on the
        // same object. The limits themselves go to a local copy and are not used.
        auto& r = rf.recorder();
        r.answer<std::uint8_t>("GetPCBRevision", b.revision);
        r.answer<bool>("QueryHighBandInstalled", true);
        r.answer<bool>("QueryTGInstalled", true);
        r.answer<bool>("IsMFCPresent", b.mfc);
        r.answer<std::int32_t>("GetLOType", 1);
        dm.recorder().output("GetFlashProductInfoData", 0, std::string("KVX518A"));
        HardwareLimits l = kDefaultHardwareLimits;
        hw->GetHardwareLimits(&l);
    }
    RefLevelSettings plan(double refLevel, double cf)
    {
        // Starting from zeroed settings keeps values of an earlier plan out of the result. The
        // check on the return code does not stop the test, so a failed plan still returns whatever
        // was filled in.
        RefLevelSettings s {};
        EXPECT_EQ(hw->ComputeRefLevelSettings(refLevel, cf, s, Mode::PlanOnly), 0);
        return s;
    }
    // Writes on the RF control and its drivers since the last clear.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            // Driver calls are recorded as chip, dot, operation, and RF control calls as the bare
            // operation. The prefix test looks at the part after the dot, so
            // "RFAtten.GetAttenuation" is skipped as a read while "RFAtten.SetAttenuation" stays.
            // Whatever does not begin with Get, Is or Query counts as a write, including calls a
            // test did not foresee.
            const auto dot = c.name.find('.');
            const std::string op = dot == std::string::npos ? c.name : c.name.substr(dot + 1);
            if (op.rfind("Get", 0) == 0 || op.rfind("Is", 0) == 0 || op.rfind("Query", 0) == 0)
                continue;
            std::string s = c.name + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "") + c.args[i];
            out.push_back(s + ")");
        }
        return out;
    }
    // Tunes the object's record to cf without touching the hardware.
    void tuneTo(double cf) { ASSERT_EQ(hw->GetCenterFreqSettings(cf, hw->GetCurrentFreqSettings()), 0); }

    // Members are built in this order and destroyed in reverse. The root directory is there before
    // anything that might look for files, the recorders precede the fakes that refer to them, and
    // the hardware object comes last so that it is destroyed before the configuration, constants
    // and drivers it points to.
    kvx::test::ScopedRoot root;
    FakeDataManager dm;
    FakeRFControl rf;
    CallRecorder configCalls;
    FakeConfigFile config {configCalls};
    FakeAttenuator rfAtten {rf.recorder(), "RFAtten"};
    FakeAttenuator rf1dB {rf.recorder(), "RF1dBAtten"};
    FakeAttenuator ifAtten {rf.recorder(), "IFAtten"};
    FakeGain ifGain {rf.recorder(), "IFGain"};
    KVX500_API::cControlRegisters500 regs;
    KVX500_API::FamilyContext500 context {rf};
    ScriptedConstants constants {dm};
    std::unique_ptr<cHW500> hw = std::make_unique<cHW500>(context, dm, rf);
};

// ---------------------------------------------------------------------------------------
// The planner

TEST_F(GainPlan500, WorkedExamplesWithZeroPathGains)
{
    // One row sets the operator's choices and gives the expected attenuator split plus a fragment
    // of the trace. For "manual -25" the 20 dB attenuator goes in and the 1 dB attenuator takes
    // the remaining 5. At -30 dBm auto the wanted gain of -20 + 30 = +10 is clipped to -10, giving
    // 10 dB; with ACPR it is +20, clipped to 0.
    struct Case {
        const char* name;
        bool mfc, preamp, autoAtten;
        double userAtten;
        std::uint32_t optimization;
        double refLevel, cf;
        double rf1dB;
        int rf20dB, mfc10dB;
        double ifAtten, ifVga;  // NaN: not checked
        const char* trace;
    };
    // Not-a-number marks a column to skip. It compares unequal even to itself, so the skip has to
    // be decided with isnan and not with an equality test.
    const double any = std::nan("");
    const Case cases[] = {
        {"0 dBm auto", false, false, true, 0, 0, 0, 1e9, 0, 1, 0, any, any, "refAtMixer(-20) = rfGain(-20) + refLevel(0)"},
        {"+30 dBm auto", false, false, true, 0, 0, 30, 1e9, 30, 1, 0, any, any, "rfGain(-50) = clip to limits"},
        {"+30 dBm converter", true, false, true, 0, 0, 30, 1e9, 20, 1, 1, any, any, "rfGain(-20) = rfGain - -20"},
        {"converter with preamp", true, true, true, 0, 0, 30, 1e9, 31, 0, 1, any, any,
         "Remaining RF gain exceeds max attenuator setting, -41"},
        {"manual -25", false, false, false, -25, 0, 0, 1e9, 5, 1, 0, any, any, "USER RF ATTEN targetRfGain(-25)"},
        // ACPR: 10 dB more gain and a ceiling of 0 instead of -10.
        {"-30 dBm auto", false, false, true, 0, 0, -30, 1e9, 10, 0, 0, any, any, "rfGain(-10) = clip to limits -51 -10"},
        {"-30 dBm ACPR", false, false, true, 0, 1, -30, 1e9, 0, 0, 0, any, any,
         "ACPR mode, increasing front end gain by 10 dB, new targetRfGain(20)"},
        {"0 dBm ACPR", false, false, true, 0, 1, 0, 1e9, 10, 0, 0, any, any, "rfGain(-10) = clip to limits -51 0"},
        {"ACPR ignored without auto", false, false, false, -25, 1, 0, 1e9, 5, 1, 0, any, any, "USER RF ATTEN"},
        {"LF path -40 dBm", false, false, true, 0, 0, -40, 10 * MHz, 10, 0, 0, 31.5, -11.5, "referenceGain(0)"},
        {"LF path +20 dBm", false, false, true, 0, 0, 20, 10 * MHz, 16, 1, 0, 31.5, -11.5,
         "AUTO RF ATTEN targetRfGain(-36) = targetPowerAtADC -16"},
    };
    // The trace fragments are logged under this mask; the error-only mask of the fixture would
    // leave nothing to count.
    GLOGGER().setCurrentLogMask(LOG_REF_CALC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.mfc = c.mfc;
        describe(b);
        // The object keeps these four settings from one plan to the next, so each row sets them
        // all, even where it wants the default.
        hw->SetPreampEnable(c.preamp);
        hw->SetAutoAttenuationMode(c.autoAtten);
        hw->SetRFAttenuatorSetting(c.userAtten);
        hw->SetSignalPathOptimizationMode(c.optimization);
        // Cleared per row, so that the count of 1 below belongs to this row's single plan.
        GLOGGER().resetLog();
        const RefLevelSettings s = plan(c.refLevel, c.cf);
        EXPECT_EQ(s.RefLevel, c.refLevel);
        EXPECT_EQ(s.RF1dBAttenSetting, c.rf1dB);
        EXPECT_EQ(s.RF20dBAttenSetting, c.rf20dB);
        EXPECT_EQ(s.MFC10dBAttenSetting, c.mfc10dB);
        EXPECT_EQ(s.PreampEnable, c.preamp ? 1 : 0);
        if (!std::isnan(c.ifAtten)) {
            EXPECT_EQ(s.IFAttenSetting, c.ifAtten);
            EXPECT_EQ(s.IFVGASetting, c.ifVga);
        }
        EXPECT_EQ(count(logText(), c.trace), 1) << logText();
    }
}

// Attenuation is chosen from the 112 MHz gain, while the mixer level also includes how far the
// tuned frequency departs from it. The 3 dB loss at 1 GHz therefore leaves the attenuators alone
// and lowers the mixer level to -23 instead of -20.
TEST_F(GainPlan500, PathGainsFromTheTablesMoveTheMixerLevel)
{
    // 3 dB less path gain at 1 GHz than at 112 MHz, and 15 dB of preamplifier.
    constants.rf1dB.gain = [](bool preamp, double f) { return (f == 112 * MHz ? 0.0 : -3.0) + (preamp ? 15.0 : 0.0); };
    hw->SetPreampEnable(true);
    GLOGGER().setCurrentLogMask(LOG_REF_CALC);
    const RefLevelSettings s = plan(0, 1e9);
    // target -20 - (0 + 15) = -35: 20 dB in, 15 left; mixer -35 + 0 - 3 + 15.
    EXPECT_EQ(s.RF20dBAttenSetting, 1);
    EXPECT_EQ(s.RF1dBAttenSetting, 15);
    EXPECT_EQ(count(logText(), "refAtMixer(-23) = rfGain(-35) + refLevel(0) - gainRFPath(3) + gainPreamp(15);"), 1);
}

// Settings are gains in dB, so attenuation is negative and the stored range is -51 to 0. -10.5 and
// -24.5 show halves moving away from zero, to -11 and -25.
TEST_F(GainPlan500, UserAttenuatorSettingRoundsHalfAwayAndClips)
{
    const struct {
        double in, stored;
    } cases[] = {{-10.5, -11}, {5, 0}, {-60, -51}, {-0.4, 0}, {-24.5, -25}, {-51, -51}};
    for (const auto& c : cases) {
        hw->SetRFAttenuatorSetting(c.in);
        EXPECT_EQ(hw->GetRFAttenuatorSetting(), c.stored) << c.in;
    }
    // The last row of the table left -51 in place, which is why that is the value expected to
    // survive here. Adding a row at the end changes this expectation.
    hw->SetRFAttenuatorSetting(std::nan(""));
    EXPECT_EQ(hw->GetRFAttenuatorSetting(), -51) << "no number: kept";

    // None of these four were touched above, so the checks read the object's starting values.
    EXPECT_FALSE(hw->GetPreampEnable());
    EXPECT_TRUE(hw->GetAutoAttenuationMode());
    EXPECT_EQ(hw->GetSignalPathOptimizationMode(), 0u);
    EXPECT_EQ(hw->GetRFAttenuatorStepSize(), 1.0f);
}

// RF path, -40 dBm, automatic attenuation: 10 dB RF attenuation, the IF chain must find 40 dB
// (IF attenuator target +23 before the low-frequency rules).
TEST_F(GainPlan500, IFSplitAtLowCentreFrequencies)
{
    // Three regions show. Up to and including 23 MHz the split is held at 27 / 12. Just above it
    // the attenuator stays at 15 dB, or 18 with the tracking generator on, and that second hold
    // still applies at 40 MHz. At 100 MHz neither holds: 40 dB of needed gain pulls the attenuator
    // to 0 and the VGA to 20.
    const struct {
        double cfMHz;
        bool tg;
        double ifAtten, ifVga;
    } cases[] = {
        {20, false, 27, 12},   {20, true, 27, 12},   {23, false, 27, 12}, {23, true, 27, 12},
        {23.5, false, 15, 12}, {23.5, true, 18, 12}, {40, false, 0, 20},  {40, true, 18, 12},
        {100, false, 0, 20},   {100, true, 0, 20},
    };
    hw->SetPathSelectMode(2);  // the RF path also below the LF path's edge
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cfMHz << " MHz, TG " << c.tg);
        hw->GetTgState()->Enabled = c.tg ? 1 : 0;
        const RefLevelSettings s = plan(-40, c.cfMHz * MHz);
        EXPECT_EQ(s.RF1dBAttenSetting, 10);
        EXPECT_EQ(s.IFAttenSetting, c.ifAtten);
        EXPECT_EQ(s.IFVGASetting, c.ifVga);
    }
}

TEST_F(GainPlan500, RevisionAndVgaOptionsChooseTheIFDefaults)
{
    // Manual 0 dB: at -10 dBm the IF chain needs nothing (its defaults show), at -40 dBm 30 dB.
    const std::uint64_t v16 = OPT_PROTOTYPE_IF2_SETTINGS_VGA16, v18 = OPT_PROTOTYPE_IF2_SETTINGS_VGA18,
                        v20 = OPT_PROTOTYPE_IF2_SETTINGS_VGA20;
    // In the -10 dBm rows attenuation minus VGA gain is 5 dB throughout (17 - 12, 21 - 16, 23 -
    // 18, 25 - 20), so the options shift the working point without altering the net IF gain. With
    // two options set the higher VGA value wins, and revision 10 stays at 25 / 20 even with the 16
    // dB option. At -40 dBm revision 6 without options gets 17 dB from the attenuator and 8 from
    // the VGA, which tops out at 20.
    const struct {
        std::uint8_t revision;
        std::uint64_t options;
        double refLevel, ifAtten, ifVga;
    } cases[] = {
        {6, 0, -10, 17, 12},         {6, v16, -10, 21, 16},       {6, v18, -10, 23, 18},
        {6, v20, -10, 25, 20},       {10, 0, -10, 25, 20},        {6, v16 | v18, -10, 23, 18},
        {6, v18 | v20, -10, 25, 20}, {10, v16, -10, 25, 20},      {6, 0, -40, 0, 20},
        {6, v16, -40, 0, 16},        {6, v18, -40, 0, 18},        {10, 0, -40, 0, 20},
    };
    // The manual setting is still at its starting value of 0 dB, so the whole reference level
    // reaches the mixer and the rows depend on the IF chain alone.
    hw->SetAutoAttenuationMode(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rev " << int(c.revision) << " options " << c.options << " at "
                                        << c.refLevel);
        Board b;
        b.revision = c.revision;
        describe(b);
        GLOGGER().setCurrentOptionMask(c.options);
        const RefLevelSettings s = plan(c.refLevel, 1e9);
        EXPECT_EQ(s.IFAttenSetting, c.ifAtten);
        EXPECT_EQ(s.IFVGASetting, c.ifVga);
    }
}

// At -40 dBm with 0 dB RF attenuation the IF chain is asked for 30 dB, more than it can give, so
// the VGA setting shown is its ceiling.
TEST_F(GainPlan500, RevisionNineInVnaModeLowersTheVgaCeilings)
{
    Board b;
    b.revision = 9;
    describe(b);
    hw->SetAutoAttenuationMode(false);
    EXPECT_EQ(plan(-40, 1e9).IFVGASetting, 20);
    // The request may be refused, so the mode is read back and the test is skipped instead of
    // failing on the lower ceiling.
    hw->SetEnableVnaMode(true);
    if (!hw->GetEnableVnaMode())
        GTEST_SKIP() << "VNA mode is not switchable on this build";
    EXPECT_EQ(plan(-40, 1e9).IFVGASetting, 15);
    // VNA mode stays on here; with revision 8 the ceiling is back at 20, which shows that the
    // limit needs both the mode and the revision.
    b.revision = 8;
    describe(b);
    EXPECT_EQ(plan(-40, 1e9).IFVGASetting, 20);
}

// The sources are stacked in steps: the plain plan, the system gain rule, the IF override on top
// of it, and finally the band attenuation of the converter. Each step keeps what the previous one
// loaded, so the expected values build on one another.
TEST_F(GainPlan500, EngineeringFilesChangeThePlan)
{
    const auto dir = kvx::platform::nightjarDir();
    // Plain plan at 1 GHz, -40 dBm, auto: RF attenuation 10, IF 0 / 20.
    ASSERT_EQ(plan(-40, 1e9).IFAttenSetting, 0);

    // System gain rule for 900..1100 MHz, -50..-30 dBm, 0..20 dB RF attenuation, no preamp.
    std::ofstream(dir / KVX500_API::GainOverrideTable500::kFileName) << "# rule\n7,900,1100,-50,-30,0,20,0,9,4,6\n";
    // The temporary stream is destroyed at the end of its statement, so the file is complete on
    // disk by now. The tables are read on this call, and a file written later has no effect until
    // it is called again.
    hw->LoadEngineeringTables();
    RefLevelSettings s = plan(-40, 1e9);
    EXPECT_EQ(s.IFAttenSetting, 9);
    EXPECT_EQ(s.IFVGASetting, 4);
    EXPECT_EQ(plan(-20, 1e9).IFAttenSetting, 2) << "outside the rule's levels";

    // The IF override file, with its option, comes last.
    hw->IfOverrides().ProcessConfigFileCmd("= 1000 atten 13");
    EXPECT_EQ(plan(-40, 1e9).IFAttenSetting, 9) << "option off";
    GLOGGER().setCurrentOptionMask(OPT_USE_IF_OVERRIDES);
    s = plan(-40, 1e9);
    // The override names the attenuator only, so 13 replaces the rule's 9 while the VGA keeps the
    // rule's 4. That also shows the override being applied after the rule.
    EXPECT_EQ(s.IFAttenSetting, 13);
    EXPECT_EQ(s.IFVGASetting, 4);
    GLOGGER().setCurrentOptionMask(0);

    // Converter band attenuation, keyed by the band index the band-switch information answers.
    CenterFreqSettings fs {};
    // The filter band is fetched so that the table written below can hold an entry under it as a
    // decoy next to the entry for the scripted band index.
    ASSERT_EQ(hw->GetCenterFreqSettings(8e9, &fs), 0);
    ASSERT_TRUE(hw->IsMFCFilterBand(fs.FilterBand));
    rf.recorder().answer<bool>("GetFreqBandSwitchInfo", true);
    rf.recorder().output<std::uint32_t>("GetFreqBandSwitchInfo", 1, 4);
    rf.recorder().output<std::uint8_t>("GetFreqBandSwitchInfo", 2, 2);
    GLOGGER().setCurrentLogMask(LOG_REF_CALC);
    GLOGGER().resetLog();
    // Automatic attenuation gives 10 dB at this level, and the 2 dB scripted for the band are
    // added to the 1 dB attenuator.
    EXPECT_EQ(plan(-40, 8e9).RF1dBAttenSetting, 12) << "2 dB of band attenuation";
    EXPECT_EQ(count(logText(), "MFC band index: 4, using 2 dB atten"), 1) << logText();
    std::ofstream(dir / KVX500_API::MfcAttenTable500::kFileName)
        << static_cast<int>(fs.FilterBand) << ",9\n4,5\n";
    // The file gives 9 dB under the filter band and 5 dB under index 4. A result of 15 (10 + 5)
    // means the index was used and that the file replaces the scripted 2 dB; adding both would
    // give 17, and using the filter band's entry 19.
    hw->LoadEngineeringTables();
    GLOGGER().resetLog();
    EXPECT_EQ(plan(-40, 8e9).RF1dBAttenSetting, 15) << "the override of band index 4, not of the filter band";
    EXPECT_EQ(count(logText(), "MFC band index: 4, using 5 dB atten override"), 1) << logText();
    EXPECT_EQ(count(logText(), "refAtMixer(-55) lowered by 5 dB"), 1);
}

// ---------------------------------------------------------------------------------------
// Override record

TEST_F(GainPlan500, OverrideRecordReplacesOnlyItsMembers)
{
    Board b;
    b.revision = 5;  // with the mid-band amplifier
    describe(b);
    // Taken before the override record is filled, as the yardstick for members that must stay as
    // planned.
    const RefLevelSettings planned = plan(0, 1e9);
    config.overrides.RFAttenSet = true;
    config.overrides.RFAtten = 7.5;
    config.overrides.MEAmpSet = true;
    config.overrides.MEAmp = true;
    config.overrides.LFVGASet = true;
    config.overrides.IFVGASet = true;
    config.overrides.IFVGA = 3;
    const struct {
        double lfvga;
        int expected;
    } lfvga[] = {{0.5, 1}, {0.0, 0}, {-2.0, 0}};
    // The LF VGA override is a number but ends up as a switch: on for values above zero. 0.5 gives
    // 1, so it is not truncated, and -2 gives 0, so being nonzero is not enough. The 7.5 dB RF
    // value is taken over as it stands, without rounding to whole decibels.
    for (const auto& c : lfvga) {
        config.overrides.LFVGA = c.lfvga;
        const RefLevelSettings s = plan(0, 1e9);
        EXPECT_EQ(s.LFVGASetting, c.expected) << c.lfvga;
        EXPECT_EQ(s.RF1dBAttenSetting, 7.5);
        EXPECT_EQ(s.MEAmpEnable, 1);
        EXPECT_EQ(s.IFVGASetting, 3);
        EXPECT_EQ(s.MEAmpSelect, planned.MEAmpSelect) << "no key of its own";
        EXPECT_EQ(s.IFAttenSetting, planned.IFAttenSetting) << "no key of its own";
        EXPECT_EQ(s.RF20dBAttenSetting, planned.RF20dBAttenSetting);
    }
}

// ---------------------------------------------------------------------------------------
// Applying

TEST_F(GainPlan500, SetReferenceLevelWritesWhatChangedInOrder)
{
    Board b;
    b.mfc = true;
    describe(b);
    tuneTo(1e9);
    // Limits the slice to the list's length, so a list that is too short fails the comparison
    // instead of reading past its end.
    auto first = [](const std::vector<std::string>& w, std::size_t n) {
        return std::vector<std::string>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(n, w.size())));
    };

    // 0 dBm: the converter's 10 dB in, 10 dB on the 1 dB attenuator (both step attenuators),
    // IF 7 / 12 for -20 dBm at the mixer.
    rf.recorder().clear();
    // The list ends at the IF gain without a scratch pad write, because on a fresh object a level
    // of 0 dBm does not count as a change; later steps at other levels end with one.
    ASSERT_EQ(hw->SetReferenceLevel(0), 0);
    EXPECT_EQ(writes(), (std::vector<std::string> {"RF1dBAtten.SetAttenuation(10)", "RFAtten.SetAttenuation(10,0)",
                                                   "SetMFC10dBEnable(true,false)", "IFAtten.SetAttenuation(7)",
                                                   "IFGain.SetGain(12)"}));

    rf.recorder().clear();
    ASSERT_EQ(hw->SetReferenceLevel(0), 0);
    EXPECT_EQ(writes(), std::vector<std::string> {}) << "an identical call writes nothing";

    // Preamp on: the converter path goes to the preamplifier before it is enabled.
    hw->SetPreampEnable(true);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetReferenceLevel(0), 0);
    EXPECT_EQ(first(writes(), 3), (std::vector<std::string> {"SetMFC20dBThruPreampPath(0)", "SetPreampEnable(true)",
                                                            "SetPreampSelect(true)"}));

    // Preamp off at +30 dBm: the 20 dB attenuator goes in, so the path follows it (2), not
    // the preamplifier; the instrument keeps the level.
    hw->SetPreampEnable(false);
    rf.recorder().clear();
    // The earlier calls left the preamplifier on and the 20 dB attenuator out, so this one step
    // changes both. The preamplifier is switched off and deselected before the path and the
    // attenuator move.
    ASSERT_EQ(hw->SetReferenceLevel(30), 0);
    std::vector<std::string> w = writes();
    EXPECT_EQ(first(w, 4), (std::vector<std::string> {"SetPreampEnable(false)", "SetPreampSelect(false)",
                                                      "SetMFC20dBThruPreampPath(2)", "Set20dBAttenSelect(true)"}));
    EXPECT_EQ(w.back(), "WriteScratchPadDouble(8,30)");

    // 20 dB out with the preamplifier off: path 1.
    rf.recorder().clear();
    ASSERT_EQ(hw->SetReferenceLevel(-30), 0);
    w = writes();
    EXPECT_EQ(first(w, 2), (std::vector<std::string> {"SetMFC20dBThruPreampPath(1)", "Set20dBAttenSelect(false)"}));
    EXPECT_EQ(w.back(), "WriteScratchPadDouble(8,-30)");

    // Forced: every member again in order, the 1 dB attenuator through its forced form.
    hw->SetForceUpdate(true);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetReferenceLevel(-30), 0);
    const RefLevelSettings& cur = *hw->GetCurrentRefLevelSettings();
    using kvx::fakes::formatArg;
    // The path is written twice because both the preamplifier step and the 20 dB attenuator step
    // set it ahead of their own switches. IF values are taken from the current settings, so this
    // list checks order and completeness, not the IF arithmetic.
    const std::vector<std::string> forced = {
        "SetMFC20dBThruPreampPath(1)", "SetPreampEnable(false)", "SetPreampSelect(false)",
        "SetMFC20dBThruPreampPath(1)", "Set20dBAttenSelect(false)", "RF1dBAtten.SetAttenuation(0,0)", "RFAtten.SetAttenuation(0,0)", "SetMFC10dBEnable(true,false)",
        "IFAtten.SetAttenuation(" + formatArg(cur.IFAttenSetting) + ")",
        "IFGain.SetGain(" + formatArg(cur.IFVGASetting) + ")", "WriteScratchPadDouble(8,-30)",
    };
    EXPECT_EQ(writes(), forced);
    EXPECT_EQ(configCalls.count("ConfigFile.Update"), 6u) << "the override file refreshed by every call";
}

// The tuned frequency is rounded to the nearest megahertz, halves upward, with 1 MHz as the lowest
// result: 0.4 MHz would round to 0 but is planned as 1. The trace line's frequency shows what the
// planner received.
TEST_F(GainPlan500, SetReferenceLevelPlansOnWholeMegahertz)
{
    GLOGGER().setCurrentLogMask(LOG_REF_CALC);
    const struct {
        double tuned;
        const char* planned;
    } cases[] = {{0.4 * MHz, "cf:1.000000 MHz"}, {2179.6 * MHz, "cf:2180.000000 MHz"},
                 {2179.4 * MHz, "cf:2179.000000 MHz"}, {1000.5 * MHz, "cf:1001.000000 MHz"}};
    for (const auto& c : cases) {
        // Written straight into the record, so the fractional frequency reaches SetReferenceLevel
        // without passing through the tuning calculation.
        hw->GetCurrentFreqSettings()->CenterFreq = c.tuned;
        GLOGGER().resetLog();
        ASSERT_EQ(hw->SetReferenceLevel(-10), 0);
        EXPECT_EQ(count(logText(), c.planned), 1) << logText();
    }
    // GetRFAttenuator plans for the connection's centre frequency as it is.
    dm.recorder().output<double>("GetCenterFreq", 0, 2179.6 * MHz);
    dm.recorder().output<double>("GetReferenceLevel", 0, -10.0);
    GLOGGER().resetLog();
    hw->GetRFAttenuator();
    EXPECT_EQ(count(logText(), "cf:2179.600000 MHz"), 1) << logText();
}

// The read-out is the negative sum of the attenuators in the plan. At 0 dBm and 8 GHz that is 20
// dB plus the 4 dB scripted for the band, hence -24.
TEST_F(GainPlan500, GetRFAttenuatorPlansWithoutWriting)
{
    Board b;
    b.mfc = true;
    describe(b);
    rf.recorder().answer<bool>("GetFreqBandSwitchInfo", true);
    rf.recorder().output<std::uint32_t>("GetFreqBandSwitchInfo", 1, 3);
    rf.recorder().output<std::uint8_t>("GetFreqBandSwitchInfo", 2, 4);
    const struct {
        double refLevel, cf, atten;
    } cases[] = {{0, 1e9, -20}, {30, 1e9, -50}, {-30, 1e9, -10}, {0, 8e9, -24}};
    for (const auto& c : cases) {
        dm.recorder().output<double>("GetReferenceLevel", 0, c.refLevel);
        dm.recorder().output<double>("GetCenterFreq", 0, c.cf);
        // Clearing drops the recorded calls but not the scripted answers, so the band answers set
        // before the loop still serve the 8 GHz row.
        rf.recorder().clear();
        EXPECT_EQ(hw->GetRFAttenuator(), c.atten) << c.refLevel << " dBm at " << c.cf;
        EXPECT_EQ(writes(), std::vector<std::string> {});
        // The override file is refreshed when a level is applied, not when the attenuation is
        // merely read out.
        EXPECT_EQ(configCalls.count("ConfigFile.Update"), 0u);
    }
    EXPECT_EQ(hw->GetMfcBandAttenuation(), 0) << "nothing remembered";

    // The applying plan writes word 30 once per change.
    tuneTo(8e9);
    // The second identical call must add nothing, so a count of 1 covers both the write on change
    // and its absence when the band attenuation stays at 4.
    rf.recorder().clear();
    hw->SetReferenceLevel(0);
    hw->SetReferenceLevel(0);
    EXPECT_EQ(rf.recorder().count("WriteScratchPadU16"), 1u);
    EXPECT_EQ(rf.recorder().lastArgs("WriteScratchPadU16"), (std::vector<std::string> {"30", "4"}));
    EXPECT_EQ(hw->GetMfcBandAttenuation(), 4);
}

// Both the read-out and the applying path must work with a null constants pointer, falling back on
// built-in values and still returning success.
TEST_F(GainPlan500, WithoutConstantsPlansOnNominalValues)
{
    hw->SetCalibrationConstants(nullptr);
    GLOGGER().setCurrentLogMask(LOG_ERROR);
    dm.recorder().output<double>("GetReferenceLevel", 0, 0.0);
    dm.recorder().output<double>("GetCenterFreq", 0, 1e9);
    EXPECT_EQ(hw->GetRFAttenuator(), -20);
    // Counted right after the first plan; the applying calls below plan again and would add to the
    // number.
    EXPECT_EQ(count(logText(), "no calibration constants"), 1) << "one line per plan";
    tuneTo(1e9);
    EXPECT_EQ(hw->SetReferenceLevel(0), 0);
    const RefLevelSettings& s = *hw->GetCurrentRefLevelSettings();
    EXPECT_EQ(s.RF1dBAttenSetting, 0);
    EXPECT_EQ(s.RF20dBAttenSetting, 1);
    // Nominal -11.2 dBm source, 4 dB headroom and 6 dB IF response margin: 2.8 dB of IF gain
    // needed, IF attenuator target -14.2 rounded.
    EXPECT_EQ(s.IFAttenSetting, 14);
    // At 10 MHz the LF path is used, and its IF attenuator setting of 31.5 is the same as with the
    // scripted constants.
    tuneTo(10 * MHz);
    EXPECT_EQ(hw->SetReferenceLevel(0), 0);
    EXPECT_EQ(hw->GetCurrentRefLevelSettings()->IFAttenSetting, 31.5);
}

}  // namespace
