// The producer over the emulated instrument's data endpoint, through the USB controller:
// numbered frames in order to every consumer, skipped short transfers, the disconnect
// codes of a script of transfer failures, and start/stop/disconnect cycles.
#include <atomic>
#include <thread>

#include "emulator/EmulatedInstrument.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/USBFrameSource.hpp"
#include "tests/api/frames/frames_test_util.hpp"
#include "kvx_status.h"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;
using kvx::test::FaultyBackend;
using kvx::test::FaultyDevice;
using kvx::test::TestConsumer;
using kvx::test::TestHost;

// Global because the callback is a plain function pointer and can carry no state; TearDown sets it
// back to 0.
std::atomic<int> gCallbackCalls {0};
// Returning true tells the producer to give up the block it is stuck on and go on with the next.
bool giveUp()
{
    ++gCallbackCalls;
    return true;
}

class UsbStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the fault-injecting backend wraps the backend current once the
        // emulator stands, and it must be installed before the controller is built, so that the
        // controller's device is the one dev_ can script.
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        // With a ramp, each frame's first sample can be computed from its frame number.
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Ramp;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        backend_ = std::make_shared<FaultyBackend>(kvx::usb::currentBackend());
        scoped_ = std::make_unique<kvx::usb::ScopedBackend>(backend_);
        ctl_ = std::make_unique<cUSBController>(nullptr, &params_);
        dev_ = backend_->last;
        ASSERT_EQ(ctl_->Connect(0), 0);
        producer().SetHost(&host_);
        // One wait is one slice, so a scripted time-out (answered at once) counts one failed
        // wait; real waits keep the full time-out, so a slow host is no stall.
        producer().SetUsbWaitTimeout(4000, 4000);
        // TransferFailuresDisconnectWithTheirCode calls SetUp repeatedly, so consumers of an
        // earlier round are dropped here, after TearDown has destroyed the controller that knew
        // them.
        consumers_.clear();
        for (int i = 0; i < 6; ++i) {
            consumers_.push_back(std::make_unique<TestConsumer>());
            producer().RegisterConsumer(consumers_.back().get());
        }
    }
    // Undoes SetUp in reverse. Disconnect joins the producer thread first, so nothing still
    // delivers to the consumers or uses the backend when they go.
    void TearDown() override
    {
        ctl_->Disconnect();
        ctl_.reset();
        scoped_.reset();
        emu_.reset();
        gCallbackCalls = 0;
    }
    Producer& producer() { return *ctl_->GetProducer(); }
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    // Counts are totals since the consumer was made, not since the call, so callers add to an
    // earlier Count(). It fails at the first consumer that times out, so it suits only tests where
    // all six take frames.
    bool allGot(std::size_t n)
    {
        for (auto& c : consumers_)
            if (!c->WaitFrames(n))
                return false;
        return true;
    }
    // Polls for up to 20 seconds, then reads the state once more, so a thread ending right at the
    // deadline still counts as ended.
    bool threadEnds()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (producer().ThreadRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !producer().ThreadRunning();
    }
    // The expected ids of a gapless stream: consecutive(16, 3) gives 16, 17, 18.
    static std::vector<std::uint32_t> consecutive(std::uint32_t from, std::size_t n)
    {
        std::vector<std::uint32_t> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = from + static_cast<std::uint32_t>(i);
        return v;
    }

    kvx::test::ScopedRoot root_;
    StreamingParameters params_;
    TestHost host_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<FaultyBackend> backend_;
    std::unique_ptr<kvx::usb::ScopedBackend> scoped_;
    std::unique_ptr<cUSBController> ctl_;
    // Not owned; SetUp points it at the device of each new controller.
    FaultyDevice* dev_ = nullptr;
    std::vector<std::unique_ptr<TestConsumer>> consumers_;
};

TEST_F(UsbStream, NumberedFramesReachEveryConsumerInOrder)
{
    consumers_[3]->SetFramesRequired(0);  // wants nothing
    consumers_[4]->limit_ = 5;  // its buffer is full after 5 frames
    consumers_[5]->SetStatus(7);  // unhealthy
    ASSERT_TRUE(ctl_->Run());
    // Past the end of the ring of 64 transfers (1,024 frames) and round again.
    for (int i : {0, 1, 2})
        ASSERT_TRUE(consumers_[i]->WaitFrames(1024 + 40));
    ASSERT_TRUE(ctl_->Stop());
    EXPECT_FALSE(ctl_->Disconnect());  // joins the thread: every consumer has the last block
    // How many frames arrive before the stop varies, so the expected list takes its length from
    // what came; the wait above ensures at least 1,064.
    const auto ids = consumers_[0]->Ids();
    EXPECT_EQ(ids, consecutive(0, ids.size()));
    EXPECT_EQ(consumers_[1]->Ids(), consumers_[0]->Ids());
    EXPECT_EQ(consumers_[2]->Ids(), consumers_[0]->Ids());
    // The samples are the emulator's ramp, handed over in place.
    for (const auto& s : consumers_[0]->Seen())
        ASSERT_EQ(static_cast<std::uint16_t>(s.firstSample), static_cast<std::uint16_t>(s.id * 8178u));
    EXPECT_EQ(consumers_[3]->Count(), 0u);
    EXPECT_EQ(consumers_[4]->Ids(), consecutive(0, 5));
    EXPECT_EQ(consumers_[5]->Count(), 0u);
    EXPECT_EQ(host_.context.deliveryMode.load(), ConsumerContext::kLive);
    // Consumer 5 is left out, as its status 7 was set by the test. A full consumer or one that
    // wants nothing is no error.
    for (int i : {0, 1, 2, 3, 4})
        EXPECT_EQ(consumers_[i]->GetStatus(), 0);
    EXPECT_GE(consumers_[0]->resets_.load(), 1);
}

