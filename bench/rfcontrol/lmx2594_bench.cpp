// Host time of the LMX2594 first LO: one frequency plan on its own, and one SetLOFreq (plan,
// staged image, the registers that changed handed to the bus) to the same and to a new
// frequency, as a multiple of the fastest swept step rate. The bus does nothing.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/rfcontrol/null_bus.hpp"
#include "rfcontrol/drivers/LMX2594Planner.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using namespace KVX_API;

// LO1 frequencies of a sweep, 2.5 MHz apart, with the centre frequencies they serve.
struct Step {
    double lo, cf;
};
std::vector<Step> sweep()
{
    std::vector<Step> s;
    for (int i = 0; i < 400; ++i)
        s.push_back({5.0e9 + 2.5e6 * i, 1.0e9 + 2.5e6 * i});
    return s;
}

void rate(benchmark::State& state)
{
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}

void BM_LMX2594_Plan(benchmark::State& state)
{
    GLOGGER().setCurrentLogMask(0);
    const std::vector<Step> steps = sweep();
    const lmx2594::PlannerLimits limits;
    std::size_t i = 0;
    for (auto _ : state) {
        lmx2594::Settings s;
        s.fVco = (steps[i].lo < 7.5e9 ? 2.0 : 1.0) * steps[i].lo;
        lmx2594::Plan plan;
        benchmark::DoNotOptimize(lmx2594::planPfd(limits, steps[i].cf, lmx2594::kFreeChoice,
                                                  lmx2594::builtInPrimaryTable(), lmx2594::builtInSecondaryTable(), s,
                                                  &plan));
        if (++i == steps.size())
            i = 0;
    }
    rate(state);
}

void tune(benchmark::State& state, bool sameFrequency)
{
    kvx::test::ScopedRoot root;
    GLOGGER().setCurrentLogMask(0);
    GLOGGER().setCurrentOptionMask(0);
    NullBus bus;
    LO_LMX2594 lo(bus, 0x3000);
    lo.Initialize(nullptr);
    const std::vector<Step> steps = sweep();
    std::size_t i = 0;
    for (auto _ : state) {
        lo.SetLOFreq(steps[i].lo, steps[i].cf, false);
        if (!sameFrequency && ++i == steps.size())
            i = 0;
        benchmark::DoNotOptimize(lo.StagedRegister(36));
    }
    rate(state);
}

void BM_LMX2594_SetLOFreq_Same(benchmark::State& s) { tune(s, true); }
void BM_LMX2594_SetLOFreq_New(benchmark::State& s) { tune(s, false); }
BENCHMARK(BM_LMX2594_Plan);
BENCHMARK(BM_LMX2594_SetLOFreq_Same);
BENCHMARK(BM_LMX2594_SetLOFreq_New);

}  // namespace
