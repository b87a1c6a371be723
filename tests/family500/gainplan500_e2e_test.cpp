// The reference level through the C exports on the emulated 500/600 instrument, with no
// calibration constant file in force: what reaches the instrument, the RF attenuation
// read-out, and a connection made without calibration constants.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "tests/family500/emulated500_fixture.hpp"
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