TEST_F(UsbStream, ShortTransferIsSkippedAndRestarted)
{
    // Must be armed before Run, so that it hits the very first transfer.
    inst().shortNextDataTransfer();
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(allGot(100));
    // The first transfer (frames 0 to 15) delivered one byte short: not dispatched.
    const auto ids = consumers_[0]->Ids();
    EXPECT_EQ(ids.front(), 16u);
    // No further gap: the short transfer costs its own 16 frames and the stream goes on from 16.
    EXPECT_EQ(ids, consecutive(16, ids.size()));
    EXPECT_FALSE(Producer::IsDisconnected());
}

// One scripted failure and the code it must give both to each consumer and to Producer. The
// injections capture nothing, so they convert to plain function pointers.
struct FaultCase {
    const char* name;
    void (*inject)(FaultyDevice&);
    std::int32_t code;
};

TEST_F(UsbStream, TransferFailuresDisconnectWithTheirCode)
{
    const FaultCase cases[] = {
        {"ten failed waits", [](FaultyDevice& d) { d.stalled = true; }, errorDisconnectedTimeoutWaitingForADcData},
        {"restart fails", [](FaultyDevice& d) { d.failBegins = 1; }, errorDisconnectedIOBeginTransfer},
        {"collect fails", [](FaultyDevice& d) { d.failFinishes = 1; }, errorDisconnectedIOFinishTransfer},
        {"device removed", [](FaultyDevice& d) { d.announceRemoval(); }, errorDisconnectedDeviceRemoved},
        // Only the failed transfers tell: they name the removal, not an I/O error.
        {"removed without a notice", [](FaultyDevice& d) { d.silentRemoval = true; }, errorDisconnectedDeviceRemoved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure ends the producer thread, so each case gets a fresh emulator and controller.
        // Calling TearDown first keeps the calls paired with the SetUp and TearDown the framework
        // makes itself.
        TearDown();
        SetUp();
        ASSERT_TRUE(ctl_->Run());
        ASSERT_TRUE(allGot(64));
        c.inject(*dev_);
        // Both removal cases also take the emulated instrument away, after the device has been
        // told how to report it.
        if (c.code == errorDisconnectedDeviceRemoved)
            inst().remove();
        for (auto& consumer : consumers_) {
            ASSERT_TRUE(consumer->WaitStatus());
            EXPECT_EQ(consumer->GetStatus(), c.code);
        }
        // The thread must end by itself here; nobody called Stop or Disconnect.
        EXPECT_TRUE(threadEnds());
        EXPECT_TRUE(Producer::IsDisconnected());
        EXPECT_EQ(Producer::DisconnectCode(), c.code);
    }
}

TEST_F(UsbStream, NineFailedWaitsAreTolerated)
{
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(allGot(16));
    // One below kMaxFailedWaits, which is 10. Each scripted time-out counts as one failed wait
    // because of the equal wait times set in SetUp.
    dev_->failWaits = 9;
    const std::size_t before = consumers_[0]->Count();
    ASSERT_TRUE(allGot(before + 64));
    EXPECT_FALSE(Producer::IsDisconnected());
    EXPECT_EQ(consumers_[0]->GetStatus(), 0);
    const auto ids = consumers_[0]->Ids();
    // Consecutive ids from 0 show that the block was only late: failed waits below the limit drop
    // no frames.
    EXPECT_EQ(ids, consecutive(0, ids.size()));
}

TEST_F(UsbStream, ClientCallbackSkipsStalledBlocksAtMostEightTimes)
{
    producer().SetDataTransferEventCallback(&giveUp);
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(allGot(16));
    // Every wait fails from here on. Eight blocks are given up through the callback; after that it
    // is no longer asked, and the next block runs into the limit of ten failed waits.
    dev_->stalled = true;
    ASSERT_TRUE(consumers_[0]->WaitStatus());
    EXPECT_EQ(consumers_[0]->GetStatus(), errorDisconnectedTimeoutWaitingForADcData);
    // Each stalled block asks once (after its first failed wait); eight are given up.
    EXPECT_EQ(gCallbackCalls.load(), 8);
}

TEST_F(UsbStream, ClientCallbackTurnsAFailedRestartIntoASkippedBlock)
{
    producer().SetDataTransferEventCallback(&giveUp);
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(allGot(16));
    // The same fault as the "restart fails" case, which disconnects when no callback is set.
    dev_->failBegins = 1;
    const std::size_t before = consumers_[0]->Count();
    // 64 frames are four blocks more, enough to show that the stream goes on after the skipped
    // one.
    ASSERT_TRUE(allGot(before + 64));
    EXPECT_EQ(gCallbackCalls.load(), 1);
    EXPECT_FALSE(Producer::IsDisconnected());
    EXPECT_EQ(consumers_[0]->GetStatus(), 0);
}

TEST_F(UsbStream, CancelledTransferIsAnEmptyBlockNotADisconnect)
{
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(allGot(16));
    dev_->cancelFinishes = 1;
    const std::size_t before = consumers_[0]->Count();
    ASSERT_TRUE(allGot(before + 64));
    // The script was used up, so the checks below really cover a cancelled transfer.
    EXPECT_EQ(dev_->cancelFinishes.load(), 0);
    EXPECT_FALSE(Producer::IsDisconnected());
    EXPECT_EQ(consumers_[0]->GetStatus(), 0);
    // The cancelled block's 16 frames are missing; the rest keep their order.
    const auto ids = consumers_[0]->Ids();
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        ASSERT_LT(ids[i - 1], ids[i]);
        if (ids[i] != ids[i - 1] + 1) {
            ++gaps;
            // Sixteen missing frames make a step of 17: if 48 to 63 are lost, 64 follows 47.
            EXPECT_EQ(ids[i] - ids[i - 1], 17u);
        }
    }
    EXPECT_EQ(gaps, 1u);
}

