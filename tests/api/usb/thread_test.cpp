// The controller from several threads at once: every exchange is one unit (the capture
// mutex), and the data endpoint runs alongside the command exchanges.
#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
