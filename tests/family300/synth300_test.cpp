// The 300 family's LO synthesizers over the RF control and the emulated instrument, with
// the family's own register map. Expected words are packed here from the chips' bit
// positions, independently of the drivers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "rfcontrol/RFControl.hpp"
#include "common/backend_factory.hpp"
#include "rfcontrol/drivers/LO1_MAX2870.hpp"
#include "rfcontrol/drivers/LO2_ADF4360.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "api/usb/cUSBController.hpp"

namespace kvx::family300test {
namespace {

using Words = std::vector<std::uint32_t>;

// Register number in bits 2..0 plus (value, start bit) pairs.
std::uint32_t word(std::uint32_t reg, std::initializer_list<std::pair<std::uint32_t, int>> fields)
{
    std::uint32_t w = reg;
    // The fields are ORed in, so they must not overlap each other or bits 2..0, and a value too
    // wide for its field spills into the next. For r1(2800) the parts are 0x1, 0x5780, 0x8000 and
    // 0x20000000, giving 0x2000D781.
    for (const auto& [v, start] : fields)
        w |= v << start;
    return w;
}

// Power-up registers of the LO1 chip, from its field table.
std::uint32_t r0(std::uint32_t n, std::uint32_t f) { return word(0, {{n, 15}, {f, 3}}); }
std::uint32_t r1(std::uint32_t m) { return word(1, {{1, 29}, {1, 15}, {m, 3}}); }
std::uint32_t r2(std::uint32_t band) { return word(2, {{2, 29}, {4, 14}, {1, 13}, {band, 9}, {1, 8}, {1, 7}, {1, 6}}); }
std::uint32_t r3() { return word(3, {{1, 3}}); }
// The code is the power of two by which the VCO is divided: 1 for D 2, 0 for D 1.
std::uint32_t r4(std::uint32_t code, std::uint32_t highRange)
{
    return word(4, {{3, 29}, {2, 24}, {1, 23}, {code, 20}, {48, 12}, {highRange, 9}, {1, 8}, {2, 6}});
}
std::uint32_t r5() { return word(5, {{1, 24}, {1, 22}}); }

class Synth300 : public ::testing::Test {
protected:
    // Torn down in reverse order of use: rf_ holds a raw pointer to the controller, which was
    // connected to the emulated instrument.
    void TearDown() override
    {
        rf_.reset();
        ctl_.reset();
        emu_.reset();
    }

    // Call once per test before anything else; the reference returned is valid until TearDown.
    KVX_API::RFControl& make(std::uint8_t boardRevision)
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
        EXPECT_EQ(ctl_->Connect(0), 0);
        // The revision has to be in the register before InitializeProduct, since the LO2 words
        // expected below differ between revisions 2 and 5.
        emu_->instrument().setReg(1, boardRevision);
        rf_ = std::make_unique<KVX_API::RFControl>(nullptr, ctl_.get());
        rf_->UseBackendExports(0, KVX300API_GetBackendExports());
        rf_->InitializeProduct(0);
        return *rf_;
    }
    // Returns a copy of the words sent so far, empty if the chip select has had none.
    Words spi(std::uint16_t cs) const
    {
        const auto all = emu_->instrument().spiWords();
        const auto it = all.find(cs);
        return it == all.end() ? Words {} : it->second;
    }
    // Words on a chip select since `from` of them had been sent.
    Words spiSince(std::uint16_t cs, std::size_t from) const
    {
        // Clamping the start keeps the range valid when fewer than `from` words are there; the
        // result is then empty.
        const Words w = spi(cs);
        return Words(w.begin() + static_cast<std::ptrdiff_t>(std::min(from, w.size())), w.end());
    }

    kvx::test::ScopedRoot root_;
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
    std::unique_ptr<KVX_API::RFControl> rf_;
};

constexpr std::uint16_t kLO1 = 0x4, kLO2 = 0x8;

TEST_F(Synth300, MAX2870PowerUpWritesRegistersFiveToZero)
{
    auto& rf = make(5);
    auto* lo1 = dynamic_cast<KVX_API::LO1_MAX2870*>(rf.GetLO1());
    ASSERT_NE(lo1, nullptr);
    lo1->Initialize(nullptr);
    // The reference of 112 MHz divided by 4 gives 28 MHz steps, so (142 + 2400/2800) x 28 MHz is a
    // 4 GHz VCO, halved to 2 GHz.
    EXPECT_EQ(spi(kLO1), (Words {r5(), r4(1, 1), r3(), r2(14), r1(2800), r0(142, 2400)}));
    // Literal words check the packing helpers themselves, which the comparison above relies on.
    EXPECT_EQ(r0(142, 2400), 0x00474B00u);
    EXPECT_EQ(r1(2800), 0x2000D781u);
    EXPECT_DOUBLE_EQ(lo1->GetLOFreq(), 2.0e9);
    EXPECT_EQ(lo1->GetReferenceFreq(), 112e6);
}

TEST_F(Synth300, MAX2870TuningWritesOnlyChangedRegisters)
{
    auto& rf = make(5);
    KVX_API::iLO& lo1 = *rf.GetLO1();
    lo1.Initialize(nullptr);
    std::size_t n = spi(kLO1).size();

    lo1.SetLOFreq(2.4e9);  // D 2, M 28, VCO 4.8 GHz in band 11, N 171, F 12
    EXPECT_EQ(spiSince(kLO1, n), (Words {r4(1, 0), r2(11), r1(28), r0(171, 12)}));
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 2.4e9);
    n = spi(kLO1).size();

