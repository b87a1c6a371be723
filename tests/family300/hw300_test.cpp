// Tuning of the 300 family against the recording RF control.
#include <chrono>
#include <cmath>

#include "tests/family300/bench300.hpp"
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace kvx::family300test {
namespace {

using KVX_API::CenterFreqSettings;

// For a refused frequency just cf and status count; the remaining fields are fillers that are not
// compared.
struct PlanCase {
    double cf;
    int status;
    int lfPath, band, firstIF, secondLO, highSide, swap;
};

// The frequency is appended to each message so that a failure inside a loop names its case.
void expectRow(const CenterFreqSettings& s, const PlanCase& c)
{
    EXPECT_EQ(s.LFPath, c.lfPath) << c.cf;
    EXPECT_EQ(s.FilterBand, static_cast<std::uint32_t>(c.band)) << c.cf;
    EXPECT_EQ(s.FirstIFPath, static_cast<std::uint32_t>(c.firstIF)) << c.cf;
    EXPECT_EQ(s.SecondLOSetting, static_cast<std::uint32_t>(c.secondLO)) << c.cf;
    EXPECT_EQ(s.LO1HighSide, c.highSide) << c.cf;
    EXPECT_EQ(s.SwapIQ, c.swap) << c.cf;
}

using Hw300 = Bench300;

TEST_F(Hw300, DefaultPlanBoundariesSelectTheUpperRow)
{
    // A frequency on a boundary takes the row that starts there: 21.999 MHz is still on the LF
    // path and 22 MHz is not. The top of the plan is the exception, since 8100 MHz itself is
    // accepted and 1 Hz more gives 302. NaN is refused like a frequency outside the plan.
    const PlanCase cases[] = {
        {0.0, 0, 1, 1, 1, 1, 1, 0},    {21.999e6, 0, 1, 1, 1, 1, 1, 0},     {22e6, 0, 0, 1, 1, 1, 1, 1},
        {700e6, 0, 0, 2, 1, 1, 1, 1},  {1850e6, 0, 0, 3, 0, 0, 1, 1},       {2700e6, 0, 0, 4, 0, 0, 1, 1},
        {4175e6, 0, 0, 5, 1, 1, 0, 0}, {4225e6, 0, 0, 5, 0, 0, 1, 1},       {4750e6, 0, 0, 5, 0, 0, 0, 0},
        {4960e6, 0, 0, 6, 0, 0, 0, 0}, {6219.999e6, 0, 0, 7, 0, 0, 0, 0},   {6220e6, 0, 0, 7, 1, 1, 0, 0},
        {8100e6, 0, 0, 8, 1, 1, 0, 0}, {8100e6 + 1, 302, 0, 0, 0, 0, 0, 0}, {-1.0, 302, 0, 0, 0, 0, 0, 0},
        {NAN, 302, 0, 0, 0, 0, 0, 0},
    };
    for (const PlanCase& c : cases) {
        CenterFreqSettings s {};
        ASSERT_EQ(hw.GetCenterFreqSettings(c.cf, &s), c.status) << c.cf;
        if (c.status == 0)
            expectRow(s, c);
    }
}

TEST_F(Hw300, AlternatePlanGivesTheSpurBandItsOwnRowAndDefaultRestores)
{
    hw.LoadAlternateBandPlan();
    std::uint32_t n = 0;
    // A null row pointer is allowed when just the count is wanted.
    hw.GetBandPlan(&n, nullptr);
    EXPECT_EQ(n, 16u);
    CenterFreqSettings s {};
    ASSERT_EQ(hw.GetCenterFreqSettings(2380e6, &s), 0);
    // At 2380 MHz the alternate plan uses first IF path 1, where the default plan uses 0; 2420 MHz
    // lies above that special row and looks the same as the default.
    expectRow(s, {2380e6, 0, 0, 3, 1, 1, 1, 1});
    ASSERT_EQ(hw.GetCenterFreqSettings(2420e6, &s), 0);
    expectRow(s, {2420e6, 0, 0, 3, 0, 0, 1, 1});
    hw.LoadDefaultBandPlan();
    hw.GetBandPlan(&n, nullptr);
    EXPECT_EQ(n, 13u);
    ASSERT_EQ(hw.GetCenterFreqSettings(2380e6, &s), 0);
    expectRow(s, {2380e6, 0, 0, 3, 0, 0, 1, 1});
}

TEST_F(Hw300, OneGigahertzTunesLO1HighSideOfTheHighIF)
{
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    const CenterFreqSettings& s = *hw.GetCurrentFreqSettings();
    EXPECT_EQ(s.FirstIFPath, 1u);
    EXPECT_EQ(s.IF1Freq, 2.44e9);
    EXPECT_EQ(s.LO1HighSide, 1);
    // On the high side LO1 is the centre frequency plus the first IF: 1 + 2.44 = 3.44 GHz.
    EXPECT_EQ(s.LO1Freq, 3.44e9);
    EXPECT_EQ(s.TunedCenterFreq, 1e9);
    EXPECT_EQ(s.DigitalIFFreq, 28e6);
    EXPECT_EQ(hw.GetCenterFreqOffset(), 0.0);
    // The list is compared in order, so it fixes the sequence as well as the set of writes. The LF
    // switches are absent because tuning leaves out switches that already stand as needed.
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetFreqBandSelect(2)", "LO1.SetLOFreq(3440000000)", "SetFirstIFSelect(1)",
                                         "LO2.SetToHighFreq()", "SetDataInv(true)"}));
    double cf = 0;
    hw.GetCenterFreq(&cf);
    EXPECT_EQ(cf, 1e9);
    EXPECT_FALSE(hw.IsLFPathSelected());
}

