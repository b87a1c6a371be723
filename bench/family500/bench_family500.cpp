// Cost of the 500/600 family's LO1 reference planning with its band lookup, the work every
// step of a swept acquisition repeats: a sweep of centre frequencies over the bands below
// the converter, each with the LO1 its band asks for. The RF control answers with its
// do-nothing defaults (an LO1 clock synthesizer board), so the figures are the back-end's
// own. Real time: the instrument's swept step rate, about 6,850 steps a second.
//
// A second figure: a whole SetCenterFreq per step over a sweep through every band of the
// 21-row plan (converter bands included), against the recording RF control and recording
// synthesizers, so each step also pays for recording its hardware calls.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "common/rfcontrol_base.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cHW500.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

constexpr double kStepsPerSecond = 6850.0;

class ClockSynthBoard : public KVX_API::RFControlBase {
public:
    std::int32_t GetLOType() override { return 1; }
    std::uint8_t GetPCBRevision() override { return 6; }
    bool QueryHighBandInstalled() override { return true; }
};

void BM_ReferencePlanningSweep(benchmark::State& state)
{
    kvx::fakes::FakeDataManager dm;
    ClockSynthBoard rf;
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cHW500 hw(context, dm, rf);
    KVX_API::HardwareLimits limits {};
    hw.GetHardwareLimits(&limits);
    const KVX_API::HardwareCapabilities& caps = *hw.GetHardwareCapabilities();

    // {LO1, centre frequency} of a sweep in 5 MHz steps from 25 MHz to 7.5 GHz.
    std::vector<std::pair<double, double>> steps;
    std::uint32_t rows = 0;
    KVX_API::BandPlanEntry* plan = nullptr;
    hw.GetBandPlan(&rows, &plan);
    for (double cf = 25e6; cf <= 7.5e9; cf += 5e6) {
        const std::uint32_t i = hw.FindBandIndex(cf);
        const double if1 = plan[i].RFPathSelected == 0 ? caps.PrimaryIF1Freq : caps.SecondaryIF1Freq;
        steps.emplace_back(cf + if1, cf);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& [lo1, cf] = steps[k];
        benchmark::DoNotOptimize(hw.FindBandIndex(cf));
        benchmark::DoNotOptimize(hw.FindReferenceFrequency(lo1, cf));
        k = k + 1 == steps.size() ? 0 : k + 1;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferencePlanningSweep);

void BM_SetCenterFreqSweepAllBands(benchmark::State& state)
{
    using namespace KVX_API;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    auto& r = rf.recorder();
    kvx::fakes::FakeLO lo1 {r, "LO1"}, clock {r, "LO1Clock"}, pll {r, "PLL"}, lo2 {r, "LO2"};
    KVX500_API::cControlRegisters500 regs;
    r.answer<iLO*>("GetLO1", &lo1);
    r.answer<iLO*>("GetLO1ClockSynth", &clock);
    r.answer<iLO*>("GetPLL", &pll);
    r.answer<iLO*>("GetLO2", &lo2);
    r.answer<cControlRegisters*>("GetControlRegisters", &regs);
    r.answer<std::int32_t>("GetLOType", 1);
    r.answer<std::uint8_t>("GetPCBRevision", std::uint8_t {6});
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cHW500 hw(context, dm, rf);
    HardwareLimits limits {};
    hw.GetHardwareLimits(&limits);
    std::uint32_t rows = 0;
    BandPlanEntry* plan = nullptr;
    hw.GetBandPlan(&rows, &plan);
    hw.GetHardwareCapabilities()->MaxFreq = plan[rows - 1].StopFreq;
    hw.SetPathSelectMode(3);

    // 10 MHz steps from 5 MHz to the top of the plan: every band, LF path included.
    std::vector<double> steps;
    for (double cf = 5e6; cf <= plan[rows - 1].StopFreq; cf += 10e6)
        steps.push_back(cf);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hw.SetCenterFreq(steps[k], false, -1.0));
        r.clear();
        k = k + 1 == steps.size() ? 0 : k + 1;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetCenterFreqSweepAllBands);

}  // namespace

BENCHMARK_MAIN();
