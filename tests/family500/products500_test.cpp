// The 500/600 family's product layer on the recording RF control: power-up by board
// revision and firmware, converter power-on, power-down, lock checks and switch setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "family500/hw/RFControl500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "platform/clock.hpp"
#include "platform/notice.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace kvx::family500test {
namespace {

using kvx::fakes::formatArg;
using KVX_API::cControlRegisters;
using KVX_API::RegisterField;
using Strings = std::vector<std::string>;

// The recording RF control with converter status lines that can be scripted one by one.
class RecordingRF : public kvx::fakes::FakeRFControl {
public:
    // Ids of the status lines that read back as 1; an id not in the set reads 0. The set belongs
    // to this fake rather than to the recorder, so clearing the recorder leaves it as it was.
    std::set<std::uint32_t> faultyLines;
    // When set, a read of whatever line returns an error code and leaves the caller's state
    // variable unwritten, so the code under test has to judge by the return value.
    bool controlLineReadFails = false;

    std::int32_t ReadControlLine(std::uint32_t id, std::uint32_t* state) override
    {
        // Recorded before the failure check, so a failed read still appears in the trace and tests
        // can use it as a landmark.
        recorder().record("ReadControlLine", {formatArg(id)});
        if (controlLineReadFails)
            return 3004;
        *state = faultyLines.count(id) ? 1u : 0u;
        return 0;
    }
};

// An LO whose lock wait is chosen by the test. Initialize is recorded under the given name, so
// that several LOs can share one recorder and still be told apart in the trace.
class FixedLO : public KVX_API::iLO {
public:
    explicit FixedLO(kvx::fakes::CallRecorder& rec, const char* name) : rec_(rec), name_(name) {}
    void Initialize(KVX_API::CalibrationBase* calibration) override
    {
        // The calibration pointer is logged as text; power-up passes null, which the tests match
        // through formatPointer(nullptr).
        rec_.record(std::string(name_) + ".Initialize", {formatArg(static_cast<const void*>(calibration))});
    }
    // Not recorded, so asking for the wait adds nothing to the trace.
    std::uint32_t LockWait() override { return lockWait; }
    // Taken as microseconds by the lock checks. At 0 a lock check neither waits nor makes its
    // second read.
    std::uint32_t lockWait = 0;

private:
    kvx::fakes::CallRecorder& rec_;
    // Only the pointer is kept, so the name must outlive this object; the fixture passes string
    // literals.
    const char* name_;
};

// Writes into the RF control's own recorder, so the ADC set-up takes its place in the same ordered
// trace as the RF calls.
class RecADC : public KVX_API::iADC {
public:
    explicit RecADC(kvx::fakes::CallRecorder& rec) : rec_(rec) {}
    void ApplyDefaultConfig() override { rec_.record("ADC.ApplyDefaultConfig", {}); }

private:
    kvx::fakes::CallRecorder& rec_;
};

// Runs the real RFControl500 on top of the recording RF control. The recorder supplies scripted
// replies to what the product asks and keeps the order of what it does; tests then compare trace()
// or count calls by name.
class Product500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger is shared by the whole process, so an option bit left set by another test
        // would change which steps the product takes.
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        // The product gets the very register map that fieldName() searches, which is what lets a
        // recorded field be turned back into its name.
        rf.recorder().answer<cControlRegisters*>("GetControlRegisters", &map);
        rf.recorder().answer<KVX_API::iLO*>("GetLO1", &lo1);
        rf.recorder().answer<KVX_API::iLO*>("GetLO2", &lo2);
        rf.recorder().answer<KVX_API::iLO*>("GetLO1ClockSynth", &lo1Clock);
        rf.recorder().answer<KVX_API::iADC*>("GetADC", &adc);
        rf.recorder().answer<KVX_API::DataManagerBase*>("GetDataManager", &dm);
        // Together with FPGA version 3.120 below, this is the lowest version that raises no
        // notice: the firmware test shows that 11 and 3.119 both do.
        rf.recorder().answer<std::uint32_t>("QueryFX3Version", 12u);
        rf.recorder().answer<std::uint32_t>("GetFWMajorRev", 3u);
        rf.recorder().answer<std::uint32_t>("GetFWMinorRev", 120u);
        // Type 1 is the one for which power-up enables the LO1 clock lock and the lock checks look
        // at the clock bits.
        rf.recorder().answer<std::int32_t>("GetLOType", 1);
        // The hook captures this fixture, so it must be taken out again before the fixture is
        // destroyed; the old hook is kept for that.
        previousHook = kvx::platform::setUserNoticeHook([this](std::string_view caption, std::string_view text) {
            notices.push_back(std::string(caption) + ": " + std::string(text));
        });
    }
    void TearDown() override
    {
        // Puts back the earlier hook, as the installed one points into this fixture and would
        // dangle after the test.
        kvx::platform::setUserNoticeHook(previousHook);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
    }

    // The product takes the revision during InitializeProduct, so call this first; a change made
    // afterwards has no effect until the next power-up.
    void board(std::uint8_t revision) { rf.recorder().answer<std::uint8_t>("GetPCBRevision", revision); }

    // Finds the name of a recorded field by formatting each listed field of the map and comparing
    // the texts. A field that is not listed gives "?", so the trace comparison fails visibly
    // instead of showing a raw value. A new field used in an expected trace needs an entry here.
    std::string fieldName(const std::string& arg) const
    {
        // Pointers to members are not tied to an object, so one static table serves each test's
        // own map.
        static const std::pair<const char*, RegisterField cControlRegisters::*> names[] = {
            {"LO2Enable", &cControlRegisters::LO2Enable},
            {"MEAmpEnable", &cControlRegisters::MEAmpEnable},
            {"MEAmpSelect", &cControlRegisters::MEAmpSelect},
            {"LFAmpEnable", &cControlRegisters::LFAmpEnable},
            {"NrmSourceEnable", &cControlRegisters::NrmSourceEnable},
            {"PreampEnable", &cControlRegisters::PreampEnable},
            {"MFCPreampEnable", &cControlRegisters::MFCPreampEnable},
            {"DigitalPathDelaySamples", &cControlRegisters::DigitalPathDelaySamples},
            {"LO1ClockLocked", &cControlRegisters::LO1ClockLocked},
            {"LO1ClockUnlock", &cControlRegisters::LO1ClockUnlock},
            {"LO2Locked", &cControlRegisters::LO2Locked},
            {"LO2Unlock", &cControlRegisters::LO2Unlock},
            {"LO1VcoLocked", &cControlRegisters::LO1VcoLocked},
        };
        for (const auto& [name, member] : names)
            if (arg == formatArg(map.*member))
                return name;
        return "?";
    }

    // The calls that change the instrument, in order, as "Name(args)"; queries left out.
    Strings trace() const
    {
        // Names listed here vanish from the trace. ReadScratchPadU16, ReadControlLine and the
        // register reads are left off the list on purpose of the expected sequences, which name
        // them.
        static const std::set<std::string> queries = {"GetControlRegisters",
                                                      "QueryFX3Version",
                                                      "GetPCBRevision",
                                                      "GetFWMajorRev",
                                                      "GetFWMinorRev",
                                                      "GetLOType",
                                                      "IsMFCPresent",
                                                      "IsMFC18GHzModule",
                                                      "GetADC",
                                                      "GetLO1",
                                                      "GetLO2",
                                                      "GetLO1ClockSynth",
                                                      "GetDataManager",
                                                      "GetTempSensor"};
        Strings out;
        for (const auto& c : rf.recorder().calls()) {
            if (queries.count(c.name))
                continue;
            std::string s = c.name + "(";
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                // The second argument of a register field call is the field itself and the first
                // is the address, so a write reads as "writeRegisterField(50,LO2Enable,1)".
                const bool field = (c.name == "writeRegisterField" || c.name == "readRegisterField") && i == 1;
                s += (i ? "," : "") + (field ? fieldName(c.args[i]) : c.args[i]);
            }
            out.push_back(s + ")");
        }
        return out;
    }

    // Matches the whole text of a call, arguments included, so "SetMEAmpEnable(true)" does not
    // match "SetMEAmpEnable(false)".
    static bool has(const Strings& t, const std::string& call)
    {
        return std::find(t.begin(), t.end(), call) != t.end();
    }
    // Gives the size of the trace when the call is absent, so check the result against size()
    // before using it as a position.
    static std::size_t indexOf(const Strings& t, const std::string& call)
    {
        return static_cast<std::size_t>(std::find(t.begin(), t.end(), call) - t.begin());
    }

    kvx::test::ScopedRoot root;
    KVX500_API::cControlRegisters500 map;
    // Declared ahead of the LOs, the ADC and the product because members are initialised in
    // declaration order and those take a reference to this object or its recorder.
    RecordingRF rf;
    kvx::fakes::FakeDataManager dm;
    FixedLO lo1 {rf.recorder(), "LO1"};
    FixedLO lo2 {rf.recorder(), "LO2"};
    FixedLO lo1Clock {rf.recorder(), "LO1Clock"};
    RecADC adc {rf.recorder()};
    // Calls made directly on the product run its own code, while calls it makes on rf are logged
    // by name. This is why a trace can hold both "writeRegisterField(48,NrmSourceEnable,1)" and
    // "SetNrmSourceEnable(false)".
    KVX500_API::RFControl500 product {rf};
    Strings notices;
    kvx::platform::NoticeHook previousHook;
};

