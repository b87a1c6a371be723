// The tracking generator through the C exports over an emulated 500/600-family instrument
// (its register map and product layer) with a recording hardware object; the 300 family
// and the missing connection object for contrast.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <deque>
#include <chrono>
#include <string>
#include <vector>

#include "api/usb/cUSBController.hpp"
#include "common/chip_interfaces.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/api/connection/tg_backend.hpp"

namespace {

using namespace KVX_API;
using kvx::tgtest::script;
using kvx::tgtest::TgScript;

// Lock-status register of the 300 family's map: every lock bit set.
constexpr std::uint32_t kLockStatus300 = 22;

// The callback is a plain function without a context argument, so its count has to live at file
// scope; SetUp resets it for each test.
std::atomic<int> gCallbacks {0};
void onEnableChange() { ++gCallbacks; }

std::string logText()
{
    // The string keeps its full 1 MiB length with zero bytes after the text, which suits a search
    // but not a comparison or a length check.
    std::string text(1 << 20, '\0');
    GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    return text;
}

class TrackingGenerator : public kvx::tgtest::TgFixture {
protected:
    void SetUp() override
    {
        ConnFixture::SetUp();
        // The script is shared by the whole process, so answers left over from an earlier test are
        // replaced by the defaults: generator fitted, every lock check passing.
        kvx::tgtest::setScript({});
        gCallbacks = 0;
    }
    void TearDown() override
    {
        // Removed before the base teardown, so that neither the teardown nor a later test reaches
        // this counter through it.
        SetTgEnableChangeCallback(nullptr);
        ConnFixture::TearDown();
    }
    // Register writes of each write packet since the mark.
    std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> packetsSince(std::size_t mark)
    {
        std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> out;
        const auto all = inst().requests();
        for (std::size_t i = mark; i < all.size(); ++i) {
            const auto& r = all[i];
            // Both register write commands count as write packets; the rest of the request log is
            // skipped.
            if (r.command != cmdWrReg && r.command != cmdWrRegOv)
                continue;
            std::vector<std::pair<std::uint16_t, std::uint16_t>> p;
            // Payload word 0 is the number of pairs, followed by address and value in turn: {2, a,
            // x, b, y} gives (a, x) and (b, y). The bound in the loop stops at the last complete
            // pair if the payload is shorter than its count says.
            const std::size_t n = r.payload.empty() ? 0 : r.payload[0];
            for (std::size_t k = 0; k < n && 2 + 2 * k < r.payload.size(); ++k)
                p.emplace_back(r.payload[1 + 2 * k], r.payload[2 + 2 * k]);
            out.push_back(std::move(p));
        }
        return out;
    }
    // Reads the tunings back from the event text; 14 is the length of "SetCenterFreq " with its
    // space. The events hold whole hertz, so the results can be compared exactly with round
    // frequencies.
    std::vector<double> tunedFrequencies()
    {
        std::vector<double> out;
        for (const std::string& e : kvx::conntest::events())
            if (e.rfind("SetCenterFreq ", 0) == 0)
                out.push_back(std::stod(e.substr(14)));
        return out;
    }
    // Waits (bounded) until the sweep has tuned at least n times since the events were cleared.
    bool waitForTunings(std::size_t n)
    {
        // At most 2000 sleeps of at least 1 ms, so a sweep that does not tune gives false after a
        // few seconds instead of hanging the test.
        for (int i = 0; i < 2000; ++i) {
            if (tunedFrequencies().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST(TrackingGeneratorExports, WithoutAConnectionObject)
{
    kvx::test::ScopedRoot root;
    KVX_API::cDataManager::SetInstance(nullptr);
    bool b = true;
    EXPECT_EQ(TRKGEN_SetEnable(true), errorNotConnected);
    EXPECT_EQ(GetTgInstalled(&b), errorNotConnected);
    EXPECT_EQ(SetTGVNASelect(true), errorNotConnected);
    EXPECT_EQ(GetTGVNASelect(&b), errorNotConnected);
    EXPECT_EQ(SetEnableVnaMode(true), errorNotConnected);
    // This export returns the mode itself and not a status, so a missing connection object reads
    // as off.
    EXPECT_FALSE(GetEnableVnaMode());
    double lo = 0, hi = 0;
    EXPECT_EQ(VNA_GetMinMaxFreq(&lo, &hi), errorNotConnected);
}

TEST_F(TrackingGenerator, InstrumentsWithoutAGenerator)
{
    // The 300 family's own back-end has no generator.
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    // Without the recording back-end the family's own classes are used, so the answers below come
    // from real product code.
    auto& dm300 = make(cfg, false);
    // These registers are set before Connect so that it finds a board revision, a firmware version
    // and locked oscillators.
    inst().setReg(1, 5);  // board revision
    inst().setReg(2, 0x0100);  // FPGA firmware 1.0
    inst().setReg(kLockStatus300, 0x7);
    ASSERT_EQ(dm300.Connect(0, true), 0);
    // Both start as true, so an answer of false is visible and so is a value left untouched.
    bool installed = true, selected = true;
    EXPECT_EQ(TRKGEN_GetHwInstalled(&installed), noError);
    EXPECT_FALSE(installed);
    EXPECT_EQ(TRKGEN_SetEnable(true), errorNotSupported);
    EXPECT_EQ(TRKGEN_SetOutputLevel(-10.0), errorFailed);
    // Accepted without an error although nothing changes; only the getter on the next line shows
    // that the mode stayed off.
    EXPECT_EQ(SetEnableVnaMode(true), noError);
    EXPECT_FALSE(GetEnableVnaMode());
    EXPECT_EQ(GetTGVNASelect(&selected), noError);
    EXPECT_TRUE(selected) << "left as it was";
    EXPECT_EQ(TgSweepStop(), noError);

    // A 500/600 board whose generator is not fitted answers the same.
    TgScript s;
    s.installed = false;
    kvx::tgtest::setScript(s);
    connectTg();
    EXPECT_EQ(TRKGEN_GetHwInstalled(&installed), noError);
    EXPECT_FALSE(installed);
    EXPECT_EQ(SetTgEnable(true), errorNotSupported);
    EXPECT_FALSE(GetEnableVnaMode());
}

TEST_F(TrackingGenerator, EnableIsChangeOnlyAndEverythingElseNeedsItOn)
{
    auto& dm = connectTg();
    ASSERT_EQ(SetTgEnableChangeCallback(&onEnableChange), noError);
    // While off.
    double v = 0;
    bool b = false;
    std::uint32_t path = 0;
    EXPECT_EQ(TRKGEN_SetOutputLevel(-10.0), errorFailed);
    EXPECT_EQ(GetTgOutputLevel(&v), errorFailed);
    EXPECT_EQ(SetTgOutputLevelInternal(-10.0), errorFailed);
    EXPECT_EQ(GetTgFreq(&v), errorFailed);
    EXPECT_EQ(SetTgFreq(1e9), errorFailed);
    EXPECT_EQ(TRKGEN_SetBridgeSelect(2), errorFailed);
    EXPECT_EQ(GetTgBridgeSelect(&path), errorFailed);
    EXPECT_EQ(SetTgBridgeEnable(true), errorFailed);
    EXPECT_EQ(dm.SetTgAttenuation(10.0), errorFailed);
    // Unlike the calls above, this one reports success while the generator is off, so the getter
    // has to show that the setting was not taken.
    EXPECT_EQ(dm.SetTgFlatnessCorrection(true), noError);
    EXPECT_FALSE(dm.GetTgFlatnessCorrection());

    // The current state changes nothing; each change calls the callback once.
    EXPECT_EQ(TRKGEN_SetEnable(false), noError);
    EXPECT_EQ(gCallbacks.load(), 0);
    // The hardware object records each SetTgEnable it receives, so a count of 0 means the
    // connection object stopped the call before it got there.
    EXPECT_EQ(count("SetTgEnable"), 0);
    EXPECT_EQ(TRKGEN_SetEnable(true), noError);
    EXPECT_EQ(gCallbacks.load(), 1);
    // The two export names share one state: switching on through one makes the same request
    // through the other no change.
    EXPECT_EQ(SetTgEnable(true), noError);
    EXPECT_EQ(gCallbacks.load(), 1);
    EXPECT_EQ(TRKGEN_GetEnable(&b), noError);
    EXPECT_TRUE(b);

    // While on: the hardware object's answers, its own codes included.
    EXPECT_EQ(TRKGEN_SetOutputLevel(-12.5), noError);
    EXPECT_EQ(TRKGEN_GetOutputLevel(&v), noError);
    EXPECT_EQ(v, -12.5);
    EXPECT_EQ(TRKGEN_SetBridgeSelect(2), noError);
    EXPECT_EQ(TRKGEN_GetBridgeSelect(&path), noError);
    EXPECT_EQ(path, 2u);
    // The field is bits 8 and 9 of register 0x35, so path 2 appears there as 0x0200. This checks
    // the register itself, not just a value read back through the API.
    EXPECT_EQ((inst().reg(0x35) >> 8) & 3, 2) << "the bridge-select field of the 500/600 map";
    EXPECT_EQ(SetTgBridgeEnable(true), noError);
    EXPECT_EQ(GetTgBridgeEnable(&b), noError);
    EXPECT_TRUE(b);
    EXPECT_EQ(dm.SetTgFlatnessCorrection(true), noError);
    EXPECT_TRUE(dm.GetTgFlatnessCorrection());
    // Changed while connected; the hardware object reads the script at each call, so the next call
    // already returns this code.
    script().attenuationStatus = 3306;
    EXPECT_EQ(dm.SetTgAttenuation(10.0), 3306) << "the hardware object's code, not 0";
    EXPECT_EQ(dm.GetTgAttenuation(&v), 3306);
    EXPECT_EQ(SetEnableVnaMode(true), noError);
    EXPECT_TRUE(GetEnableVnaMode());
    EXPECT_EQ(GetTGVNASelect(nullptr), errorParameter);

    EXPECT_EQ(TRKGEN_SetEnable(false), noError);
    EXPECT_EQ(gCallbacks.load(), 2);
    // One event for switching on and one for switching off; the two repeated requests added none.
    EXPECT_EQ(count("SetTgEnable"), 2);
}

TEST_F(TrackingGenerator, SetTgFreqTunesInOneTransactionWithTheLockWords)
{
    connectTg();
    // The first expected pair below holds 1, the hardware object's tuning count after its first
    // SetTgFreq, so enabling must not tune by itself.
    ASSERT_EQ(SetTgEnable(true), noError);
    // Taken after connecting and enabling, so that their packets stay out of the search.
    const std::size_t mark = inst().requests().size();
    ASSERT_EQ(SetTgFreq(2.5e9), noError);
    const auto packets = packetsSince(mark);
    // GetRFControl gives the base interface, while the generator's LO is reached through the
    // concrete class. Its lock wait is read from there, with 0 expected if there is no such LO.
    auto rf = dynamic_cast<RFControl*>(KVX_API::cDataManager::Instance()->GetRFControl());
    ASSERT_NE(rf, nullptr);
    const std::uint16_t loWait = rf->GetTGLO() != nullptr ? static_cast<std::uint16_t>(rf->GetTGLO()->LockWait()) : 0;
    // The generator's own words, then timeout, LO lock wait and lock-bit mask (bit 3 of
    // the lock-status register), all in one packet.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected {
        {0x1000 + 100, 1}, {0x1000 + 205, 20000}, {0x1000 + 204, loWait}, {0x1000 + 206, 0x0008}};
    // The search needs the four pairs next to each other and in this order within one packet.
    // Exactly one hit shows that they were neither split over packets nor sent twice.
    int found = 0;
    for (const auto& p : packets)
        if (std::search(p.begin(), p.end(), expected.begin(), expected.end()) != p.end())
            ++found;
    EXPECT_EQ(found, 1) << "one packet carries the tuning and its lock words";
    double f = 0;
    EXPECT_EQ(GetTgFreq(&f), noError);
    EXPECT_EQ(f, 2.5e9);
}

TEST_F(TrackingGenerator, LockLadder)
{
    struct Case {
        std::deque<bool> answers;
        Status status;
        // The first tuning plus one for each retry: {false, false, true} tunes, fails, retunes,
        // fails, retunes and locks, which makes 3 tunings and 2 retries. Six failures are the
        // first attempt and all five retries.
        int tunings;
        const char* line;
    };
    const Case cases[] = {
        {{}, noError, 1, "WaitForTgLock - freq = 1000.000000 MHz, locked first try"},
        {{false, false, true}, noError, 3, "WaitForTgLock - freq = 1000.000000 MHz, locked @retries=2"},
        {{false, false, false, false, false, false},
         errorOscUnlockLocal,
         6,
         "ERROR: cDataManager::WaitForTgLock(1000.000000 MHz) timed out after 5 retries."},
    };
    connectTg();
    ASSERT_EQ(SetTgEnable(true), noError);
    // The "locked" lines are detail messages, so their log categories have to be on as well as
    // errors.
    GLOGGER().setCurrentLogMask(LOG_ERROR | LOG_LO_DETAIL | LOG_LOLOCK);
    const auto failures = kvx::platform::nightjarDir() / "tuneFailures.txt";
    // The pass without debug files has to come first: it expects no line in the failure file, and
    // the second pass leaves one there.
    for (bool debugFiles : {false, true}) {
        options(debugFiles ? OPT_DEBUG_FILES : 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            script().tgLock = c.answers;
            // Events and log are cleared for each case, so the counts and the searched lines
            // belong to this case alone.
            kvx::conntest::clearEvents();
            GLOGGER().resetLog();
            EXPECT_EQ(SetTgFreq(1e9), c.status);
            EXPECT_EQ(count("SetTgFreq"), c.tunings);
            EXPECT_EQ(count("CheckTgLockStatus 20000"), c.tunings);
            const std::string log = logText();
            EXPECT_NE(log.find(c.line), std::string::npos);
            if (c.status != noError) {
                EXPECT_NE(log.find("ERROR: DataManager::SetTgFreq(1000.000000 MHz) failed to achieve LO lock."),
                          std::string::npos);
            }
        }
        // One line for the one failure, and only with the debug files on.
        std::ifstream in(failures);
        std::stringstream text;
        // If the file does not exist, nothing is copied and the text stays empty, which gives the
        // count of 0 expected in the first pass.
        text << in.rdbuf();
        const std::string lines = text.str();
        const auto n = std::count(lines.begin(), lines.end(), '\n');
        EXPECT_EQ(n, debugFiles ? 1 : 0);
        if (debugFiles) {
            EXPECT_NE(lines.find(" ERROR: cDataManager::WaitForTgLock timed out after 5 retries."), std::string::npos);
        }
    }
}

TEST_F(TrackingGenerator, SweepParametersAreChecked)
{
    connectTg();
    EXPECT_EQ(TgSweepRun(), errorParameter) << "none set yet";
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, stop;
        std::uint32_t points;
    };
    // In order: one point, no points, stop below start, a start that is not a number, and an
    // infinite stop.
    for (const Case& c :
         {Case {1e9, 2e9, 1}, Case {1e9, 2e9, 0}, Case {2e9, 1e9, 10}, Case {nan, 2e9, 10}, Case {1e9, inf, 10}}) {
        SCOPED_TRACE(c.points);
        EXPECT_EQ(SetTgSweepParams(c.start, c.stop, c.points, 0), errorParameter);
    }
    EXPECT_EQ(TgSweepRun(), errorParameter) << "the refused parameters were not stored";
    EXPECT_EQ(SetTgSweepParams(1e9, 1e9, 2, 10), noError) << "one frequency twice";
}

TEST_F(TrackingGenerator, SweepRunsOneThreadAndRestartsWithNewParameters)
{
    connectTg();
    ASSERT_EQ(SetTgSweepParams(1.0e9, 1.1e9, 3, 100), noError);
    kvx::conntest::clearEvents();
    ASSERT_EQ(TgSweepRun(), noError);
    // A second run during a sweep succeeds but must not start another thread, whose tunings would
    // mix with the first and break the order checked below.
    ASSERT_EQ(TgSweepRun(), noError);
    ASSERT_TRUE(waitForTunings(9));
    // One thread: the points follow each other in order, round after round.
    const std::vector<double> seen = tunedFrequencies();
    // Both ends belong to the sweep, so three points lie (1.1e9 - 1.0e9) / (3 - 1) = 50 MHz apart.
    const double cycle[] = {1.0e9, 1.05e9, 1.1e9};
    // Nine tunings are three full rounds; tuning 4, for example, must be cycle[1]. The sweep is
    // still running, so later entries are left out.
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(seen[i], cycle[i % 3]) << "tuning " << i;
    EXPECT_EQ(TgSweepStop(), noError);

    ASSERT_EQ(SetTgSweepParams(2.0e9, 2.2e9, 2, 100), noError);
    // Cleared after the stop, so a 1.0 to 1.1 GHz tuning found below could only come from a sweep
    // that kept its old parameters or outlived the stop.
    kvx::conntest::clearEvents();
    ASSERT_EQ(TgSweepRun(), noError);
    ASSERT_TRUE(waitForTunings(4));
    EXPECT_EQ(TgSweepStop(), noError);
    for (double f : tunedFrequencies())
        EXPECT_TRUE(f == 2.0e9 || f == 2.2e9) << f;
}

TEST_F(TrackingGenerator, ALockFailureEndsTheSweepAndTheNextRunStartsAgain)
{
    connectTg();
    GLOGGER().setCurrentLogMask(LOG_ERROR);
    GLOGGER().resetLog();
    // LO1 never locks at the first point: the check and five retunes fail.
    script().lo1Lock = {false, false, false, false, false, false};
    ASSERT_EQ(SetTgSweepParams(1.0e9, 1.1e9, 3, 0), noError);
    ASSERT_EQ(TgSweepRun(), noError);
    bool ended = false;
    // The run has already returned success by the time the lock fails on the sweep's thread, so
    // the failure is looked for in the log, again with a bounded wait.
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = logText().find("ERROR: DataManager::TgSweepThread LO1 lock failed, freq=1000.000000 MHz.") !=
            std::string::npos;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended);
    // A new run starts a sweep (the ended one no longer counts as running).
    bool restarted = false;
    // The error line can appear shortly before the old sweep counts as ended, and a run in that
    // gap may start nothing, so the run is repeated. The six scripted failures are used up by
    // then, and each further LO1 check passes.
    for (int i = 0; i < 2000 && !restarted; ++i) {
        kvx::conntest::clearEvents();
        ASSERT_EQ(TgSweepRun(), noError);
        restarted = waitForTunings(2);
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(TgSweepStop(), noError);
}

TEST_F(TrackingGenerator, DisconnectEndsARunningSweep)
{
    auto& dm = connectTg();
    ASSERT_EQ(SetTgSweepParams(1.0e9, 3.0e9, 50, 0), noError);
    kvx::conntest::clearEvents();
    ASSERT_EQ(TgSweepRun(), noError);
    // Makes sure the sweep is under way, so the disconnect really has a running thread to end.
    ASSERT_TRUE(waitForTunings(5));
    EXPECT_EQ(dm.Disconnect(), noError);
    // Counted once Disconnect has returned. A thread still sweeping would add tunings during the
    // short sleep and change the number.
    const std::size_t after = tunedFrequencies().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tunedFrequencies().size(), after) << "no tuning after the disconnect";
}

}  // namespace
