// Command round trips and register writes per second through the controller against the
// emulated instrument (no USB latency: this is the protocol layer's own cost), and the
// frame path of the device layer against the instrument's real-time rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "common/rfcontrol_base.hpp"
#include "tests/support/test_root.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

struct Rig {
    kvx::test::ScopedRoot root;
    KVX_API::StreamingParameters params;
    kvx::emu::ScopedEmulator emu;
    KVX_API::cUSBController ctl {nullptr, &params};
    Rig() { ctl.Connect(0); }
};

void BM_WriteRegisters(benchmark::State& state)
{
    Rig rig;
    const int n = static_cast<int>(state.range(0));
    std::vector<KVX_API::RegisterPair> pairs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        pairs[static_cast<std::size_t>(i)] = {0x8000u + static_cast<std::uint32_t>(i % 512), 1u};
    for (auto _ : state) {
        if (!rig.ctl.WriteRegisters(pairs.data(), n))
            state.SkipWithError("exchange failed");
        rig.emu.instrument().clearWriteLog();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["register_writes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteRegisters)->Arg(1)->Arg(16)->Arg(253)->Arg(765);

void BM_ReadRegister(benchmark::State& state)
{
    Rig rig;
    KVX_API::RegisterPair r {0x10, 0};
    for (auto _ : state) {
        if (!rig.ctl.ReadRegisters(&r, 1))
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(r.value);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRegister);

void BM_Echo(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state)
        if (!rig.ctl.Echo())
            state.SkipWithError("exchange failed");
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Echo);

// One 262,144-byte overlapped data transfer (16 frames) through the device layer.
void BM_FrameBlockTransfer(benchmark::State& state)
{
    Rig rig;
    kvx::emu::TestSignal ramp;
    ramp.kind = kvx::emu::TestSignal::Kind::Ramp;
    rig.emu.instrument().setSignal(ramp);
    // A bare Run packet starts the stream without the frame pump; this loop reads it.
    KVX_API::FX3Packet run;
    run.words[0] = static_cast<std::uint16_t>(rig.ctl.PacketCounter());
    rig.ctl.SetPacketCounter(rig.ctl.PacketCounter() + 1);
    run.words[1] = 8;
    run.words[2] = KVX_API::cmdRun;
    run.words[3] = 0xFFFF;
    run.count = 4;
    rig.ctl.xferPacket(run, false);
    auto* dev = rig.ctl.UsbDevice();
    std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
    kvx::usb::Overlapped ov;
    for (auto _ : state) {
        std::size_t got = 0;
        if (!dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov) ||
            !dev->waitOverlapped(dev->dataIn(), ov, 1000) || !dev->finishOverlapped(dev->dataIn(), ov, got))
            state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(buf.data());
    }
    const double samples = static_cast<double>(state.iterations()) * 16 * kvx::emu::kFrameSamples;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
    // Samples moved per second against the instrument's 112 MS/s.
    state.counters["x_realtime"] = benchmark::Counter(samples / kvx::emu::kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameBlockTransfer);

}  // namespace

BENCHMARK_MAIN();
