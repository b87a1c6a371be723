// The wideband LO synthesizer on a recording bus: frequency plan, staged words, the two
// programming sequences, the VCO cache and read-back, overrides and refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "platform/clock.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "common/vco_calib_constant.hpp"
#include "tests/support/log_text.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using KVX_API::LO_ADF5355;
using Words = std::vector<std::uint32_t>;
namespace adf = KVX_API::adf5355;

// Runs two instances of the synthesizer driver, 0 for LO1 and 1 for the tracking generator, on one
// recording bus and compares plans, register words and traffic. A tuning to a frequency without
// known VCO settings writes register by register, starts the VCO calibration and polls a lock bit;
// one with cached settings goes out as a single block. CacheVcoSettings stores what it reads back
// under the frequency last tuned, so a test must tune before it caches. Small fakes supply the
// calibration tables and output levels. The global logger is shared by all tests and reset before
// each.
constexpr std::uint16_t kLO1Cs = 0x40, kTGCs = 0x400;

// A table of VCO settings as the calibration constants hand it out.
class FakeVcoTable : public Numa::iVcoCalibConstant {
public:
    // The three settings are floats, as in the interface, which lets a row carry a NaN to test how
    // the driver rejects it.
    struct Row {
        double freq;
        float core, band, bias;
    };
    std::vector<Row> rows;
    // The status GetTable returns; a value other than 0 plays a failed read.
    KVX_API::Status answer = 0;

    // Fills the values column by column: all cores, then all bands, then all biases. With four
    // rows the bands start at index 4 and the biases at 8. The caller must provide room for n
    // frequencies and 3n values, since nothing is checked here.
    KVX_API::Status GetTable(int* count, float* values, double* freq) override
    {
        const std::size_t n = rows.size();
        *count = static_cast<int>(n);
        for (std::size_t i = 0; i < n; ++i) {
            freq[i] = rows[i].freq;
            values[i] = rows[i].core;
            values[n + i] = rows[i].band;
            values[2 * n + i] = rows[i].bias;
        }
        // The arrays are filled even when this is an error, so a driver that ignored the status
        // would take over the rows and fail the test.
        return answer;
    }
    int GetCount() override { return static_cast<int>(rows.size()); }
    int GetValuesPerEntry() override { return 3; }
};

// Holds one table per instance, so a test can tell whether each driver asked for its own.
class FakeConstants : public KVX_API::CalibrationBaseConstants {
public:
    using CalibrationBaseConstants::CalibrationBaseConstants;
    FakeVcoTable lo1, tg;
    Numa::iVcoCalibConstant* GetLo1VcoCalibConstant() override { return &lo1; }
    Numa::iVcoCalibConstant* GetTgVcoCalibConstant() override { return &tg; }
    KVX_API::Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
};

// The LO1 output-power lookup of the calibration: a level for frequencies below 3 GHz.
class FakeCalibration : public KVX_API::CalibrationBase {
public:
    using CalibrationBase::CalibrationBase;
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    // From 3 GHz up it returns an error and leaves both outputs untouched, so the driver has to
    // fall back on a level of its own.
    KVX_API::Status GetLo1OutputLevel(double freq, std::int32_t* level, std::int32_t* setting) override
    {
        if (freq >= 3e9)
            return 9901;
        *level = 2;
        *setting = 0;
        return 0;
    }
};

// Both drivers share the bus and are told apart by their chip select. The directory and the bus
// are declared first and so outlive them.
class ADF5355 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
        // Revision 7 is the first with the narrow loop filter of the tracking generator; a test
        // that wants the older behaviour lowers it.
        bus.revision = 7;
        // Locked at once unless a test says otherwise.
        bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
        bus.lockState[KVX_API::LockSignal::TG] = true;
    }
    // The mask lives in the global logger, so an override test would otherwise change the next
    // one.
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    // Reads through the register table. The instance is a parameter because both drivers use the
    // same layout.
    std::uint32_t field(LO_ADF5355& lo, adf::Field f)
    {
        const KVX_API::FieldDescriptor& d = adf::kFields[f];
        return lo.GetField(d.reg, d.width, d.start);
    }

    // Returns copies in the order sent, so a result stays valid after bus.clear().
    std::vector<BusEvent> blocks() const
    {
        std::vector<BusEvent> out;
        for (const BusEvent& e : bus.events)
            if (e.kind == BusEvent::SpiBlock)
                out.push_back(e);
        return out;
    }

    int count(BusEvent::Kind kind) const
    {
        return static_cast<int>(
            std::count_if(bus.events.begin(), bus.events.end(), [&](const BusEvent& e) { return e.kind == kind; }));
    }

    // Writes the same text to the files of both instances and then turns the option on. Each
    // stream closes at the end of its statement, so the files are complete before a tuning reads
    // them.
    void overrides(const std::string& text)
    {
        std::ofstream(lo1.Overrides().FilePath()) << text;
        std::ofstream(tg.Overrides().FilePath()) << text;
        KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    }

    kvx::test::ScopedRoot root;
    RecordingBus bus;
    LO_ADF5355 lo1 {bus, 0, kLO1Cs};
    LO_ADF5355 tg {bus, 1, kTGCs};
};

