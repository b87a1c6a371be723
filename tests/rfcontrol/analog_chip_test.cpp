// Clock generators, converters, attenuators, gain stages and sensors on a recording bus,
// with each family's own register map and no instrument.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/backend_factory.hpp"
#include "rfcontrol/drivers/ADC_ADT7411.hpp"
#include "rfcontrol/drivers/ADC_LT2261.hpp"
#include "rfcontrol/drivers/Attenuator_HMC624.hpp"
#include "rfcontrol/drivers/Attenuator_PE43704.hpp"
#include "rfcontrol/drivers/CGen_ADF4001.hpp"
#include "rfcontrol/drivers/CGen_ADF4106.hpp"
#include "rfcontrol/drivers/DAC121S101.hpp"
#include "rfcontrol/drivers/DAC_AD5680.hpp"
#include "rfcontrol/drivers/DAC_LTC1661.hpp"
#include "rfcontrol/drivers/IFAttenuator_DAT31R5.hpp"
#include "rfcontrol/drivers/IFAttenuator_HMC759LP3E.hpp"
#include "rfcontrol/drivers/IFGain_ADL5201.hpp"
#include "rfcontrol/drivers/LFGain_AD8370.hpp"
#include "rfcontrol/drivers/ReferencePllFields.hpp"
#include "rfcontrol/drivers/TempMon_DS1722.hpp"
#include "rfcontrol/drivers/TempSense_LM95214.hpp"
#include "rfcontrol/drivers/VoltMon_AD7888.hpp"
#include "platform/clock.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using Words = std::vector<std::uint32_t>;
using R = cControlRegisters;

// Builds the register map from the backend's exported layout and constructor: family 0 takes the
// KVX300 exports, another number the KVX500 ones. Without exports the result is null, which the
// assertion in SetUp turns into a failed test.
std::unique_ptr<cControlRegisters> familyMap(std::uint32_t family)
{
    const BackendExports* e = family == 0 ? KVX300API_GetBackendExports() : KVX500API_GetBackendExports();
    if (e == nullptr)
        return nullptr;
    return std::unique_ptr<cControlRegisters>(
        CreateBackendObject<cControlRegisters>(e->controlRegistersLayout, e->constructControlRegisters));
}

// A recording bus with a family's register map, and the log's error lines.
class AnalogChips : public ::testing::Test {
protected:
    void SetUp() override
    {
        map300_ = familyMap(0);
        map500_ = familyMap(1);
        ASSERT_TRUE(map300_ && map500_);
        family(1, 5);
        // Error lines must pass the mask, since logLines searches the log for them. The reset
        // keeps lines of an earlier test out of the counts.
        GLOGGER().setCurrentLogMask(LOG_ERROR);
        GLOGGER().resetLog();
    }
    // The logger outlives the fixture, so the mask changed in SetUp is put back for the tests that
    // follow.
    void TearDown() override { GLOGGER().setDefaultLogMask(); }

    // Points the bus at the map of that family and sets the board revision. Events, registers and
    // shadows stay as they were, so a test that switches family midway clears what it needs
    // cleared. Drivers look up their chip selects through this map, so call it before building
    // one.
    void family(std::uint32_t f, std::uint8_t revision)
    {
        bus_.family = f;
        bus_.map = f == 0 ? map300_.get() : map500_.get();
        bus_.revision = revision;
    }
    std::uint32_t cs(RegisterField R::*field) { return bus_.chipSelect(field); }

