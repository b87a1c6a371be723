// The per-constant calibration operations on the emulated instrument: the VCO tuning-table
// derivations (one exchange per candidate, scripted read-backs and lock waits, the debug
// listing, where the instrument is left), the table read-back as bytes, the band lists,
// index checks before any hardware write and the calibration-in-progress flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "platform/clock.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "family500/hw/board500.hpp"
#include "platform/settings.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
namespace scratch = KVX_API::scratch;

// The LO1 VCO read-back state machine: started by a bit of the normalisation-control
// register, its words appear in the first VCO word register.
constexpr std::uint32_t kLO1ReadbackStartBit = 4;
constexpr std::uint32_t kLO1VcoWordReg = 0x38;
// Both ends of a range count, so the sizes are (8760 - 3400) + 1 = 5361 and (13600 - 3400) + 1 =
// 10201.
constexpr std::size_t kLO1PointsNoMfc = 5361;  // 3.4 GHz .. 8.76 GHz in 1 MHz steps
constexpr std::size_t kLO1PointsMfc = 10201;  // 3.4 GHz .. 13.6 GHz with a converter
// candidates() tells the start of a calibrated tuning by exactly this pause value, because a
// cached tuning writes the pause cell too.
constexpr std::uint16_t kAutocalPauseUs = 300;  // the synthesizer's VCO calibration start

// One LO1 tuning as the instrument received it: whether the synthesizer calibrated its VCO
// first, the tuned frequency in 250 kHz units and the lock-status bits it waited on.
struct Candidate {
    bool calibrated;
    long quarterMHz;
    // Wider than the 16-bit register values, so that the -1 which candidates() records for a cell
    // the exchange did not write cannot equal a real mask.
    long lockMask;
    bool operator==(const Candidate&) const = default;
};
// Lets a failed comparison print the tuning in MHz. Dividing by 4.0 keeps the quarter steps: 13602
// prints as 3400.5 MHz.
std::ostream& operator<<(std::ostream& o, const Candidate& c)
{
    return o << (c.calibrated ? "calibrated " : "cached ") << c.quarterMHz / 4.0 << " MHz, lock mask " << c.lockMask;
}

struct Vco {
    // Plain unsigned rather than bytes: stream extraction into a byte type would read one
    // character of the listing instead of a number.
    unsigned core, band, bias;
    bool operator==(const Vco&) const = default;
};

// A different setting per point, so a shifted read-back shows.
Vco scriptedVco(std::size_t i)
{
    // The core runs over 1 to 4, the band over 0 to 250 and the bias over 0 to 15, so each fits
    // its read-back field. Point 300 gives core 1, band 49, bias 12. The combination first repeats
    // after 16 * 251 = 4016 points, so a read-back shifted by a few points cannot match.
    return {1 + static_cast<unsigned>(i % 4), static_cast<unsigned>(i % 251), static_cast<unsigned>(i % 16)};
}

