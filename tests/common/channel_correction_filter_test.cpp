// The channel-correction filter both families hand out: alignment and length of the
// corrected record, the copy path, the gain, cloning, and short inputs.
#include <gtest/gtest.h>

#include <complex>
#include <memory>

#include "common/channel_correction_filter.hpp"
#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"
#include "test_root.hpp"
#include "toolbelt/Log.hpp"
#include "tests/support/log_text.hpp"

namespace {

using KVX_API::ChannelCorrectionFilter;
using Numa::Cplx32;
using Numa::VecCplx32;

VecCplx32 ramp(std::size_t n)
{
    VecCplx32 v(n);
    for (std::size_t k = 0; k < n; ++k)
        v[k] = Cplx32(static_cast<float>(k), -static_cast<float>(k) / 2);
    return v;
}

class ChannelCorrectionFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    }
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }
    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }
    kvx::test::ScopedRoot root_;
    std::unique_ptr<Numa::SFIRFilter> fir_;
};

TEST_F(ChannelCorrectionFilterTest, CopyPathsStartAtTheDelayAndApplyTheGain)
{
    const VecCplx32 in = ramp(64);
    struct Case {
        std::uint32_t delay;
        float gain;
        bool bypassOption;
    } cases[] = {{0, 1.0f, false}, {5, 1.0f, false}, {5, 2.0f, false}, {3, 0.5f, true}};
    for (const Case& c : cases) {
        KVX_API::GLOGGER().setCurrentOptionMask(c.bypassOption ? KVX_API::OPT_BYPASS_CHANNEL_CORR : 0);
        // With the bypass option an enabled filter behaves like a disabled one.
        VecCplx32 taps(11, Cplx32(0.1f, 0.0f));
        ChannelCorrectionFilter f = c.bypassOption ? ChannelCorrectionFilter(true, c.delay, c.gain, taps)
                                                   : ChannelCorrectionFilter(false, c.delay, c.gain);
        VecCplx32 out;
        ASSERT_EQ(f.Apply(out, in, fir_), 0);
        ASSERT_EQ(out.GetSize(), in.GetSize() - c.delay) << c.delay;
        for (std::size_t k = 0; k < out.GetSize(); ++k)
            ASSERT_EQ(out[k], in[k + c.delay] * c.gain) << k;
        EXPECT_EQ(f.GetFilterLength(), 2 * c.delay);
        EXPECT_EQ(f.GetFilterDelay(), c.delay);
    }
    EXPECT_FALSE(fir_) << "the copy path makes no FIR object";
}

TEST_F(ChannelCorrectionFilterTest, FilteredRecordIsAlignedWithTheInputAtTheDelay)
{
    // 1001 taps, a delay of 500: L + 1000 input samples give L samples, output k lined
    // up with input 500 + k. The taps are a shifted impulse so the alignment shows.
    constexpr std::size_t L = 300;
    VecCplx32 taps(1001, Cplx32(0, 0));
    taps[500] = Cplx32(1, 0);  // centre tap: time zero
    taps[499] = Cplx32(0, 0.5f);  // one sample ahead
    ChannelCorrectionFilter f(true, 500, 2.0f, taps);
    const VecCplx32 in = ramp(L + 1000);
    VecCplx32 out;
    ASSERT_EQ(f.Apply(out, in, fir_), 0);
    ASSERT_EQ(out.GetSize(), L);
    for (std::size_t k = 0; k < L; ++k) {
        const Cplx32 want = 2.0f * (in[500 + k] + Cplx32(0, 0.5f) * in[501 + k]);
        ASSERT_NEAR(std::abs(out[k] - want), 0.0f, 1e-3f * std::abs(want) + 1e-3f) << k;
    }
    ASSERT_TRUE(fir_);
    // The holder is reloaded with the taps of whichever filter uses it next.
    VecCplx32 other(3, Cplx32(0, 0));
    other[1] = Cplx32(1, 0);
    ChannelCorrectionFilter g(true, 1, 1.0f, other);
    ASSERT_EQ(g.Apply(out, in, fir_), 0);
    ASSERT_EQ(out.GetSize(), in.GetSize() - 2);
    EXPECT_NEAR(std::abs(out[0] - in[1]), 0.0f, 1e-4f);
}

TEST_F(ChannelCorrectionFilterTest, CloneAndEmptyTaps)
{
    ChannelCorrectionFilter bare(false, 7, 0.25f);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> copy(bare.Clone());
    auto* c = dynamic_cast<ChannelCorrectionFilter*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsEnabled());
    EXPECT_EQ(c->GetFilterDelay(), 7u);
    EXPECT_EQ(c->GetGain(), 0.25f);
    EXPECT_TRUE(c->GetTaps().IsEmpty());

    VecCplx32 taps(5, Cplx32(0.2f, 0));
    ChannelCorrectionFilter full(true, 2, 1.0f, taps);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> copy2(full.Clone());
    EXPECT_TRUE(copy2->IsEnabled());
    EXPECT_EQ(dynamic_cast<ChannelCorrectionFilter&>(*copy2).GetTaps(), taps);

    // Enabled without taps: logged once at construction, then it copies like a disabled one.
    ChannelCorrectionFilter empty(true, 4, 1.0f);
    EXPECT_EQ(logLines("Empty channel correction filter, unable to perform channel correction!"), 1);
    EXPECT_TRUE(empty.IsEnabled());
    const VecCplx32 in = ramp(20);
    VecCplx32 out;
    ASSERT_EQ(empty.Apply(out, in, fir_), 0);
    ASSERT_EQ(out.GetSize(), 16u);
    EXPECT_EQ(out[0], in[4]);
}

TEST_F(ChannelCorrectionFilterTest, InputShorterThanTheFilterAnswers302)
{
    VecCplx32 taps(101, Cplx32(0, 0));
    taps[50] = Cplx32(1, 0);
    ChannelCorrectionFilter f(true, 50, 1.0f, taps);
    VecCplx32 out = ramp(8);
    EXPECT_EQ(f.Apply(out, ramp(99), fir_), errorParameter);
    EXPECT_TRUE(out.IsEmpty());
    ASSERT_EQ(f.Apply(out, ramp(100), fir_), 0);  // exactly the filter length: an empty record
    EXPECT_TRUE(out.IsEmpty());
    ChannelCorrectionFilter copy(false, 50, 1.0f);
    EXPECT_EQ(copy.Apply(out, ramp(49), fir_), errorParameter);
    // Taps longer than the delay allows for cannot be aligned.
    ChannelCorrectionFilter odd(true, 0, 1.0f, taps);
    EXPECT_EQ(odd.Apply(out, ramp(20), fir_), errorParameter);
}

}  // namespace
