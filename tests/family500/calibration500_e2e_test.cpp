// The channel correction of the emulated 500/600 instrument through the exports: constant
// files in its flash decide what an IQ block carries. A flat IF channel response keeps
// the tone's level and its place in the record (the filter's extra samples are acquired
// and dropped), a tilted one comes out inverted, an external gain lowers IQ blocks and
// swept steps alike, every output path carries the external and channel corrections as
// the IQ block does, and a cache written by one connection aligns the next.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "platform/clock.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/correction_paths.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
using Cplx = std::complex<double>;

constexpr double kAdcRate = 112e6;
constexpr double kCentre = 1e9;
// 10 kHz AM: a whole number of ADC samples per period, and of IQ samples at 14 MS/s.
constexpr double kModulationHz = 10e3;
constexpr int kLength = 7000;  // five modulation periods at 14 MS/s

struct Block {
    std::vector<Cplx> iq;
    IQBLK_ACQINFO info {};
    double rate = 0.0;
};

// The IF channel-response file: both rows over +-halfSpanMHz about the centre in 1 MHz
// steps, level dbAt(offset in MHz).
Bytes ifResponseFile(const std::function<double(int)>& dbAt, int halfSpanMHz = 20)
{
    IFChanRespPayload p;
    IFRowSetup row;
    row.centre = kCentre;
    row.first = kCentre - halfSpanMHz * 1e6;
    row.step = 1e6;
    p.rows = {row, row};
    std::vector<float> values;
    for (int k = -halfSpanMHz; k <= halfSpanMHz; ++k)
        values.push_back(static_cast<float>(dbAt(k)));
    p.response = {values, values};
    return CalFile::withLines(stationLines(), p.bytes()).bytes();
}

// The same with a level of slopeDbPerMHz x offset (dB).
Bytes ifResponseFile(double slopeDbPerMHz)
{
    return ifResponseFile([slopeDbPerMHz](int mhz) { return slopeDbPerMHz * mhz; });
}

class Correction500OnInstrument : public Emulated500 {
protected:
    cCalibration500& cal() { return dynamic_cast<cCalibration500&>(*dataManager().GetCalibration()); }

    // The emulator's tone (AM when asked) at `offset` from the digitised centre.
    void tone(double offset, bool am)
    {
        kvx::emu::TestSignal s;
        s.frequencyHz = hw().GetDigitalIFFreq() + offset;
        s.amplitude = 6000.0;
        if (am) {
            s.modulation = kvx::emu::TestSignal::Modulation::AM;
            s.modulationHz = kModulationHz;
            s.depth = 0.5;
        }
        emu().setSignal(s);
    }
    void tune(double bandwidth, int length)
    {
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
        ASSERT_EQ(IQBLK_SetIQBandwidth(bandwidth), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(length), noError);
    }
    static Block read(int length)
    {
        Block b;
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        EXPECT_EQ(IQBLK_GetIQAcqInfo(&b.info), noError);
        EXPECT_EQ(IQBLK_GetIQSampleRate(&b.rate), noError);
        std::vector<float> raw(2 * static_cast<std::size_t>(length));
        int got = 0;
        EXPECT_EQ(IQBLK_GetIQData(raw.data(), &got, length), noError);
        EXPECT_EQ(got, length);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        for (int k = 0; k < got; ++k)
            b.iq.emplace_back(raw[2 * k], raw[2 * k + 1]);
        return b;
    }
    static Block acquire(int length)
    {
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        Block b = read(length);
        EXPECT_EQ(DEVICE_Stop(), noError);
        return b;
    }
    static double powerDb(const Block& b)
    {
        double p = 0.0;
        for (const Cplx& x : b.iq)
            p += std::norm(x);
        return 10.0 * std::log10(p / static_cast<double>(b.iq.size()));
    }
    // The block's frequency of strongest turn (Hz) and its component there.
    static Cplx component(const Block& b, double freq)
    {
        Cplx sum = 0.0;
        for (std::size_t k = 0; k < b.iq.size(); ++k)
            sum += b.iq[k] * std::polar(1.0, -2.0 * std::numbers::pi * freq * static_cast<double>(k) / b.rate);
        return sum / static_cast<double>(b.iq.size());
    }
    static double turnFreq(const Block& b)
    {
        Cplx turn = 0.0;
        for (std::size_t k = 1; k < b.iq.size(); ++k)
            turn += b.iq[k] * std::conj(b.iq[k - 1]);
        return std::arg(turn) * b.rate / (2.0 * std::numbers::pi);
    }
    // Where the AM envelope is at the block's first sample, less where the instrument's
    // sample count says it must be: the same for every block that starts where its time
    // stamp says.
    static double envelopeLag(const Block& b)
    {
        Cplx sum = 0.0;
        for (std::size_t k = 0; k < b.iq.size(); ++k)
            sum += std::abs(b.iq[k]) *
                std::polar(1.0, -2.0 * std::numbers::pi * kModulationHz * static_cast<double>(k) / b.rate);
        const double expected =
            2.0 * std::numbers::pi * std::fmod(kModulationHz * static_cast<double>(b.info.sample0Timestamp) / kAdcRate, 1.0);
        return std::remainder(std::arg(sum) - expected, 2.0 * std::numbers::pi);
    }
    // Level (dB) of the tone at `offset` from the centre, and where it lands.
    struct ToneLevel {
        double db = 0.0, freq = 0.0;
    };
    ToneLevel toneLevel(double offset)
    {
        tone(offset, false);
        const Block b = acquire(kLength);
        ToneLevel t;
        t.freq = std::round(turnFreq(b) / 1e3) * 1e3;
        t.db = 20.0 * std::log10(std::abs(component(b, t.freq)));
        return t;
    }
};

