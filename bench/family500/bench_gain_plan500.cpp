// Cost of the 500/600 family's SetReferenceLevel per swept step: plan the gains for the
// step's tuning and write what changed, against the recording RF control and recording
// attenuators and IF gain, so each step also pays for recording its hardware calls. The
// steps walk the 21-row plan (converter bands included) with the level changing every
// step. Real time: the instrument's swept step rate, about 6,850 steps a second.
#include <benchmark/benchmark.h>

#include <vector>

#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cHW500.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

constexpr double kGainPlanBenchStepsPerSecond = 6850.0;

void BM_SetReferenceLevelPerStep(benchmark::State& state)
{
    using namespace KVX_API;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    auto& r = rf.recorder();
    kvx::fakes::FakeAttenuator rfAtten {r, "RFAtten"}, rf1dB {r, "RF1dBAtten"}, ifAtten {r, "IFAtten"};
    kvx::fakes::FakeGain ifGain {r, "IFGain"};
    KVX500_API::cControlRegisters500 regs;
    r.answer<iAttenuator*>("GetRFAttenuator", &rfAtten);
    r.answer<iAttenuator*>("GetRF1dBAttenuator", &rf1dB);
    r.answer<iAttenuator*>("GetIFAttenuator", &ifAtten);
    r.answer<iGain*>("GetIFGain", &ifGain);
    r.answer<cControlRegisters*>("GetControlRegisters", &regs);
    r.answer<std::uint8_t>("GetPCBRevision", std::uint8_t {6});
    r.answer<bool>("IsMFCPresent", true);
    r.answer<bool>("GetFreqBandSwitchInfo", true);
    r.output<std::uint8_t>("GetFreqBandSwitchInfo", 2, std::uint8_t {3});
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cHW500 hw(context, dm, rf);
    HardwareLimits limits {};
    hw.GetHardwareLimits(&limits);
    std::uint32_t rows = 0;
    BandPlanEntry* plan = nullptr;
    hw.GetBandPlan(&rows, &plan);

    struct Step {
        CenterFreqSettings tuning;
        double level;
    };
    // 10 MHz steps from 5 MHz to the top of the plan, the level cycling -40, 0, +20 dBm.
    std::vector<Step> steps;
    const double levels[] = {-40.0, 0.0, 20.0};
    for (double cf = 5e6; cf <= plan[rows - 1].StopFreq; cf += 10e6) {
        Step s {};
        hw.GetCenterFreqSettings(cf, &s.tuning);
        s.level = levels[steps.size() % 3];
        steps.push_back(s);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        *hw.GetCurrentFreqSettings() = steps[k].tuning;
        benchmark::DoNotOptimize(hw.SetReferenceLevel(steps[k].level));
        r.clear();
        k = k + 1 == steps.size() ? 0 : k + 1;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / kGainPlanBenchStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetReferenceLevelPerStep);

}  // namespace

BENCHMARK_MAIN();
