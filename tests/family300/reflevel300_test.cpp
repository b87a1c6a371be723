// The 300 family's reference-level plan in model mode, worked out by hand from the gain
// model (other boards: front end -15, input attenuator -14.6, ME amplifier 12.4,
// preamplifier 14.6, IF share 9.7, low-IF offset 5.3, LF path -10.7; target = -RefLevel).
#include <cmath>

#include "tests/family300/bench300.hpp"

namespace kvx::family300test {
namespace {

using KVX300_API::HwOverrides300;
using KVX300_API::RefLevelSettings300;

class RefLevel300 : public Bench300 {
protected:
    void SetUp() override
    {
        Bench300::SetUp();
        HwOverrides300 o;
        o.RefLevelConfig = 0;
        hw.SetOverrides(o);
    }
};

struct Case {
    const char* what;
    double cf, refLevel;
    int inputAtten, preamp, meAmp;
    double rfAtten, ifVga, lfVga;
};

TEST_F(RefLevel300, ModelModeTable)
{
    const double kKeep = -99.0;  // the field the path does not plan
    const Case cases[] = {
        // state 1 (bare front end), 25 - 15 = 10 dB attenuation, 15.3 dB left for the IF VGA
        {"0 dBm", 1e9, 0.0, 0, 0, 0, 10.0, 15.0, kKeep},
        // no state reaches -25 dBm: preamplifier and ME amplifier, no attenuation, IF VGA at its top
        {"-60 dBm", 1e9, -60.0, 0, 1, 1, 0.0, 20.0, kKeep},
        // input attenuator; shortfall 25.4 dB rounds to 25 (inside the 31.5 dB limit)
        {"+30 dBm", 1e9, 30.0, 1, 0, 0, 25.0, 14.0, kKeep},
        // shortfall 45.4 dB is limited to 31.5
        {"+50 dBm", 1e9, 50.0, 1, 0, 0, 31.5, 1.0, kKeep},
        // ME amplifier alone: -2.6 dB, shortfall 2.4 -> 2 dB
        {"-20 dBm", 1e9, -20.0, 0, 0, 1, 2.0, 14.0, kKeep},
        // low first IF adds 5.3 dB to the final gain; exactly -25 dBm qualifies
        {"-10 dBm low IF", 3e9, -10.0, 0, 0, 0, 0.0, 10.0, kKeep},
        // LF path: first LF VGA setting above the target, minus one
        {"LF 0 dBm", 10e6, 0.0, 1, 0, 0, kKeep, kKeep, 10.0},
        {"LF -60 dBm", 10e6, -60.0, 1, 0, 0, kKeep, kKeep, 34.0},
        {"LF +40 dBm", 10e6, 40.0, 1, 0, 0, kKeep, kKeep, -11.0},
    };
    for (const Case& c : cases) {
        RefLevelSettings300 out;
        out.RFAttenSetting = out.IFVGASetting = out.LFVGASetting = kKeep;
        ASSERT_EQ(hw.GetRefLevelSettings(c.refLevel, c.cf, &out), 0) << c.what;
        EXPECT_EQ(out.RefLevel, c.refLevel) << c.what;
        EXPECT_EQ(out.InputAttenEnable, c.inputAtten) << c.what;
        if (c.lfVga == kKeep) {
            EXPECT_EQ(out.PreampEnable, c.preamp) << c.what;
            EXPECT_EQ(out.MEAmpEnable, c.meAmp) << c.what;
        }
        EXPECT_EQ(out.RFAttenSetting, c.rfAtten) << c.what;
        EXPECT_EQ(out.IFVGASetting, c.ifVga) << c.what;
        EXPECT_EQ(out.LFVGASetting, c.lfVga) << c.what;
    }
}

TEST_F(RefLevel300, OverridesReplaceThePlanWithoutLimits)
{
    HwOverrides300 o = hw.GetOverrides();
    o.RFAtten = 40.0;
    o.Preamp = true;
    o.IFVGA = -3.0;
    hw.SetOverrides(o);
    RefLevelSettings300 out;
    ASSERT_EQ(hw.GetRefLevelSettings(0.0, 1e9, &out), 0);
    EXPECT_EQ(out.RFAttenSetting, 40.0);
    EXPECT_EQ(out.PreampEnable, 1);
    EXPECT_EQ(out.IFVGASetting, -3.0);
    EXPECT_EQ(out.InputAttenEnable, 0);
}

TEST_F(RefLevel300, SetReferenceLevelWritesOnlyChangedGains)
{
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(0.0), 0);
    EXPECT_EQ(
        writes(),
        (std::vector<std::string> {"RFAtten.SetAttenuation(10)", "IFGain.SetGain(15)", "Set20dBAttenEnable(false)"}));
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(0.0), 0);
    EXPECT_TRUE(writes().empty());
    ASSERT_EQ(hw.SetReferenceLevel(-60.0), 0);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetPreampSelect(true)", "SetMEAmpSelect(true)", "RFAtten.SetAttenuation(0)",
                                         "IFGain.SetGain(20)"}));
    const KVX_API::RefLevelSettings& shared = *hw.GetCurrentRefLevelSettings();
    EXPECT_EQ(shared.RefLevel, -60.0);
    EXPECT_EQ(shared.PreampEnable, 1);
    EXPECT_EQ(shared.MEAmpEnable, 1);
    EXPECT_EQ(shared.RF1dBAttenSetting, 0.0);
    EXPECT_EQ(shared.IFVGASetting, 20.0);

    // LF path: the LF VGA and the input attenuator only.
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 0.0), 0);
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(40.0), 0);
    EXPECT_EQ(writes(), (std::vector<std::string> {"LFGain.SetGain(-11)", "Set20dBAttenEnable(true)"}));
    EXPECT_EQ(static_cast<std::int8_t>(hw.GetCurrentRefLevelSettings()->LFVGASetting), -11);
    EXPECT_EQ(hw.GetCurrentRefLevelSettings300().LFVGASetting, -11.0);
}