TEST_F(ADF5355, FrequencyPlanEdgeCases)
{
    struct Case {
        const char* name;
        int instance;
        double freq, ref;
        // The frequency after limiting to 54 MHz to 13.6 GHz, which is what LastFreq reports.
        double tuned;
        std::uint32_t path, divider;
        double vco;
        std::uint32_t r, prescaler, integer;
        // The key under which VCO settings are cached.
        std::uint64_t key;
    };
    // 10 MHz is raised to 54 MHz and needs a divider of 2^6 = 64, so the VCO runs at 3.456 GHz; N
    // = 3456 / 112 = 30.86, stored as 30. For 5 GHz, N would be 44 at 112 MHz, and R = 2 lifts it
    // to 89. At 6,800.4 MHz LO1 stays on its direct path and keys to 6,800 MHz, while the tracking
    // generator doubles 3.4002 GHz and keys to 6,801 MHz.
    const Case cases[] = {
        {"above the range", 0, 20e9, 112e6, 13.6e9, 1, 0, 6.8e9, 2, 1, 121, 13600000000},
        {"below the range", 0, 10e6, 112e6, 54e6, 0, 6, 3.456e9, 1, 0, 30, 54000000},
        {"R rises to reach N", 0, 5e9, 112e6, 5e9, 0, 0, 5e9, 2, 1, 89, 5000000000},
        {"LO1 keys to the MHz", 0, 6.8004e9, 112e6, 6.8004e9, 0, 0, 6.8004e9, 2, 1, 121, 6800000000},
        {"TG keys above 6.8 GHz", 1, 6.8004e9, 112e6, 6.8004e9, 1, 0, 3.4002e9, 2, 0, 121, 6801000000},
        {"TG on its divided reference", 1, 4.62e9, 112e6, 4.62e9, 0, 0, 4.62e9, 1, 0, 82, 4620000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LO_ADF5355& lo = c.instance ? tg : lo1;
        lo.SetLOFreq(c.freq, 0.0, false, c.ref);
        EXPECT_DOUBLE_EQ(lo.LastFreq(), c.tuned);
        EXPECT_EQ(lo.OutputPath(), c.path);
        EXPECT_EQ(lo.DividerExponent(), c.divider);
        EXPECT_DOUBLE_EQ(lo.LastVcoFreq(), c.vco);
        EXPECT_EQ(field(lo, adf::RCounter), c.r);
        EXPECT_EQ(field(lo, adf::Prescaler), c.prescaler);
        EXPECT_EQ(field(lo, adf::Int), c.integer);
        EXPECT_EQ(lo.CalcCacheFreq(lo.LastFreq()), c.key);
        // The fractions round, so the read-back is compared to within 1 Hz and against the limited
        // frequency, not the request.
        EXPECT_NEAR(lo.GetLOFreq(), c.tuned, 1.0);
    }
    // 5 GHz: N = 5e9 / 56 MHz = 89.2857...
    lo1.SetLOFreq(5e9);
    EXPECT_DOUBLE_EQ(lo1.GetPFDFreq(), 56e6);
}

TEST_F(ADF5355, DerivedFieldsAndTheirLimits)
{
    struct Case {
        const char* name;
        double freq, ref;
        std::uint32_t adcDivider, mod2;
    };
    // In the first three rows the second modulus equals the comparison frequency in megahertz. A 1
    // MHz reference would give 1 and is raised to 2. A third of 112 MHz is no whole number of
    // megahertz and ends at 16383, the largest 14-bit value.
    const Case cases[] = {
        {"PFD above 200 MHz", 4.7e9, 202e6, 140, 202},     {"PFD of 50 MHz", 5e9, 100e6, 125, 50},
        {"PFD of 112 MHz", 54e6, 112e6, 255, 112},         {"MOD2 at its floor", 3.4e9, 1e6, 0, 2},
        {"MOD2 at its ceiling", 5e9, 112e6 / 3, 0, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lo1.SetLOFreq(c.freq, 0.0, false, c.ref);
        // 0 in the table means that the divider is not checked for this row.
        if (c.adcDivider) {
            EXPECT_EQ(field(lo1, adf::ADCClockDivider), c.adcDivider);
        }
        EXPECT_EQ(field(lo1, adf::Mod2), c.mod2);
        EXPECT_NEAR(lo1.GetLOFreq(), c.freq, 1.0);
    }
}

TEST_F(ADF5355, TrackingGeneratorPfdTableAndNarrowLoop)
{
    struct Row {
        // The expected R counter, narrow loop flag and charge pump setting for an offset of step
        // hertz.
        std::uint32_t step, r, narrow, cp;
    };
    const Row rows[] = {{5000, 1, 0, 2}, {4000, 1, 0, 2}, {3500, 1, 0, 2}, {3200, 2, 0, 4},
                        {2800, 2, 0, 4}, {2500, 2, 0, 4}, {2000, 2, 0, 4}, {1600, 4, 0, 5},
                        {1400, 4, 0, 5}, {1000, 4, 0, 5}, {800, 5, 0, 6},  {700, 5, 0, 6},
                        {500, 8, 1, 2},  {400, 10, 1, 2}, {200, 20, 1, 2}, {100, 35, 1, 2}};
    // Ties the list to the driver's table, so a row added there must be tested here as well.
    EXPECT_EQ(LO_ADF5355::TgPfdTable().size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        // An offset of `step` hertz from a multiple of 5 kHz (5000 itself: the table's top row
        // is never reached by an offset, 4900 picks the 700 Hz row).
        const double offset = row.step == 5000 ? 0.0 : row.step;
        tg.SetLOFreq(4e9 + offset);
        if (row.step == 5000)
            continue;
        EXPECT_EQ(field(tg, adf::RCounter), row.r);
        EXPECT_EQ(field(tg, adf::CPCurrent), row.cp);
        // A narrow loop shows in several places together: the board switch closes, the bleed
        // current goes to 0 and the lock detector count drops to 0. They have to change as a set.
        EXPECT_EQ(bus.switches[KVX_API::BoardSwitch::NarrowTGLoopFilter], row.narrow == 1);
        EXPECT_EQ(field(tg, adf::BleedCurrent) == 0, row.narrow == 1);
        EXPECT_EQ(field(tg, adf::LDCycleCount), row.narrow ? 0u : 3u);
        EXPECT_NEAR(tg.GetLOFreq(), 4e9 + offset, 1.0);
    }
    // 4900 is 7 x 700 and no multiple of 800 or of any larger step in the table, so the search
    // runs down to the 700 Hz row with R = 5.
    tg.SetLOFreq(4e9 + 4900);
    EXPECT_EQ(field(tg, adf::RCounter), 5u);

    // Boards before revision 7 keep the wide loop and never touch the switch.
    bus.revision = 6;
    // Emptied so that even a write of "off" would leave an entry and fail the check below.
    bus.switches.clear();
    tg.SetLOFreq(4e9 + 500);
    // At revision 7 the same 500 Hz offset gives R = 8.
    EXPECT_EQ(field(tg, adf::RCounter), 1u);
    EXPECT_TRUE(bus.switches.empty());
}

TEST_F(ADF5355, OutputPowerBothWays)
{
    struct Case {
        double dBm;
        std::uint32_t lo1Setting, tgSetting;
        double lo1Back, tgBack;
    };
    // The four levels -4, -1, 2 and 5 dBm map to settings 0 to 3, and -1.4 is taken as -1. A value
    // that matches no level, such as 3 or NaN, is not moved to its neighbour: LO1 falls back to 2
    // dBm and the tracking generator to -4 dBm.
    const Case cases[] = {
        {-4, 0, 0, -4, -4}, {-1, 1, 1, -1, -1},          {2, 2, 2, 2, 2}, {5, 3, 3, 5, 5}, {-1.4, 1, 1, -1, -1},
        {3, 2, 0, 2, -4},   {std::nan(""), 2, 0, 2, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dBm);
        lo1.SetOutputPower(c.dBm);
        tg.SetOutputPower(c.dBm);
        EXPECT_EQ(lo1.OutputPowerSetting(), c.lo1Setting);
        EXPECT_EQ(tg.OutputPowerSetting(), c.tgSetting);
        // Reading back gives the level that was really set, so 3 dBm comes back as 2 or -4.
        EXPECT_EQ(lo1.GetOutputPower(), c.lo1Back);
        EXPECT_EQ(tg.GetOutputPower(), c.tgBack);
    }
}

TEST_F(ADF5355, FirstLoOutputPowerFollowsTheTuning)
{
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    kvx::fakes::FakeHW hw {dm};
    // The controller channel is only held by reference; the calibration never calls it.
    alignas(std::max_align_t) unsigned char usbStorage[64] = {};
    FakeCalibration cal {dm, rf, hw, *reinterpret_cast<KVX_API::cUSBControlBase*>(usbStorage), iq};

    struct Case {
        const char* name;
        bool calibration;
        double freq, cf;
        double dBm;
    };
    // The rows show the order of the rules. The first also has a high centre frequency, yet the
    // tuned frequency decides and gives -4 dBm. In the second the calibration would answer 2 dBm
    // for 2 GHz, but the centre frequency wins with 5. At 4 GHz the lookup fails, and the result
    // is the same -1 dBm as without a calibration.
    const Case cases[] = {
        {"above the fundamental range", true, 7e9, 8e9, -4},
        {"high centre frequency", true, 2e9, 7.6e9, 5},
        {"calibrated", true, 2e9, 1e9, 2},
        {"calibration without a value", true, 4e9, 1e9, -1},
        {"no calibration", false, 2e9, 1e9, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets or drops the calibration for each row. The last row passes null, so lo1, which
        // outlives this test body, does not keep a pointer to the local object.
        lo1.Initialize(c.calibration ? &cal : nullptr);
        lo1.SetLOFreq(c.freq, c.cf, false);
        EXPECT_EQ(lo1.GetOutputPower(), c.dBm);
        // The level must have reached the staged register and not just the driver's own variable.
        EXPECT_EQ(field(lo1, adf::OutputPower), lo1.OutputPowerSetting());
    }
}

// Every frequency of a grid comes back as requested, within the plan's resolution.
TEST_F(ADF5355, TunedFrequencyReadsBackOverTheRange)
{
    // The limits of the range, values outside it and both sides of the points where the path
    // changes.
    std::vector<double> grid = {10e6, 54e6, 3.4e9, 4.7e9, 6.8e9, 6.8004e9, 6.8006e9, 13.6e9, 20e9};
    const int steps = 150;
    for (int i = 0; i < steps; ++i) {
        // Even steps on a logarithmic scale: i = 0 gives 54 MHz and i = 149 gives 13.6 GHz. The
        // added 0 to 7,422 Hz moves points off round values. The last point ends 2,474 Hz above
        // the range, which the clamp below allows for.
        const double f = 54e6 * std::pow(13.6e9 / 54e6, i / (steps - 1.0));
        grid.push_back(std::round(f) + (i % 7) * 1237.0);
    }
    for (const bool preselection : {false, true}) {
        double worst = 0.0, worstAt = 0.0;
        for (LO_ADF5355* lo : {&lo1, &tg}) {
            lo->SetVcoPreselection(preselection);
            for (const double cf : {0.0, 2.4e9}) {
                for (const double f : grid) {
                    const double want = std::clamp(f, 54e6, 13.6e9);
                    // The uncached pass must come first: it tunes to f, and the second pass then
                    // caches the settings of just that tuning, so the same frequency goes through
                    // both programming sequences.
                    for (const bool cached : {false, true}) {
                        if (cached)
                            lo->CacheVcoSettings();
                        else
                            lo->ClearVcoTable();
                        lo->SetLOFreq(f, cf, false);
                        // Proves that the intended sequence was taken; otherwise both passes could
                        // test the same one unnoticed.
                        ASSERT_EQ(lo->IsVcoSettingCached(want), cached);
                        const double error = std::fabs(lo->GetLOFreq() - want);
                        // With pre-selection on the deviation is recorded and printed but has no
                        // limit.
                        if (!preselection) {
                            SCOPED_TRACE(::testing::Message() << "instance " << lo->Instance() << ", " << f
                                                              << " Hz, cf " << cf << (cached ? ", cached" : ""));
                            ASSERT_LE(error, 1.0);
                        }
                        if (error > worst) {
                            worst = error;
                            worstAt = want;
                        }
                    }
                }
            }
            lo->SetVcoPreselection(false);
        }
        if (preselection)
            std::printf("VCO pre-selection on: worst deviation %.6f MHz at %.6f MHz\n", worst / 1e6, worstAt / 1e6);
    }
}

TEST_F(ADF5355, StagedWordsAndTheCalibrationSequence)
{
    struct Case {
        const char* name;
        int instance;
        double freq;
        Words staged;  // registers 0 to 12
        std::uint32_t scratchCell, scratchValue;
    };
    // In the first row 5 GHz over 56 MHz gives 89 = 0x59, which sits from bit 4 up in register 0,
    // and bit 20 is the prescaler: 0x00100590. The scratch cells report the frequency to the
    // controller: cell 12 in steps of 250 kHz (5 GHz is 20000, 54 MHz is 216), cell 13 in whole
    // megahertz (6,800.4 becomes 6800).
    const Case cases[] = {
        {"LO1 5 GHz",
         0,
         5e9,
         {0x00100590, 0x04924921, 0x00400382, 0x00000003, 0x38014BB4, 0x00800025, 0x35022456, 0x12006367, 0x102D0428,
          0x1817BCC9, 0x00C0233A, 0x0061300B, 0x0000041C},
         12,
         20000},
        {"LO1 10 MHz",
         0,
         10e6,
         {0x000001E0, 0x0DB6DB61, 0x01800702, 0x00000003, 0x3800CBB4, 0x00800025, 0x35C62456, 0x12006367, 0x102D0428,
          0x2F2EFCC9, 0x00C03FFA, 0x0061300B, 0x0000041C},
         12,
         216},
        {"TG 4.62 GHz",
         1,
         4.62e9,
         {0x00000520, 0x08000001, 0x0002BC02, 0x00000003, 0x3200C994, 0x00800025, 0x35026446, 0x12006367, 0x102D0428,
          0x1817BCC9, 0x00C0233A, 0x0061300B, 0x0000041C},
         13,
         4620},
        {"TG 6.8004 GHz",
         1,
         6.8004e9,
         {0x00000790, 0x06F8AF81, 0x7802BC02, 0x00000003, 0x32014994, 0x00800025, 0x3501A006, 0x12006367, 0x102D0428,
          0x0C0BFCC9, 0x00C011BA, 0x0061300B, 0x0000041C},
         13,
         6800},
    };
    bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
    bus.lockState[KVX_API::LockSignal::TG] = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LO_ADF5355& lo = c.instance ? tg : lo1;
        lo.SetOutputPower(c.instance ? -4 : -1);
        // Cleared after the power was set, so that only the words of the tuning are compared.
        bus.clear();
        lo.SetLOFreq(c.freq, 0.0, false);
        // Registers 12 to 0, then 4 without the counter reset (MUXOUT on the lock detector),
        // then 0 with the VCO calibration started; the TG gives MUXOUT back afterwards.
        Words expected(c.staged.rbegin(), c.staged.rend());
        // Clears the counter reset in bit 4 and puts 7 into the MUXOUT bits 27 to 29. LO1 already
        // has 7 there; the tracking generator normally has 6 and gets it back in an extra last
        // word.
        const std::uint32_t reg4 = (c.staged[4] & ~(1u << 4) & ~(7u << 27)) | (7u << 27);
        expected.push_back(reg4);
        expected.push_back(c.staged[0] | 1u << 21);
        if (c.instance)
            expected.push_back((reg4 & ~(7u << 27)) | (6u << 27));
        // The whole list is compared, so order and number count too: 15 words for LO1, 16 for the
        // tracking generator.
        EXPECT_EQ(bus.spiWords(c.instance ? kTGCs : kLO1Cs), expected);
        EXPECT_NE(std::find(bus.events.begin(), bus.events.end(),
                            BusEvent {BusEvent::ScratchQueue, c.scratchCell, c.scratchValue, {}}),
                  bus.events.end());
        EXPECT_EQ(count(BusEvent::ScratchQueueDouble), c.instance ? 0 : 1);
        // The bit is set from the start, so a single read ends the wait.
        EXPECT_EQ(count(BusEvent::LockRead), 1);
        EXPECT_NE(std::find(bus.events.begin(), bus.events.end(), BusEvent {BusEvent::ScratchWrite, 214, 5, {}}),
                  bus.events.end());
        EXPECT_EQ(lo.LockWait(), 2000u);
        EXPECT_NEAR(lo.GetLOFreq(), std::max(c.freq, 54e6), 1.0);
    }
}

TEST_F(ADF5355, CalibrationWaitEndsAfterTenMillisecondsOfInjectedTime)
{
    // The driver waits on the injected clock, so the full timeout passes without real time and the
    // number of polls is exact.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    const auto start = clock.steadyNow();
    bus.lockState[KVX_API::LockSignal::LO1Vco] = false;
    lo1.SetLOFreq(5e9);
    // Polls at 0, 100, ..., 10,000 us; then the sequence goes on.
    EXPECT_EQ(count(BusEvent::LockRead), 101);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock.steadyNow() - start).count(), 10000);
    // Cell 214 is still written after the timeout: a missing lock ends the wait but not the
    // sequence.
    EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 214, 5, {}}));

    // A bit that sets on the third poll ends the wait there.
    bus.clear();
    bus.lockState[KVX_API::LockSignal::TG] = false;
    int polls = 0;
    // The hook runs before the bus answers, so the third read already sees the bit set.
    bus.onLockRead = [&](KVX_API::LockSignal s) {
        if (s == KVX_API::LockSignal::TG && ++polls == 3)
            bus.lockState[KVX_API::LockSignal::TG] = true;
    };
    tg.SetLOFreq(5e9);
    EXPECT_EQ(count(BusEvent::LockRead), 3);
}

