// The swept VNA's point planning, settling and processing: record sizes and pauses, the
// extra settling after a generator path change, the status of a point, the window and the
// phase turn between the reference and reflection records, and a step whose frames are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include "consumers/swept/VNASweptController.hpp"

using namespace KVX_API;

namespace {

constexpr double kFs = 112e6;

TEST(VnaSweptPlan, RecordSizesAndPauses)
{
    struct Case {
        std::uint32_t samples;
        std::uint32_t total, frames;
        std::uint16_t pauseUs;
    };
    const Case cases[] = {
        {8192, 10432, 2, 219},  // the default point: trunc(3 x 73.0179)
        {1120000, 1122240, 138, 10149},  // a 100 Hz step's record
        {8000000, 8002240, 979, 65535},  // longer pauses are sent as 65,535
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto p = VNASweptController::PlanPoint(c.samples);
        EXPECT_EQ(p.samples, c.samples);
        EXPECT_EQ(p.total, c.total);
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.pauseUs, c.pauseUs);
    }
    EXPECT_EQ(VNASweptController::SamplesForStep(100.0), 1120000u);
    EXPECT_EQ(VNASweptController::SamplesForStep(1000.0), 112000u);
}

TEST(VnaSweptPlan, SettleGrowsOnlyWhenTheGeneratorPathChanged)
{
    struct Case {
        bool lastFlag;
        std::uint32_t lastSetting;
        bool flag;
        std::uint32_t setting;
        bool changed;
    };
    const Case cases[] = {
        {true, 0, true, 1, false},  // mixed with LO1 before and now: no change
        {true, 0, false, 0, true},  // mixing switched off
        {false, 0, true, 0, true},  // mixing switched on
        {false, 0, false, 1, true},  // band changed while not mixed
        {false, 1, false, 1, false},  // nothing changed
    };
    for (const Case& c : cases)
        EXPECT_EQ(VNASweptController::TgStateChanged(c.lastFlag, c.lastSetting, c.flag, c.setting), c.changed);
    EXPECT_EQ(VNASweptController::SettleFor(100, false), 100);
    EXPECT_EQ(VNASweptController::SettleFor(100, true), 10100);
    EXPECT_EQ(VNASweptController::SettleFor(60000, true), 65535) << "clamped, not wrapped";
}

// One point's data: a tone at fs/4 on the reference record and the same tone times `ratio`
// on the reflection record, which starts `gap` samples later.
std::unique_ptr<SweptAcquisitionData> point(std::complex<double> ratio, std::uint64_t gap, std::size_t n,
                                            std::uint16_t refStatus = 0, std::uint16_t reflStatus = 0)
{
    auto data = std::make_unique<SweptAcquisitionData>();
    auto mc = std::make_unique<VNAMeasurementConfig>();
    mc->frequency = 1.5e9;
    mc->secondValue = kFs;
    mc->toneFrequency = kFs / 4;
    mc->tgFrequency = 1.5e9 + 7.0;
    data->measurementConfig = std::move(mc);
    data->channels = {0, 1};
    data->data.resize(2);
    const double w = 2.0 * M_PI / 4.0;
    for (int c = 0; c < 2; ++c) {
        SweptChannelData& ch = data->data[static_cast<std::size_t>(c)];
        ch.status = c == 0 ? refStatus : reflStatus;
        ch.startTimestamp = 1000 + (c == 0 ? 0 : gap);
        ch.samples.Resize(n);
        const std::complex<double> g = c == 0 ? std::complex<double>(0.4, 0.0) : 0.4 * ratio;
        for (std::size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k + (c == 0 ? 0 : gap));
            ch.samples[k] = static_cast<float>((g * std::polar(1.0, w * t + 0.3)).real());
        }
    }
    data->complete = true;
    return data;
}

TEST(VnaSweptProcessor, TwoRecordsApartGiveBackTheRatio)
{
    VNASweptProcessor processor(nullptr);
    VNAControllerAcquisitionConfig config;
    const std::complex<double> ratio = std::polar(0.7, -1.1);
    // 8,178 samples apart at fs/4: the reflection record starts 2044.5 cycles later.
    auto data = point(ratio, 8178, 8192);
    VNAResult result;
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_LT(std::abs(result.value - ratio), 1e-6);
    EXPECT_EQ(result.frequency, 1.5e9);
    EXPECT_EQ(result.tgFrequency, 1.5e9 + 7.0);
    EXPECT_EQ(result.frameStatus, 0u);
}

