// IQ blocks as a program takes them through the C exports, with its own buffer reused from
// call to call. x_realtime is seconds of signal per second of wall time. peak_MB is the
// growth of the process's resident high-water mark over the reads (the program's buffer is
// faulted in and the heap's free memory given back before), i.e. what the library itself
// touches on top of the record it already holds; faults is the page faults a read takes.
// Args: instrument (0 simulated, 1 emulated 300), IQ bandwidth (Hz), record length (IQ
// samples; 0 or more than the longest: the longest); reads also the form (0 interleaved,
// 1 deinterleaved into an I and a Q half of the buffer, 2 complex), acquisitions the number
// of cores the row runs on (1 or 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <time.h>
#include <sys/resource.h>

#include "core_count.hpp"
#include "emulator/kvx_emulator.h"
#include "instrument_session.hpp"
#include "kvx_api.h"
#include "test_root.hpp"

namespace {

// A value in kB from /proc/self/status (VmRSS, VmHWM); -1 when absent.
long statusKb(const char* key)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, key, n) == 0 && line[n] == ':')
            kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Processor seconds of the whole process: the simulated instrument's worker included.
double processSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long minorFaults()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Lowers the high-water mark to the present resident size, the heap's free memory given
// back first (else memory an earlier run freed would hide what a read touches).
void resetPeak()
{
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Instrument 0: the simulated one; else the emulated 300.
class Session : public kvx::bench::InstrumentSession {
public:
    explicit Session(int instrument)
        : InstrumentSession(instrument != 0 ? 0 : -1, "B0C0042", "KVX306", [] { kvx_emulator_set_fpga_version(1, 0); })
    {}
};

// Sets up the record; its length (0 on failure) and IQ sample rate.
int configure(double bandwidth, long long wanted, double* rate)
{
    std::uint32_t longest = 0;
    if (CONFIG_SetCenterFreq(1e9) != 0 || CONFIG_SetReferenceLevel(0.0) != 0 || IQBLK_SetIQBandwidth(bandwidth) != 0 ||
        IQBLK_GetMaxIQRecordLength(&longest) != 0 || IQBLK_GetIQSampleRate(rate) != 0)
        return 0;
    const long long n = wanted > 0 && wanted < longest ? wanted : longest;
    return IQBLK_SetIQRecordLength(static_cast<std::uint32_t>(n)) == 0 ? static_cast<int>(n) : 0;
}

bool waitReady()
{
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i)
        if (IQBLK_WaitForIQDataReady(100, &ready) != 0)
            return false;
    return ready;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "simulated" : "emulated300"); }

enum ReadForm { kInterleaved, kDeinterleaved, kComplex };

// One read of the whole record of n samples in the given form into the program's buffer.
bool readRecord(long form, std::vector<float>& buffer, int n)
{
    int got = 0;
    ReturnStatus st = noError;
    switch (form) {
    case kDeinterleaved:
        st = IQBLK_GetIQDataDeinterleaved(buffer.data(), buffer.data() + n, &got, n);
        break;
    case kComplex:
        st = IQBLK_GetIQDataCplx(buffer.data(), &got, n);
        break;
    default:
        st = IQBLK_GetIQData(buffer.data(), &got, n);
    }
    return st == noError && got == n;
}