TEST_F(ADF5355, BulkBlockWithKnownVcoSettings)
{
    bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
    lo1.SetOutputPower(-1);
    for (const double f : {5e9, 5.5e9}) {
        // Tuned first, because the settings read back next are stored under this frequency.
        lo1.SetLOFreq(f);
        // The first word holds the core from bit 28 and the band from bit 20, the second the bias
        // from bit 20.
        bus.vcoWords[KVX_API::VcoReadback::LO1] = {(3u << 28) | (0x5Au << 20), 9u << 20};
        lo1.CacheVcoSettings();
        EXPECT_EQ(lo1.VcoCache().at(static_cast<std::uint64_t>(f)), (LO_ADF5355::VcoSetting {3, 0x5A, 9}));
    }
    // From here on the right settings can come only from the cache.
    bus.vcoWords.clear();

    // A full write brings all registers to the 5 GHz state, so the next call has nothing changed
    // to send.
    lo1.SetLOFreq(5e9, 0.0, true);
    bus.clear();
    lo1.SetLOFreq(5e9);  // nothing changed
    ASSERT_EQ(blocks().size(), 1u);
    // Registers 10 and 11 go out twice and register 0 comes last. The VCO word is 0x0060000B plus
    // band 0x5A at bit 4, bias 9 at bit 12 and core 3, coded as 4, at bit 16: 0x006495AB. The 6 is
    // the chip id of LO1.
    EXPECT_EQ(blocks()[0],
              (BusEvent {BusEvent::SpiBlock, kLO1Cs, 6, {0x20C0233A, 0x006495AB, 0x60C0233A, 0x006495AB, 0x00100590}}));
    EXPECT_EQ(count(BusEvent::SpiWord), 0);
    // No calibration has to run, so the wait is 500 instead of 2000.
    EXPECT_EQ(lo1.LockWait(), 500u);

    bus.clear();
    lo1.SetLOFreq(5.5e9);  // the bleed current and the divider words change
    ASSERT_EQ(blocks().size(), 1u);
    // The changed registers 6, 2 and 1 go between the VCO words and register 0. N = 98 = 0x62
    // gives the final 0x620.
    EXPECT_EQ(blocks()[0].words,
              (Words {0x20C0233A, 0x006495AB, 0x60C0233A, 0x006495AB, 0x35020456, 0x00A00382, 0x036DB6D1, 0x00100620}));

    // Everything, register 12 first.
    bus.clear();
    lo1.SetLOFreq(5.5e9, 0.0, true);
    ASSERT_EQ(blocks().size(), 1u);
    // Two more than the 13 registers, since 10 and 11 are repeated here too.
    EXPECT_EQ(blocks()[0].words.size(), 15u);
    EXPECT_EQ(blocks()[0].words.front(), 0x0000041Cu);

    // The tracking generator's block has its own chip id and lock wait.
    tg.SetLOFreq(4.62e9);
    tg.CacheVcoSettings();
    bus.clear();
    tg.SetLOFreq(4.62e9);
    ASSERT_EQ(blocks().size(), 1u);
    EXPECT_EQ(blocks()[0].value, 10u);
    EXPECT_EQ(tg.LockWait(), 100u);
}

