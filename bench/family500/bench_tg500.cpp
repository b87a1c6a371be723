// Cost of one tracking-generator frequency step of the 500/600 hardware object, the work a
// swept VNA or generator sweep repeats at every point: clamping and grid rounding, the
// band switches, the flatness lookup of the output level, the generator synthesizer's
// tuning and its read-back, against the recording RF control and recording synthesizers
// (so each step also pays for recording its hardware calls). The sweep crosses both band
// thresholds. Real time: the instrument's swept step rate, about 6,850 steps a second.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/calibration_base_constants.hpp"
#include "common/tg_flatness_calib_constant.hpp"
#include "family500/hw/cHW500.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

constexpr double kTgBenchStepsPerSecond = 6850.0;

// Flatness in force with a fixed answer: the step pays for the lookup's calls, not a table.
class TgBenchConstants : public KVX_API::CalibrationBaseConstants {
public:
    using KVX_API::CalibrationBaseConstants::CalibrationBaseConstants;
    KVX_API::Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
    Numa::iTGFlatnessCalibConstant* GetTGFlatnessCalibConstant() override { return &flatness; }
    KVX_API::Status GetTGFlatnessGain(double, double, int* reg6, int* att, int* dac) override
    {
        *reg6 = 2;
        *att = -9;
        *dac = 1500;
        return 0;
    }
    struct Flatness : Numa::iTGFlatnessCalibConstant {
        KVX_API::Status GetEnabled(bool* enabled) override
        {
            *enabled = true;
            return 0;
        }
    } flatness;
};

void BM_SetTgFreqSweep(benchmark::State& state)
{
    using namespace KVX_API;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    auto& r = rf.recorder();
    kvx::fakes::FakeLO lo1 {r, "LO1"}, pll {r, "PLL"}, tg {r, "TGLO"};
    kvx::fakes::FakeAttenuator atten {r, "TGAtten"};
    kvx::fakes::FakeDAC aux {r, "AuxDAC"};
    r.answer<iLO*>("GetLO1", &lo1);
    r.answer<iLO*>("GetPLL", &pll);
    r.answer<iLO*>("GetTGLO", &tg);
    r.answer<iAttenuator*>("GetRFAttenuator2", &atten);
    r.answer<iDAC*>("GetAuxDAC", &aux);
    r.answer<std::int32_t>("GetLOType", 1);
    r.answer<std::uint8_t>("GetPCBRevision", std::uint8_t {11});
    r.answer<bool>("QueryHighBandInstalled", true);
    r.answer<bool>("QueryTGInstalled", true);
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cHW500 hw(context, dm, rf);
    HardwareLimits limits {};
    hw.GetHardwareLimits(&limits);
    hw.GetHardwareCapabilities()->MaxFreq = 7.5e9;
    TgBenchConstants constants(dm);
    hw.SetCalibrationConstants(&constants);
    hw.SetTgFlatnessCorrection(true);
    pll.programmed = 5.62e9;

    // 5 MHz steps (off the grid by 250 Hz) from 10 MHz to 7.5 GHz.
    std::vector<double> steps;
    for (double f = 10e6 + 250; f <= 7.5e9; f += 5e6)
        steps.push_back(f);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hw.SetTgFreq(steps[k]));
        r.clear();
        k = k + 1 == steps.size() ? 0 : k + 1;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) / kTgBenchStepsPerSecond,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetTgFreqSweep);

}  // namespace

BENCHMARK_MAIN();
