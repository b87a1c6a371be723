// The consumer base: the FrameDescriptor gate, frame demand with its reset, the ready flag.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/framework/Consumer.hpp"

namespace {

using namespace KVX_API;

// Stands in for a real consumer: it ignores frames and records each reset with its force flag.
class CountingConsumer : public Consumer {
public:
    using Consumer::Consumer;
    void CopyFrame(const std::uint8_t*) override {}
    void Reset(bool force) override
    {
        resets.push_back(force);
        // Reading the demand inside the reset shows which value was in place at that moment; -1
        // means that no reset has run.
        seenDemandAtReset = framesRequired_.load();
    }
    bool IsActive() override { return true; }
    std::vector<bool> resets;
    int seenDemandAtReset = -1;
};

std::vector<std::uint8_t> frameWithDescriptor(std::uint16_t fd)
{
    // The frame is zeroed apart from the descriptor in its footer.
    std::vector<std::uint8_t> f(kFrameBytes);
    FooterOf(f.data())->frameDescriptor = fd;
    return f;
}

TEST(Consumer, ConstructionClearsDeliveryModeAndCancelWait)
{
    ConsumerContext ctx;
    // Both fields get values other than the expected ones first, so the checks below prove that
    // the constructor wrote them.
    ctx.deliveryMode = ConsumerContext::kReplayClientPaced;
    ctx.cancelWait = true;
    CountingConsumer c(&ctx);
    EXPECT_EQ(ctx.deliveryMode.load(), ConsumerContext::kLive);
    EXPECT_FALSE(ctx.cancelWait.load());
    EXPECT_TRUE(c.IsReady());  // the producer clears it when it starts
    EXPECT_EQ(c.GetStatus(), 0);
    EXPECT_EQ(c.GetFramesRequired(), 0);
}

TEST(Consumer, FrameDescriptorGate)
{
    ConsumerContext ctx;
    CountingConsumer c(&ctx);
    // Set after construction, so the gate has to compare with the context's present value.
    ctx.frameDescriptor = 17;
    struct Case {
        std::uint16_t fd;
        bool check;
        bool accepted;
    };
    // With the check on only 17 passes, and 65535 is no wildcard; with it off any of these
    // descriptors passes.
    const Case cases[] = {
        {17, true, true}, {18, true, false}, {65535, true, false}, {18, false, true}, {65535, false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fd);
        c.SetFrameIdCheck(k.check);
        EXPECT_EQ(c.ValidateFrameHeader(frameWithDescriptor(k.fd).data()), k.accepted);
    }
    // The last case left the check off.
    c.SetFrameIdCheck(true);
    EXPECT_FALSE(c.ValidateFrameHeader(nullptr));
}

TEST(Consumer, ChangedDemandResetsBeforeItIsVisible)
{
    ConsumerContext ctx;
    CountingConsumer c(&ctx);
    c.SetFramesRequired(5);
    ASSERT_EQ(c.resets, std::vector<bool> {true});
    EXPECT_EQ(c.seenDemandAtReset, 0);  // the reset ran while the old demand was in place
    EXPECT_EQ(c.GetFramesRequired(), 5);
    c.SetFramesRequired(5);  // same value: no reset
    EXPECT_EQ(c.resets.size(), 1u);
    // Going back to zero is a change like any other and resets too.
    c.SetFramesRequired(0);
    EXPECT_EQ(c.resets.size(), 2u);
}

TEST(Consumer, WaitReadyConsumesTheFlag)
{
    ConsumerContext ctx;
    CountingConsumer c(&ctx);
    EXPECT_TRUE(c.WaitReady(0));  // initially set; taken
    EXPECT_FALSE(c.IsReady());
    EXPECT_FALSE(c.WaitReady(0));  // no wait, nothing to take
    EXPECT_FALSE(c.WaitReady(5));  // times out
    // A signal is kept as a flag, so clearing it before the wait discards it.
    c.SignalReady();
    c.ClearReady();
    EXPECT_FALSE(c.WaitReady(0));
}

TEST(Consumer, WaitReadyWakesOnSignalFromAnotherThread)
{
    ConsumerContext ctx;
    CountingConsumer c(&ctx);
    // The flag is set from construction; without this the wait would succeed without the thread's
    // signal. The signal may come before the wait begins, as the flag holds it until taken.
    c.ClearReady();
    std::thread t([&] { c.SignalReady(); });
    EXPECT_TRUE(c.WaitReady(20000));
    t.join();
    EXPECT_FALSE(c.IsReady());
}

TEST(Consumer, StatusEndsAWaitEarly)
{
    ConsumerContext ctx;
    CountingConsumer c(&ctx);
    // A flag still set would make the wait return true whatever the status.
    c.ClearReady();
    std::thread t([&] { c.SetStatus(3102); });
    EXPECT_FALSE(c.WaitReady(20000));  // woken by the status, not ready
    t.join();
    EXPECT_EQ(c.GetStatus(), 3102);
}

}  // namespace
