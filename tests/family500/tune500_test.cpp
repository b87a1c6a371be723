// Centre-frequency tuning of the 500/600 hardware object against the recording RF control
// and recording synthesizers: the band lookup, the recorded tunings with their change-only
// switching, the frequency bookkeeping, the armed lock wait and the three lock checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "family500/hw/BandPlans500.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::FakeConfigFile;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeLO;
using kvx::fakes::FakeRFControl;
using KVX500_API::cHW500;
using KVX500_API::Lo1ReferenceMaps;

// Whole multiples of this are exact in a double, which is why many tests below compare frequencies
// with EXPECT_EQ.
constexpr double MHz = 1e6;

// The RF control and the five synthesizer fakes write to one recorder, so a test can check the
// order of calls across all of them. The scripted board is revision 6 with LO type 1, no converter
// and a 7.5 GHz maximum.
class Tune500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The option mask and the LO1 reference maps are shared by the whole process. They are
        // reset before and after each test so that no test tunes with another one's options.
        GLOGGER().setCurrentOptionMask(0);
        Lo1ReferenceMaps::instance().ResetForTests();
        auto& r = rf.recorder();
        r.answer<iLO*>("GetLO1", &lo1);
        r.answer<iLO*>("GetLO1ClockSynth", &lo1Clock);
        r.answer<iLO*>("GetPLL", &pll);
        r.answer<iLO*>("GetLO2", &lo2);
        r.answer<iLO*>("GetTGLO", &tgLO);
        r.answer<cControlRegisters*>("GetControlRegisters", &regs);
        r.answer<std::uint8_t>("GetPCBRevision", std::uint8_t {6});
        r.answer<bool>("QueryHighBandInstalled", true);
        r.answer<bool>("QueryTGInstalled", true);
        r.answer<bool>("IsMFCPresent", false);
        r.answer<std::int32_t>("GetLOType", 1);
        dm.recorder().output("GetFlashProductInfoData", 0, std::string("KVX518A"));
        lo1Clock.programmed = 112e6;
        // The limits themselves are not used. The call is made for its effect on the hardware
        // object, after the scripted answers about the board are in place; useLOType repeats it
        // when it changes them.
        HardwareLimits l = kDefaultHardwareLimits;
        hw->GetHardwareLimits(&l);
    }
    void TearDown() override
    {
        GLOGGER().setCurrentOptionMask(0);
        Lo1ReferenceMaps::instance().ResetForTests();
    }

    // Switches the scripted board in the middle of a test if need be. The answers have to change
    // before GetHardwareLimits is called. Type 0 is the board without the LO1 clock synthesizer.
    void useLOType(std::int32_t type, std::uint8_t revision = 6)
    {
        rf.recorder().answer<std::int32_t>("GetLOType", type);
        rf.recorder().answer<std::uint8_t>("GetPCBRevision", revision);
        HardwareLimits l = kDefaultHardwareLimits;
        hw->GetHardwareLimits(&l);
    }
    void usePlan(std::span<const BandPlanEntry> plan)
    {
        hw->SetBandPlan(plan.data(), static_cast<std::uint32_t>(plan.size()));
        // SetCenterFreq clamps to this maximum. Without raising it, a plan's converter bands above
        // 7.5 GHz could not be reached by a tuning.
        hw->GetHardwareCapabilities()->MaxFreq = plan.back().StopFreq;
    }
    // Initialises, then forgets what that wrote.
    void initialized()
    {
        ASSERT_EQ(hw->Initialize(), 0);
        // Only the recorded calls go; the scripted answers stay in force, and the tunings that
        // follow depend on them.
        rf.recorder().clear();
    }
    // Calls that write, as "Name(arg,...)", leaving out queries.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            const std::string& n = c.name;
            // The part after the dot decides, so LO1.GetLOFreq is left out just like a plain
            // GetLOType. A new writing call whose name starts with Get, Query, Is or Read would be
            // dropped here as well.
            const auto dot = n.find('.');
            const std::string op = dot == std::string::npos ? n : n.substr(dot + 1);
            if (op.rfind("Get", 0) == 0 || op.rfind("Query", 0) == 0 || op.rfind("Is", 0) == 0 || op == "LockWait" ||
                op == "LockHardware" || op == "UnlockHardware" || op.rfind("Read", 0) == 0)
                continue;
            std::string s = n + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i)
                s += (i ? "," : "") + c.args[i];
            out.push_back(s + ")");
        }
        return out;
    }
    // Compares the whole text, arguments included, so a call with another argument counts as not
    // written.
    bool wrote(const std::string& call) const
    {
        const auto w = writes();
        return std::find(w.begin(), w.end(), call) != w.end();
    }
    std::size_t wroteNamed(const std::string& name) const
    {
        std::size_t n = 0;
        // The opening bracket is part of the match, so a name does not also count longer names
        // that begin with it. A synthesizer's calls need their prefix, as in LO2.SetLOFreq.
        for (const auto& s : writes())
            n += s.rfind(name + "(", 0) == 0 ? 1 : 0;
        return n;
    }
    const CenterFreqSettings& current() { return *hw->GetCurrentFreqSettings(); }
    // LO1 frequency, centre frequency and write-all flag of the last LO1 setting (the
    // reference the planning chose is left out).
    std::string lastLO1() const
    {
        // An empty string means that LO1 was not set since the recorder was last cleared.
        const auto a = rf.recorder().lastArgs("LO1.SetLOFreq");
        return a.size() < 3 ? std::string() : a[0] + "," + a[1] + "," + a[2];
    }

    kvx::test::ScopedRoot root;
    FakeDataManager dm;
    FakeRFControl rf;
    FakeLO lo1 {rf.recorder(), "LO1"};
    FakeLO lo1Clock {rf.recorder(), "LO1Clock"};
    FakeLO pll {rf.recorder(), "PLL"};
    FakeLO lo2 {rf.recorder(), "LO2"};
    FakeLO tgLO {rf.recorder(), "TGLO"};
    KVX500_API::cControlRegisters500 regs;
    KVX500_API::FamilyContext500 context {rf};
    // Declared last because it is built from the context, the data manager and the RF control; it
    // is therefore also destroyed before them.
    std::unique_ptr<cHW500> hw = std::make_unique<cHW500>(context, dm, rf);
};