TEST_F(Hw300, ReadBackLO1MovesTheTunedFrequencyAndTheDigitalIF)
{
    // LO1 reads back 250 kHz high, so the tuned frequency is 3.44025 - 2.44 = 1.00025 GHz. The
    // digital IF drops by the same amount to 27.75 MHz, which keeps the requested frequency in
    // place.
    lo1.readbackError = 250e3;
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    double tuned = 0;
    hw.GetTunedCenterFreq(&tuned);
    EXPECT_DOUBLE_EQ(tuned, 1.00025e9);
    EXPECT_DOUBLE_EQ(hw.GetCenterFreqOffset(), 250e3);
    EXPECT_DOUBLE_EQ(hw.GetDigitalIFFreq(), 28e6 - 250e3);
    // Low side at 5 GHz: the tuned frequency is LO1 + IF1.
    lo1.readbackError = -100e3;
    // On the low side an LO1 error moves the tuned frequency with the same sign, so -100 kHz gives
    // 4.9999 GHz.
    ASSERT_EQ(hw.SetCenterFreq(5e9, false, 0.0), 0);
    hw.GetTunedCenterFreq(&tuned);
    EXPECT_DOUBLE_EQ(tuned, 5e9 - 100e3);
}

TEST_F(Hw300, RepeatedTuningRewritesOnlyLO1UnlessForced)
{
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    // Clearing the recorder after the first tuning leaves just the writes of the second one. LO1
    // is set again even for an unchanged frequency, while the switches are compared with their
    // last state.
    clear();
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_EQ(writes(), (std::vector<std::string> {"LO1.SetLOFreq(3440000000)"}));

    clear();
    // Forced updates rewrite the switches too, including the two LF ones that the first tuning
    // left out.
    hw.SetForceUpdate(true);
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetLFPathPowerUp(false)", "SetIFPathSelect(true)", "SetFreqBandSelect(2)",
                                         "LO1.SetLOFreq(3440000000)", "SetFirstIFSelect(1)", "LO2.SetToHighFreq()",
                                         "SetDataInv(true)"}));
    // Left on, the flag would rewrite all switches and hide that the next call changes just one.
    hw.SetForceUpdate(false);
    clear();
    ASSERT_EQ(hw.SetCenterFreq(1e9, true, 0.0), 0);  // I/Q swap suppressed: only that switch changes
    EXPECT_EQ(writes(), (std::vector<std::string> {"LO1.SetLOFreq(3440000000)", "SetDataInv(false)"}));
}

TEST_F(Hw300, OutOfPlanLeavesTuningAndHardwareAlone)
{
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    clear();
    // The plan lookup comes before anything is written or stored, so a refused frequency leaves
    // the previous tuning in force.
    EXPECT_EQ(hw.SetCenterFreq(9e9, false, 0.0), 302);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(hw.GetCurrentFreqSettings()->CenterFreq, 1e9);
    EXPECT_EQ(hw.GetCurrentFreqSettings()->FilterBand, 2u);
}