TEST_F(ADF5355, CacheFromTheCalibrationConstants)
{
    kvx::fakes::FakeDataManager dm;
    FakeConstants constants {dm};
    // The first row lies 400 Hz off and must be keyed to 5,000 MHz. The second is below the range
    // and the third holds a NaN, so both are skipped. The last has a large value in each column,
    // which would show a mixed-up column order.
    constants.lo1.rows = {{5000000400.0, 2, 40, 7}, {3.3e9, 1, 1, 1}, {6e9, std::nanf(""), 1, 1}, {6.5e9, 4, 255, 15}};
    constants.tg.rows = {{6.8003e9, 1, 2, 3}};
    lo1.CacheVcoSettings();  // something to be dropped
    lo1.SetCalibrationConstants(&constants);
    tg.SetCalibrationConstants(&constants);

    EXPECT_TRUE(lo1.IsVcoSettingCached(5e9));
    // A lookup rounds as storing does, so both frequencies find the same entry.
    EXPECT_TRUE(lo1.IsVcoSettingCached(5000000400.0));
    EXPECT_FALSE(lo1.IsVcoSettingCached(3.3e9));  // below the fundamental range
    EXPECT_FALSE(lo1.IsVcoSettingCached(6e9));  // not a VCO code
    // Two rows were accepted, and the entry cached before the table was loaded is gone.
    EXPECT_EQ(lo1.VcoCache().size(), 2u);
    EXPECT_EQ(lo1.VcoCache().at(6500000000), (LO_ADF5355::VcoSetting {4, 255, 15}));
    ASSERT_EQ(tg.VcoCache().size(), 1u);
    EXPECT_EQ(tg.VcoCache().begin()->first, 6801000000u);

    // A tuning to a cached frequency writes the settings directly.
    lo1.SetLOFreq(5e9);
    std::uint8_t core = 0, band = 0, bias = 0;
    lo1.GetVcoSettings(&core, &band, &bias);
    EXPECT_EQ(core, 2);
    // Core, band and bias from the table must reach the staged register as well as the getter.
    EXPECT_EQ(field(lo1, adf::VCOCore), 2u);
    EXPECT_EQ(field(lo1, adf::VCOBand), 40u);
    EXPECT_EQ(field(lo1, adf::CounterReset), 0u);

    // 300 Hz off still rounds to 5,000 MHz, so the entry stored from 5,000,000,400 Hz is removed.
    lo1.RemoveVcoCacheEntry(5000000300.0);
    EXPECT_FALSE(lo1.IsVcoSettingCached(5e9));
    lo1.ClearVcoTable();
    EXPECT_TRUE(lo1.VcoCache().empty());

    // A table whose read fails leaves the cache empty; no constants change nothing.
    constants.lo1.answer = 302;
    // Puts an entry in first, so that the empty cache below is the work of the failed load.
    lo1.CacheVcoSettings();
    lo1.SetCalibrationConstants(&constants);
    EXPECT_TRUE(lo1.VcoCache().empty());
    lo1.CacheVcoSettings();
    lo1.SetCalibrationConstants(nullptr);
    // Null constants are ignored, so the entry just cached is still there.
    EXPECT_EQ(lo1.VcoCache().size(), 1u);
}