// ---------------------------------------------------------------------------------------
// Band lookup

enum class Plan { P21, P23, P15 };

// One request and the settings the lookup must answer, with frequencies in hertz. The fields from
// lfPath on are expected results.
struct LookupCase {
    const char* what;
    Plan plan;
    std::uint32_t mode;  // path-select mode
    double cf;
    std::uint8_t lfPath;
    std::uint32_t filterBand;
    std::uint32_t lo1Output;
    std::uint32_t rfPath;
    double if1;
    double lo1;
    std::uint8_t swapIQ;
    std::uint32_t secondLO;
};

TEST_F(Tune500, GetCenterFreqSettingsByRowPlanAndPathMode)
{
    // These are the first IFs of the primary and the secondary path. LO1 is normally the request
    // plus the IF; on converter bands other than 22 it is halved: (8000 + 4620) / 2 = 6310 MHz, or
    // (25000 - 4620) / 2 = 10190 MHz on an unswapped row.
    const double p = 4.62e9, q = 1.26e9;
    const LookupCase cases[] = {
        {"upper edge belongs to the lower band", Plan::P21, 3, 2180 * MHz, 0, 0, 0, 0, p, 2180 * MHz + p, 1, 1},
        {"one hertz above is the next band", Plan::P21, 3, 2180 * MHz + 1, 0, 0, 1, 0, p, 2180 * MHz + 1 + p, 1, 1},
        {"22 MHz is the LF row", Plan::P21, 3, 22 * MHz, 1, 0, 0, 0, p, 22 * MHz + p, 0, 1},
        {"first row takes its own start", Plan::P21, 3, 0.0, 1, 0, 0, 0, p, p, 0, 1},
        {"4 to 7.5 GHz on the secondary IF", Plan::P21, 3, 5000 * MHz, 0, 2, 0, 1, q, 5000 * MHz + q, 1, 0},
        {"7.5 GHz is still a preselector band", Plan::P21, 3, 7500 * MHz, 0, 4, 1, 1, q, 7500 * MHz + q, 1, 0},
        {"converter, swapped: LO1 high and halved", Plan::P21, 3, 8000 * MHz, 0, 10, 0, 0, p, (8000 * MHz + p) / 2, 1,
         1},
        {"converter, not swapped: LO1 low and halved", Plan::P21, 3, 25000 * MHz, 0, 18, 1, 0, p, (25000 * MHz - p) / 2,
         0, 1},
        {"band 22 is not halved", Plan::P23, 3, 8000 * MHz, 0, 22, 0, 0, p, 8000 * MHz + p, 1, 1},
        {"23-row plan, unswapped top band", Plan::P23, 3, 30000 * MHz, 0, 36, 1, 0, p, (30000 * MHz - p) / 2, 0, 1},
        {"15-row plan top band", Plan::P15, 3, 18000 * MHz, 0, 45, 1, 0, p, (18000 * MHz + p) / 2, 1, 1},
        {"mode 1 on an LF row", Plan::P21, 1, 10 * MHz, 1, 0, 0, 0, p, 10 * MHz + p, 0, 1},
        {"mode 1 on an RF row", Plan::P21, 1, 1000 * MHz, 1, 0, 0, 0, p, 1000 * MHz + p, 0, 1},
        {"mode 2 on an LF row", Plan::P21, 2, 10 * MHz, 0, 0, 0, 0, p, 10 * MHz + p, 1, 1},
        {"mode 2 on an unswapped RF row", Plan::P21, 2, 25000 * MHz, 0, 18, 1, 0, p, (25000 * MHz - p) / 2, 0, 1},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        usePlan(c.plan == Plan::P21       ? KVX500_API::BandPlan21()
                    : c.plan == Plan::P23 ? KVX500_API::BandPlan23()
                                          : KVX500_API::BandPlan15());
        // Mode 3 follows the row. Mode 1 puts any row on the LF path and clears the swap; mode 2
        // keeps an LF row off it and sets the swap, but leaves an unswapped RF row as it is.
        hw->SetPathSelectMode(c.mode);
        CenterFreqSettings s {};
        s.LO2Freq = 123.0;  // untouched by the lookup
        ASSERT_EQ(hw->GetCenterFreqSettings(c.cf, &s), 0);
        EXPECT_EQ(s.CenterFreq, c.cf);
        EXPECT_EQ(s.LFPath, c.lfPath);
        EXPECT_EQ(s.FilterBand, c.filterBand);
        EXPECT_EQ(s.Lo1RfOuputSelected, c.lo1Output);
        EXPECT_EQ(s.RFPathSelected, c.rfPath);
        EXPECT_EQ(s.IF1Freq, c.if1);
        EXPECT_DOUBLE_EQ(s.LO1Freq, c.lo1);
        EXPECT_EQ(s.SwapIQ, c.swapIQ);
        EXPECT_EQ(s.SecondLOSetting, c.secondLO);
        EXPECT_EQ(s.LO1HighSide, 1);
        EXPECT_EQ(s.LO2Freq, 123.0);
    }
}

