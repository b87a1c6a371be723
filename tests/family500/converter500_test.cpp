// The converter board (MFC) of the 500/600 family end to end: the RF control with the
// family's own register map over an emulated instrument carrying an 18 GHz or a 32 GHz
// module (or none), the band selection, the override file's converter items and the C
// interface's converter versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/config/ConfigFile.hpp"
#include "api/usb/cUSBController.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "kvx_api.h"
#include "rfcontrol/RFControl.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using KVX_API::RFControl;
using Kind = kvx::emu::Board500::Converter;
using Write = std::pair<std::uint32_t, std::uint16_t>;
using Writes = std::vector<Write>;

// Registers of the family's map, as the instrument sees them.
constexpr std::uint32_t kSwitch = 0x2820, kAtten = 0x2822, kPresel = 0x2824, kFilter = 0x2826, kLO1Band = 0x2828,
                        kLO1Band2 = 0x282A, kBandIndex = 0x282C, kPower18 = 0x280A, kPower32 = 0x2810, kDac = 0x2900,
                        kFpgaVersion = 0x2804;
// Cells at offset 0x1000 that the relay code writes beside the board registers: the first receives
// the pulse value 20, the second the relay's state, 1 for in and 0 for out.
constexpr std::uint32_t kScratchPulse = 0x1000 + 214, kScratchRelay = 0x1000 + 231;
constexpr std::uint32_t kBandSwitch = 0x36, kIFFilter = 0x34;
// Added to a register address, these turn a write into "set these bits" or "clear these bits".
// Masking a logged address with 0x3FFF gives the plain register again.
constexpr std::uint32_t kSet = 0x8000, kClear = 0x4000;

// Counts occurrences of the text in the log dump, so a line holding it twice counts as two. The
// unused rest of the buffer is zero bytes and cannot match.
int logLines(const std::string& needle)
{
    std::string text(1 << 20, '\0');
    KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Builds a chain of emulator, controller and RF control in make(), then lets a test look at the
// traffic since the last mark(). Tests call mark() right before the step they want to examine, so
// earlier set-up does not count.
class Mfc : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        // With just error lines enabled, a count of zero from logLines() means that no error was
        // logged.
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().resetLog();
    }
    void TearDown() override
    {
        // Users go before what they use: the RF control holds a pointer to the controller, and the
        // controller talks to the emulated instrument.
        rf_.reset();
        ctl_.reset();
        emu_.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
    }

    // An instrument with the converter `kind` of `revision` (the board's revision field),
    // connected, and its RF control set up for the family.
    RFControl& make(Kind kind, std::uint8_t revision = 0, std::uint8_t boardRevision = 6)
    {
        // The old chain is taken down first, since a plain assignment would build the new emulator
        // while the old one still existed. A reference returned by an earlier make() is dangling
        // from here on.
        rf_.reset();
        ctl_.reset();
        emu_.reset();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        kvx::emu::Board500 board;
        board.revision = boardRevision;
        board.converter = kind;
        board.converterRevision = revision;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
        // An ASSERT would not compile in a function that returns a value, so a failed connect is
        // recorded and the set-up continues.
        EXPECT_EQ(ctl_->Connect(0), 0);
        rf_ = std::make_unique<RFControl>(nullptr, ctl_.get());
        rf_->InitializeProduct(1);
        // Taken last, so the traffic of connecting and initialising is left out of what the test
        // counts.
        mark();
        return *rf_;
    }

    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    void mark()
    {
        writeMark_ = inst().writeLog().size();
        requestMark_ = inst().requests().size();
        exchangeMark_ = inst().exchangeCount();
    }
    Writes writes() const
    {
        // The minimum guards against a log that has become shorter than the mark, for instance
        // after being cleared; the result is then empty instead of an iterator past the end.
        const auto all = emu_->instrument().writeLog();
        return Writes(all.begin() + static_cast<std::ptrdiff_t>(std::min(writeMark_, all.size())), all.end());
    }
    std::size_t reads() const
    {
        const auto all = emu_->instrument().requests();
        // Counts register read commands alone; other requests to the instrument are passed over.
        return static_cast<std::size_t>(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(requestMark_),
                                                      all.end(),
                                                      [](const auto& r) { return r.command == KVX_API::cmdRdReg; }));
    }
    // Counts traffic in both directions, so zero here is a stronger statement than empty writes()
    // or zero reads().
    std::size_t exchanges() const { return emu_->instrument().exchangeCount() - exchangeMark_; }

    kvx::test::ScopedRoot root_;
    // The controller keeps working with the address of this object, so it is declared ahead of the
    // controller and destroyed after it.
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
    std::unique_ptr<RFControl> rf_;
    std::size_t writeMark_ = 0, requestMark_ = 0, exchangeMark_ = 0;
};

// ---- without a converter -----------------------------------------------------------------

