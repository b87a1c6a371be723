// The 500/600 hardware object's tracking generator and VNA frequency tables against the
// recording RF control, recording synthesizers and a constant container with scripted
// flatness and VCO tables: the generator's grid and bands, its level and flatness, the
// switching sequences and the lock check; the band table, the edge grid, the list merge
// and the merged band matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/calibration_base_constants.hpp"
#include "common/tg_flatness_calib_constant.hpp"
#include "common/vco_calib_constant.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cHW500.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::FakeAttenuator;
using kvx::fakes::FakeDAC;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeLO;
using kvx::fakes::FakeRFControl;
using kvx::fakes::formatArg;
using KVX500_API::cHW500;

// A container holding only the generator's flatness and VCO tables, both scripted.
class TgConstants : public CalibrationBaseConstants {
public:
    // Two members of the container can be switched off separately: the flatness table stays but
    // can report itself disabled, while the VCO table can be missing altogether.
    explicit TgConstants(DataManagerBase& dm) : CalibrationBaseConstants(dm) {}
    Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
    Numa::iTGFlatnessCalibConstant* GetTGFlatnessCalibConstant() override { return &flatness; }
    Numa::iVcoCalibConstant* GetTgVcoCalibConstant() override { return vcoPresent ? &vco : nullptr; }
    // Gives the same triple whatever it is asked and notes the question, so a test can check both
    // what the hardware object looked up and that the answer reached the output stage. The three
    // pointers are written without a null check.
    Status GetTGFlatnessGain(double freq, double level, int* reg6, int* att, int* dac) override
    {
        asked.push_back({freq, level});
        *reg6 = power;
        *att = atten;
        *dac = code;
        return 0;
    }

    struct Flatness : Numa::iTGFlatnessCalibConstant {
        bool enabled = true;
        Status GetEnabled(bool* e) override
        {
            *e = enabled;
            return 0;
        }
    } flatness;
    // Entries of frequency and VCO core; the band and bias rows are zero.
    struct Vco : Numa::iVcoCalibConstant {
        // The three fields script one table: freqs sets the entry count and cores runs parallel to
        // it, so a test that changes one has to keep the other the same length.
        std::vector<double> freqs;
        std::vector<float> cores;
        Status failing = 0;
        int GetCount() override { return static_cast<int>(freqs.size()); }
        int GetValuesPerEntry() override { return 3; }
        // The caller has to provide room for GetCount() frequencies and three times as many
        // floats. With a failing status set, the method returns before it touches any output.
        Status GetTable(int* count, float* values, double* freq) override
        {
            if (failing != 0)
                return failing;
            *count = GetCount();
            std::copy(freqs.begin(), freqs.end(), freq);
            // The values lie row by row, not entry by entry, so the cores fill the front of the
            // array and the zeros written first remain behind them. With seven entries, values[0]
            // to values[6] are cores and values[7] to values[20] stay zero.
            std::fill(values, values + 3 * freqs.size(), 0.0f);
            std::copy(cores.begin(), cores.end(), values);
            return 0;
        }
    } vco;
    // Set to false, this makes the getter return null: a container that exists but has no VCO
    // table, which is a different case from a table whose read fails.
    bool vcoPresent = true;
    // These three numbers come back in the expected writes as SetOutputPower(2),
    // SetAttenuation(-9,1) and SetDAC(1500,0).
    int power = 2, atten = -9, code = 1500;
    std::vector<std::pair<double, double>> asked;
};

