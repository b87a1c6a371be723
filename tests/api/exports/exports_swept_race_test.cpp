// Swept IQ runs and stops from two client threads, in simulation and on the emulated
// 300-family instrument: every call returns with one of its listed codes, and a
// disconnect from a third thread ends both loops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/hang_watch.hpp"
#include "tests/support/test_root.hpp"

namespace {

constexpr int kRounds = 300;

std::uint64_t addressOf(SweptIQConfigRecord& r)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r));
}

class SweptRace : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            kvx::emu::InstrumentConfig cfg;
            cfg.family = 0;
            cfg.model = "KVX306";
            emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
            auto& inst = emu_->instrument();
            inst.setReg(1, 5);  // board revision
            inst.setReg(2, 0x0100);  // FPGA firmware 1.0
            inst.setReg(22, 0x7);  // LO1, LO2 and reference clock locked
            inst.setPacedRegisterStream(true);
            // Settling and lock waits pass at once.
            clockGuard_ = std::make_unique<kvx::platform::ScopedClock>(clock_);
            ASSERT_EQ(DEVICE_Connect(0), noError);
        } else {
            ASSERT_EQ(SetSimMode(), noError);
        }
        SweptIQConfigRecord r {1, 3, freqs_.data(), bws_.data()};
        ASSERT_EQ(IQBLK_SetIQRecordLength(1000), noError);
        ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    }
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
        clockGuard_.reset();
    }

    // Calls f until it answers 101 (or `rounds` times when given); codes outside `allowed`
    // are collected.
    static void loop(const char* name, ReturnStatus (*f)(), const std::set<int>& allowed, int rounds,
                     std::atomic<int>& calls, std::vector<int>& unexpected, kvx::test::HangWatch& watch)
    {
        for (int i = 0; rounds == 0 || i < rounds; ++i) {
            const int st = f();
            calls.fetch_add(1);
            watch.Tick();
            if (rounds == 0 && st == errorNotConnected)
                return;
            if (!allowed.count(st)) {
                unexpected.push_back(st);
                ADD_FAILURE() << name << " answered " << st;
            }
        }
    }

    std::vector<double> freqs_ {1.0e9, 1.5e9, 2.0e9};
    std::vector<double> bws_ {5e6, 5e6, 5e6};
    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    std::unique_ptr<kvx::platform::ScopedClock> clockGuard_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// A run overtaken by a stop answers 3014 (the sweep it began was stopped).
const std::set<int> kRunCodes {noError, errorConsumerNotActive};
const std::set<int> kStopCodes {noError};

TEST_P(SweptRace, RunsAndStopsFromTwoThreadsAllReturn)
{
    kvx::test::HangWatch watch("DEVICE_Run and DEVICE_Stop from two threads");
    std::atomic<int> runs {0}, stops {0};
    std::vector<int> badRuns, badStops;
    std::thread runner([&] { loop("DEVICE_Run", &DEVICE_Run, kRunCodes, kRounds, runs, badRuns, watch); });
    loop("DEVICE_Stop", &DEVICE_Stop, kStopCodes, kRounds, stops, badStops, watch);
    runner.join();
    EXPECT_EQ(runs.load(), kRounds);
    EXPECT_EQ(stops.load(), kRounds);
}

// After the race the controller is left as after any stop: the next run delivers.
TEST_P(SweptRace, ARunAfterTheRaceDeliversItsFirstResult)
{
    kvx::test::HangWatch watch("DEVICE_Run and DEVICE_Stop from two threads, then a run");
    std::atomic<int> runs {0}, stops {0};
    std::vector<int> badRuns, badStops;
    std::thread runner([&] { loop("DEVICE_Run", &DEVICE_Run, kRunCodes, kRounds, runs, badRuns, watch); });
    loop("DEVICE_Stop", &DEVICE_Stop, kStopCodes, kRounds, stops, badStops, watch);
    runner.join();
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    // Until the first result comes (a sweep that never delivers ends at the test's time-out).
    bool ready = false;
    while (!ready)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

TEST_P(SweptRace, DisconnectEndsBothLoops)
{
    kvx::test::HangWatch watch("DEVICE_Disconnect while runs and stops come from two threads");
    std::atomic<int> runs {0}, stops {0};
    std::vector<int> badRuns, badStops;
    std::thread runner([&] { loop("DEVICE_Run", &DEVICE_Run, kRunCodes, 0, runs, badRuns, watch); });
    std::thread stopper([&] { loop("DEVICE_Stop", &DEVICE_Stop, kStopCodes, 0, stops, badStops, watch); });
    // Once both loops are well under way.
    while (runs.load() < 20 || stops.load() < 20)
        std::this_thread::yield();
    EXPECT_EQ(DEVICE_Disconnect(), noError);
    watch.Tick();
    runner.join();
    stopper.join();
}

INSTANTIATE_TEST_SUITE_P(Instruments, SweptRace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Emulated300" : "Simulation");
                         });

}  // namespace
