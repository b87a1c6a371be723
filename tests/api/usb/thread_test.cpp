// The controller from several threads at once: every exchange is one unit (the capture
// mutex), and the data endpoint runs alongside the command exchanges.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/frames/Producer.hpp"
#include "tests/api/usb/usb_test_util.hpp"

namespace {

using KVX_API::RegisterPair;

class UsbThreads : public kvx::test::UsbFixture {};

TEST_F(UsbThreads, ConcurrentExchangesNeverInterleave)
{
    auto& c = connected(kvx::test::cfg500());
    ASSERT_TRUE(startStream());
    std::atomic<bool> stop {false};
    std::atomic<int> blocks {0};
    std::thread data([&] {
        auto* dev = c.UsbDevice();
        std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
        kvx::usb::Overlapped ov;
        while (!stop) {
            std::size_t got = 0;
            if (dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov) &&
                dev->waitOverlapped(dev->dataIn(), ov, 1000) && dev->finishOverlapped(dev->dataIn(), ov, got) &&
                got == buf.size())
                ++blocks;
        }
    });
    std::atomic<int> mismatches {0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            const std::uint32_t reg = 0x100u + static_cast<std::uint32_t>(t);
            for (std::uint32_t i = 1; i <= 150; ++i) {
                const RegisterPair w {reg, i};
                RegisterPair r {reg, 0};
                if (!c.WriteRegisters(&w, 1) || !c.ReadRegisters(&r, 1) || r.value != i)
                    ++mismatches;
            }
        });
    for (auto& w : workers)
        w.join();
    // On a busy machine the exchanges can all finish before the stream delivers; the stream
    // must still deliver while the controller is shared.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (blocks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    data.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(blocks.load(), 0);
}

TEST_F(UsbThreads, RemovalWhileStreamingEndsTheStreamWithDisconnect)
{
    auto& c = connected(kvx::test::cfg500());
    ASSERT_TRUE(startStream());
    std::atomic<bool> failed {false};
    std::atomic<int> blocks {0};
    std::thread data([&] {
        auto* dev = c.UsbDevice();
        std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
        kvx::usb::Overlapped ov;
        while (!failed) {
            std::size_t got = 0;
            if (!dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov) ||
                !dev->waitOverlapped(dev->dataIn(), ov, 1000) || !dev->finishOverlapped(dev->dataIn(), ov, got))
                failed = true;
            else
                ++blocks;
        }
    });
    while (blocks.load() < 3)
        std::this_thread::yield();
    inst().remove();
    data.join();
    EXPECT_TRUE(KVX_API::Producer::IsDisconnected());
    EXPECT_EQ(KVX_API::Producer::DisconnectCode(), 3101);
    EXPECT_FALSE(c.Disconnect());
}

// The host's calls go before the stream's next frame, as on an instrument that serves its
// command endpoint beside its data: a reader taking transfers back to back on another
// thread never holds them off for a whole transfer (on several cores it would hold them off
// for as long as it streams). Each look the host takes at the sample count is taken while
// the reader is inside a transfer, one new transfer a look at every place in it: the reader
// has made a frame with more to come and goes on only once the look waits for the
// instrument. The look must then land inside that transfer, whatever the scheduler does.
TEST_F(UsbThreads, HostCallsGoBeforeTheStreamsNextFrame)
{
    auto& c = connected(kvx::test::cfg500());
    ASSERT_TRUE(startStream());
    auto* dev = c.UsbDevice();
    constexpr std::size_t kTransferFrames = 16;
    constexpr std::uint64_t kTransferSamples = kTransferFrames * kvx::emu::kFrameSamples;
    constexpr int kLooks = 3 * (kTransferFrames - 1);
    std::atomic<bool> done {false};
    std::atomic<bool> failed {false};
    std::atomic<int> transfers {0};
    // The look asked for: after which frame of a transfer begun after which count of them.
    std::atomic<int> place {-1};
    std::atomic<int> after {0};
    std::atomic<bool> inside {false};
    inst().setFrameMadeHook([&](std::size_t frame, std::size_t frames) {
        if (frames != kTransferFrames || static_cast<int>(frame) != place.load() || transfers.load() <= after.load())
            return;
        place = -1;
        inside = true;
        while (!inst().hostWaiting())
            std::this_thread::yield();
    });
    const std::uint64_t start = inst().samplesMade();
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(kTransferFrames * kvx::emu::kFrameBytes);
        while (!done) {
            std::size_t n = buf.size();
            if (!dev->transfer(dev->dataIn(), buf.data(), n) || n != buf.size()) {
                failed = true;
                break;
            }
            ++transfers;
        }
    });
    int landed = 0;
    for (int look = 0; look < kLooks && !failed; ++look) {
        inside = false;
        after = transfers.load();
        place = look % static_cast<int>(kTransferFrames - 1);
        while (!inside.load() && !failed.load())
            std::this_thread::yield();
        if (inside.load() && (inst().samplesMade() - start) % kTransferSamples != 0)
            ++landed;
    }
    done = true;
    reader.join();
    inst().setFrameMadeHook(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(landed, kLooks) << "a look waited for the end of a transfer";
}

}  // namespace
