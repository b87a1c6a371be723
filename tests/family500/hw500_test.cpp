// The 500/600 hardware object against the recording RF control and recording chip
// drivers: construction, limits by model, band plans and their lookups, delays, the LO1
// reference planning with its maps and files, and the recorded initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/calibration_base_constants.hpp"
#include "common/lo1_vco_freq_override_constant.hpp"
#include "family500/hw/BandPlans500.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "family500/hw/RefPlanning500.hpp"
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
using kvx::fakes::FakeAttenuator;
using kvx::fakes::FakeConfigFile;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeGain;
using kvx::fakes::FakeLO;
using kvx::fakes::FakeRFControl;
using KVX500_API::cHW500;
using KVX500_API::Lo1RefEntry;
using KVX500_API::Lo1ReferenceMaps;

// Scripts what the fake board and chip drivers answer, runs cHW500 on them and compares its
// records and the recorded calls with fixed tables. A Board passes through describe() into the
// recorder and through GetHardwareLimits into the object's capabilities, so changing a Board does
// nothing until limitsFor passes it on, and tests that depend on the board do this before
// ResetGainState, Initialize or the planning calls. The RF control and its drivers share one
// recorder, which lets writes() show their calls in one order. The logger's option mask and the
// Lo1ReferenceMaps instance outlive a test, so the fixture resets both before and after it.
constexpr double MHz = 1e6;

// The board a test describes; GetHardwareLimits reads it.
struct Board {
    std::uint8_t revision = 6;
    bool highBand = true;
    bool tg = true;
    bool mfc = false;
    bool mfc18 = false;
    // Type 1 has its LO1 reference planned from candidates and maps; types 0 and 2 answer 98 MHz
    // when no override applies.
    std::int32_t loType = 1;
    // Counts only together with mfc: for a board without a converter the object does not ask for
    // it.
    std::int32_t mfcRevision = 1;
    const char* model = "KVX518A";
};

// Common fixture: one cHW500 on fakes that record their calls. The RefPlan500 and RefFile500
// fixtures further down build on it, so a change to the defaults here reaches the planning tests
// too.
class Hw500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The member hw is constructed before SetUp runs, so these two resets come too late for
        // its constructor. That constructor relies on the TearDown of the test before, because the
        // option mask can make it empty the built-in reference map.
        GLOGGER().setCurrentOptionMask(0);
        Lo1ReferenceMaps::instance().ResetForTests();
        auto& r = rf.recorder();
        // The template argument names the interface pointer type, not the fake's own class, so the
        // stored answer has the type the planning and tuning code works with.
        r.answer<iLO*>("GetLO1", &lo1);
        r.answer<iLO*>("GetLO1ClockSynth", &lo1Clock);
        r.answer<iLO*>("GetTGLO", &tgLO);
        r.answer<iAttenuator*>("GetRFAttenuator", &rfAtten);
        r.answer<iAttenuator*>("GetRF1dBAttenuator", &rf1dB);
        r.answer<iAttenuator*>("GetIFAttenuator", &ifAtten);
        r.answer<iGain*>("GetIFGain", &ifGain);
        r.answer<cControlRegisters*>("GetControlRegisters", &regs);
        // The rate the clock synthesizer holds before anything tunes it; a test that wants to see
        // it read back sets a different one.
        lo1Clock.programmed = 112e6;
    }
    void TearDown() override
    {
        GLOGGER().setCurrentOptionMask(0);
        // Needed by the next test, not this one: a map emptied or replaced here would otherwise
        // still be in force when the next fixture constructs its hw.
        Lo1ReferenceMaps::instance().ResetForTests();
    }

    // Only sets up answers; the object learns of them when it next asks. Answers stay until
    // replaced, so a second describe() overwrites the first board completely and cases can run in
    // a loop on one object.
    void describe(const Board& b)
    {
        auto& r = rf.recorder();
        r.answer<std::uint8_t>("GetPCBRevision", b.revision);
        r.answer<bool>("QueryHighBandInstalled", b.highBand);
        r.answer<bool>("QueryTGInstalled", b.tg);
        r.answer<bool>("IsMFCPresent", b.mfc);
        r.answer<bool>("IsMFC18GHzModule", b.mfc18);
        r.answer<std::int32_t>("GetLOType", b.loType);
        r.answer<std::int32_t>("GetMFCBoardRevision", b.mfcRevision);
        dm.recorder().output("GetFlashProductInfoData", 0, std::string(b.model));
    }
    // Used as much for its side effect as for its result: GetHardwareLimits stores revision, LO
    // type and installed options in the object's capabilities. Tests that drop the return value
    // still need the call. The record starts from the defaults because one mode of
    // GetHardwareLimits keeps the caller's maximum.
    HardwareLimits limitsFor(const Board& b)
    {
        describe(b);
        HardwareLimits l = kDefaultHardwareLimits;
        hw->GetHardwareLimits(&l);
        return l;
    }
    // Calls on the RF control and drivers since the last clear, as "Name(arg,...)",
    // leaving out queries that write nothing.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            const std::string& n = c.name;
            // Driver calls carry the driver's name, as in "LO1.GetLOFreq". The part after the dot
            // is what gets filtered, so that call counts as a query, while the full name stays in
            // the output.
            const auto dot = n.find('.');
            const std::string op = dot == std::string::npos ? n : n.substr(dot + 1);
            // rfind(x, 0) == 0 means "starts with x". The match is by prefix alone, so a new
            // writing call whose name begins with Get, Query or Is would vanish from the compared
            // lists; the names without such a prefix are therefore spelled out.
            if (op.rfind("Get", 0) == 0 || op.rfind("Query", 0) == 0 || op.rfind("Is", 0) == 0 || op == "LockWait" ||
                op == "LockHardware" || op == "UnlockHardware" || op == "ReadScratchPadDouble")
                continue;
            // Gives text such as "SetTGBridgeSelect(3)" or "LO1Clock.SetLOFreq(98000000,true)".
            // Expected lists compare this text exactly, so the number format of the recorder
            // matters.
            std::string s = n + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "") + c.args[i];
            out.push_back(s + ")");
        }
        return out;
    }

    // The registry and temp folders used by these tests lie under this root. Declared first, it is
    // destroyed last, after the object that may use files in it.
    kvx::test::ScopedRoot root;
    FakeDataManager dm;
    // Must be declared before the fakes below, since each of them takes a reference to its
    // recorder on construction.
    FakeRFControl rf;
    FakeLO lo1 {rf.recorder(), "LO1"};
    FakeLO lo1Clock {rf.recorder(), "LO1Clock"};
    FakeLO tgLO {rf.recorder(), "TGLO"};
    FakeAttenuator rfAtten {rf.recorder(), "RFAtten"};
    FakeAttenuator rf1dB {rf.recorder(), "RF1dBAtten"};
    FakeAttenuator ifAtten {rf.recorder(), "IFAtten"};
    FakeGain ifGain {rf.recorder(), "IFGain"};
    KVX500_API::cControlRegisters500 regs;
    // Holds a reference to rf. Further cHW500 objects in these tests get a context of their own
    // instead of sharing this one.
    KVX500_API::FamilyContext500 context {rf};
    // Declared last, so it is built after all it refers to and destroyed first.
    std::unique_ptr<cHW500> hw = std::make_unique<cHW500>(context, dm, rf);
};

