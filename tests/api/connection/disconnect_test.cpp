// Disconnect and device loss while another thread waits for IQ data.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/iq_consumer_interface.hpp"
#include "tests/api/connection/test_backend.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;

class Disconnect : public kvx::conntest::ConnFixture {
protected:
    // Starts a reader that waits (long) for IQ data and returns once it holds the gate.
    std::future<Status> startReader(cDataManager& dm)
    {
        auto f = std::async(std::launch::async, [&dm] {
            bool ready = true;
            const Status st = dm.WaitForIQDataReady(600000, &ready);
            EXPECT_FALSE(ready);
            return st;
        });
        while (!dm.IQWaitGateHeld())
            std::this_thread::yield();
        return f;
    }
};

TEST_F(Disconnect, WaitingReaderGets303AndLaterReadsToo)
{
    auto& dm = make({});
    ASSERT_EQ(dm.Connect(0, true), 0);
    auto reader = startReader(dm);
    bool ready = true;
    EXPECT_EQ(dm.WaitForIQDataReady(0, &ready), 303) << "a second reader while the gate is held";
    EXPECT_EQ(dm.Disconnect(), 0) << "does not wait for the reader";
    EXPECT_EQ(reader.get(), 303);
    EXPECT_EQ(dm.WaitForIQDataReady(10, &ready), 303);
    IQHeader header {};
    EXPECT_EQ(dm.GetIQHeader(&header), 303);
}

TEST_F(Disconnect, ObjectDeletedRightAfterDisconnectWhileAReaderIsInside)
{
    auto& dm = make({});
    ASSERT_EQ(dm.Connect(0, true), 0);
    auto reader = startReader(dm);
    // As the export does: disconnect, then delete at once. The reader must be out first.
    EXPECT_EQ(dm.Disconnect(), 0);
    cDataManager::SetInstance(nullptr);
    dm_.reset();
    EXPECT_EQ(reader.get(), 303);
}

TEST_F(Disconnect, VnaWaitEndsWith303TooAndShutsOutIQReaders)
{
    auto& dm = make({});
    ASSERT_EQ(dm.Connect(0, true), 0);
    auto reader = std::async(std::launch::async, [&dm] {
        bool ready = true;
        return dm.WaitForVNADataReady(600000, &ready);
    });
    while (!dm.IQWaitGateHeld())
        std::this_thread::yield();
    bool ready = true;
    EXPECT_EQ(dm.WaitForIQDataReady(0, &ready), 303) << "one gate for both waits";
    EXPECT_EQ(dm.Disconnect(), 0);
    cDataManager::SetInstance(nullptr);
    dm_.reset();
    EXPECT_EQ(reader.get(), 303);
}

TEST_F(Disconnect, DeviceLossDuringARunReachesTheWaitingClient)
{
    auto& dm = make({});
    ASSERT_EQ(dm.Connect(0, true), 0);
    // The run's data never come, so the client is still waiting when the device goes.
    inst().stallRuns(1);
    ASSERT_EQ(dm.Run(0), 0);
    auto reader = startReader(dm);
    inst().remove();
    EXPECT_EQ(reader.get(), 3101);
    dm.Disconnect();
}

TEST_F(Disconnect, SimulationWaitTimesOutWithoutData)
{
    cDataManager sim(nullptr);
    bool ready = true;
    EXPECT_EQ(sim.WaitForIQDataReady(20, &ready), 0);
    EXPECT_FALSE(ready);
}

}  // namespace