// Gives each test a connected instrument and the means to check what was sent to it: a test takes
// a mark(), runs an operation and decodes the recorded requests from that mark on, either as plain
// register writes or as LO1 tunings.
class CalConstantOps500 : public Emulated500 {
protected:
    void SetUp() override
    {
        Emulated500::SetUp();
        connect();
    }
    // The reference cast throws std::bad_cast if the data manager holds another calibration class,
    // so a wrong setup ends the test here.
    cCalibration500& cal() { return dynamic_cast<cCalibration500&>(*dataManager().GetCalibration()); }
    // The index the next request will get. Handed on as `from`, it leaves the traffic of the
    // connection and of earlier steps out of the evaluation.
    std::size_t mark() const { return emu_->instrument().requests().size(); }
    using Writes = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    // Both commands are decoded with the same payload layout by writesOf().
    static bool isWrite(const kvx::emu::Request& req) { return req.command == 5 || req.command == 30; }
    // The (address, value) pairs a register-write request carries.
    static Writes writesOf(const kvx::emu::Request& req)
    {
        Writes writes;
        const auto& p = req.payload;
        // The first word is the number of pairs, then address and value alternate: {2, a, x, b, y}
        // gives (a, x) and (b, y). The size check drops a pair whose value is cut off, so {2, a,
        // x, b} gives just (a, x), and an empty payload gives no pairs.
        for (std::size_t i = 0; !p.empty() && i < p[0] && 2 + 2 * i < p.size(); ++i)
            writes.emplace_back(p[1 + 2 * i], p[2 + 2 * i]);
        return writes;
    }
    // Register writes of the requests from `from` on, one list per exchange.
    std::vector<Writes> writeExchanges(std::size_t from)
    {
        // Requests that write nothing are left out, so a position in this list is not a request
        // index. candidates() walks the requests itself because it has to see the reads in
        // between.
        std::vector<Writes> out;
        const auto all = emu().requests();
        for (std::size_t r = from; r < all.size(); ++r)
            if (isWrite(all[r]))
                out.push_back(writesOf(all[r]));
        return out;
    }
    // A fresh instrument with another converter, connected.
    void restart(kvx::emu::Board500::Converter converter)
    {
        // The connection is closed while its instrument still exists; only then is the instrument
        // destroyed.
        DEVICE_Disconnect();
        emu_.reset();
        converter_ = converter;
        // Names the base class on purpose: this fixture's own SetUp would connect as well. A mark
        // taken before the restart counts the old instrument's requests and must be taken again.
        Emulated500::SetUp();
        connect();
    }
    // The first `count` LO1 tunings from request `from` on, each ended by its wait for lock.
    // A tuning that starts the VCO calibration (its pause) must be followed by reads only
    // until the exchange that completes it: the pulse count first, then the lock wait and
    // its mask. A cached tuning carries its pause, LO words, lock wait and mask in one
    // exchange.
    std::vector<Candidate> candidates(std::size_t from, std::size_t count, std::string* fault)
    {
        // A two-state walk over the requests: outside a calibration, a write with the start pause
        // opens one and a write with a lock wait is a cached tuning; inside, reads are counted as
        // polls and the next write has to complete the tuning. The first departure is described in
        // `fault`, which must come in empty, and ends the walk.
        std::vector<Candidate> out;
        const auto all = emu().requests();
        bool calibrating = false;
        std::size_t polls = 0;
        // The last value written to the cell in this exchange, or -1 if it was not written.
        // Register values have 16 bits, so -1 is unambiguous.
        const auto value = [](const Writes& ex, std::uint32_t cell) {
            long v = -1;
            for (const auto& [a, w] : ex)
                if (a == scratch::address(cell))
                    v = w;
            return v;
        };
        // Stopping at `count` keeps later tunings, such as the final return to 1 GHz, from being
        // taken for candidates.
        for (std::size_t r = from; r < all.size() && out.size() < count && fault->empty(); ++r) {
            const auto& req = all[r];
            if (req.command == 4) {
                // Reads outside a calibration are ignored, so polling left over from an earlier
                // step cannot count for the next one.
                polls += calibrating ? 1 : 0;
                continue;
            }
            if (!isWrite(req))
                continue;
            const Writes ex = writesOf(req);
            const bool wait = writes(ex, scratch::kWaitForLock);
            const std::string at = "request " + std::to_string(r) + ": ";
            // Tested before the cached case, since both kinds of tuning write a pause. While a
            // calibration is open this branch is closed, so a second start is judged as a
            // completing exchange and reported if it lacks the pulse count or the lock wait.
            if (!calibrating && value(ex, scratch::kPause) == kAutocalPauseUs) {
                if (wait)
                    *fault = at + "the VCO calibration's start carries a lock wait";
                calibrating = true;
                // Each calibration needs a poll of its own; without the reset one early poll would
                // satisfy all later points.
                polls = 0;
            } else if (calibrating) {
                // Zero polls means the host went on without asking whether the synthesizer had
                // finished.
                if (polls == 0)
                    *fault = at + "no poll for the VCO calibration";
                else if (ex.empty() || ex.front().first != scratch::address(scratch::kPulseCount) || !wait ||
                         !writes(ex, scratch::kLoLockWait))
                    *fault = at + "a calibrated tuning not completed in the next exchange";
                // Recorded even after a fault. That does no harm to the result, because the loop
                // ends on the fault and the caller checks it first.
                out.push_back({true, value(ex, scratch::kLoFreqQuarterMHz), value(ex, scratch::kWaitForLock)});
                calibrating = false;
            } else if (wait) {
                // A lock wait without the pause or its mask in the same exchange means that the
                // cached tuning was split over several.
                if (!writes(ex, scratch::kPause) || !writes(ex, scratch::kLoLockWait))
                    *fault = at + "a cached tuning not in one exchange";
                out.push_back({false, value(ex, scratch::kLoFreqQuarterMHz), value(ex, scratch::kWaitForLock)});
            }
        }
        // The walk leaves the loop with a calibration still open only when the requests ran out,
        // since completing one closes it before the count is checked.
        if (calibrating && fault->empty())
            *fault = "a VCO calibration never completed";
        return out;
    }
    // Asks whether the cell was written at all, whatever the value, so a cell written with 0
    // counts.
    static bool writes(const Writes& ex, std::uint32_t cell)
    {
        for (const auto& [a, v] : ex)
            if (a == scratch::address(cell))
                return true;
        return false;
    }
    // Packs two words per point, in sweep order: the core from bit 28 and the band from bit 20 in
    // the first, the bias from bit 20 in the second. Point 5 is core 2, band 5, bias 5, hence
    // 0x20500000 and 0x00500000. A band of at most 250 stays below the core's bits.
    void scriptLO1Readbacks(std::size_t points)
    {
        std::vector<std::uint32_t> words;
        for (std::size_t i = 0; i < points; ++i) {
            const Vco v = scriptedVco(i);
            words.push_back((v.core << 28) | (v.band << 20));
            words.push_back(v.bias << 20);
        }
        emu().scriptReadback(KVX500_API::board::kNormControlReg, kLO1ReadbackStartBit, kLO1VcoWordReg, words);
    }
    // Asks twice: without a buffer the call answers errorParameter but still sets the number of
    // points, and the second call fills three bytes per point, in the order core, band, bias.
    std::vector<std::uint8_t> lo1Table()
    {
        std::uint32_t n = 0;
        EXPECT_EQ(cal().GetLo1VcoTuningTable(&n, nullptr), errorParameter);
        std::vector<std::uint8_t> bytes(3 * n);
        EXPECT_EQ(cal().GetLo1VcoTuningTable(&n, bytes.data()), noError);
        return bytes;
    }
    // The lock-status bits the tuning code waits on for sources, from the instrument's map.
    std::uint16_t lockMask(unsigned sources)
    {
        // Computed from the connected instrument's control registers, so a test that restarts with
        // another converter asks again afterwards.
        return KVX500_API::LockWaitMask500(hw().GetRFControl()->GetControlRegisters(), sources);
    }
    double centreFreq()
    {
        double cf = 0.0;
        EXPECT_EQ(hw().GetCenterFreq(&cf), noError);
        return cf;
    }

