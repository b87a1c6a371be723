// Cost of the 500/600 calibration object's run preparation: choosing the channel
// correction for the tuning and pushing the run's parameters into it, which the connection
// object does before every acquisition and a swept acquisition at every step. The whole
// set of constant tables is loaded from a flash folder, so the four filled corrections are
// in use; the tuning sweeps 5 MHz steps over the LF path and both RF paths. Real time: the
// instrument's swept step rate, about 6,850 steps a second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/null_usb.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

constexpr double kStepsPerSecond = 6850.0;

// A tuning record the benchmark rewrites at every step.
class SweepHW : public KVX_API::cHW {
public:
    explicit SweepHW(KVX_API::DataManagerBase& dm) : cHW(dm) {}
    KVX_API::RFControlBase* GetRFControl() override { return nullptr; }
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override { return &tuning; }
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override { return &gains; }
    KVX_API::LevelConstants GetLevelConstants() override { return {}; }
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override { return &caps; }

    KVX_API::CenterFreqSettings tuning {};
    KVX_API::RefLevelSettings gains {};
    KVX_API::HardwareCapabilities caps {};
};

class QuietRF : public KVX_API::RFControlBase {};

void BM_PrepareChannelCorrectionSweep(benchmark::State& state)
{
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    const kvx::test::ScopedRoot root;
    kvx::fakes::FakeDataManager dm;
    dm.UseFlashFolders(root.path() / "flash");
    for (const auto& [name, bytes] : kvx::family500test::constantFileSet500())
        std::ofstream(dm.FlashFolder(0) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    QuietRF rf;
    SweepHW hw(dm);
    kvx::fakes::NullUSB500 usb;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cCalibration500 cal(context, dm, rf, hw, usb, iq);

    std::vector<KVX_API::CenterFreqSettings> steps;
    for (double cf = 5e6; cf <= 7.5e9; cf += 5e6) {
        KVX_API::CenterFreqSettings s {};
        s.LFPath = cf < 25e6 ? 1 : 0;
        s.RFPathSelected = cf > 3.8e9 ? 1 : 0;
        s.SwapIQ = cf > 3.8e9 ? 1 : 0;
        s.CenterFreq = cf;
        s.TunedCenterFreq = cf + 250.0;
        steps.push_back(s);
    }
    std::size_t k = 0;
    bool ready = false;
    for (auto _ : state) {
        hw.tuning = steps[k];
        cal.PrepareChannelCorrection(&ready);
        benchmark::DoNotOptimize(ready);
        k = k + 1 == steps.size() ? 0 : k + 1;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrepareChannelCorrectionSweep);

}  // namespace

BENCHMARK_MAIN();