// Nothing has been described or asked yet, so revision and LO type are 0 and the maximum is 3 GHz.
// GetHardwareLimits later replaces these values; the gain ranges and IF frequencies checked here
// come with the constructor.
TEST_F(Hw500, ConstructionGivesTheDocumentedRecordsAndAnswers)
{
    const HardwareCapabilities& c = *hw->GetHardwareCapabilities();
    EXPECT_EQ(c.BoardRevision, 0u);
    EXPECT_EQ(c.LOType, 0);
    EXPECT_EQ(c.MaxFreq, 3e9);
    EXPECT_EQ(c.MinFreq, 9000.0);
    EXPECT_EQ(c.PrimaryIF1Freq, 4.62e9);
    EXPECT_EQ(c.SecondaryIF1Freq, 1.26e9);
    EXPECT_EQ(c.DigitalIFCenter, 28e6);
    const double gains[] = {c.MinRFAttenSetting,    c.MaxRFAttenSetting,    c.MaxAutoRFAttenSetting,
                            c.MinRF1dBAttenSetting, c.MaxRF1dBAttenSetting, c.MinIFAttenSetting,
                            c.MaxIFAttenSetting,    c.MinIFVGASetting,      c.MaxIFVGASetting,
                            c.MinLFVGASetting,      c.MaxLFVGASetting};
    const double expectedGains[] = {-51, 0, -10, -31, 0, -31, 0, -11, 20, -11, 34};
    // std::equal takes its length from the first range only, so both arrays must be kept at the
    // same size when a field is added. The values are compared exactly.
    EXPECT_TRUE(std::equal(std::begin(gains), std::end(gains), std::begin(expectedGains)));
    EXPECT_EQ(c.RefOscDACMax, 1023u);
    EXPECT_EQ(c.RefOscDACDefault, 512u);
    EXPECT_EQ(c.LowerCalDefaults, 1);

    std::uint32_t rows = 0;
    BandPlanEntry* plan = nullptr;
    hw->GetBandPlan(&rows, &plan);
    // The plan a new object starts with; a converter board can put 23 or 15 rows in its place
    // later.
    EXPECT_EQ(rows, 21u);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan[8].FilterBand, 10u);

    const TgState& tg = *hw->GetTgState();
    EXPECT_EQ(tg.Enabled, 0);
    EXPECT_EQ(tg.BridgePath, static_cast<std::uint32_t>(TgBridgeOff));
    EXPECT_EQ(tg.PFDFreq, 56e6);

    const LevelConstants lc = hw->GetLevelConstants();
    const double expected[10] = {-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, -10.0, 5.3, -10.7, 1e8};
    EXPECT_TRUE(std::equal(std::begin(lc.Values), std::end(lc.Values), std::begin(expected)));

    EXPECT_EQ(hw->GetLFPathUpperFreq(), 22e6);
    EXPECT_EQ(hw->GetFrequencyUnit(), 1e6);
    EXPECT_EQ(hw->GetVNAFreqResolution(), 500.0);
    EXPECT_TRUE(hw->GetLockCheckEnable());
    EXPECT_TRUE(hw->IsGNSSInstalled());
    EXPECT_FALSE(hw->GetTgFlatnessCorrection());
    EXPECT_EQ(hw->GetRFControl(), &rf);
    EXPECT_EQ(hw->HwConfigFile, nullptr);
    EXPECT_TRUE(rf.recorder().calls().empty()) << "construction touches no hardware";
}

// One board and the maximum it must give in Hz. The order of the rules shows in the rows: without
// the high band the answer is 3 GHz whatever the converter or model, and after that the model text
// can lower or raise what the converter flags alone would give.
struct ModelCase {
    bool highBand, mfc, mfc18;
    const char* model;
    double max;
};

// With the 18 GHz flag set, the model decides among three maxima: "XYKVX500P" gives 26.5 GHz
// although the name starts later in the text, "KVX618X" gives 18 GHz and an empty text 13.6 GHz. A
// line break inside the name, as in "KVX5\n18A", also ends at 13.6 GHz.
TEST_F(Hw500, MaximumFrequencyFollowsBoardAndModel)
{
    const ModelCase cases[] = {
        {false, false, false, "KVX518A", 3e9},   {false, true, false, "KVX532A", 3e9},
        {true, true, false, "KVX503A", 3e9},     {true, false, false, "KVX603", 3e9},
        {true, true, false, "KVX500P", 26.5e9},  {true, true, true, "XYKVX500P", 26.5e9},
        {true, true, true, "KVX618X", 18e9},     {true, true, true, "KVX532A", 13.6e9},
        {true, true, false, "KVX532B", 31.8e9},  {true, true, false, "KVX518A", 26.5e9},
        {true, false, false, "KVX518A", 7.5e9},  {true, true, false, "KVX500PX", 26.5e9},
        {true, true, true, "KVX5\n18A", 13.6e9}, {true, true, true, "", 13.6e9},
    };
    // One object serves all cases, so each pass also shows that nothing of the previous board's
    // maximum is carried over; a 3 GHz case followed by a 26.5 GHz one would reveal it.
    for (const ModelCase& m : cases) {
        Board b;
        b.highBand = m.highBand;
        b.mfc = m.mfc;
        b.mfc18 = m.mfc18;
        b.model = m.model;
        const HardwareLimits l = limitsFor(b);
        EXPECT_EQ(l.MaxCenterFreq, m.max) << m.model << " high band " << m.highBand << " mfc " << m.mfc;
        EXPECT_EQ(l.VNAMaxFreq, m.max);
        EXPECT_EQ(hw->GetHardwareCapabilities()->MaxFreq, m.max);
        EXPECT_EQ(hw->IsHighBandInstalled(), m.highBand);
        EXPECT_EQ(hw->IsMFCInstalled(), m.mfc);
        EXPECT_EQ(hw->IsMFC18GHzModule(), m.mfc18);
    }
    // The model text is asked for in 20 characters.
    EXPECT_EQ(dm.recorder().lastArgs("GetFlashProductInfoData").back(), "20");
}

// Revision 11 and LO type 2 differ from the fixture's defaults, so the capability fields can only
// hold them if they were read from this board.
TEST_F(Hw500, LimitsCarryThePresetsAndTheBoardFields)
{
    Board b;
    b.revision = 11;
    b.tg = true;
    b.loType = 2;
    const HardwareLimits l = limitsFor(b);
    EXPECT_EQ(l.MaxIQBandwidth, 40e6);
    EXPECT_EQ(l.MinIQBandwidth, 100.0);
    EXPECT_EQ(l.MinCenterFreq, 9000.0);
    EXPECT_EQ(l.ADCSampleRate, 112e6);
    EXPECT_EQ(l.PresetCenterFreq, 1.5e9);
    EXPECT_EQ(l.PresetIQBandwidth, 40e6);
    EXPECT_EQ(l.PresetRefLevel, 0.0);
    EXPECT_EQ(l.PresetRecordLength, 1024u);
    EXPECT_EQ(l.PresetReserved, 15.0);
    EXPECT_EQ(l.VNAMinFreq, 1e7);
    const HardwareCapabilities& c = *hw->GetHardwareCapabilities();
    EXPECT_EQ(c.BoardRevision, 0x0Bu);
    EXPECT_EQ(c.LOType, 2);
    EXPECT_TRUE(hw->IsTgInstalled());
    EXPECT_EQ(c.MinFreq, 9000.0);
    hw->GetHardwareLimits(nullptr);  // no record: nothing happens
}

// In this mode the board is not queried at all: the two counts at the end are zero, and the
// converter stays unreported although the described board has one.
TEST_F(Hw500, MinimalConnectLeavesBoardFieldsAndTheCallersMaximum)
{
    GLOGGER().setCurrentOptionMask(OPT_MINIMAL_CONNECT);
    Board b;
    b.mfc = true;
    describe(b);
    HardwareLimits l = kDefaultHardwareLimits;
    // 5 GHz is neither the constructor's 3 GHz nor a maximum from the model table, so finding it
    // in the limits, the VNA maximum and the capabilities proves it came from the caller.
    l.MaxCenterFreq = 5e9;
    hw->GetHardwareLimits(&l);
    EXPECT_EQ(l.MaxCenterFreq, 5e9);
    EXPECT_EQ(l.VNAMaxFreq, 5e9);
    const HardwareCapabilities& c = *hw->GetHardwareCapabilities();
    EXPECT_EQ(c.MaxFreq, 5e9);
    EXPECT_EQ(c.BoardRevision, 0u);
    EXPECT_EQ(c.MFCInstalled, 0);
    EXPECT_EQ(c.LOType, 0);
    EXPECT_EQ(rf.recorder().count("GetPCBRevision"), 0u);
    EXPECT_EQ(dm.recorder().count("GetFlashProductInfoData"), 0u);
}

// A converter revision and the plan it must select, identified by row count and by one filter
// band.
struct PlanChoice {
    bool mfc;
    std::int32_t mfcRevision;
    std::uint32_t rows;
    // Filter band of row 8, which starts at 7.5 GHz; 10, 22 or 39 tells the three plans apart.
    std::uint32_t firstConverterBand;
};

// Revision 0 selects 23 rows and revision 10 selects 15; the other two converter revisions tried,
// 1 and 11, fall back to the 21 rows used without a converter. These two come after the 15-row
// case, so 21 rows must be chosen actively and cannot be a leftover from construction.
TEST_F(Hw500, InitializeChoosesThePlanByConverterBoard)
{
    const PlanChoice cases[] = {
        {false, 0, 21, 10}, {true, 0, 23, 22}, {true, 10, 15, 39}, {true, 1, 21, 10}, {true, 11, 21, 10}};
    for (const PlanChoice& p : cases) {
        Board b;
        b.mfc = p.mfc;
        b.mfcRevision = p.mfcRevision;
        limitsFor(b);
        hw->ResetGainState(false);
        std::uint32_t n = 0;
        BandPlanEntry* rows = nullptr;
        hw->GetBandPlan(&n, &rows);
        // An assertion, not an expectation, because the next two checks index row 8 and row n - 1.
        ASSERT_EQ(n, p.rows) << p.mfc << " rev " << p.mfcRevision;
        EXPECT_EQ(rows[8].FilterBand, p.firstConverterBand);
        EXPECT_EQ(rows[n - 1].StopFreq, p.rows == 15 ? 18e9 : 31.8e9);
    }
    // Without a converter its revision is never asked for.
    rf.recorder().clear();
    limitsFor(Board {});
    hw->ResetGainState(false);
    EXPECT_EQ(rf.recorder().count("GetMFCBoardRevision"), 0u);
}