TEST_F(ADF5355, ReadbackRestoresTheCallersTransactionState)
{
    bus.lockState[KVX_API::LockSignal::TG] = true;
    tg.SetLOFreq(4.62e9);
    // The low bits are filled on purpose: the decoded settings must not contain them, while the
    // raw words handed to the caller keep them.
    bus.vcoWords[KVX_API::VcoReadback::TG] = {(3u << 28) | (0x5Au << 20) | 0xFFFF, (9u << 20) | 0x12345};
    bus.clear();
    std::uint32_t coreBand = 0, bias = 0;
    tg.ReadbackVcoSettings(&coreBand, &bias);
    // No burst was open before the call, so the driver has to close the one it opened itself.
    EXPECT_EQ(bus.openBursts(), 0);
    EXPECT_EQ(bus.events.front().kind, BusEvent::BurstBegin);
    EXPECT_EQ(bus.events.back().kind, BusEvent::BurstEnd);
    std::uint8_t core = 0, band = 0, b = 0;
    tg.GetVcoSettings(&core, &band, &b);
    EXPECT_EQ(core, 3);
    EXPECT_EQ(band, 0x5A);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(bias, (9u << 20) | 0x12345);
    // MUXOUT to the readback and back, VCORead 1 then 3.
    const Words words = bus.spiWords(kTGCs);
    // The count matters as much as the contents: a forgotten step back would leave MUXOUT on the
    // readback and the lock detector unreadable.
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0] >> 27 & 7, 7u);
    EXPECT_EQ(words[1] >> 26 & 7, 1u);
    EXPECT_EQ(words[2] >> 12 & 7, 7u);
    EXPECT_EQ(words[3] >> 26 & 7, 3u);
    EXPECT_EQ(words[5] >> 27 & 7, 6u);

    // Inside a caller's burst the burst stays open.
    {
        KVX_API::ChipBus::Burst burst(bus);
        // Null is allowed for both outputs; the settings then stay available through
        // GetVcoSettings.
        lo1.ReadbackVcoSettings(nullptr, nullptr);
        // Ending the caller's burst here would split its transfers, so the count must still be 1
        // and drop to 0 only when the scope ends.
        EXPECT_EQ(bus.openBursts(), 1);
        EXPECT_EQ(bus.switches[KVX_API::BoardSwitch::DisableRefToLO1], true);
    }
    EXPECT_EQ(bus.openBursts(), 0);
}

