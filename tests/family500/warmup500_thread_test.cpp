// The process-wide warm-up flag read on one thread while another switches the warm-up
// sweep and runs alignments (steps scripted) against the recording fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "tests/fakes/null_usb.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace kvx::family500test {
namespace {

using KVX_API::Status;

// Steps that succeed at once: the run's own work is what is exercised.
class QuickCal : public KVX500_API::cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    Status MeasureADCHeadroom() override { return noError; }
    Status CalRFSPIFVgaNorm_Normalize() override { return noError; }
    Status CalRFSPIFAttenNorm_Normalize() override { return noError; }
    Status CalRFSPGainNorm500_Normalize() override { return noError; }
    Status CalPRBSNorm500_Normalize() override { return noError; }
    Status NormHDR_PRBS500_Run() override { return noError; }
};

TEST(WarmupThreads500, TheFlagIsReadWhileAnotherThreadSwitchesItAndAligns)
{
    kvx::test::ScopedRoot root;
    KVX500_API::CalibConstantBase::ResetProcessWideForTests();
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    kvx::fakes::FakeDataManager dm;
    dm.UseFlashFolders(root.path() / "flash");
    dm.recorder().answer<const char*>("GetErrorString", "some error");
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeHW hw {dm};
    hw.recorder().answer<KVX_API::RFControlBase*>("GetRFControl", &rf);
    kvx::fakes::FakeIQConsumer iq;
    kvx::fakes::NullUSB500 usb;
    KVX500_API::FamilyContext500 context {rf};
    QuickCal cal(context, dm, rf, hw, usb, iq);

    std::atomic<bool> stop {false};
    std::atomic<int> reads {0};
    std::thread reader([&] {
        while (!stop.load()) {
            bool on = false;
            EXPECT_EQ(cal.GetCalWarmup(&on), noError);
            ++reads;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cal.SetCalWarmup(true), noError);
        // The fakes' holders hold nothing to save: the clean run answers the cache's refusal.
        EXPECT_EQ(cal.RunAlignment(), errorNormalizationCacheInvalid);
        EXPECT_EQ(cal.SetCalWarmup(false), noError);
    }
    while (reads.load() == 0)
        std::this_thread::yield();
    stop = true;
    reader.join();
    bool on = true;
    EXPECT_EQ(cal.GetCalWarmup(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_EQ(dm.recorder().count("TgSweepRun"), 4u);
    EXPECT_EQ(dm.recorder().count("TgSweepStop"), 4u);
}

}  // namespace
}  // namespace kvx::family500test