// Expected contents of one band plan row. Edges are in MHz to keep the tables readable, and
// expectRows turns them into Hz.
struct RowCase {
    std::uint32_t row;
    double startMHz, stopMHz;
    std::uint8_t lf;
    std::uint32_t band, secondLO, lo1Out, rfPath;
    std::uint8_t swap;
};

// Checks the listed rows field by field, then walks the whole plan for what must hold in every
// row: first IF path 0, LO1 on the high side, and no gap or overlap between neighbours.
void expectRows(std::span<const BandPlanEntry> plan, std::initializer_list<RowCase> rows, const char* name)
{
    for (const RowCase& r : rows) {
        // Guards the indexing below. A failure returns from this helper only; the calling test
        // goes on with its next table.
        ASSERT_LT(r.row, plan.size()) << name;
        const BandPlanEntry& e = plan[r.row];
        // A whole number of megahertz times 1e6 is exact in a double, so edges can be compared
        // without a tolerance.
        EXPECT_EQ(e.StartFreq, r.startMHz * MHz) << name << " row " << r.row;
        EXPECT_EQ(e.StopFreq, r.stopMHz * MHz) << name << " row " << r.row;
        EXPECT_EQ(e.LFPath, r.lf) << name << " row " << r.row;
        EXPECT_EQ(e.FilterBand, r.band) << name << " row " << r.row;
        EXPECT_EQ(e.SecondLOSetting, r.secondLO) << name << " row " << r.row;
        EXPECT_EQ(e.Lo1RfOuputSelected, r.lo1Out) << name << " row " << r.row;
        EXPECT_EQ(e.RFPathSelected, r.rfPath) << name << " row " << r.row;
        EXPECT_EQ(e.SwapIQ, r.swap) << name << " row " << r.row;
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].FirstIFPath, 0u) << name << " row " << i;
        EXPECT_EQ(plan[i].LO1HighSide, 1) << name << " row " << i;
        if (i > 0) {
            // Lookups by frequency depend on this: with a gap, a frequency inside the plan would
            // belong to no row, and with an overlap it would belong to two.
            EXPECT_EQ(plan[i].StartFreq, plan[i - 1].StopFreq) << name << " rows meet at " << i;
        }
    }
}

// Below 7.5 GHz the three plans must agree on the rows listed in the common table; each has its
// own list from row 8 on, where the converter's filter bands begin.
TEST_F(Hw500, BandPlansHoldTheirRows)
{
    const std::initializer_list<RowCase> common = {
        {0, 0, 22, 1, 0, 1, 0, 0, 0},      {1, 22, 2180, 0, 0, 1, 0, 0, 1},   {2, 2180, 4000, 0, 0, 1, 1, 0, 1},
        {3, 4000, 4900, 0, 1, 0, 0, 1, 1}, {5, 5540, 5800, 0, 2, 0, 1, 1, 1}, {7, 6750, 7500, 0, 4, 0, 1, 1, 1},
    };
    for (auto plan : {KVX500_API::BandPlan21(), KVX500_API::BandPlan23(), KVX500_API::BandPlan15()})
        expectRows(plan, common, "common");
    // SwapIQ changes from 1 to 0 at 20 GHz: row 14 ends there with 1 and row 15 begins there with
    // 0. The 23-row plan has the same change between rows 16 and 17, while the listed rows of the
    // 15-row plan, which ends at 18 GHz, keep 1.
    expectRows(KVX500_API::BandPlan21(),
               {{8, 7500, 8980, 0, 10, 1, 0, 0, 1},
                {9, 8980, 10000, 0, 10, 1, 1, 0, 1},
                {14, 16500, 20000, 0, 15, 1, 1, 0, 1},
                {15, 20000, 20400, 0, 16, 1, 1, 0, 0},
                {20, 29000, 31800, 0, 21, 1, 1, 0, 0}},
               "21");
    expectRows(KVX500_API::BandPlan23(),
               {{8, 7500, 8980, 0, 22, 1, 0, 0, 1},
                {16, 16980, 20000, 0, 30, 1, 1, 0, 1},
                {17, 20000, 21120, 0, 31, 1, 1, 0, 0},
                {22, 26220, 31800, 0, 36, 1, 1, 0, 0}},
               "23");
    expectRows(KVX500_API::BandPlan15(),
               {{8, 7500, 8980, 0, 39, 1, 0, 0, 1},
                {9, 8980, 10380, 0, 40, 1, 1, 0, 1},
                {14, 15200, 18000, 0, 45, 1, 1, 0, 1}},
               "15");
}

TEST_F(Hw500, ResetGainStateResetsTheRecordAndSwitchesTheOverrideFileOff)
{
    FakeConfigFile cfg {rf.recorder()};
    cfg.overrides.Active = true;
    cfg.overrides.PreampSet = true;
    // The object keeps a plain pointer and cfg is a local that dies before hw, so the pointer is
    // set back to null before the test ends.
    hw->HwConfigFile = &cfg;
    Board b;
    b.revision = 5;
    b.mfc = true;
    limitsFor(b);
    // A reference to the object's own record: the checks after ResetGainState see its changes
    // without fetching the record again.
    RefLevelSettings& g = *hw->GetCurrentRefLevelSettings();
    // Fills the record with settings other than the reset ones first, so a field that
    // ResetGainState passes over shows up. The reference level is the one value expected to
    // survive.
    g = RefLevelSettings {-10.0, 1, 1, 1, 0, 12.0, 1, 1, 8.0, 9.0, 1, 3.0};
    rf.recorder().answer<bool>("GetMFC10dBEnable", true);
    hw->ResetGainState(false);
    EXPECT_EQ(rf.recorder().lastArgs("ConfigFile.Reset"), std::vector<std::string> {"false"});
    EXPECT_FALSE(cfg.overrides.Active);
    EXPECT_FALSE(cfg.overrides.PreampSet);
    EXPECT_EQ(g.RefLevel, -10.0) << "kept";
    EXPECT_EQ(g.PreampEnable, 0);
    EXPECT_EQ(g.InputAttenEnable, 0);
    EXPECT_EQ(g.MEAmpEnable, 0);
    EXPECT_EQ(g.MEAmpSelect, 1);
    EXPECT_EQ(g.RF1dBAttenSetting, 0.0);
    EXPECT_EQ(g.RF20dBAttenSetting, 0);
    EXPECT_EQ(g.MFC10dBAttenSetting, 1) << "read back from the converter";
    EXPECT_EQ(g.IFVGASetting, 0.0);
    EXPECT_EQ(g.IFAttenSetting, 0.0);
    EXPECT_EQ(g.LFVGASetting, 0);
    EXPECT_EQ(g.Reserved, 0.0);

    // Without a converter the pad is off whatever the hardware says; no override file is fine.
    hw->HwConfigFile = nullptr;
    b.mfc = false;
    // Passes the board without a converter on to the object. The recorder still answers true for
    // the pad, so the 0 below can only come from the missing converter.
    limitsFor(b);
    hw->ResetGainState(false);
    EXPECT_EQ(g.MFC10dBAttenSetting, 0);
}

// A row owns its stop frequency: 2.18 GHz is row 1, and one hertz more is row 2. Values below the
// plan, even negative ones, count as row 0, while a value above the last stop or a NaN gives
// kNoBand.
TEST_F(Hw500, FindBandIndexAndEdgesOverThe21RowPlan)
{
    const std::pair<double, std::uint32_t> cases[] = {
        {0.0, 0},
        {-5.0, 0},
        {22e6, 0},
        {22e6 + 1, 1},
        {2.18e9, 1},
        {2.18e9 + 1, 2},
        {7.5e9, 7},
        {31.8e9, 20},
        {32e9, cHW::kNoBand},
        {std::numeric_limits<double>::quiet_NaN(), cHW::kNoBand},
    };
    for (const auto& [f, row] : cases)
        EXPECT_EQ(hw->FindBandIndex(f), row) << f;

    // Two different markers that no band edge can equal, so an output that was written, or written
    // to the wrong variable, is noticed.
    double low = -1.0, high = -2.0;
    hw->GetBandEdges(2.18e9 + 1, &low, &high);
    EXPECT_EQ(low, 2.18e9);
    EXPECT_EQ(high, 4e9);
    low = -1.0;
    high = -2.0;
    hw->GetBandEdges(32e9, &low, &high);
    EXPECT_EQ(low, -1.0) << "outside the plan the outputs stay";
    EXPECT_EQ(high, -2.0);
    // Either output may be null; the call must simply return.
    hw->GetBandEdges(1e9, nullptr, nullptr);

    // An empty plan answers no band; handing back the stored plan keeps it intact.
    std::uint32_t n = 0;
    BandPlanEntry* rows = nullptr;
    hw->GetBandPlan(&n, &rows);
    // The pointer passed in is the object's own storage. Clearing the stored plan before copying
    // from it would lose the rows, which is why all 21 are checked again.
    hw->SetBandPlan(rows, n);
    hw->GetBandPlan(&n, &rows);
    EXPECT_EQ(n, 21u);
    EXPECT_EQ(rows[20].StopFreq, 31.8e9);
    // A null pointer counts as an empty plan whatever length goes with it; reading the five rows
    // would dereference null.
    hw->SetBandPlan(nullptr, 5);
    hw->GetBandPlan(&n, &rows);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(hw->FindBandIndex(1e9), cHW::kNoBand);
    low = -1.0;
    hw->GetBandEdges(1e9, &low, &high);
    EXPECT_EQ(low, -1.0);
}

