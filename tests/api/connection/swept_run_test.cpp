// Runs and stops of a swept acquisition on an instrument that steps by itself: once the
// sweep has started, a run leaves the hardware set-up alone and a stop only pauses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rfcontrol_base.hpp"
#include "consumers/swept/IQSweptController.hpp"
#include "tests/api/connection/test_backend.hpp"

namespace {

using namespace KVX_API;

class SweptRun : public kvx::conntest::ConnFixture {
protected:
    // Run preparations since the log was cleared.
    static int preparations()
    {
        std::string text(1 << 20, '\0');
        GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        int n = 0;
        for (std::size_t at = text.find("-cDataManager::PrepareForRun"); at != std::string::npos;
             at = text.find("-cDataManager::PrepareForRun", at + 1))
            ++n;
        return n;
    }

    std::vector<double> freqs_ {1.0e9, 1.5e9, 2.0e9};
    std::vector<double> bws_ {5e6, 5e6, 5e6};
};

TEST_F(SweptRun, SelfSteppingSweepIsPreparedOnceAndAStopOnlyPausesIt)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.autoStep = 1;
    auto& dm = make(cfg);
    ASSERT_EQ(dm.Connect(0, true), 0);
    ASSERT_TRUE(dm.GetRFControl()->IsAutoStepSupported());
    GLOGGER().setCurrentLogMask(LOG_TRACE | LOG_ERROR);

    ASSERT_EQ(dm.SetSweptIQMode(1), 0);  // continuous
    SweptIQConfig config {1, 3, freqs_.data(), bws_.data()};
    ASSERT_EQ(dm.SweptIQSetConfig(true, &config), 0);
    GLOGGER().resetLog();
    ASSERT_EQ(dm.Run(0), 0);
    EXPECT_EQ(preparations(), 1) << "the first run prepares the hardware";
    EXPECT_TRUE(dm.SweptIQContinuousRunning());

    EXPECT_EQ(dm.Stop(), 0);
    EXPECT_TRUE(dm.HasSweptIQConfig());
    EXPECT_TRUE(dm.SweptIQContinuousRunning()) << "paused, not reset";
    ASSERT_EQ(dm.Run(0), 0);
    EXPECT_EQ(preparations(), 1) << "later runs resume the sweep as it is";
    EXPECT_TRUE(dm.SweptIQContinuousRunning());

    // Without the configuration runs prepare again and a stop ends the acquisition.
    ASSERT_EQ(dm.SweptIQSetConfig(false, nullptr), 0);
    EXPECT_FALSE(dm.SweptIQContinuousRunning());
    ASSERT_EQ(dm.Run(0), 0);
    EXPECT_EQ(preparations(), 2);
    EXPECT_EQ(dm.Stop(), 0);
    std::uint32_t running = 1;
    EXPECT_EQ(dm.GetRunState(&running), 0);
    EXPECT_EQ(running, 0u);
    dm.Disconnect();
}

// On an instrument stepped by the host every run prepares the hardware and a stop ends
// the sweep.
TEST_F(SweptRun, HostSteppedSweepIsPreparedOnEveryRun)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.autoStep = 0;
    auto& dm = make(cfg);
    ASSERT_EQ(dm.Connect(0, true), 0);
    ASSERT_FALSE(dm.GetRFControl()->IsAutoStepSupported());
    GLOGGER().setCurrentLogMask(LOG_TRACE | LOG_ERROR);
    ASSERT_EQ(dm.SetSweptIQMode(1), 0);
    SweptIQConfig config {1, 3, freqs_.data(), bws_.data()};
    ASSERT_EQ(dm.SweptIQSetConfig(true, &config), 0);
    GLOGGER().resetLog();
    ASSERT_EQ(dm.Run(0), 0);
    EXPECT_EQ(dm.Stop(), 0);
    EXPECT_FALSE(dm.SweptIQContinuousRunning());
    ASSERT_EQ(dm.Run(0), 0);
    EXPECT_EQ(preparations(), 2);
    dm.Disconnect();
}

}  // namespace