TEST_F(UsbStream, StartStopAndDisconnectCycles)
{
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int run = 0; run < 3; ++run) {
            const std::size_t before = consumers_[0]->Count();
            ASSERT_TRUE(ctl_->Run());
            // 20 frames don't fit into one block of 16, so each run must deliver at least two.
            ASSERT_TRUE(allGot(before + 20));
            ASSERT_TRUE(ctl_->Stop());
            EXPECT_FALSE(producer().IsRunning());
            for (auto& c : consumers_)
                EXPECT_EQ(c->GetStatus(), 0);
            EXPECT_TRUE(producer().ThreadRunning());  // the thread idles while stopped
        }
        EXPECT_FALSE(ctl_->Disconnect());
        EXPECT_FALSE(producer().ThreadRunning());
        // Connects again for the next cycle with the same controller and registered consumers.
        ASSERT_EQ(ctl_->Connect(0), 0);
    }
    // Between runs nothing is lost or repeated: the frames stay in order.
    const auto ids = consumers_[0]->Ids();
    // Strictly rising ids across runs and reconnects: the frame numbers never start over.
    for (std::size_t i = 1; i < ids.size(); ++i)
        ASSERT_LT(ids[i - 1], ids[i]);
}

TEST_F(UsbStream, DisconnectWhileStreamingAndRemovalWhileStopped)
{
    // Our own disconnect aborts the transfers the thread waits for: never a device failure.
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_TRUE(ctl_->Run());
        ASSERT_TRUE(allGot(consumers_[0]->Count() + 32));
        // Disconnect reports success as false, while Run and Stop report it as true and Connect as
        // 0.
        EXPECT_FALSE(ctl_->Disconnect());  // without Stop
        EXPECT_FALSE(producer().ThreadRunning());
        for (auto& c : consumers_)
            ASSERT_EQ(c->GetStatus(), 0) << "cycle " << cycle;
        EXPECT_FALSE(Producer::IsDisconnected());
        ASSERT_EQ(ctl_->Connect(0), 0);
    }
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(ctl_->Stop());
    // The thread is idle with the instrument stopped, yet it must still notice the removal, tell
    // every consumer and end.
    inst().remove();
    for (auto& c : consumers_) {
        ASSERT_TRUE(c->WaitStatus());
        EXPECT_EQ(c->GetStatus(), errorDisconnectedDeviceRemoved);
    }
    EXPECT_TRUE(threadEnds());
}

// Needs no fixture: the block is built without a device, so only its sizes and its idle behaviour
// are checked.
TEST(UsbFrameSourceShape, SixtyFourTransfersOfSixteenFrames)
{
    EXPECT_EQ(USBFrameSource::kMaxFailedWaits, 10);
    EXPECT_EQ(kTransfersInFlight * kTransferBytes, 64u * 262144u);
    USBFrame block(nullptr, nullptr);
    // The sizes fit together: 16 frames with a stride of 16384 bytes fill the 262144 bytes of one
    // transfer.
    EXPECT_EQ(block.FrameCount(), 16u);
    EXPECT_EQ(block.Stride(), 16384u);
    EXPECT_EQ(block.Length(), 262144u);
    // Starts nonzero, so the 0 below must have been written by FinishTransfer.
    std::uint32_t n = 7;
    EXPECT_TRUE(block.FinishTransfer(&n));  // nothing pending
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(block.WaitForTransfer());
    // Starting a transfer fails without a device, whereas waiting for or finishing one that was
    // never begun succeeds.
    EXPECT_FALSE(block.BeginTransfer());
}

}  // namespace
