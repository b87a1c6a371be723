// Chip drivers on a recording bus: no instrument, no RF control, only the family's
// register map. Expected words are packed here from the chips' bit positions.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "common/backend_factory.hpp"
#include "rfcontrol/boards/ChipSet.hpp"
#include "common/chip_field.hpp"
#include "rfcontrol/drivers/ADF4360Fields.hpp"
#include "rfcontrol/drivers/LO1_MAX2870.hpp"
#include "rfcontrol/drivers/LO2_ADF4360.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "common/scoped_transaction.hpp"

namespace kvx::rftest {
namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using Words = std::vector<std::uint32_t>;

// Builds an expected word by OR-ing each value, shifted to its start bit, onto the register
// number. Nothing is masked, so a value must fit its field or it spills into the next one. The
// register numbers 0 to 5 fit below bit 3, the lowest start used here.
std::uint32_t word(std::uint32_t reg, std::initializer_list<std::pair<std::uint32_t, int>> fields)
{
    std::uint32_t w = reg;
    for (const auto& [v, start] : fields)
        w |= v << start;
    return w;
}

// The integer part n and the fraction f go in register 0, their modulus m in register 1, so the
// tuned frequency follows from n + f/m times the 28 MHz that the tests pass to the driver.
std::uint32_t r0(std::uint32_t n, std::uint32_t f) { return word(0, {{n, 15}, {f, 3}}); }
std::uint32_t r1(std::uint32_t m) { return word(1, {{1, 29}, {1, 15}, {m, 3}}); }
std::uint32_t r2(std::uint32_t band) { return word(2, {{2, 29}, {4, 14}, {1, 13}, {band, 9}, {1, 8}, {1, 7}, {1, 6}}); }
std::uint32_t r3() { return word(3, {{1, 3}}); }
// Code is the output divider setting: the expected words pair 1 with an oscillator at twice the
// output and 0 with an undivided one.
std::uint32_t r4(std::uint32_t code, std::uint32_t highRange)
{
    return word(4, {{3, 29}, {2, 24}, {1, 23}, {code, 20}, {48, 12}, {highRange, 9}, {1, 8}, {2, 6}});
}
std::uint32_t r5() { return word(5, {{1, 24}, {1, 22}}); }

// Chip-select values that separate one synthesizer's words from the other's in the recorded
// events.
constexpr std::uint32_t kLO1 = 0x4, kLO2 = 0x8;

BusEvent spi(std::uint32_t cs, std::uint32_t w) { return {BusEvent::SpiWord, cs, w, {}}; }

// The 300 family's register map, made through the back-end's exported table.
class ChipDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on without a
        // register map.
        const KVX_API::BackendExports* e = KVX300API_GetBackendExports();
        ASSERT_NE(e, nullptr);
        map_.reset(KVX_API::CreateBackendObject<KVX_API::cControlRegisters>(e->controlRegistersLayout,
                                                                            e->constructControlRegisters));
        // The bus borrows the map. Since map_ is declared before bus_, it is destroyed after it
        // and outlives the pointer.
        bus_.map = map_.get();
        bus_.revision = 5;
    }

    std::unique_ptr<KVX_API::cControlRegisters> map_;
    RecordingBus bus_;
};

