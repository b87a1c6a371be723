// The path gain normalisation of a converter board with every constant table in force,
// asked for on another thread as the IQ swept controller does at each step, while the
// client changes centre frequency and reference level through the exports.
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

class PathGainThreads500 : public Emulated500 {
protected:
    PathGainThreads500()
    {
        boardRevision_ = 9;
        converter_ = kvx::emu::Board500::Converter::GHz18;
    }
};

TEST_F(PathGainThreads500, SweptStepReadsWhileTheClientRetunes)
{
    connect();
    for (const auto& [name, bytes] : constantFileSet500())
        ASSERT_EQ(putFlashFile(name, bytes), noError) << name;
    reconnect();

    std::atomic<bool> stop {false};
    std::atomic<int> reads {0}, finite {0};
    std::thread stepper([&] {
        while (!stop.load()) {
            const double f = dataManager().GetSampleGainScalingFactor(true);
            ++reads;
            finite += std::isfinite(f) && f > 0.0 ? 1 : 0;
            std::this_thread::yield();
        }
    });
    // The LF path, the RF path and a converter band, each at two reference levels.
    for (int round = 0; round < 4; ++round)
        for (const double cf : {5e6, 2.4e9, 12e9})
            for (const double level : {-30.0, 0.0}) {
                EXPECT_EQ(CONFIG_SetCenterFreq(cf), noError);
                EXPECT_EQ(CONFIG_SetReferenceLevel(level), noError);
            }
    // At least one read after the last change, whatever the scheduling.
    const int seen = reads.load();
    while (reads.load() == seen)
        std::this_thread::yield();
    stop = true;
    stepper.join();
    EXPECT_EQ(finite.load(), reads.load());
}

}  // namespace
}  // namespace kvx::family500test