// Both ends belong to the range. They match the plans, whose converter bands start at 10 in the
// 21-row plan and end at 45 in the 15-row plan.
TEST_F(Hw500, ConverterFilterBandsAreTenToFortyFive)
{
    for (std::uint32_t band : {9u, 10u, 45u, 46u, 0u})
        EXPECT_EQ(hw->IsMFCFilterBand(band), band >= 10 && band <= 45) << band;
}

// The path decides first, then the filter: an LF record has 55 ns with either filter, while the
// two RF paths grow from about 0.6 to about 2.6 microseconds with the narrow one. The other three
// delays are the signal delay plus a fixed amount, and until Initialize runs the acquisition
// offset is zero.
TEST_F(Hw500, DelayTable)
{
    CenterFreqSettings lf {};
    lf.LFPath = 1;
    CenterFreqSettings secondary {};
    secondary.RFPathSelected = 1;
    CenterFreqSettings primary {};
    struct Case {
        const CenterFreqSettings* s;
        bool narrow;
        double signal;
    };
    const Case cases[] = {{&lf, false, 5.5e-8},          {&lf, true, 5.5e-8},        {&secondary, false, 5.93e-7},
                          {&secondary, true, 2.6332e-6}, {&primary, false, 6.06e-7}, {&primary, true, 2.6382e-6}};
    for (const Case& c : cases) {
        hw->SetNarrowFilterSelect(c.narrow);
        EXPECT_EQ(hw->GetSignalPathDelay(c.s), c.signal);
        EXPECT_DOUBLE_EQ(hw->GetTriggerPathDelay(c.s), c.signal + 4.910714285714286e-8);
        EXPECT_DOUBLE_EQ(hw->GetAcquisitionDelay(c.s), c.signal);
        EXPECT_DOUBLE_EQ(hw->GetIQAlignmentDelay(c.s), c.signal - 1.7e-7);
    }
    hw->SetNarrowFilterSelect(false);
    // 55 ns less 170 ns gives -115 ns, so callers have to accept a negative alignment.
    EXPECT_DOUBLE_EQ(hw->GetIQAlignmentDelay(&lf), -1.15e-7) << "an LF record aligns before the trigger";

    // Initialize reads the digital path delay into the acquisition-delay offset.
    rf.recorder().answer<std::uint32_t>("GetDigitalPathDelaySamples", 224);
    // The sample count becomes time at the 112 MHz sample rate: 224 / 112e6 is 2 microseconds.
    // That offset goes into the acquisition and IQ alignment delays but not into the signal path
    // delay.
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_DOUBLE_EQ(hw->GetAcquisitionDelay(&lf), 5.5e-8 + 2e-6);
    EXPECT_DOUBLE_EQ(hw->GetIQAlignmentDelay(&lf), 5.5e-8 + 2e-6 - 1.7e-7);
    // Initialize has just tuned to 1 GHz, which lies on the primary path, and the filter is wide,
    // hence 606 ns.
    EXPECT_EQ(hw->GetSignalPathDelay(nullptr), 6.06e-7) << "no record: the current tuning";
}

// Four calls make three pairs of writes, because the repeated true changes nothing. The last call
// is a change, so it writes, but on the LF path the input select still gets false.
TEST_F(Hw500, NarrowFilterSwitchesOnlyOnChangeAndStaysWideOnTheLFPath)
{
    hw->SetNarrowFilterSelect(true);
    hw->SetNarrowFilterSelect(true);
    // Set directly in the record, since a real tuning would add its own writes to the list
    // compared below.
    hw->GetCurrentFreqSettings()->LFPath = 1;
    hw->SetNarrowFilterSelect(false);
    hw->SetNarrowFilterSelect(true);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {
                  "SetNarrowIFFilterInputSelectNarrow(true)", "SetNarrowIFFilterOutputSelectWide(false)",
                  "SetNarrowIFFilterInputSelectNarrow(false)", "SetNarrowIFFilterOutputSelectWide(false)",
                  "SetNarrowIFFilterInputSelectNarrow(false)", "SetNarrowIFFilterOutputSelectWide(false)"}));
    // The object remembers what was asked for, not what the LF path made of it, so the state read
    // here differs from the last write.
    EXPECT_TRUE(hw->GetNarrowFilterSelect());
}

// Type 1 knows settings 0 to 3 and type 0 only the first two of them. A setting the type does not
// have answers 0.0 rather than an error, so callers must treat zero as "no such frequency".
TEST_F(Hw500, SecondLOFrequencyBySettingAndLOType)
{
    struct Case {
        std::int32_t loType;
        std::uint32_t setting;
        double freq;
    };
    const Case cases[] = {{1, 0, 1.12e9}, {1, 1, 4.48e9}, {1, 2, 1.4e9}, {1, 3, 4.76e9}, {1, 4, 0.0},
                          {0, 0, 1.12e9}, {0, 1, 4.48e9}, {0, 2, 0.0},   {2, 3, 0.0},    {2, 99, 0.0}};
    for (const Case& c : cases) {
        Board b;
        b.loType = c.loType;
        limitsFor(b);
        EXPECT_EQ(hw->GetSecondLOFreq(c.setting), c.freq) << "LO type " << c.loType << " setting " << c.setting;
    }
}

TEST_F(Hw500, CurrentRecordReadOuts)
{
    CenterFreqSettings& s = *hw->GetCurrentFreqSettings();
    s.CenterFreq = 1e9;
    // The tuned frequency may miss the requested one; the offset read below is tuned minus
    // requested, here +250 Hz.
    s.TunedCenterFreq = 1e9 + 250;
    s.DigitalIFFreq = 28e6;
    s.RFPathSelected = 1;
    double cf = 0.0;
    ASSERT_EQ(hw->GetCenterFreq(&cf), 0);
    EXPECT_EQ(cf, 1e9);
    ASSERT_EQ(hw->GetTunedCenterFreq(&cf), 0);
    EXPECT_EQ(cf, 1e9 + 250);
    EXPECT_EQ(hw->GetCenterFreq(nullptr), errorParameter);
    EXPECT_EQ(hw->GetCenterFreqOffset(), 250.0);
    EXPECT_EQ(hw->GetDigitalIFFreq(), 28e6);
    EXPECT_FALSE(hw->IsPrimaryRFPath());
    EXPECT_FALSE(hw->IsLFPathSelected());
    hw->SetPathSelectMode(2);
    EXPECT_EQ(hw->GetPathSelectMode(), 2u);
    hw->SetLockCheckEnable(false);
    EXPECT_FALSE(hw->GetLockCheckEnable());

    rf.recorder().answer<double>("ReadScratchPadDouble", 112e6);
    EXPECT_EQ(hw->ReloadReferenceFreqOverride(), 112e6);
    EXPECT_EQ(hw->GetReferenceFreqOverride(), 112e6);
    // Scratch pad entry 26 holds the reference override; tuning writes 26 as well, as the
    // Initialize test shows.
    EXPECT_EQ(rf.recorder().lastArgs("ReadScratchPadDouble"), std::vector<std::string> {"26"});
}

