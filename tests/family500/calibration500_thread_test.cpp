// IQ blocks of the emulated 500/600 instrument with its channel correction in use, read
// while another client thread changes the external gain and the external correction
// tables through the exports.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

class CorrectionThreads500 : public Emulated500 {};

TEST_F(CorrectionThreads500, BlocksReadWhileGainAndTablesChange)
{
    connect();
    for (const auto& [name, bytes] : constantFileSet500())
        ASSERT_EQ(putFlashFile(name, bytes), noError) << name;
    reconnect();
    constexpr int kLength = 2048;
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(5e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);

    std::atomic<int> changes {0};
    // Stopped and joined on every exit, a failed assertion's too.
    std::jthread client([&](std::stop_token stop) {
        const double freqs[3] = {0.5e9, 1e9, 1.5e9};
        for (int i = 0; !stop.stop_requested(); ++i) {
            const double level = (i % 3) * 0.5;
            const double mags[3] = {level, -level, level};
            const ExternalCorrectionTable t {1, 3, freqs, mags}, off {0, 0, nullptr, nullptr};
            EXPECT_EQ(SetExternalGainIndB(i % 2 == 0 ? 3.0 : 0.0), noError);
            EXPECT_EQ(SetExternalCorrectionTables(&t, &off, &off), noError);
            ++changes;
            // A change a millisecond overlaps every block without starving the acquisition
            // on a loaded host.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<float> iq(2 * kLength);
    for (int block = 0; block < 6 || changes.load() == 0; ++block) {
        SCOPED_TRACE(block);
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        int got = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq.data(), &got, kLength), noError);
        ASSERT_EQ(got, kLength);
        ASSERT_EQ(IQBLK_FinishedIQData(), noError);
        for (int k = 0; k < 2 * got; ++k)
            ASSERT_TRUE(std::isfinite(iq[static_cast<std::size_t>(k)])) << k;
    }
    client.request_stop();
    client.join();
    EXPECT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
}  // namespace kvx::family500test