TEST(VnaSweptProcessor, FrameStatusBitsMakeThePointsStatus)
{
    struct Case {
        std::uint16_t ref, refl;
        Status status;
    };
    const Case cases[] = {
        {0x1, 0, errorADCOverrange},  // the reference's overrange, the reflection clean
        {0, 0x2, errorOscUnlock},     {0x4, 0, errorOscUnlock}, {0, 0x8, errorOscUnlock},
        {0x20, 0, errorDataNotReady}, {0x40, 0x80, 0},  // event bits are no error
    };
    VNASweptProcessor processor(nullptr);
    const VNAControllerAcquisitionConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto data = point(1.0, 8178, 1024, c.ref, c.refl);
        VNAResult result;
        EXPECT_EQ(processor.ProcessResult(config, data, result), c.status);
        EXPECT_EQ(result.frequency, 1.5e9) << "the point keeps its frequency";
        EXPECT_EQ(result.frameStatus & c.ref, c.ref) << "the reference's bits are reported";
    }
    // A missing channel.
    auto data = point(1.0, 8178, 1024);
    data->channels = {0, 2};
    VNAResult result;
    EXPECT_EQ(processor.ProcessResult(config, data, result), errorFailed);
}

// An acquisition given up unfinished still comes out as a result of its own step: its
// frequencies, the bits of the frames that came with the missing-frames bit, no value, 303.
TEST(VnaSweptProcessor, AnIncompleteStepNamesItsFrequencyAndMissingFrames)
{
    auto data = point(1.0, 8178, 1024, 0x1, 0);
    data->complete = false;
    data->data.resize(1);  // the reflection record never came
    VNASweptProcessor processor(nullptr);
    VNAResult result;
    EXPECT_EQ(processor.DescribeIncomplete(*data, result), errorDataNotReady);
    EXPECT_EQ(result.frequency, 1.5e9);
    EXPECT_EQ(result.tgFrequency, 1.5e9 + 7.0);
    EXPECT_EQ(result.frameStatus, 0x21u);
    EXPECT_TRUE(std::isnan(result.value.real()) && std::isnan(result.value.imag()));
}

TEST(VnaSweptProcessor, WindowFollowsTheTypeAndAnUnknownTypeKeepsIt)
{
    VNASweptProcessor processor(nullptr);
    VNAControllerAcquisitionConfig config;
    const std::complex<double> ratio = std::polar(0.5, 2.0);
    VNAResult result;
    config.windowType = 1;
    auto data = point(ratio, 8178, 4096);
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_EQ(processor.Window().type, 1u);
    EXPECT_EQ(processor.Window().coefficients.GetSize(), 4096u);
    EXPECT_LT(std::abs(result.value - ratio), 1e-4) << "both records windowed alike";
    const float middle = processor.Window().coefficients[2048];

    config.windowType = 4;
    data = point(ratio, 8178, 4096);
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_EQ(processor.Window().type, 1u) << "type 4 keeps the previous window";
    EXPECT_EQ(processor.Window().coefficients[2048], middle);

    // 2 and 3 are Hamming and Hann: their edges tell them apart.
    config.windowType = 2;
    data = point(ratio, 8178, 4096);
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_NEAR(processor.Window().coefficients[0], 0.08f, 1e-6);
    config.windowType = 3;
    data = point(ratio, 8178, 4096);
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_NEAR(processor.Window().coefficients[0], 0.0f, 1e-6);

    config.windowType = 0;
    data = point(ratio, 8178, 4096);
    ASSERT_EQ(processor.ProcessResult(config, data, result), 0);
    EXPECT_EQ(processor.Window().type, 0u);
    EXPECT_EQ(processor.Window().coefficients.GetSize(), 0u);
    EXPECT_EQ(processor.ResetProcessor(), 0);
}

}  // namespace