// Puts a real cHW500 on top of recording fakes. Tests script the readings, call the hardware
// object and compare what it wrote, as text, so the order of calls can be checked along with their
// arguments.
class Tg500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        GLOGGER().setCurrentOptionMask(0);
        // Several tests count log lines, so error and VNA messages must be enabled and the log
        // emptied before the hardware object does anything.
        GLOGGER().setCurrentLogMask(LOG_ERROR | LOG_VNA);
        GLOGGER().resetLog();
        // The reference maps are reached through a shared instance and would outlive a test, so
        // they are reset here and again in TearDown.
        KVX500_API::Lo1ReferenceMaps::instance().ResetForTests();
        auto& r = rf.recorder();
        // The answers have to be in place before Initialize runs below, since they hand the
        // hardware object its fake synthesizers, attenuator, converter and registers.
        r.answer<iLO*>("GetLO1", &lo1);
        r.answer<iLO*>("GetPLL", &pll);
        r.answer<iLO*>("GetLO1ClockSynth", &clock);
        r.answer<iLO*>("GetTGLO", &tgLO);
        r.answer<iAttenuator*>("GetRFAttenuator2", &tgAtten);
        r.answer<iDAC*>("GetAuxDAC", &aux);
        r.answer<cControlRegisters*>("GetControlRegisters", &regs);
        r.answer<std::uint8_t>("GetPCBRevision", 11);
        r.answer<bool>("QueryHighBandInstalled", true);
        r.answer<bool>("QueryTGInstalled", true);
        r.answer<std::int32_t>("GetLOType", 1);
        // Arbitrary but recognisable readings: the frequency test finds 1234 again in offsetIBS
        // and 61.44 MHz in PFDFreq, which shows that both were taken from the synthesizer.
        r.answer<double>("TGLO.GetNearestIntegerFreq", 1234.0);
        r.answer<double>("TGLO.GetPFDFreq", 61.44e6);
        dm.recorder().output("GetFlashProductInfoData", 0, std::string("KVX518A"));
        clock.programmed = 112e6;
        HardwareLimits limits = kDefaultHardwareLimits;
        hw->GetHardwareLimits(&limits);
        // The upper limit of 7.5 GHz is also the last edge of the band tables tested below, so a
        // different limit would invalidate those expectations; the assertion stops the test here
        // instead.
        ASSERT_EQ(limits.MaxCenterFreq, 7.5e9);
        ASSERT_EQ(hw->Initialize(), 0);
        // Drops the calls made by Initialize, so that a test sees just the writes it caused
        // itself.
        r.clear();
    }
    void TearDown() override
    {
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
        KVX500_API::Lo1ReferenceMaps::instance().ResetForTests();
    }

    // Writes on the RF control and drivers since the last clear, as "Name(arg,...)".
    std::vector<std::string> writes() const
    {
        // Queries are filtered out by name because tests compare whole write lists, and an
        // additional read should not break them. The filter looks at the part after the dot, but
        // the full name is kept: TGLO.GetPFDFreq is dropped, while TGLO.SetLOFreq appears with its
        // prefix.
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            const auto dot = c.name.find('.');
            const std::string op = dot == std::string::npos ? c.name : c.name.substr(dot + 1);
            if (op.rfind("Get", 0) == 0 || op.rfind("Query", 0) == 0 || op.rfind("Is", 0) == 0 || op == "LockWait" ||
                op == "ReadScratchPadDouble")
                continue;
            std::string s = c.name + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "") + c.args[i];
            out.push_back(s + ")");
        }
        return out;
    }
    // The calls of want appear in writes() in this order (others may lie between).
    ::testing::AssertionResult writesInOrder(const std::vector<std::string>& want) const
    {
        const std::vector<std::string> all = writes();
        auto at = all.begin();
        for (const std::string& w : want) {
            // The search resumes behind the previous match, so two equal entries in want need two
            // separate calls. A call that was made too early counts as missing, and the failure
            // text then lists everything written.
            at = std::find(at, all.end(), w);
            if (at == all.end()) {
                std::string seen;
                for (const std::string& s : all)
                    seen += "\n  " + s;
                return ::testing::AssertionFailure() << "missing or out of order: " << w << "; written:" << seen;
            }
            ++at;
        }
        return ::testing::AssertionSuccess();
    }
    std::size_t written(const std::string& call) const
    {
        // Compares the complete text with its arguments, so a call with another value is not
        // counted. The recorder's own count, used in some tests, goes by name alone.
        const auto all = writes();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    static int logCount(const std::string& needle)
    {
        // The buffer starts as NUL characters, so whatever the dump leaves unfilled cannot match a
        // needle made of printable text.
        std::string text(1 << 20, '\0');
        GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
    // Expected numbers go through the fakes' own formatter, because calls are compared as strings
    // and a differently printed double would not match.
    static std::string d(double v) { return formatArg(v); }

    kvx::test::ScopedRoot root;
    FakeDataManager dm;
    FakeRFControl rf;
    // The chip fakes write into the recorder of rf, which puts their calls and those of the RF
    // control into one sequence. They must therefore be declared after rf.
    FakeLO lo1 {rf.recorder(), "LO1"};
    FakeLO pll {rf.recorder(), "PLL"};
    FakeLO clock {rf.recorder(), "LO1Clock"};
    FakeLO tgLO {rf.recorder(), "TGLO"};
    FakeAttenuator tgAtten {rf.recorder(), "TGAtten"};
    FakeDAC aux {rf.recorder(), "AuxDAC"};
    KVX500_API::cControlRegisters500 regs;
    KVX500_API::FamilyContext500 context {rf};
    // Built from context, dm and rf, so it has to stay below them: members are initialised in the
    // order of their declaration.
    std::unique_ptr<cHW500> hw = std::make_unique<cHW500>(context, dm, rf);
    TgConstants constants {dm};
};

// ---------------------------------------------------------------------------------------
// Tracking generator

TEST_F(Tg500, FrequencyOnTheGridAndItsBand)
{
    // The offset makes the generator's synthesizer read back 3 Hz above what was programmed, so
    // that planned and actual frequencies can be told apart.
    constexpr double kLO1 = 5.62e9, kSynthOffset = 3.0;
    struct Case {
        double request, grid, clamped;
        bool direct, high;
    };
    // The grid is 500 Hz. A request of 1,000,249 Hz is 2000.498 steps and goes down to 1,000,000,
    // while the exact half above it goes up. The column clamped holds the request after limiting
    // but before rounding, which is what the state keeps as ReqFreq.
    const Case cases[] = {
        {1000250.0, 1000500.0, 1000250.0, false, false},  // 2000.5 steps round up
        {1000249.0, 1000000.0, 1000249.0, false, false},
        {3.7e9, 3.7e9, 3.7e9, false, false},  // the threshold still mixes with LO1
        {3.7e9 + 500, 3.7e9 + 500, 3.7e9 + 500, true, false},
        {6.8e9 + 500, 6.8e9 + 500, 6.8e9 + 500, true, true},
        {1e3, 9000.0, 9000.0, false, false},  // clamped to the instrument's minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        rf.recorder().clear();
        pll.programmed = kLO1;
        tgLO.readbackOffset = kSynthOffset;
        ASSERT_EQ(hw->SetTgFreq(c.request), 0);
        // Below and at the threshold the output is the difference between LO1 and the generator's
        // synthesizer: for 3.7 GHz the synthesizer is set to 5.62 - 3.7 = 1.92 GHz. Above it the
        // synthesizer runs at the output frequency itself.
        const double target = c.direct ? c.grid : kLO1 - c.grid;
        std::vector<std::string> want = {"SetTGBandHighbandSelect(" + formatArg(c.direct) + ")"};
        if (c.direct)
            want.push_back("SetTGMBHBSourceHighbandSelect(" + formatArg(c.high) + ")");
        want.push_back("TGLO.SetLOFreq(" + d(target) + "," + d(c.grid) + ",false)");
        want.push_back("WriteScratchPadDouble(14," + d(c.grid) + ")");
        EXPECT_TRUE(writesInOrder(want));
        // The source selection matters to the direct path alone, so a mixed frequency must not
        // write it with either value.
        EXPECT_EQ(written("SetTGMBHBSourceHighbandSelect(false)") + written("SetTGMBHBSourceHighbandSelect(true)"),
                  c.direct ? 1u : 0u);

        const TgState& s = *hw->GetTgState();
        EXPECT_EQ(s.ReqFreq, c.clamped);
        EXPECT_EQ(s.Freq, c.grid);
        // When mixing, the synthesizer is subtracted, so its 3 Hz too many make the output 3 Hz
        // too low. For the first case the actual frequency is 1,000,497 Hz and the error against
        // the request is 247 Hz.
        const double actual = c.direct ? c.grid + kSynthOffset : c.grid - kSynthOffset;
        EXPECT_EQ(s.ActualFreq, actual);
        EXPECT_EQ(s.FreqError, actual - c.clamped);
        EXPECT_EQ(s.MixedWithLO1, c.direct ? 0 : 1);
        EXPECT_EQ(s.HighBand, c.high ? 1u : 0u);
        EXPECT_EQ(s.LO1Freq, kLO1);
        EXPECT_EQ(s.offsetIBS, 1234.0);
        EXPECT_EQ(s.PFDFreq, 61.44e6);
        EXPECT_EQ(hw->IsTgDirect(), c.direct);
        double f = 0.0;
        ASSERT_EQ(hw->GetTgFreq(&f), 0);
        EXPECT_EQ(f, c.direct ? c.grid + kSynthOffset : kLO1 - (target + kSynthOffset));
    }
    EXPECT_EQ(hw->SetTgFreq(std::nan("")), errorParameter);
    EXPECT_EQ(hw->GetTgFreq(nullptr), errorParameter);
}

TEST_F(Tg500, OutputLevelWordAndFlatnessTriple)
{
    hw->SetCalibrationConstants(&constants);
    pll.programmed = 5.62e9;
    // Tuned before the levels are set because the flatness lookup takes the generator's current
    // frequency, checked below as 1.25 GHz.
    ASSERT_EQ(hw->SetTgFreq(1.25e9), 0);
    struct Case {
        double level, set;
        std::uint16_t word;
    };
    // Levels are held between -43 and 7. The scratch word carries the level times -100 in 16 bits:
    // -43 gives 4300 and -20.5 gives 2050. A positive level wraps round, and 64837 read as a
    // signed word is -699.
    const Case cases[] = {{10.0, 7.0, 64837}, {-60.0, -43.0, 4300}, {0.0, 0.0, 0}, {-20.5, -20.5, 2050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        rf.recorder().clear();
        constants.asked.clear();
        ASSERT_EQ(hw->SetTgOutputLevel(c.level), 0);
        EXPECT_TRUE(writesInOrder({"TGLO.SetOutputPower(2)", "TGAtten.SetAttenuation(-9,1)", "AuxDAC.SetDAC(1500,0)",
                                   "WriteScratchPadU16(25," + std::to_string(c.word) + ")"}));
        // One lookup for each setting, and with the limited level: a request of 10 asks the table
        // for 7.
        ASSERT_EQ(constants.asked.size(), 1u);
        EXPECT_EQ(constants.asked[0].first, 1.25e9);
        EXPECT_EQ(constants.asked[0].second, c.set);
        double level = 99.0;
        ASSERT_EQ(hw->GetTgOutputLevel(&level), 0);
        EXPECT_EQ(level, c.set);
    }

    // Without flatness (switched off, or the table not in force) the output stage stays.
    for (const bool correction : {false, true}) {
        // The two passes turn off one condition at a time: first the correction with the table
        // enabled, then the table with the correction on. Either is enough to leave power,
        // attenuator and converter alone, and the level still reaches its scratch cell as 1000.
        hw->SetTgFlatnessCorrection(correction);
        constants.flatness.enabled = !correction;
        rf.recorder().clear();
        ASSERT_EQ(hw->SetTgOutputLevel(-10.0), 0);
        EXPECT_EQ(writes(), std::vector<std::string> {"WriteScratchPadU16(25,1000)"}) << correction;
    }
    EXPECT_EQ(hw->SetTgOutputLevel(std::nan("")), errorParameter);
}

TEST_F(Tg500, TheInternalSetterIsChangeOnlyAndKeepsTheRequest)
{
    // Unlike SetTgOutputLevel, the internal setter reports the requested 10 on read-back although
    // the word written is the one for the limited level of 7. It also skips a repeated value
    // unless an update is forced.
    hw->SetCalibrationConstants(&constants);
    ASSERT_EQ(hw->SetTgOutputLevelInternal(10.0), 0);
    EXPECT_EQ(written("WriteScratchPadU16(25,64837)"), 1u);
    double level = 0.0;
    ASSERT_EQ(hw->GetTgOutputLevel(&level), 0);
    EXPECT_EQ(level, 10.0) << "the request, unclamped";
    rf.recorder().clear();
    ASSERT_EQ(hw->SetTgOutputLevelInternal(10.0), 0);
    EXPECT_TRUE(writes().empty());
    hw->SetForceUpdate(true);
    ASSERT_EQ(hw->SetTgOutputLevelInternal(10.0), 0);
    EXPECT_EQ(written("WriteScratchPadU16(25,64837)"), 1u);
    EXPECT_EQ(hw->GetTgOutputLevel(nullptr), errorParameter);
}

TEST_F(Tg500, LevelWithoutConstantsIsNominalAndLoggedOnce)
{
    // No container is set here while the correction is on, which is the combination that logs. The
    // level words are written all the same, and two calls leave a single message.
    ASSERT_TRUE(hw->GetTgFlatnessCorrection());
    ASSERT_EQ(hw->SetTgOutputLevel(-10.0), 0);
    ASSERT_EQ(hw->SetTgOutputLevel(-12.0), 0);
    EXPECT_TRUE(writesInOrder({"WriteScratchPadU16(25,1000)", "WriteScratchPadU16(25,1200)"}));
    EXPECT_EQ(written("TGLO.SetOutputPower(2)"), 0u);
    EXPECT_EQ(logCount("no calibration constants, level"), 1);
}

TEST_F(Tg500, SwitchingOnAndOff)
{
    hw->SetCalibrationConstants(&constants);
    ASSERT_EQ(hw->SetTgEnable(true), 0);
    // Offset, bridge and lock are set up before the re-tune. No frequency was requested
    // beforehand, so the generator comes up at 1 GHz, which is the value in cell 14.
    EXPECT_TRUE(writesInOrder({"SetTGEnable(true)", "PLL.SetVcoOffsetDisable(true)", "WriteScratchPadU16(214,100)",
                               "SetTGBridgeEnable(false)", "SetTGBridgeSelect(3)", "SetTGLockEn(true)",
                               // The re-tune: LO1 on the 112 MHz reference, the generator following.
                               "WriteScratchPadDoubleQueue(26,112000000)", "WriteScratchPadDouble(14,1000000000)"}));
    EXPECT_EQ(rf.recorder().count("TGLO.Initialize"), 1u);
    EXPECT_EQ(written("SetTGLockEn(false)"), 0u);
    EXPECT_TRUE(hw->GetTgEnable());
    EXPECT_EQ(hw->GetReferenceFreqOverride(), 112e6);
    EXPECT_EQ(hw->GetTgState()->Freq, 1e9);

    rf.recorder().clear();
    ASSERT_EQ(hw->SetTgEnable(true), 0);
    EXPECT_TRUE(writes().empty()) << "change-only";

    // VNA mode is turned on before the recorder is cleared, so the list below shows that switching
    // the generator off also ends that mode on both LO1 and PLL.
    hw->SetEnableVnaMode(true);
    rf.recorder().clear();
    // A copy, since GetTgState returns a pointer to the live state, which the next call changes.
    const TgState before = *hw->GetTgState();
    ASSERT_EQ(hw->SetTgEnable(false), 0);
    EXPECT_TRUE(writesInOrder({"SetTGEnable(false)", "LO1.SetVnaMode(false)", "PLL.SetVnaMode(false)",
                               "PLL.SetVcoOffsetDisable(false)", "SetTGLockEn(false)"}));
    EXPECT_EQ(rf.recorder().count("TGLO.SetLOFreq"), 0u) << "no re-tune";
    EXPECT_FALSE(hw->GetEnableVnaMode());
    EXPECT_EQ(hw->GetReferenceFreqOverride(), 0.0);
    const TgState& s = *hw->GetTgState();
    EXPECT_EQ(s.Enabled, 0);
    EXPECT_EQ(s.Freq, 0.0);
    EXPECT_EQ(s.ReqFreq, 0.0);
    EXPECT_EQ(s.OutputLevel, 0.0);
    EXPECT_EQ(s.BridgePath, static_cast<std::uint32_t>(TgBridgeOff));
    // The reset value is 56 MHz, not zero and not the scripted 61.44 MHz, so it is assigned when
    // switching off and not read from the synthesizer.
    EXPECT_EQ(s.PFDFreq, 56e6);
    EXPECT_EQ(s.LO1Freq, before.LO1Freq) << "kept when switched off";
    EXPECT_EQ(s.MixedWithLO1, before.MixedWithLO1);
    EXPECT_FALSE(hw->GetTgEnable());
    // Off, the read-back still answers the synthesizers' difference.
    double f = 0.0;
    EXPECT_EQ(hw->GetTgFreq(&f), 0);
    EXPECT_EQ(f, std::fabs(pll.programmed - tgLO.programmed));
}

TEST_F(Tg500, AForcedReEnableRewritesOnlyTheEnableReferenceAndSpurAvoidance)
{
    // Frequency, level and override are all moved away from what enabling would set, so that a
    // re-enable which reset more than it should would show up in the comparison with before.
    hw->SetCalibrationConstants(&constants);
    ASSERT_EQ(hw->SetTgEnable(true), 0);
    ASSERT_EQ(hw->SetTgFreq(2e9), 0);
    ASSERT_EQ(hw->SetTgOutputLevel(-5.0), 0);
    hw->SetReferenceFreqOverride(0.0);  // re-tunes, the generator following
    const TgState before = *hw->GetTgState();
    // Without the forced update the second enable would write nothing, as the generator is already
    // on.
    hw->SetForceUpdate(true);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetTgEnable(true), 0);
    // The whole list is compared, so this also proves that neither cell 26 nor cell 14 is written:
    // the override returns to 112 MHz without a re-tune.
    EXPECT_EQ(writes(), (std::vector<std::string> {"SetTGEnable(true)", "PLL.SetVcoOffsetDisable(true)"}));
    EXPECT_EQ(hw->GetReferenceFreqOverride(), 112e6);
    const TgState& s = *hw->GetTgState();
    EXPECT_EQ(s.Enabled, 1);
    EXPECT_EQ(s.Freq, before.Freq);
    EXPECT_EQ(s.OutputLevel, before.OutputLevel);
    EXPECT_EQ(s.ActualFreq, before.ActualFreq);
}

TEST_F(Tg500, ALockFailureEvictsTheVcoEntry)
{
    // The frequency programmed in the synthesizer identifies the cache entry that a failed lock
    // removes.
    tgLO.programmed = 1.92e9;
    for (const bool lockedWait : {true, false}) {
        SCOPED_TRACE(lockedWait);
        rf.recorder().clear();
        rf.recorder().answer<std::uint8_t>("GetWaitForLockStatus", lockedWait ? 1 : 0);
        // Starts as the opposite of the expected result, so the test fails if the check leaves the
        // output unwritten. The call returns 0 in both cases; a missing lock is reported through
        // the flag.
        bool locked = !lockedWait;
        EXPECT_EQ(hw->CheckTgLockStatus(&locked, 20000), 0);
        EXPECT_EQ(locked, lockedWait);
        // A lock stores the VCO settings. A failure removes the entry for this frequency and reads
        // the settings back, so the two paths share none of these three calls.
        EXPECT_EQ(rf.recorder().count("TGLO.CacheVcoSettings"), lockedWait ? 1u : 0u);
        EXPECT_EQ(written("TGLO.RemoveVcoCacheEntry(1920000000)"), lockedWait ? 0u : 1u);
        EXPECT_EQ(rf.recorder().count("TGLO.ReadbackVcoSettings"), lockedWait ? 0u : 1u);
    }
}

TEST_F(Tg500, OutputAttenuatorAndBridge)
{
    ASSERT_EQ(hw->SetTgOutputAttenuation(12.25), 0);
    EXPECT_EQ(written("TGAtten.SetAttenuation(12.25,1)"), 1u);
    double atten = 0.0;
    ASSERT_EQ(hw->GetTgOutputAttenuation(&atten), 0);
    EXPECT_EQ(atten, 12.25);
    EXPECT_EQ(hw->GetTgOutputAttenuation(nullptr), errorParameter);
}

// ---------------------------------------------------------------------------------------
// VNA frequency tables

std::vector<double> edgesOf(const std::vector<KVX500_API::VNABand>& bands)
{
    // Takes the start of each band and the stop of the last, so n bands give n + 1 edges. It
    // assumes that neighbouring bands touch and does not check it; no bands give an empty list.
    std::vector<double> e;
    for (const auto& b : bands)
        e.push_back(b.Start.Freq);
    if (!bands.empty())
        e.push_back(bands.back().Stop.Freq);
    return e;
}

// The edges ending in 999 lie 1 Hz below a multiple of 500 Hz, so no grid point can fall on them.
// The thresholds 3.7 and 6.8 GHz and the upper limit are grid points themselves, and as stops they
// belong to the band below.
const std::vector<double> kFixedAndThresholdEdges = {9'999'999,     22'499'999,    2'180'499'999, 3.7e9,
                                                     4'000'499'999, 4'900'499'999, 5'540'499'999, 5'800'499'999,
                                                     6'750'499'999, 6.8e9,         7.5e9};

TEST_F(Tg500, WithoutAVcoTableElevenEdgesAndTenBands)
{
    // Before the first build a lookup finds no band and the default matrix is refused, so the
    // table must be built first.
    EXPECT_EQ(hw->FindVNABandIndex(1e9), cHW::kNoBand) << "empty until built";
    Numa::MatReal64 m;
    EXPECT_EQ(hw->GetVNAFreqBandRangeDefault(&m), errorFailed);

    // No container; a container without the table; a table that cannot be read.
    EXPECT_EQ(hw->InitializeCalibrationData(), errorParameter);
    EXPECT_EQ(edgesOf(hw->GetVNABands()), kFixedAndThresholdEdges);
    constants.vcoPresent = false;
    hw->SetCalibrationConstants(&constants);
    EXPECT_EQ(hw->InitVNAFreqTable(), errorParameter);
    EXPECT_EQ(edgesOf(hw->GetVNABands()), kFixedAndThresholdEdges);
    constants.vcoPresent = true;
    // The entries are well formed, so the scripted status is the sole reason for the failure. It
    // is passed on unchanged, and the ten bands are still there afterwards.
    constants.vco.freqs = {1e9, 2e9};
    constants.vco.cores = {1, 2};
    constants.vco.failing = 3307;
    EXPECT_EQ(hw->InitVNAFreqTable(), 3307);
    EXPECT_EQ(hw->GetVNABands().size(), 10u);
    // One message for each of the three builds above, which all fell back to the fixed edges.
    EXPECT_EQ(logCount("HW500::InitVNAFreqTable() error retrieving VNA core band edges."), 3);

    ASSERT_EQ(hw->GetVNAFreqBandRangeDefault(&m), 0);
    ASSERT_EQ(m.GetRows(), 10u);
    ASSERT_EQ(m.GetCols(), 2u);
    EXPECT_EQ(m(0, 0), 9'999'999);
    EXPECT_EQ(m(3, 0), 3.7e9);
    EXPECT_EQ(m(9, 1), 7.5e9);
    EXPECT_EQ(hw->FindVNABandIndex(10e6), 0u);
    EXPECT_EQ(hw->FindVNABandIndex(7.5e9), 9u);
    // A band includes its stop but not its start: 3.7 GHz is still band 2 and 1 Hz more is band 3.
    // Above the last stop there is no band.
    EXPECT_EQ(hw->FindVNABandIndex(3.7e9), 2u);
    EXPECT_EQ(hw->FindVNABandIndex(3.7e9 + 1), 3u);
    EXPECT_EQ(hw->FindVNABandIndex(7.6e9), cHW::kNoBand);
}

TEST_F(Tg500, VcoCoreChangesAwayFromEveryEdgeAreAdded)
{
    hw->SetCalibrationConstants(&constants);
    // Core changes after 1.5 GHz (far from edges), 1,000 Hz above the 3.7 GHz threshold
    // (added) and 500 Hz above 6.8 GHz (too near); the first entry's core is no change.
    constants.vco.freqs = {1e9, 1.5e9, 2e9, 3.7e9 + 1000, 3.8e9, 6.8e9 + 500, 7e9};
    // An edge goes to the last frequency that still has the old core: 4 to 5 gives 1.5 GHz, 5 to 6
    // gives 3.7 GHz + 1000, and 6 to 7 would give 6.8 GHz + 500.
    constants.vco.cores = {4, 4, 5, 5, 6, 6, 7};
    ASSERT_EQ(hw->InitVNAFreqTable(), 0);
    std::vector<double> want = kFixedAndThresholdEdges;
    want.push_back(1.5e9);
    want.push_back(3.7e9 + 1000);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(edgesOf(hw->GetVNABands()), want);
    const auto& bands = hw->GetVNABands();
    for (const auto& b : bands) {
        // The kind of an edge tells where it came from: 3 for a core change, 2 for a threshold, 1
        // for the rest, including the upper limit.
        const bool vco = b.Stop.Freq == 1.5e9 || b.Stop.Freq == 3.7e9 + 1000;
        const bool threshold = b.Stop.Freq == 3.7e9 || b.Stop.Freq == 6.8e9;
        EXPECT_EQ(b.Stop.Kind, vco ? 3u : threshold ? 2u : 1u) << b.Stop.Freq;
    }
    // The message counts the changes found, so it says 3 although one was too near an edge and
    // only two joined the table.
    EXPECT_EQ(logCount("Added 3 calibration points due to TG VCO core value change"), 1);
    EXPECT_EQ(hw->InitializeCalibrationData(), 0) << "the last step of the calibration data";
}

TEST_F(Tg500, FrequencyListPlacesTwoGridPointsAroundEveryEdge)
{
    // The error is expected, as no container is set; the fixed edges are in place regardless and
    // suffice for this test.
    ASSERT_EQ(hw->InitializeCalibrationData(), errorParameter);
    struct Case {
        std::vector<double> requested, list;
    };
    // The edge at 22,499,999 Hz brings in its grid neighbours 22,499,500 and 22,500,000. If one of
    // them was requested already, it appears once. An edge on the grid, such as 3.7 GHz, is itself
    // the lower point. A single frequency spans no edge and stays alone.
    const Case cases[] = {
        {{20e6, 25e6, 30e6}, {20e6, 22'499'500, 22'500'000, 25e6, 30e6}},
        {{20e6, 22'500'000, 30e6}, {20e6, 22'499'500, 22'500'000, 30e6}},
        {{3.6e9, 3.8e9}, {3.6e9, 3.7e9, 3.7e9 + 500, 3.8e9}},
        {{1e9}, {1e9}},
    };
    for (const Case& c : cases) {
        Numa::VecReal64 list;
        ASSERT_EQ(hw->BuildVNAFreqList(static_cast<std::uint32_t>(c.requested.size()), c.requested.data(), &list), 0);
        EXPECT_EQ(std::vector<double>(list.begin(), list.end()), c.list) << c.requested.front();
    }
    // The grid: a start point equal to last is left out, an end point equal to last kept.
    Numa::VecReal64 grid;
    ASSERT_EQ(hw->BuildVNAFreqGrid(20e6, 22'500'000, &grid), 0);
    EXPECT_EQ(std::vector<double>(grid.begin(), grid.end()), std::vector<double> {22'499'500});
    // The span ends below the edge at 22,499,999 Hz, yet the grid point under that edge is still
    // returned because it equals the end of the span.
    ASSERT_EQ(hw->BuildVNAFreqGrid(20e6, 22'499'500, &grid), 0);
    EXPECT_EQ(std::vector<double>(grid.begin(), grid.end()), std::vector<double> {22'499'500});

    const double two[2] = {1e9, 2e9};
    Numa::VecReal64 list;
    EXPECT_EQ(hw->BuildVNAFreqList(2, two, nullptr), errorParameter);
    EXPECT_EQ(hw->BuildVNAFreqList(2, nullptr, &list), errorParameter);
    // A count of zero succeeds even with null pointers, whereas the same nulls are refused when
    // there are points to place.
    EXPECT_EQ(hw->BuildVNAFreqList(0, nullptr, nullptr), 0);
    EXPECT_EQ(hw->BuildVNAFreqGrid(1e9, 2e9, nullptr), errorParameter);
}

TEST_F(Tg500, StraddledVcoEdgeJoinsItsBandsAndNoBandIsLost)
{
    hw->SetCalibrationConstants(&constants);
    // Changes after 1.5 GHz (an edge of its own) and exactly at the 6.8 GHz threshold,
    // which the table leaves out: the threshold must stay an edge.
    constants.vco.freqs = {1e9, 1.5e9, 2e9, 6.8e9, 7e9};
    // The core changes from 1 to 2 after 1.5 GHz and from 2 to 3 after 6.8 GHz. The second
    // coincides with the threshold, so the table has eleven bands: the usual ten and one more from
    // the split at 1.5 GHz.
    constants.vco.cores = {1, 1, 2, 2, 3};
    ASSERT_EQ(hw->InitVNAFreqTable(), 0);
    ASSERT_EQ(hw->GetVNABands().size(), 11u);

    const double span[2] = {1e9, 7.5e9};
    Numa::VecReal64 list;
    ASSERT_EQ(hw->BuildVNAFreqList(2, span, &list), 0);
    Numa::MatReal64 m;
    // The list runs across 1.5 GHz, so the two bands meeting there come out as one row from
    // 22,499,999 to 2,180,499,999 Hz. Fixed edges and thresholds are crossed too but keep their
    // rows apart.
    ASSERT_EQ(hw->GetVNAFreqBandRange(&m, &list), 0);
    std::vector<std::pair<double, double>> rows;
    for (std::size_t r = 0; r < m.GetRows(); ++r)
        rows.emplace_back(m(r, 0), m(r, 1));
    const std::vector<std::pair<double, double>> want = {
        {9'999'999, 22'499'999},        {22'499'999, 2'180'499'999},
        {2'180'499'999, 3.7e9},         {3.7e9, 4'000'499'999},
        {4'000'499'999, 4'900'499'999}, {4'900'499'999, 5'540'499'999},
        {5'540'499'999, 5'800'499'999}, {5'800'499'999, 6'750'499'999},
        {6'750'499'999, 6.8e9},         {6.8e9, 7.5e9},
    };
    EXPECT_EQ(rows, want);

    // A list that does not straddle the change keeps both bands.
    ASSERT_EQ(hw->GetVNAFreqBandRangeDefault(&m), 0);
    EXPECT_EQ(m.GetRows(), 11u);
    EXPECT_EQ(hw->GetVNAFreqBandRange(nullptr, &list), errorParameter);
}

TEST_F(Tg500, StepAdjustmentRoundingAndSourceLevels)
{
    struct Step {
        double step, adjusted;
        bool ok;
    };
    // The sign is ignored, and sizes above 250 up to and including 10,000 are accepted. The result
    // is a tenth of the step but at least 100: 2000 gives 200, while 250.5 gives 100. A refused
    // step returns false and sets the output to -1.
    const Step steps[] = {{250, -1, false},  {-250.5, 100, true}, {1000, 100, true},
                          {2000, 200, true}, {10000, 1000, true}, {10000.5, -1, false}};
    for (const Step& s : steps) {
        double adjusted = 0.0;
        EXPECT_EQ(hw->AdjustVNAFreqStep(s.step, &adjusted), s.ok) << s.step;
        EXPECT_EQ(adjusted, s.adjusted) << s.step;
    }
    EXPECT_EQ(hw->RoundToVNAFreqGrid(1'000'249.9), 1'000'000);
    EXPECT_EQ(hw->RoundToVNAFreqGrid(1'000'250), 1'000'500);

    VNASourceLevelInfo info {};
    ASSERT_EQ(hw->GetVNASourceLevels(0, &info), 0);
    EXPECT_EQ(info.RxRefLevel, -20.0);
    EXPECT_EQ(info.SrcPwrLevel, -10.0);
    EXPECT_EQ(info.AutoRF, 1);
    EXPECT_EQ(info.RFAtten, -10.0);
    ASSERT_EQ(hw->GetVNASourceLevels(1, &info), 0);
    EXPECT_EQ(info.RxRefLevel, -44.0);
    EXPECT_EQ(info.SrcPwrLevel, -30.0);
    EXPECT_EQ(info.AutoRF, 0);
    EXPECT_EQ(info.RFAtten, 0.0);
    EXPECT_EQ(info.PA, 0);
    // Index 2 is out of range; the copy lets the test check that a refused call leaves the
    // reference level as it was.
    const VNASourceLevelInfo kept = info;
    EXPECT_EQ(hw->GetVNASourceLevels(2, &info), errorParameter);
    EXPECT_EQ(info.RxRefLevel, kept.RxRefLevel);
}

TEST_F(Tg500, TuningAPointSetsItsBridgePath)
{
    // The tuning comes first and the bridge path is selected before the bridge is enabled. The
    // path number 2 then appears in the state as well.
    ASSERT_EQ(hw->TuneVNA(1.5e9, 2), 0);
    EXPECT_TRUE(writesInOrder({"WriteScratchPadDoubleQueue(4,1500000000)", "SetTGCrossover(false)",
                               "SetTGBridgeSelect(2)", "SetTGBridgeEnable(true)", "SetInputSwitchSelect(false)"}));
    EXPECT_EQ(hw->GetTgState()->BridgePath, 2u);
    rf.recorder().clear();
    // An invalid path is refused before anything is written, so the earlier configuration stays in
    // the hardware.
    EXPECT_EQ(hw->SetVNAConfiguration(4), errorParameter);
    EXPECT_TRUE(writes().empty());
}

}  // namespace
