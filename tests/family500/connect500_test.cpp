// End to end through the C exports: an emulated 500/600-family instrument connects with
// the objects of the family's own back-end, runs its power-up (and the converter board's
// when one is fitted), switches the RF input and powers down at disconnect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "family500/hw/DataManager500.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "family500/hw/RFControl500.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using Converter = kvx::emu::Board500::Converter;
using Write = std::pair<std::uint32_t, std::uint16_t>;

// One row of the parameter table: the board as the emulator is to present it, plus a label for the
// test instance.
struct Profile {
    std::uint8_t revision;
    Converter converter;
    // Becomes the instance name through the generator given to INSTANTIATE_TEST_SUITE_P, so it
    // must be unique within its table and made of letters, digits and underscores.
    const char* name;
};

class Connect500 : public ::testing::TestWithParam<Profile> {
protected:
    void SetUp() override
    {
        // The logger is reached through a global accessor, so its options would carry over from an
        // earlier test and change how the connect behaves.
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        cfg.serial = "B0C0500";
        kvx::emu::Board500 board;
        board.revision = GetParam().revision;
        board.converter = GetParam().converter;
        // The revision field is read per module kind. Field 1 is a known 18 GHz board and field 2
        // a known 32 GHz one; with no converter the 2 is just a filler.
        board.converterRevision = GetParam().converter == Converter::GHz18 ? 1 : 2;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
    }
    void TearDown() override
    {
        // Must come before the emulator goes, since power-down still writes registers. Tests that
        // have already disconnected simply call it a second time, and the result is not looked at.
        DEVICE_Disconnect();
        emu_.reset();
    }

    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }

    int connect() { return kvx::test::connectTheOnlyInstrument(); }

    static bool contains(const std::vector<Write>& log, Write w)
    {
        return std::find(log.begin(), log.end(), w) != log.end();
    }
    // Index of the first match, or the log's size when the write is absent, so a caller that
    // compares positions should first check that the write is there.
    static std::size_t position(const std::vector<Write>& log, Write w)
    {
        return static_cast<std::size_t>(std::find(log.begin(), log.end(), w) - log.begin());
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// Register writes as the instrument sees them.
const Write kClearLO1ControlBit5 {0x4000 | 0x32, 0x20};
// An address with 0x8000 added sets the bits given in the value, and one with 0x4000 added clears
// them; the register's other bits stay. {0x8032, 0x20} thus sets bit 5 of register 0x32.
const Write kSetLO1ControlBit5 {0x8000 | 0x32, 0x20};
const Write kLO2On {0x8000 | 0x32, 0x08};
const Write kLO2Off {0x4000 | 0x32, 0x08};
const Write kStartup1 {0x28, 0x8000};
const Write kStartup2 {0x28, 0x1280};
const Write kConverterPowered {0x1000 + 230, 1};

TEST_P(Connect500, ConnectsWithTheFamilyObjectsPowersUpAndDown)
{
    const Profile p = GetParam();
    // Fatal on failure, because everything below works on the objects and registers that the
    // connect leaves behind.
    ASSERT_EQ(connect(), noError);

    auto* dm = KVX_API::cDataManager::Instance();
    ASSERT_NE(dm, nullptr);
    EXPECT_NE(dynamic_cast<KVX500_API::cHW500*>(dm->GetHW()), nullptr);
    EXPECT_NE(dynamic_cast<KVX500_API::DataManager500*>(dm->GetDataManagerProduct()), nullptr);
    EXPECT_NE(dynamic_cast<KVX500_API::cDiagnostics500*>(dm->GetDiagnostics()), nullptr);
    auto* calibration = dynamic_cast<KVX500_API::cCalibration500*>(dm->GetCalibration());
    ASSERT_NE(calibration, nullptr);
    // The calibration object's constants, lent to the hardware object.
    ASSERT_NE(calibration->GetCalibrationConstants(), nullptr);
    // Compares addresses, so an equal copy would fail. The reference cast throws std::bad_cast on
    // a wrong type, which ends the test instead of dereferencing null.
    EXPECT_EQ(calibration->GetCalibrationConstants(),
              dynamic_cast<KVX500_API::cHW500&>(*dm->GetHW()).GetCalibrationConstants());
    auto* rf = dynamic_cast<KVX_API::RFControl*>(dm->GetRFControl());
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rf->GetProductFamily(), 1u);
    EXPECT_EQ(rf->GetPCBRevision(), p.revision);
    EXPECT_EQ(rf->IsMFCPresent(), p.converter != Converter::None);
    EXPECT_EQ(rf->IsMFC18GHzModule(), p.converter == Converter::GHz18);

    // The power-up reached the instrument.
    const auto log = inst().writeLog();
    // The log is a copy taken right after the connect, so the RF input switching below cannot add
    // to it. It shows that a write was sent; the register checks that follow show that nothing
    // later undid it.
    EXPECT_TRUE(contains(log, kLO2On));
    EXPECT_TRUE(contains(log, kClearLO1ControlBit5));
    // A lower bound on the summed pauses, so extra waits, such as those of a fitted converter, do
    // not fail the test.
    EXPECT_GE(inst().pausedMicroseconds(), 20000u + 50000u);
    EXPECT_EQ(inst().reg(0x32) & 0x20, 0) << "bit 5 of the LO1 control register cleared";
    EXPECT_NE(inst().reg(0x32) & 0x08, 0) << "LO2 on";
    EXPECT_NE(inst().reg(0x33) & 0x01, 0) << "IF amplifier on";
    EXPECT_NE(inst().reg(0x15) & 0x07, 0) << "lock detection on";
    if (p.converter == Converter::None) {
        EXPECT_FALSE(contains(log, kStartup1));
    } else {
        ASSERT_TRUE(contains(log, kStartup1));
        // The two start-up writes must be neighbours: another register write between them would
        // move the second one away from this index.
        EXPECT_EQ(position(log, kStartup1) + 1, position(log, kStartup2));
        EXPECT_TRUE(contains(log, kConverterPowered));
        EXPECT_EQ(inst().reg(kConverterPowered.first), 1);
        if (p.converter == Converter::GHz18) {
            // Every 18 GHz supply switched on by its control line; the preset's gain plan then
            // switched the converter's preamplifier (bit 3) off and set its 1 dB attenuator
            // from power-up's 31 dB to the planned 10 dB.
            EXPECT_EQ(inst().reg(0x280A), 0x1FB & ~0x08);
            EXPECT_EQ(inst().reg(0x2822), 10);
        }
    }

    // The RF input switch.
    bool enabled = true;
    // The variable starts as true, so reading false back proves that the getter filled it in.
    ASSERT_EQ(CONFIG_SetRFInputEnable(false), noError);
    ASSERT_EQ(CONFIG_GetRFInputEnable(&enabled), noError);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(inst().reg(0x36) & 0x1, 0);
    ASSERT_EQ(CONFIG_SetRFInputEnable(true), noError);
    ASSERT_EQ(CONFIG_GetRFInputEnable(&enabled), noError);
    EXPECT_TRUE(enabled);

    char version[256] = {};
    ASSERT_EQ(DEVICE_GetFPGAVersion(version), noError);
    EXPECT_STREQ(version, "V3.120");

    // Power-down at disconnect.
    inst().clearWriteLog();
    // The log was emptied just before, so what it holds afterwards comes from the power-down. The
    // emulator outlives the disconnect, which is why its registers can still be read.
    ASSERT_EQ(DEVICE_Disconnect(), noError);
    const auto down = inst().writeLog();
    EXPECT_TRUE(contains(down, kLO2Off));
    EXPECT_TRUE(contains(down, kSetLO1ControlBit5));
    EXPECT_NE(inst().reg(0x32) & 0x20, 0);
    // Mask 0x09 covers bits 0 and 3, whereas the power-up check looked at bit 0 alone.
    EXPECT_EQ(inst().reg(0x33) & 0x09, 0) << "IF amplifiers off";
}