TEST_F(Correction500OnInstrument, FlatResponseKeepsTheToneAndATiltComesOutInverted)
{
    // Without constants the record runs uncorrected.
    connect();
    tune(10e6, kLength);
    tone(2e6, true);
    const Block plain = acquire(kLength);
    bool ready = true;
    cal().PrepareChannelCorrection(&ready);
    EXPECT_FALSE(ready);
    const ToneLevel plainUp = toneLevel(3e6), plainDown = toneLevel(-3e6);
    ASSERT_NEAR(std::abs(plainUp.freq), 3e6, 1e3);
    ASSERT_NEAR(plainUp.freq, -plainDown.freq, 1e3);

    // A flat response: the filter needs 1001 samples either side, which are acquired and
    // dropped, so the tone keeps its level and its place. The IF channel-response table
    // also enters the gain plan, so the uncorrected record is taken with the same table in
    // force and the correction switched off.
    ASSERT_EQ(putFlashFile(calset500::kIFChanResp, ifResponseFile(0.0)), noError);
    reconnect();
    tune(10e6, kLength);
    tone(2e6, true);
    const Block flat = acquire(kLength);
    KVX_API::ChannelCorrectionBase* active = cal().GetActiveChannelCorrection();
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(active->IsCorrectionEnabled());
    EXPECT_EQ(active->GetFilterLength(), 2002u);
    active->SetCorrectionEnabled(false);
    const Block same = acquire(kLength);
    active->SetCorrectionEnabled(true);
    const Cplx a = component(same, turnFreq(same)), b = component(flat, turnFreq(flat));
    EXPECT_NEAR(20.0 * std::log10(std::abs(b) / std::abs(a)), 0.0, 0.05);
    EXPECT_NEAR(std::remainder(envelopeLag(flat) - envelopeLag(plain), 2.0 * std::numbers::pi), 0.0, 0.02)
        << "1001 samples early would be " << 2.0 * std::numbers::pi * kModulationHz * 1001 / flat.rate << " rad";

    // A response rising by 0.2 dB per MHz: the tone 3 MHz above the centre comes out
    // 0.6 dB lower, the one below 0.6 dB higher, than with the correction off.
    ASSERT_EQ(putFlashFile(calset500::kIFChanResp, ifResponseFile(0.2)), noError);
    reconnect();
    tune(10e6, kLength);
    for (const ToneLevel& plainTone : {plainUp, plainDown}) {
        SCOPED_TRACE(plainTone.freq);
        const double offset = plainTone.freq == plainUp.freq ? 3e6 : -3e6;
        const ToneLevel after = toneLevel(offset);
        KVX_API::ChannelCorrectionBase* tilted = cal().GetActiveChannelCorrection();
        ASSERT_NE(tilted, nullptr);
        tilted->SetCorrectionEnabled(false);
        const ToneLevel before = toneLevel(offset);
        tilted->SetCorrectionEnabled(true);
        EXPECT_EQ(after.freq, plainTone.freq);
        EXPECT_EQ(before.freq, plainTone.freq);
        EXPECT_NEAR(after.db - before.db, -0.2 * plainTone.freq / 1e6, 0.1);
    }
}

