// Cost of the 500/600 family's path gain normalisation, which a swept acquisition asks for
// once per step: the whole set of constant tables loaded from a flash folder, and a
// hardware object that answers a fixed tuning on the LF path, the RF path or a converter
// band. Real time: the instrument's swept step rate, about 6,850 steps a second.
#include <benchmark/benchmark.h>

#include <fstream>

#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

constexpr double kStepsPerSecond = 6850.0;

// A converter board held at one tuning and one gain state.
class FixedTuningHW : public KVX_API::cHW {
public:
    explicit FixedTuningHW(KVX_API::DataManagerBase& dm) : cHW(dm)
    {
        caps.BoardRevision = 9;
        caps.MFCInstalled = 1;
        caps.TgInstalled = 1;
        caps.MaxFreq = 18e9;
    }
    KVX_API::RFControlBase* GetRFControl() override { return nullptr; }
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override { return &tuning; }
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override { return &gains; }
    KVX_API::LevelConstants GetLevelConstants() override { return {}; }
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override { return &caps; }
    bool IsMFCFilterBand(std::uint32_t band) override { return band >= 10; }

    KVX_API::CenterFreqSettings tuning {};
    KVX_API::RefLevelSettings gains {};
    KVX_API::HardwareCapabilities caps {};
};

// 0: LF path, 1: RF path, 2: converter band.
void BM_PathGainNormalization(benchmark::State& state)
{
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    const kvx::test::ScopedRoot root;
    kvx::fakes::FakeDataManager dm;
    dm.UseFlashFolders(root.path() / "flash");
    for (const auto& [name, bytes] : kvx::family500test::constantFileSet500())
        std::ofstream(dm.FlashFolder(0) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    FixedTuningHW hw(dm);
    KVX_API::RFControlBase rf;
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::CalibrationConstants500 constants(context, dm, hw);

    const int path = static_cast<int>(state.range(0));
    hw.tuning.LFPath = path == 0 ? 1 : 0;
    hw.tuning.FilterBand = path == 2 ? 12 : 3;
    hw.tuning.CenterFreq = path == 0 ? 5e6 : path == 1 ? 2.4e9 : 12e9;
    hw.tuning.TunedCenterFreq = hw.tuning.CenterFreq + 0.3e6;
    hw.gains.RF1dBAttenSetting = path == 2 ? 0 : 10;
    hw.gains.RF20dBAttenSetting = 1;
    hw.gains.MFC10dBAttenSetting = 1;
    hw.gains.IFVGASetting = 12;
    hw.gains.IFAttenSetting = 6;

    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(constants.GetPathGainNormalization());
        // The fake connection object records every call it answers: empty it now and then.
        if ((++n & 0xFFF) == 0) {
            state.PauseTiming();
            dm.recorder().clear();
            state.ResumeTiming();
        }
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PathGainNormalization)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