    // Lock and settle waits pass at once: the derivations wait on the instrument's answers only.
    kvx::platform::ManualClock clock_;
    // Declared after clock_ and therefore destroyed before it, so the installed clock never
    // outlives its object. As a member it is already in place when SetUp connects.
    kvx::platform::ScopedClock useClock_ {clock_};
};

// Builds the full list of expected tunings from the sweep rule and compares it with what the
// instrument received, then checks the resulting table in three forms: the exported bytes, the
// debug listing and the scripted words.
TEST_F(CalConstantOps500, Lo1Derivation)
{
    const struct {
        const char* name;
        kvx::emu::Board500::Converter converter;
        std::size_t points;
    } cases[] = {
        {"without converter", kvx::emu::Board500::Converter::None, kLO1PointsNoMfc},
        {"with the 32 GHz converter", kvx::emu::Board500::Converter::GHz32, kLO1PointsMfc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.converter != converter_)
            restart(c.converter);
        // Scripted before the derivation starts, with two words for each point it will visit.
        scriptLO1Readbacks(c.points);
        const std::size_t from = mark();
        ASSERT_EQ(CAL_LO1VCO_DeriveTuningTable(), noError);

        // Exactly: per point, the point's own tuning in two exchanges around the host's poll
        // for the synthesizer's VCO calibration, then the cached neighbours inside 3.4 GHz to
        // 13.6 GHz in one exchange each, in sweep order (LO frequencies in the instrument's
        // 250 kHz units); each waits on LO1's unlock field alone.
        const long mask = lockMask(KVX500_API::kLockWaitLO1);
        // A zero mask would name no lock bit, and comparing against it would prove nothing about
        // the wait.
        ASSERT_NE(mask, 0);
        std::vector<Candidate> expected;
        for (std::size_t i = 0; i < c.points; ++i) {
            // The first point, 3400 MHz, is 13600 in quarter MHz; its neighbours at -2 and +2 lie
            // 500 kHz to either side.
            const long q = 4 * (3400 + static_cast<long>(i));
            expected.push_back({true, q, mask});
            // The first point has no lower neighbour, as 3399.5 MHz is outside the range.
            if (i > 0)
                expected.push_back({false, q - 2, mask});
            // Drops the upper neighbour of the 13.6 GHz point, which only the converter sweep
            // reaches. The sweep without converter ends at 8760 MHz, where 35040 < 54400, and
            // keeps its last upper neighbour at 8760.5 MHz.
            if (q < 4 * 13600)
                expected.push_back({false, q + 2, mask});
        }
        // Without converter 3 * 5361 - 1 = 16082 tunings are expected, 10721 of them cached; with
        // it 3 * 10201 - 2 = 30601, of which 20400 are cached.
        const std::size_t cached = expected.size() - c.points;

        // Every candidate ends with one lock wait; a cached one goes in one exchange: the
        // pause, the LO1 words, the lock wait and its mask.
        std::size_t waits = 0, whole = 0;
        for (const auto& ex : writeExchanges(from)) {
            if (!writes(ex, scratch::kWaitForLock) || !writes(ex, scratch::kLoLockWait))
                continue;
            ++waits;
            // More than four pairs means that the exchange holds at least two writes besides the
            // pause, the lock wait and its mask, which leaves room for the LO1 words.
            if (writes(ex, scratch::kPause) && ex.size() > 4)
                ++whole;
        }
        EXPECT_GE(waits, expected.size());
        EXPECT_LE(waits, expected.size() + 1);  // the last tune to 1 GHz may add one
        EXPECT_EQ(whole, cached);  // 2 N - 1 without converter: none below 3.4 GHz

        std::string fault;
        // Asking for exactly the expected number leaves out the closing tune to 1 GHz.
        const std::vector<Candidate> got = candidates(from, expected.size(), &fault);
        ASSERT_TRUE(fault.empty()) << fault;
        // Sizes first, because the loop below indexes both lists with one counter.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(got[k], expected[k]) << "candidate " << k;

        // The table read back as bytes matches the debug listing and the scripted read-backs.
        const std::vector<std::uint8_t> bytes = lo1Table();
        ASSERT_EQ(bytes.size(), 3 * c.points);
        std::ifstream listing(kvx::platform::nightjarDir() / "nj_LO1_VCO.txt");
        ASSERT_TRUE(listing.good());
        std::string line;
        std::size_t i = 0;
        for (; std::getline(listing, line); ++i) {
            // A surplus line stops the test before `bytes` is indexed past its end.
            ASSERT_LT(i, c.points);
            std::istringstream in(line);
            std::string a, b, cc, d;
            double freq = 0.0;
            Vco listed {};
            in >> a >> freq >> b >> listed.core >> cc >> listed.band >> d >> listed.bias;
            // The labels are joined without blanks and compared once. An extraction that fails
            // midway leaves the later labels empty, so a malformed line shows here and not as a
            // wrong number.
            ASSERT_EQ(a + b + cc + d, "freqvcoSettings.corevcoSettings.bandvcoSettings.biasCode") << line;
            EXPECT_EQ(freq, 3.4e9 + static_cast<double>(i) * 1e6);
            const Vco read {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
            EXPECT_EQ(read, listed) << i;
            EXPECT_EQ(read, scriptedVco(i)) << i;
        }
        // Catches a listing that ends early, which the check inside the loop cannot see.
        EXPECT_EQ(i, c.points);
        EXPECT_EQ(centreFreq(), 1e9);
    }
}

// A point gets five attempts to lock. Five failed waits use them up at the first point, and the
// derivation must then give up without touching the table that was there.
TEST_F(CalConstantOps500, Lo1PointThatNeverLocksKeepsThePreviousTable)
{
    // A previous table in the constants.
    KVX500_API::Lo1VcoCalibConstant& lo1 = *cal().Constants().GetLo1Vco();
    const double freqs[2] = {4e9, 5e9};
    // Stored by column: both cores, both bands, both biases. The byte read-back goes by point, so
    // these six come back as 1, 10, 3 and 2, 20, 4.
    const float values[6] = {1, 2, 10, 20, 3, 4};
    ASSERT_EQ(lo1.SetFrequencies(2, freqs), noError);
    ASSERT_EQ(lo1.SetValues(2, values), noError);

    emu().failLockWaits(5);
    EXPECT_EQ(CAL_LO1VCO_DeriveTuningTable(), errorOscUnlockLocal);
    EXPECT_EQ(lo1Table(), (std::vector<std::uint8_t> {1, 10, 3, 2, 20, 4}));
    EXPECT_EQ(centreFreq(), 1e9);

    // Four failures still lock at the fifth attempt.
    emu().clearLockFailures();
    // One failure fewer leaves the last attempt to succeed, and the new table of 5361 points
    // replaces the two-point one.
    emu().failLockWaits(4);
    EXPECT_EQ(CAL_LO1VCO_DeriveTuningTable(), noError);
    EXPECT_EQ(lo1Table().size(), 3 * kLO1PointsNoMfc);
}

TEST_F(CalConstantOps500, TgDerivationLeavesTheGeneratorOff)
{
    // The generator has to be off beforehand, or finding it off afterwards would say nothing about
    // restoring its state.
    ASSERT_FALSE(hw().GetTgEnable());
    const std::size_t from = mark();
    ASSERT_EQ(cal().CAL_TGVCO_DeriveTuningTable(), noError);
    EXPECT_FALSE(hw().GetTgEnable());
    EXPECT_EQ(cal().Constants().GetTgVco()->GetCount(), 3801);
    std::size_t candidates = 0;
    std::set<std::uint16_t> masks;
    const std::uint16_t tgMask = lockMask(KVX500_API::kLockWaitTG);
    ASSERT_NE(tgMask, 0);
    for (const auto& ex : writeExchanges(from)) {
        if (!writes(ex, scratch::kWaitForLock) || !writes(ex, scratch::kLockTimeout) ||
            !writes(ex, scratch::kLoLockWait))
            continue;
        ++candidates;
        // Collecting into a set reduces equal masks to one entry, so a single tuning with another
        // mask makes the comparison below fail.
        for (const auto& [address, value] : ex)
            if (address == scratch::address(scratch::kWaitForLock))
                masks.insert(value);
    }
    // Three per point but above 6.8 GHz at the 6.8 GHz point.
    EXPECT_EQ(candidates, 3u * 3801 - 1);
    EXPECT_EQ(masks, std::set<std::uint16_t> {tgMask}) << "each waits on the generator's unlock field alone";
}

// The table holds floats but is handed out as bytes, so a value below 0, above 255 or not finite
// has to be refused rather than converted; converting such a float to a byte type is undefined in
// C++.
TEST_F(CalConstantOps500, VcoTableValuesThatAreNoBytes)
{
    KVX500_API::Lo1VcoCalibConstant& lo1 = *cal().Constants().GetLo1Vco();
    const double freqs[1] = {4e9};
    for (const float bad :
         {256.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const float values[3] = {1.0f, bad, 2.0f};
        ASSERT_EQ(lo1.SetFrequencies(1, freqs), noError);
        ASSERT_EQ(lo1.SetValues(1, values), noError);
        std::uint32_t n = 0;
        // The 7s are markers. The first value, 1, is valid, so code that converted and wrote one
        // value at a time would have overwritten bytes[0] before meeting the bad second value.
        std::uint8_t bytes[3] = {7, 7, 7};
        EXPECT_EQ(cal().GetLo1VcoTuningTable(&n, bytes), errorInvalidCalibConstantFileFormat) << bad;
        EXPECT_EQ(bytes[0], 7);
    }
}

TEST_F(CalConstantOps500, BandLists)
{
    const auto Band = [](double start, double stop) {
        KVX_API::BandPlanEntry e {};
        e.StartFreq = start;
        e.StopFreq = stop;
        return e;
    };
    const struct Case {
        const char* name;
        std::vector<KVX_API::BandPlanEntry> plan;
        double maxFreq;
        // Flat start, stop pairs, two values per counted band. In `edges` a stop followed by
        // another counted band is 1 Hz lower: 100e6 becomes 100e6 - 1. `shifted` moves the inner
        // edges up by 500 kHz and keeps the first start and the last stop. `starts` raises the
        // starts by 1 MHz, so 9e3 becomes 1.009e6, and takes the stops from the plan unchanged. A
        // band that starts exactly at maxFreq already ends the count, except as the first.
        std::vector<double> edges, shifted, starts;
    } cases[] = {
        {"one band keeps its stop", {Band(9e3, 100e6)}, 6e9, {9e3, 100e6}, {9e3, 100e6}, {1.009e6, 100e6}},
        {"the first band counts above the top",
         {Band(7e9, 8e9), Band(8e9, 9e9)},
         6e9,
         {7e9, 8e9},
         {7e9, 8e9},
         {7.001e9, 8e9}},
        {"counting stops at the first band above the top",
         {Band(0, 100e6), Band(100e6, 3e9), Band(6e9, 7e9), Band(3e9, 4e9)},
         6e9,
         {0, 100e6 - 1, 100e6, 3e9},
         {0, 100e6 - 1 + 5e5, 100e6 + 5e5, 3e9},
         {1e6, 100e6, 101e6, 3e9}},
    };
    std::uint32_t savedCount = 0;
    KVX_API::BandPlanEntry* saved = nullptr;
    hw().GetBandPlan(&savedCount, &saved);
    // A copy, because GetBandPlan hands out a pointer and the plan behind it is about to be
    // replaced.
    const std::vector<KVX_API::BandPlanEntry> original(saved, saved + savedCount);
    const double savedMax = hw().GetHardwareCapabilities()->MaxFreq;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw().SetBandPlan(c.plan.data(), static_cast<std::uint32_t>(c.plan.size()));
        hw().GetHardwareCapabilities()->MaxFreq = c.maxFreq;
        std::int32_t count = 0;
        ASSERT_EQ(cal().GetCalBandCount(&count), noError);
        // Has to hold before the lists are read: the getters return bare pointers without a
        // length, and the comparison below reads as many values as are expected.
        ASSERT_EQ(static_cast<std::size_t>(count) * 2, c.edges.size());
        using Getter = KVX_API::Status (cCalibration500::*)(double**);
        const std::pair<Getter, const std::vector<double>*> lists[] = {
            {&cCalibration500::GetCalBandEdges, &c.edges},
            {&cCalibration500::GetCalBandEdgesShifted, &c.shifted},
            {&cCalibration500::GetCalBandStartsShifted, &c.starts}};
        for (const auto& [get, expected] : lists) {
            double* out = nullptr;
            ASSERT_EQ((cal().*get)(&out), noError);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::vector<double>(out, out + expected->size()), *expected);
            // The getter allocates the array with new[] and the caller owns it.
            delete[] out;
        }
    }
    // Puts back the instrument's own plan and top frequency, which the cases replaced in the
    // connected hardware object.
    hw().SetBandPlan(original.data(), static_cast<std::uint32_t>(original.size()));
    hw().GetHardwareCapabilities()->MaxFreq = savedMax;
}

