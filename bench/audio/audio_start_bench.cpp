// The audio's start as a user makes it, through the exports, beside the emulated 300
// streaming at the instrument's full rate: the time from AUDIO_Start to the first audio
// sample (the benchmark's time), what the call itself took, and at the status report a
// second on the frames the debug callback counts received and lost against those the
// instrument sent after the call returned. Arg 0: the first start of a connection; 1: a
// stop and start with the same mode and offset. Run on one core (taskset) to see the
// start compete with the stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_received {0}, g_lost {0};
std::atomic<int> g_reports {0};

void OnStatus(std::uint64_t received, std::uint64_t lost)
{
    g_received = received;
    g_lost = lost;
    ++g_reports;
}

// Resident memory of the process, MB.
double ResidentMB()
{
    std::ifstream statm("/proc/self/statm");
    double pages = 0.0, resident = 0.0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Starts the audio and waits for its first sample; answers the seconds to it (0 when none
// came within 10 s), the call's own duration and the instrument's frames when it returned.
double StartAndListen(kvx::emu::EmulatedInstrument& instrument, double* callSeconds, std::uint64_t* frames)
{
    g_reports = 0;
    const auto t0 = Clock::now();
    if (AUDIO_Start() != noError)
        return 0.0;
    *frames = instrument.framesDelivered();
    *callSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    int16_t chunk[512];
    uint16_t n = 0;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
        if (AUDIO_GetData(chunk, 512, &n) == noError && n > 0)
            return std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0.0;
}

void BM_AudioFirstStart(benchmark::State& state)
{
    kvx::test::ScopedRoot root;
    kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "AudioDevice", "null");
    const bool again = state.range(0) == 1;
    double call = 0.0, lost = 0.0, delivered = 0.0, received = 0.0, rssRun = 0.0, rssAudio = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        kvx::emu::ScopedEmulator emu(cfg);
        emu.instrument().setRealTimePacing(true, 1.0);
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        if (DEVICE_Connect(0) != noError || CONFIG_SetCenterFreq(1e9) != noError || DEVICE_Run() != noError ||
            AUDIO_SetMode(AUDIO_MODE_FM_NARROW) != noError || AUDIO_SetFrequencyOffset(1.002e6) != noError ||
            AUDIO_RegisterDebugCallback(&OnStatus) != noError) {
            state.SkipWithError("the emulated instrument did not run");
            DEVICE_Disconnect();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream settles
        const double before = ResidentMB();
        double seconds = 0.0, callSeconds = 0.0;
        if (again) {
            std::uint64_t frames = 0;
            StartAndListen(emu.instrument(), &callSeconds, &frames);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            AUDIO_Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int16_t chunk[512];
            uint16_t got = 0;
            while (AUDIO_GetData(chunk, 512, &got) == noError && got > 0) {
            }
        }
        std::uint64_t framesBefore = 0;
        seconds = StartAndListen(emu.instrument(), &callSeconds, &framesBefore);
        // The status report a second after the start.
        while (g_reports.load() < 2 && seconds > 0.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        delivered += static_cast<double>(emu.instrument().framesDelivered() - framesBefore);
        lost += static_cast<double>(g_lost.load());
        received += static_cast<double>(g_received.load());
        call += callSeconds;
        rssRun += before;
        rssAudio += ResidentMB() - before;
        AUDIO_Stop();
        DEVICE_Disconnect();
        state.ResumeTiming();
        if (seconds == 0.0) {
            state.SkipWithError("no audio within 10 s");
            return;
        }
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["call_ms"] = call / n * 1e3;
    state.counters["lost_1s"] = lost / n;
    state.counters["received_1s"] = received / n;
    // What the instrument sent from the call's return to that report: the frames really
    // lost are these less the ones received.
    state.counters["sent_1s"] = delivered / n;
    state.counters["rss_run_MB"] = rssRun / n;
    state.counters["rss_audio_MB"] = rssAudio / n;
}
BENCHMARK(BM_AudioFirstStart)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
