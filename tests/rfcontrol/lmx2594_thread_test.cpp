// The LMX2594's process-wide VCO calibration table: refilled by a construction on one
// thread while another thread tunes with it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/settings.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

TEST(LMX2594Threads, VcoTableIsRefilledSafelyFromAnotherThread)
{
    kvx::test::ScopedRoot root;
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    const auto dir = kvx::platform::nightjarDir();
    kvx::platform::ensurePrivateDir(dir);
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before any driver is constructed. It holds a header and two data rows.
    std::ofstream(dir / KVX_API::lmx2594::kVcoCalFileName) << "h\n6000,a,b,c,5,120,300\n6100,a,b,c,6,121,301\n";
    // One bus for each thread leaves the table as the state the two drivers share.
    kvx::fakes::RecordingBus bus, otherBus;
    KVX_API::LO_LMX2594 lo(bus, 0x3000);
    lo.Initialize(nullptr);
    std::thread other([&otherBus] {
        for (int i = 0; i < 20; ++i)
            KVX_API::LO_LMX2594 another(otherBus, 0x3000);
    });
    for (int i = 0; i < 20; ++i)
        lo.SetLOFreq(i % 2 ? 6e9 : 6.1e9, 1e9, false);
    other.join();
    // After 21 constructions the table still has two rows, so a refill replaces the rows instead
    // of appending, and the header is not counted.
    EXPECT_EQ(KVX_API::LO_LMX2594::VcoCalibrationTable().size(), 2u);
}

}  // namespace
