// The normalisation cache with the connection object of an emulated instrument: whether a
// restored cache counts as an alignment follows the connection's clock (a system clock
// the test sets) and the instrument's temperature sensor (the emulator's), with the family's
// limits of 3.0 degC either way and 120 minutes between alignments.
#include <chrono>
#include <memory>
#include <mutex>

#include "family500/alignment/NormalizationCache500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "platform/clock.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using namespace std::chrono;
using namespace KVX500_API;

// Sets the wall clock; the steady clock runs on in real time, but can be moved on past the
// temperature sensor's reading interval so that a new temperature is read at once.
class WallClock : public kvx::platform::Clock {
public:
    system_clock::time_point systemNow() const override
    {
        std::lock_guard l(m_);
        return now_;
    }
    steady_clock::time_point steadyNow() const override
    {
        std::lock_guard l(m_);
        return steady_clock::now() + ahead_;
    }
    void set(system_clock::time_point t)
    {
        std::lock_guard l(m_);
        now_ = t;
    }
    void skip(seconds s)
    {
        std::lock_guard l(m_);
        ahead_ += s;
    }

private:
    mutable std::mutex m_;
    system_clock::time_point now_ = system_clock::now();
    steady_clock::duration ahead_ {};
};

class NormCache500OnInstrument : public Emulated500 {
protected:
    void fillHolders(CalibrationConstants500& c)
    {
        std::vector<float> levels(32);
        for (std::size_t i = 0; i < levels.size(); ++i)
            levels[i] = -20.0f + static_cast<float>(i);
        ASSERT_EQ(c.GetRFPathIFVGA()->SetNormData(32, levels.data()), noError);
        ASSERT_EQ(c.GetRFPathIFAtten()->SetNormData(32, levels.data()), noError);
        const float row[2] = {-10.5f, -11.5f};
        c.GetRFPathGainNorm()->SetPreampState(false);
        ASSERT_EQ(c.GetRFPathGainNorm()->SetAlignmentData(2, row), noError);
        c.GetRFPathGainNorm()->SetPreampState(true);
        ASSERT_EQ(c.GetRFPathGainNorm()->SetAlignmentData(2, row), noError);
        const Numa::VecReal64 v(9, 0.5);
        ifNorm.SetNormVectors(v, v, v, v);
        ASSERT_EQ(hdrNorm.SetNormData(v, v, v), noError);
        c.GetPRBSNorm()->SetEnabled(true);
    }

    IFNormCorrection ifNorm;
    HDRNormCorrection hdrNorm;
};

TEST_F(NormCache500OnInstrument, ARestoredCacheCountsAsAnAlignmentWithinTheLimits)
{
    connect();
    auto* cal = dynamic_cast<cCalibration500*>(dataManager().GetCalibration());
    ASSERT_NE(cal, nullptr);
    ASSERT_TRUE(hdrNorm.HasReference());
    fillHolders(cal->Constants());
    const NormalizationCacheHolders holders = NormalizationCacheHolders::Of(cal->Constants(), ifNorm, hdrNorm);

    WallClock clock;
    kvx::platform::ScopedClock useClock(clock);
    emu().setBoardTemperature(28.0);
    clock.skip(seconds(2));
    const double now = dataManager().GetDeviceTemperature();
    ASSERT_NEAR(now, 28.0, 0.01);
    NormalizationCache cache;

    // The limits are exact: a reading 3.0 degC from the alignment's is still inside, one
    // sensor step (128/32767 degC) beyond is not.
    const double step = 128.0 / 32767.0;
    const struct {
        seconds age;
        double alignedAt;  // degC, the temperature the cache was written with
        KVX_API::Status status;
    } cases[] = {
        {minutes(119) + seconds(29), now, noError},
        {minutes(119) + seconds(30), now, errorInvalidAlignmentCache},
        {minutes(1), now - 3.0, noError},
        {minutes(1), now - 3.0 - step, errorInvalidAlignmentCache},
        {minutes(1), now + 3.0, noError},
        {minutes(1), now + 3.0 + step, errorInvalidAlignmentCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.age.count() << " s, aligned at " << c.alignedAt << " degC");
        const system_clock::time_point saved = system_clock::now() + minutes(31);  // warmed up
        clock.set(saved);
        ASSERT_EQ(cache.Save(holders, dataManager(), c.alignedAt), noError);
        clock.set(saved + c.age);
        clock.skip(seconds(2));
        EXPECT_EQ(cache.Load(holders, dataManager()), c.status);
        bool aligned = false;
        ASSERT_EQ(dataManager().IsAligned(&aligned), noError);
        EXPECT_EQ(aligned, c.status == noError);
        // A restored alignment is a warm one: the next is due by the interval between
        // alignments, although the warm-up after connect has long passed.
        bool needed = false;
        ASSERT_EQ(dataManager().IsAlignmentNeeded(&needed), noError);
        EXPECT_EQ(needed, c.status != noError);
    }
}

}  // namespace
}  // namespace kvx::family500test
