// The GNSS handler without a thread: sentence assembly and parsing, the 1PPS history, the
// alignment of the reference time, the disciplining of the reference oscillator (its table
// of cases and a closed loop with a simulated oscillator), all on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/consumers/gnss/gnss_test_util.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
using kvx::gnsstest::auxBlock;
using kvx::gnsstest::FakeHost;
using kvx::gnsstest::nmea;
using Clock = std::chrono::system_clock;
constexpr std::int64_t kCps = 112000000;

const std::string kRmc = "$GPRMC,081530.00,A,5230.000,N,01320.000,E,0.0,0.0,150726,,*3F\r\n";
const std::string kRmcV = "$GPRMC,081530.00,V,5230.000,N,01320.000,E,0.0,0.0,150726,,*28\r\n";

std::time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

class Handler : public ::testing::Test {
protected:
    void SetUp() override { GNSSHandler::ControlFileSwitch() = true; }
    GNSSHandler& make(std::uint32_t family = 1, std::uint8_t hw = 6)
    {
        host_.family = family;
        host_.hwVersion = hw;
        h_ = std::make_unique<GNSSHandler>(host_, false);
        return *h_;
    }
    void feed(const std::string& s) { h_->AssembleNMEA(s.data(), s.size()); }
    void advance(double seconds) { clock_.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9))); }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock scoped_ {clock_};
    FakeHost host_;
    std::unique_ptr<GNSSHandler> h_;
};

TEST_F(Handler, Sentences)
{
    const std::string gga0 = nmea("GPGGA,081531.00,5230.000,N,01320.000,E,0,08,1.0,10.0,M,0.0,M,,");
    const std::string zda = nmea("GPZDA,081531.00,15,07,2026,00,00");
    std::string long250 = "GPRMC,081530.00,A,";
    long250.append(240, '0').append(",150726,,");
    struct Case {
        const char* name;
        std::vector<std::string> feeds;  // "+5" moves the clock 5 s and runs a pass
        bool locked;
        std::int64_t events;
    } cases[] = {
        {"RMC locks", {kRmc}, true, 1},
        {"RMC with V unlocks", {kRmc, kRmcV}, false, 0},
        {"GGA fix quality 0 unlocks", {kRmc, gga0}, false, 0},
        {"ZDA while unlocked empties the events", {kRmc, "+5", zda}, false, 0},
        {"ZDA while locked", {kRmc, zda}, true, 2},
        {"lower-case checksum", {"$GPRMC,081530.00,A,5230.000,N,01320.000,E,0.0,0.0,150726,,*3f\r\n"}, false, 0},
        {"interrupting $", {"$GPRMC,0815" + kRmc}, false, 0},
        {"a sentence after the interrupted one", {"$GPRMC,0815" + kRmc, "\r\n" + kRmc}, true, 1},
        {"250 characters", {nmea(long250)}, false, 0},
        {"split over calls", {kRmc.substr(0, 20), kRmc.substr(20)}, true, 1},
        {"other sentences leave the lock", {kRmc, nmea("GPGSV,1,1,00")}, true, 1},
        {"no valid sentence for 5 s unlocks", {kRmc, "+5"}, false, 1},
        {"4.9 s keeps the lock", {kRmc, "+4.9"}, true, 1},
    };
    for (const Case& c : cases) {
        GNSSHandler& h = make();
        for (const std::string& f : c.feeds) {
            if (f[0] == '+') {
                advance(std::stod(f.substr(1)));
                h.RunPass();
            } else {
                feed(f);
            }
        }
        EXPECT_EQ(h.IsLocked(), c.locked) << c.name;
        EXPECT_EQ(h.Events().Used(), c.events) << c.name;
    }
    GNSSHandler& h = make();
    feed(kRmc);
    const GNSSHandler::EventInfo e = h.Events().Newest();
    EXPECT_EQ(e.type, GNSSHandler::kRMC);
    EXPECT_EQ(e.date, 150726);
    EXPECT_EQ(e.timeOfDay, 81530);
    EXPECT_EQ(e.fraction, 0.0);
}