TEST_F(Tune500, LookupFailuresAndTheFilterBandOverride)
{
    CenterFreqSettings s {};
    // No plan was chosen here: the hardware object already has one that ends at 31.8 GHz. The
    // lookup goes by the plan alone and does not clamp to the model's maximum.
    EXPECT_EQ(hw->GetCenterFreqSettings(31800 * MHz + 1, &s), errorParameter) << "above the last row";
    EXPECT_EQ(hw->GetCenterFreqSettings(-1.0, &s), errorParameter) << "below the first row";
    EXPECT_EQ(hw->GetCenterFreqSettings(1e9, nullptr), errorParameter);

    FakeConfigFile cfg {rf.recorder()};
    // The hardware object keeps a plain pointer to this local and outlives it, so the pointer is
    // set back to null before the test ends.
    hw->HwConfigFile = &cfg;
    cfg.overrides.FilterBand = 3;
    ASSERT_EQ(hw->GetCenterFreqSettings(1e9, &s), 0);
    EXPECT_EQ(s.FilterBand, 0u) << "the override applies only while it is set";
    cfg.overrides.FilterBandSet = true;
    ASSERT_EQ(hw->GetCenterFreqSettings(1e9, &s), 0);
    EXPECT_EQ(s.FilterBand, 3u);
    hw->HwConfigFile = nullptr;

    hw->SetBandPlan(nullptr, 0);
    // A missing plan has its own status, distinct from the errorParameter of a frequency that no
    // row covers.
    EXPECT_EQ(hw->GetCenterFreqSettings(1e9, &s), errorFailed) << "no plan";
}

// ---------------------------------------------------------------------------------------
// Recorded tunings

TEST_F(Tune500, FirstTuneAfterInitializeSwitchesOnlyWhatDiffers)
{
    initialized();
    // The second argument suppresses the IQ swap, and a digital IF of -1 asks for the default of
    // 28 MHz. LO1 goes to 5000 + 1260 = 6260 MHz.
    ASSERT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), 0);
    const std::vector<std::string> expected = {
        "ClearScratchPadQueue()",
        "SetDisableRefToLO1(false)",
        "PLL.SetCPThreeState(true)",
        "LO1Clock.SetLOFreq(98000000,false)",
        "WriteScratchPadU16(195,5)",
        "WriteScratchPadDoubleQueue(26,0)",
        "LO2.SetLOFreq(1120000000)",
        "LO1.SetLOFreq(6260000000,5000000000,false,98000000)",
        "PLL.SetLOFreq(6260000000,5000000000,false,98000000)",
        // The secondary RF path.
        "SetNarrowIFFilterInputSelectNarrow(false)",
        "SetNarrowIFFilterOutputSelectWide(true)",
        "SetRFLowPathSelect(false)",
        "SetLO1RFLowbandSelect(false)",
        "SetLO2RFHighbandSelect(true)",
        "SetLO2HighFreqPowerEnable(false)",
        "SetLO2LowFreqPowerEnable(true)",
        "SetIF2LowSelect(false)",
        "SetHighIFEnable(false)",
        "SetLowIFEnable(true)",
        "PauseMicroseconds(1000)",
        "SetFreqBandSelect(2)",
        "WriteScratchPadDoubleQueue(4,5000000000)",
        "SetDisableRefToLO1(true)",
        "CommitScratchPadQueue()",
        "WriteScratchPadU16(195,100)",
        "WriteScratchPadU16(206,2144)",
    };
    // The comparison is strict about order. The LF path, LO1 output and inversion switches are
    // missing because initialisation left them right. The write to cell 206 comes last, after the
    // synthesizers are set; 2144 is 0x860: LO1, LO2 and the LO1 clock.
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(current().CenterFreq, 5000 * MHz);
    EXPECT_EQ(current().TunedCenterFreq, 5000 * MHz);
    EXPECT_EQ(current().CenterFreqOffset, 0.0);
    EXPECT_EQ(current().DigitalIFFreq, 28e6);
    EXPECT_EQ(current().LO2Freq, 1.12e9);
    EXPECT_FALSE(hw->IsPrimaryRFPath());
}