TEST_F(Hw300, LFPathTuningIsDirectAndDeselectsTheMEAmplifierOnce)
{
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    // The ME amplifier has to be on beforehand, otherwise there would be no deselecting write to
    // observe.
    ASSERT_EQ(hw.SetReferenceLevel(-20.0), 0);  // ME amplifier state
    ASSERT_EQ(hw.GetCurrentRefLevelSettings()->MEAmpEnable, 1);
    clear();
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 0.0), 0);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetMEAmpSelect(false)", "SetLFPathPowerUp(true)", "SetIFPathSelect(false)",
                                         "SetDataInv(false)"}));
    EXPECT_TRUE(hw.IsLFPathSelected());
    // The LF path has no mixing stage in this tuning, so the digital IF is the input frequency
    // itself and no LO write appears.
    EXPECT_EQ(hw.GetDigitalIFFreq(), 10e6);
    EXPECT_EQ(hw.GetCenterFreqOffset(), 0.0);
    clear();
    // Moving within the LF path changes no switch and sets no LO, so the recorder stays empty.
    ASSERT_EQ(hw.SetCenterFreq(12e6, false, 0.0), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Hw300, PathSelectModeAndDigitalIFArgument)
{
    // Mode 1 forces the LF path even at 1 GHz, and the digital IF then equals the centre
    // frequency.
    hw.SetPathSelectMode(1);
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    const CenterFreqSettings& s = *hw.GetCurrentFreqSettings();
    EXPECT_EQ(s.LFPath, 1);
    EXPECT_EQ(s.FilterBand, 2u);  // the RF row's other fields stay
    EXPECT_EQ(hw.GetDigitalIFFreq(), 1e9);

    // Mode 2 forces the RF path at 10 MHz, where the plan would choose LF. The third argument sets
    // the digital IF only when positive: -5 is ignored and 31 MHz is taken.
    hw.SetPathSelectMode(2);
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, -5.0), 0);
    EXPECT_FALSE(hw.IsLFPathSelected());
    EXPECT_NE(hw.GetDigitalIFFreq(), -5.0);
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 31e6), 0);
    EXPECT_EQ(hw.GetDigitalIFFreq(), 31e6);
}

TEST_F(Hw300, LockCheckPollsUntilLockedOrTimedOut)
{
    // The lock check takes its time from this clock, so the timeout is measured without real
    // waiting.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    auto& r = rf.recorder();

    // Queued answers are used up one per read: two unlocked and one locked make exactly three
    // reads.
    r.answerOnce<bool>("LO1Locked", false);
    r.answerOnce<bool>("LO1Locked", false);
    r.answerOnce<bool>("LO1Locked", true);
    bool locked = false;
    EXPECT_EQ(hw.CheckLo1LockStatus(&locked, 10000), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(r.count("LO1Locked"), 3u);

    clear();
    const auto start = clock.steadyNow();
    // The limit is in microseconds, so 5000 means 5 ms. The two bounds below allow less than 1 ms
    // beyond it, and the status is 3009 when the lock does not come.
    EXPECT_EQ(hw.CheckLo1LockStatus(&locked, 5000), 3009);
    EXPECT_FALSE(locked);
    EXPECT_GE(clock.steadyNow() - start, std::chrono::milliseconds(5));
    EXPECT_LT(clock.steadyNow() - start, std::chrono::milliseconds(6));

    clear();
    EXPECT_EQ(hw.CheckLo1LockStatus(&locked, 999), 3009);  // below 1 ms: read once
    EXPECT_EQ(r.count("LO1Locked"), 1u);

    clear();
    // LO1 is not used on the LF path, so the check reports locked at once without reading the
    // chip.
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 0.0), 0);
    EXPECT_EQ(hw.CheckLo1LockStatus(&locked, 0), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(r.count("LO1Locked"), 0u);
}