TEST_F(Handler, PpsHistory)
{
    GNSSHandler& h = make();
    h.ProcessPPS(true, 1000);
    EXPECT_EQ(h.PpsHistory().Used(), 0) << "nothing while unlocked";
    feed(kRmc);
    std::uint64_t t = 1000;
    for (int i = 0; i < 3; ++i, t += kCps)
        h.ProcessPPS(true, t);
    EXPECT_EQ(h.PpsHistory().Used(), 3);
    h.ProcessPPS(false, t);
    EXPECT_EQ(h.PpsHistory().Used(), 3) << "an invalid record is no edge";
    // 1.00003 s of counts after the last one: the history starts over with it.
    t = t - kCps + static_cast<std::uint64_t>(1.00003 * kCps);
    h.ProcessPPS(true, t);
    ASSERT_EQ(h.PpsHistory().Used(), 1);
    EXPECT_EQ(h.PpsHistory().Newest().timestamp, t);
    for (int i = 0; i < 45; ++i) {
        t += kCps;
        h.ProcessPPS(true, t);
        const auto& p = h.PpsHistory();
        EXPECT_LE(p.Newest().timestamp - p.Oldest().timestamp, static_cast<std::uint64_t>(30 * kCps));
    }
    EXPECT_EQ(h.PpsHistory().Used(), 31);
    // An edge close behind the last one is no second.
    h.ProcessPPS(true, t + 10);
    EXPECT_EQ(h.PpsHistory().Used(), 1);
}