TEST_F(ADF5355, BadIndexesAndNonFiniteFrequenciesChangeNothing)
{
    bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
    lo1.SetLOFreq(5e9, 2.41e9, false);
    EXPECT_DOUBLE_EQ(lo1.GetNearestIntegerFreq(), 2e6);  // 2,408 MHz = 43 x 56 MHz
    bus.clear();
    // Both images are kept: the staged words and those last written to the chip. A refused call
    // may change neither.
    std::vector<std::uint32_t> staged, written;
    for (int r = 0; r < adf::kRegisterCount; ++r) {
        staged.push_back(lo1.StagedRegister(r));
        written.push_back(lo1.WrittenRegister(r));
    }
    const double last = lo1.LastFreq();
    const double inf = std::numeric_limits<double>::infinity();
    lo1.SetLOFreq(std::nan(""));
    lo1.SetLOFreq(inf);
    lo1.SetLOFreq(-inf, 0.0, true);
    lo1.SetLOFreq(5e9, std::nan(""), false);
    lo1.SetLOFreq(5e9, 0.0, false, 0.0);
    lo1.SetField(50, 1);
    lo1.SetField(255, 1);
    // Registers run from 0 to 12, so 13 is the first bad index.
    lo1.SetRegister(13, 1);
    lo1.WriteRegister(13);
    lo1.BulkWriteRegister(200);
    EXPECT_EQ(lo1.ReadRegister(13), 0u);
    EXPECT_EQ(lo1.GetField(13, 4, 0), 0u);
    EXPECT_TRUE(bus.events.empty());
    // A refused call must not leave words waiting for the next block either.
    EXPECT_TRUE(lo1.BulkWords().empty());
    for (int r = 0; r < adf::kRegisterCount; ++r) {
        EXPECT_EQ(lo1.StagedRegister(r), staged[static_cast<std::size_t>(r)]);
        EXPECT_EQ(lo1.WrittenRegister(r), written[static_cast<std::size_t>(r)]);
    }
    EXPECT_EQ(lo1.LastFreq(), last);
    // Five tunings, two SetField calls, three register writes and two reads: each logs one line.
    EXPECT_EQ(logLines("refused"), 12);
    EXPECT_FALSE(lo1.IsVcoSettingCached(std::nan("")));
    // A frequency that is not finite has no key, so the lookup answers false and the removal does
    // nothing.
    lo1.RemoveVcoCacheEntry(inf);

    // Fields are masked to their width; reads come from the written image or the shadow.
    lo1.SetField(adf::CPCurrent, 0xFF);
    // 0xFF is cut to the four bits of the field, so the neighbours of bits 10 to 13 stay as they
    // were.
    EXPECT_EQ(lo1.StagedRegister(4) >> 10 & 0xF, 0xFu);
    bus.readback = true;
    bus.shadows[{kLO1Cs, 4}] = 0xABC;
    EXPECT_EQ(lo1.ReadRegister(4), 0xABCu);
    // A width of 32 means the whole register. Its mask cannot be built by shifting a 32-bit one by
    // 32, which C++ leaves undefined, so this width is a case of its own.
    EXPECT_EQ(lo1.GetField(4, 32, 0), 0xABCu);
}

