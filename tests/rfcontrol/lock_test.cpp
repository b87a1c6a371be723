// The recursive lock of the RF control across threads: a burst made under the lock
// (or a scoped transaction) reaches the instrument whole, whatever other threads write.
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;
using KVX_API::RFControl;

class RfLock : public RfFixture {};

TEST_F(RfLock, RecursiveLockHeldByOneThreadKeepsItsBurstWhole)
{
    auto& rf = make(1);
    std::atomic<bool> holding {false};
    std::thread owner([&] {
        std::lock_guard<std::recursive_mutex> outer(rf.HardwareLock());
        std::lock_guard<std::recursive_mutex> inner(rf.HardwareLock());  // recursive on this thread
        rf.openTransaction();
        holding = true;
        for (std::uint32_t i = 0; i < 50; ++i) {
            rf.writeRegister(0x300, i);
            if (i == 25)
                rf.PauseMicroseconds(100);  // nested operations take the lock again
        }
        rf.closeTransaction();
    });
    while (!holding)
        std::this_thread::yield();
    // Waits for the owner; it must not land inside the owner's open transaction.
    rf.writeRegister(0x301, 0xBEEF);
    owner.join();

    const auto packets = writePackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 51u);
    for (const Pair& p : packets[0])
        EXPECT_NE(p.first, 0x301u);
    EXPECT_EQ(packets[1], (Packet {{0x301, 0xBEEF}}));
}

TEST_F(RfLock, ScopedTransactionsUnderContentionKeepEachBurstWhole)
{
    auto& rf = make(1);
    constexpr int kThreads = 4, kBursts = 15, kWrites = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&rf, t] {
            for (int b = 0; b < kBursts; ++b) {
                RFControl::ScopedTransaction burst(rf);
                for (int w = 0; w < kWrites; ++w)
                    rf.writeRegister(0x310 + static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(w));
                rf.spiWriteRegisterQueue(6, 0x40, {static_cast<std::uint32_t>(t) << 16});
            }
        });
    }
    for (auto& th : threads)
        th.join();

    const auto packets = writePackets();
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kThreads * kBursts));
    for (const Packet& p : packets) {
        ASSERT_EQ(p.size(), static_cast<std::size_t>(kWrites + 2));
        const std::uint32_t owner = p[0].first;
        for (int w = 0; w < kWrites; ++w)
            EXPECT_EQ(p[static_cast<std::size_t>(w)], (Pair {owner, static_cast<std::uint16_t>(w)}));
        EXPECT_EQ(p[kWrites], (Pair {0x10F5, 0x0601}));
        EXPECT_EQ(p[kWrites + 1].first, owner - 0x310);
    }
    EXPECT_FALSE(rf.IsTransactionOpen());
}

// The auxiliary monitor and API threads read the bridge temperature sensor and the
// monitor ADCs at once: the sensor's per-channel cache stays consistent.
TEST_F(RfLock, TemperatureSensorAndMonitorADCsReadFromTwoThreads)
{
    auto& rf = make(1, 6);
    KVX_API::iTempSense* sensor = rf.GetTempSensor();
    KVX_API::iADC* adcs[2] = {rf.GetMonitorADC1(), rf.GetMonitorADC2()};
    ASSERT_NE(sensor, nullptr);
    ASSERT_TRUE(adcs[0] && adcs[1]);
    std::atomic<int> wrong {0};
    auto reader = [&](int t) {
        for (int i = 0; i < 30; ++i) {
            double c = 0.0;
            if (!sensor->GetTemperature(static_cast<std::uint32_t>(i % 5), &c) || std::fabs(c - 25.0) > 0.01)
                ++wrong;
            adcs[t]->ReadChannel(static_cast<std::uint32_t>(i % 10));
        }
    };
    std::thread first(reader, 0), second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(rf.IsTransactionOpen());
}

}  // namespace
