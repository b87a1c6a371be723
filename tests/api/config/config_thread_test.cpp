// The override file's switch flipped on one thread while another refreshes and reads the
// record, as the export does beside a tuning thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/config/ConfigFile.hpp"
#include "tests/support/test_root.hpp"

namespace {

using KVX_API::ConfigFile;
using KVX_API::HwConfigOverrides;

TEST(ConfigFileThreads, SwitchBesideRefreshLeavesAConsistentRecord)
{
    kvx::test::ScopedRoot root;
    ConfigFile cfg(nullptr, nullptr);
    std::ofstream(cfg.FilePath()) << "PREAMP 1\nRFATTEN 10\n";
    std::atomic<bool> stop {false};
    std::atomic<int> refreshes {0};
    std::thread tuner([&] {
        HwConfigOverrides r;
        while (!stop.load()) {
            cfg.Update();
            cfg.GetOverrides(r);
            // Either the whole file is in effect or nothing of it.
            EXPECT_EQ(r.PreampSet, r.RFAttenSet);
            if (r.Active) {
                EXPECT_TRUE(r.PreampSet);
            }
            refreshes.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000 || refreshes.load() < 200; ++i)
        cfg.SetEnable(i % 2 == 0);
    cfg.SetEnable(false);
    stop.store(true);
    tuner.join();
    // Last switched off: nothing stays in effect, and no later refresh reads the file.
    HwConfigOverrides r;
    cfg.GetOverrides(r);
    EXPECT_FALSE(r.Active || r.PreampSet || r.RFAttenSet);
    EXPECT_FALSE(cfg.Update());
}

}  // namespace