TEST_F(Tune500, SecondTuneInTheBandSwitchesNothingUnlessForced)
{
    initialized();
    ASSERT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), 0);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(5100 * MHz, false, -1.0), 0);
    // Names without arguments, so that a write of any value to one of these would be caught. LO2
    // is among them because its frequency does not change within the band.
    const std::vector<std::string> switches = {
        "SetRFLowPathSelect", "SetFreqBandSelect", "SetDataInv",        "SetLO1RfOutput",
        "SetHighIFEnable",    "SetLFPathEnable",   "PauseMicroseconds", "SetNarrowIFFilterInputSelectNarrow",
        "LO2.SetLOFreq"};
    for (const std::string& name : switches)
        EXPECT_EQ(wroteNamed(name), 0u) << name;
    EXPECT_EQ(lastLO1(), "6360000000,5100000000,false");
    EXPECT_TRUE(wrote("WriteScratchPadU16(206,2144)")) << "every tuning waits for lock";

    // The force flag rewrites every switch and LO2 until it is cleared.
    hw->SetForceUpdate(true);
    // Two rounds, because the flag has to hold until it is cleared and not just for one tuning.
    for (int i = 0; i < 2; ++i) {
        rf.recorder().clear();
        ASSERT_EQ(hw->SetCenterFreq(5100 * MHz, false, -1.0), 0);
        for (const char* call :
             {"SetLFPathEnable(false)", "SetRFLowPathSelect(false)", "SetFreqBandSelect(2)", "SetLO1RfOutput(0)",
              "SetDataInv(true)", "LO2.SetLOFreq(1120000000)", "PauseMicroseconds(1000)"})
            EXPECT_TRUE(wrote(call)) << call;
    }
    hw->SetForceUpdate(false);
    EXPECT_FALSE(hw->GetForceUpdate());

    // The band's neighbour moves the band switch and the LO1 output, not the path.
    rf.recorder().clear();
    // Same filter band, other LO1 output: only the output may be written. At 6000 MHz the filter
    // band itself changes to 3.
    ASSERT_EQ(hw->SetCenterFreq(5600 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("SetFreqBandSelect(2)") == false);
    EXPECT_TRUE(wrote("SetLO1RfOutput(1)"));
    EXPECT_EQ(wroteNamed("SetRFLowPathSelect"), 0u);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(6000 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("SetFreqBandSelect(3)"));
}

TEST_F(Tune500, DoNotSwapIQClearsTheInversion)
{
    initialized();
    // The row at 1000 MHz asks for a swap, and the flag overrides it. The second tuning is at the
    // same frequency and still has to write the inversion, since the change check looks at the
    // switch and not at the frequency.
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, true, -1.0), 0);
    EXPECT_EQ(current().SwapIQ, 0);
    EXPECT_TRUE(wrote("SetDataInv(false)"));
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().SwapIQ, 1) << "the band row says swap";
    EXPECT_TRUE(wrote("SetDataInv(true)"));
}

TEST_F(Tune500, FailedLookupOnlyClearsTheScratchQueue)
{
    initialized();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    // A copy, because current() refers to the live record that a tuning would change.
    const CenterFreqSettings before = current();
    const auto plan = KVX500_API::BandPlan21().first(3);  // up to 4 GHz
    // The model's maximum stays at 7.5 GHz, so 5 GHz passes the clamp and it is the lookup that
    // fails.
    hw->SetBandPlan(plan.data(), 3);
    rf.recorder().clear();
    EXPECT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), errorParameter);
    EXPECT_EQ(writes(), (std::vector<std::string> {"ClearScratchPadQueue()"}));
    EXPECT_EQ(std::memcmp(&before, &current(), sizeof before), 0);

    hw->SetBandPlan(nullptr, 0);
    EXPECT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), errorFailed);
    // One for each of the two failed tunings.
    EXPECT_EQ(dm.recorder().count("GetErrorString"), 2u) << "the error line names the status";
}

TEST_F(Tune500, LockWaitMaskFollowsTrackingGeneratorAndLOType)
{
    initialized();
    // The generator adds 0x80 to the usual 0x860, which makes 0x8E0 or 2272.
    hw->GetTgState()->Enabled = 1;
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("WriteScratchPadU16(206,2272)")) << "0x8E0: LO1, LO2, TG and the LO1 clock";
    EXPECT_TRUE(wrote("WriteScratchPadU16(195,100)"));

    // Without the clock synthesizer its bit 0x800 goes, and so do the PLL setting and the write of
    // 100 to cell 195.
    useLOType(0);
    hw->GetTgState()->Enabled = 0;
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("WriteScratchPadU16(206,96)")) << "0x60: LO1 and LO2 only";
    EXPECT_FALSE(wrote("WriteScratchPadU16(195,100)"));
    EXPECT_EQ(wroteNamed("PLL.SetLOFreq"), 0u) << "no PLL without the clock synthesizer";

    // No lock wait with the check off or the internal LO1 disabled.
    hw->SetLockCheckEnable(false);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_FALSE(wrote("WriteScratchPadU16(206,96)"));
    // The check is switched on again so that only the option can suppress the wait in the last
    // tuning.
    hw->SetLockCheckEnable(true);
    GLOGGER().setCurrentOptionMask(OPT_DISABLE_INTERNAL_LO1);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_FALSE(wrote("WriteScratchPadU16(206,96)"));
}

