// Exports called from several threads while another connects and disconnects the emulated
// instrument: every call answers a status of the library's list, none touches a deleted
// connection object, and waits end when the disconnect comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

TEST(ExportsRace, ExportsAnswerWhileAnotherThreadConnectsAndDisconnects)
{
    kvx::test::ScopedRoot root;
    // The connect's wait for the next whole second passes at once.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock clockGuard(clock);
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    kvx::emu::ScopedEmulator emu(cfg);
    KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
    // The smallest IQ ring: every connect allocates one.
    ASSERT_EQ(IQBLK_SetIQRecordMaximumTimeLength(1.0), noError);

    // What a call may answer here: done, not connected (before a connect or once the
    // object is gone), a setting refused by an object connected without initialisation, a
    // wait ended by the disconnect or a read with no data yet, a spectrum read while it is
    // disabled, and a run refused while the connection closes.
    const std::set<int> listed = {noError,           errorNotConnected,          errorParameter,
                                  errorDataNotReady, errorMeasurementNotEnabled, errorFailed,
                                  errorTransfer};
    std::atomic<bool> stop {false};
    std::mutex seenMutex;
    std::set<int> seen;
    std::vector<std::string> unlisted;

    using Call = std::function<int()>;
    auto worker = [&](unsigned seed) {
        std::vector<float> iq(2048), trace(1024);
        const std::vector<Call> calls = {
            [] { return IQBLK_SetIQRecordLength(1024); },
            [] { return IQBLK_SetIQBandwidth(5e6); },
            [] { return IQBLK_AcquireIQData(); },
            [] {
                bool ready = false;
                return IQBLK_WaitForIQDataReady(20, &ready);
            },
            [&] {
                int n = 0;
                return IQBLK_GetIQData(iq.data(), &n, 1024);
            },
            [] {
                IQBLK_ACQINFO info;
                return IQBLK_GetIQAcqInfo(&info);
            },
            [] { return IQBLK_FinishedIQData(); },
            [] {
                double cf = 0;
                return CONFIG_GetCenterFreq(&cf);
            },
            [] { return CONFIG_SetCenterFreq(1.0e9); },
            [] { return CONFIG_SetReferenceLevel(-10.0); },
            [] {
                uint32_t length = 0;
                return IQBLK_GetIQRecordLength(&length);
            },
            [] { return SPECTRUM_SetEnable(true); },
            [] { return SPECTRUM_AcquireTrace(); },
            [] {
                bool ready = false;
                return SPECTRUM_WaitForTraceReady(20, &ready);
            },
            [&] {
                uint32_t points = 0;
                return SPECTRUM_GetTrace(0, 1024, trace.data(), &points);
            },
            [] {
                bool running = false;
                return DEVICE_GetEnable(&running);
            },
            [] {
                bool occurred = false;
                uint64_t ts = 0;
                return DEVICE_GetEventStatus(0, &occurred, &ts);
            },
            [] {
                char text[DEVINFO_MAX_STRLEN];
                return DEVICE_GetSerialNumber(text);
            },
            [] { return GetDeviceTemperature() > -1000.0 ? 0 : -1; },
            [] {
                uint32_t h[3], c[7];
                uint64_t t[2], u[4];
                return FrameStatsGetData(h, c, t, u);
            },
            [] {
                char text[200];
                return GetLog(text, 200);
            },
            [] { return DEVICE_Stop(); },
        };
        std::size_t i = seed;
        while (!stop.load()) {
            const std::size_t k = (i = i * 1103515245u + 12345u) % calls.size();
            const int st = calls[k]();
            {
                std::lock_guard lock(seenMutex);
                seen.insert(st);
                if (listed.count(st) == 0)
                    unlisted.push_back("call " + std::to_string(k) + " answered " + std::to_string(st));
            }
            // Callers as an application has them: busy, but leaving the connect its share.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back(worker, t + 1);
    int connected = 0, firstFailure = 0;
    for (int round = 0; round < 200; ++round) {
        // Every fortieth a full connect (with its warm-up acquisition); the others without
        // the initialisation, to keep the 200 rounds quick.
        const int st = round % 40 == 0 ? DEVICE_Connect(0) : ConnectAndInitialize(0, false);
        connected += st == noError;
        if (st != noError && firstFailure == 0)
            firstFailure = st;
        std::this_thread::yield();
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(connected, 200) << "first failed connect: " << firstFailure;
    std::string codes;
    for (int c : seen)
        codes += std::to_string(c) + " ";
    std::printf("answers seen: %s\n", codes.c_str());
    EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " unlisted, first: " << unlisted.front();
    EXPECT_TRUE(seen.count(noError) != 0) << "calls reached connected objects";
    EXPECT_TRUE(seen.count(errorNotConnected) != 0);
}

}  // namespace