TEST_F(CalConstantOps500, BadIndicesAnswerBeforeAnyHardwareWrite)
{
    // For the selections only writes are compared, so they may still read. The begin below is held
    // to more: no exchange of any kind.
    const std::size_t writesBefore = emu().writeLog().size();
    EXPECT_EQ(cal().SelectRF20dBAttenCalStep(2), errorParameter);
    EXPECT_EQ(cal().SelectRF1dBAttenCalStep(4), errorParameter);
    EXPECT_EQ(cal().SelectRF10dBAttenCalStep(2), errorParameter);
    EXPECT_EQ(cal().SelectLFPathGainCalPoint(3, 0), errorParameter);
    // Table 1 exists, unlike table 3 above; here it is the row that is out of range.
    EXPECT_EQ(cal().SelectLFPathGainCalPoint(1, 2), errorParameter);
    const std::size_t exchangesBefore = emu().exchangeCount();
    EXPECT_EQ(cal().BeginRFPathGainNormCal(3), errorParameter);
    EXPECT_EQ(emu().exchangeCount(), exchangesBefore) << "no headroom measured";
    EXPECT_EQ(emu().writeLog().size(), writesBefore);
    EXPECT_FALSE(dataManager().IsCalibrationInProgress());
}

TEST_F(CalConstantOps500, CalibrationInProgress)
{
    const double freqs[3] = {1e9, 2e9, 3e9};
    // A begin sets it and a store clears it, also when the store fails.
    ASSERT_EQ(cal().BeginRF1dBAttenCal(false, 3, const_cast<double*>(freqs)), noError);
    EXPECT_TRUE(dataManager().IsCalibrationInProgress());
    // Makes the store fail after the begin has succeeded, so the flag is seen to be cleared on the
    // error path too.
    emu().setCommandError(6, 1);  // flash page writes fail
    EXPECT_NE(cal().StoreRF1dBAttenCal(), noError);
    emu().clearCommandErrors();
    EXPECT_FALSE(dataManager().IsCalibrationInProgress());

    // Failed begins leave it clear: bad arguments, and the 10 dB preamplifier-on begin
    // before any preamplifier-off data.
    const struct {
        const char* name;
        std::function<KVX_API::Status()> begin;
        KVX_API::Status expected;
    } failing[] = {
        {"10 dB preamp on first", [&] { return cal().BeginRF10dBAttenCal(true, 3, const_cast<double*>(freqs)); },
         errorCalConfigInvalid},
        {"LF table 3", [&] { return cal().BeginLFPathGainCal(3, false, 1, 3, const_cast<double*>(freqs)); },
         errorParameter},
        {"LF rows 5", [&] { return cal().BeginLFPathGainCal(0, false, 5, 3, const_cast<double*>(freqs)); },
         errorParameter},
        {"IF rows 0", [&] { return cal().BeginIFChanRespCal(0, 10); }, errorParameter},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.name);
        // Set by hand first: with the flag already clear, a failed begin that never touched it
        // would pass as well.
        dataManager().SetCalibrationInProgress(true);
        EXPECT_EQ(f.begin(), f.expected);
        EXPECT_FALSE(dataManager().IsCalibrationInProgress());
    }
    ASSERT_EQ(cal().BeginLFPathGainCal(0, false, 4, 3, const_cast<double*>(freqs)), noError);
    EXPECT_TRUE(dataManager().IsCalibrationInProgress());
    (void)cal().StoreLFPathGainCal();
    // The store's own answer is dropped above, since the flag has to be clear whether it succeeded
    // or not.
    EXPECT_FALSE(dataManager().IsCalibrationInProgress());
}

