// The reference level through the C exports on the emulated 500/600 instrument, with no
// calibration constant file in force: what reaches the instrument, the RF attenuation
// read-out, the level of a tone in IQ blocks, and a connection made without calibration
// constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/iq_block_level.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using kvx::emu::Board500;
using Write = std::pair<std::uint32_t, std::uint16_t>;

constexpr std::uint32_t kFrameDescriptorReg = 67;

class GainPlan500E2E : public kvx::family500test::Emulated500 {
protected:
    KVX_API::RFControlBase& rf() { return *dataManager().GetRFControl(); }
    std::size_t writesTo(std::uint32_t address)
    {
        std::size_t n = 0;
        for (const Write& w : emu().writeLog())
            n += w.first == address ? 1 : 0;
        return n;
    }
    std::size_t writesOf(Write x)
    {
        std::size_t n = 0;
        for (const Write& w : emu().writeLog())
            n += w == x ? 1 : 0;
        return n;
    }
    // The converter's 1 dB attenuator as its register field holds it.
    double converterAttenuation() { return rf().GetRF1dBAttenuator()->GetAttenuation(); }
};

class ConverterGainPlan500E2E : public GainPlan500E2E {
protected:
    ConverterGainPlan500E2E()
    {
        boardRevision_ = 6;
        converter_ = Board500::Converter::GHz18;
        model_ = "KVX518B";
    }
};

TEST_F(ConverterGainPlan500E2E, LevelsFromMinus50ToPlus30WriteOnlyWhatChanged)
{
    connect();
    const double preset = hw().GetCurrentRefLevelSettings()->RF1dBAttenSetting;
    EXPECT_EQ(preset, 10) << "the preset 0 dBm: converter 10 dB step and 10 dB";
    EXPECT_EQ(converterAttenuation(), preset) << "the plan reached the converter's attenuator";
    for (const double cf : {1e9, 8e9}) {
        ASSERT_EQ(CONFIG_SetCenterFreq(cf), noError);
        EXPECT_EQ(hw().IsMFCFilterBand(hw().GetCurrentFreqSettings()->FilterBand), cf > 7.5e9);
        for (double level = -50; level <= 30; level += 10) {
            SCOPED_TRACE(testing::Message() << level << " dBm at " << cf / 1e6 << " MHz");
            KVX_API::RefLevelSettings before = hw().GetAppliedRefLevelSettings();
            emu().clearWriteLog();
            ASSERT_EQ(CONFIG_SetReferenceLevel(level), noError);
            const KVX_API::RefLevelSettings& cur = *hw().GetCurrentRefLevelSettings();
            EXPECT_EQ(writesOf({kFrameDescriptorReg, 0xFFFF}), 1u) << "one transaction";
            EXPECT_EQ(writesTo(KVX_API::scratch::address(KVX_API::scratch::kRefLevel)), 1u);
            EXPECT_EQ(converterAttenuation(), cur.RF1dBAttenSetting) << "the chip follows the plan";
            const bool rf1dBChanged = before.RF1dBAttenSetting != cur.RF1dBAttenSetting;
            EXPECT_EQ(hw().GetAppliedRefLevelSettings().RF1dBAttenSetting, cur.RF1dBAttenSetting);
            if (!rf1dBChanged) {
                EXPECT_EQ(converterAttenuation(), before.RF1dBAttenSetting);
            }

            // Planned again for the same tuning: nothing changed, nothing written.
            emu().clearWriteLog();
            ASSERT_EQ(hw().SetReferenceLevel(level), 0);
            EXPECT_EQ(emu().writeLog(), std::vector<Write> {});
        }
    }
    // A forced update writes the converter's attenuator although its level did not change.
    emu().clearWriteLog();
    hw().SetForceUpdate(true);
    ASSERT_EQ(hw().SetReferenceLevel(30), 0);
    hw().SetForceUpdate(false);
    EXPECT_GT(emu().writeLog().size(), 4u);
    EXPECT_EQ(converterAttenuation(), hw().GetCurrentRefLevelSettings()->RF1dBAttenSetting);
}

