// Self-test, 28 V source, reference lock time and settings-changed callback exports:
// without a connection object, in simulation (no self-test object), and on emulated
// instruments of both families.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "api/connection/cDataManager.hpp"
#include "common/control_registers.hpp"
#include "common/rfcontrol_base.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

namespace fs = std::filesystem;

// Pairs an export's name with a ready-made call, so a loop can run many exports against one
// expected answer and a failure message can say which one broke.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// Two empty functions because only their addresses matter: the callback test tells the stored
// pointer before a replacement from the one after it.
void settingsChangedA() {}
void settingsChangedB() {}

// Each test runs with the scratch root as its working directory, so relative paths such as the "."
// passed to the EST calls resolve there. SetUp connects nothing: a test picks its own state by
// calling connect300(), connect() or SetSimMode(), or stays without a connection object.
class SelfTestExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        // getcwd returns the buffer itself on success and null on failure, so this comparison is
        // the error check. It must come before the chdir, since TearDown returns to the directory
        // saved here.
        ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
    }
    // The disconnect comes first, while emu_ still exists, because members are destroyed only
    // after TearDown. It must answer noError even in the test that never connected. The option
    // mask is process-wide state, so it is put back to 0 for the next test.
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        ASSERT_EQ(::chdir(cwd_), 0);
    }
    // The order matters: the emulator has to exist before DEVICE_Connect looks for an instrument,
    // and the option bit, cleared by SetUp, has to be set before connecting starts.
    void connect(kvx::emu::InstrumentConfig cfg)
    {
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    // The serial chosen here is part of the report's file name, so it must stay in step with
    // reportFile() and the "diagnostic_" checks in the tests.
    void connect300()
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.serial = "B0C0046";
        cfg.model = "KVX306";
        connect(cfg);
    }
    // Gives an empty string when the report does not exist. Binary mode keeps the bytes as written
    // for the exact comparison.
    std::string reportFile() const
    {
        std::ifstream f(root_.path() / "diagnostic_B0C0046.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Every export that answers a status, with valid arguments.
    std::vector<Named> statusCalls()
    {
        // The arguments are valid so that an error can only come from the connection state; null
        // pointers have their own test. Some lambdas capture this and write into fixture members,
        // so the list must not outlive the fixture.
        return {
            {"EST_RunTest", [this] { return EST_RunTest(1, &status_); }},
            {"EST_QueryStatus", [this] { return EST_QueryStatus(1, &status_, text_); }},
            {"EST_StartNewTestSet", [] { return EST_StartNewTestSet("."); }},
            {"EST_RunPOST", [] { return EST_RunPOST(0); }},
            {"EST_SetAllDefaultLimits", [] { return EST_SetAllDefaultLimits(); }},
            {"EST_SetTestLimit", [] { return EST_SetTestLimit(1, 0, 1.0); }},
            {"EST_GetTestLimit", [this] { return EST_GetTestLimit(1, 0, &limit_); }},
            {"EST_SaveTestLimits", [] { return EST_SaveTestLimits("."); }},
            {"EST_LoadTestLimits", [] { return EST_LoadTestLimits("."); }},
        };
    }

    kvx::test::ScopedRoot root_;
    char cwd_[4096] = {};
    kvx::platform::ManualClock clock_;
    // Must be declared after clock_, which it refers to. Destruction runs in reverse, so emu_ goes
    // first, then this guard, then the clock.
    kvx::platform::ScopedClock clockGuard_ {clock_};
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    int32_t status_ = -1;
    char text_[EST_STATUS_TEXT_CAPACITY] = {};
    double limit_ = 0.0;
};

TEST_F(SelfTestExports, WithoutConnectionObject)
{
    // Precondition for the whole test: an object left by an earlier test would change the answers
    // below.
    ASSERT_EQ(KVX_API::cDataManager::Instance(), nullptr);
    for (const Named& c : statusCalls())
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
    EXPECT_EQ(Set28VoltSourceEnable(true), errorNotConnected);
    EXPECT_EQ(RF_RegisterSettingsChangedCallback(&settingsChangedA), errorNotConnected);
    // These exports return no status, so the missing connection shows only as false, an empty
    // string or 0.
    EXPECT_FALSE(EST_GetPOSTSuccess());
    EXPECT_STREQ(EST_GetTestName(1), "");
    EXPECT_FALSE(Get28VoltSourceEnable());
    EXPECT_EQ(GetLastElapsedExtRefLockTimeMilliseconds(), 0);
}

TEST_F(SelfTestExports, SimulationHasNoSelfTests)
{
    ASSERT_EQ(SetSimMode(), noError);
    // A connection object now exists, so the answer changes from errorNotConnected to
    // errorParameter.
    for (const Named& c : statusCalls())
        EXPECT_EQ(c.call(), errorParameter) << c.name;
    EXPECT_FALSE(EST_GetPOSTSuccess());
    EXPECT_STREQ(EST_GetTestName(1), "");
    EXPECT_EQ(GetLastElapsedExtRefLockTimeMilliseconds(), 0) << "no product data manager";
    EXPECT_EQ(RF_RegisterSettingsChangedCallback(&settingsChangedA), noError);
    EXPECT_FALSE(fs::exists(root_.path() / "diagnostic_.txt"));
}

TEST_F(SelfTestExports, NullPointersAnswer302WithNothingSent)
{
    connect300();
    // Counted after connecting, which has exchanges of its own; an equal count at the end proves
    // the refused calls sent nothing.
    const std::size_t before = emu_->instrument().exchangeCount();
    // EST_QueryStatus appears twice, with one pointer null and the other valid each time, so each
    // null check is proven separately.
    const Named calls[] = {
        {"EST_RunTest", [] { return EST_RunTest(1, nullptr); }},
        {"EST_QueryStatus status", [this] { return EST_QueryStatus(1, nullptr, text_); }},
        {"EST_QueryStatus text", [this] { return EST_QueryStatus(1, &status_, nullptr); }},
        {"EST_GetTestLimit", [] { return EST_GetTestLimit(1, 0, nullptr); }},
        {"EST_StartNewTestSet", [] { return EST_StartNewTestSet(nullptr); }},
        {"EST_SaveTestLimits", [] { return EST_SaveTestLimits(nullptr); }},
        {"EST_LoadTestLimits", [] { return EST_LoadTestLimits(nullptr); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
    EXPECT_EQ(emu_->instrument().exchangeCount(), before);
    EXPECT_FALSE(fs::exists(root_.path() / "diagnostic_B0C0046.txt")) << "no test ran";
}

TEST_F(SelfTestExports, InstrumentTestsOnTheEmulated300)
{
    connect300();
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    emu.scriptBoardTemperatures({31.5});
    struct Row {
        uint32_t id;
        int32_t status;
        const char* text;
    };
    // The emulated supply monitor answers in 3/4096-V steps.
    const Row rows[] = {
        {1, 0, "PS3.3V = 3.300 V, PS5.0V = 5.001 V, PSUSB5.0V = 5.001 V"},
        {2, 0, "Temp = 31.500 degC"},
        {4, 0, "Write=0x00, Read=0x00"},
        {5, 0,
         "adcData[0] = 0x5554, adcData[1] = 0xffffaaa8, adcData[8177] = 0xffffaaa8, adcData[8178] = 0x5554, "
         "adcData[8179] = 0xffffaaa8"},
        {8, 0,
         "(1500) MHz-P, (2000) MHz-P, (2500) MHz-P, (3000) MHz-P, (3500) MHz-P, (4000) MHz-P, (4500) MHz-P, "
         "(5000) MHz-P, (5500) MHz-P, (6000) MHz-P, "},
        {9, 0, "(1050) MHz-P, (2300) MHz-P, "},
        {3, 2, "Not Implemented"},
    };
    std::string expectedFile;
    for (const Row& r : rows) {
        int32_t st = -1;
        EXPECT_EQ(EST_RunTest(r.id, &st), noError) << r.id;
        EXPECT_EQ(st, r.status) << r.id;
        // Filling the buffer removes the previous row's text and terminator, so the comparison
        // passes only if the query writes a complete string itself.
        std::memset(text_, 'Q', sizeof text_);
        EXPECT_EQ(EST_QueryStatus(r.id, &st, text_), noError);
        EXPECT_EQ(st, r.status);
        EXPECT_STREQ(text_, r.text) << r.id;
        // A status of 2 leaves just an empty line in the report, without status or text.
        if (r.status != 2)
            expectedFile += std::string(", Status: PASS, ") + r.text;
        expectedFile += "\n";
    }
    // Compared before the failing runs below, so only PASS lines and the empty line are expected.
    // It also shows that the queries in the loop add nothing to the report.
    EXPECT_EQ(reportFile(), expectedFile);
    EXPECT_EQ((emu.adcRegister(4) >> 3) & 7, 0) << "the test pattern is off again";

    // A faulted lock bit; LO1's check reads both bits, LO2's its own.
    emu.setLockFault(true, false);
    int32_t st = -1;
    // A failed test is reported twice, as errorFailed from the call and as status 1. Status 2
    // above came with noError.
    EXPECT_EQ(EST_RunTest(8, &st), errorFailed);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(EST_QueryStatus(8, &st, text_), noError);
    EXPECT_EQ(std::string(text_).substr(0, 28), "(1500) MHz-F, (2000) MHz-F, ");
    EXPECT_EQ(EST_RunTest(9, &st), noError);
    emu.setLockFault(false, true);
    EXPECT_EQ(EST_RunTest(9, &st), errorFailed);
    EXPECT_EQ(EST_QueryStatus(9, &st, text_), noError);
    EXPECT_STREQ(text_, "(1050) MHz-F, (2300) MHz-F, ");
    emu.setLockFault(false, false);

    // A supply outside its limits, a hot board.
    emu.setSupplyMonitorInput(2, 2.5);
    EXPECT_EQ(EST_RunTest(1, &st), errorFailed);
    EXPECT_EQ(EST_QueryStatus(1, &st, text_), noError);
    EXPECT_EQ(std::string(text_).substr(0, 18), "PS3.3V = 2.875 V, ");
    emu.scriptBoardTemperatures({60.0});
    EXPECT_EQ(EST_RunTest(2, &st), errorFailed);

    // Fixed answers of the family.
    EXPECT_EQ(EST_QueryStatus(12, &st, text_), noError);
    EXPECT_EQ(st, 2);
    EXPECT_STREQ(text_, "");
    EXPECT_EQ(EST_RunPOST(1), -1);
    EXPECT_EQ(EST_StartNewTestSet("."), -1);
    EXPECT_EQ(EST_LoadTestLimits("."), -1);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    // 7.5 differs from the limit of 1.0 set next, so finding it unchanged shows that
    // EST_GetTestLimit answers noError without writing to its output.
    limit_ = 7.5;
    EXPECT_EQ(EST_SetTestLimit(1, 0, 1.0), noError);
    EXPECT_EQ(EST_GetTestLimit(1, 0, &limit_), noError);
    EXPECT_EQ(limit_, 7.5);
    // Names are padded with spaces to 16 characters, and an id without a test gives a padded "NA".
    EXPECT_STREQ(EST_GetTestName(5), "ADC Data        ");
    EXPECT_STREQ(EST_GetTestName(27), "NA              ");
}

TEST_F(SelfTestExports, LockTimeAfterAnExternalReferenceSwitch)
{
    connect300();
    // The reference lock bit (bit 0) sets on the third poll.
    emu_->instrument().scriptReads(22, {0x6, 0x6, 0x7});
    EXPECT_EQ(SetExternalRefEnable(true), noError);
    EXPECT_EQ(GetLastElapsedExtRefLockTimeMilliseconds(), 2);
}

TEST_F(SelfTestExports, TwentyEightVoltSourceOnThe500Family)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.board500 = kvx::emu::Board500 {};
    connect(cfg);
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    // The register address comes from the connected instrument's own map, so the test does not
    // repeat it.
    const auto* map = KVX_API::cDataManager::Instance()->GetRFControl()->GetControlRegisters();
    ASSERT_NE(map, nullptr);
    const std::uint16_t bits = 0x6;  // power (bit 1) and output (bit 2)
    EXPECT_EQ(Set28VoltSourceEnable(true), noError);
    // Comparing with the full mask demands both bits; a test for non-zero would also accept 0x2,
    // power without output.
    EXPECT_EQ(emu.reg(map->RefCountReg) & bits, bits);
    EXPECT_TRUE(Get28VoltSourceEnable());
    EXPECT_EQ(Set28VoltSourceEnable(false), noError);
    EXPECT_EQ(emu.reg(map->RefCountReg) & bits, 0);
    EXPECT_FALSE(Get28VoltSourceEnable());
}

TEST_F(SelfTestExports, SettingsChangedCallbackIsStoredAndReplaced)
{
    connect300();
    KVX_API::cDataManager* d = KVX_API::cDataManager::Instance();
    // The pointer is read back from the data manager because nothing in this test triggers the
    // callback.
    EXPECT_EQ(d->GetSettingsChangedCallback(), nullptr);
    EXPECT_EQ(RF_RegisterSettingsChangedCallback(&settingsChangedA), noError);
    EXPECT_EQ(d->GetSettingsChangedCallback(), &settingsChangedA);
    EXPECT_EQ(RF_RegisterSettingsChangedCallback(&settingsChangedB), noError);
    EXPECT_EQ(d->GetSettingsChangedCallback(), &settingsChangedB);
    // Null is a valid argument here and clears the callback, whereas the EST exports refuse null
    // pointers.
    EXPECT_EQ(RF_RegisterSettingsChangedCallback(nullptr), noError);
    EXPECT_EQ(d->GetSettingsChangedCallback(), nullptr);
}

}  // namespace