    lo1.SetLOFreq(2.41e9);  // same range and VCO band: register 0 only
    // 4.82 GHz / 28 MHz is 172 + 4/28, so M stays 28 and its register is not sent again.
    EXPECT_EQ(spiSince(kLO1, n), (Words {r0(172, 4)}));
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 2.41e9);
    n = spi(kLO1).size();

    lo1.SetLOFreq(5.0e9);  // settling range: tuned twice
    // D falls to 1 and M doubles to 56, which keeps the output step at 0.5 MHz: 178 + 32/56 times
    // 28 MHz is 5 GHz. The repeated register 0 is the second tuning.
    EXPECT_EQ(spiSince(kLO1, n), (Words {r4(0, 1), r2(12), r1(56), r0(178, 32), r0(178, 32)}));
    n = spi(kLO1).size();

    lo1.SetLOFreq(5.5e9);  // outside it: once
    EXPECT_EQ(spiSince(kLO1, n), (Words {r2(13), r0(196, 24)}));
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 5.5e9);
}

TEST_F(Synth300, MAX2870ClampsToItsRange)
{
    auto& rf = make(5);
    KVX_API::iLO& lo1 = *rf.GetLO1();
    lo1.Initialize(nullptr);
    lo1.SetLOFreq(100e6);
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 450e6);
    lo1.SetLOFreq(7e9);
    EXPECT_DOUBLE_EQ(lo1.GetLOFreq(), 6e9);
    lo1.SetLOFreq(3.0e9);  // VCO exactly 3 GHz matches no band: 15 in the field
    EXPECT_EQ(spi(kLO1).back(), r0(107, 8));
    // Register 2 is next to last because M is still 56 from the 6 GHz tuning, so no register 1
    // comes between; the order of these calls matters.
    EXPECT_EQ(spi(kLO1)[spi(kLO1).size() - 2], r2(15));
}

// A requested frequency, the latch word it must produce and the frequency read back, which differs
// from the request when the VCO is clamped.
struct LatchCase {
    double freq;
    std::uint32_t word;
    double reported;
};

TEST_F(Synth300, ADF4360PowerUpAndTuningWords)
{
    auto& rf = make(5);
    KVX_API::iLO& lo2 = *rf.GetLO2();
    lo2.Initialize(nullptr);
    EXPECT_EQ(spi(kLO2), (Words {0x240071, 0xD5128, 0x471E}));
    EXPECT_DOUBLE_EQ(lo2.GetLOFreq(), 2.3e9);
    lo2.SetToLowFreq();
    // N is 8 x 65 + 5 = 525, read from bits 8 up and bits 2 to 6; in 4 MHz steps the VCO is at 2.1
    // GHz, and bit 22 halves it to 1.05 GHz.
    EXPECT_EQ(lo2.GetLastLatch(), 0x404116u);
    EXPECT_DOUBLE_EQ(lo2.GetLOFreq(), 1.05e9);

    const LatchCase cases[] = {
        {2.3e9, 0x471E, 2.3e9},
        {2.0e9, 0x4006, 2.052e9},  // below the VCO: its lowest frequency, N 513
        {1.0e9, 0x404006, 1.026e9},  // halved output of the clamped VCO
        {3.0e9, 0x4C12, 2.448e9},  // above the VCO: its highest, N 612
    };
    for (const LatchCase& c : cases) {
        lo2.SetLOFreq(c.freq);
        EXPECT_EQ(lo2.GetLastLatch(), c.word) << c.freq;
        EXPECT_EQ(spi(kLO2).back(), c.word) << c.freq;
        EXPECT_DOUBLE_EQ(lo2.GetLOFreq(), c.reported) << c.freq;
    }
    lo2.WriteLatch(0x7654321);
    // The latch holds 24 bits, so the top digit 7 is dropped both from the stored value and from
    // the word sent.
    EXPECT_EQ(lo2.GetLastLatch(), 0x654321u);
    EXPECT_EQ(spi(kLO2).back(), 0x654321u);
}

TEST_F(Synth300, ADF4360EarlyBoardsUseTheirControlLatchAndLowFrequency)
{
    auto& rf = make(2);
    KVX_API::iLO& lo2 = *rf.GetLO2();
    lo2.Initialize(nullptr);
    // Only the second word differs from the later boards' power-up.
    EXPECT_EQ(spi(kLO2), (Words {0x240071, 0xB5120, 0x471E}));
    lo2.SetToLowFreq();
    // N is 8 x 69 + 3 = 555, so the VCO is at 2.22 GHz and the halved output at 1.11 GHz.
    EXPECT_EQ(lo2.GetLastLatch(), 0x40450Eu);
    EXPECT_DOUBLE_EQ(lo2.GetLOFreq(), 1.11e9);
}

}  // namespace
}  // namespace kvx::family300test
