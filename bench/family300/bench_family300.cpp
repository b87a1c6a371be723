// Cost of the 300 family's tuning and reference-level planning, the work every step of
// a swept acquisition repeats. The RF control answers with its do-nothing defaults, so
// the figures are the back-end's own. Real time: one retune per millisecond, the
// shortest dwell a sweep step uses.
#include <benchmark/benchmark.h>

#include "family300/hw/cHW300.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "common/rfcontrol_base.hpp"

namespace {

constexpr double kStepsPerSecond = 1000.0;

void BM_TuneAndLevel(benchmark::State& state)
{
    kvx::fakes::FakeDataManager dm;
    KVX_API::RFControlBase rf;
    KVX300_API::FamilyContext300 context {rf};
    KVX300_API::cHW300 hw(context, dm, rf);
    hw.Initialize();
    const double freqs[] = {10e6, 950e6, 2.38e9, 3.1e9, 4.2e9, 5.9e9};
    const double levels[] = {-40.0, -10.0, 0.0, 20.0};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hw.SetCenterFreq(freqs[i % 6], false, 0.0));
        benchmark::DoNotOptimize(hw.SetReferenceLevel(levels[i % 4]));
        ++i;
    }
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TuneAndLevel);

void BM_ReferenceLevelPlan(benchmark::State& state)
{
    kvx::fakes::FakeDataManager dm;
    KVX_API::RFControlBase rf;
    KVX300_API::FamilyContext300 context {rf};
    KVX300_API::cHW300 hw(context, dm, rf);
    hw.Initialize();
    KVX300_API::RefLevelSettings300 out;
    double level = -60.0;
    for (auto _ : state) {
        hw.GetRefLevelSettings(level, 1e9, &out);
        benchmark::DoNotOptimize(out);
        level = level >= 30.0 ? -60.0 : level + 1.0;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceLevelPlan);

}  // namespace

BENCHMARK_MAIN();