TEST_F(Hw500, SettingTheReferenceOverrideRetunesToTheKeptCentreFrequency)
{
    // Tuning itself comes with its own object; here only the call it receives counts.
    KVX500_API::FamilyContext500 retuningContext {rf};
    class Retuning : public cHW500 {
    public:
        using cHW500::cHW500;
        // Replaces the tuning with a note of its arguments. The flag is stored as 1.0 or 0.0 so
        // that all three fit into one vector and compare in a single check.
        Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF) override
        {
            tunes.push_back({cf, donotSwapIQ ? 1.0 : 0.0, digitalIF});
            return 0;
        }
        std::vector<std::vector<double>> tunes;
    } retuning(retuningContext, dm, rf);
    rf.recorder().answer<double>("ReadScratchPadDouble", 2.4e9);
    retuning.SetReferenceFreqOverride(123.2e6);
    EXPECT_EQ(retuning.GetReferenceFreqOverride(), 123.2e6);
    // The centre frequency comes from scratch pad entry 4, where each tuning leaves it, and not
    // from the object's current record, which has never been tuned here.
    EXPECT_EQ(rf.recorder().lastArgs("ReadScratchPadDouble"), std::vector<std::string> {"4"});
    ASSERT_EQ(retuning.tunes.size(), 1u);
    // The retune asks for the kept 2.4 GHz, leaves the IQ swap allowed and passes -1 as the
    // digital IF.
    EXPECT_EQ(retuning.tunes[0], (std::vector<double> {2.4e9, 0.0, -1.0}));
}

// A select writes two things, the path and then the enable, which is false just for TgBridgeOff.
// The second Path1 writes nothing, and the second Off writes only because the force flag was set
// before it. Seven writes remain from five calls.
TEST_F(Hw500, BridgeSelectIsChangeOnly)
{
    ASSERT_EQ(hw->SetTgBridgeSelect(TgBridgePath1), 0);
    ASSERT_EQ(hw->SetTgBridgeSelect(TgBridgePath1), 0);
    ASSERT_EQ(hw->SetTgBridgeSelect(TgBridgeOff), 0);
    hw->SetForceUpdate(true);
    ASSERT_EQ(hw->SetTgBridgeSelect(TgBridgeOff), 0);
    ASSERT_EQ(hw->SetTgBridgeEnable(true), 0);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetTGBridgeSelect(1)", "SetTGBridgeEnable(true)", "SetTGBridgeSelect(3)",
                                         "SetTGBridgeEnable(false)", "SetTGBridgeSelect(3)", "SetTGBridgeEnable(false)",
                                         "SetTGBridgeEnable(true)"}));
    EXPECT_EQ(hw->GetTgState()->BridgePath, 3u);

    // The read-outs ask the hardware and not the kept state: the record still says Off, yet the
    // getter must answer path 2 as scripted here.
    rf.recorder().answer<std::uint32_t>("GetTGBridgeSelect", 2);
    rf.recorder().answer<bool>("GetTGBridgeEnable", true);
    TgBridgePath path = TgBridgeOff;
    bool on = false;
    ASSERT_EQ(hw->GetTgBridgeSelect(&path), 0);
    ASSERT_EQ(hw->GetTgBridgeEnable(&on), 0);
    EXPECT_EQ(path, TgBridgePath2);
    EXPECT_TRUE(on);
    EXPECT_EQ(hw->GetTgBridgeSelect(nullptr), errorParameter);
    EXPECT_EQ(hw->GetTgBridgeEnable(nullptr), errorParameter);
}

// The constants are handed on to the LO1 and tracking generator drivers but not to the LO1 clock
// synthesizer. An RF control without drivers must not stop the object from keeping the pointer
// itself.
TEST_F(Hw500, CalibrationConstantsReachTheLO1AndTrackingGeneratorDrivers)
{
    class Constants : public CalibrationBaseConstants {
    public:
        using CalibrationBaseConstants::CalibrationBaseConstants;
        // Present so that the class can be instantiated; it leaves its outputs untouched because
        // the test only needs the object's address.
        Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
    } constants {dm};
    hw->SetCalibrationConstants(&constants);
    EXPECT_EQ(hw->GetCalibrationConstants(), &constants);
    EXPECT_EQ(lo1.calibrationConstants, &constants);
    EXPECT_EQ(tgLO.calibrationConstants, &constants);
    EXPECT_EQ(lo1Clock.calibrationConstants, nullptr);

    FakeRFControl bare;  // no drivers at all
    KVX500_API::FamilyContext500 otherContext {bare};
    cHW500 other(otherContext, dm, bare);
    other.SetCalibrationConstants(&constants);
    EXPECT_EQ(other.GetCalibrationConstants(), &constants);
}

// ---------------------------------------------------------------------------------------
// Initialisation

TEST_F(Hw500, InitializeWritesTheDefaultsInOneTransaction)
{
    Board b;
    b.revision = 6;
    b.loType = 1;
    b.tg = true;
    limitsFor(b);
    rf.recorder().answer<std::uint32_t>("GetDigitalPathDelaySamples", 112);
    // Ends up in scratch pad entry 204 in the list below, where 0x1234 appears as decimal 4660.
    rf.recorder().answer<std::uint32_t>("LO1.LockWait", 0x1234);
    lo1Clock.programmed = 98e6;
    // Drops what limitsFor recorded, so that the calls looked at below are those of Initialize
    // alone.
    rf.recorder().clear();

    ASSERT_EQ(hw->Initialize(), 0);
    // The order counts as well as the content: all writes lie between opening and closing the
    // transaction, and the switches are set before the first tuning. For 1 GHz, LO1 goes to 5620
    // MHz, the centre frequency plus the 4620 MHz primary first IF, since the plan puts LO1 on the
    // high side.
    const std::vector<std::string> expected = {
        "openTransaction()",
        "WriteScratchPadU16(204,4660)",
        "SetLO1ClockBypass(false)",
        "SetLFPathPowerUp(false)",
        "SetLFPathEnable(false)",
        "SetLFAmpEnable(false)",
        "SetFreqBandSelect(1)",
        "SetRFLowPathSelect(true)",
        "SetLO1RFLowbandSelect(true)",
        "SetLO2RFHighbandSelect(false)",
        "SetIF2LowSelect(true)",
        "SetDataInv(true)",
        "SetLO1RfOutput(0)",
        "SetLO1Clock2Disable(false)",
        "SetLO1ClockInHighFreqPathSelect(true)",
        "Set20dBAttenSelect(false)",
        "SetMFC20dBThruPreampPath(1)",
        "RFAtten.SetAttenuation(0,0)",
        "RF1dBAtten.SetAttenuation(0)",
        "IFAtten.SetAttenuation(0)",
        "IFGain.SetGain(0)",
        // The first tuning, to 1 GHz, rides in the same packet.
        "ClearScratchPadQueue()",
        "SetDisableRefToLO1(false)",
        "LO1Clock.SetLOFreq(128800000.00000001,false)",
        "WriteScratchPadU16(195,5)",
        "WriteScratchPadDoubleQueue(26,0)",
        "LO1.SetLOFreq(5620000000,1000000000,false,128800000.00000001)",
        "SetFreqBandSelect(0)",
        "WriteScratchPadDoubleQueue(4,1000000000)",
        "SetDisableRefToLO1(true)",
        "CommitScratchPadQueue()",
        "WriteScratchPadU16(195,100)",
        "WriteScratchPadU16(206,2144)",
        "SetTGEnable(false)",
        "SetTGBridgeSelect(3)",
        "SetTGBridgeEnable(false)",
        "closeTransaction()",
    };
    EXPECT_EQ(writes(), expected);
    // The planned reference comes out one double step above 128.8 MHz, which the recorded text
    // shows as 128800000.00000001. An exact comparison with 128.8e6 would fail, so this one allows
    // a few steps.
    EXPECT_DOUBLE_EQ(hw->GetCurrentFreqSettings()->LO1ClockFreq, 128.8e6) << "read at start, then moved by the tuning";
    EXPECT_EQ(hw->GetCurrentFreqSettings()->CenterFreq, 1e9);
    EXPECT_EQ(hw->GetPathSelectMode(), 3u);
    EXPECT_TRUE(hw->GetTgFlatnessCorrection());
    EXPECT_EQ(hw->GetTgState()->BridgePath, 3u);
    // 112 samples at 112 MHz are 1 microsecond, present in the acquisition delay and absent from
    // the signal path delay.
    EXPECT_DOUBLE_EQ(hw->GetAcquisitionDelay(hw->GetCurrentFreqSettings()) - hw->GetSignalPathDelay(nullptr), 1e-6);
}