TEST_F(ADF5355, OverridesOfTheFile)
{
    bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
    overrides("zq = 7000 5355 CPCurrent 9\n"
              "zq > 0 5355 LockWait 700\n"
              "zq > 0 5355 LockWait 800\n"
              "zq = 5000 5355 Mod2 0\n"
              "zq = 4000 5355 RCounter 0\n"
              "zq = 4000 5355 RDivByTwo 0\n"
              "zq = 4500 5355 RefFrequency 0\n"
              "tg = 5000 5355 RDivByTwo 0\n"
              "tg = 5000 5355 RCounter 4\n"
              "tg = 5000 5355 RefFrequency 100000000\n");
    // A field line applies at its frequency only.
    lo1.SetLOFreq(7000e6);
    EXPECT_EQ(field(lo1, adf::CPCurrent), 9u);
    EXPECT_EQ(lo1.LockWait(), 800u);  // the later line wins
    lo1.SetLOFreq(7001e6);
    // An override holds for one tuning; the driver's own value comes back as soon as no line
    // matches.
    EXPECT_EQ(field(lo1, adf::CPCurrent), 2u);

    // A second modulus of 0 means no second fraction.
    lo1.SetLOFreq(5000e6);
    EXPECT_EQ(field(lo1, adf::Mod2), 0u);
    // Dividing the second fraction by the modulus 0 would give NaN or infinity here.
    EXPECT_TRUE(std::isfinite(lo1.GetLOFreq()));
    EXPECT_NEAR(lo1.GetLOFreq(), 5000e6, 10.0);

    // R 0 and a zero reference are refused: the driver's own values stay.
    KVX_API::GLOGGER().resetLog();
    // R divides the reference, and the result divides the VCO frequency, so a zero in either would
    // break the plan.
    lo1.SetLOFreq(4000e6);
    EXPECT_EQ(field(lo1, adf::RCounter), 1u);  // the field line of the same name too
    lo1.SetLOFreq(4500e6);
    EXPECT_DOUBLE_EQ(lo1.GetReferenceFreq(), 112e6);
    EXPECT_EQ(logLines("refused"), 3);
    EXPECT_NEAR(lo1.GetLOFreq(), 4500e6, 1.0);

    // The TG's PFD and reference lines.
    tg.SetLOFreq(5000e6);
    EXPECT_EQ(field(tg, adf::RCounter), 4u);
    EXPECT_EQ(field(tg, adf::RDivByTwo), 0u);
    // 100 MHz through R = 4 with the divide-by-two off gives 25 MHz.
    EXPECT_DOUBLE_EQ(tg.GetPFDFreq(), 25e6);
    EXPECT_NEAR(tg.GetLOFreq(), 5000e6, 1.0);

    // Without the option the file is not consulted.
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    lo1.SetLOFreq(7000e6);
    EXPECT_EQ(field(lo1, adf::CPCurrent), 2u);
    // The wait returns to its normal value too, so nothing from the file is kept in the driver.
    EXPECT_EQ(lo1.LockWait(), 2000u);
}

