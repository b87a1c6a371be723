// FrameDescriptor transactions: the id sequence, failed setters, and what the instrument
// sees around a data-altering setter.
#include <gtest/gtest.h>

#include "common/chw.hpp"
#include "api/connection/FrameDescriptorTransaction.hpp"
#include "tests/api/connection/test_backend.hpp"

namespace {

using namespace KVX_API;
using kvx::conntest::events;

// Only the descriptor writes matter here.
class IdHW : public cHW {
public:
    explicit IdHW(DataManagerBase& dm) : cHW(dm) {}
    RFControlBase* GetRFControl() override { return nullptr; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return nullptr; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return nullptr; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return nullptr; }
    void SetFrameDescriptor(std::uint16_t id) override { ids.push_back(id); }
    std::vector<std::uint16_t> ids;
};

// A record of its own told to a context of its own, over a back-end that keeps the ids.
class FrameDescriptorTransaction : public ::testing::Test {
protected:
    FrameDescriptorTransaction() { rec.context = &ctx; }
    kvx::test::ScopedRoot root;
    cDataManager dm {nullptr};
    IdHW hw {dm};
    ConsumerContext ctx;
    FrameDescriptorTransactionRecord rec;
};

TEST_F(FrameDescriptorTransaction, IdsWrapAndFailedSettersStillMoveOn)
{
    EXPECT_EQ(RunFrameDescriptorTransaction(rec, hw, [] { return 0; }), 0);
    EXPECT_EQ(ctx.frameDescriptor.load(), 1) << "the first id is 1";

    rec.counter = 65533;
    int runs = 0;
    EXPECT_EQ(RunFrameDescriptorTransaction(rec, hw,
                                            [&] {
                                                ++runs;
                                                return 0;
                                            }),
              0);
    EXPECT_EQ(ctx.frameDescriptor.load(), 65534);
    EXPECT_EQ(RunFrameDescriptorTransaction(rec, hw,
                                            [&] {
                                                ++runs;
                                                return 1205;
                                            }),
              1205);
    EXPECT_EQ(ctx.frameDescriptor.load(), 1) << "65534 is followed by 1; a failed setter still gets a new id";
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(hw.ids, (std::vector<std::uint16_t> {65535, 1, 65535, 65534, 65535, 1}));
}

// Each new id carries the scaling and IF of the settings its setter left, readable as soon
// as the consumers see the id; an id that shares a slot with an older one never reads the
// older's.
TEST_F(FrameDescriptorTransaction, EachIdRecordsTheScalingAndIFOfItsSettings)
{
    double gains = 2.5, digitalIF = 28e6;
    rec.frameScale = [&] { return FrameDescriptorTransactionRecord::FrameScale {gains, digitalIF}; };
    EXPECT_EQ(RunFrameDescriptorTransaction(rec, hw, [&] {
                  gains = 0.5;
                  digitalIF = 10e6;
                  return 0;
              }),
              0);
    EXPECT_DOUBLE_EQ(ctx.frameScales.Of(ctx.frameDescriptor.load(), -1.0), 0.5) << "the setter's settings";
    EXPECT_DOUBLE_EQ(ctx.frameScales.DigitalIFOf(ctx.frameDescriptor.load(), -1.0), 10e6);
    EXPECT_EQ(ctx.frameScales.Of(2, -1.0), -1.0) << "no id 2 yet";
    EXPECT_EQ(ctx.frameScales.DigitalIFOf(2, -1.0), -1.0);
    rec.counter = static_cast<std::uint16_t>(FrameScales::kSlots);
    digitalIF = 0.0;
    EXPECT_EQ(RunFrameDescriptorTransaction(rec, hw, [] { return 0; }), 0);
    EXPECT_EQ(ctx.frameDescriptor.load(), FrameScales::kSlots + 1);
    EXPECT_EQ(ctx.frameScales.Of(1, -1.0), -1.0) << "id 1's slot now holds a newer id";
    EXPECT_EQ(ctx.frameScales.DigitalIFOf(1, -1.0), -1.0);
    EXPECT_DOUBLE_EQ(ctx.frameScales.Of(FrameScales::kSlots + 1, -1.0), 0.5);
    EXPECT_EQ(ctx.frameScales.DigitalIFOf(FrameScales::kSlots + 1, -1.0), -1.0) << "an IF of 0 is none";
}

class TransactionOnInstrument : public kvx::conntest::ConnFixture {};

TEST_F(TransactionOnInstrument, InstrumentSeesChangingBeforeAndNewIdAfterEverySetter)
{
    auto& dm = make({});
    ASSERT_EQ(dm.Connect(0, true), 0);
    dm.TransactionRecord().counter = 65533;
    inst().clearWriteLog();
    kvx::conntest::clearEvents();

    EXPECT_EQ(dm.SetCenterFreq(2.0e9, false, 28e6), 0);
    EXPECT_EQ(dm.SetReferenceLevel(-10.0), 0);
    EXPECT_EQ(dm.SetCenterFreq(-1.0, false, 28e6), 302);

    EXPECT_EQ(events(),
              (std::vector<std::string> {"FD 65535", "SetCenterFreq 2000000000", "FD 65534", "FD 65535",
                                         "SetReferenceLevel", "FD 1", "FD 65535", "SetCenterFreq -1", "FD 2"}));
    // On the wire: the descriptor register reads 65535 before the setter's register write
    // and the new id after it.
    std::vector<std::uint16_t> seen;
    for (const auto& [addr, value] : inst().writeLog()) {
        if (addr == kvx::conntest::kFrameDescriptorRegister)
            seen.push_back(value);
        else if (addr == kvx::conntest::kSetterMarkRegister)
            seen.push_back(0);
    }
    EXPECT_EQ(seen, (std::vector<std::uint16_t> {65535, 0, 65534, 65535, 1, 65535, 0, 2}));
    EXPECT_EQ(dm.Context().frameDescriptor.load(), 2);
}

}  // namespace