// Sets up the row's record and takes a first one, which also first touches the ring's pages;
// the record's length (0, the row skipped, on failure), its IQ sample rate and how long the
// first record took from DEVICE_Run until it was ready.
int firstRecord(benchmark::State& state, const Session& session, double* rate, double* seconds)
{
    label(state);
    const int n = session.Ok() ? configure(static_cast<double>(state.range(1)), state.range(2), rate) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (n == 0 || DEVICE_Run() != 0 || !waitReady()) {
        state.SkipWithError("no record");
        return 0;
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return n;
}

// Reads of one held record into the program's buffer.
void BM_IQBlockRead(benchmark::State& state)
{
    const kvx::test::ScopedRoot root;
    Session session(static_cast<int>(state.range(0)));
    double rate = 0.0, acquired = 0.0;
    const int n = firstRecord(state, session, &rate, &acquired);
    if (n == 0)
        return;
    std::vector<float> buffer(2 * static_cast<std::size_t>(n), 1.0f);
    resetPeak();
    const long before = statusKb("VmRSS");
    // The program has read into its buffer before: the first pass over a fresh buffer is a
    // cost of the machine's memory, not of the read (its growth still counts in peak_MB).
    const long form = state.range(3);
    state.SetLabel(std::string(state.range(0) == 0 ? "simulated" : "emulated300") +
                   (form == kDeinterleaved ? " deinterleaved" : form == kComplex ? " complex" : ""));
    readRecord(form, buffer, n);
    const long faults = minorFaults();
    for (auto _ : state) {
        if (!readRecord(form, buffer, n)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["peak_MB"] = static_cast<double>(statusKb("VmHWM") - before) / 1024.0;
    state.counters["faults"] = static_cast<double>(minorFaults() - faults) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["output_MB"] = static_cast<double>(buffer.size() * sizeof(float)) / (1024.0 * 1024.0);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(n) / rate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// DEVICE_Run until the record is ready; run_ms is how long DEVICE_Run itself took.
void BM_IQBlockAcquire(benchmark::State& state)
{
    const kvx::bench::ScopedCores cores(state, state.range(3));
    if (!cores.Ok())
        return;
    const kvx::test::ScopedRoot root;
    Session session(static_cast<int>(state.range(0)));
    // The first record of a connection first touches the ring's pages (hundreds of MB for
    // the longest record), a cost of the machine's memory paid once per connection; it is
    // reported apart (first_x_realtime), and the timed records are those a program takes
    // run after run.
    double rate = 0.0, firstSeconds = 0.0;
    const int n = firstRecord(state, session, &rate, &firstSeconds);
    if (n == 0)
        return;
    DEVICE_Stop();
    double runSeconds = 0.0;
    const double cpu0 = processSeconds();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (DEVICE_Run() != 0) {
            state.SkipWithError("run failed");
            return;
        }
        runSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!waitReady()) {
            state.SkipWithError("no record");
            return;
        }
        state.PauseTiming();
        DEVICE_Stop();
        state.ResumeTiming();
    }
    state.counters["run_ms"] = 1e3 * runSeconds / static_cast<double>(state.iterations());
    state.counters["first_x_realtime"] = static_cast<double>(n) / rate / firstSeconds;
    // The same per processor second of the process, which a loaded machine does not dilute.
    state.counters["x_realtime_cpu"] =
        static_cast<double>(n) / rate * static_cast<double>(state.iterations()) / (processSeconds() - cpu0);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(n) / rate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// 1 M samples and the longest record; at 100 kHz the longest is shorter than 1 M.
void rows(benchmark::internal::Benchmark* b)
{
    for (long cores : {1, 2})
        for (int instrument : {0, 1})
            for (long bandwidth : {100'000L, 10'000'000L, 40'000'000L}) {
                if (bandwidth > 100'000L)
                    b->Args({instrument, bandwidth, 1'000'000, cores});
                b->Args({instrument, bandwidth, 0, cores});
            }
}

// Reads also at the narrowest bandwidth, where the decimation is deepest; the deinterleaved
// and complex forms beside the interleaved one at 1 M and the longest record.
void readRows(benchmark::internal::Benchmark* b)
{
    for (int instrument : {0, 1})
        b->Args({instrument, 10'000, 0, kInterleaved});
    for (int instrument : {0, 1})
        for (long bandwidth : {100'000L, 10'000'000L, 40'000'000L})
            for (long length : {1'000'000L, 0L}) {
                if (bandwidth == 100'000L && length != 0)
                    continue;
                for (long form : {kInterleaved, kDeinterleaved, kComplex})
                    if (form == kInterleaved || bandwidth != 100'000L)
                        b->Args({instrument, bandwidth, length, form});
            }
}

BENCHMARK(BM_IQBlockRead)->Apply(readRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_IQBlockAcquire)->Apply(rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