// What a forced update does not reach (the other path's gains) is written at its next use,
// whatever was written there before: something past the plan may have changed it since.
TEST_F(RefLevel300, AForcedUpdateLeavesTheOtherPathsGainsToItsNextUse)
{
    const auto forced = [&](double cf, double level) {
        hw.SetForceUpdate(true);
        ASSERT_EQ(hw.SetCenterFreq(cf, false, 0.0), 0);
        ASSERT_EQ(hw.SetReferenceLevel(level), 0);
        hw.SetForceUpdate(false);
    };
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 0.0), 0);
    ASSERT_EQ(hw.SetReferenceLevel(40.0), 0);
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    ASSERT_EQ(hw.SetReferenceLevel(-60.0), 0);
    forced(1e9, -60.0);
    ASSERT_EQ(hw.SetCenterFreq(10e6, false, 0.0), 0);
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(40.0), 0);
    EXPECT_EQ(writes(), (std::vector<std::string> {"LFGain.SetGain(-11)", "Set20dBAttenEnable(true)"}));

    forced(10e6, 40.0);
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(-60.0), 0);
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetPreampSelect(true)", "SetMEAmpSelect(true)", "RFAtten.SetAttenuation(0)",
                                         "IFGain.SetGain(20)", "Set20dBAttenEnable(false)"}));
}

TEST_F(RefLevel300, GainModelFollowsTheBoardRevision)
{
    const KVX_API::LevelConstants g = hw.GetLevelConstants();
    const double other[10] = {-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, 0.0, 5.3, -10.7, 1e8};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g.Values[i], other[i]) << i;
}

class EarlyRefLevel300 : public RefLevel300 {
protected:
    std::uint8_t boardRevision() const override { return 1; }
};

TEST_F(EarlyRefLevel300, EarlyBoardsUseTheirOwnGainModel)
{
    const KVX_API::LevelConstants g = hw.GetLevelConstants();
    const double early[10] = {-8.5, -15.0, 6.5, -14.4, 12.4, 8.4, 0.0, -1.3, -7.5, 1e8};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g.Values[i], early[i]) << i;
    // 0 dBm at 1 GHz: bare front end, 10 dB, final gain -18.5, IF VGA 18.
    RefLevelSettings300 out;
    ASSERT_EQ(hw.GetRefLevelSettings(0.0, 1e9, &out), 0);
    EXPECT_EQ(out.RFAttenSetting, 10.0);
    EXPECT_EQ(out.IFVGASetting, 18.0);
}

}  // namespace
}  // namespace kvx::family300test
