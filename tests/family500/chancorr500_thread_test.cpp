// The 500/600 channel correction reported on one thread (the data-file header and
// IF-stream writers) while the calibration controller loads and retunes it on another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "family500/calconst/ChannelCorrection500.hpp"
#include "numa/Vec.hpp"
#include "test_root.hpp"

namespace {

using KVX500_API::ChannelCorrection;
using Numa::VecReal64;

// Checks, once per signal path, that channel reports stay coherent under concurrent change. A
// reporter thread polls one shared correction until told to stop and counts bad answers, while the
// main thread retunes, refreshes and periodically reloads it.
TEST(ChannelCorrection500Threads, ReportsWhileTheControllerLoadsAndRetunes)
{
    kvx::test::ScopedRoot root;
    VecReal64 lfFreqs, lfValues, ifFreqs, ifValues;
    lfFreqs.Ramp(40, 1000.0, 2500.0);
    lfValues.Ramp(40, -1.0, -0.05);
    // 41 points from 8 MHz to 48 MHz; the 28 MHz passed with them below is point 20.
    ifFreqs.Ramp(41, 8e6, 1e6);
    ifValues.Ramp(41, 0.5, 0.01);

    for (const bool lf : {true, false}) {
        SCOPED_TRACE(lf);
        ChannelCorrection cc;
        cc.SetIFResponseData(lf, lf ? lfFreqs : ifFreqs, lf ? lfValues : ifValues, lf ? 0.0 : 28e6, 0.0);
        cc.SetTunedCenterFreq(20000.0);
        cc.SetTuningOffset(0.0);
        std::atomic<bool> done {false};
        std::atomic<int> bad {0};
        std::thread reporter([&] {
            Numa::VecReal32 f, m, p;
            while (!done.load()) {
                // Unequal lengths would mean a report mixing two states; the values themselves go
                // unchecked.
                if (cc.GetChannelResponse(f, m, p) != 0 || m.GetSize() != f.GetSize() || p.GetSize() != f.GetSize())
                    ++bad;
            }
        });
        for (int i = 0; i < 200; ++i) {
            // The periods 7, 5 and 2 share no factor, so 200 passes cover all 70 combinations.
            cc.SetTunedCenterFreq(20000.0 + 1000.0 * (i % 7));
            cc.SetExternalGain(static_cast<double>(i % 5));
            cc.SetSidebandFlag(static_cast<std::uint8_t>(i % 2));
            cc.InvalidateExternalCorrection();
            bool updated = false;
            // Non-fatal on purpose: an early return would destroy a joinable thread and terminate
            // the process.
            EXPECT_EQ(cc.RefreshChannelResponse(updated), 0);
            if (i % 50 == 0)
                cc.SetIFResponseData(lf, lf ? lfFreqs : ifFreqs, lf ? lfValues : ifValues, lf ? 0.0 : 28e6, 0.0);
        }
        // Must precede the join, or the reporter loops forever.
        done = true;
        reporter.join();
        EXPECT_EQ(bad.load(), 0);
    }
}

}  // namespace