TEST_F(Tune500, LowFrequencyIsPlannedOnOneMegahertzAndKeptAsRequested)
{
    initialized();
    ASSERT_EQ(hw->SetCenterFreq(0.3 * MHz, false, -1.0), 0);
    // The plan uses 1 MHz, so LO1 is 1 + 4620 = 4621 MHz although 0.3 MHz was asked for. On the LF
    // path the digital IF is the requested frequency itself and the offset stays 0.
    EXPECT_EQ(lastLO1(), "4621000000,1000000,false");
    EXPECT_TRUE(wrote("WriteScratchPadDoubleQueue(4,300000)")) << "the LF path keeps the requested frequency";
    EXPECT_EQ(current().LFPath, 1);
    EXPECT_EQ(current().CenterFreq, 0.3 * MHz);
    EXPECT_EQ(current().TunedCenterFreq, 0.3 * MHz);
    EXPECT_EQ(current().DigitalIFFreq, 0.3 * MHz);
    EXPECT_EQ(current().CenterFreqOffset, 0.0);
    EXPECT_TRUE(hw->IsLFPathSelected());
    // Into the LF path: its switches, the LF-path set-up, and no band switch.
    for (const char* call :
         {"SetLFPathEnable(true)", "SetLFPathPowerUp(true)", "SetLFAmpEnable(true)", "SetIFAmp3Enable(false)",
          "ResetFreqBandCache()", "SetMFCPathSelect(false)", "SetHighIFEnable(false)", "SetLowIFEnable(false)",
          "SetLO1RFLowbandSelect(true)", "SetNarrowIFFilterOutputSelectWide(false)"})
        EXPECT_TRUE(wrote(call)) << call;
    // The path set-up only forgets the cached band. That is why the tuning back to 100 MHz writes
    // SetFreqBandSelect(0) although band 0 was the last one selected.
    EXPECT_EQ(wroteNamed("SetFreqBandSelect"), 0u);

    // And out again onto the primary path: the band switch is rewritten.
    rf.recorder().clear();
    // The primary path settles for 500 microseconds, where the secondary one takes 1000.
    ASSERT_EQ(hw->SetCenterFreq(100 * MHz, false, -1.0), 0);
    for (const char* call : {"SetLFPathEnable(false)", "SetIFAmp3Enable(true)", "SetRFLowPathSelect(true)",
                             "SetLO2HighFreqPowerEnable(true)", "SetHighIFEnable(true)", "PauseMicroseconds(500)",
                             "SetFreqBandSelect(0)", "WriteScratchPadDoubleQueue(4,100000000)"})
        EXPECT_TRUE(wrote(call)) << call;
}

TEST_F(Tune500, ClampsAndRounding)
{
    initialized();
    ASSERT_EQ(hw->SetCenterFreq(9e9, false, -1.0), 0);
    EXPECT_EQ(current().CenterFreq, 7.5e9) << "the model's maximum";
    ASSERT_EQ(hw->SetCenterFreq(1.0, false, -1.0), 0);
    EXPECT_EQ(current().CenterFreq, 9000.0);
    // 1999.9999975 MHz is rounded to 2000 MHz for the synthesizers. The 2.5 Hz difference is kept
    // as the offset and taken from the digital IF, so the request still comes out at the right
    // place.
    ASSERT_EQ(hw->SetCenterFreq(2000 * MHz - 2.5, false, -1.0), 0);
    EXPECT_EQ(current().CenterFreq, 2000 * MHz - 2.5);
    EXPECT_EQ(current().TunedCenterFreq, 2000 * MHz) << "the hardware is on the whole megahertz";
    EXPECT_EQ(current().CenterFreqOffset, 2.5);
    EXPECT_EQ(current().DigitalIFFreq, 28e6 - 2.5);
    // The hardware lands 0.5 MHz above the request, yet the digital IF stays at exactly 30 MHz
    // because the caller gave one.
    ASSERT_EQ(hw->SetCenterFreq(2000 * MHz + 0.5 * MHz, false, 30e6), 0);
    EXPECT_EQ(current().TunedCenterFreq, 2001 * MHz) << "halves round up";
    EXPECT_EQ(current().DigitalIFFreq, 30e6) << "a given digital IF stands";
    // Comparisons with NaN are false, so clamping cannot bring it into range; it has to be
    // refused.
    EXPECT_EQ(hw->SetCenterFreq(std::numeric_limits<double>::quiet_NaN(), false, -1.0), errorParameter);

    // A minimal connection can leave the maximum below the minimum: the maximum wins.
    hw->GetHardwareCapabilities()->MaxFreq = 5000.0;
    // The maximum of 5 kHz lies below the 9 kHz minimum, so the result shows which limit wins, and
    // 5 kHz then falls on the LF row.
    ASSERT_EQ(hw->SetCenterFreq(1e9, false, -1.0), 0);
    EXPECT_EQ(current().CenterFreq, 5000.0);
    EXPECT_EQ(current().LFPath, 1);
}