TEST_F(Mfc, WithoutAConverterEveryOperationIsSilentAndAnswersItsDefault)
{
    RFControl& rf = make(Kind::None);
    ASSERT_FALSE(rf.IsMFCPresent());

    // Collected in a list so that all of them run before a single check of the traffic and the log
    // at the end of the test.
    const std::vector<std::function<void()>> setters = {
        [&] { rf.SetMFCPowerSuppliesEnable(true); },
        [&] { rf.SetMFC10dBEnable(true, true); },
        [&] { rf.SetMFC10dBEnable2(true); },
        [&] { rf.SetMFC10dBEnable3(true); },
        [&] { rf.SetMFCHighBandSelect(true); },
        [&] { rf.SetMFC20dBSwitchEnable(true); },
        [&] { rf.SetMFCPreampSwitchEnable(true); },
        [&] { rf.SetMFC20dBThruPreampSwitchOut(1); },
        [&] { rf.SetMFC20dBThruPreampPath(1); },
        [&] { rf.SetMFCMEAmpEnable(true); },
        [&] { rf.SetMFCLOAmpEnable(true); },
        [&] { rf.SetMFCPreampEnable(true); },
        [&] { rf.SetMFCRFAttenuatorLevel(10.0); },
        [&] { rf.SetMfcPreselectorPath(2); },
        [&] { rf.SetMFCMidEngineAmpFilterBandSelect(1); },
        [&] { rf.SetMfcLO1BandPath(1, 2); },
        [&] { rf.SetMfcLO1InputBandPath(1); },
        [&] { rf.SetMfcLO1X2BandPath(2); },
        [&] { rf.SetMFCLOControlDAC(100); },
        [&] { rf.SetMFCPathSelect(true); },
        [&] { rf.GetDualDAC()->SetDAC(100, 1); },
        [&] { rf.GetRF1dBAttenuator()->SetAttenuation(12.0); },
        [&] { rf.SetLO1OutMFCPathSelect(true); },  // board revision 6: not fitted
    };
    for (const auto& set : setters)
        set();

    // Several defaults lie outside the valid settings, so they cannot pass for a real one:
    // revision -1, position 3 where 0 to 2 are accepted, and preselector path 10 where the highest
    // valid path is 9.
    EXPECT_EQ(rf.GetMFCBoardRevision(), -1);
    EXPECT_EQ(rf.GetMFCFPGAVersion(), 0.0);
    EXPECT_FALSE(rf.GetMFCPowerSuppliesEnable());
    EXPECT_FALSE(rf.GetMFC10dBEnable());
    EXPECT_FALSE(rf.GetMFC10dBEnable2());
    EXPECT_FALSE(rf.GetMFC10dBEnable3());
    EXPECT_FALSE(rf.GetMFCHighBandSelect());
    EXPECT_FALSE(rf.GetMFC20dBSwitchEnable());
    EXPECT_FALSE(rf.GetMFCPreampSwitchEnable());
    EXPECT_EQ(rf.GetMFC20dBThruPreampSwitchOut(), 3u);
    EXPECT_EQ(rf.GetMFC20dBThruPreampPath(), 3u);
    EXPECT_FALSE(rf.GetMFCMEAmpEnable());
    EXPECT_FALSE(rf.GetMFCLOAmpEnable());
    EXPECT_FALSE(rf.GetMFCPreampEnable());
    EXPECT_EQ(rf.GetMFCRFAttenuatorLevel(), 0.0);
    EXPECT_EQ(rf.GetMfcPreselectorPath(), 10u);
    EXPECT_EQ(rf.GetMFCMidEngineAmpFilterBandSelect(), 0u);
    EXPECT_EQ(rf.GetMfcLO1InputBandPath(), 0u);
    EXPECT_EQ(rf.GetMfcLO1X2BandPath(), 0u);
    EXPECT_EQ(rf.GetMFCLOControlDAC(), 0u);
    EXPECT_FALSE(rf.GetMFCPathSelect());
    EXPECT_FALSE(rf.GetLO1OutMFCPathSelect());
    EXPECT_EQ(rf.GetDualDAC()->GetDAC(), 0u);
    EXPECT_EQ(rf.GetRF1dBAttenuator()->GetAttenuation(), 0.0);
    // Seeded with 7, so the zero sum below shows that the builders overwrite their outputs even
    // when there is no converter.
    std::uint32_t value = 7, first = 7, second = 7;
    rf.BuildMfcLO1InputBandPathRegValue(1, &value);
    rf.BuildMfcLO1X2BandPathRegValues(2, &first, &second);
    EXPECT_EQ(value + first + second, 0u);

    // Reads count as exchanges too, so the getters above must have answered without asking the
    // instrument.
    EXPECT_EQ(exchanges(), 0u) << "no register traffic";
    EXPECT_EQ(logLines("RFControl::"), 0) << "and no error lines";
}

// ---- identity ------------------------------------------------------------------------------