// Checks single writes for presence or absence instead of the full list, so it does not notice a
// changed order. Compared with the revision 6 board, the ME amplifier switches appear, while the
// clock bypass and the tracking generator writes are gone.
TEST_F(Hw500, InitializeOnAnOldBoardWithoutTrackingGenerator)
{
    Board b;
    b.revision = 5;
    b.loType = 0;
    b.tg = false;
    limitsFor(b);
    RefLevelSettings& g = *hw->GetCurrentRefLevelSettings();
    g.RF20dBAttenSetting = 1;  // reset by Initialize before the defaults are written
    rf.recorder().clear();
    ASSERT_EQ(hw->Initialize(), 0);
    const std::vector<std::string> w = writes();
    const auto has = [&](const std::string& s) { return std::find(w.begin(), w.end(), s) != w.end(); };
    EXPECT_FALSE(has("SetLO1ClockBypass(false)"));
    EXPECT_TRUE(has("SetLO1RfOutput(0)"));
    EXPECT_TRUE(has("Set20dBAttenSelect(false)"));
    EXPECT_TRUE(has("SetMEAmpEnable(false)"));
    EXPECT_TRUE(has("SetMEAmpSelect(true)"));
    EXPECT_FALSE(has("SetTGEnable(false)"));
    EXPECT_FALSE(has("SetTGBridgeSelect(3)"));
    // With LO type 0 the clock synthesizer must not even be read, although the fixture supplies a
    // driver for it.
    EXPECT_EQ(rf.recorder().count("LO1Clock.GetLOFreq"), 0u);

    // The LO type 2 board has no LO1 output select.
    b.loType = 2;
    b.revision = 9;
    limitsFor(b);
    rf.recorder().clear();
    ASSERT_EQ(hw->Initialize(), 0);
    const std::vector<std::string> w2 = writes();
    EXPECT_EQ(std::count(w2.begin(), w2.end(), "SetLO1RfOutput(0)"), 0);
}

// The RF control here answers no driver pointers, so every use of a driver inside Initialize has
// to be guarded. The switches are still written and the transaction is still closed exactly once.
TEST_F(Hw500, InitializeWithoutDriversWritesTheSwitchesOnly)
{
    FakeRFControl bare;
    bare.recorder().answer<std::int32_t>("GetLOType", 1);
    KVX500_API::FamilyContext500 otherContext {bare};
    cHW500 other(otherContext, dm, bare);
    ASSERT_EQ(other.Initialize(), 0);
    for (const auto& call : bare.recorder().calls()) {
        if (call.name == "WriteScratchPadU16") {
            EXPECT_NE(call.args[0], "204") << "no LO1 driver, no lock-wait value";
        }
    }
    EXPECT_EQ(bare.recorder().count("closeTransaction"), 1u);
    // With no driver to report what LO1 reached, the tuned frequency is taken from the plan and
    // equals the request exactly.
    EXPECT_EQ(other.GetCurrentFreqSettings()->TunedCenterFreq, 1e9) << "tuned on the planned LO1";
}

// One board and the register words Initialize must write for it, in order; an empty list means the
// register is left alone.
struct ClockRateCase {
    std::uint8_t revision;
    const char* configuredSerial;  // nullptr: none configured
    const char* deviceSerial;
    bool qualOption;
    std::vector<std::uint32_t> words;
};

// The rules apply in this order: revisions 11 and 12 get the production words whatever else is
// set; at revision 10 a configured serial equal to the device's gives the same words, even with
// the option on; failing that, the option gives the qual words, which differ in the last one;
// otherwise nothing is written.
TEST_F(Hw500, LO1ClockRatesByRevisionSerialAndOption)
{
    const std::vector<std::uint32_t> production = {0x601, 0xC02, 0xE01};
    const std::vector<std::uint32_t> qual = {0x601, 0xC02, 0xE02};
    const ClockRateCase cases[] = {
        {11, nullptr, "B010000", false, production},  {12, nullptr, "B010000", true, production},
        {10, nullptr, "B010000", false, {}},          {10, nullptr, "B010000", true, qual},
        {10, "B0A1234", "B010000", false, {}},        {10, "B0A1234", "B0A1234", false, production},
        {10, "B0A1234", "B0A1234", true, production}, {6, "", "", false, {}},
    };
    for (const ClockRateCase& c : cases) {
        kvx::platform::registrySet(cHW500::kSettingsKey, cHW500::kLO1ClockRateSerialValue,
                                   c.configuredSerial ? c.configuredSerial : "");
        // Removing the folder makes the value absent, which is a different case from a value
        // stored as an empty string. The registrySet above runs for every case, so this has to
        // come after it.
        if (!c.configuredSerial)
            std::filesystem::remove_all(root.path() / "registry");
        GLOGGER().setCurrentOptionMask(c.qualOption ? OPT_FORCE_QUAL_LO1_CLOCK : 0);
        dm.recorder().output("GetDeviceSerialNumberString", 0, std::string(c.deviceSerial));
        Board b;
        b.revision = c.revision;
        limitsFor(b);
        // Without this the register writes of the earlier cases would be collected again below.
        rf.recorder().clear();
        ASSERT_EQ(hw->Initialize(), 0);
        std::vector<std::uint32_t> words;
        for (const auto& call : rf.recorder().calls())
            if (call.name == "writeRegister") {
                EXPECT_EQ(call.args[0], "38") << "the LO1 clock-rate register";
                // Arguments are recorded as decimal text, so 0x601 is read back from "1537".
                words.push_back(static_cast<std::uint32_t>(std::stoul(call.args[1])));
            }
        EXPECT_EQ(words, c.words) << "revision " << int(c.revision) << " serial "
                                  << (c.configuredSerial ? c.configuredSerial : "(none)") << " qual " << c.qualOption;
    }
}

TEST_F(Hw500, DebugFolderThatCannotBeMadeIsLoggedNotThrown)
{
    GLOGGER().setCurrentOptionMask(OPT_DEBUG_FILES | OPT_USE_LO_OVERRIDES);
    // The folder has to go first: a file of the same name cannot be created while it exists. With
    // a plain file in its place, creating the debug folder below it must fail.
    std::filesystem::remove_all(root.path() / "temp");
    std::ofstream(root.path() / "temp") << "a file where the folder belongs";
    EXPECT_EQ(hw->Initialize(), 0);
    EXPECT_FALSE(hw->ReadRefOverrideFile());

    std::filesystem::remove(root.path() / "temp");
    // The earlier failure must leave nothing behind: once the obstacle is gone, the same object
    // creates the folder.
    EXPECT_EQ(hw->Initialize(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "temp" / "_nightjar"));
}

// ---------------------------------------------------------------------------------------
// LO1 reference planning

class RefPlan500 : public Hw500 {
protected:
    // The base SetUp comes first because it resets the maps and installs the drivers. After it the
    // board is given LO type 1, the type for which the reference is searched.
    void SetUp() override
    {
        Hw500::SetUp();
        Board b;
        b.loType = 1;
        limitsFor(b);
    }
    // Starts from a default Board, so any other board field a test has described goes back to its
    // default along with the type change.
    void useLOType(std::int32_t t)
    {
        Board b;
        b.loType = t;
        limitsFor(b);
    }
};

TEST_F(RefPlan500, FindReferenceFrequency)
{
    struct Case {
        std::int32_t loType;
        double lo1, cf, expected;
        const char* what;
    };
    // For the searches, a candidate divides when LO1 over the reference is whole: 3920 / 112 is
    // 35, 3500 / 140 is 25 and 3542 / (322 / 3) is 33. The map is consulted before them and needs
    // a close match: half a hertz off a key still hits and 2 Hz off does not. Above 6.8 GHz half
    // the frequency is used, so 6803.5 MHz finds the key 3401.75.
    const Case cases[] = {
        {0, 5000e6, 1e9, 98e6, "LO type 0: the default"},
        {2, 3401.75e6, 1e9, 98e6, "LO type 2: the default, the map unread"},
        {1, 5000e6, 0.0, 112e6, "a direct LO1 setting"},
        {1, 3920e6, 3e9, 112e6, "from 2.2 GHz the first dividing candidate"},
        {1, 3500e6, 30e6, 140e6, "below 2.2 GHz the largest residual distance"},
        {1, 3542e6, 30e6, 322e6 / 3, "a third of the list divides"},
        {1, 4000e6, 100e6, 128.8e6, "fractional search"},
        {1, 7000e6, 3e9, 280e6 / 3, "above 6.8 GHz on half the frequency"},
        {1, 3401.75e6, 1e9, 92e6, "a map key hit exactly"},
        {1, 3401.75e6 + 2, 1e9, 308e6 / 3, "2 Hz off the key: the searches"},
        {1, 3401.0e6 - 0.5, 1e9, 123.2e6, "below the smallest key, within the tolerance"},
        {1, 3400e6, 1e9, 308e6 / 3, "below the smallest key: the searches"},
        {1, 6790e6 + 0.5, 1e9, 70e6, "above the largest key, within the tolerance"},
        {1, 2 * 3401.75e6, 1e9, 92e6, "above 6.8 GHz the map is asked for half"},
        {1, 5250e6, 1e9, 102.667e6, "of two shipped entries the first"},
    };
    for (const Case& c : cases) {
        useLOType(c.loType);
        // Compared with a tolerance of a few double steps because references such as 322e6 / 3
        // have no exact value.
        EXPECT_DOUBLE_EQ(hw->FindReferenceFrequency(c.lo1, c.cf), c.expected) << c.what;
    }
}