TEST_F(Tune500, TunedFrequencyFollowsTheSynthesizerReadback)
{
    initialized();
    // With LO type 1 the frequency is read back from the PLL. LO1 at 5620.001 MHz less the IF of
    // 4620 MHz gives 1000.001 MHz, and the digital IF drops by the same 1 kHz.
    pll.readbackOffset = 1e3;  // the LO1 chain lands 1 kHz high
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().LO1Freq, 5620 * MHz + 1e3);
    EXPECT_EQ(current().TunedCenterFreq, 1000 * MHz + 1e3);
    EXPECT_EQ(current().CenterFreqOffset, 1e3);
    EXPECT_EQ(current().DigitalIFFreq, 28e6 - 1e3);
    double tuned = 0.0;
    ASSERT_EQ(hw->GetTunedCenterFreq(&tuned), 0);
    EXPECT_EQ(tuned, 1000 * MHz + 1e3);
    EXPECT_EQ(hw->GetCenterFreqOffset(), 1e3);

    // The LO type 0 board reads its LO1 synthesizer instead.
    useLOType(0);
    // The PLL's error is removed and LO1 given one of another sign and size, so a wrong source for
    // the readback would show.
    pll.readbackOffset = 0.0;
    lo1.readbackOffset = -2e3;
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().TunedCenterFreq, 1000 * MHz - 2e3);

    // A converter band doubles the error (twice LO1), except band 22.
    usePlan(KVX500_API::BandPlan21());
    lo1.readbackOffset = 1e3;
    // Tuned is twice LO1 less the IF: 2 x 6310.001 - 4620 = 8000.002 MHz. On the unswapped 25 GHz
    // row the IF is added instead, 2 x 10190.001 + 4620, with the same 2 kHz error.
    ASSERT_EQ(hw->SetCenterFreq(8000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().TunedCenterFreq, 8000 * MHz + 2e3);
    EXPECT_EQ(current().CenterFreqOffset, 2e3);
    EXPECT_TRUE(wrote("SetMFCLOControlDAC(0)"));
    EXPECT_TRUE(wrote("SetLO1RFLowbandSelect(false)")) << "the converter takes LO1 from the high band";
    ASSERT_EQ(hw->SetCenterFreq(25000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().TunedCenterFreq, 25000 * MHz + 2e3) << "LO1 below the signal, unswapped";
    usePlan(KVX500_API::BandPlan23());
    // The same 8 GHz is band 22 in this plan; LO1 is used undoubled there, so the error stays at 1
    // kHz.
    ASSERT_EQ(hw->SetCenterFreq(8000 * MHz, false, -1.0), 0);
    EXPECT_EQ(current().TunedCenterFreq, 8000 * MHz + 1e3);
}

TEST_F(Tune500, OldBoardsSetTheMidBandAmplifierChangeOnly)
{
    // The board has to be chosen before initialisation, which writes the amplifier's select switch
    // according to the revision.
    useLOType(0, 5);
    initialized();
    hw->GetCurrentRefLevelSettings()->PreampEnable = 1;
    ASSERT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("SetMEAmpSelect(true)") == false) << "already written by the initialisation";
    EXPECT_TRUE(wrote("SetMEAmpEnable(true)")) << "the secondary path follows the preamplifier";
    EXPECT_EQ(hw->GetCurrentRefLevelSettings()->MEAmpEnable, 1);
    rf.recorder().clear();
    // The preamplifier is still on, but the primary path turns the amplifier off. The tuning after
    // it stays on that path and must write neither switch.
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_TRUE(wrote("SetMEAmpEnable(false)"));
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1100 * MHz, false, -1.0), 0);
    EXPECT_EQ(wroteNamed("SetMEAmpEnable") + wroteNamed("SetMEAmpSelect"), 0u);
}

TEST_F(Tune500, BypassedTuningWritesNoSynthesizer)
{
    initialized();
    GLOGGER().setCurrentOptionMask(OPT_BYPASS_TUNING);
    ASSERT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), 0);
    // The option holds back the synthesizers only; the band switches still move.
    EXPECT_EQ(wroteNamed("LO1.SetLOFreq") + wroteNamed("PLL.SetLOFreq") + wroteNamed("LO2.SetLOFreq"), 0u);
    EXPECT_TRUE(wrote("SetFreqBandSelect(2)"));
}

// ---------------------------------------------------------------------------------------
// LO1 setting and the LO override file

TEST_F(Tune500, SetLO1FreqForms)
{
    initialized();
    // A direct setting passes 0 as the centre frequency, and its reference is the fixed 112 MHz
    // instead of one planned for a tuning.
    ASSERT_EQ(hw->SetLO1Freq(5000 * MHz), 0);
    EXPECT_TRUE(wrote("LO1.SetLOFreq(5000000000,0,false,112000000)")) << "a direct setting on the 112 MHz reference";
    EXPECT_TRUE(wrote("PLL.SetLOFreq(5000000000,0,false,112000000)"));
    rf.recorder().clear();
    // With the VCO setting in the cache the PLL's charge pump is not put into three-state before
    // the LO is set, as it was in an uncached tuning.
    rf.recorder().answer<bool>("LO1.IsVcoSettingCached", true);
    ASSERT_EQ(hw->SetLO1FreqEx(5620 * MHz, 1000 * MHz, true), 0);
    EXPECT_EQ(lastLO1(), "5620000000,1000000000,true");
    EXPECT_EQ(wroteNamed("PLL.SetCPThreeState"), 0u) << "a cached VCO setting keeps the charge pump";
    EXPECT_EQ(wroteNamed("LO2.SetLOFreq"), 0u) << "LO2 stays on 4.48 GHz";

    // Manual reference control leaves the reference path alone.
    GLOGGER().setCurrentOptionMask(OPT_LO1REF_MANUAL_CTRL);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetLO1Freq(5000 * MHz), 0);
    EXPECT_FALSE(wrote("SetDisableRefToLO1(false)"));
}

