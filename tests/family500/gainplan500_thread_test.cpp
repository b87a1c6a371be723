// The gain requests and the RF attenuation read-out on one thread while another sets
// reference levels and centre frequencies through the exports.
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

class GainPlanThreads500 : public Emulated500 {
protected:
    GainPlanThreads500()
    {
        boardRevision_ = 6;
        converter_ = kvx::emu::Board500::Converter::GHz18;
        model_ = "KVX518B";
    }
};

TEST_F(GainPlanThreads500, RequestsAndReadOutBesideLevelsAndTuning)
{
    connect();
    std::atomic<bool> stop {false};
    std::atomic<int> reads {0}, inRange {0};
    std::thread api([&] {
        for (int i = 0; !stop.load(); ++i) {
            EXPECT_EQ(CONFIG_SetRFPreampEnable((i & 1) != 0), noError);
            EXPECT_EQ(CONFIG_SetRFAttenuator(-static_cast<double>(i % 40)), noError);
            EXPECT_EQ(CONFIG_SetAutoAttenuationEnable((i & 2) != 0), noError);
            double atten = 1.0;
            EXPECT_EQ(CONFIG_GetRFAttenuator(&atten), noError);
            ++reads;
            inRange += std::isfinite(atten) && atten <= 0.0 && atten >= -61.0 ? 1 : 0;
            std::this_thread::yield();
        }
    });
    // The LF path, the RF path and a converter band, each at three reference levels.
    for (int round = 0; round < 3; ++round)
        for (const double cf : {5e6, 2.4e9, 8e9})
            for (const double level : {-40.0, 0.0, 20.0}) {
                EXPECT_EQ(CONFIG_SetCenterFreq(cf), noError);
                EXPECT_EQ(CONFIG_SetReferenceLevel(level), noError);
            }
    const int seen = reads.load();
    while (reads.load() == seen)
        std::this_thread::yield();
    stop = true;
    api.join();
    EXPECT_EQ(inRange.load(), reads.load());
}

}  // namespace
}  // namespace kvx::family500test