TEST_F(ChipDriver, MAX2870PowerUpAndTuningOnTheBus)
{
    KVX_API::LO1_MAX2870 lo1(bus_, 112e6, 28e6, 4);
    lo1.Initialize(nullptr);
    // Registers go out from 5 down to 0. The start-up tuning is 28 MHz x (142 + 2400/2800) = 4
    // GHz, halved by divider code 1 to the 2 GHz checked next.
    EXPECT_EQ(bus_.spiWords(kLO1), (Words {r5(), r4(1, 1), r3(), r2(14), r1(2800), r0(142, 2400)}));
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 2.0e9);

    // Only changed registers, then register 0; in the settling range a 1 ms wait that
    // follows everything queued, and register 0 once more.
    bus_.clear();
    lo1.SetLOFreq(5.0e9);
    // 28 MHz x (178 + 32/56) = 5 GHz, undivided. Registers 5 and 3 keep their contents and so are
    // missing from the list. The whole event list is compared, so the place of the wait counts as
    // well as the words.
    EXPECT_EQ(bus_.events,
              (std::vector<BusEvent> {spi(kLO1, r4(0, 1)),
                                      spi(kLO1, r2(12)),
                                      spi(kLO1, r1(56)),
                                      spi(kLO1, r0(178, 32)),
                                      {BusEvent::Sleep, 1, 0, {}},
                                      spi(kLO1, r0(178, 32))}));
    EXPECT_EQ(lo1.Field(KVX_API::max2870::VcoBand), 12u);
    EXPECT_EQ(lo1.Field(KVX_API::max2870::M), 56u);

    bus_.clear();
    // With modulus 56 one fraction step is 28 MHz / 56 = 500 kHz, so the fraction moves from 32 to
    // 33 and registers 1, 2 and 4 stay as they were.
    lo1.SetLOFreq(5.0e9 + 500e3);  // same range and band: register 0 only, twice
    EXPECT_EQ(bus_.events,
              (std::vector<BusEvent> {spi(kLO1, r0(178, 33)), {BusEvent::Sleep, 1, 0, {}}, spi(kLO1, r0(178, 33))}));
}

TEST_F(ChipDriver, MAX2870WithoutRegisterMapSendsOnlyRegisterNumbers)
{
    // With no map the driver has neither field positions nor a chip select to use: the six words
    // still go out in order, but under select 0 and with just the register number in them.
    bus_.map = nullptr;
    KVX_API::LO1_MAX2870 lo1(bus_, 112e6, 28e6, 4);
    lo1.Initialize(nullptr);
    EXPECT_EQ(bus_.spiWords(0), (Words {5, 4, 3, 2, 1, 0}));
}

TEST_F(ChipDriver, ADF4360ControlLatchAndLowFrequencyFollowTheBoardRevision)
{
    struct Case {
        std::uint8_t revision;
        std::uint32_t controlLatch;
        double lowHz;
    };
    // Revisions 2 and 3 lie on either side of the change in control latch and low frequency.
    for (const Case& c : {Case {2, KVX_API::LO2_ADF4360::kControlLatchEarly, 1.11e9},
                          Case {3, KVX_API::LO2_ADF4360::kControlLatchRev3, 1.05e9}}) {
        SCOPED_TRACE(static_cast<int>(c.revision));
        bus_.revision = c.revision;
        // The bus is shared by both passes, so words left from the first would spoil the count of
        // three below.
        bus_.clear();
        KVX_API::LO2_ADF4360 lo2(bus_, 112e6);
        lo2.Initialize(nullptr);
        const Words w = bus_.spiWords(kLO2);
        // The order is R counter, control, then N counter. This check is fatal because the lines
        // below index the three words.
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0], KVX_API::LO2_ADF4360::kRCounterLatch);
        EXPECT_EQ(w[1], c.controlLatch);
        EXPECT_EQ(w[2], lo2.GetLastLatch());
        // 2.3 GHz on the 4 MHz detector with the 8/9 prescaler: N 575 = 8 x 71 + 7, undivided.
        using namespace KVX_API::adf4360;
        EXPECT_EQ(Control.Get(w[2]), kNCounterLatch);
        EXPECT_EQ(BCounter.Get(w[2]), 71u);
        EXPECT_EQ(ACounter.Get(w[2]), 7u);
        EXPECT_EQ(DivideBy2Select.Get(w[2]), 0u);
        EXPECT_DOUBLE_EQ(lo2.GetLOFreq(), 2.3e9);
        lo2.SetToLowFreq();
        // Neither target is a multiple of the 4 MHz detector frequency (1110 / 4 = 277.5, 1050 / 4
        // = 262.5), hence a tolerance of one such step.
        EXPECT_NEAR(lo2.GetLOFreq(), c.lowHz, 4e6);
    }
}