TEST_F(GainPlan500E2E, RFAttenuatorReadOut)
{
    connect();
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    const struct {
        bool autoAtten;
        double setting, refLevel, expected;
    } cases[] = {{true, 0, 0, -20}, {true, 0, 30, -50}, {true, 0, -30, -10}, {false, -10.5, 0, -11},
                 {false, 5, 0, 0}, {false, -60, 0, -51}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.refLevel << " dBm, auto " << c.autoAtten << ", " << c.setting);
        ASSERT_EQ(CONFIG_SetAutoAttenuationEnable(c.autoAtten), noError);
        ASSERT_EQ(CONFIG_SetRFAttenuator(c.setting), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(c.refLevel), noError);
        emu().clearWriteLog();
        double atten = 1.0;
        ASSERT_EQ(CONFIG_GetRFAttenuator(&atten), noError);
        EXPECT_EQ(atten, c.expected);
        EXPECT_EQ(emu().writeLog(), std::vector<Write> {}) << "a read-out writes nothing";
    }
}

// With the front-end model on a board whose plan moves the IF VGA with the level (its
// default is the VGA's reference step, 12 dB): IQ blocks scaled by the nominal path gain
// of whatever gains the plan chose.
class ToneLevel500E2E : public GainPlan500E2E {
protected:
    ToneLevel500E2E()
    {
        signalModel_ = true;
        boardRevision_ = 9;
    }
};

// Before any alignment the IF VGA constants are not in force and its nominal gains apply:
// a tone 10 dB below the reference level reads the same distance below it in the IQ
// block whatever the level and the VGA setting the plan picks for it. At the VGA's
// reference step the nominal gain is 0, so the readings there are the yardstick.
TEST_F(ToneLevel500E2E, ToneFollowsTheReferenceLevelWithoutConstants)
{
    constexpr int kLength = 4096;
    constexpr double kReferenceVga = 12.0;
    connect();
    auto& constants = dynamic_cast<KVX500_API::CalibrationConstants500&>(*hw().GetCalibrationConstants());
    ASSERT_FALSE(constants.GetRFPathIFVGA()->IsValid());
    ASSERT_EQ(CONFIG_SetAutoAttenuationEnable(true), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    struct Reading {
        double level, belowLevel, vga;
    };
    std::vector<Reading> readings;
    std::set<double> vgas;
    for (double level = -40; level <= 30; level += 5) {
        ASSERT_EQ(CONFIG_SetReferenceLevel(level), noError);
        frontEnd().setTone(level - 10.0, hw().GetDigitalIFFreq() + 1e6);
        const double vga = hw().GetCurrentRefLevelSettings()->IFVGASetting;
        readings.push_back({level, kvx::test::acquireBlockDb(kLength) - level, vga});
        ASSERT_EQ(DEVICE_Stop(), noError);
        vgas.insert(vga);
    }
    ASSERT_GE(vgas.size(), 3u) << "the plan moves the VGA";
    const auto yardstick = std::find_if(readings.begin(), readings.end(),
                                        [&](const Reading& r) { return r.vga == kReferenceVga; });
    ASSERT_NE(yardstick, readings.end());
    for (const Reading& r : readings)
        EXPECT_NEAR(r.belowLevel, yardstick->belowLevel, 0.5)
            << r.level << " dBm, IF VGA " << r.vga << " dB (" << yardstick->level << " dBm: IF VGA " << kReferenceVga
            << " dB)";
}

TEST_F(GainPlan500E2E, MinimalConnectionTakesALevel)
{
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_MINIMAL_CONNECT);
    ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    EXPECT_EQ(hw().GetCalibrationConstants(), nullptr);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(-10), noError);
    EXPECT_EQ(hw().GetCurrentRefLevelSettings()->RefLevel, -10);
    double atten = 0.0;
    ASSERT_EQ(CONFIG_GetRFAttenuator(&atten), noError);
    EXPECT_EQ(atten, -10);
}

}  // namespace