TEST_F(Hw300, DelaysLimitsAndCapabilities)
{
    CenterFreqSettings s {};
    s.LFPath = 1;
    EXPECT_DOUBLE_EQ(hw.GetSignalPathDelay(&s), 4.22e-8);
    s.LFPath = 0;
    s.FirstIFPath = 1;
    EXPECT_DOUBLE_EQ(hw.GetSignalPathDelay(&s), 5.708e-7);
    s.FirstIFPath = 0;
    EXPECT_DOUBLE_EQ(hw.GetSignalPathDelay(&s), 5.668e-7);
    // The trigger and acquisition delays add 14.75 and 25.75 sample periods at 112 MHz, about
    // 131.7 ns and 229.9 ns, to the signal path delay. The I/Q alignment delay is the acquisition
    // delay less 190 ns.
    EXPECT_DOUBLE_EQ(hw.GetTriggerPathDelay(&s), 5.668e-7 + 14.75 / 112e6);
    EXPECT_DOUBLE_EQ(hw.GetAcquisitionDelay(&s), 5.668e-7 + 25.75 / 112e6);
    EXPECT_DOUBLE_EQ(hw.GetIQAlignmentDelay(&s), 5.668e-7 + 25.75 / 112e6 - 1.9e-7);

    KVX_API::HardwareLimits lim {};
    // These two fields are filled in advance to show that the call leaves them as they are.
    lim.VNAMinFreq = 7.0;
    lim.VNAMaxFreq = 8.0;
    hw.GetHardwareLimits(&lim);
    EXPECT_EQ(lim.MaxIQBandwidth, 40e6);
    EXPECT_EQ(lim.MinIQBandwidth, 100.0);
    EXPECT_EQ(lim.MaxCenterFreq, 6.2e9);
    EXPECT_EQ(lim.MinCenterFreq, 9000.0);
    EXPECT_EQ(lim.ADCSampleRate, 112e6);
    EXPECT_EQ(lim.PresetCenterFreq, 1.5e9);
    EXPECT_EQ(lim.PresetIQBandwidth, 40e6);
    EXPECT_EQ(lim.PresetRefLevel, 0.0);
    EXPECT_EQ(lim.PresetRecordLength, 1024u);
    EXPECT_EQ(lim.PresetReserved, 15.0);
    EXPECT_EQ(lim.VNAMinFreq, 7.0);
    EXPECT_EQ(lim.VNAMaxFreq, 8.0);

    const KVX_API::HardwareCapabilities& c = *hw.GetHardwareCapabilities();
    EXPECT_EQ(c.BoardRevision, 5u);
    EXPECT_EQ(c.PrimaryIF1Freq, 1.19e9);
    EXPECT_EQ(c.SecondaryIF1Freq, 2.44e9);
    EXPECT_EQ(c.DigitalIFCenter, 28e6);
    EXPECT_EQ(c.MaxRFAttenSetting, 31.5);
    EXPECT_EQ(c.MinIFVGASetting, -11.5);
    EXPECT_EQ(c.MaxLFVGASetting, 34.0);
    EXPECT_EQ(c.RefOscDACMax, 1023u);
    EXPECT_EQ(c.RefOscDACDefault, 512u);
    EXPECT_EQ(c.LowerCalDefaults, 1);
    EXPECT_EQ(hw.GetLFPathUpperFreq(), 22e6);
    EXPECT_EQ(hw.FindBandIndex(700e6), 2u);
    // FindBandIndex treats the last row as half-open, whereas GetCenterFreqSettings accepts 8100
    // MHz. Code that relies on the index must handle kNoBand at that edge.
    EXPECT_EQ(hw.FindBandIndex(8100e6), KVX_API::cHW::kNoBand);
    EXPECT_TRUE(hw.IsPrimaryRFPath());
    EXPECT_EQ(hw.GetRFControl(), &rf);
}

TEST_F(Hw300, TablesAreCopiedAndReplaceable)
{
    std::uint32_t n = 0;
    void* rows = nullptr;
    hw.GetFrequencyTable(&n, &rows);
    ASSERT_EQ(n, 157u);
    const auto* t = static_cast<const KVX300_API::RefLevelTableRow*>(rows);
    // Rows the table documents: 1, 78 and 156.
    const KVX300_API::RefLevelTableRow expect[] = {
        {20e6, 1, 2442e6, 0, 20, 0, 0, 12.5, 2.0, 0},
        {3080e6, 4, 1250e6, 7.45, 20, -0.5, 0, 10.84, 2.3, 2},
        {6200e6, 7, 2442e6, 15, 20, -1, 0, 11.3, 2.6, 0},
    };
    const int index[] = {1, 78, 156};
    for (int k = 0; k < 3; ++k) {
        const auto& a = t[index[k]];
        const auto& e = expect[k];
        EXPECT_EQ(a.StartFreq, e.StartFreq);
        EXPECT_EQ(a.FilterBand, e.FilterBand);
        EXPECT_EQ(a.IF1Freq, e.IF1Freq);
        EXPECT_NEAR(a.InputPathLoss, e.InputPathLoss, 1e-9);
        EXPECT_EQ(a.TwentyDbLoss, e.TwentyDbLoss);
        EXPECT_NEAR(a.PreampGain, e.PreampGain, 1e-9);
        EXPECT_EQ(a.RFAttenError, e.RFAttenError);
        EXPECT_NEAR(a.MEAmpGain, e.MEAmpGain, 1e-9);
        EXPECT_NEAR(a.IFPathLossDelta, e.IFPathLossDelta, 1e-9);
        EXPECT_EQ(a.IFGainError, e.IFGainError);
    }
    // Rows 0 and 1 both start at 20 MHz and differ in filter band, so a start frequency alone does
    // not identify a row.
    EXPECT_EQ(t[0].StartFreq, 20e6);
    EXPECT_EQ(t[0].FilterBand, 0);

    KVX_API::BandPlanEntry one {};
    one.StartFreq = 1e6;
    one.StopFreq = 2e6;
    one.FilterBand = 4;
    hw.SetBandPlan(&one, 1);
    one.FilterBand = 9;  // the object keeps its own copy
    CenterFreqSettings s {};
    ASSERT_EQ(hw.GetCenterFreqSettings(1.5e6, &s), 0);
    EXPECT_EQ(s.FilterBand, 4u);
    // A null pointer empties the plan whatever the count says, and lookups then give 302.
    hw.SetBandPlan(nullptr, 5);
    EXPECT_EQ(hw.GetCenterFreqSettings(1.5e6, &s), 302);
}

