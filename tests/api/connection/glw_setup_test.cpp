// Run preparation of the connection object with GLW configured: the active channel
// correction gets the processing's trace frequencies and its trace correction (a power
// ratio per point, or ones) reaches the processing, against the recording back-end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "api/connection/GLWServices.hpp"
#include "platform/clock.hpp"
#include "tests/api/connection/test_backend.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;

class RecordingCorrection : public ChannelCorrectionBase {
public:
    bool enabled = true;
    Status answer = 0;
    std::vector<double> values;
    double first = 0.0, step = 0.0;
    std::uint32_t count = 0;
    int calls = 0;

    void SetTraceFrequencies(double f, double s, std::uint32_t c) override
    {
        first = f;
        step = s;
        count = c;
        ++calls;
    }
    bool IsCorrectionEnabled() override { return enabled; }
    Status GetTraceCorrection(Numa::VecReal64& out) override
    {
        out.Resize(values.size());
        std::copy(values.begin(), values.end(), out.GetPtr());
        return answer;
    }
    void SetExternalCorrection(std::shared_ptr<ExternalCorrectionBase>) override {}
    void InvalidateExternalCorrection() override {}
    void SetExternalGain(double) override {}
    Status GetChannel(std::unique_ptr<ChannelCorrectionFilterBase>&) override { return 9901; }
};

class GLWRunPreparation : public kvx::conntest::ConnFixture {
protected:
    void TearDown() override
    {
        kvx::conntest::setActiveChannelCorrection(nullptr);
        ConnFixture::TearDown();
    }
};

constexpr int kPoints = 101;

// Level of trace 0 at the tone's point after one pass of a tone 2 MHz above the centre.
float toneLevel(Numa::GLwProcessing& p)
{
    const double fc = p.GetFcenter();
    std::vector<float> x(1 << 16);
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] =
            static_cast<float>(0.01 * std::sin(2.0 * 3.14159265358979 * (fc + 2e6) * static_cast<double>(k) / 112e6));
    p.Apply(x.data(), static_cast<std::int64_t>(x.size()), 0, false, 0.0, 0);
    Numa::GLwProcessing::FrameBuffer fb;
    EXPECT_TRUE(p.GetFrameBuffer(fb));
    const float v = fb.traces[0] != nullptr ? fb.traces[0][70] : 0.0f;  // -5 MHz + 70 * 100 kHz
    p.FinishFrameBuffer();
    return v;
}

TEST_F(GLWRunPreparation, TraceCorrectionOrOnesReachTheProcessing)
{
    auto& dm = make();
    ASSERT_EQ(dm.Connect(0, true), 0);
    GLWServices* glw = dm.GLW();
    ASSERT_NE(glw, nullptr);
    glw->Processing().SetParameters(112e6, 10e6, 100e3, kPoints, 51, 0, 0.0, -100.0, true, 1.0, false);
    ASSERT_EQ(glw->ConfigureGLw(true, false), 0);

    // Without a channel correction: ones.
    ASSERT_EQ(dm.PrepareForRun(), 0);
    const float plain = toneLevel(glw->Processing());

    struct Case {
        const char* name;
        bool enabled;
        Status answer;
        std::vector<double> values;
        double deltadB;
        bool asked;
    };
    const Case cases[] = {
        // The trace correction is a power ratio per point: 2.0 raises the level by 3.01 dB.
        {"applied", true, 0, std::vector<double>(kPoints, 2.0), 10.0 * std::log10(2.0), true},
        {"disabled", false, 0, std::vector<double>(kPoints, 2.0), 0.0, false},
        {"refused", true, 9901, std::vector<double>(kPoints, 2.0), 0.0, true},
        {"wrong length", true, 0, std::vector<double>(7, 2.0), 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCorrection rec;
        rec.enabled = c.enabled;
        rec.answer = c.answer;
        rec.values = c.values;
        kvx::conntest::setActiveChannelCorrection(&rec);
        ASSERT_EQ(dm.PrepareForRun(), 0);
        kvx::conntest::setActiveChannelCorrection(nullptr);
        EXPECT_EQ(rec.calls > 0, c.asked);
        if (c.asked) {
            // Offsets from the middle of the trace: -span / 2, the point spacing, the points.
            EXPECT_DOUBLE_EQ(rec.first, -5e6);
            EXPECT_DOUBLE_EQ(rec.step, 1e5);
            EXPECT_EQ(rec.count, static_cast<std::uint32_t>(kPoints));
        }
        EXPECT_NEAR(toneLevel(glw->Processing()) - plain, c.deltadB, 0.01);
    }
}

// The wait is paced by the injectable clock: on a manual clock it ends at its time-out
// without sleeping.
TEST(GLWWait, EndsAtItsTimeOutOnTheInjectedClock)
{
    kvx::test::ScopedRoot root;
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    cDataManager dm(nullptr);
    // A wait that a pass could end: GLW enabled and configured, no frames coming.
    ASSERT_EQ(dm.GLW()->SetGLWEnabled(true), 0);
    ASSERT_EQ(dm.GLW()->ConfigureGLw(true, false), 0);
    const auto start = clock.steadyNow();
    bool ready = true;
    EXPECT_EQ(dm.GLW()->WaitForDataReady(2000, &ready), 0);
    EXPECT_FALSE(ready);
    EXPECT_GE(clock.steadyNow() - start, std::chrono::milliseconds(2000));
}

}  // namespace