TEST_F(Correction500OnInstrument, ExternalGainLowersBlocksAndSweptStepsAlike)
{
    // Swept steps follow each other in sample time, as the instrument runs its register stream.
    emu().setPacedRegisterStream(true);
    connect();
    ASSERT_EQ(putFlashFile(calset500::kIFChanResp, ifResponseFile(0.0)), noError);
    reconnect();
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    // The filter in use above 40 kHz of bandwidth; at 40 kHz the level correction alone.
    for (const double bw : {10e6, 40e3}) {
        SCOPED_TRACE(bw);
        const int length = 4096;
        tune(bw, length);
        tone(bw / 8.0, false);
        auto blockDb = [&] { return powerDb(acquire(length)); };
        double freqs[1] = {kCentre}, bws[1] = {bw};
        SweptIQConfigRecord record {1, 1, freqs, bws};
        auto sweptDb = [&] {
            EXPECT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&record))),
                      noError);
            EXPECT_EQ(DEVICE_Run(), noError);
            const double db = powerDb(read(length));
            EXPECT_EQ(DEVICE_Stop(), noError);
            EXPECT_EQ(UseAutoStepping(false, 0), noError);
            return db;
        };
        ASSERT_EQ(SetExternalGainIndB(0.0), noError);
        const double block0 = blockDb();
        EXPECT_EQ(cal().GetActiveChannelCorrection()->GetFilterLength(), bw > 40e3 ? 2002u : 0u);
        const double swept0 = sweptDb();
        ASSERT_EQ(SetExternalGainIndB(6.0), noError);
        EXPECT_NEAR(block0 - blockDb(), 6.0, 0.01);
        EXPECT_NEAR(swept0 - sweptDb(), 6.0, 0.01);
        ASSERT_EQ(SetExternalGainIndB(0.0), noError);
    }
}

// An IF response over +-20 MHz cannot correct a 40 MHz step: a plan with such a step is
// refused when it is set, with the correction's status, and nothing of it is in force; a
// plan the response covers runs. A spectrum trace of such steps is refused alike.
TEST_F(Correction500OnInstrument, ASweptPlanWithAStepTheResponseCannotCorrectIsRefused)
{
    emu().setPacedRegisterStream(true);
    connect();
    ASSERT_EQ(putFlashFile(calset500::kIFChanResp, ifResponseFile(0.0)), noError);
    reconnect();
    const int length = 4096;
    tune(10e6, length);
    tone(1e6, false);
    const auto addressOf = [](SweptIQConfigRecord& r) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r));
    };
    double freqs[2] = {kCentre, kCentre + 100e6}, bws[2] = {10e6, 40e6};
    SweptIQConfigRecord plan {1, 2, freqs, bws};
    EXPECT_EQ(UseAutoStepping(true, addressOf(plan)), errorNumaException);
    // Not in force: a run is the client's IQ block, at its centre and bandwidth.
    EXPECT_FALSE(dataManager().HasSweptIQConfig());
    double centre = 0, bandwidth = 0;
    EXPECT_EQ(CONFIG_GetCenterFreq(&centre), noError);
    EXPECT_EQ(IQBLK_GetIQBandwidth(&bandwidth), noError);
    EXPECT_EQ(centre, kCentre);
    EXPECT_EQ(bandwidth, 10e6);
    const Block block = acquire(length);
    EXPECT_EQ(block.rate, 14e6);
    // A second plan with the same step is refused alike; one the response covers is taken
    // and its steps come, the second at its own centre.
    EXPECT_EQ(UseAutoStepping(true, addressOf(plan)), errorNumaException);
    bws[1] = 20e6;
    ASSERT_EQ(UseAutoStepping(true, addressOf(plan)), noError);
    for (const double expected : freqs) {
        ASSERT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        IQBLK_HEADER h {};
        EXPECT_EQ(GetIQHeader(&h), noError);
        EXPECT_EQ(h.centerFrequency, expected);
        std::vector<float> raw(2 * static_cast<std::size_t>(length));
        int got = 0;
        EXPECT_EQ(IQBLK_GetIQData(raw.data(), &got, length), noError);
        EXPECT_EQ(got, length);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
    }
    EXPECT_EQ(UseAutoStepping(false, 0), noError);
    EXPECT_EQ(CONFIG_GetCenterFreq(&centre), noError);
    EXPECT_EQ(IQBLK_GetIQBandwidth(&bandwidth), noError);
    EXPECT_EQ(centre, kCentre + 100e6);
    EXPECT_EQ(bandwidth, 20e6);

    // A spectrum trace of several steps of 40 MHz is refused alike when it is asked for, as
    // a trace of one such step answers its record; a narrower trace after it is taken.
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    struct Trace {
        double span;
        ReturnStatus acquire, wait;
    };
    for (const Trace t : {Trace {120e6, errorNumaException, noError}, Trace {40e6, noError, errorNumaException},
                          Trace {20e6, noError, noError}}) {
        SCOPED_TRACE(t.span);
        ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
        Spectrum_Settings s {};
        ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = t.span;
        s.rbw = 100e3;
        s.traceLength = 801;
        ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
        EXPECT_EQ(SPECTRUM_AcquireTrace(), t.acquire);
        if (t.acquire == noError) {
            bool ready = false;
            ReturnStatus st = noError;
            for (int i = 0; i < 100 && !ready && st == noError; ++i)
                st = SPECTRUM_WaitForTraceReady(100, &ready);
            EXPECT_EQ(st, t.wait);
            EXPECT_EQ(ready, t.wait == noError);
        }
        EXPECT_EQ(DEVICE_Stop(), noError);
        EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
    }
}