TEST_F(Hw300, InitializeWritesPowerUpDefaultsInTwoTransactions)
{
    KVX300_API::FamilyContext300 freshContext {rf};
    KVX300_API::cHW300 fresh(freshContext, dm, rf);
    // The new object shares the recorder with the fixture's, so earlier writes are dropped before
    // Initialize runs.
    clear();
    ASSERT_EQ(fresh.Initialize(), 0);
    // The first transaction sets the frequency path and the second the gain stages. Power-up ends
    // with both amplifiers off and the 20 dB attenuator on, the least sensitive combination of
    // these switches.
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"openTransaction()", "SetLFPathPowerUp(false)", "SetIFPathSelect(true)",
                                         "SetFreqBandSelect(1)", "SetFirstIFSelect(0)", "LO2.SetToLowFreq()",
                                         "SetDataInv(false)", "closeTransaction()", "openTransaction()",
                                         "SetPreampSelect(false)", "SetMEAmpSelect(false)", "Set20dBAttenEnable(true)",
                                         "closeTransaction()"}));
    EXPECT_EQ(fresh.GetPathSelectMode(), 3u);
}

class EarlyBoard300 : public Bench300 {
protected:
    std::uint8_t boardRevision() const override { return 2; }
};

TEST_F(EarlyBoard300, UsesTheEarlyPlanAndLowIF)
{
    std::uint32_t n = 0;
    hw.GetBandPlan(&n, nullptr);
    EXPECT_EQ(n, 19u);
    EXPECT_EQ(hw.GetHardwareCapabilities()->PrimaryIF1Freq, 1.25e9);
    CenterFreqSettings s {};
    // At 21 MHz this plan is already on the RF path, where the default plan stays on LF up to 22
    // MHz.
    ASSERT_EQ(hw.GetCenterFreqSettings(21e6, &s), 0);
    EXPECT_EQ(s.LFPath, 0);
    ASSERT_EQ(hw.GetCenterFreqSettings(3000e6, &s), 0);
    EXPECT_EQ(s.FirstIFPath, 0u);
    EXPECT_EQ(s.IF1Freq, 1.25e9);
    // With the 1.25 GHz first IF, high-side LO1 for 3 GHz is 4.25 GHz.
    EXPECT_EQ(s.LO1Freq, 4.25e9);
    EXPECT_TRUE(hw.IsBoardRevision1Or2());
    EXPECT_FALSE(hw.IsBoardRevisionAbove6());
}

}  // namespace
}  // namespace kvx::family300test

namespace kvx::family300test {
namespace {

class Overrides300 : public Bench300 {
protected:
    kvx::test::ScopedRoot root_;
};

TEST_F(Overrides300, FilterBandOverrideAndSettingsDump)
{
    KVX300_API::HwOverrides300 o;
    // The plan gives band 2 at 1 GHz. The override must replace it both in the stored settings and
    // in the value written to the switch.
    o.FilterBand = 6;
    o.DumpSettings = true;
    hw.SetOverrides(o);
    const auto path = kvx::platform::mapFixedPath("c:\\temp\\qm_settings.txt");
    // The directory is created up front so that the dump has somewhere to go.
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_EQ(hw.GetCurrentFreqSettings()->FilterBand, 6u);
    EXPECT_EQ(rf.recorder().lastArgs("SetFreqBandSelect"), (std::vector<std::string> {"6"}));
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    // Index 11 is a blank line that separates the tuning values from the reference level values,
    // which begin at index 12.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[0], "CenterFreq:      1000000000");
    EXPECT_EQ(lines[3], "FilterBand:      6");
    EXPECT_EQ(lines[8], "LO1Freq:         3440000000");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12].rfind("RefLevel:         ", 0), 0u);
}

}  // namespace
}  // namespace kvx::family300test