// Takes the overrides from strongest to weakest: the manual reference, then the LO override file,
// then the shipped map. LO type 0 appears twice because without an override it would answer 98
// MHz, so another result proves the override came first.
TEST_F(RefPlan500, OverridesWinInOrder)
{
    // A manual reference wins over everything, on any LO type.
    useLOType(0);
    hw->SetReferenceFreqOverride(50e6);
    EXPECT_EQ(hw->FindReferenceFrequency(3401.75e6, 1e9), 50e6);
    // Zero means no override; without this line the manual 50 MHz would hide the file and the map
    // below.
    hw->SetReferenceFreqOverride(0.0);

    // The object's own LO override file, read only while the option is set.
    useLOType(1);
    std::ofstream(kvx::platform::nightjarDir() / "nj_lo_override.txt") << "SA = 3401.75 2571 RefFrequency 84000000\n";
    // Loads the file although the option is off. The option is tested again at lookup, so loaded
    // lines alone change nothing and the next check still gets the map's 92 MHz. The line's
    // frequency is in MHz but its reference in Hz.
    hw->LoOverrides().Reload();
    EXPECT_EQ(hw->FindReferenceFrequency(3401.75e6, 1e9), 92e6) << "option off: the map";
    GLOGGER().setCurrentOptionMask(OPT_USE_LO_OVERRIDES);
    EXPECT_EQ(hw->FindReferenceFrequency(3401.75e6, 1e9), 84e6);
    useLOType(0);
    EXPECT_EQ(hw->FindReferenceFrequency(3401.75e6, 1e9), 84e6) << "any LO type";
}

// A fraction is bad close to a whole number or close to one half. The pairs enclose the limits
// without naming them: the lower one lies between 0.019 and 0.021, the middle zone starts between
// 0.478 and 0.481 and ends between 0.519 and 0.522, and the upper one starts between 0.974 and
// 0.976.
TEST_F(RefPlan500, BadFractionBoundaries)
{
    const std::pair<double, bool> cases[] = {{0.0, true},    {0.019, true}, {0.021, false}, {0.478, false},
                                             {0.481, true},  {0.5, true},   {0.519, true},  {0.522, false},
                                             {0.974, false}, {0.976, true}, {0.999, true}};
    for (const auto& [f, bad] : cases)
        EXPECT_EQ(KVX500_API::refplan::IsBadFraction(f), bad) << f;
    // 3920 / 49.5 is 79.1919, so the part after the point is 0.1919.
    EXPECT_NEAR(KVX500_API::refplan::FractionalPart(3920.0, 49.5), 0.1919, 1e-4);
}

// The argument is both input and output: after a tuning it holds the rate reached, and the object
// keeps that rate, not the requested one, for its next comparison.
TEST_F(RefPlan500, SettingTheReferenceTunesTheClockOnlyWhenItMoves)
{
    lo1Clock.readbackOffset = 3.0;
    rf.recorder().clear();
    double ref = 98e6;
    hw->SetLO1ReferenceFrequency(ref, true);
    EXPECT_EQ(ref, 98e6 + 3.0) << "what the synthesizer reached";
    EXPECT_EQ(hw->GetCurrentFreqSettings()->LO1ClockFreq, 98e6 + 3.0);
    // Only 0.05 Hz from the kept 98000003 Hz, which counts as unmoved: the clock is not written
    // and the argument stays as given. The scratch pad entries are still written, with 1 instead
    // of 5 in entry 195.
    double same = 98e6 + 3.05;
    hw->SetLO1ReferenceFrequency(same, false);
    EXPECT_EQ(same, 98e6 + 3.05);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"LO1Clock.SetLOFreq(98000000,true)", "WriteScratchPadU16(195,5)",
                                         "WriteScratchPadDoubleQueue(26,0)", "WriteScratchPadU16(195,1)",
                                         "WriteScratchPadDoubleQueue(26,0)"}));

    useLOType(0);
    rf.recorder().clear();
    hw->SetLO1ReferenceFrequency(ref, true);
    EXPECT_TRUE(writes().empty()) << "only boards with the LO1 clock synthesizer";
}

class RefFile500 : public RefPlan500 {
protected:
    // Binary mode keeps the line endings as given, so the same bytes are parsed on each platform.
    // The temporary stream closes at the end of the statement, before a test reads the file, and a
    // second call replaces the content.
    void write(const std::string& text)
    {
        std::ofstream(kvx::platform::nightjarDir() / cHW500::kRefOverrideFileName, std::ios::binary) << text;
    }
    // Takes and returns MHz. It asks the working map directly, without the searches of
    // FindReferenceFrequency, so -1 really means that no entry covers the frequency.
    static double referenceAt(double vcoMHz)
    {
        Lo1RefEntry e;
        return Lo1ReferenceMaps::instance().LookupWorking(vcoMHz, &e) ? e.reference : -1.0;
    }
};

TEST_F(RefFile500, ReadsTheTableOverTheBuiltInMap)
{
    EXPECT_FALSE(hw->ReadRefOverrideFile()) << "no file";
    write("# comment\r\n"
          "4000 88 0\r\n"
          "  4100.5\t96 0.25 trailing words\r\n"
          "4000 77 0\r\n"  // a later key replaces the earlier
          "4200 abc 0\r\n"  // not three numbers: skipped
          "4300. 80 0\r\n"  // not a number of the table: skipped
          "4400 80\r\n"  // two numbers: skipped
          "-4500 80 0\r\n"  // signed: skipped
          + std::string(20000, ' ') +
          "4600 84 0\r\n"  // a very long line
          "4700 84 0.5\n");
    ASSERT_TRUE(hw->ReadRefOverrideFile());
    const auto working = Lo1ReferenceMaps::instance().Working();
    // Four keys are added: 4000, 4100.5, 4600 and 4700. The repeated 4000 counts once, and the
    // skipped lines add nothing.
    EXPECT_EQ(working.size(), Lo1ReferenceMaps::Shipped().size() + 4);
    EXPECT_EQ(referenceAt(4000.0), 77.0);
    EXPECT_EQ(referenceAt(4100.5), 96.0);
    // The third column is a range in MHz around the key, and its edge still belongs to it.
    EXPECT_EQ(referenceAt(4100.5 + 0.25), 96.0) << "within its range";
    EXPECT_EQ(referenceAt(4600.0), 84.0);
    EXPECT_EQ(working.at(4700.0).range, 0.5) << "the range keeps its fraction";
    EXPECT_EQ(referenceAt(4200.0), -1.0);
    EXPECT_EQ(referenceAt(3401.75), 92.0) << "the built-in entries stay";
    // The table holds MHz while planning works in Hz, so 77 comes back as 77e6.
    EXPECT_EQ(hw->FindReferenceFrequency(4000e6, 1e9), 77e6);
}

// Unlike a line of the wrong shape, which is skipped, a number of 400 digits has the right shape
// but exceeds the range of a double. Reading stops there: rows before it stay in force, rows after
// it are not seen, and the call still returns true.
TEST_F(RefFile500, AnUnconvertibleNumberEndsTheReading)
{
    write("4000 88 0\n4100 " + std::string(400, '9') + " 0\n4200 96 0\n");
    ASSERT_TRUE(hw->ReadRefOverrideFile());
    EXPECT_EQ(referenceAt(4000.0), 88.0);
    EXPECT_EQ(referenceAt(4100.0), -1.0);
    EXPECT_EQ(referenceAt(4200.0), -1.0);
}

TEST_F(RefFile500, AFileFarLargerThanAnyTableIsNotRead)
{
    // Ten bytes over the limit. The first row is well formed on purpose, to show that the size is
    // checked before any row is applied.
    write("4000 88 0\n" + std::string(cHW500::kMaxRefOverrideFileBytes, '#'));
    EXPECT_FALSE(hw->ReadRefOverrideFile());
    EXPECT_EQ(referenceAt(4000.0), -1.0);
    EXPECT_EQ(Lo1ReferenceMaps::instance().Working().size(), 7u) << "the built-in map";
}

// Each Initialize starts the working map again from the built-in one and adds the file only while
// the option is set, so the third call removes the row the second one added.
TEST_F(RefFile500, InitializeReadsTheTableOnlyWithTheOption)
{
    write("4000 88 0\n");
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_EQ(referenceAt(4000.0), -1.0);
    GLOGGER().setCurrentOptionMask(OPT_USE_LO_OVERRIDES);
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_EQ(referenceAt(4000.0), 88.0);
    GLOGGER().setCurrentOptionMask(0);
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_EQ(referenceAt(4000.0), -1.0) << "the built-in map again";
}