// ---- power-up ------------------------------------------------------------------------

TEST_F(Product500, PowerUpOfARevision6BoardInOneTransaction)
{
    board(6);
    // A 1 in word 246 turns the FPGA version check on; with the default 3.120 the check passes, so
    // no notice is expected at the end.
    rf.recorder().answer<std::uint16_t>("ReadScratchPadU16", std::uint16_t {1});
    product.InitializeProduct();
    EXPECT_EQ(product.BoardRevision(), 6);
    const std::string lo2Init = "LO2.Initialize(" + kvx::fakes::formatPointer(nullptr) + ")";
    // The comparison covers the full sequence, so an added, dropped or moved call fails. Word 246
    // is read before the transaction opens, and LO2 is initialised only after its enable bit and
    // scratch word 195 have been written.
    EXPECT_EQ(trace(),
              (Strings {
                  "ReadScratchPadU16(246)",
                  "openTransaction()",
                  "SetInputSwitchSelect(true)",
                  "SetBridgeSwitchSelect(true)",
                  "SetPRBSEnable(false)",
                  "SetNrmSourceEnable(false)",
                  "SetPreampEnable(false)",
                  "SetPreampSelect(false)",
                  "SetTGCrossover(false)",
                  "SetMEAmpEnable(true)",
                  "SetHBAmpEnable(true)",
                  "SetIFAmpEnable(true)",
                  "SetIFAmp3Enable(true)",
                  "SetNarrowIFFilterInputSelectNarrow(false)",
                  "SetNarrowIFFilterOutputSelectWide(true)",
                  "writeRegisterField(50,LO2Enable,1)",
                  "WriteScratchPadU16(195,20000)",
                  lo2Init,
                  "SetLO2LockEn(true)",
                  "SetLO1LockEn(true)",
                  "SetRefClkLockEn(true)",
                  "SetTGLockEn(false)",
                  "SetLO1ClockLockEn(true)",
                  "SetHighIFEnable(true)",
                  "SetLowIFEnable(false)",
                  "SetLO2HighFreqPowerEnable(true)",
                  "SetLO2LowFreqPowerEnable(false)",
                  "SetLO1SynthEnable(true)",
                  "PauseMicroseconds(50000)",
                  "writeRegister(16434,32)",  // 0x20 to the clear alias of 0x32
                  "SetMFCPathSelect(false)",
                  "SetInternalReferenceOut(false)",
                  "ADC.ApplyDefaultConfig()",
                  "closeTransaction()",
              }));
    EXPECT_TRUE(notices.empty());
}