// Goes through the constants one after another on the same instrument. Files stored for earlier
// entries stay in flash, so a store or load wired to the wrong constant shows as a wrong file list
// or a wrong presence.
TEST_F(CalConstantOps500, StoreAndLoadReachTheirOwnConstant)
{
    // Through the interface the instrument API holds: each pair moves its own constant's
    // file and no other; a constant whose file the flash does not hold answers the
    // constant's own code and stays absent.
    using Op = KVX_API::Status (KVX_API::CalibrationBase::*)();
    using Constant = std::function<KVX500_API::CalibConstantBase&()>;
    auto& c = cal();
    const struct {
        Op store, load;
        // A lookup instead of a stored reference, so the constant is fetched from the calibration
        // at the moment it is needed.
        Constant constant;
    } pairs[] = {
        // (the LF path gain constant holds its tables only once their calibration began, below)
        {&KVX_API::CalibrationBase::StoreRefOscCal, &KVX_API::CalibrationBase::LoadRefOscCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRefOsc(); }},
        {&KVX_API::CalibrationBase::StoreLo1VcoCal, &KVX_API::CalibrationBase::LoadLo1VcoCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetLo1Vco(); }},
        {&KVX_API::CalibrationBase::StoreTgVcoCal, &KVX_API::CalibrationBase::LoadTgVcoCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetTgVco(); }},
        {&KVX_API::CalibrationBase::StoreLFPathGainCal, &KVX_API::CalibrationBase::LoadLFPathGainCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetLFPathGain(); }},
        {&KVX_API::CalibrationBase::StoreRF1dBAttenCal, &KVX_API::CalibrationBase::LoadRF1dBAttenCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathRF1dBAtten(); }},
        {&KVX_API::CalibrationBase::StoreRF20dBAttenCal, &KVX_API::CalibrationBase::LoadRF20dBAttenCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathRF20dBAtten(); }},
        {&KVX_API::CalibrationBase::StoreRF10dBAttenCal, &KVX_API::CalibrationBase::LoadRF10dBAttenCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathRF10dBAtten(); }},
        {&KVX_API::CalibrationBase::StoreRFSPIFVgaNorm, &KVX_API::CalibrationBase::LoadRFSPIFVgaNorm,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathIFVGA(); }},
        {&KVX_API::CalibrationBase::StoreRFSPIFAttenNorm, &KVX_API::CalibrationBase::LoadRFSPIFAttenNorm,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathIFAtten(); }},
        {&KVX_API::CalibrationBase::StoreIFChanRespCal, &KVX_API::CalibrationBase::LoadIFChanRespCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetIFChanResp(); }},
        {&KVX_API::CalibrationBase::StoreRFChanRespCal, &KVX_API::CalibrationBase::LoadRFChanRespCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFChanResp(); }},
        {&KVX_API::CalibrationBase::StoreRFPathGainNormCal, &KVX_API::CalibrationBase::LoadRFPathGainNormCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetRFPathGainNorm(); }},
        {&KVX_API::CalibrationBase::StorePRBSNormCal, &KVX_API::CalibrationBase::LoadPRBSNormCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetPRBSNorm(); }},
        {&KVX_API::CalibrationBase::StoreHighPhaseCal, &KVX_API::CalibrationBase::LoadHighPhaseCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetHighPhase(); }},
        {&KVX_API::CalibrationBase::StoreTgFlatnessCal, &KVX_API::CalibrationBase::LoadTgFlatnessCal,
         [&]() -> KVX500_API::CalibConstantBase& { return *c.Constants().GetTGFlatness(); }},
    };
    KVX_API::CalibrationBase* api = dataManager().GetCalibration();
    // The interface pointer and the concrete object must be the same, or the checks on the
    // constants would look at other data than the operations move.
    ASSERT_EQ(api, &c);
    const auto inFlash = [](const char* name) {
        bool exists = false;
        EXPECT_EQ(ExistFlashFile(0, name, &exists), noError);
        return exists;
    };
    for (const auto& pair : pairs) {
        KVX500_API::CalibConstantBase& constant = pair.constant();
        const std::string name = constant.GetFileName();
        SCOPED_TRACE(name);
        // Needed by the list comparison below, which adds this name exactly once.
        ASSERT_FALSE(inFlash(name.c_str())) << "a new instrument holds no constants";

        // Loading first, while the file is missing, gives the absent case; the constant is then
        // asked directly so that both answers can be compared.
        const KVX_API::Status absent = (api->*pair.load)();
        EXPECT_NE(absent, noError);
        EXPECT_EQ(absent, constant.LoadFromDevice()) << "the constant's own answer";
        EXPECT_FALSE(constant.IsPresent());

        std::vector<std::string> before;
        for (const auto& other : pairs)
            if (inFlash(other.constant().GetFileName()))
                before.push_back(other.constant().GetFileName());
        // This constant has nothing to store until its three tables are begun, with 4 rows for
        // table 0 and 2 for the others. The refused store comes before the file check, so it must
        // not leave a file either.
        if (&constant == c.Constants().GetLFPathGain()) {
            EXPECT_EQ((api->*pair.store)(), errorCalConfigFileSize) << "no tables to store";
            const double freqs[3] = {1e9, 2e9, 3e9};
            for (const std::uint32_t table : {0u, 1u, 2u})
                ASSERT_EQ(c.BeginLFPathGainCal(table, false, table == 0 ? 4 : 2, 3, const_cast<double*>(freqs)),
                          noError);
        }
        ASSERT_EQ((api->*pair.store)(), noError);
        EXPECT_TRUE(inFlash(name.c_str()));
        std::vector<std::string> after;
        for (const auto& other : pairs)
            if (inFlash(other.constant().GetFileName()))
                after.push_back(other.constant().GetFileName());
        // The files found before plus this one must equal the files found after; both are sorted
        // because only the set matters, not the order of the table.
        before.push_back(name);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "no other constant's file";

        EXPECT_EQ((api->*pair.load)(), noError);
        // Presence was false after the failed load above, so by now the store or the load has made
        // it true.
        EXPECT_TRUE(constant.IsPresent());
    }
}