// The tuning's log lines give their frequencies in MHz.
TEST_F(Tune500, TuningLogLinesSayTheirUnit)
{
    initialized();
    // The log mask belongs to the shared logger, so it is saved here and put back after the
    // tuning.
    const std::uint64_t mask = GLOGGER().getCurrentLogMask();
    GLOGGER().setCurrentLogMask(LOG_TRACE | LOG_CF);
    ASSERT_EQ(hw->SetCenterFreq(5000 * MHz, false, -1.0), 0);
    GLOGGER().setCurrentLogMask(mask);
    const std::string text = kvx::test::logText();
    EXPECT_NE(text.find("-cHW500::SetCenterFreq(5000.000000 MHz, swapIQ=1"), std::string::npos);
    EXPECT_NE(text.find("-cHW500::SetCenterFreq(5000.000000 MHz) LO1 == 6260.000000 MHz, IF1 == 1260.000000 MHz"),
              std::string::npos);
    EXPECT_NE(text.find("cHW500::SetLO1Freq(6260.000000 MHz)"), std::string::npos);
    EXPECT_EQ(text.find("kHzPerMHz"), std::string::npos);
}

TEST_F(Tune500, OverrideFileOffsetsShiftTheLOsAndReloadOnTheTuningCondition)
{
    initialized();
    const std::filesystem::path file = kvx::platform::nightjarDir() / "nj_lo_override.txt";
    // The range and the offsets are in MHz. The unnamed stream is closed at the end of the
    // statement, so the file is complete before the next tuning reads it.
    std::ofstream(file) << "cf > 900 1100 OffsetLO1 2\ncf > 900 1100 OffsetLO2 -1\n";
    GLOGGER().setCurrentOptionMask(OPT_USE_LO_OVERRIDES);
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);  // exactly 1 GHz reloads
    // With the +2 rule LO1 becomes 1000 + 4620 + 2 = 5622 MHz, and LO2 goes from 4480 to 4479 MHz.
    EXPECT_EQ(lastLO1(), "5622000000,1000000000,false");
    EXPECT_TRUE(wrote("LO2.SetLOFreq(4479000000)"));
    EXPECT_EQ(current().LO1Freq, 5622 * MHz);
    EXPECT_EQ(current().TunedCenterFreq, 1000 * MHz) << "the offset is taken out of the tuned frequency";

    // Rewritten, the file is read again only on a tune down or to 1 GHz.
    std::ofstream(file) << "cf > 900 1100 OffsetLOs 3\n";
    rf.recorder().clear();
    // A tune upwards does not read the file again: 1050 + 4620 + 2 = 5672 MHz still has the old
    // offset. The step down to 1040 MHz does, and OffsetLOs then moves both LOs by 3 MHz.
    ASSERT_EQ(hw->SetCenterFreq(1050 * MHz, false, -1.0), 0);
    EXPECT_EQ(lastLO1(), "5672000000,1050000000,false") << "old rules still in force";
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1040 * MHz, false, -1.0), 0);
    EXPECT_EQ(lastLO1(), "5663000000,1040000000,false");
    EXPECT_TRUE(wrote("LO2.SetLOFreq(4483000000)"));

    // Without the option the offsets are not applied.
    GLOGGER().setCurrentOptionMask(0);
    rf.recorder().clear();
    ASSERT_EQ(hw->SetCenterFreq(1040 * MHz, false, -1.0), 0);
    EXPECT_EQ(lastLO1(), "5660000000,1040000000,false");
}

TEST_F(Tune500, TuningRefreshesTheOverrideRecordAndDumpsOnRequest)
{
    initialized();
    FakeConfigFile cfg {rf.recorder()};
    hw->HwConfigFile = &cfg;
    const std::filesystem::path dump = kvx::platform::nightjarDir() / "nj_settings.txt";
    // The record is refreshed during the tuning itself, but no file appears until DumpSettings is
    // set.
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    EXPECT_EQ(rf.recorder().count("ConfigFile.Update"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dump));
    cfg.overrides.DumpSettings = true;
    ASSERT_EQ(hw->SetCenterFreq(1200 * MHz, false, -1.0), 0);
    std::ifstream in(dump);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "CenterFreq:         1.2e+09");
    hw->HwConfigFile = nullptr;
}

// ---------------------------------------------------------------------------------------
// Lock checks

// A clock that moves 10 us every time it is read, so a busy-wait ends.
class TickingClock : public kvx::platform::ManualClock {
public:
    // The clock advances before each reading, so successive readings differ by 10 microseconds. On
    // a clock that stands still, a poll waiting for its time-out would not end.
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        advance(std::chrono::microseconds(10));
        return ManualClock::steadyNow();
    }
};

