// The RF path self tests through the C exports on the emulated instrument: the CW source
// levels and gain steps on the front-end model, healthy and with a faulted stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/family500/held_frames500.hpp"
#include "tests/family500/selftests_rf500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cDiagnostics500;
using Model = kvx::emu::SignalModel500;

// A faulted stage per test: the offset moves the measured difference (or level) out of
// its default limits; the healthy model is inside them.
struct GainCase {
    std::uint32_t id;
    Model::Stage stage;
    double stepSetting;  // the faulted setting of a variable stage; below 0: the whole stage
    double offsetDb;
    const char* passPrefix;
};

const std::vector<GainCase> kGainCases {
    {11, Model::Stage::NormSource, -1.0, -12.0, "PASS. 10MHz CW Power: "},
    {12, Model::Stage::NormSource, -1.0, -12.0, "PASS. 112MHz CW Power: "},
    {14, Model::Stage::Preamp, -1.0, -8.0, "PASS. Gain: "},
    {15, Model::Stage::RFAtten, 31.75, 6.0, "PASS. Gain: "},
    {16, Model::Stage::Atten20dB, -1.0, 5.0, "PASS. Gain: "},
    {18, Model::Stage::IFAtten, 31.5, 6.0, "PASS. Gain: "},  // 31.75 dB sets its last step
    {19, Model::Stage::IFVGA, 20.0, 4.0, "PASS. Gain: "},
};

TEST_F(RFSelfTests500, EachLevelAndGainTestPassesHealthyAndFailsOnItsFaultedStage)
{
    connect();
    for (const GainCase& c : kGainCases) {
        SCOPED_TRACE(c.id);
        const Outcome good = run(c.id);
        EXPECT_EQ(good.answer, noError);
        EXPECT_EQ(good.status, 0);
        EXPECT_TRUE(startsWith(good.text, c.passPrefix)) << good.text;

        if (c.stepSetting < 0.0)
            frontEnd().setFault(c.stage, c.offsetDb);
        else
            frontEnd().setStepFault(c.stage, c.stepSetting, c.offsetDb);
        const Outcome bad = run(c.id);
        EXPECT_EQ(bad.answer, errorFailed);
        EXPECT_EQ(bad.status, 1);
        EXPECT_TRUE(startsWith(bad.text, std::string("FAIL. ") + (c.passPrefix + 6))) << bad.text;
        if (c.stepSetting < 0.0)
            frontEnd().setFault(c.stage, 0.0);
        else
            frontEnd().setStepFault(c.stage, c.stepSetting, 0.0);
    }
}

// Over a client's stream left running, with the frames of its tuning and level held back
// until the test takes frames, each test reads what it reads from a stopped instrument.
TEST_F(RFSelfTests500, EachLevelAndGainTestMeasuresItsOwnSettingsOverAClientsStream)
{
    connect();
    for (std::uint32_t id : {11u, 12u, 14u, 15u, 16u, 18u, 19u}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(DEVICE_Stop(), noError);
        const Outcome stopped = run(id);
        ASSERT_EQ(CONFIG_SetCenterFreq(1234.5e6), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(-25.0), noError);
        takeClientBlock(dataManager(), 32 * 8178);
        const Outcome held = measureWithFramesHeld(dataManager(), emu(), [id] { return run(id); });
        EXPECT_EQ(held.status, stopped.status);
        EXPECT_EQ(held.text, stopped.text);
    }
}

TEST_F(RFSelfTests500, GainTestsRestoreTheSignalPathAndEndTheCalibrationState)
{
    connect();
    const Model::State before = frontEnd().state();
    for (std::uint32_t id : {11u, 12u, 14u, 15u, 16u, 18u, 19u}) {
        SCOPED_TRACE(id);
        run(id);
        const Model::State after = frontEnd().state();
        EXPECT_EQ(after.source, Model::Source::None);
        EXPECT_EQ(after.preamp, before.preamp);
        EXPECT_EQ(after.atten20dB, before.atten20dB);
        EXPECT_DOUBLE_EQ(after.rfAttenDb, before.rfAttenDb);
        EXPECT_DOUBLE_EQ(after.ifAttenDb, before.ifAttenDb);
        EXPECT_DOUBLE_EQ(after.ifVgaDb, before.ifVgaDb);
        EXPECT_FALSE(dataManager().IsCalibrationInProgress());
    }
}

TEST_F(RFSelfTests500, AMissingTestSignalFailsTheGainTestsWithTheTooLowText)
{
    connect();
    frontEnd().setFault(Model::Stage::NormSource, -40.0);
    for (std::uint32_t id : {14u, 15u, 16u, 18u, 19u}) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(startsWith(o.text, "FAIL. Test signal level too low (")) << o.text;
        EXPECT_TRUE(o.text.ends_with(" dB). Verify test signal is working properly. ")) << o.text;
    }
    // The boundary itself is too low.
    auto* diagnostics = dynamic_cast<cDiagnostics500*>(dataManager().GetDiagnostics());
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_TRUE(diagnostics->IsBelowMinimumLevel(-30.0));
    EXPECT_FALSE(diagnostics->IsBelowMinimumLevel(-29.999));
}

TEST_F(RFSelfTests500, AnOverrangedReadingFailsLevelAndGainTests)
{
    connect();
    frontEnd().setFault(Model::Stage::NormSource, 40.0);
    for (std::uint32_t id : {11u, 12u, 15u}) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.text, "FAIL. ADC Overrange during test.");
    }
}

}  // namespace
}  // namespace kvx::family500test
