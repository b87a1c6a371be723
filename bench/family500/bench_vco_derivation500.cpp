// Pace of the LO1 VCO tuning-table derivation against the emulated instrument (board
// revision 11, no converter: 5,361 points, three candidate tunings each, one lock wait
// per candidate). Real time: a lock test may take 20 ms, so an instrument that needs the
// whole wait manages 50 candidates a second; x_lockTestRate is the host side's multiple
// of that, the part of the sweep's time the host itself spends.
#include <benchmark/benchmark.h>

#include <memory>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

constexpr double kCandidatesPerRun = 3.0 * 5361 - 1;  // none below 3.4 GHz
constexpr double kLockTestRate = 50.0;  // candidates per second with a 20 ms lock test

void BM_Lo1VcoDerivation(benchmark::State& state)
{
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    kvx::test::ScopedRoot root;
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.model = "KVX518A";
    cfg.serial = "B0C0500";
    kvx::emu::Board500 board;
    board.revision = 11;
    cfg.board500 = board;
    auto emu = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
    if (kvx::test::connectTheOnlyInstrument() != noError) {
        state.SkipWithError("no emulated instrument");
        return;
    }
    for (auto _ : state) {
        if (CAL_LO1VCO_DeriveTuningTable() != noError) {
            state.SkipWithError("derivation failed");
            break;
        }
    }
    DEVICE_Disconnect();
    const double candidates = kCandidatesPerRun * static_cast<double>(state.iterations());
    state.counters["candidates_per_s"] = benchmark::Counter(candidates, benchmark::Counter::kIsRate);
    state.counters["x_lockTestRate"] = benchmark::Counter(candidates / kLockTestRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lo1VcoDerivation)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