// Rows: every path that carries the tone's level; columns: external gain and tables set
// and changed, and a response falling 0.2 dB per MHz either side of the centre (its peak at
// the centre, so the gain plan's headroom stays as with the flat one). Each path moves as
// the IQ block does. The response reaches 30 MHz either side: wide enough for the 40 MHz
// steps of a trace of several steps.
TEST_F(Correction500OnInstrument, EveryPathCarriesTheCorrectionsAsTheIQBlockDoes)
{
    // Swept steps follow each other in sample time, as the instrument runs its register stream.
    emu().setPacedRegisterStream(true);
    kvx::test::correctionpaths::Rig rig;
    rig.centre = kCentre;
    rig.connect = [&](bool flat) {
        reconnect();
        const auto response = [flat](int mhz) { return flat ? 0.0 : -0.2 * std::abs(mhz); };
        ASSERT_EQ(putFlashFile(calset500::kIFChanResp, ifResponseFile(response, 30)), noError);
        reconnect();
    };
    rig.placeTone = [&] { tone(2e6, false); };
    // The correction lifts what the response lowers.
    rig.notFlatShift = [](double offset) { return 0.2 * std::abs(offset) / 1e6; };
    kvx::test::correctionpaths::runTable(rig);
}

TEST_F(Correction500OnInstrument, ACacheSavedByOneConnectionAlignsTheNext)
{
    platform::ManualClock clock;
    platform::ScopedClock useClock(clock);
    const auto start = std::chrono::system_clock::now();
    clock.setSystemTime(start);
    connect();
    // The PRBS normalisation table must be in force for the cache to be read.
    PhasePayload prbs;
    prbs.levels = {1.0f, 2.0f};
    prbs.phases = {0.1f, 0.2f};
    ASSERT_EQ(putFlashFile(calset500::kPRBSNorm, CalFile::withLines(stationLines(), prbs.bytes()).bytes()), noError);
    reconnect();
    EXPECT_EQ(cal().LastCacheLoadStatus(), errorFileOpen);
    EXPECT_FALSE(cal().GetCorrection(cCalibration500::kHDRCorrection).IsCorrectionEnabled());

    // What an alignment leaves, saved once warmed up.
    KVX500_API::CalibrationConstants500& c = cal().Constants();
    const std::vector<float> steps(32, 0.5f);
    ASSERT_EQ(c.GetRFPathIFVGA()->SetNormData(32, steps.data()), noError);
    ASSERT_EQ(c.GetRFPathIFAtten()->SetNormData(32, steps.data()), noError);
    const float row[2] = {-10.5f, -11.5f};
    for (const bool on : {false, true}) {
        c.GetRFPathGainNorm()->SetPreampState(on);
        ASSERT_EQ(c.GetRFPathGainNorm()->SetAlignmentData(2, row), noError);
    }
    const Numa::VecReal64 v(9, 0.5);
    cal().GetIFNormCorrection(0).SetNormVectors(v, v, v, v);
    ASSERT_EQ(cal().GetHDRNormCorrection().SetNormData(v, v, v), noError);
    clock.setSystemTime(start + std::chrono::minutes(31));
    ASSERT_EQ(cal().GetNormalizationCache().Save(cal().CacheHolders(), dataManager(),
                                                 dataManager().GetDeviceTemperature()),
              noError);

    clock.setSystemTime(start + std::chrono::minutes(40));
    reconnect();
    EXPECT_EQ(cal().LastCacheLoadStatus(), noError);
    const KVX500_API::ChannelCorrection::State hdr = cal().GetCorrection(cCalibration500::kHDRCorrection).GetState();
    EXPECT_TRUE(hdr.correctionEnabled);
    EXPECT_TRUE(hdr.hdrCorrectionEnable);
    bool aligned = false;
    ASSERT_EQ(IsAligned(&aligned), noError);
    EXPECT_TRUE(aligned);
    std::uint32_t minutes = 0;
    ASSERT_EQ(GetMinutesForOtherAlignment(&minutes), noError);
    EXPECT_EQ(minutes, 120u);
}

}  // namespace
}  // namespace kvx::family500test