TEST_F(Mfc, BoardRevisionByModuleKind)
{
    // The field is what the board reports and the revision is what the RF control makes of it. An
    // 18 GHz module has 9 added, so 1 becomes 10 and 2 becomes 11; a 32 GHz module keeps its
    // number. An unknown field gives -1 and one error line.
    struct Case {
        Kind kind;
        std::uint8_t field;
        std::int32_t revision;
        const char* error;
    };
    const Case cases[] = {
        {Kind::GHz18, 1, 10, nullptr},
        {Kind::GHz18, 2, 11, nullptr},
        {Kind::GHz18, 0, -1, "Unknown MFC 18GHz board revision, 0"},
        {Kind::GHz18, 3, -1, "Unknown MFC 18GHz board revision, 3"},
        {Kind::GHz32, 0, 0, nullptr},
        {Kind::GHz32, 1, 1, nullptr},
        {Kind::GHz32, 2, 2, nullptr},
        {Kind::GHz32, 5, -1, "Unknown MFC 32GHz board revision, 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.field));
        KVX_API::GLOGGER().resetLog();
        RFControl& rf = make(c.kind, c.field);
        EXPECT_TRUE(rf.IsMFCPresent());
        EXPECT_EQ(rf.IsMFC18GHzModule(), c.kind == Kind::GHz18);
        EXPECT_EQ(rf.GetMFCBoardRevision(), c.revision);
        // make() ended with mark(), so this is the one read made by GetMFCBoardRevision(); the two
        // questions about presence and kind needed none.
        EXPECT_EQ(reads(), 1u);
        // Where no error is expected, the shared beginning of the messages is searched for, so a
        // complaint about either module kind would be caught.
        EXPECT_EQ(logLines(c.error ? c.error : "Unknown MFC"), c.error ? 1 : 0);
    }
}

TEST_F(Mfc, SimulatedThirtyTwoGigahertzModuleIsRevisionTwoWithoutARead)
{
    // Has to be set between SetUp, which clears the options, and make(), which builds and
    // initialises the RF control under them.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_SIM_MFC_32GHz);
    RFControl& rf = make(Kind::None);
    EXPECT_TRUE(rf.IsMFCPresent()) << "the simulation stands in for the converter";
    EXPECT_FALSE(rf.IsMFC18GHzModule());
    EXPECT_EQ(rf.GetMFCBoardRevision(), 2);
    EXPECT_EQ(exchanges(), 0u);
    // Cached: the 32G-Qual module's mid-engine filter is there.
    rf.SetMFCMidEngineAmpFilterBandSelect(1);
    // Bits 8 to 10 hold the filter code and band 1 is 0x200. Getting it written shows that the
    // simulated revision 2 counts as the qualified module, since revision 1 is refused.
    EXPECT_EQ(inst().reg(kPresel) & 0x700, 0x200);
}

TEST_F(Mfc, FpgaVersionIsMajorDotMinorInThousandths)
{
    RFControl& rf = make(Kind::GHz32, 2);
    EXPECT_DOUBLE_EQ(rf.GetMFCFPGAVersion(), 3.018);
    // The high byte is the major part and the low byte the thousandths: 0x0105 gives 1 + 5/1000 =
    // 1.005. As the register is changed between two calls, the new answer also shows that the
    // version is not cached.
    inst().setReg(kFpgaVersion, 0x0105);
    EXPECT_DOUBLE_EQ(rf.GetMFCFPGAVersion(), 1.005);
}

// ---- relay ------------------------------------------------------------------------------------

TEST_F(Mfc, LatchingRelayPulsesItsCoilAndRemembersItsState)
{
    // For 32 GHz, switching in turns 0xF0 into 0xF5, sends the pulse value, then drops to 0xF4 so
    // that just hold bit 2 remains, and stores state 1. Switching out goes 0xFA, pulse, 0xF8,
    // state 0. The upper bits of the register come through unchanged.
    struct Case {
        Kind kind;
        std::uint16_t before;
        Writes on, off;
    };
    const Case cases[] = {
        // 32 GHz: relay bits 0..3, hold bit 2 while in, release bit 3 while out.
        {Kind::GHz32,
         0x00F0,
         {{kSwitch, 0xF5}, {kScratchPulse, 20}, {kSwitch, 0xF4}, {kScratchRelay, 1}},
         {{kSwitch, 0xFA}, {kScratchPulse, 20}, {kSwitch, 0xF8}, {kScratchRelay, 0}}},
        // 18 GHz: relay bits 0..2, release bit 2 while out.
        {Kind::GHz18,
         0x00F8,
         {{kSwitch, 0xF9}, {kScratchPulse, 20}, {kSwitch, 0xF8}, {kScratchRelay, 1}},
         {{kSwitch, 0xFE}, {kScratchPulse, 20}, {kSwitch, 0xFC}, {kScratchRelay, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind == Kind::GHz18 ? "18 GHz" : "32 GHz");
        RFControl& rf = make(c.kind, 2);
        inst().setReg(kSwitch, c.before);
        EXPECT_FALSE(rf.GetMFC10dBEnable());

        mark();
        rf.SetMFC10dBEnable(true, false);
        // Compares the whole sequence, so the order counts: coil bits first, then the pulse, then
        // the coil bit released, and the new state stored last.
        EXPECT_EQ(writes(), c.on);
        EXPECT_TRUE(rf.GetMFC10dBEnable());
        // The numbered variants act on the same relay and the same stored state, which is why this
        // test can mix them freely.
        EXPECT_TRUE(rf.GetMFC10dBEnable2());

        // The same state again only asks the firmware's cell.
        mark();
        rf.SetMFC10dBEnable(true, false);
        EXPECT_TRUE(writes().empty());
        // The single read fetches the stored state; as it matches the request, the coil is left
        // alone.
        EXPECT_EQ(reads(), 1u);

        mark();
        rf.SetMFC10dBEnable3(false);
        EXPECT_EQ(writes(), c.off);
        EXPECT_FALSE(rf.GetMFC10dBEnable3());

        // Forced, the pulse goes out again.
        mark();
        rf.SetMFC10dBEnable(false, true);
        // The relay is already out, yet the full sequence is repeated. The old relay bits are
        // replaced and not added to, so 0xF8 becomes 0xFA again on the 32 GHz module.
        EXPECT_EQ(writes(), c.off);
    }
}

// ---- preselector ----------------------------------------------------------------------------------

TEST_F(Mfc, PreselectorPathsByModuleAndRevision)
{
    struct Path {
        std::uint32_t path;
        bool valid;
        // The first is the expected content of kPresel, the second the path bits expected in
        // kFilter. Both are unused when the path is invalid.
        std::uint16_t reg5, code;
        std::uint32_t reads;  // what the getter answers afterwards
    };
    struct Module {
        const char* name;
        Kind kind;
        std::uint8_t field;
        // Says whether the revision is asked for before a path is set. The choice of table depends
        // on the cached revision, and the last module shows what happens when there is none yet.
        bool readRevision;
        std::vector<Path> paths;
    };
    // The same path has different codes by table and module. Path 3 is 0xC with 0x60 in table A,
    // 0xC with 0x30 in table B on 32 GHz, and 0x3 with 0x30 on 18 GHz. Path 0 of table A does not
    // read back as itself but as 10.
    const Module modules[] = {
        {"18 GHz, table B",
         Kind::GHz18,
         1,
         true,
         {{0, true, 0x8000, 0, 0},
          {1, true, 0x3, 0x3, 1},
          {2, true, 0x3, 0xC, 2},
          {3, true, 0x3, 0x30, 3},
          {4, true, 0xC, 0xC0, 4},
          {5, true, 0xC, 0x300, 5},
          {6, false, 0, 0, 0},
          {8, false, 0, 0, 0},
          {9, true, 0, 0, 9},
          {10, false, 0, 0, 0}}},
        {"32 GHz revision 0, table A",
         Kind::GHz32,
         0,
         true,
         {{0, true, 0x3, 0x10, 10},
          {1, true, 0x3, 0x3, 1},
          {3, true, 0xC, 0x60, 3},
          {5, true, 0x30, 0x600, 5},
          {6, true, 0x30, 0x1800, 6},
          {7, true, 0xC0, 0x3000, 7},
          {8, true, 0xC0, 0xC000, 8},
          {9, true, 0, 0, 9}}},
        {"32 GHz revision 2, table B",
         Kind::GHz32,
         2,
         true,
         {{0, true, 0x8003, 0, 0},
          {4, true, 0xC, 0xC0, 4},
          {6, true, 0x30, 0xC00, 6},
          {8, true, 0xC0, 0xC000, 8},
          {11, false, 0, 0, 0}}},
        {"32 GHz revision 0 not yet read: table B", Kind::GHz32, 0, false, {{3, true, 0xC, 0x30, 3}}},
    };
    for (const Module& m : modules) {
        SCOPED_TRACE(m.name);
        RFControl& rf = make(m.kind, m.field);
        if (m.readRevision)
            rf.GetMFCBoardRevision();
        // The 18 GHz module's mid-engine filter shares register 6: it stays.
        const std::uint16_t keep = m.kind == Kind::GHz18 ? 0x3000 : 0;
        for (const Path& p : m.paths) {
            SCOPED_TRACE(p.path);
            // Both registers start with leftover bits, so a setter that merely added its code
            // would fail. On the 18 GHz module path 3 must turn 0x32AA in kFilter into 0x3030: the
            // old path bits go and the 0x3000 of the mid-engine filter stays.
            inst().setReg(kPresel, 0x5555);
            inst().setReg(kFilter, static_cast<std::uint16_t>(keep | 0x2AA));
            KVX_API::GLOGGER().resetLog();
            mark();
            rf.SetMfcPreselectorPath(p.path);
            if (!p.valid) {
                // A refused path leaves both registers as they were and logs one line; there is
                // nothing to read back, so the loop moves on.
                EXPECT_TRUE(writes().empty());
                EXPECT_EQ(logLines("RFControl::SetMfcPreselectorPath() - Invalid parameter"), 1);
                continue;
            }
            const Writes w = writes();
            ASSERT_FALSE(w.empty());
            // kPresel has to be written before kFilter and in one piece. How many writes follow
            // for kFilter is left open; its final content is checked instead.
            EXPECT_EQ(w.front(), (Write {kPresel, p.reg5})) << "one whole-register write first";
            EXPECT_EQ(inst().reg(kPresel), p.reg5);
            EXPECT_EQ(inst().reg(kFilter), keep | p.code);
            EXPECT_EQ(rf.GetMfcPreselectorPath(), p.reads);
        }
    }
}

// ---- mid-engine amplifier filter ---------------------------------------------------------------------

TEST_F(Mfc, MidEngineFilterOnThe18GHzAndTheQualifiedModuleOnly)
{
    RFControl& rev1 = make(Kind::GHz32, 1);
    // Makes the revision known before the mark, so the read it costs and the choice it decides are
    // out of the way.
    rev1.GetMFCBoardRevision();
    mark();
    rev1.SetMFCMidEngineAmpFilterBandSelect(1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(logLines("RFControl::SetMFCMidEngineAmpFilterBandSelect() - Only valid for MFC 18G and 32G-Qual modules"),
              1);
    // The getter answers 0 on a module without this filter, which is also the answer for band 0.
    EXPECT_EQ(rev1.GetMFCMidEngineAmpFilterBandSelect(), 0u);

    struct Step {
        std::uint32_t band;
        std::uint16_t field;  // the register's bits after the write
        std::uint32_t reads;
    };
    struct Module {
        Kind kind;
        std::uint8_t field;
        std::uint32_t reg;
        std::uint16_t mask;
        std::vector<Step> steps;
    };
    // On the 32 GHz module a band is one bit, 0x100 shifted left by the band number. On the 18 GHz
    // module it is a pair of bits, 0x0C00 for band 0, 0x3000 for band 1 and 0xC000 for band 2. Any
    // higher band tried here clears the field, which reads back as 3.
    const Module modules[] = {
        {Kind::GHz32, 2, kPresel, 0x0700, {{0, 0x100, 0}, {2, 0x400, 2}, {7, 0, 3}, {1, 0x200, 1}}},
        {Kind::GHz18, 1, kFilter, 0xFC00, {{1, 0x3000, 1}, {3, 0, 3}, {2, 0xC000, 2}, {0, 0x0C00, 0}}},
    };
    for (const Module& m : modules) {
        RFControl& rf = make(m.kind, m.field);
        rf.GetMFCBoardRevision();
        for (const Step& s : m.steps) {
            SCOPED_TRACE(s.band);
            rf.SetMFCMidEngineAmpFilterBandSelect(s.band);
            EXPECT_EQ(inst().reg(m.reg) & m.mask, s.field);
            EXPECT_EQ(rf.GetMFCMidEngineAmpFilterBandSelect(), s.reads);
        }
        // With all bits of the field set, no band matches, and the getter answers 4 to keep this
        // apart from the cleared field's 3.
        inst().setReg(m.reg, m.mask);  // no code of the map
        EXPECT_EQ(rf.GetMFCMidEngineAmpFilterBandSelect(), 4u);
    }
}

// ---- LO1 band paths -------------------------------------------------------------------------------------

TEST_F(Mfc, LO1BandPathBuilders)
{
    RFControl& rf = make(Kind::GHz32, 0);
    rf.GetMFCBoardRevision();
    // Path 3 is valid although its code is 0; paths 4 and -1 also give 0 but are errors, hence the
    // two log lines expected below.
    const std::pair<std::int32_t, std::uint32_t> inputs[] = {{0, 0x3}, {1, 0xC}, {2, 0x30}, {3, 0}, {4, 0}, {-1, 0}};
    for (const auto& [path, code] : inputs) {
        // Starts at 99 so that a refused path is seen to write 0 and not to leave the caller's
        // value.
        std::uint32_t v = 99;
        rf.BuildMfcLO1InputBandPathRegValue(path, &v);
        EXPECT_EQ(v, code) << path;
    }
    EXPECT_EQ(logLines("RFControl::BuildMfcLO1InputBandPathRegValue() - Invalid parameter"), 2);

    struct X2 {
        std::uint8_t field;
        std::int32_t path;
        std::uint32_t first, second;
        bool error;
    };
    // Paths 2 to 4 put their code in the first value and a common 0x10 in the second, while 0 and
    // 1 use the second value alone. Revision 2 refuses paths 0 and 1, which revision 0 accepts.
    const X2 cases[] = {
        {0, 2, 0xF, 0x10, false}, {0, 3, 0x30, 0x10, false},  {0, 4, 0x1C0, 0x10, false}, {0, 1, 0, 0xC, false},
        {0, 0, 0, 0x3, false},    {0, 5, 0, 0, false},        {0, 6, 0, 0, true},         {2, 1, 0, 0, true},
        {2, 0, 0, 0, true},       {2, 4, 0x1C0, 0x10, false},
    };
    for (std::uint8_t revision : {0, 2}) {
        // Replaces the RF control, which ends the life of the reference taken at the start of the
        // test; the code below therefore goes through the member.
        make(Kind::GHz32, revision);
        rf_->GetMFCBoardRevision();
        for (const X2& c : cases) {
            if (c.field != revision)
                continue;
            SCOPED_TRACE(testing::Message() << "revision " << int(c.field) << " path " << c.path);
            KVX_API::GLOGGER().resetLog();
            std::uint32_t first = 99, second = 99;
            rf_->BuildMfcLO1X2BandPathRegValues(c.path, &first, &second);
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(second, c.second);
            EXPECT_EQ(logLines("RFControl::BuildMfcLO1X2BandPathRegValues() - Invalid parameter"), c.error ? 1 : 0);
        }
    }
}

TEST_F(Mfc, LO1BandPathsWriteAndReadBack)
{
    RFControl& rf = make(Kind::GHz32, 0);
    rf.GetMFCBoardRevision();
    struct Step {
        std::function<void()> set;
        // The last three steps leave this empty because they are judged by what reads back, not by
        // how the write is made.
        Writes writes;  // empty: not checked
        std::uint32_t input, x2;
    };
    // The X2 code sits six bits above the input code in kLO1Band. For input 1 and X2 3 that is 0xC
    // + (0x30 << 6) = 0xC0C, or 3084. The second register is written first. The last three steps
    // change one half and expect the other to survive.
    const Step steps32[] = {
        {[&] { rf.SetMfcLO1BandPath(1, 3); }, {{kLO1Band2, 0x10}, {kLO1Band, 3084}}, 1, 3},
        {[&] { rf.SetMfcLO1BandPath(0, 1); }, {{kLO1Band2, 0xC}, {kLO1Band, 0x3}}, 0, 1},
        {[&] { rf.SetMfcLO1BandPath(0, 0); }, {{kLO1Band2, 0x3}, {kLO1Band, 0x3}}, 0, 0},
        {[&] { rf.SetMfcLO1BandPath(3, 5); }, {{kLO1Band2, 0}, {kLO1Band, 0}}, 3, 5},
        {[&] { rf.SetMfcLO1InputBandPath(2); }, {}, 2, 5},
        {[&] { rf.SetMfcLO1X2BandPath(4); }, {}, 2, 4},
        {[&] { rf.SetMfcLO1X2BandPath(2); }, {}, 2, 2},
    };
    for (const Step& s : steps32) {
        mark();
        s.set();
        if (!s.writes.empty()) {
            EXPECT_EQ(writes(), s.writes);
        }
        EXPECT_EQ(rf.GetMfcLO1InputBandPath(), s.input);
        EXPECT_EQ(rf.GetMfcLO1X2BandPath(), s.x2);
    }
    EXPECT_EQ(inst().reg(kLO1Band2), 0x10);
    // The low six bits then hold 0x5, which is none of the codes 0x3, 0xC, 0x30 or 0, so the
    // getter answers 4.
    inst().setReg(kLO1Band, 0x5);
    EXPECT_EQ(rf.GetMfcLO1InputBandPath(), 4u) << "no code of the map";

    // The 18 GHz module has no second LO1 band register.
    RFControl& rf18 = make(Kind::GHz18, 1);
    rf18.GetMFCBoardRevision();
    mark();
    rf18.SetMfcLO1BandPath(2, 4);
    // Input 2 and X2 4 give 0x30 + (0x1C0 << 6) = 0x7030, which is 28720, and no write goes to the
    // second register.
    EXPECT_EQ(writes(), (Writes {{kLO1Band, 28720}}));
    EXPECT_EQ(rf18.GetMfcLO1InputBandPath(), 2u);
    EXPECT_EQ(rf18.GetMfcLO1X2BandPath(), 4u);
    mark();
    rf18.SetMfcLO1X2BandPath(3);
    // The setter may use plain, set or clear addresses, so the two top bits are masked off before
    // the register is compared.
    for (const Write& w : writes())
        EXPECT_NE(w.first & 0x3FFF, kLO1Band2);
    EXPECT_EQ(rf18.GetMfcLO1X2BandPath(), 3u);
}

// ---- coded switches, amplifiers, attenuator, DAC ------------------------------------------------------------

TEST_F(Mfc, CodedSettingsRoundTripOnBothModules)
{
    struct Flag {
        const char* name;
        std::function<void(RFControl&, bool)> set;
        std::function<bool(RFControl&)> get;
        // Tell which module has the switch at all. On the other one the setter must stay silent
        // and the getter must answer false whatever was asked for.
        bool on18, on32;
    };
    const Flag flags[] = {
        {"HighBand", [](RFControl& r, bool v) { r.SetMFCHighBandSelect(v); },
         [](RFControl& r) { return r.GetMFCHighBandSelect(); }, true, true},
        {"20dBSwitch", [](RFControl& r, bool v) { r.SetMFC20dBSwitchEnable(v); },
         [](RFControl& r) { return r.GetMFC20dBSwitchEnable(); }, false, true},
        {"PreampSwitch", [](RFControl& r, bool v) { r.SetMFCPreampSwitchEnable(v); },
         [](RFControl& r) { return r.GetMFCPreampSwitchEnable(); }, false, true},
        {"MEAmp", [](RFControl& r, bool v) { r.SetMFCMEAmpEnable(v); },
         [](RFControl& r) { return r.GetMFCMEAmpEnable(); }, true, false},
        {"LOAmp", [](RFControl& r, bool v) { r.SetMFCLOAmpEnable(v); },
         [](RFControl& r) { return r.GetMFCLOAmpEnable(); }, true, false},
        {"Supplies", [](RFControl& r, bool v) { r.SetMFCPowerSuppliesEnable(v); },
         [](RFControl& r) { return r.GetMFCPowerSuppliesEnable(); }, true, true},
        {"Preamp", [](RFControl& r, bool v) { r.SetMFCPreampEnable(v); },
         [](RFControl& r) { return r.GetMFCPreampEnable(); }, true, true},
    };
    for (Kind kind : {Kind::GHz18, Kind::GHz32}) {
        const bool is18 = kind == Kind::GHz18;
        SCOPED_TRACE(is18 ? "18 GHz" : "32 GHz");
        RFControl& rf = make(kind, is18 ? 1 : 2);
        for (const Flag& f : flags) {
            SCOPED_TRACE(f.name);
            const bool fitted = is18 ? f.on18 : f.on32;
            // Alternating values make each call a real change from the one before, and the row
            // ends switched on.
            for (bool v : {true, false, true}) {
                mark();
                f.set(rf, v);
                EXPECT_EQ(writes().empty(), !fitted);
                EXPECT_EQ(f.get(rf), fitted && v);
            }
        }
        // The codes as the module sees them.
        rf.SetMFCHighBandSelect(true);
        // The 18 GHz module uses one bit for the high band, 0x8. The 32 GHz module uses a pair
        // where high is 0x20 and low is 0x10, so low is a code of its own and not just zero.
        EXPECT_EQ(inst().reg(kSwitch) & (is18 ? 0x8 : 0x30), is18 ? 0x8 : 0x20);
        rf.SetMFCHighBandSelect(false);
        EXPECT_EQ(inst().reg(kSwitch) & (is18 ? 0x8 : 0x30), is18 ? 0 : 0x10);
        rf.SetMFCPowerSuppliesEnable(true);
        EXPECT_EQ(inst().reg(is18 ? kPower18 : kPower32) & 0x1FF, is18 ? 0x1FB : 0x1F);

        // Three-way settings: each position reads back; a fourth is refused.
        for (std::uint32_t p : {0u, 1u, 2u}) {
            rf.SetMFC20dBThruPreampPath(p);
            EXPECT_EQ(rf.GetMFC20dBThruPreampPath(), p);
            rf.SetMFC20dBThruPreampSwitchOut(p);
            // The 18 GHz module has no such switch, so its getter keeps answering 3, the same as
            // without a converter.
            EXPECT_EQ(rf.GetMFC20dBThruPreampSwitchOut(), is18 ? 3u : p);
        }
        KVX_API::GLOGGER().resetLog();
        mark();
        // Position 3 is out of range. On the 18 GHz module the second setter stays silent, since a
        // missing switch is not reported as a bad parameter; hence the expected count of 0 there.
        rf.SetMFC20dBThruPreampPath(3);
        rf.SetMFC20dBThruPreampSwitchOut(3);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(logLines("RFControl::SetMFC20dBThruPreampPath() - Invalid parameter"), 1);
        EXPECT_EQ(logLines("RFControl::SetMFC20dBThruPreampSwitchOut() - Invalid parameter"), is18 ? 0 : 1);

        // Attenuator field, directly and through the 1-dB attenuator driver.
        rf.SetMFCRFAttenuatorLevel(12.9);
        // The fraction is cut off and not rounded: 12.9 becomes 12 in the five-bit field.
        EXPECT_EQ(inst().reg(kAtten) & 0x1F, 12);
        EXPECT_EQ(rf.GetMFCRFAttenuatorLevel(), 12.0);
        mark();
        // Converting a NaN or an infinity to an integer is undefined in C++, so these must be
        // turned away before a register field is formed; the earlier 12 dB stays.
        rf.SetMFCRFAttenuatorLevel(std::nan(""));
        rf.SetMFCRFAttenuatorLevel(INFINITY);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(rf.GetMFCRFAttenuatorLevel(), 12.0) << "a level that is no number is refused";
        EXPECT_EQ(logLines("RFControl::SetMFCRFAttenuatorLevel() - Invalid attenuation"), 2);
        KVX_API::iAttenuator* att = rf.GetRF1dBAttenuator();
        ASSERT_NE(att, nullptr);
        // The driver drops the sign as well as the fraction, so -20.4 gives a field of 20 and
        // reads back as positive 20.
        att->SetAttenuation(-20.4);
        EXPECT_EQ(inst().reg(kAtten) & 0x1F, 20);
        EXPECT_EQ(att->GetAttenuation(), 20.0);
        mark();
        // 20.9 is also 20 once cut to a whole level, and the driver skips the write when the level
        // has not changed.
        att->SetAttenuation(20.9);
        EXPECT_TRUE(writes().empty()) << "the same whole level";

        // The LO control DAC.
        rf.SetMFCLOControlDAC(0x234);
        // The register carries 0x4000 above the value, and the getter strips it again to return
        // 0x234.
        EXPECT_EQ(inst().reg(kDac), 0x4234);
        EXPECT_EQ(rf.GetDualDAC()->GetDAC(), 0x234u);
    }
}

TEST_F(Mfc, ConverterPathAndTheLO1OutputSwitch)
{
    // The converter path uses bit 1 of kIFFilter on both boards. From revision 8 on, bit 5 has to
    // follow it, so one call switches both; on revision 6 bit 5 stays clear and its getter answers
    // false.
    for (std::uint8_t board : {6, 8}) {
        SCOPED_TRACE(static_cast<int>(board));
        RFControl& rf = make(Kind::GHz32, 2, board);
        rf.SetMFCPathSelect(true);
        EXPECT_TRUE(rf.GetMFCPathSelect());
        EXPECT_EQ(inst().reg(kIFFilter) & 0x2, 0x2);
        EXPECT_EQ(inst().reg(kIFFilter) & 0x20, board >= 8 ? 0x20 : 0) << "LO1 output switch from revision 8";
        EXPECT_EQ(rf.GetLO1OutMFCPathSelect(), board >= 8);
        rf.SetMFCPathSelect(false);
        EXPECT_FALSE(rf.GetMFCPathSelect());
        EXPECT_EQ(inst().reg(kIFFilter) & 0x22, 0);
    }
    // Not tied to the converter; the option forces it on.
    RFControl& rf = make(Kind::None, 0, 8);
    // No converter is fitted here, yet the switch works, because it depends on the board revision,
    // 8 in this case.
    rf.SetLO1OutMFCPathSelect(true);
    EXPECT_TRUE(rf.GetLO1OutMFCPathSelect());
    // The option is set after the RF control was built and still takes effect, so it is looked up
    // when the switch is used. Asking for off then leaves the switch on.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_FORCE_LO1_MFC_EN);
    rf.SetLO1OutMFCPathSelect(false);
    EXPECT_TRUE(rf.GetLO1OutMFCPathSelect());
}

// ---- band selection ------------------------------------------------------------------------------------

bool filterAlias(const Write& w) { return w.first == (kSet | kBandSwitch) || w.first == (kClear | kBandSwitch); }

TEST_F(Mfc, FilterSwitchesByBoardRevision)
{
    struct Case {
        std::uint8_t board;
        std::int32_t band;
        std::uint16_t switches;  // bits 8..12: 1_3In3, 1_3Out1, 2_4In2, 2_4Out4, Select2_4
    };
    // Board and band both matter: band 2 gives 0x1700 on revision 4 but 0x0D00 on revision 5. A
    // negative band is accepted and on revision 6 selects the same switches as band 7.
    const Case cases[] = {
        {4, 2, 0x1700}, {5, 2, 0x0D00}, {6, 7, 0x0F00}, {4, 7, 0x1F00}, {6, -3, 0x0F00}, {6, 1, 0x0200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << int(c.board) << " band " << c.band);
        RFControl& rf = make(Kind::None, 0, c.board);
        // Bits 8 to 12 start clear and the others set, so a disturbed neighbour would show. Band 2
        // on board revision 5 must end at 0xE0FF | 0x0D00 = 0xEDFF.
        inst().setReg(kBandSwitch, 0xE0FF);
        mark();
        rf.SetFreqBandSelect(c.band);
        const Writes w = writes();
        // One write to set bits and one to clear them are enough, and both must use the alias
        // addresses so that the other bits are not rewritten.
        EXPECT_LE(w.size(), 2u);
        EXPECT_TRUE(std::all_of(w.begin(), w.end(), filterAlias));
        EXPECT_EQ(inst().reg(kBandSwitch), 0xE0FF | c.switches) << "the other switches stay";
    }
}

class MfcBands : public Mfc {
protected:
    // Matches plain addresses, so it finds whole-register writes and would not recognise a set or
    // clear alias of the same register.
    static bool converterBandRegister(std::uint32_t a)
    {
        return a == kPresel || a == kFilter || a == kLO1Band || a == kLO1Band2 || a == kBandIndex;
    }
    Writes converterWrites() const
    {
        Writes out;
        for (const Write& w : writes())
            if (converterBandRegister(w.first))
                out.push_back(w);
        return out;
    }
};

TEST_F(MfcBands, RecordsAreAppliedChangeOnly)
{
    RFControl& rf = make(Kind::GHz32, 2);
    rf.SetFreqBandSelect(11);
    mark();
    // Band 11 has filled the cache, and 12 differs from it in the band index alone, so one write
    // of the new index is all that remains.
    rf.SetFreqBandSelect(12);
    EXPECT_EQ(converterWrites(), (Writes {{kBandIndex, 3}}));
    for (const Write& w : writes())
        EXPECT_TRUE(filterAlias(w) || converterBandRegister(w.first)) << std::hex << w.first;

    rf.SetFreqBandSelect(24);
    mark();
    // Bands 24 and 25 differ only in kLO1Band. The new value 3075 is 0xC03, which is input code
    // 0x3 with the X2 code 0x30 six bits above it.
    rf.SetFreqBandSelect(25);
    EXPECT_EQ(converterWrites(), (Writes {{kLO1Band, 3075}}));
    EXPECT_EQ(inst().reg(kLO1Band), 3075);

    std::uint32_t index = 99;
    std::uint8_t second = 99;
    EXPECT_TRUE(rf.GetFreqBandSwitchInfo(16, &index, &second));
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(second, 0u);
    // Bands 37 and 38 lie inside the converter's range but have no record; 9, 46 and -1 lie
    // outside it. The function answers false for both sorts.
    for (std::int32_t none : {9, 37, 38, 46, -1})
        EXPECT_FALSE(rf.GetFreqBandSwitchInfo(none, &index, &second)) << none;
}

TEST_F(MfcBands, BandsWithoutARecordEngageAndAnyOtherBandDisengages)
{
    RFControl& rf = make(Kind::GHz32, 2);
    mark();
    // Engaging depends on the band's range and not on a record: 37 switches the path to the
    // converter while its band registers are left as they are.
    rf.SetFreqBandSelect(37);
    EXPECT_TRUE(converterWrites().empty()) << "no record for band 37";
    EXPECT_TRUE(rf.GetMFCPathSelect());
    EXPECT_EQ(rf.GetMfcBandState().Engaged, 1u);

    rf.SetFreqBandSelect(50);
    EXPECT_FALSE(rf.GetMFCPathSelect()) << "a band outside the converter's range disengages";
    EXPECT_EQ(rf.GetMfcBandState().Engaged, 0u);

    // Engaged again by the next converter band; a reset of the cache forgets only that.
    mark();
    rf.SetFreqBandSelect(10);
    EXPECT_TRUE(rf.GetMFCPathSelect());
    EXPECT_EQ(converterWrites(), (Writes {{kBandIndex, 1}}));
    // Forgets that the path is engaged but keeps the cached register values, so the next band
    // switches the path again without rewriting registers that already match.
    rf.ResetFreqBandCache();
    EXPECT_EQ(rf.GetMfcBandState().Engaged, 0u);
    EXPECT_EQ(rf.GetMfcBandState().BandIndex, 1u);
    // Switches the path off without going through the band selection. Had the cache still said
    // engaged, the next converter band would have left it off.
    rf.SetMFCPathSelect(false);
    mark();
    rf.SetFreqBandSelect(11);
    EXPECT_TRUE(rf.GetMFCPathSelect()) << "the path is switched on again after the reset";
    EXPECT_EQ(converterWrites(), (Writes {{kBandIndex, 2}}));
}

// Replays the change-only rule in a small model of its own and compares it with the traffic of
// each step, on both module kinds.
TEST_F(MfcBands, SweepWritesOnlyTheFilterAliasesAndChangedConverterRegisters)
{
    for (Kind kind : {Kind::GHz32, Kind::GHz18}) {
        const bool is18 = kind == Kind::GHz18;
        SCOPED_TRACE(is18 ? "18 GHz" : "32 GHz");
        RFControl& rf = make(kind, is18 ? 1 : 2);
        std::vector<std::int32_t> bands;
        // Up from 0 to 45 and back down to 0, so each pair of neighbouring bands is crossed in
        // both directions, including both ends of the converter's range.
        for (std::int32_t b = 0; b <= 45; ++b)
            bands.push_back(b);
        for (std::int32_t b = 44; b >= 0; --b)
            bands.push_back(b);

        // Starts as zeros, like the cache of a newly built RF control. It has to be renewed
        // together with make(), or the first converter band would be expected to write too little.
        KVX_API::MfcBandRecord cache {};
        std::int32_t previous = -1;
        for (std::int32_t band : bands) {
            SCOPED_TRACE(band);
            mark();
            rf.SetFreqBandSelect(band);
            // Bands 10 to 45 use the converter. The starting value -1 for the previous band counts
            // as outside, matching a path that is not yet engaged.
            const bool inRange = band >= 10 && band <= 45;
            const bool wasInRange = previous >= 10 && previous <= 45;
            previous = band;

            Writes expected;
            if (const KVX_API::MfcBandRecord* rec = KVX_API::MfcBandRecordFor(band)) {
                // A record with a band index expects that one register at most. A record whose
                // index is 0 expects its individual registers instead, compared one by one in the
                // order of writing.
                if (rec->BandIndex != 0) {
                    if (rec->BandIndex != cache.BandIndex)
                        expected.push_back({kBandIndex, rec->BandIndex});
                } else {
                    if (rec->Preselector != cache.Preselector)
                        expected.push_back({kPresel, static_cast<std::uint16_t>(rec->Preselector)});
                    if (rec->Filter != cache.Filter)
                        expected.push_back({kFilter, static_cast<std::uint16_t>(rec->Filter)});
                    if (rec->LO1Band != cache.LO1Band)
                        expected.push_back({kLO1Band, static_cast<std::uint16_t>(rec->LO1Band)});
                    // The 18 GHz module has no second LO1 band register, so a difference there
                    // must not lead to a write.
                    if (!is18 && rec->LO1Band2 != cache.LO1Band2)
                        expected.push_back({kLO1Band2, static_cast<std::uint16_t>(rec->LO1Band2)});
                }
                // The whole record is remembered, whichever branch was taken. A band with index 0
                // therefore resets the remembered index, and going back to an indexed band writes
                // it again. Bands without a record leave the model untouched.
                cache = *rec;
            }
            EXPECT_EQ(converterWrites(), expected);

            std::size_t filters = 0, path = 0, other = 0;
            for (const Write& w : writes()) {
                if (filterAlias(w))
                    ++filters;
                else if ((w.first & 0x3FFF) == kSwitch || (w.first & 0x3FFF) == kIFFilter)
                    ++path;
                else if (!converterBandRegister(w.first))
                    ++other;
            }
            EXPECT_GE(filters, 1u);
            EXPECT_LE(filters, 2u);
            EXPECT_EQ(other, 0u);
            // Staying inside or outside the range must cause no path traffic; going from 9 to 10,
            // or from 10 back to 9 on the way down, must cause some.
            EXPECT_EQ(path != 0, inRange != wasInRange) << "the path switches only on entering or leaving";
            EXPECT_EQ(rf.GetMFCPathSelect(), inRange);
        }
    }
}

// ---- the override file's converter items -----------------------------------------------------------------

class MfcOverrides : public Mfc {
protected:
    void apply(KVX_API::ConfigFile& cfg, const std::string& text)
    {
        // The temporary stream closes the file at the end of this statement, so Update() reads the
        // complete text.
        std::ofstream(cfg.FilePath()) << text;
        ASSERT_TRUE(cfg.Update());
    }

    // Declared ahead of the hardware object, which is constructed with a reference to it.
    kvx::fakes::FakeDataManager dm_;
    kvx::fakes::FakeHW hw_ {dm_};
};

TEST_F(MfcOverrides, TenDecibelItemPulsesTheRelayOnlyWithAConverter)
{
    RFControl& rf = make(Kind::GHz32, 2);
    // Both sides have to agree that a converter is fitted: the emulated board behind the RF
    // control and the capability of the fake hardware object.
    hw_.capabilities.MFCInstalled = 1;
    KVX_API::ConfigFile cfg(&hw_, &rf);
    cfg.SetEnable(true);
    apply(cfg, "MFC10DBATTEN 1\n");
    const Writes w = writes();
    // Looks at one write of the relay sequence that occurs once per pulse, so a second pulse would
    // raise the count to 2.
    EXPECT_EQ(std::count(w.begin(), w.end(), Write {kScratchPulse, 20}), 1) << "one coil pulse";
    EXPECT_EQ(inst().reg(kScratchRelay), 1);
    KVX_API::HwConfigOverrides rec {};
    cfg.GetOverrides(rec);
    EXPECT_TRUE(rec.MFC10dBAttenSet);
    EXPECT_TRUE(rec.MFC10dBAtten);

    // A hardware object without a converter: no trace, in the record or on the instrument.
    RFControl& bare = make(Kind::None);
    hw_.capabilities.MFCInstalled = 0;
    KVX_API::ConfigFile none(&hw_, &bare);
    none.SetEnable(true);
    apply(none, "MFC10DBATTEN 1\n");
    EXPECT_TRUE(writes().empty());
    // Starts zeroed, so the two false flags below mean that the item was not recorded.
    KVX_API::HwConfigOverrides empty {};
    none.GetOverrides(empty);
    EXPECT_FALSE(empty.MFC10dBAttenSet);
    EXPECT_FALSE(empty.MFC10dBAtten);
}

TEST_F(MfcOverrides, FilterBandItemEngagesAndDisengagesTheConverterPath)
{
    // Board revision 8 is needed here: on revision 6 the LO1 output bit, 0x20, would stay clear
    // and the 0x22 check could not pass.
    RFControl& rf = make(Kind::GHz18, 1, 8);
    hw_.capabilities.MFCInstalled = 1;
    KVX_API::ConfigFile cfg(&hw_, &rf);
    cfg.SetEnable(true);
    // Band 37 has no converter record, so what is seen here is the path switching alone; band 50
    // then lies outside the range and has to undo it.
    apply(cfg, "FILTERBAND 37\n");
    EXPECT_TRUE(rf.GetMFCPathSelect());
    EXPECT_EQ(inst().reg(kIFFilter) & 0x22, 0x22) << "IF switch and LO1 output to the converter";
    apply(cfg, "FILTERBAND 50\n");
    EXPECT_FALSE(rf.GetMFCPathSelect());
    EXPECT_EQ(inst().reg(kIFFilter) & 0x22, 0);
    KVX_API::HwConfigOverrides rec {};
    cfg.GetOverrides(rec);
    EXPECT_TRUE(rec.FilterBandSet);
    EXPECT_EQ(rec.FilterBand, 50);
}

// ---- the C interface -----------------------------------------------------------------------------------------

class MfcExports : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Disconnecting comes first because the library still talks to the emulated instrument,
        // and the options are cleared last so that a simulated converter does not reach the next
        // test.
        DEVICE_Disconnect();
        emu_.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
    }
    // Leaves the option mask alone, so a test can set an option beforehand and have it apply to
    // this connect.
    int connect(Kind kind, std::uint8_t revision)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        kvx::emu::Board500 board;
        board.converter = kind;
        board.converterRevision = revision;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        return kvx::test::connectTheOnlyInstrument();
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_F(MfcExports, ConverterVersionsOfAnEmulatedModule)
{
    ASSERT_EQ(connect(Kind::GHz32, 2), noError);
    char text[DEVINFO_MAX_STRLEN] = {};
    ASSERT_EQ(GetMFCFPGAVersion(text), noError);
    // The thousandths are printed with three digits, so 18 appears as 018 and cannot be taken for
    // 3.18.
    EXPECT_STREQ(text, "V3.018");
    ASSERT_EQ(GetMFCHWVersion(text), noError);
    EXPECT_STREQ(text, "V2");
}

TEST_F(MfcExports, SimulatedConverterIsRevisionTwo)
{
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_SIM_MFC_32GHz);
    // The board reports no converter and revision field 0, so the V2 below can come from nowhere
    // but the simulation option.
    ASSERT_EQ(connect(Kind::None, 0), noError);
    char text[DEVINFO_MAX_STRLEN] = {};
    ASSERT_EQ(GetMFCHWVersion(text), noError);
    EXPECT_STREQ(text, "V2");
}

}  // namespace