TEST_F(CalConstantOps500, OperationsOnAbsentConstantsAnswerTheConstantsCode)
{
    // A new instrument's flash holds no constants: the reading operations answer what their
    // constant says about having no data, and hand out nothing.
    KVX_API::CalibrationBase* api = dataManager().GetCalibration();
    // Shared by the cases and never reset, so a pointer handed out by one case would still show in
    // the next.
    std::int32_t count = -1;
    double* freqs = nullptr;
    float *mags = nullptr, *phases = nullptr;
    const struct {
        const char* name;
        std::function<KVX_API::Status()> op;
        KVX_API::Status expected;
    } cases[] = {
        {"PRBS response", [&] { return api->GetPRBSNormCalData(0, &count, &freqs, &mags, &phases); }, errorFailed},
        {"high-band phase", [&] { return api->GetHighPhaseCalData(0, &count, &freqs, &mags, &phases); }, errorFailed},
        {"LO1 power table extension", [&] { return api->ExtendLo1OutputPowerTable(); }, errorCalConfigInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(), c.expected);
        EXPECT_EQ(freqs, nullptr);
        EXPECT_EQ(mags, nullptr);
    }
    // Starts true so that the false checked below has to come from the call.
    bool exists = true;
    EXPECT_EQ(ExistFlashFile(0, cal().Constants().GetLo1OutputPower()->GetFileName(), &exists), noError);
    EXPECT_FALSE(exists) << "nothing extended, nothing stored";
}