TEST_F(Hw500, IgnoringInternalOverridesEmptiesTheBuiltInMapForTheProcess)
{
    GLOGGER().setCurrentOptionMask(OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES);
    KVX500_API::FamilyContext500 firstContext {rf};
    // The constructor itself acts on the option; no other call is needed to empty the map.
    cHW500 first(firstContext, dm, rf);
    EXPECT_TRUE(Lo1ReferenceMaps::instance().BuiltIn().empty());
    EXPECT_TRUE(Lo1ReferenceMaps::instance().Working().empty());
    GLOGGER().setCurrentOptionMask(0);
    KVX500_API::FamilyContext500 secondContext {rf};
    cHW500 second(secondContext, dm, rf);
    EXPECT_TRUE(Lo1ReferenceMaps::instance().Working().empty()) << "later objects start from the emptied map";

    Lo1ReferenceMaps::instance().ResetForTests();
    // Shipped() is the fixed table and is not affected by the emptying, which makes it the
    // reference for what the built-in map should contain after a reset.
    const auto shipped = Lo1ReferenceMaps::Shipped();
    EXPECT_EQ(shipped.size(), 7u);
    EXPECT_EQ(shipped.at(5250.0).reference, 102.667);
    EXPECT_EQ(shipped.at(3401.0).reference, 123.2);
    EXPECT_EQ(shipped.at(6790.0).reference, 70.0);
}

class VcoOverrides : public Numa::iLo1VcoFreqOverrideCalibConstant {
public:
    struct Entry {
        double lo1, ref, range;
        int offset;
    };
    bool enabled = true;
    std::vector<Entry> entries;
    bool IsEnabled() override { return enabled; }
    // A disabled table reports no entries even when some are filled in, so GetEntry refuses every
    // index as well.
    int GetCount() override { return enabled ? static_cast<int>(entries.size()) : 0; }
    Status GetEntry(int i, double* lo1, double* ref, double* range, int* offset) override
    {
        // The range test precedes the indexing below, and a refused call leaves the outputs
        // unwritten.
        if (i < 0 || i >= GetCount() || i == failing)
            return errorParameter;
        const Entry& e = entries[static_cast<std::size_t>(i)];
        *lo1 = e.lo1;
        *ref = e.ref;
        *range = e.range;
        *offset = e.offset;
        return 0;
    }
    // Index of the entry that answers an error; -1 matches no valid index, so by default none
    // fails.
    int failing = -1;
};

// Calibration constants whose only content is the override table given to the constructor.
class OverrideConstants : public CalibrationBaseConstants {
public:
    OverrideConstants(DataManagerBase& dm, VcoOverrides* o) : CalibrationBaseConstants(dm), o_(o) {}
    Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
    Numa::iLo1VcoFreqOverrideCalibConstant* GetLo1VcoFreqOverrideCalibConstant() override { return o_; }

private:
    // Not owned: the table has to outlive this object, which the test ensures by declaring it
    // first.
    VcoOverrides* o_;
};

TEST_F(RefPlan500, CalibrationDataReplacesTheWorkingMapWhenEnabled)
{
    // Without the generator's VCO table the VNA band table answers 302 (the last step).
    EXPECT_EQ(hw->InitializeCalibrationData(), errorParameter) << "no constants yet";
    EXPECT_EQ(Lo1ReferenceMaps::instance().Working().size(), 7u);

    VcoOverrides overrides;
    // Four entries leave two in the map: the second 4000 replaces the first, and 4200, at index 3,
    // is made to fail on the next line.
    overrides.entries = {
        {4000.0, 88.0, 0.5, -1200}, {4100.0, 96.0, 0.0, 0}, {4000.0, 77.0, 0.25, 5}, {4200.0, 70.0, 0.0, 0}};
    overrides.failing = 3;
    OverrideConstants constants(dm, &overrides);
    hw->SetCalibrationConstants(&constants);

    overrides.enabled = false;
    EXPECT_EQ(hw->InitializeCalibrationData(), errorParameter);
    EXPECT_EQ(Lo1ReferenceMaps::instance().Working().size(), 7u) << "disabled: the map stays";

    overrides.enabled = true;
    // The return value is the same error as with the table disabled, because a later step fails in
    // both cases. Whether the overrides were taken can only be read from the map.
    EXPECT_EQ(hw->InitializeCalibrationData(), errorParameter);
    const auto working = Lo1ReferenceMaps::instance().Working();
    ASSERT_EQ(working.size(), 2u) << "the built-in entries are gone, a failing entry is left out";
    EXPECT_EQ(working.at(4000.0).reference, 77.0) << "a later entry replaces an earlier";
    EXPECT_EQ(working.at(4000.0).range, 0.25);
    EXPECT_EQ(working.at(4000.0).freqOffset, 5);
    // 0.2 MHz off the key and inside the 0.25 MHz range of the later entry.
    EXPECT_EQ(hw->FindReferenceFrequency(4000.2e6, 1e9), 77e6);
    // The shipped entry for this frequency went with the replaced map, so the searches decide and
    // must not give its 92 MHz.
    EXPECT_NE(hw->FindReferenceFrequency(3401.75e6, 1e9), 92e6);
}

TEST(Lo1OverrideConstantDefaults, AnswerNotSupportedDisabledAndEmpty)
{
    Numa::iLo1VcoFreqOverrideCalibConstant c;
    // Starts as true so that the false below must have been written by the call.
    bool enabled = true;
    EXPECT_EQ(c.GetEnabled(&enabled), 0);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(c.IsEnabled());
    EXPECT_EQ(c.GetCount(), 0);
    double a = 0, b = 0, r = 0;
    int o = 0;
    // With no entries index 0 is already out of range, hence a parameter error here and not "not
    // supported" as for the file and device calls.
    EXPECT_EQ(c.GetEntry(0, &a, &b, &r, &o), errorParameter);
    EXPECT_EQ(c.ExportCSV("x.csv"), errorNotSupported);
    EXPECT_EQ(c.ImportCSV("x.csv"), errorNotSupported);
    EXPECT_EQ(c.LoadFromDevice(), errorNotSupported);
    EXPECT_EQ(c.ImportFromFile("x"), errorNotSupported);
}

// ---------------------------------------------------------------------------------------
// Engineering files

TEST_F(Hw500, InitializeReadsTheEngineeringTablesAndTheDumpFollowsTheOverrideRecord)
{
    Board b;
    b.revision = 9;
    limitsFor(b);
    const std::filesystem::path dir = kvx::platform::nightjarDir();
    // The first row ends in 9, the revision described above, and the second in 6; one of them is
    // kept.
    std::ofstream(dir / "nj_SystemGainOverride.csv") << "1,1000,2000,-50,0,0,30,0,5,6,9\n2,0,9,0,9,0,9,0,1,1,6\n";
    std::ofstream(dir / "nj_mfcBandAtten.csv") << "3,4\n";
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_EQ(hw->GainOverrides().Rows().size(), 1u) << "the rows of this board revision";
    EXPECT_EQ(hw->MfcAttenOverrides().Rows().size(), 1u);

    // Read anew by every initialisation: a removed file leaves its table empty.
    std::filesystem::remove(dir / "nj_mfcBandAtten.csv");
    ASSERT_EQ(hw->Initialize(), 0);
    EXPECT_FALSE(hw->MfcAttenOverrides().Loaded());

    // The watched files are read only while their options are set.
    std::ofstream(dir / "nj_if_override.txt") << "> 1000 atten 12\n";
    std::ofstream(dir / "nj_lo_override.txt") << "cf > 1000 2000 OffsetLO1 1\n";
    hw->ReloadWatchedOverrides();
    EXPECT_FALSE(hw->IfOverrides().Loaded());
    EXPECT_FALSE(hw->LoOverrides().Loaded());
    GLOGGER().setCurrentOptionMask(OPT_USE_IF_OVERRIDES | OPT_USE_LO_OVERRIDES);
    hw->ReloadWatchedOverrides();
    EXPECT_EQ(hw->IfOverrides().Lines().size(), 1u);
    EXPECT_EQ(hw->LoOverrides().Lines().size(), 1u);

    // The dump is written only when the override record asks for it.
    EXPECT_FALSE(hw->DumpSettingsIfRequested()) << "no override record";
    FakeConfigFile cfg {rf.recorder()};
    hw->HwConfigFile = &cfg;
    // A record is attached now but does not ask for the dump, so neither a true answer nor a file
    // may appear. The later true answer then depends on the one flag set in between.
    EXPECT_FALSE(hw->DumpSettingsIfRequested());
    EXPECT_FALSE(std::filesystem::exists(dir / "nj_settings.txt"));
    cfg.overrides.DumpSettings = true;
    EXPECT_TRUE(hw->DumpSettingsIfRequested());
    EXPECT_TRUE(std::filesystem::exists(dir / "nj_settings.txt"));
    // cfg is destroyed at the end of this test, before the fixture's hw, so the pointer is cleared
    // here.
    hw->HwConfigFile = nullptr;
}

}  // namespace