TEST_F(ADF5355, InitializeAndOutputEnables)
{
    bus.lockState[KVX_API::LockSignal::LO1Vco] = true;
    bus.lockState[KVX_API::LockSignal::TG] = true;
    lo1.Initialize(nullptr);
    EXPECT_EQ(bus.switches[KVX_API::BoardSwitch::DisableRefToLO1], false);
    EXPECT_EQ(bus.events[1], (BusEvent {BusEvent::ScratchWrite, 195, 10, {}}));
    // Initialize tunes to a start frequency of its own, so the synthesizer runs before the first
    // request.
    EXPECT_DOUBLE_EQ(lo1.LastFreq(), 5620e6);
    EXPECT_DOUBLE_EQ(lo1.LastCf(), 1e9);
    tg.Initialize(nullptr);
    EXPECT_DOUBLE_EQ(tg.LastFreq(), 4620e6);
    EXPECT_EQ(tg.GetOutputPower(), -4.0);

    bus.clear();
    tg.SetOutputDisable(true);
    EXPECT_EQ(field(tg, adf::RfOutAEnable), 0u);
    EXPECT_EQ(field(tg, adf::RfOutBEnable), 0u);
    tg.SetOutputDisable(false);
    EXPECT_EQ(field(tg, adf::RfOutAEnable), 1u);
    EXPECT_EQ(field(tg, adf::RfOutBEnable), 1u);
    // One word per call: both outputs are switched together in a single register write.
    EXPECT_EQ(count(BusEvent::SpiWord), 2);
    tg.SetVnaMode(true);
    EXPECT_TRUE(tg.GetVnaMode());
}

}  // namespace