// A value wider than its field keeps only its low bits and leaves the rest of the word alone.
TEST(ChipFieldTable, PutMasksToTheWidthAndGetReadsBack)
{
    // Start bit 8 and width 13: the mask is 0x1FFF shifted left by 8.
    constexpr KVX_API::ChipField f {8, 13};
    EXPECT_EQ(f.Mask(), 0x1FFF00u);
    EXPECT_EQ(f.Put(0xFFFFFu), 0x1FFF00u);
    EXPECT_EQ(f.Get(0xFFFFFFFFu), 0x1FFFu);
    // The 0xFF lies below the field, so reading back must drop it and still give 1234.
    EXPECT_EQ(f.Get(f.Put(1234) | 0xFF), 1234u);
    // The full-width case needs care in the mask, because shifting a 32-bit value by 32 is
    // undefined in C++.
    constexpr KVX_API::ChipField whole {0, 32};
    EXPECT_EQ(whole.Put(0xDEADBEEFu), 0xDEADBEEFu);
}

TEST_F(ChipDriver, BoardsMakeTheirChipsWithoutTouchingTheHardware)
{
    // One revision from each range of loType: 0 below 6, 1 from 6, and 2 at 9.
    for (std::uint8_t revision : {2, 6, 9}) {
        bus_.revision = revision;
        KVX_API::ChipSet board500 = KVX_API::MakeBoard500(bus_, {revision, false});
        EXPECT_NE(board500.lo1, nullptr);
        EXPECT_EQ(board500.loType, revision == 9 ? 2 : revision >= 6 ? 1 : 0);
        EXPECT_EQ(board500.externalSigGen, nullptr);
    }
    KVX_API::ChipSet board300 = KVX_API::MakeBoard300(bus_, {});
    EXPECT_NE(dynamic_cast<KVX_API::LO1_MAX2870*>(board300.lo1.get()), nullptr);
    EXPECT_EQ(board300.gps, nullptr);
    // The bus is not cleared in between, so this covers the three 500 boards, their destruction,
    // and the 300 board.
    EXPECT_TRUE(bus_.events.empty());
}

TEST_F(ChipDriver, BurstsNestAndEndInOrder)
{
    {
        KVX_API::ChipBus::Burst outer(bus_);
        {
            KVX_API::ChipBus::Burst inner(bus_);
            bus_.spiWord(kLO2, 1);
            EXPECT_EQ(bus_.openBursts(), 2);
        }
    }
    EXPECT_EQ(bus_.openBursts(), 0);
    // Two begins, one word and two ends: nested bursts are recorded separately, not merged into
    // the outer one.
    EXPECT_EQ(bus_.events.size(), 5u);
    EXPECT_EQ(bus_.events.front().kind, BusEvent::BurstBegin);
    EXPECT_EQ(bus_.events.back().kind, BusEvent::BurstEnd);
}

// A back-end sees only RFControlBase and still brackets its writes.
TEST(ScopedTransactionOnTheInterface, HoldsTheLockAndRestoresTheTransactionState)
{
    // A transaction that was already open must stay open for its owner, so closeTransaction is
    // expected only when it was closed before.
    for (bool wasOpen : {false, true}) {
        kvx::fakes::FakeRFControl rf;
        rf.recorder().answer("IsTransactionOpen", wasOpen);
        {
            // The inner scope ends the transaction before the call names are compared. The lock is
            // taken before the state is read and released after any close.
            KVX_API::ScopedTransaction t(rf);
            rf.writeRegister(1, 2);
        }
        std::vector<std::string> expect {"LockHardware", "IsTransactionOpen", "openTransaction", "writeRegister"};
        if (!wasOpen)
            expect.push_back("closeTransaction");
        expect.push_back("UnlockHardware");
        EXPECT_EQ(rf.recorder().names(), expect);
    }
}

}  // namespace
}  // namespace kvx::rftest