const Profile kProfiles[] = {
    {6, Converter::None, "Rev6"}, {6, Converter::GHz18, "Rev6With18GHz"}, {6, Converter::GHz32, "Rev6With32GHz"},
    {9, Converter::None, "Rev9"}, {9, Converter::GHz18, "Rev9With18GHz"}, {9, Converter::GHz32, "Rev9With32GHz"},
};

INSTANTIATE_TEST_SUITE_P(Boards, Connect500, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

// A separate fixture type, because parameters are bound to a suite: this test can then run on one
// profile instead of all six of Connect500.
class Reconnect500 : public Connect500 {};

TEST_P(Reconnect500, RepeatedConnectAndDisconnect)
{
    // The rounds share the one instrument built in SetUp, so registers left by one power-down are
    // what the next power-up finds.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(connect(), noError);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
    // The converter's powered mark outlives the connections.
    EXPECT_EQ(inst().reg(0x1000 + 230), 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, Reconnect500, ::testing::Values(Profile {6, Converter::GHz32, "Rev6With32GHz"}),
                         [](const ::testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

// With the LO overrides on, the connect reads the reference override table only from a
// regular file of that name: a FIFO there, or a link (to a FIFO or to a table), neither
// blocks the connect nor changes the built-in map.
class RefOverride500 : public Connect500 {
protected:
    // Gives -1.0 when the working map has no entry for the frequency, a value that cannot be
    // mistaken for the table's 88.
    static double referenceAt(double vcoMHz)
    {
        KVX500_API::Lo1RefEntry e;
        return KVX500_API::Lo1ReferenceMaps::instance().LookupWorking(vcoMHz, &e) ? e.reference : -1.0;
    }
    // Flattens a map to comparable pairs of frequency and reference; other fields of an entry play
    // no part in the comparison.
    static std::vector<std::pair<double, double>> references(const KVX500_API::Lo1RefMap& map)
    {
        std::vector<std::pair<double, double>> out;
        for (const auto& [vco, entry] : map)
            out.emplace_back(vco, entry.reference);
        return out;
    }
};

TEST_P(RefOverride500, OnlyARegularFileIsRead)
{
    namespace fs = std::filesystem;
    const fs::path table = kvx::platform::nightjarDir() / KVX500_API::cHW500::kRefOverrideFileName;
    const fs::path elsewhere = root_.path() / "table.txt";
    const fs::path fifo = root_.path() / "fifo";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is copied.
    std::ofstream(elsewhere) << "4000 88 0\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);

    // The accepted case runs first. It proves that the option is in force, so a later -1.0 means a
    // refused file, and it leaves an 88 in the shared map that the next connect has to drop.
    fs::copy_file(elsewhere, table);
    ASSERT_EQ(connect(), noError);
    EXPECT_EQ(referenceAt(4000.0), 88.0) << "a regular file is read";
    ASSERT_EQ(DEVICE_Disconnect(), noError);
    fs::remove(table);

    const struct {
        const char* name;
        // An ASSERT inside such a lambda leaves the lambda alone; the loop below would still go on
        // to connect.
        std::function<void()> make;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(table.c_str(), 0600), 0); }},
        {"link to a FIFO", [&] { fs::create_symlink(fifo, table); }},
        {"link to a table", [&] { fs::create_symlink(elsewhere, table); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Opening a FIFO for reading blocks until a writer appears, so a connect that opened it
        // would hang here rather than return an error.
        ASSERT_EQ(connect(), noError);
        EXPECT_EQ(referenceAt(4000.0), -1.0);
        EXPECT_EQ(references(KVX500_API::Lo1ReferenceMaps::instance().Working()),
                  references(KVX500_API::Lo1ReferenceMaps::instance().BuiltIn()))
            << "the built-in map stays";
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        // Removes the link itself and not its target, so the FIFO and the table stay available for
        // the next case.
        fs::remove(table);
    }
    KVX_API::GLOGGER().setCurrentOptionMask(0);
}

INSTANTIATE_TEST_SUITE_P(Boards, RefOverride500, ::testing::Values(Profile {9, Converter::None, "Rev9"}),
                         [](const ::testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

// The model's frequency range through the C interface: the board's flags and the model
// name of the product information decide it.
struct RangeProfile {
    const char* model;
    bool highBand;
    Converter converter;
    double maxCF;
    const char* name;
};

class Range500 : public ::testing::TestWithParam<RangeProfile> {
protected:
    void TearDown() override { DEVICE_Disconnect(); }
    kvx::test::ScopedRoot root_;
};

TEST_P(Range500, MaxCenterFreqFollowsBoardAndModel)
{
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    const RangeProfile p = GetParam();
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.model = p.model;
    kvx::emu::Board500 board;
    board.highBand = p.highBand;
    board.converter = p.converter;
    board.converterRevision = p.converter == Converter::GHz18 ? 1 : 2;
    cfg.board500 = board;
    // Local to the test, so the disconnect at the end has to run before this goes out of scope.
    kvx::emu::ScopedEmulator emu(std::move(cfg));

    ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError);
    double maxCF = 0.0, minCF = 0.0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCF), noError);
    ASSERT_EQ(CONFIG_GetMinCenterFreq(&minCF), noError);
    // Exact comparison is fine here: the limits are whole numbers of hertz that a double holds
    // without rounding.
    EXPECT_EQ(maxCF, p.maxCF);
    EXPECT_EQ(minCF, 9000.0);
    ASSERT_EQ(DEVICE_Disconnect(), noError);
}

const RangeProfile kRanges[] = {
    {"KVX518A", true, Converter::None, 7.5e9, "HighBandOnly"},
    {"KVX518A", true, Converter::GHz18, 18e9, "Module18"},
    {"KVX532A", true, Converter::GHz32, 31.8e9, "Module32"},
};

INSTANTIATE_TEST_SUITE_P(Models, Range500, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeProfile>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