// Checks the points where power-up branches, not the full order, which the revision 6 test covers.
TEST_F(Product500, PowerUpByBoardRevisionAndLOType)
{
    // In the table lo2 turns true at revision 4, highRevisionFrontEnd at 6 and narrowLoopOff at 7.
    // lo1ClockLock follows the LO type alone: revision 7 has it with type 1 and loses it with type
    // 0.
    struct Case {
        std::uint8_t revision;
        std::int32_t loType;
        bool lo2, highRevisionFrontEnd, narrowLoopOff, lo1ClockLock;
    };
    const Case cases[] = {
        {2, 1, false, false, false, true}, {4, 1, true, false, false, true}, {6, 1, true, true, false, true},
        {7, 1, true, true, true, true},    {7, 0, true, true, true, false},  {9, 2, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("revision " + std::to_string(c.revision) + ", LO type " + std::to_string(c.loType));
        // Drops the calls of the previous case. The replies scripted in SetUp are not given again
        // here, so the loop relies on them surviving the clear.
        rf.recorder().clear();
        board(c.revision);
        rf.recorder().answer<std::int32_t>("GetLOType", c.loType);
        product.InitializeProduct();
        const Strings t = trace();
        ASSERT_FALSE(t.empty());
        // Everything but the firmware query is written inside one transaction.
        EXPECT_EQ(t[1], "openTransaction()");
        // With the word 246 read at index 0 and the opening at index 1, the closing call has to be
        // last for the transaction to span all the writes.
        EXPECT_EQ(t.back(), "closeTransaction()");
        EXPECT_EQ(rf.recorder().count("openTransaction"), 1u);
        EXPECT_EQ(rf.recorder().count("closeTransaction"), 1u);

        EXPECT_EQ(has(t, "writeRegisterField(50,LO2Enable,1)"), c.lo2);
        EXPECT_EQ(has(t, "WriteScratchPadU16(195,20000)"), c.lo2);
        // Counted by bare name so that the logged pointer argument plays no part.
        EXPECT_EQ(rf.recorder().count("LO2.Initialize"), c.lo2 ? 1u : 0u);
        EXPECT_EQ(has(t, "SetTGCrossover(false)"), c.highRevisionFrontEnd);
        EXPECT_EQ(has(t, "SetHBAmpEnable(true)"), c.highRevisionFrontEnd);
        EXPECT_EQ(has(t, "SetMEAmpEnable(true)"), c.highRevisionFrontEnd);
        // Below revision 6 the ME amplifier is switched off and its select set; from 6 on it is
        // switched on and no select call is expected.
        EXPECT_EQ(has(t, "SetMEAmpEnable(false)"), !c.highRevisionFrontEnd);
        EXPECT_EQ(has(t, "SetMEAmpSelect(true)"), !c.highRevisionFrontEnd);
        EXPECT_EQ(has(t, "SetNarrowTGLoopBWFilterEnable(false)"), c.narrowLoopOff);
        EXPECT_EQ(has(t, "SetLO1ClockLockEn(true)"), c.lo1ClockLock);
        // This is the first of the two register 40 writes that end the converter block, so its
        // absence shows the block was not entered.
        EXPECT_FALSE(has(t, "writeRegister(40,32768)")) << "no converter: no start-up values";
    }
}

// The FX3 and FPGA checks are independent: FX3 11 is reported even with word 246 at 0, while the
// FPGA notice appears only in cases where that word is 1.
TEST_F(Product500, FirmwareNoticesDoNotStopPowerUp)
{
    // Versions compare major first, then minor: 2.200 is too old although 200 exceeds 120, 3.119
    // is too old by one, and 4.0 is accepted. With 2.200 and word 246 at 0 or 2 nothing is
    // reported.
    struct Case {
        std::uint32_t fx3, major, minor;
        std::uint16_t word246;
        Strings expected;
    };
    // The fixture's hook joins caption and text with a colon, so this also fixes the caption as
    // "Error". When both versions are too old, the FX3 notice comes first.
    const std::string fx3 = std::string("Error: ") + KVX500_API::RFControl500::kFX3Notice;
    const std::string fpga = std::string("Error: ") + KVX500_API::RFControl500::kFPGANotice;
    const Case cases[] = {
        {11, 3, 120, 0, {fx3}}, {12, 3, 120, 1, {}}, {12, 2, 200, 1, {fpga}},    {12, 3, 119, 1, {fpga}},
        {12, 2, 200, 0, {}},    {12, 2, 200, 2, {}}, {11, 1, 0, 1, {fx3, fpga}}, {300, 4, 0, 1, {}},
    };
    board(6);
    for (const Case& c : cases) {
        SCOPED_TRACE("FX3 " + std::to_string(c.fx3) + ", FPGA " + std::to_string(c.major) + "." +
                     std::to_string(c.minor) + ", word 246 = " + std::to_string(c.word246));
        // The hook appends, so notices from the previous case would otherwise be counted again.
        notices.clear();
        rf.recorder().clear();
        rf.recorder().answer<std::uint32_t>("QueryFX3Version", c.fx3);
        rf.recorder().answer<std::uint32_t>("GetFWMajorRev", c.major);
        rf.recorder().answer<std::uint32_t>("GetFWMinorRev", c.minor);
        rf.recorder().answer<std::uint16_t>("ReadScratchPadU16", c.word246);
        product.InitializeProduct();
        EXPECT_EQ(notices, c.expected);
        // Closing the transaction is the last step of power-up, so seeing it shows the sequence
        // ran to its end after a notice.
        EXPECT_EQ(rf.recorder().count("closeTransaction"), 1u) << "power-up goes on";
    }
}

// ---- converter power-on ----------------------------------------------------------------

class Converter500 : public Product500 {
protected:
    void SetUp() override
    {
        // The base set-up must run first, since it scripts the default replies and clears the
        // logger options that the lines below build on.
        Product500::SetUp();
        board(6);
        rf.recorder().answer<bool>("IsMFCPresent", true);
        // Error lines must be let through, because the supply fault test counts them; the reset
        // makes each test start from an empty log.
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().resetLog();
    }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    // The calls after the converter path select that begins the converter block.
    Strings converterBlock() const
    {
        // The path select occurs twice with a converter: once in the common power-up and once at
        // the head of the converter block. The search for the second starts one past the first.
        // Use this only after a power-up with a converter present, as both selects must be in the
        // trace.
        const Strings t = trace();
        const std::size_t first = indexOf(t, "SetMFCPathSelect(false)");
        const std::size_t second =
            std::find(t.begin() + static_cast<std::ptrdiff_t>(first) + 1, t.end(), "SetMFCPathSelect(false)") -
            t.begin();
        // One past the second select, so the block starts with the first call that differs between
        // converter types.
        return Strings(t.begin() + static_cast<std::ptrdiff_t>(second) + 1, t.end());
    }
};

TEST_F(Converter500, EighteenGigahertzPowerOnInOrder)
{
    // Selects the 18 GHz branch, which switches its supplies through control lines; the 32 GHz
    // branch uses SetMFCPowerSuppliesEnable instead.
    rf.recorder().answer<bool>("IsMFC18GHzModule", true);
    product.InitializeProduct();
    EXPECT_EQ(converterBlock(),
              (Strings {
                  "SetMFC10dBEnable(true,false)",
                  "writeRegister(10250,0)",  // supplies 0x280A
                  "writeRegister(10274,31)",  // attenuator 0x2822
                  "writeRegister(10272,0)",  // switches 0x2820
                  "writeRegister(10280,0)",  // LO1 band 0x2828
                  "writeRegister(10278,0)",  // preselector 0x2826
                  "writeRegister(10276,0)",  // preselector 0x2824
                  "WriteControlLine(1059,1)",     "PauseMicroseconds(50000)",  "ReadControlLine(1055)",
                  "ReadControlLine(1056)",        "WriteControlLine(1060,1)",  "PauseMicroseconds(50000)",
                  "WriteControlLine(1058,1)",     "PauseMicroseconds(100000)", "WriteControlLine(1006,1)",
                  "WriteControlLine(1001,1)",     "WriteControlLine(1002,1)",  "PauseMicroseconds(1000)",
                  "WriteControlLine(1005,1)",     "PauseMicroseconds(50000)",  "WriteControlLine(1004,1)",
                  "WriteScratchPadU16(230,1)",    "writeRegister(40,32768)",   "writeRegister(40,4736)",
                  "closeTransaction()",
              }));
    // Both status lines read 0 here, so no fault may be logged.
    EXPECT_EQ(logLines("18GHz board power-on error"), 0);
}

// A fault ends the supply switching but not the power-up: the register 40 values are still written
// and the transaction is still closed.
TEST_F(Converter500, EighteenGigahertzSupplyFaultStopsTheSupplyStepsOnly)
{
    struct Case {
        std::set<std::uint32_t> faulty;
        bool readFails;
        const char* line;
    };
    const Case cases[] = {
        {{1055}, false, "-3.3VLO_BAD: 1,  -3.3VRF_BAD: 0"},
        {{1056}, false, "-3.3VLO_BAD: 0,  -3.3VRF_BAD: 1"},
        {{}, true, "-3.3VLO_BAD: 1,  -3.3VRF_BAD: 1"},  // unreadable lines count as faults
    };
    rf.recorder().answer<bool>("IsMFC18GHzModule", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Exactly one error line is expected per case, so lines from the case before must go.
        KVX_API::GLOGGER().resetLog();
        rf.recorder().clear();
        // Both settings are assigned in every pass because clearing the recorder does not reset
        // them.
        rf.faultyLines = c.faulty;
        rf.controlLineReadFails = c.readFails;
        product.InitializeProduct();
        const Strings block = converterBlock();
        // The second status read is the last call before the fault decision. It is made even when
        // 1055 is already faulty, since the message reports both lines.
        const std::size_t read = indexOf(block, "ReadControlLine(1056)");
        // Stops the test if the read is missing; the slice below would otherwise start beyond the
        // end of the block.
        ASSERT_LT(read, block.size());
        EXPECT_EQ(Strings(block.begin() + static_cast<std::ptrdiff_t>(read) + 1, block.end()),
                  (Strings {"writeRegister(40,32768)", "writeRegister(40,4736)", "closeTransaction()"}));
        EXPECT_EQ(logLines("18GHz board power-on error"), 1);
        EXPECT_EQ(logLines(c.line), 1);
    }
}

// Word 230 marks an earlier power-on: at 0 the 10 dB pad is set, at 1 that step is skipped so the
// present setting is left alone.
TEST_F(Converter500, ThirtyTwoGigahertzPadOnlyAtFirstPowerUp)
{
    rf.recorder().answer<bool>("IsMFC18GHzModule", false);
    for (std::uint16_t word230 : {std::uint16_t {0}, std::uint16_t {1}}) {
        SCOPED_TRACE("word 230 = " + std::to_string(word230));
        rf.recorder().clear();
        // One-time replies are matched by method name and not by address, so they must be queued
        // in the order the product reads: word 246 first, then 230.
        rf.recorder().answerOnce<std::uint16_t>("ReadScratchPadU16", std::uint16_t {1});  // word 246
        rf.recorder().answerOnce<std::uint16_t>("ReadScratchPadU16", word230);
        product.InitializeProduct();
        Strings expected {"SetMFCPowerSuppliesEnable(true)", "SetMFC20dBThruPreampPath(1)", "ReadScratchPadU16(230)"};
        // The pad step sits between reading word 230 and writing it back as 1, so it is added at
        // this point of the expected list.
        if (word230 == 0)
            expected.push_back("SetMFC10dBEnable(true,false)");
        for (const char* s :
             {"WriteScratchPadU16(230,1)", "writeRegister(40,32768)", "writeRegister(40,4736)", "closeTransaction()"})
            expected.push_back(s);
        EXPECT_EQ(converterBlock(), expected);
    }
}

// ---- power-down --------------------------------------------------------------------------

TEST_F(Product500, PowerDownOrderAndTheLO2Bypass)
{
    // The normalisation source is active low, so its 1 switches it off just as the 0 does for the
    // LF amplifier and LO2. No power-up comes first, so the sequence does not depend on one.
    const Strings full {
        "Set28VoltPowerEnable(false)",
        "writeRegisterField(49,LFAmpEnable,0)",
        "SetHBAmpEnable(false)",
        "SetPreampEnable(false)",
        "writeRegisterField(48,NrmSourceEnable,1)",
        "Set20dBAttenEnable(false)",
        "SetLFPathEnable(false)",
        "writeRegisterField(50,LO2Enable,0)",
        "SetHighIFEnable(false)",
        "SetLowIFEnable(false)",
        "writeRegister(32818,32)",  // 0x20 to the set alias of 0x32
        "SetLO2LowFreqPowerEnable(false)",
        "SetIFAmp3Enable(false)",
        "SetLO2HighFreqPowerEnable(false)",
        "SetIFAmpEnable(false)",
        "SetTGEnable(false)",
    };
    product.ShutdownProduct();
    EXPECT_EQ(trace(), full);
    // Unlike power-up, these calls are made one by one and not grouped in a transaction.
    EXPECT_EQ(rf.recorder().count("openTransaction"), 0u);

    rf.recorder().clear();
    // The option is read at each shutdown, so the same product object can be run with and without
    // it; TearDown clears it again.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_BYPASS_LO2_POWERDOWN);
    product.ShutdownProduct();
    Strings bypass = full;
    // The bypass drops just the LO2Enable write. The LO2 power calls and the order of the
    // remaining steps stay the same.
    bypass.erase(std::find(bypass.begin(), bypass.end(), "writeRegisterField(50,LO2Enable,0)"));
    EXPECT_EQ(trace(), bypass);
}

// ---- lock checks ---------------------------------------------------------------------------

TEST_F(Product500, LockChecks)
{
    // Waits move this clock instead of taking real time, so the test runs at once and can measure
    // them exactly. It is declared before the scope that installs it and so outlives it.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    enum Op { LO1, LO1Clock, LO2, Vco };
    struct Case {
        const char* what;
        Op op;
        // The type decides which bits count: on type 2 the LO1 VCO bit replaces the LO1 bit, so
        // 0x01C (LO2, TG, VCO) is locked and 0x006 (LO1, LO2) is not. The clock bits count on type
        // 1 only.
        std::int32_t loType;
        bool checkTg, checkClock;
        std::uint32_t lockWait;
        // For LO1 these are whole register values: 0x406 is LO1, LO2 and clock locked. For the
        // other checks they are single field values, first the locked field and then the unlock
        // field, so {1, 0} means locked and not lost since.
        std::vector<std::uint32_t> words;  // successive LockStatusReg reads
        bool locked;
        // Two reads happen only when the first shows lock and the wait is not zero. An unlocked
        // first read ends the check after one, and the clock check on a type 0 LO returns true
        // without reading.
        std::size_t reads;
    };
    // Bits: 0 ref, 1 LO1, 2 LO2, 3 TG, 4 LO1 VCO, 5 LO1 unlock, 6 LO2 unlock, 7 TG unlock,
    // 10 LO1 clock locked, 11 LO1 clock unlock.
    const Case cases[] = {
        {"LO1 and LO2 locked, no wait", LO1, 1, false, false, 0, {0x006}, true, 1},
        {"LO2 not locked", LO1, 1, false, false, 0, {0x002}, false, 1},
        {"TG asked and unlocked", LO1, 1, true, false, 0, {0x006}, false, 1},
        {"TG asked and locked", LO1, 1, true, false, 0, {0x00E}, true, 1},
        {"clock asked on type 1, unlocked", LO1, 1, false, true, 0, {0x006}, false, 1},
        {"clock asked on type 1, locked", LO1, 1, false, true, 0, {0x406}, true, 1},
        {"clock ignored on type 0", LO1, 0, true, true, 0, {0x00E}, true, 1},
        {"clock ignored on type 2", LO1, 2, true, true, 0, {0x01C}, true, 1},
        {"type 2 rests on the VCO bit", LO1, 2, false, false, 0, {0x006}, false, 1},
        {"wait, then no unlock", LO1, 1, false, false, 40, {0x006, 0x006}, true, 2},
        {"wait, then LO1 unlocked", LO1, 1, false, false, 40, {0x006, 0x026}, false, 2},
        {"wait, then LO2 unlocked", LO1, 1, false, false, 40, {0x006, 0x046}, false, 2},
        {"wait, TG unlock ignored", LO1, 1, false, false, 40, {0x006, 0x086}, true, 2},
        {"wait, TG unlock asked", LO1, 1, true, false, 40, {0x00E, 0x08E}, false, 2},
        {"wait, clock unlock asked", LO1, 1, false, true, 40, {0x406, 0x806}, false, 2},
        {"wait, clock unlock on type 0", LO1, 0, false, true, 40, {0x006, 0x806}, true, 2},
        {"not locked: no wait", LO1, 1, false, false, 40, {0x000}, false, 1},
        {"clock check on type 0", LO1Clock, 0, false, false, 40, {}, true, 0},
        {"clock locked", LO1Clock, 1, false, false, 0, {1}, true, 1},
        {"clock unlocked", LO1Clock, 1, false, false, 40, {0}, false, 1},
        {"clock locked, stays", LO1Clock, 1, false, false, 40, {1, 0}, true, 2},
        {"clock locked, then lost", LO1Clock, 1, false, false, 40, {1, 1}, false, 2},
        {"LO2 locked", LO2, 1, false, false, 0, {1}, true, 1},
        {"LO2 unlocked", LO2, 1, false, false, 40, {0}, false, 1},
        {"LO2 locked, then lost", LO2, 1, false, false, 40, {1, 1}, false, 2},
        {"LO2 locked, stays", LO2, 1, false, false, 40, {1, 0}, true, 2},
        {"VCO locked", Vco, 2, false, false, 0, {1}, true, 1},
        {"VCO unlocked", Vco, 2, false, false, 0, {0}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rf.recorder().clear();
        rf.recorder().answer<std::int32_t>("GetLOType", c.loType);
        // All LOs get the same wait, so the table need not say whose wait a given check uses.
        lo1.lockWait = lo2.lockWait = lo1Clock.lockWait = c.lockWait;
        // The LO1 check reads the whole status register and tests several bits at once; the others
        // read one field at a time.
        const char* read = c.op == LO1 ? "readRegister" : "readRegisterField";
        for (std::uint32_t w : c.words)
            rf.recorder().answerOnce<std::uint32_t>(read, w);
        const auto before = clock.steadyNow();
        bool locked = false;
        switch (c.op) {
        case LO1:
            locked = product.LO1Locked(c.checkTg, c.checkClock);
            break;
        case LO1Clock:
            locked = product.LO1ClockLocked();
            break;
        case LO2:
            locked = product.LO2Locked();
            break;
        case Vco:
            locked = product.LO1VcoLocked();
            break;
        }
        EXPECT_EQ(locked, c.locked);
        EXPECT_EQ(rf.recorder().count(read), c.reads);
        if (c.op == LO1 && c.reads > 0) {
            // Address 22 is also the one the single field checks read from.
            EXPECT_EQ(rf.recorder().lastArgs("readRegister"), (Strings {"22"}));
        }
        const auto waited = clock.steadyNow() - before;
        // The wait lies between the two reads: with 40 set, a check that makes both takes 40
        // microseconds, and one that finds no lock takes none.
        EXPECT_EQ(waited, c.reads == 2 ? std::chrono::microseconds(c.lockWait) : std::chrono::microseconds(0));
    }
}

// LockChecks scripts replies without looking at which field was asked for; this test fixes the
// register and the field names.
TEST_F(Product500, LockCheckFieldsAreTheLockStatusBits)
{
    rf.recorder().answer<std::uint32_t>("readRegisterField", 1u);
    // Without a wait the LO2Unlock read would not take place and could not be checked.
    lo2.lockWait = 10;
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    product.LO2Locked();
    product.LO1VcoLocked();
    // LO2 shows lock, then unlock after the wait. The wait of lo1 is still 0, so the VCO check
    // reads its lock field alone.
    EXPECT_EQ(trace(),
              (Strings {"readRegisterField(22,LO2Locked)", "readRegisterField(22,LO2Unlock)",
                        "readRegisterField(22,LO1VcoLocked)"}));
}

// ---- switches ------------------------------------------------------------------------------

TEST_F(Product500, SwitchSetters)
{
    // Each case names one call on the product and the exact calls it must make on the RF control,
    // in order; an extra one fails.
    struct Case {
        const char* what;
        // Matters for the ME amplifier: a request to switch it off writes 0 at revision 5 but 1 at
        // revision 6.
        std::uint8_t revision;
        // A converter adds a second preamp write, at 10250 for the 18 GHz module and 10256 for the
        // 32 GHz one.
        bool converter, converter18;
        std::function<void(KVX500_API::RFControl500&)> action;
        Strings expected;
    };
    const Case cases[] = {
        {"ME amp off before revision 6",
         5,
         false,
         false,
         [](auto& p) { p.SetMEAmpEnable(false); },
         {"writeRegisterField(48,MEAmpEnable,0)"}},
        {"ME amp stays on from revision 6",
         6,
         false,
         false,
         [](auto& p) { p.SetMEAmpEnable(false); },
         {"writeRegisterField(48,MEAmpEnable,1)"}},
        {"ME amp select",
         6,
         false,
         false,
         [](auto& p) { p.SetMEAmpSelect(true); },
         {"writeRegisterField(54,MEAmpSelect,1)"}},
        {"LF amp", 6, false, false, [](auto& p) { p.SetLFAmpEnable(true); }, {"writeRegisterField(49,LFAmpEnable,1)"}},
        {"normalisation source on: 0, then settle",
         6,
         false,
         false,
         [](auto& p) { p.SetNrmSourceEnable(true); },
         {"writeRegisterField(48,NrmSourceEnable,0)", "SynchronizedSleep(5)"}},
        {"normalisation source off: 1, no wait",
         6,
         false,
         false,
         [](auto& p) { p.SetNrmSourceEnable(false); },
         {"writeRegisterField(48,NrmSourceEnable,1)"}},
        {"LO2 off", 6, false, false, [](auto& p) { p.SetLO2Enable(false); }, {"writeRegisterField(50,LO2Enable,0)"}},
        {"LO2 on: pause and initialise",
         6,
         false,
         false,
         [](auto& p) { p.SetLO2Enable(true); },
         {"writeRegisterField(50,LO2Enable,1)", "WriteScratchPadU16(195,20000)",
          "LO2.Initialize(" + kvx::fakes::formatPointer(nullptr) + ")"}},
        {"preamp without converter",
         6,
         false,
         false,
         [](auto& p) { p.SetPreampEnable(true); },
         {"writeRegisterField(48,PreampEnable,1)"}},
        {"preamp with the 18 GHz converter",
         6,
         true,
         true,
         [](auto& p) { p.SetPreampEnable(true); },
         {"writeRegisterField(48,PreampEnable,1)", "writeRegisterField(10250,MFCPreampEnable,1)"}},
        {"preamp with the 32 GHz converter",
         6,
         true,
         false,
         [](auto& p) { p.SetPreampEnable(false); },
         {"writeRegisterField(48,PreampEnable,0)", "writeRegisterField(10256,MFCPreampEnable,0)"}},
        {"input off",
         6,
         false,
         false,
         [](auto& p) { p.SetInputEnable(false); },
         {"SetNrmSourceEnable(false)", "SetNrmSourceSelect(true)", "SetBridgeSwitchSelect(false)",
          "SetInputSwitchSelect(false)"}},
        {"input on",
         6,
         false,
         false,
         [](auto& p) { p.SetInputEnable(true); },
         {"SetNrmSourceEnable(false)", "SetNrmSourceSelect(true)", "SetBridgeSwitchSelect(false)",
          "SetInputSwitchSelect(true)"}},
        {"input read back", 6, false, false, [](auto& p) { p.GetInputEnable(); }, {"GetInputSwitchSelect()"}},
        {"digital path delay",
         6,
         false,
         false,
         [](auto& p) { p.GetDigitalPathDelaySamples(); },
         {"readRegisterField(68,DigitalPathDelaySamples)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board(c.revision);
        rf.recorder().answer<std::uint16_t>("ReadScratchPadU16", std::uint16_t {0});
        // Power-up here runs without a converter whatever the case asks for; the case's own
        // converter replies are given afterwards, just before the action.
        rf.recorder().answer<bool>("IsMFCPresent", false);
        product.InitializeProduct();  // takes the board revision
        // Discards the power-up calls so that the trace holds what the action did and nothing
        // else.
        rf.recorder().clear();
        rf.recorder().answer<bool>("IsMFCPresent", c.converter);
        rf.recorder().answer<bool>("IsMFC18GHzModule", c.converter18);
        c.action(product);
        EXPECT_EQ(trace(), c.expected);
    }
}

TEST_F(Product500, GettersReadTheirFields)
{
    // One standing reply serves every field, so this test checks how the getters interpret a
    // value, not which field they read.
    rf.recorder().answer<std::uint32_t>("readRegisterField", 0u);
    EXPECT_TRUE(product.GetNrmSourceEnable()) << "active low";
    EXPECT_FALSE(product.GetLO2Enable());
    EXPECT_FALSE(product.GetMEAmpEnable());
    rf.recorder().answer<std::uint32_t>("readRegisterField", 1u);
    EXPECT_FALSE(product.GetNrmSourceEnable());
    EXPECT_TRUE(product.GetLO2Enable());
    EXPECT_TRUE(product.GetMEAmpSelect());
    EXPECT_TRUE(product.GetLFAmpEnable());
    // A value other than 0 or 1 shows that the delay comes back as a number (0x2A is 42) and is
    // not reduced to a flag.
    rf.recorder().answer<std::uint32_t>("readRegisterField", 0x2Au);
    EXPECT_EQ(product.GetDigitalPathDelaySamples(), 0x2Au);
}

class FixedTemp : public KVX_API::iTempSense {
public:
    // 38.25 is exact in binary floating point, so the test can compare with plain equality.
    double GetTemperature() override { return 38.25; }
};

TEST_F(Product500, TemperatureFromTheMainSensor)
{
    // No sensor has been scripted yet, and the product must answer 0.0 instead of using a missing
    // one.
    EXPECT_EQ(product.ReadTemp(), 0.0) << "no sensor";
    FixedTemp sensor;
    rf.recorder().answer<KVX_API::iTempSense*>("GetTempSensor", &sensor);
    EXPECT_EQ(product.ReadTemp(), 38.25);
}

}  // namespace
}  // namespace kvx::family500test