    // Counts occurrences of the needle, not lines: two hits on one line count as 2. The dump goes
    // into a zero-filled buffer of 1 MiB, and text beyond that size would not be searched.
    static int logLines(const std::string& needle)
    {
        std::string text(1 << 20, '\0');
        GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // Keeps the switch events in the order they happened, so a test can compare the switching
    // sequence without the SPI words, sleeps and register writes around it.
    std::vector<BusEvent> switches() const
    {
        std::vector<BusEvent> out;
        for (const BusEvent& e : bus_.events)
            if (e.kind == BusEvent::Switch)
                out.push_back(e);
        return out;
    }

    kvx::test::ScopedRoot root_;
    // The fixture owns both maps and the bus holds a plain pointer to one of them. Members are
    // destroyed in reverse order, so with this declaration order the bus goes before the maps.
    std::unique_ptr<cControlRegisters> map300_, map500_;
    RecordingBus bus_;
};

// ---- reference clock generators ------------------------------------------------------------

TEST_F(AnalogChips, ClockGeneratorTablesKeepTheOscillatorAt112MHz)
{
    for (std::uint8_t revision : {2, 3}) {
        SCOPED_TRACE(revision);
        const auto table = CGen_ADF4106::Table(revision);
        ASSERT_EQ(table.size(), revision < 3 ? 22u : 28u);
        const double p = CGen_ADF4106::Prescaler(revision);
        // The bits of the R word outside the counter and control fields, which differ between the
        // early and the later boards.
        const std::uint32_t base = revision < 3 ? 0x120000 : 0x100000;
        for (std::size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& row = table[i];
            EXPECT_EQ(refpll::Control.Get(row.rWord), refpll::kReferenceLatch);
            EXPECT_EQ(refpll::Control.Get(row.nWord), refpll::kNLatch);
            EXPECT_EQ(row.rWord & ~(refpll::RCounter.Mask() | refpll::Control.Mask()), base);
            EXPECT_EQ(row.nWord & ~(refpll::BCounter.Mask() | refpll::ACounter.Mask() | refpll::Control.Mask()), 0u);
            const double r = refpll::RCounter.Get(row.rWord);
            const double b = refpll::BCounter.Get(row.nWord), a = refpll::ACounter.Get(row.nWord);
            // The oscillator runs at reference / R * (P * B + A). With a 10 MHz reference, R = 10,
            // B = 14, A = 0 and a prescaler of 8, that is 1 MHz * 112 = 112 MHz.
            EXPECT_NEAR(row.frequency / r * (p * b + a), 112e6, 1e-3);
            // The counter value expected for a reference: 14336000000 is 128 * 112 MHz, so 10 MHz
            // counts 1433.6 and 5 MHz counts 2867.2. The row's window has to enclose this ideal
            // count or detection would miss the row.
            const double count = 14336000000.0 / row.frequency;
            EXPECT_LE(row.countLow, count);
            EXPECT_GE(row.countHigh, count);
            // From revision 3 on, row 3 (1.544 MHz) carries latch words of its own. In every pair
            // the begin and end latch differ in bit 2 alone, set first and cleared last.
            const bool special = revision >= 3 && i == 3;
            EXPECT_EQ(row.latchBegin, revision < 3 ? 0x04F896u : special ? 0xDFF816u : 0xC4F816u);
            EXPECT_EQ(row.latchEnd, revision < 3 ? 0x04F892u : special ? 0xDFF812u : 0xC4F812u);
        }
        EXPECT_EQ(table[0].frequency, 10e6);
    }
    EXPECT_EQ(CGen_ADF4106::Table(3)[3].frequency, 1.544e6);
}

TEST_F(AnalogChips, ADF4001StartsAt112MHzFromTheInternalReference)
{
    family(0, 1);
    CGen_ADF4001 cgen(bus_);
    const std::uint32_t mask = cs(&R::RefClockGenChipSelect);
    ASSERT_NE(mask, 0u);
    cgen.Initialize();
    const Words w = bus_.spiWords(mask);
    // Function latch, R counter, N counter. The control field is the low two bits, so 0x100014
    // holds R = 0x14 >> 2 = 5 and 0x003801 holds B = 0x38 = 56; 10 MHz / 5 * 56 gives the 112 MHz.
    ASSERT_EQ(w, (Words {0x168196, 0x100014, 0x003801}));
    EXPECT_EQ(refpll::RCounter.Get(w[1]), 5u);
    EXPECT_EQ(refpll::BCounter.Get(w[2]), 56u);
    EXPECT_EQ(refpll::ACounter.Get(w[2]), 0u);
    EXPECT_FALSE(cgen.IsExternalReferenceSelected());

    bus_.clear();
    cgen.SelectExternalReference();
    EXPECT_TRUE(cgen.IsExternalReferenceSelected());
    cgen.SelectInternalReference();
    EXPECT_FALSE(cgen.IsExternalReferenceSelected());
    // Selecting a reference on this chip takes one latch word and leaves the counters alone.
    EXPECT_EQ(bus_.spiWords(mask), (Words {0x168092, 0x168196}));
    // This driver has no detection: the call answers false even for a plausible 10 MHz, and the
    // frequency stays 0.0, where the ADF4106 driver reports -1.0 for an internal reference.
    EXPECT_FALSE(cgen.DetectExternalReference(true, 10e6));
    EXPECT_EQ(cgen.GetExternalRefFrequency(), 0.0);
    // Shadows are what the fake chip answers on readback, keyed by chip select mask and latch
    // number.
    bus_.shadows[{mask, 2}] = 0x1234;
    EXPECT_EQ(cgen.ReadbackLatch(2), 0x1234u);
}

TEST_F(AnalogChips, ADF4106InitializesAndSelectsTheInternalReferenceByRevision)
{
    // One revision from each side of the limit at 3, where the latch words change.
    for (std::uint8_t revision : {2, 5}) {
        SCOPED_TRACE(revision);
        family(1, revision);
        bus_.clear();
        CGen_ADF4106 cgen(bus_);
        const std::uint32_t mask = cs(&R::RefClockGenChipSelect);
        cgen.Initialize();
        cgen.SelectInternalReference();
        const bool early = revision < 3;
        // The last four words have the shape that external selection uses too: latch with bit 2
        // set, R, N, latch with bit 2 clear. R = 10 and B = 14 are the same for both revisions;
        // just the latch words change.
        EXPECT_EQ(bus_.spiWords(mask),
                  (Words {early ? 0x04F893u : 0x04F813u, 0x120028, 0x000E01, early ? 0x04F896u : 0x04F816u, 0x120028,
                          0x000E01, early ? 0x04F892u : 0x04F812u}));
        EXPECT_EQ(switches(),
                  (std::vector<BusEvent> {{BusEvent::Switch, BusEvent::ExtRefSelect, 0, {}},
                                          {BusEvent::Switch, BusEvent::ExtRefSelect, 0, {}}}));
        EXPECT_FALSE(cgen.IsExternalReferenceSelected());
        // A frequency of -1.0 goes with the internal reference, so it cannot be mistaken for a
        // measured value.
        EXPECT_EQ(cgen.GetExternalRefFrequency(), -1.0);
    }
}

// One detection run: the counter value or manual frequency going in, and the table frequency,
// fallback and latch words expected out. With autoDetect set, count matters and manualHz is 0;
// otherwise it is the other way round.
struct Detection {
    const char* name;
    std::uint8_t revision;
    bool autoDetect;
    double manualHz;
    std::uint32_t count;
    int doneAtRead;  // 0: the counter never reports done
    double expectHz;
    // True where no row matches: the driver then settles on 10 MHz and logs one error line.
    bool fallback;
    std::uint32_t begin, end;
};

TEST_F(AnalogChips, ADF4106DetectsTheExternalReference)
{
    // Counts map back through 14336000000 / count: 9285 is 1.544 MHz and 7000 is 2.048 MHz. A
    // count of 1436 means about 9.983 MHz, outside the revision 5 window, so it falls back. A
    // manual frequency has to hit a row closely: 1 Hz off 10 MHz already falls back.
    const Detection cases[] = {
        {"rev2 count 1434", 2, true, 0, 1434, 1, 10e6, false, 0x04F896, 0x04F892},
        {"rev5 count 1433", 5, true, 0, 1433, 3, 10e6, false, 0xC4F816, 0xC4F812},
        {"rev5 count 1436", 5, true, 0, 1436, 1, 10e6, true, 0xC4F816, 0xC4F812},
        {"rev3 count 9285", 3, true, 0, 9285, 1, 1.544e6, false, 0xDFF816, 0xDFF812},
        {"rev2 count 7000", 2, true, 0, 7000, 1, 2.048e6, false, 0x04F896, 0x04F892},
        {"never done", 5, true, 0, 716, 0, 20e6, false, 0xC4F816, 0xC4F812},
        {"manual 10 MHz rev2", 2, false, 10e6, 0, 1, 10e6, false, 0x04F896, 0x04F892},
        {"manual 10 MHz rev5", 5, false, 10e6, 0, 1, 10e6, false, 0xC4F816, 0xC4F812},
        {"manual 19.6608 MHz", 6, false, 19.6608e6, 0, 1, 19.6608e6, false, 0xC4F816, 0xC4F812},
        {"manual 10.000001 MHz", 5, false, 10.000001e6, 0, 1, 10e6, true, 0xC4F816, 0xC4F812},
    };
    for (const Detection& c : cases) {
        SCOPED_TRACE(c.name);
        family(1, c.revision);
        bus_.clear();
        bus_.reads.clear();
        bus_.countDoneReads = 0;
        bus_.countDoneAtRead = c.doneAtRead;
        bus_.registers[map500_->RefCountValueReg] = 0xABCD0000u | c.count;  // high bits are not the count
        // Each case expects exactly 0 or 1 error lines, so lines left by the case before would
        // spoil the count.
        GLOGGER().resetLog();
        CGen_ADF4106 cgen(bus_);
        const std::uint32_t mask = cs(&R::RefClockGenChipSelect);
        EXPECT_TRUE(cgen.DetectExternalReference(c.autoDetect, c.manualHz));
        EXPECT_TRUE(cgen.IsExternalReferenceSelected());
        EXPECT_EQ(cgen.GetExternalRefFrequency(), c.expectHz);
        EXPECT_EQ(logLines("Ext Freq Ref: No frequency matched"), c.fallback ? 1 : 0);

        const bool early = c.revision < 3;
        const CGen_ADF4106::ReferenceRow* row = nullptr;
        // Finds the row by exact equality of doubles, so expectHz has to be written as the very
        // value the table holds; otherwise row stays null and the assertion below stops the test.
        for (const auto& r : CGen_ADF4106::Table(c.revision))
            if (r.frequency == c.expectHz)
                row = &r;
        ASSERT_NE(row, nullptr);
        // The mute latch goes out first, in automatic and manual runs alike. The two counting
        // words follow in automatic runs only, and then the four words that program the row found.
        Words expect {0x0000A0};
        if (c.autoDetect)
            expect.insert(expect.end(), {early ? 0x1F88C2u : 0x1F8842u, 0x000040});
        expect.insert(expect.end(), {c.begin, row->rWord, row->nWord, c.end});
        EXPECT_EQ(bus_.spiWords(mask), expect);

        using E = BusEvent;
        // The reference is first switched to internal and the internal output turned off, and then
        // the external input is selected. Counting comes after that, because the counter would
        // otherwise not see the external signal; its enable is dropped again at the end.
        std::vector<BusEvent> sw {{E::Switch, E::ExtRefSelect, 0, {}},
                                  {E::Switch, E::InternalRefOut, 0, {}},
                                  {E::Switch, E::ExtRefSelect, 1, {}}};
        if (c.autoDetect)
            sw.insert(sw.end(),
                      {{E::Switch, E::RefCountEnable, 1, {}},
                       {E::Switch, E::RefCountStart, 1, {}},
                       {E::Switch, E::RefCountEnable, 0, {}}});
        EXPECT_EQ(switches(), sw);
        // The 30 ms settling wait after the mute latch, on the bus.
        ASSERT_GE(bus_.events.size(), 3u);
        EXPECT_EQ(bus_.events[2], (BusEvent {E::Sleep, 30, 0, {}}));
        // Done-flag reads: until done, at most 50; the count is read only when detecting.
        EXPECT_EQ(bus_.countDoneReads, !c.autoDetect ? 0 : c.doneAtRead == 0 ? 0 : c.doneAtRead);
        EXPECT_EQ(bus_.reads.size(), c.autoDetect ? 1u : 0u);
    }
}

// In the case above that never completes, the fake's own tally stays 0, so this test counts the
// polls through an override. It proves that the wait is bounded and that the count is still used
// afterwards.
TEST_F(AnalogChips, ADF4106CountThatNeverCompletesIsUsedAfterFiftyReads)
{
    int reads = 0;
    struct CountingBus : RecordingBus {
        int* n;
        // The comma operator counts the poll and then answers false, so the driver runs into its
        // limit.
        bool referenceCountDone() override { return ++*n, false; }
    } bus;
    // This bus is separate from the fixture's, so family() does not reach it and its map, family
    // and revision are set by hand.
    bus.n = &reads;
    bus.map = map500_.get();
    bus.family = 1;
    bus.revision = 5;
    // 14336000000 / 2866 is about 5.002 MHz, near enough to the ideal 2867.2 to fall into the 5
    // MHz row.
    bus.registers[map500_->RefCountValueReg] = 2866;
    CGen_ADF4106 cgen(bus);
    cgen.DetectExternalReference(true, 0.0);
    EXPECT_EQ(reads, CGen_ADF4106::kMaxCountDoneReads);
    EXPECT_EQ(cgen.GetExternalRefFrequency(), 5e6);
    // Going back to the internal reference forgets the detected frequency.
    cgen.SelectInternalReference();
    EXPECT_EQ(cgen.GetExternalRefFrequency(), -1.0);
    EXPECT_FALSE(cgen.IsExternalReferenceSelected());
    // Selecting the external reference detects it by count.
    cgen.SelectExternalReference();
    EXPECT_TRUE(cgen.IsExternalReferenceSelected());
    EXPECT_EQ(cgen.GetExternalRefFrequency(), 5e6);
}

// ---- DACs, attenuators and gain stages -------------------------------------------------------

struct SetCase {
    const char* name;
    std::uint32_t family;
    std::uint8_t revision;
    // Runs with the family and revision above already set. It builds its own driver, so no code or
    // mode carries over from another case.
    std::function<void(RecordingBus&)> act;
    RegisterField R::*chipSelect;  // null: the driver's own mask below
    std::uint32_t ownMask;
    Words words;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> scratch;
    std::function<void(RecordingBus&)> check;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rejected settings show up here by their absence: a non-finite value must add neither an SPI word
// nor a mirror, so the word lists are shorter than the lists of calls.
TEST_F(AnalogChips, SettersSendTheirCodesAndMirrors)
{
    const std::vector<SetCase> cases = {
        {"HMC624 10.3 dB",
         0,
         1,
         [](RecordingBus& b) {
             Attenuator_HMC624 a(b);
             // Half-dB steps, rounded down: 10.3 becomes 10.0, which is 20 steps. The code counts
             // down from 63, so 63 - 20 = 43 = 0x2B, and with the two top bits set 0xEB. The word
             // is that byte sign-extended, and the getter reports attenuation as a negative gain.
             a.SetAttenuation(10.3);
             EXPECT_EQ(a.GetAttenuation(), -10.0);
             EXPECT_EQ(static_cast<std::uint8_t>(a.Code()), 0xEB);
         },
         &R::RFAttenChipSelect300,
         0,
         {0xFFFFFFEB},
         {},
         nullptr},
        {"HMC624 -5 dB and NaN",
         0,
         1,
         [](RecordingBus& b) {
             Attenuator_HMC624 a(b);
             // A negative request is limited to 0 dB and sent as 0xFF. The NaN and the negative
             // infinity after it are refused instead, so one word goes out for three calls.
             a.SetAttenuation(-5.0);
             a.SetAttenuation(kNaN);
             a.SetAttenuation(-kInf);
             EXPECT_EQ(a.GetAttenuation(), 0.0);
         },
         &R::RFAttenChipSelect300,
         0,
         {0xFFFFFFFF},
         {},
         nullptr},
        {"HMC624 31.5 dB and above",
         0,
         1,
         [](RecordingBus& b) {
             Attenuator_HMC624 a(b);
             a.Initialize();
             // Limited to 31.5 dB, or 63 steps: the six code bits become 63 - 63 = 0 and leave
             // 0xC0.
             a.SetAttenuation(40.0);
             EXPECT_EQ(a.GetAttenuation(), -31.5);
         },
         &R::RFAttenChipSelect300,
         0,
         {0xFFFFFFFF, 0xFFFFFFC0},
         {},
         nullptr},
        {"HMC759LP3E 31.75 dB",
         1,
         2,
         [](RecordingBus& b) {
             IFAttenuator_HMC759LP3E a(b);
             // Quarter-dB steps here: 31.75 dB is 127 steps, 127 - 127 = 0, and the top bit stays
             // set, giving 0x80. The mirror holds hundredths of a dB, 3175.
             a.SetAttenuation(31.75);
             a.SetAttenuation(kNaN);
             EXPECT_EQ(static_cast<std::uint8_t>(a.Code()), 0x80);
             EXPECT_EQ(a.GetAttenuation(), 31.75);
         },
         &R::IFAttenChipSelect,
         0,
         {0xFFFFFF80},
         {{20, 3175}},
         nullptr},
        {"DAT31R5 17 dB then 0",
         1,
         5,
         [](RecordingBus& b) {
             IFAttenuator_DAT31R5 a(b);
             // 17 dB is 34 half-dB steps, and 63 - 34 = 29 = 0x1D, which the two set top bits turn
             // into 0xDD. Initialize then returns to 0 dB and updates the mirror as well.
             a.SetAttenuation(17.0);
             EXPECT_EQ(a.GetAttenuation(), 17.0);
             a.Initialize();
             EXPECT_EQ(a.GetAttenuation(), 0.0);
         },
         &R::IFAttenChipSelect,
         0,
         {0xFFFFFFDD, 0xFFFFFFFF},
         {{20, 1700}, {20, 0}},
         nullptr},
        {"PE43704 -3.3 dB first",
         1,
         6,
         [](RecordingBus& b) {
             Attenuator_PE43704 a(b, 0x0008);
             // The sign is dropped and 3.3 dB rounds down to 13 quarter steps, 3.25 dB. The mirror
             // keeps the requested 3.30 as 330, not the rounded value, so mirror and getter can
             // differ.
             a.SetAttenuation(-3.3);
             a.SetAttenuation(kInf, 2);
             EXPECT_EQ(a.GetAttenuation(), 3.25);
         },
         nullptr,
         0x0008,
         {13},
         {{19, 330}},
         nullptr},
        {"PE43704 second, address 2, 40 dB",
         1,
         6,
         [](RecordingBus& b) {
             Attenuator_PE43704 a(b, 0x0100);
             // The chip address sits above the code byte: (2 << 8) | 127 = 0x27F. The limit of
             // 31.75 dB applies before mirroring, hence 3175 and not 4000. This chip select also
             // has its own mirror register, 23 instead of 19.
             a.SetAttenuation(40.0, 2);
             EXPECT_EQ(a.GetAttenuation(), 31.75);
         },
         nullptr,
         0x0100,
         {0x27F},
         {{23, 3175}},
         nullptr},
        {"ADL5201 25 dB then -20 dB",
         1,
         6,
         [](RecordingBus& b) {
             IFGain_ADL5201 g(b);
             // The code counts half-dB steps down from 20 dB: 25 is limited to 20 and gives 0, and
             // -20 is limited to -11.5 and gives 63. The mirror is 10000 plus hundredths of a dB,
             // so a negative gain still fits an unsigned register: 10000 - 1150 = 8850.
             g.SetGain(25.0);
             EXPECT_EQ(g.GetGain(), 20.0);
             g.SetGain(-20.0);
             g.SetGain(kNaN);
             EXPECT_EQ(g.GetGain(), -11.5);
         },
         &R::IFGainChipSelect,
         0,
         {0, 63},
         {{21, 12000}, {21, 8850}},
         nullptr},
        {"ADL5201 on the 300 family mirrors nothing",
         0,
         1,
         [](RecordingBus& b) {
             IFGain_ADL5201 g(b);
             // (20 - 17) / 0.5 = 6. The same driver writes the scratch mirror on the 500 family
             // and leaves it out here.
             g.SetGain(17.0);
         },
         &R::IFGainChipSelect,
         0,
         {6},
         {},
         nullptr},
        {"AD8370 0 dB and 20 dB",
         0,
         1,
         [](RecordingBus& b) {
             LFGain_AD8370 g(b);
             g.SetGain(0.0);
             EXPECT_FALSE(g.GetHighGainMode());
             // Bit 7 of the code selects the high gain range: 0x99 is that bit plus 25, while 0 dB
             // was reached with code 18 in the low range.
             g.SetGain(20.0);
             g.SetGain(kNaN);
             EXPECT_TRUE(g.GetHighGainMode());
         },
         &R::LFGainChipSelect,
         0,
         {18, 0x99},
         {},
         nullptr},
        {"LTC1661 1023 and 1024",
         0,
         1,
         [](RecordingBus& b) {
             DAC_LTC1661 d(b);
             // The ten-bit code is shifted left by two under a fixed top nibble: 1023 << 2 = 0xFFC
             // gives 0xFFFC.
             d.SetDAC(1023);
             // 1024 does not fit ten bits, so the word carries code 0 and is 0xF000, while the
             // getter still returns the 1024 that was asked for.
             d.SetDAC(1024, 3);
             EXPECT_EQ(d.GetDAC(), 1024u);
             d.Initialize();
             EXPECT_EQ(d.GetDAC(), 512u);
         },
         &R::RefDACChipSelect300,
         0,
         {0xFFFC, 0xF000, 0xF800},
         {},
         nullptr},
        {"DAC121S101 auxiliary, mode 2",
         1,
         6,
         [](RecordingBus& b) {
             DAC121S101 d(b, 0x0200, 2000);
             d.Initialize();
             // The word keeps the low twelve bits, 0xABC, and puts the mode above them: (2 << 12)
             // | 0xABC = 0x2ABC. The getter and the mirror keep the full 0x1ABC.
             d.SetDAC(0x1ABC, 2);
             EXPECT_EQ(d.GetDAC(), 0x1ABCu);
         },
         nullptr,
         0x0200,
         {2000, 0x2ABC},
         {{24, 2000}, {24, 0x1ABC}},
         nullptr},
        {"DAC121S101 reference, no mirror",
         1,
         6,
         [](RecordingBus& b) {
             DAC121S101 d(b, 0x0004, 2048);
             // The same driver on chip select 0x0004 writes no scratch register, unlike on 0x0200.
             d.Initialize();
         },
         nullptr,
         0x0004,
         {2048},
         {},
         nullptr},
        {"AD5680 18 bits",
         1,
         9,
         [](RecordingBus& b) {
             DAC_AD5680 d(b, 0x0004, 0x20000);
             d.Initialize();
             // The value is cut to 18 bits before it is stored, so the getter returns 0x3FFFF, and
             // the word is that shifted left by two, 0xFFFFC. The mode is remembered but leaves no
             // trace in this word.
             d.SetDAC(0x7FFFF, 1);
             EXPECT_EQ(d.GetDAC(), 0x3FFFFu);
             EXPECT_EQ(d.Mode(), 1u);
         },
         nullptr,
         0x0004,
         {0x80000, 0xFFFFC},
         {},
         nullptr},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        family(c.family, c.revision);
        bus_.clear();
        bus_.scratch.clear();
        c.act(bus_);
        // Looked up after family() has chosen the map, since the mask of a chip select field
        // depends on the family.
        const std::uint32_t mask = c.chipSelect ? cs(c.chipSelect) : c.ownMask;
        ASSERT_NE(mask, 0u);
        EXPECT_EQ(bus_.spiWords(mask), c.words);
        std::vector<std::pair<std::uint32_t, std::uint16_t>> scratch;
        // Counts the SPI words to any chip select. spiWords sees one mask, so a word sent to the
        // wrong chip would show up only as a difference between the two counts.
        std::size_t spi = 0;
        for (const BusEvent& e : bus_.events) {
            if (e.kind == BusEvent::ScratchWrite)
                scratch.emplace_back(e.target, static_cast<std::uint16_t>(e.value));
            if (e.kind == BusEvent::SpiWord)
                ++spi;
        }
        EXPECT_EQ(scratch, c.scratch);
        EXPECT_EQ(spi, c.words.size()) << "nothing went to another chip";
    }
    // The cases above pass six non-finite settings, and the log is not reset between them.
    EXPECT_GE(logLines("not a number of dB"), 5);
}

TEST_F(AnalogChips, GettersReadTheChipBackWhenAsked)
{
    family(1, 6);
    // With readback on, the getters take the code from the chip's shadow instead of the last one
    // they sent; these drivers have sent nothing yet.
    bus_.readback = true;
    // Address 3 sits in the bits above the code byte, as in the write words. Code 20 is 20 * 0.25
    // = 5 dB.
    bus_.shadows[{0x0008, 0x300}] = 20;
    bus_.shadows[{0x0200, 0}] = 1234;
    // Stored shifted left by two, as the chip's words are. Bit 18 lies above the 18-bit code, so
    // the mask has to remove it.
    bus_.shadows[{0x0004, 0}] = 0x40000 << 2;
    // Code 10 is 20 - 10 * 0.5 = 15 dB.
    bus_.shadows[{cs(&R::IFGainChipSelect), 0}] = 10;
    Attenuator_PE43704 att(bus_, 0x0008);
    EXPECT_EQ(att.GetAttenuation(3), 5.0);
    DAC121S101 dac(bus_, 0x0200, 2000);
    EXPECT_EQ(dac.GetDAC(), 1234u);
    DAC_AD5680 dac18(bus_, 0x0004, 0);
    EXPECT_EQ(dac18.GetDAC(), 0x40000u & DAC_AD5680::kCodeMask);
    IFGain_ADL5201 gain(bus_);
    EXPECT_EQ(gain.GetGain(), 15.0);
    // The next chip is looked up in the 300 map, so the family changes before cs() is called.
    family(0, 1);
    bus_.shadows[{cs(&R::LFGainChipSelect), 0}] = 0x99;
    LFGain_AD8370 lf(bus_);
    EXPECT_NEAR(lf.GetGain(), LFGain_AD8370::GainOf(0x99), 1e-12);
    // Neither the constructors nor the getters may write to the bus.
    EXPECT_TRUE(bus_.events.empty());
}

// Turns every usable code into its gain and back. The two ranges overlap at low gains, where
// CodeFor prefers the low range, so a few high-range codes cannot come back as themselves.
TEST_F(AnalogChips, AD8370CodesRoundTripThroughTheirGains)
{
    int low = 0, high = 0;
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        // Skips 0x00 and 0x80, whose seven gain bits are zero.
        if ((code & 127) == 0)
            continue;
        const std::uint8_t back = LFGain_AD8370::CodeFor(LFGain_AD8370::GainOf(code));
        // What CodeFor can return: any low-range code, or a high-range code with gain bits of 18
        // or more. That makes 127 low codes and 127 - 17 = 110 high ones.
        const bool produced = (code & 0x80) == 0 || (code & 127) >= 18;
        if (!produced)
            continue;
        EXPECT_EQ(back, code) << "code 0x" << std::hex << c;
        ++((code & 0x80) ? high : low);
    }
    EXPECT_EQ(low, 127);
    EXPECT_EQ(high, 110);
    // Codes below 0x92 are never produced: their gains belong to the low range.
    EXPECT_EQ(LFGain_AD8370::CodeFor(LFGain_AD8370::GainOf(0x91)) & 0x80, 0);
    EXPECT_EQ(LFGain_AD8370::CodeFor(-100.0), 1);
    EXPECT_EQ(LFGain_AD8370::CodeFor(100.0), 0xFF);
    // Out-of-range gains end at the lowest and highest code, and NaN gives the lowest. SetGain
    // refuses a NaN before it gets this far.
    EXPECT_EQ(LFGain_AD8370::CodeFor(kNaN), 1);
    LFGain_AD8370 g(bus_);
    // The gain the chip really has for a request of 0 dB, that of the nearest code 18, not the
    // requested figure.
    EXPECT_NEAR(g.GetActualGain(0.0), LFGain_AD8370::GainOf(18), 1e-12);
    EXPECT_TRUE(g.GetHighGainModeFor(20.0));
    // The change of range lies somewhere between 17 and 20 dB.
    EXPECT_FALSE(g.GetHighGainModeFor(17.0));
}

// ---- ADCs ------------------------------------------------------------------------------------

TEST_F(AnalogChips, LT2261RegisterPortTestPatternAndDefaults)
{
    family(0, 1);
    ADC_LT2261 adc(bus_);
    const std::uint32_t mask = cs(&R::ADCChipSelect);
    const std::uint32_t readback = map300_->ADCReadbackReg;
    ASSERT_NE(readback, 0u);
    // The fake returns this value for each readback whatever was written, so the tests below
    // decide by it alone what the chip seems to hold.
    bus_.registers[readback] = 0x07;
    EXPECT_EQ(adc.ReadRegister(4), 0x07u);
    // 0x0B & 7 = 3, so the write goes to register 3 as 0x0322. A read sets the top bit instead:
    // 0x80 | 4 gives 0x8400.
    EXPECT_TRUE(adc.WriteRegister(0x0B, 0x22));  // the register number is three bits
    adc.ApplyDefaultConfig();
    EXPECT_EQ(bus_.spiWords(mask), (Words {0x8400, 0x0322, 0x0349}));

    // Pattern 5 in bits 3..5 of register 4, the other bits kept; read back non-zero at once.
    bus_.clear();
    // 5 << 3 = 0x28 joins the kept 0x07 to make 0x2F. The readback still says 0x07, yet the call
    // succeeds, because it asks for a non-zero value and not for the one written.
    EXPECT_TRUE(adc.SetTestPattern(5));
    EXPECT_EQ(bus_.spiWords(mask), (Words {0x8400, 0x042F, 0x8400}));

    // A chip that reads back 0: three tries, then false.
    bus_.clear();
    bus_.registers[readback] = 0;
    // One read to fetch the other bits, then three rounds of write and check, so four reads and
    // three writes in all. With nothing to keep, the value is 1 << 3 = 0x08.
    EXPECT_FALSE(adc.SetTestPattern(1));
    EXPECT_EQ(bus_.spiWords(mask), (Words {0x8400, 0x0408, 0x8400, 0x0408, 0x8400, 0x0408, 0x8400}));
}

// One channel conversion. The raw value is the whole ten-bit reading before it is split over two
// registers, and a revision of -1 stands with the main-board cases, which have no converter.
struct AdtCase {
    const char* name;
    std::uint32_t base;
    bool module18;
    std::int32_t revision;
    std::uint32_t channel;
    std::uint32_t raw;
    double expect;
};

TEST_F(AnalogChips, ADT7411ScalesEveryChannelByBaseModuleAndRevision)
{
    // Raw values are placed as the chip holds them: eight high bits, two low bits at the
    // channel's shift. The supply (channel 9) reads 1024 * 3.3/7 counts.
    constexpr std::uint32_t kVddRaw = 483;  // 3.30 V
    // 483 * 7 / 1024 is about 3.302 V. Voltage channels on the main board scale with this measured
    // supply, so their expected values contain it; converter channels use fixed factors.
    const double vdd = kVddRaw * 7.0 / 1024.0;
    const double ratio = 1.0 / 1023.0;
    // Temperature is two's complement in quarter degrees: 0x3FF is -1, so -0.25, and 0x200 is
    // -512, so -128. Revised converters appear as revision 11 with the 18 module and 2 without it;
    // some channels change their factor there and others read 0.0.
    const AdtCase cases[] = {
        {"temperature -0.25", 0x2200, false, -1, 0, 0x3FF, -0.25},
        {"temperature 64", 0x2100, false, -1, 0, 0x100, 64.0},
        {"temperature -128 on a converter", 0x2A00, true, 1, 0, 0x200, -128.0},
        {"supply", 0x2200, false, -1, 9, kVddRaw, vdd},
        {"0x2200 ch3", 0x2200, false, -1, 3, 500, vdd * 500 * ratio * 200},
        {"0x2200 ch5", 0x2200, false, -1, 5, 700, vdd * 700 * ratio * 79.95},
        {"0x2200 ch8", 0x2200, false, -1, 8, 1023, vdd * 1023 * ratio * 60.58},
        {"0x2100 ch2", 0x2100, false, -1, 2, 300, vdd * 300 * ratio * 1},
        {"0x2100 ch5", 0x2100, false, -1, 5, 100, 13.0 - 100 * vdd * ratio * 90.9091},
        {"0x2100 ch8", 0x2100, false, -1, 8, 3, vdd * 3 * ratio * 5.75},
        {"0x2A00 18 ch1", 0x2A00, true, 1, 1, 1000, 1000 * 0.111328},
        {"0x2A00 18 revised is the same", 0x2A00, true, 11, 4, 1000, 1000 * 0.111328},
        {"0x2A00 32 ch5", 0x2A00, false, 1, 5, 10, 10 * 0.386849},
        {"0x2A00 32 ch3", 0x2A00, false, 1, 3, 10, 10 * 0.222656},
        {"0x2A00 32 revised ch3", 0x2A00, false, 2, 3, 10, 0.0},
        {"0x2A00 32 revised ch4", 0x2A00, false, 2, 4, 10, 10 * 0.111328},
        {"0x2B00 ch1", 0x2B00, false, 1, 1, 512, 512 * 0.00222656},
        {"0x2B00 revised ch1", 0x2B00, true, 11, 1, 512, 0.0},
        {"0x2B00 revised ch2", 0x2B00, false, 2, 2, 512, 512 * 0.00133594},
        {"0x2B00 revised ch3", 0x2B00, false, 2, 3, 512, 512 * 0.00445313},
        {"0x2B00 ch8", 0x2B00, false, 1, 8, 512, 512 * -0.00551963},
        {"0x2D00 ch1", 0x2D00, false, 1, 1, 200, 200 * 0.222656},
        {"0x2D00 ch8", 0x2D00, true, 1, 8, 200, 200.0},
        {"0x2D00 revised ch1", 0x2D00, false, 2, 1, 200, 200 * 0.333984},
        {"0x2D00 revised ch8", 0x2D00, true, 11, 8, 200, 0.0},
        {"beyond channel 9", 0x2200, false, -1, 10, 0, 0.0},
    };
    // (LSB register, shift, MSB register) of each channel.
    const std::uint32_t lsb[] = {0x03, 0x04, 0x04, 0x04, 0x04, 0x05, 0x05, 0x05, 0x05, 0x03};
    const std::uint32_t shift[] = {0, 0, 2, 4, 6, 0, 2, 4, 6, 2};
    const std::uint32_t msb[] = {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x06};
    for (const AdtCase& c : cases) {
        SCOPED_TRACE(c.name);
        family(1, 6);
        // Needed in each round, because place() ORs the low bits into their register and old bits
        // would otherwise survive.
        bus_.registers.clear();
        bus_.converterBoard = true;
        bus_.converter18 = c.module18;
        bus_.converterRev = c.revision;
        const bool onConverter = c.base >= 0x2A00;
        ADC_ADT7411 adc(bus_, c.base, onConverter, 1024, 7.0, 2.25, 28.0 / 9.0, 2.25 / 1024.0, 7.0 / 1024.0,
                        1.0 / 1023.0);
        adc.Initialize();
        // Splits a raw value as the chip does. 483 on channel 9 puts 120 in register 0x06 and its
        // low bits 3 << 2 = 0x0C in register 0x03. The OR keeps the bits of other channels in the
        // same register, such as the temperature's.
        auto place = [&](std::uint32_t ch, std::uint32_t raw) {
            bus_.registers[c.base | msb[ch]] = raw >> 2;
            bus_.registers[c.base | lsb[ch]] |= (raw & 3) << shift[ch];
        };
        // Channel 10 has no entry in the tables above, so nothing is placed and the driver must
        // answer 0.0 by itself.
        if (c.channel < 10)
            place(c.channel, c.raw);
        // The supply is needed for any main-board voltage channel, but it is already placed when
        // it is the channel under test.
        if (c.channel != 9)
            place(9, kVddRaw);
        EXPECT_NEAR(adc.ReadChannel(c.channel), c.expect, 1e-9);
    }
}

TEST_F(AnalogChips, ADT7411ConverterDifferenceChannelAndAbsentConverter)
{
    family(1, 6);
    bus_.converterBoard = true;
    for (bool module18 : {true, false}) {
        SCOPED_TRACE(module18);
        bus_.converter18 = module18;
        bus_.converterRev = 1;
        ADC_ADT7411 adc(bus_, 0x2B00, true, 1024, 7.0, 2.25, 28.0 / 9.0, 2.25 / 1024.0, 7.0 / 1024.0, 1.0 / 1023.0);
        adc.Initialize();
        // The high register holds the reading divided by four, so 100 means 400.
        bus_.registers[0x2B0A] = 100;  // channel 3: 400
        bus_.registers[0x2B04] = 0;
        bus_.registers[0x2B0C] = 125;  // channel 5: 500 + 2
        bus_.registers[0x2B05] = 2;
        // On this unrevised converter, channel 3 is a difference of two scaled readings, channel 5
        // minus channel 3. With the 18 module that is 6733.326 - 5320.68 = 1412.646.
        const double expect = module18 ? 502 * 13.413 - 400 * 13.3017 : 502 * 6.6513 - 400 * 6.70651;
        EXPECT_NEAR(adc.ReadChannel(3), expect, 1e-9);
        EXPECT_EQ(adc.Module18GHz(), module18);
    }

    // Without a converter: nothing written at start-up, nothing read, 0.0 everywhere.
    bus_.converterBoard = false;
    for (std::uint32_t base : {0x2A00u, 0x2B00u, 0x2D00u}) {
        bus_.clear();
        bus_.reads.clear();
        ADC_ADT7411 adc(bus_, base, true, 1024, 7.0, 2.25, 28.0 / 9.0, 2.25 / 1024.0, 7.0 / 1024.0, 1.0 / 1023.0);
        adc.Initialize();
        // Even a direct register write is refused and reports it.
        EXPECT_FALSE(adc.WriteRegister(0x18, 1));
        for (std::uint32_t ch = 0; ch < 10; ++ch)
            EXPECT_EQ(adc.ReadChannel(ch), 0.0);
        EXPECT_TRUE(bus_.events.empty());
        EXPECT_TRUE(bus_.reads.empty());
    }

    // Main-board start-up: both control registers; one grouped read of two registers a channel.
    bus_.clear();
    bus_.reads.clear();
    ADC_ADT7411 main(bus_, 0x2100, false, 1024, 7.0, 2.25, 28.0 / 9.0, 2.25 / 1024.0, 7.0 / 1024.0, 1.0 / 1023.0);
    main.Initialize();
    EXPECT_EQ(bus_.events,
              (std::vector<BusEvent> {{BusEvent::RegisterWrite, 0x2118, 0x09, {}},
                                      {BusEvent::RegisterWrite, 0x211A, 0x18, {}}}));
    main.ReadChannel(0);
    EXPECT_EQ(bus_.reads, (Words {0x2103, 0x2107}));
    // The register holds 0x40, which would be 64 degrees, so a 0.0 shows that the failed read
    // discards it.
    bus_.failReads = true;
    bus_.registers[0x2107] = 0x40;
    EXPECT_EQ(main.ReadChannel(0), 0.0);
}

// ---- sensors -------------------------------------------------------------------------------

TEST_F(AnalogChips, LM95214ConvertsAndThrottlesEachChannel)
{
    // The driver limits its reads by time, so the test moves a manual clock instead of waiting.
    // The scoped clock installs it for the driver and has to exist before the first read.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    TempSense_LM95214 sensor(bus_, 0x2300);
    // The high byte sits at 0x10 plus the channel and the low byte at 0x20 plus the channel.
    auto set = [&](std::uint32_t ch, std::uint16_t raw) {
        bus_.registers[0x2310 + ch] = raw >> 8;
        bus_.registers[0x2320 + ch] = raw & 0xFF;
    };
    struct {
        std::uint16_t raw;
        double expect;
    } values[] = {{0x1900, 25.0008}, {0xFF00, -1.00003}, {0x0000, 0.0}, {0x8000, -128.0039}};
    for (const auto& v : values) {
        set(2, v.raw);
        double t = 0;
        ASSERT_TRUE(sensor.GetTemperature(2, &t));
        EXPECT_NEAR(t, v.expect, 1e-4);
        // Without this second the next value would be answered from the last reading.
        clock.advance(std::chrono::seconds(1));
    }

    // Two reads within a second: one grouped read of MSB and LSB.
    bus_.reads.clear();
    set(2, 0x1900);
    double a = 0, b = 0;
    ASSERT_TRUE(sensor.GetTemperature(2, &a));
    set(2, 0x0100);
    // One millisecond short of the limit, so the new register value must not be seen yet.
    clock.advance(std::chrono::milliseconds(999));
    ASSERT_TRUE(sensor.GetTemperature(2, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(bus_.reads, (Words {0x2312, 0x2322}));
    // Another channel is read on its own.
    set(1, 0x0100);
    // The call without a channel reads channel 1. Its first read goes to the bus although channel
    // 2 was just read, so the time limit is held per channel.
    EXPECT_NEAR(sensor.GetTemperature(), 1.0 * 128 / 32767 * 256, 1e-9);
    EXPECT_EQ(bus_.reads.size(), 4u);

    // A channel the chip does not have is refused before any bus access, and the caller's value
    // stays untouched.
    double out = 7.0;
    EXPECT_FALSE(sensor.GetTemperature(5, &out));
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(bus_.reads.size(), 4u);
}

TEST_F(AnalogChips, LM95214FailedReadAnswersFalseForItsSecondThenReadsAgain)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    TempSense_LM95214 sensor(bus_, 0x2C00);
    bus_.registers[0x2C11] = 0x19;
    bus_.failReads = true;
    double out = 7.0;
    EXPECT_FALSE(sensor.GetTemperature(1, &out));
    // The form without an output pointer has no way to return false, so it marks a failure with
    // -9999.0.
    EXPECT_EQ(sensor.GetTemperature(), -9999.0);
    bus_.failReads = false;
    clock.advance(std::chrono::milliseconds(500));
    // The bus works again, but the failure is remembered like a reading and answered for the rest
    // of its second.
    EXPECT_FALSE(sensor.GetTemperature(1, &out)) << "never 0.0 degrees from a failed read";
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(bus_.reads.size(), 0u);
    // Exactly one second after the failed read, which is enough for a new one.
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(sensor.GetTemperature(1, &out));
    EXPECT_NEAR(out, 25.0008, 1e-4);
    // A wall clock set back does not freeze the throttle.
    clock.setSystemTime(std::chrono::system_clock::time_point {});
    clock.advance(std::chrono::seconds(1));
    bus_.reads.clear();
    EXPECT_TRUE(sensor.GetTemperature(1, &out));
    EXPECT_EQ(bus_.reads.size(), 2u);
}

TEST_F(AnalogChips, DS1722ReadsInOneBurstAndRestoresTheCallersState)
{
    family(0, 1);
    TempMon_DS1722 sensor(bus_);
    const std::uint32_t mask = cs(&R::TempMonChipSelect);
    ASSERT_NE(mask, 0u);
    sensor.Initialize();
    EXPECT_EQ(bus_.spiWords(mask), (Words {0x80F8}));

    // Two reads of the same register must give different values, so the answers come from a queue.
    // The base call still records the read. The queue needs an answer for each read, since front()
    // on an empty vector is undefined.
    struct Scripted : RecordingBus {
        std::vector<std::uint32_t> answers;
        std::uint32_t readRegister(std::uint32_t address) override
        {
            RecordingBus::readRegister(address);
            const std::uint32_t v = answers.front();
            answers.erase(answers.begin());
            return v;
        }
    } bus;
    bus.map = map300_.get();
    // 0xE7 is -25 as a signed byte, and the low byte 0x80 adds 128 / 256 = 0.5, giving -24.5.
    bus.answers = {0x1280, 0xE7};  // LSB (bits above the byte ignored), then MSB
    TempMon_DS1722 scripted(bus);
    EXPECT_EQ(scripted.GetTemperature(), -24.5);
    // This sensor was not initialized, yet the configuration word comes first: a reading sends it
    // again before asking for the low and the high byte.
    EXPECT_EQ(bus.spiWords(mask), (Words {0x80F8, 0x0100, 0x0200}));
    EXPECT_EQ(bus.reads, (Words {map300_->SPIReadDataReg, map300_->SPIReadDataReg}));
    // The burst encloses the whole exchange, and an open count of 0 shows that it was closed
    // again.
    EXPECT_EQ(bus.events.front().kind, BusEvent::BurstBegin);
    EXPECT_EQ(bus.events.back().kind, BusEvent::BurstEnd);
    EXPECT_EQ(bus.openBursts(), 0);
}

TEST_F(AnalogChips, AD7888DiscardsThePreviousConversion)
{
    family(0, 1);
    // Hands out queued conversions in order while the base class records each read; the queue must
    // cover all of the reads.
    struct Scripted : RecordingBus {
        std::vector<std::uint32_t> answers;
        std::uint32_t readRegister(std::uint32_t address) override
        {
            RecordingBus::readRegister(address);
            const std::uint32_t v = answers.front();
            answers.erase(answers.begin());
            return v;
        }
    } bus;
    bus.map = map300_.get();
    // Two answers per reading, of which the first is the conversion left from before. Keeping 4095
    // would give almost 3 V; the second, 2048 * 3 / 4096, gives 1.5 V. The bits above the twelfth
    // in the last answer must be ignored.
    bus.answers = {4095, 2048, 0, 0xF000 | 4095};
    VoltMon_AD7888 monitor(bus);
    const std::uint32_t mask = bus.chipSelect(&R::VoltMonChipSelect);
    EXPECT_EQ(monitor.ReadVoltage(3), 1.5);
    // The channel goes in at bit 11: (3 << 11) | 0x0400 = 0x1C00, sent twice so that the second
    // answer belongs to this channel.
    EXPECT_EQ(bus.spiWords(mask), (Words {0x1C00, 0x1C00}));
    EXPECT_NEAR(monitor.ReadVoltage(8), 4095 * 3.0 / 4096, 1e-12);
    // Channel 8 is encoded as 0, its low three bits, leaving 0x0400.
    EXPECT_EQ(bus.spiWords(mask), (Words {0x1C00, 0x1C00, 0x0400, 0x0400}));
    EXPECT_EQ(bus.reads.size(), 4u);
}

}  // namespace