TEST_F(Tune500, LO1LockComesFromTheInstrumentsWaitAndAFailureEvictsTheVcoCache)
{
    initialized();
    ASSERT_EQ(hw->SetCenterFreq(1000 * MHz, false, -1.0), 0);
    rf.recorder().clear();
    bool locked = false;
    // The good status is given once; the second check below then gets the fake's unscripted
    // answer, which reads as not locked.
    rf.recorder().answerOnce<std::uint8_t>("GetWaitForLockStatus", 1);
    ASSERT_EQ(hw->CheckLo1LockStatus(&locked, 5000), 0);
    EXPECT_TRUE(locked);
    // A successful check stores LO1's VCO setting for reuse, and that is the only write it makes.
    EXPECT_EQ(writes(), (std::vector<std::string> {"LO1.CacheVcoSettings()"}));

    hw->GetTgState()->Enabled = 1;
    tgLO.programmed = 2e9;
    rf.recorder().clear();
    ASSERT_EQ(hw->CheckLo1LockStatus(&locked, 5000), 0);
    EXPECT_FALSE(locked);
    const std::vector<std::string> names = rf.recorder().names();
    // Synthesizer calls are the ones with a dot in their name. The raw list is used because
    // writes() would leave out the Get and Readback calls checked here.
    std::vector<std::string> evictions;  // the driver calls after the status read
    std::copy_if(names.begin(), names.end(), std::back_inserter(evictions),
                 [](const std::string& n) { return n.find('.') != std::string::npos; });
    EXPECT_EQ(evictions,
              (std::vector<std::string> {"PLL.GetLOFreq", "LO1.RemoveVcoCacheEntry", "LO1.ReadbackVcoSettings",
                                         "TGLO.GetLOFreq", "TGLO.RemoveVcoCacheEntry", "TGLO.ReadbackVcoSettings"}));
    // The entry is found by the LO frequency, 1000 + 4620 = 5620 MHz, and not by the centre
    // frequency. The generator's entry goes too because it is enabled.
    EXPECT_EQ(rf.recorder().lastArgs("LO1.RemoveVcoCacheEntry"), std::vector<std::string> {"5620000000"});
    EXPECT_EQ(rf.recorder().lastArgs("TGLO.RemoveVcoCacheEntry"), std::vector<std::string> {"2000000000"});
    EXPECT_EQ(rf.recorder().count("PLL.GetLOFreq"), 1u) << "the frequency of the failed LO1 is the PLL's";

    GLOGGER().setCurrentOptionMask(OPT_DISABLE_INTERNAL_LO1);
    rf.recorder().clear();
    // Set to false so that the true below must come from the call, which answers without reading
    // the instrument's status.
    locked = false;
    ASSERT_EQ(hw->CheckLo1LockStatus(&locked, 0), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(rf.recorder().count("GetWaitForLockStatus"), 0u);
}

TEST_F(Tune500, LO2AndClockLockChecksPollOnThePlatformClock)
{
    TickingClock clock;
    kvx::platform::ScopedClock useClock(clock);
    bool locked = true;
    // Unscripted, LO2Locked answers false. Even without any time allowed, the lock is looked at
    // once before giving up.
    ASSERT_EQ(hw->CheckLo2LockStatus(&locked, 0), 0);
    EXPECT_FALSE(locked);
    EXPECT_EQ(rf.recorder().count("LO2Locked"), 1u) << "time-out 0 polls once";

    rf.recorder().clear();
    // Three refusals and then a lock make four polls; the check stops at the first good answer,
    // well inside the time-out.
    for (int i = 0; i < 3; ++i)
        rf.recorder().answerOnce<bool>("LO2Locked", false);
    rf.recorder().answer<bool>("LO2Locked", true);
    ASSERT_EQ(hw->CheckLo2LockStatus(&locked, 1000000), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(rf.recorder().count("LO2Locked"), 4u);

    // Never locking: the poll ends when the time-out has passed (10 us a clock read).
    rf.recorder().clear();
    // The status is 0 even though the time ran out; only the flag says that the clock did not
    // lock.
    ASSERT_EQ(hw->CheckLo1ClockLockStatus(&locked, 100), 0);
    EXPECT_FALSE(locked);
    const std::size_t polls = rf.recorder().count("LO1ClockLocked");
    // A limit of 100 microseconds at 10 per reading allows about ten polls with one clock reading
    // each, or five with two. The bounds accept either way of looping.
    EXPECT_GE(polls, 5u);
    EXPECT_LE(polls, 11u);

    // Without the clock synthesizer there is nothing to wait for.
    useLOType(0);
    rf.recorder().clear();
    ASSERT_EQ(hw->CheckLo1ClockLockStatus(&locked, 100), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(rf.recorder().count("LO1ClockLocked"), 0u);
}

TEST_F(Tune500, FrameDescriptorPassesThrough)
{
    // The value goes to the RF control unchanged, up to the largest 16-bit number, and nothing
    // else is written.
    hw->SetFrameDescriptor(65535);
    EXPECT_EQ(writes(), (std::vector<std::string> {"SetFrameDescriptor(65535)"}));
}

}  // namespace