// The reference time is UTC whatever the host's zone: checked in a zone in summer time.
TEST_F(Handler, ReferenceTime)
{
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct Case {
        const char* name;
        std::time_t host;  // the host's UTC clock
        std::vector<std::string> sentences;
        bool aligns;
        std::time_t second;  // of the sentence
        std::uint64_t nanoseconds;
    } cases[] = {
        {"RMC", utc(2026, 7, 20, 9, 0, 0), {kRmc}, true, utc(2026, 7, 15, 8, 15, 30), 0},
        {"GGA with ZDA",
         utc(2026, 7, 20, 9, 0, 0),
         {nmea("GPGGA,120000.00,5230.000,N,01320.000,E,1,08,1.0,10.0,M,0.0,M,,"),
          nmea("GPZDA,120001.00,15,07,2026,00,00"),
          nmea("GPGGA,120001.50,5230.000,N,01320.000,E,1,08,1.0,10.0,M,0.0,M,,")},
         true,
         utc(2026, 7, 15, 12, 0, 1),
         500000000},
        {"GGA with the host's date",
         utc(2026, 7, 15, 12, 0, 5),
         {nmea("GPGGA,120004.00,5230.000,N,01320.000,E,2,08,1.0,10.0,M,0.0,M,,")},
         true,
         utc(2026, 7, 15, 12, 0, 4),
         0},
        {"GGA across midnight",
         utc(2026, 7, 15, 23, 59, 59),
         {nmea("GPGGA,000001.00,5230.000,N,01320.000,E,1,08,1.0,10.0,M,0.0,M,,")},
         false,
         0,
         0},
        {"a fraction just below the next second",
         utc(2026, 7, 20, 9, 0, 0),
         {nmea("GPRMC,081530.995,A,5230.000,N,01320.000,E,0.0,0.0,150726,,")},
         true,
         utc(2026, 7, 15, 8, 15, 31),
         0},
    };
    for (const Case& c : cases) {
        clock_.setSystemTime(Clock::from_time_t(c.host));
        host_.times.clear();
        host_.refSource = 1;
        GNSSHandler& h = make();
        for (const std::string& s : c.sentences)
            feed(s);
        h.ProcessPPS(true, 777000);
        h.AlignReferenceTime();
        ASSERT_EQ(host_.times.size(), c.aligns ? 1u : 0u) << c.name;
        EXPECT_EQ(h.TimeRefAligned(), c.aligns) << c.name;
        if (!c.aligns)
            continue;
        EXPECT_EQ(host_.times[0].seconds, c.second + 1) << c.name;
        EXPECT_EQ(host_.times[0].nanoseconds, c.nanoseconds) << c.name;
        EXPECT_EQ(host_.times[0].timestamp, 777000u) << c.name;
        // The same edge is not used twice; a newer one waits 5 s after a GNSS alignment.
        h.AlignReferenceTime();
        feed(c.sentences.back());
        h.ProcessPPS(true, 777000 + kCps);
        h.AlignReferenceTime();
        EXPECT_EQ(host_.times.size(), 1u) << c.name;
        host_.sinceSet = 5.0;
        h.AlignReferenceTime();
        EXPECT_EQ(host_.times.size(), 2u) << c.name;
    }
    if (oldTz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Drives the disciplining by hand: edges n seconds and r counts apart, then one step.
class Discipline : public Handler {
protected:
    GNSSHandler& start(std::uint32_t family = 1)
    {
        host_.dac = 512;
        host_.enabled = true;
        GNSSHandler& h = make(family);
        h.Start();
        h.SetFreqRefCorrectionMode(1);
        h.RunPass();
        EXPECT_EQ(h.CorrectionState(), GNSSHandler::kAcquiring);
        feed(kRmc);
        return h;
    }
    void measure(std::int64_t n, std::int64_t r)
    {
        h_->ProcessPPS(true, t_);
        t_ += static_cast<std::uint64_t>(n * kCps + r);
        h_->ProcessPPS(true, t_);
        h_->Discipline();
        t_ += kCps;
    }
    static std::int64_t counts(double e, std::int64_t n) { return std::llround(e * n * kCps); }
    std::uint64_t t_ = 5000;
};

TEST_F(Discipline, Table)
{
    // ACQUIRING over 5 s: the whole error is corrected.
    {
        GNSSHandler& h = start();
        measure(5, counts(3e-7, 5));
        EXPECT_EQ(host_.dac, 512u - 30u);
        EXPECT_EQ(h.CorrectionState(), GNSSHandler::kTracking);
        EXPECT_EQ(h.Grade(), 1u);
        EXPECT_EQ(h.PpsHistory().Used(), 0);
    }
    {
        GNSSHandler& h = start();
        measure(5, counts(3e-6, 5));
        EXPECT_EQ(host_.dac, 512u - 300u);
        EXPECT_EQ(h.CorrectionState(), GNSSHandler::kAcquiring);
    }
    // TRACKING over 12 s.
    struct Step {
        double e;
        int dacChange;
    } steps[] = {{2e-8, -1}, {4e-8, -2}, {1.2e-7, -6}, {5e-9, 0}, {-2e-8, +1}};
    for (const Step& s : steps) {
        GNSSHandler& h = start();
        measure(5, counts(3e-7, 5));
        ASSERT_EQ(h.CorrectionState(), GNSSHandler::kTracking);
        const std::uint32_t before = host_.dac;
        measure(12, counts(s.e, 12));
        EXPECT_EQ(static_cast<int>(host_.dac) - static_cast<int>(before), s.dacChange) << s.e;
        EXPECT_EQ(h.CorrectionState(), GNSSHandler::kTracking) << s.e;
    }
    // The step estimate: 1.2 x nominal is taken, 0.5 x nominal resets it.
    {
        GNSSHandler& h = start();
        measure(5, counts(3e-7, 5));
        measure(12, counts(1.2e-8, 12));  // one step down
        measure(20, 0);  // the step removed 1.2e-8
        EXPECT_NEAR(h.DacStep(), 1.2e-8, 0.02e-8);
        // One step down: 12 counts over the 13 s from the last edge of the measurement before.
        measure(12, 12);
        // The step removed 0.5e-8 of the 0.82e-8.
        measure(20, 7);
        EXPECT_DOUBLE_EQ(h.DacStep(), 1e-8);
    }
    // A receiver switched off turns the correction off in the next pass.
    {
        GNSSHandler& h = start();
        measure(5, counts(3e-6, 5));
        double f = 0, p = 0;
        h.GetFreqRefCorrectionOffset(&f, &p);
        EXPECT_NEAR(f, 3e-6, 1e-9);
        host_.enabled = false;
        h.RunPass();
        EXPECT_EQ(h.CorrectionState(), GNSSHandler::kOff);
        h.GetFreqRefCorrectionOffset(&f, &p);
        EXPECT_EQ(f, -1e13);
        EXPECT_EQ(p, -1e13);
        h.GetFreqRefCorrectionOffset(nullptr, nullptr);
        std::uint32_t state = 9, value = 9;
        h.GetCorrectionStatus(&state, &value);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(value, 0u);
    }
    // A DAC set by someone else is adopted, and the measurement restarts.
    {
        GNSSHandler& h = start();
        h.ProcessPPS(true, t_);
        host_.dac = 600;
        h.Discipline();
        EXPECT_EQ(h.HandlerDac(), 600);
        EXPECT_EQ(h.PpsHistory().Used(), 0);
    }
}

// Mode requests: hold, and a status pair for each state.
TEST_F(Discipline, ModesAndStatus)
{
    GNSSHandler& h = start();
    std::uint32_t state = 9, value = 9;
    h.GetCorrectionStatus(&state, &value);
    EXPECT_EQ(state, 1u);
    h.SetFreqRefCorrectionMode(3);
    h.RunPass();
    EXPECT_EQ(h.CorrectionState(), GNSSHandler::kHoldingInt);
    h.GetCorrectionStatus(&state, &value);
    EXPECT_EQ(state, 4u);
    EXPECT_EQ(h.RequestedMode(), 3);
    h.SetFreqRefCorrectionMode(0);
    h.RunPass();
    EXPECT_EQ(h.CorrectionState(), GNSSHandler::kOff);
    h.Stop();
    h.SetFreqRefCorrectionMode(1);
    EXPECT_EQ(h.RequestedMode(), 0) << "nothing while stopped";
}

// A simulated oscillator: its fractional error follows the DAC code by the nominal step,
// the 1PPS stamps are its counts at each GNSS second, and the auxiliary monitor carries
// one sentence and one stamp a second; passes run every 50 ms of the test's clock.
class ClosedLoop : public Handler {
protected:
    void run(std::uint32_t family, std::uint8_t hw, std::uint32_t dacMax, std::uint32_t startCode, double e0)
    {
        host_.dacMax = dacMax;
        host_.dac = startCode;
        GNSSHandler& h = make(family, hw);
        shift_ = h.DacShift();
        startCode_ = startCode;
        e0_ = e0;
        h.Start();
        h.SetFreqRefCorrectionMode(1);
        h.RunPass();
    }
    double error() const
    {
        const double d = static_cast<double>(host_.dac >> shift_) - static_cast<double>(startCode_ >> shift_);
        return e0_ + 1e-8 * d;
    }
    // One GNSS second: the stamp, the sentence (unless lost) and 20 passes.
    void second(bool sentence = true)
    {
        stamp_ += static_cast<double>(kCps) * (1.0 + error());
        ++utcSecond_;
        char body[96];
        std::snprintf(body, sizeof body, "GPRMC,08%02d%02d.00,A,5230.000,N,01320.000,E,0.0,0.0,150726,,",
                      utcSecond_ / 60 % 60, utcSecond_ % 60);
        host_.monitor.DecodeBlock(auxBlock(sentence ? nmea(body) : "", static_cast<std::uint64_t>(stamp_)));
        for (int i = 0; i < 20; ++i) {
            advance(0.05);
            h_->RunPass();
            for (std::uint32_t code : host_.writes)
                ASSERT_LE(code, host_.dacMax);
        }
    }
    std::uint32_t status()
    {
        std::uint32_t s = 0, v = 0;
        h_->GetCorrectionStatus(&s, &v);
        return s * 10 + v;
    }
    std::uint8_t shift_ = 0;
    std::uint32_t startCode_ = 0;
    double e0_ = 0;
    double stamp_ = 1e6;
    int utcSecond_ = 0;
};

TEST_F(ClosedLoop, ReachesGradeThreeHoldsAndRelocks)
{
    struct Case {
        const char* name;
        std::uint8_t hw;
        std::uint32_t dacMax;
        std::uint32_t start;
    } cases[] = {{"no shift", 6, 1023, 512}, {"shifted by 6", 9, 65535, 32768}};
    for (const Case& c : cases) {
        host_.writes.clear();
        stamp_ = 1e6;
        run(1, c.hw, c.dacMax, c.start, 3e-6);
        EXPECT_EQ(shift_, c.hw == 9 ? 6 : 0) << c.name;
        int s = 0;
        for (; s < 120 && status() != 23; ++s)
            second();
        ASSERT_EQ(status(), 23u) << c.name << " after " << s << " s";
        EXPECT_LT(std::fabs(error()), 2.5e-8) << c.name;
        for (std::uint32_t code : host_.writes)
            EXPECT_EQ(code & ((1u << shift_) - 1), 0u) << c.name;
        for (int i = 0; i < 60; ++i)
            second();
        EXPECT_EQ(status(), 23u) << c.name << " stays";
        // Lost sentences: the lock times out and the DAC is held.
        const std::size_t writes = host_.writes.size();
        for (int i = 0; i < 7; ++i)
            second(false);
        EXPECT_FALSE(h_->IsLocked());
        EXPECT_EQ(status(), 40u) << c.name;
        EXPECT_EQ(host_.writes.size(), writes) << c.name;
        for (int i = 0; i < 15 && status() == 40u; ++i)
            second();
        EXPECT_EQ(status() / 10, 2u) << c.name << " tracking again";
    }
}

TEST_F(ClosedLoop, CodesStayWithinTheDacRange)
{
    struct Case {
        std::uint32_t start;
        double e0;
        std::uint32_t rail;
    } cases[] = {{100, 1.5e-5, 0}, {900, -1.5e-5, 1023}};
    for (const Case& c : cases) {
        host_.writes.clear();
        run(1, 6, 1023, c.start, c.e0);
        for (int i = 0; i < 30; ++i)
            second();
        ASSERT_FALSE(host_.writes.empty());
        EXPECT_EQ(host_.dac, c.rail);
        EXPECT_EQ(h_->HandlerDac(), static_cast<std::int64_t>(c.rail));
    }
}

// The 300 family: 1PPS from producer event 2 and sentences from the external text.
TEST_F(Handler, Family300Inputs)
{
    GNSSHandler& h = make(0);
    EXPECT_FALSE(h.TimeRefAlignEnabled());
    h.AppendExternalText(kRmc.c_str());
    EXPECT_EQ(h.ExternalTextHeld(), 0) << "dropped while stopped";
    h.Start();
    h.SetEnableTimeRefAlign(true);
    EXPECT_EQ(host_.ppsSwitches, std::vector<bool> {true});
    h.AppendExternalText(kRmc.c_str());
    h.AppendExternalText("");
    h.RunPass();
    EXPECT_TRUE(h.IsLocked());
    host_.queuePps(4242);
    h.RunPass();
    ASSERT_EQ(host_.times.size(), 1u);
    EXPECT_EQ(host_.times[0].seconds, utc(2026, 7, 15, 8, 15, 30) + 1);
    EXPECT_EQ(host_.times[0].timestamp, 4242u);

    // More than 2,000 characters while nothing is taken: the last 2,000 wait.
    std::string text;
    for (int i = 0; i < 2500; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    h.AppendExternalText(text.c_str());
    EXPECT_EQ(h.ExternalTextHeld(), 2000);
    EXPECT_EQ(h.TakeExternalText(), text.substr(500));
    h.Stop();
    EXPECT_FALSE(h.IsLocked());
}

// The 500/600 family: the monitor's text and stamps, and a receiver that is off keeps the
// handler idle.
TEST_F(Handler, Family500Inputs)
{
    GNSSHandler& h = make(1);
    EXPECT_TRUE(h.TimeRefAlignEnabled());
    h.Start();
    h.AppendExternalText(kRmc.c_str());
    EXPECT_EQ(h.ExternalTextHeld(), 0) << "the external text is not used";
    host_.monitor.DecodeBlock(auxBlock(kRmc, 0));
    EXPECT_TRUE(h.RunPass());
    EXPECT_TRUE(h.IsLocked());
    host_.monitor.DecodeBlock(auxBlock("", 99999));
    h.RunPass();
    ASSERT_EQ(host_.times.size(), 1u);
    EXPECT_EQ(host_.times[0].timestamp, 99999u);
    EXPECT_TRUE(h.TimeRefAligned());
    host_.enabled = false;
    EXPECT_FALSE(h.RunPass());
    EXPECT_FALSE(h.IsLocked());
    EXPECT_FALSE(h.TimeRefAligned());
}

// The debug output: the control file's path is honoured only inside the engineering
// folder; a bad control file turns the switch off for good.
TEST_F(Handler, DebugControlFile)
{
    const auto dir = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(dir);
    auto writeControl = [&](const std::string& body) {
        std::FILE* f = std::fopen((dir / GNSSHandler::kControlFileName).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(body.c_str(), f);
        std::fclose(f);
    };
    auto readAll = [](const std::filesystem::path& p) {
        std::string s;
        if (std::FILE* f = std::fopen(p.c_str(), "r")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    writeControl("9\ngnss_debug.txt\n");
    GNSSHandler& h = make(1);
    h.Start();
    EXPECT_EQ(h.DebugFlags(), 9u);
    EXPECT_EQ(h.DebugPath(), (dir / "gnss_debug.txt").string());
    feed(kRmc);
    h.ProcessPPS(true, 5);
    h.Stop();
    const std::string log = readAll(dir / "gnss_debug.txt");
    EXPECT_NE(log.find("GNSS HANDLER START: "), std::string::npos) << log;
    EXPECT_NE(log.find("GNSS => LOCK ($GPRMC,081530.00,A"), std::string::npos) << log;
    EXPECT_NE(log.find("CS Rx:0x3F Calc:0x3F  PASS"), std::string::npos) << log;
    EXPECT_NE(log.find("PPS: First"), std::string::npos) << log;

    // Outside the folder, or through "..": not honoured.
    const std::filesystem::path outside = root_.path() / "outside.txt";
    for (const std::string& name : {outside.string(), std::string("../outside.txt")}) {
        writeControl("1\n" + name + "\n");
        GNSSHandler& g = make(1);
        g.Start();
        EXPECT_EQ(g.DebugPath(), "") << name;
        g.Stop();
        EXPECT_FALSE(std::filesystem::exists(outside)) << name;
    }
    // A symlink in the folder is not followed.
    std::filesystem::create_symlink(outside, dir / "link.txt");
    writeControl("1\nlink.txt\n");
    {
        GNSSHandler& g = make(1);
        g.Start();
        g.Stop();
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
    // A negative number turns the control file off for the process.
    writeControl("-1\n*\n");
    make(1).Start();
    EXPECT_FALSE(GNSSHandler::ControlFileSwitch().load());
    writeControl("4\n*\n");
    GNSSHandler& g = make(1);
    g.Start();
    EXPECT_EQ(g.DebugFlags(), 0u) << "no longer read";
    g.Stop();
    // The client's own choice.
    g.SetEnableDebugOutput(16, (dir / "client.txt").c_str());
    g.Start();
    g.Stop();
    EXPECT_NE(readAll(dir / "client.txt").find("GNSS HANDLER START"), std::string::npos);
}

// The handler's own thread on the real clock: text fed from one thread, mode requests from
// another and debug-output restarts from a third leave nothing racy behind.
TEST(HandlerThread, FeedsRequestsAndRestarts)
{
    kvx::test::ScopedRoot root;
    GNSSHandler::ControlFileSwitch() = false;
    const auto dir = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(dir);
    FakeHost host;
    host.family = 0;
    GNSSHandler h(host);
    h.Start();
    h.SetEnableTimeRefAlign(true);
    std::atomic<bool> done {false};
    std::thread feeder([&] {
        while (!done.load()) {
            h.AppendExternalText(kRmc.c_str());
            h.IsLocked();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread requester([&] {
        for (int i = 0; i < 12; ++i) {
            h.SetFreqRefCorrectionMode(i % 4);
            double f = 0, p = 0;
            h.GetFreqRefCorrectionOffset(&f, &p);
            std::uint32_t state = 0, value = 0;
            h.GetCorrectionStatus(&state, &value);
        }
    });
    for (int i = 0; i < 4; ++i) {
        h.SetEnableDebugOutput(i % 2 == 0 ? 8u : 0u, (dir / "thread.txt").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    requester.join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!h.IsLocked() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(h.IsLocked());
    done = true;
    feeder.join();
    h.Stop();
    EXPECT_FALSE(h.Running());
}

// A mode request waiting for the thread to take the one before returns when the handler
// stops.
TEST(HandlerThread, WaitingRequestEndsAtStop)
{
    kvx::test::ScopedRoot root;
    GNSSHandler::ControlFileSwitch() = false;
    FakeHost host;
    GNSSHandler h(host, false);
    h.Start();
    h.SetFreqRefCorrectionMode(1);
    std::atomic<bool> returned {false};
    std::thread waiter([&] {
        h.SetFreqRefCorrectionMode(2);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "the first request is still pending";
    h.Stop();
    waiter.join();
    EXPECT_TRUE(returned.load());
}

}  // namespace