// Runs the same round trip on three attenuator groups through member pointers. Data is begun and
// set for preamplifier off; asking with it on must give the same frequencies with zero gains,
// which shows that the two states are kept apart.
TEST_F(CalConstantOps500, StepDataRoundTripsForTheAskedPreampState)
{
    using Begin = KVX_API::Status (cCalibration500::*)(bool, std::uint32_t, double*);
    using Set = KVX_API::Status (cCalibration500::*)(std::uint32_t, std::uint32_t, std::uint32_t*, double*);
    using Get =
        KVX_API::Status (cCalibration500::*)(std::uint32_t, bool, std::uint32_t*, std::uint32_t**, double**, double**);
    const struct {
        const char* name;
        Begin begin;
        Set set;
        Get get;
        std::function<bool()> preampFlag;
    } groups[] = {
        {"1 dB", &cCalibration500::BeginRF1dBAttenCal, &cCalibration500::SetRF1dBAttenCalData,
         &cCalibration500::GetRF1dBAttenCalData,
         [&] { return cal().Constants().GetRFPathRF1dBAtten()->GetPreampState(); }},
        {"20 dB", &cCalibration500::BeginRF20dBAttenCal, &cCalibration500::SetRF20dBAttenCalData,
         &cCalibration500::GetRF20dBAttenCalData,
         [&] { return cal().Constants().GetRFPathRF20dBAtten()->GetPreampState(); }},
        {"10 dB", &cCalibration500::BeginRF10dBAttenCal, &cCalibration500::SetRF10dBAttenCalData,
         &cCalibration500::GetRF10dBAttenCalData,
         [&] { return cal().Constants().GetRFPathRF10dBAtten()->GetPreampState(); }},
    };
    double freqs[3] = {1e9, 2e9, 3e9};
    const float gains[3] = {-1.5f, -2.25f, 0.125f};
    double temps[3] = {40.0, 41.0, 42.0};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.name);
        ASSERT_EQ((cal().*g.begin)(false, 3, freqs), noError);
        std::uint32_t bits[3];
        // The gains travel as the bit patterns of floats in 32-bit words: -1.5f goes as
        // 0xBFC00000. Copying the bytes keeps the pattern, where an assignment would convert the
        // value.
        std::memcpy(bits, gains, sizeof bits);
        ASSERT_EQ((cal().*g.set)(1, 3, bits, temps), noError);
        // The second round asks for the state opposite to the one begun, so a getter that switched
        // the constant's state and left it so would fail the flag check at the end.
        for (const bool preamp : {false, true}) {
            std::uint32_t n = 0;
            std::uint32_t* gotBits = nullptr;
            double *gotTemps = nullptr, *gotFreqs = nullptr;
            ASSERT_EQ((cal().*g.get)(1, preamp, &n, &gotBits, &gotTemps, &gotFreqs), noError);
            ASSERT_EQ(n, 3u);
            float got[3];
            std::memcpy(got, gotBits, sizeof got);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(got[i], preamp ? 0.0f : gains[i]) << i;
                EXPECT_EQ(gotFreqs[i], freqs[i]);
            }
            // The three arrays are allocated anew by each call and belong to the caller.
            delete[] gotBits;
            delete[] gotTemps;
            delete[] gotFreqs;
            EXPECT_FALSE(g.preampFlag()) << "the constants' own state stays";
        }
        // Step 4 is refused by all three groups, although the number of points and the data are
        // valid.
        EXPECT_EQ((cal().*g.set)(4, 3, bits, temps), errorParameter);
    }
    // The begins set the flag and no store follows here to clear it, so the test does so itself.
    dataManager().SetCalibrationInProgress(false);
}

}  // namespace
}  // namespace kvx::family500test
