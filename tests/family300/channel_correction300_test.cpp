// The 300 family's channel correction, driven directly with response rows, gain tables,
// IF normalisations and replayed data: transparency, flattening of sloped responses
// (measured on corrected tones), the design tables, change detection and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/channel_correction_filter.hpp"
#include "common/external_correction_base.hpp"
#include "family300/calconst/ChannelCorrection300.hpp"
#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"
#include "test_root.hpp"
#include "toolbelt/Log.hpp"
#include "tests/support/log_text.hpp"

namespace {

using KVX300_API::ChannelCorrection;
using KVX300_API::IFNormCorrection;
using Numa::Cplx32;
using Numa::Cplx64;
using Numa::VecCplx32;
using Numa::VecReal32;
using Numa::VecReal64;

constexpr double kPi = 3.14159265358979323846;
constexpr double kCF = 1e9;
constexpr double kIQRate = 56e6;
constexpr double kWideBw = 40e6;

struct Row {
    VecReal64 freqs, values;
};

// An IF row on offsets -span/2 .. +span/2 round kCF.
Row ifRow(double span, double step, const std::function<double(double)>& dbAtOffset)
{
    Row r;
    // Rounding the quotient keeps the last point when the division lands a hair below a whole
    // number. A span of 50 MHz in 100 kHz steps gives 500 steps and 501 points, an odd count whose
    // index 250 falls exactly on kCF.
    const auto n = static_cast<std::size_t>(std::lround(span / step)) + 1;
    r.freqs.Resize(n);
    r.values.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Multiplying the index by the step, rather than adding the step repeatedly, keeps
        // rounding from building up along the row.
        const double off = -span / 2 + static_cast<double>(k) * step;
        r.freqs[k] = kCF + off;
        r.values[k] = dbAtOffset(off);
    }
    return r;
}

// An LF row of n points from first in steps.
Row lfRow(double first, double step, std::size_t n, const std::function<double(double)>& dbAt)
{
    // The callback gets the absolute frequency here, whereas ifRow hands it the offset from kCF,
    // so the two kinds of response function are not interchangeable.
    Row r;
    r.freqs.Ramp(n, first, step);
    r.values.Resize(n);
    for (std::size_t k = 0; k < n; ++k)
        r.values[k] = dbAt(r.freqs[k]);
    return r;
}

// The frequency is in Hz relative to the centre of the IQ record and may be negative. The complex
// amplitude carries both the level and the phase at sample 0.
struct Tone {
    double freq;
    Cplx64 amplitude;
};

VecCplx32 tones(const std::vector<Tone>& list, double fs, std::size_t n)
{
    // The sum over the tones runs in double precision and is rounded to float once per sample, so
    // the test signal adds little error of its own to the tight tolerances.
    VecCplx32 v(n, Cplx32(0, 0));
    for (std::size_t k = 0; k < n; ++k) {
        Cplx64 s(0, 0);
        for (const Tone& t : list)
            s += t.amplitude * std::polar(1.0, 2 * kPi * t.freq * static_cast<double>(k) / fs);
        v[k] = Cplx32(static_cast<float>(s.real()), static_cast<float>(s.imag()));
    }
    return v;
}

// Complex amplitude of the tone at freq in x[start .. start+len): a plain DFT bin, kept
// apart from the code under test.
Cplx64 toneAt(const VecCplx32& x, double freq, double fs, std::size_t start, std::size_t len)
{
    // Phase is counted from x[start], not from the start of the record. Two windows therefore give
    // equal phases only if their first samples correspond. Other tones cancel only when each
    // completes a whole number of cycles within len, which is why the tests round tone frequencies
    // to multiples of fs / len.
    Cplx64 s(0, 0);
    for (std::size_t k = 0; k < len; ++k)
        s += Cplx64(x[start + k]) * std::polar(1.0, -2 * kPi * freq * static_cast<double>(k) / fs);
    return s / static_cast<double>(len);
}

// For amplitude ratios. The trace correction is a power ratio and is converted with 10 log10 where
// it is checked.
double dB(double ratio) { return 20 * std::log10(ratio); }

// Filter response at freq, the middle tap being time zero.
Cplx64 responseAt(const Numa::VecCplx64& taps, double freq, double fs)
{
    // Measuring time from the middle tap removes the linear phase of the filter delay. With 101
    // taps, h is 50 and tap 50 contributes with no rotation.
    const double h = static_cast<double>(taps.GetSize() - 1) / 2;
    Cplx64 s(0, 0);
    for (std::size_t t = 0; t < taps.GetSize(); ++t)
        s += taps[t] * std::polar(1.0, -2 * kPi * freq * (static_cast<double>(t) - h) / fs);
    return s;
}

// An external correction whose response is a function and whose status can be set by the test. The
// tables are accepted and ignored, so a change of response is made by assigning db.
class ScriptedExternal : public KVX_API::ExternalCorrectionBase {
public:
    std::function<double(double)> db = [](double) { return 0.0; };
    KVX_API::Status status = 0;
    KVX_API::Status SetTables(const KVX_API::ExternalCorrectionTable*, const KVX_API::ExternalCorrectionTable*,
                              const KVX_API::ExternalCorrectionTable*) override
    {
        return 0;
    }
    // The value is written even when the status reports a failure, so a test can tell whether the
    // caller really discards the result of a failed call.
    KVX_API::Status GetCorrection(double* out, double f) override
    {
        *out = db(f);
        return status;
    }
    KVX_API::Status GetCorrections(VecReal64& out, const VecReal64& f) override
    {
        out.Resize(f.GetSize());
        for (std::size_t k = 0; k < f.GetSize(); ++k)
            out[k] = db(f[k]);
        return status;
    }
};

class ChannelCorrection300Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        // The logger is reached through a global accessor and outlives a single test. Clearing it
        // before each one matters to the check that expects exactly one matching line.
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
    }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    // IF mode at kCF, LO1 low side, no tuning offset, correction on.
    static void setIF(ChannelCorrection& cc, const Row& row, double fs, double bw)
    {
        // An ASSERT in this helper returns from the helper only. A refused row marks the test as
        // failed, but the calling test runs on with an object that was not fully set up.
        ASSERT_EQ(cc.SetResponseData(ChannelCorrection::kModeIF, row.freqs, row.values, kCF, 0.0, 0), 0);
        cc.SetTunedCenterFreq(kCF);
        cc.SetTuningOffset(0.0);
        cc.SetCenterFreqFlag(0);
        cc.SetSampleRateAndBandwidth(fs, bw);
        cc.SetCorrectionEnabled(true);
    }
    // LF rows hold absolute frequencies, so the centre passed with the data is 0 and the tuning is
    // given separately. No tuning offset is set, because LF mode derives its own from the nearest
    // row point.
    static void setLF(ChannelCorrection& cc, const Row& row, double cf, double fs, double bw)
    {
        ASSERT_EQ(cc.SetResponseData(ChannelCorrection::kModeLF, row.freqs, row.values, 0.0, 0.0, 0), 0);
        cc.SetTunedCenterFreq(cf);
        cc.SetSampleRateAndBandwidth(fs, bw);
        cc.SetCorrectionEnabled(true);
    }

    kvx::test::ScopedRoot root_;
};

// --- transparency and the shapes of the output ---------------------------------------------

TEST_F(ChannelCorrection300Test, FlatResponseIsTransparent)
{
    ChannelCorrection cc;
    setIF(cc, ifRow(50e6, 50e3, [](double) { return 0.0; }), kIQRate, kWideBw);
    // These describe the fixed framing of the IQ path, not the designed filter: output sample 0
    // corresponds to input sample 1001, and 2002 samples are lost in total, whatever the tap
    // count.
    ASSERT_EQ(cc.GetFilterDelay(), 1001u);
    ASSERT_EQ(cc.GetFilterLength(), 2002u);

    // Feeding L + 2002 samples leaves exactly L at the output, so the tone check can use the whole
    // output as one window.
    constexpr std::size_t L = 8192;
    std::vector<Tone> list;
    for (double f : {-19e6, -10.3e6, -1e6, 0.0, 0.7e6, 7.1e6, 15e6, 19.4e6}) {
        // Bins are 56e6 / 8192 = 6835.9375 Hz apart. For 0.7 MHz the quotient 102.4 rounds to 102,
        // which gives 697265.625 Hz, a whole number of cycles in the window.
        const double bin = std::round(f * L / kIQRate) * kIQRate / L;  // on a bin of the check
        list.push_back({bin, std::polar(0.1, 0.3 + bin / 1e7)});
    }
    const VecCplx32 in = tones(list, kIQRate, L + 2002);
    VecCplx32 out;
    ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
    ASSERT_EQ(out.GetSize(), L);
    for (const Tone& t : list) {
        // The input window starts at 1001 to match output sample 0. The phase check is sensitive
        // to this: at 19.4 MHz a shift of a single sample would turn the phase by about 125
        // degrees.
        const Cplx64 ratio = toneAt(out, t.freq, kIQRate, 0, L) / toneAt(in, t.freq, kIQRate, 1001, L);
        EXPECT_NEAR(dB(std::abs(ratio)), 0.0, 0.01) << t.freq;
        EXPECT_NEAR(std::arg(ratio) * 180 / kPi, 0.0, 0.1) << t.freq;
    }

    // The output is the filtered record from 1001 + (N - 1)/2 on, 2002 samples shorter.
    const ChannelCorrection::State s = cc.GetState();
    // The sample rate over the row spacing is 56e6 / 50e3 = 1120, which is above the upper limit
    // and is held to 1001 taps.
    ASSERT_EQ(s.taps.GetSize(), 1001u);
    VecCplx32 taps32(s.taps.GetSize());
    for (std::size_t k = 0; k < taps32.GetSize(); ++k)
        taps32[k] = Cplx32(static_cast<float>(s.taps[k].real()), static_cast<float>(s.taps[k].imag()));
    // A causal filter run over the same record delays it by 500 samples, half of the 1001 taps
    // less one. Output sample k belongs to input sample 1001 + k and is therefore found at 1501 +
    // k in the filtered record.
    Numa::FIRFilter fir(taps32);
    VecCplx32 filtered;
    fir.Apply(filtered, in);
    for (std::size_t k = 0; k < L; k += 97)
        ASSERT_NEAR(std::abs(out[k] - filtered[1001 + 500 + k]), 0.0f, 1e-6f) << k;
}

// The cases differ in what they do to the record length. At the threshold and without data the
// 4000 samples come back unchanged, while a disabled correction returns 2999, starting at the same
// input sample as the enabled path would.
TEST_F(ChannelCorrection300Test, UnfilteredCases)
{
    const Row flat = ifRow(50e6, 50e3, [](double) { return 0.0; });
    const VecCplx32 in = tones({{1.25e6, Cplx64(0.5, 0.1)}}, kIQRate, 4000);
    // The same output and filter pointer serve the cases in turn, so each call has to replace both
    // the size and the contents left by the one before.
    VecCplx32 out;

    // Bandwidth exactly at the IF threshold: no filter, no delay.
    ChannelCorrection atThreshold;
    setIF(atThreshold, flat, 56e3, 40000.0);
    EXPECT_EQ(atThreshold.GetFilterDelay(), 0u);
    EXPECT_EQ(atThreshold.GetFilterLength(), 0u);
    ASSERT_EQ(atThreshold.ApplyToIQ(out, in), 0);
    EXPECT_EQ(out, in);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(atThreshold.GetChannel(filter), 0);
    EXPECT_FALSE(filter->IsEnabled());
    EXPECT_EQ(filter->GetFilterDelay(), 0u);

    // Correction disabled above the threshold: the first GetFilterDelay() samples dropped.
    ChannelCorrection disabled;
    setIF(disabled, flat, kIQRate, kWideBw);
    // This must follow setIF, which switches the correction on as its last step.
    disabled.SetCorrectionEnabled(false);
    ASSERT_EQ(disabled.ApplyToIQ(out, in), 0);
    ASSERT_EQ(out.GetSize(), in.GetSize() - 1001);
    for (std::size_t k = 0; k < out.GetSize(); ++k)
        ASSERT_EQ(out[k], in[k + 1001]) << k;
    ASSERT_EQ(disabled.GetChannel(filter), 0);
    EXPECT_FALSE(filter->IsEnabled());
    EXPECT_EQ(filter->GetFilterDelay(), 1001u);

    // No data: a copy, level 1, ones.
    ChannelCorrection none;
    none.SetSampleRateAndBandwidth(kIQRate, kWideBw);
    none.SetCorrectionEnabled(true);
    // The answer has as many points as this grid, so the seven ones expected below come from here
    // and not from any response row.
    none.SetTraceFrequencies(-1e6, 1e3, 7);
    ASSERT_EQ(none.ApplyToIQ(out, in), 0);
    EXPECT_EQ(out, in);
    ASSERT_EQ(none.GetChannel(filter), 0);
    EXPECT_FALSE(filter->IsEnabled());
    EXPECT_EQ(filter->GetFilterDelay(), 0u);
    // The cast to a reference throws if the object is of another type, so a wrong filter class
    // fails the test instead of passing unnoticed.
    EXPECT_EQ(dynamic_cast<KVX_API::ChannelCorrectionFilter&>(*filter).GetGain(), 1.0f);
    VecReal64 trace;
    ASSERT_EQ(none.GetTraceCorrection(trace), 0);
    EXPECT_EQ(trace, VecReal64(7, 1.0));
}

// --- flattening ------------------------------------------------------------------------------

TEST_F(ChannelCorrection300Test, SlopedIFResponseIsFlattenedAndBothPathsAgreeOnLevel)
{
    // Response in dB over the offset: a slope and a bow.
    const auto resp = [](double off) { return 0.1 * off / 1e6 + 0.004 * (off / 1e6) * (off / 1e6); };
    ChannelCorrection cc;
    setIF(cc, ifRow(50e6, 100e3, resp), kIQRate, kWideBw);

    constexpr std::size_t L = 8192;
    std::vector<Tone> list;
    // Fourteen tones from -19.5 to +19.5 MHz, just inside the 40 MHz bandwidth. At these ends the
    // response is about -0.43 and +3.47 dB, far more than the 0.05 dB allowed after correction.
    for (double f = -19.5e6; f <= 19.5e6; f += 3e6) {
        const double bin = std::round(f * L / kIQRate) * kIQRate / L;
        // The channel: each tone arrives with the response's level relative to the centre.
        list.push_back({bin, std::polar(0.05 * std::pow(10.0, (resp(bin) - resp(0)) / 20), bin / 3e6)});
    }
    const VecCplx32 in = tones(list, kIQRate, L + 2002);
    VecCplx32 out;
    ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
    ASSERT_EQ(out.GetSize(), L);
    // Dividing by 0.05, the level before the simulated channel, shows that the correction is
    // relative to the centre: it restores the tones to that level and not merely to equal levels.
    for (const Tone& t : list)
        EXPECT_NEAR(dB(std::abs(toneAt(out, t.freq, kIQRate, 0, L)) / 0.05), 0.0, 0.05) << t.freq;

    // Off the centre and with an external gain, the filter object of GetChannel gives
    // the IQ path's samples: the level between offset and centre is applied once.
    cc.SetTuningOffset(1.5e6);
    cc.SetExternalGain(2.0);
    ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
    // Makes sure the comparison below means something. At 1.5 MHz the response is 0.159 dB above
    // the centre, so applying that level twice, or not at all, would be seen in the samples.
    EXPECT_GT(std::abs(dB(cc.GetState().ifLevelCorrectionAtOffsetFreq)), 0.1);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(cc.GetChannel(filter), 0);
    ASSERT_TRUE(filter->IsEnabled());
    const std::size_t h = filter->GetFilterDelay();
    // The filter object reports the delay of its own taps, (N - 1) / 2, unlike
    // cc.GetFilterDelay(), which gives the fixed 1001 of the IQ path.
    ASSERT_EQ(h, (cc.GetState().taps.GetSize() - 1) / 2);
    std::unique_ptr<Numa::SFIRFilter> holder;
    VecCplx32 swept;
    ASSERT_EQ(filter->Apply(swept, in, holder), 0);
    // Only positions where the taps lie wholly inside the record are returned, so h samples are
    // lost at either end.
    ASSERT_EQ(swept.GetSize(), in.GetSize() - 2 * h);
    // Sample out[k] belongs to input 1001 + k and swept[j] to input h + j, hence j = k + 1001 - h.
    // The tolerance has an absolute part because the sum of tones can pass close to zero, where a
    // purely relative limit would be too strict.
    for (std::size_t k = 0; k < L; k += 61)
        ASSERT_NEAR(std::abs(out[k] - swept[k + 1001 - h]), 0.0f, 1e-4f * std::abs(out[k]) + 1e-7f) << k;
}

// The LF counterpart of the sloped IF test, with the response given over absolute frequency.
// Relative to 10 MHz it runs from about -0.24 dB at 7.55 MHz to +0.20 dB at 12.45 MHz, roughly
// four times the tolerance, so an uncorrected record would fail.
TEST_F(ChannelCorrection300Test, SlopedLFRowIsFlattened)
{
    const auto resp = [](double f) { return 0.15 * f / 1e6 - 0.003 * (f / 1e6) * (f / 1e6); };
    constexpr double cf = 10e6, fs = 7e6, bw = 5e6;
    ChannelCorrection cc;
    setLF(cc, lfRow(100e3, 100e3, 300, resp), cf, fs, bw);
    ASSERT_EQ(cc.GetFilterDelay(), 1001u);

    constexpr std::size_t L = 8192;
    std::vector<Tone> list;
    // The step is not exact in binary, so rounding may include or drop the last tone. Either is
    // harmless, since the signal and the check both use the list as built.
    for (double f = -2.45e6; f <= 2.45e6; f += 0.35e6) {
        const double bin = std::round(f * L / fs) * fs / L;
        list.push_back({bin, std::polar(0.05 * std::pow(10.0, (resp(cf + bin) - resp(cf)) / 20), -bin / 1e6)});
    }
    const VecCplx32 in = tones(list, fs, L + 2002);
    VecCplx32 out;
    ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
    ASSERT_EQ(out.GetSize(), L);
    for (const Tone& t : list)
        EXPECT_NEAR(dB(std::abs(toneAt(out, t.freq, fs, 0, L)) / 0.05), 0.0, 0.05) << t.freq;
}

// The correction is the inverse of the response, so the bump must appear as a dip. Bin +10 lies at
// 99.01 kHz, about 1 kHz from the bump's offset of 100 kHz, while bin +11 is almost 9 kHz away; a
// grid shifted by one bin would move the dip.
TEST_F(ChannelCorrection300Test, LFDesignPutsANarrowFeatureOnItsOwnBin)
{
    // A +6 dB bump in the LF row at 10.1 MHz; tuned to 10 MHz with 10 kHz row spacing
    // the design has 101 taps on a grid of fs/101, whose bin +10 lies nearest the bump.
    constexpr double cf = 10e6, fs = 1e6, bw = 800e3;
    ChannelCorrection cc;
    // The 1 Hz window catches exactly one row point, index 1009, at 10 kHz + 1009 * 10 kHz = 10.1
    // MHz.
    setLF(cc, lfRow(10e3, 10e3, 2000, [](double f) { return std::abs(f - 10.1e6) < 1.0 ? 6.0 : 0.0; }), cf, fs, bw);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    // Asking for the channel is what runs the design, so the state must be read after this call
    // for the taps to be there.
    ASSERT_EQ(cc.GetChannel(filter), 0);
    const ChannelCorrection::State s = cc.GetState();
    ASSERT_EQ(s.taps.GetSize(), 101u);
    int deepest = 0;
    double lowest = 1e9;
    // Bins -40 to +40 reach about 396 kHz, just inside the 400 kHz half bandwidth, so the search
    // stays within the band being corrected.
    for (int b = -40; b <= 40; ++b) {
        const double mag = std::abs(responseAt(s.taps, b * fs / 101, fs));
        if (mag < lowest) {
            lowest = mag;
            deepest = b;
        }
    }
    EXPECT_EQ(deepest, 10);
    EXPECT_LT(dB(lowest), -4.0);
    EXPECT_NEAR(dB(std::abs(responseAt(s.taps, 0.0, fs))), 0.0, 0.05);
}

// --- tables ------------------------------------------------------------------------------

TEST_F(ChannelCorrection300Test, TapCountsOfWholeDesigns)
{
    // Before limits, the tap count is the sample rate over the 10 kHz row spacing. It is then made
    // odd and held between 101 and 1001, which keeps the delay (N - 1) / 2 a whole number of
    // samples.
    struct Case {
        std::uint8_t mode;
        double fs;
        std::uint32_t delay;  // (taps - 1)/2
    } cases[] = {
        {ChannelCorrection::kModeIF, 3.004e6, 150},  // 300.4: floor + 1 = 301
        {ChannelCorrection::kModeLF, 3.0e6, 150},  // 300.0: 300 made odd = 301
        {ChannelCorrection::kModeIF, 56e6, 500},  // 5600: held to 1001
        {ChannelCorrection::kModeLF, 0.5e6, 50},  // 50: held to 101
    };
    // Each case starts from a new object, so that no design or setting is carried from one mode or
    // rate to the next.
    for (const Case& c : cases) {
        ChannelCorrection cc;
        if (c.mode == ChannelCorrection::kModeIF)
            setIF(cc, ifRow(20e6, 10e3, [](double) { return 0.0; }), c.fs, c.fs * 0.7);
        else
            setLF(cc, lfRow(10e3, 10e3, 2000, [](double) { return 0.0; }), 10e6, c.fs, c.fs * 0.7);
        std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
        ASSERT_EQ(cc.GetChannel(filter), 0) << c.fs;
        EXPECT_TRUE(filter->IsEnabled());
        EXPECT_EQ(filter->GetFilterDelay(), c.delay) << int(c.mode) << " " << c.fs;
    }
}

// Follows the LF response from the row to a two-sided grid: negative frequencies are the mirrored
// row, and the stretch round 0 Hz is replaced by a fine grid of its own. It also checks that both
// the trace path and the filter path overwrite the caller's tuning offset.
TEST_F(ChannelCorrection300Test, LFResponseRoundZeroHertzAndTuningOffset)
{
    ChannelCorrection cc;
    const Row row = lfRow(20e3, 20e3, 600, [](double f) { return 1.0 + 0.2 * f / 1e6; });
    setLF(cc, row, 10.0037e6, 2e6, 1e6);
    cc.SetTuningOffset(12345.0);  // overwritten by the nearest response point
    cc.SetTraceFrequencies(9e6, 1e5, 21);
    VecReal64 trace;
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);  // builds the LF response only
    ChannelCorrection::State s = cc.GetState();
    EXPECT_EQ(s.designs, 0u);
    // The row point nearest to 10.0037 MHz is 10.00 MHz, at index 499, which leaves 3700 Hz.
    EXPECT_NEAR(s.tuningOffset, 3700.0, 1e-6);
    // The first three row points give way to the 31 fine points. With 600 points, 597 remain on
    // either side and the grid has 2 * 597 + 31 = 1225 entries, the fine part starting at index
    // 597 and 0 Hz at 612.
    const std::size_t rest = row.freqs.GetSize() - 3;
    ASSERT_EQ(s.chFreqs.GetSize(), 2 * rest + 31);
    for (std::size_t i = 0; i < 31; ++i)
        ASSERT_EQ(s.chFreqs[rest + i], -15000.0 + 1000.0 * static_cast<double>(i)) << i;
    // The level at 0 Hz is set 0.5 dB below the first row value: 1.004 - 0.5 = 0.504 dB.
    EXPECT_NEAR(s.chMagnitude[rest + 15], row.values[0] - 0.5, 1e-9);  // 0 Hz
    for (std::size_t i = 0; i < 15; ++i)  // the mirrored points make it even round 0 Hz
        EXPECT_NEAR(s.chMagnitude[rest + i], s.chMagnitude[rest + 30 - i], 1e-9);
    EXPECT_GT(s.chMagnitude[rest + 30], s.chMagnitude[rest + 15]);
    EXPECT_EQ(s.chFreqs[rest + 31], row.freqs[3]);
    EXPECT_EQ(s.chFreqs[rest - 1], -row.freqs[3]);

    // Set to another wrong value, so that the 3700 Hz seen after GetChannel can only have been
    // worked out again on the filter path.
    cc.SetTuningOffset(-999.0);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(cc.GetChannel(filter), 0);  // PrepareLF
    s = cc.GetState();
    EXPECT_EQ(s.designs, 1u);
    EXPECT_NEAR(s.tuningOffset, 3700.0, 1e-6);
    // About -3.0007 dB, negative because it is the correction and not the response itself.
    EXPECT_NEAR(s.lfLevelAtCF, -(1.0 + 0.2 * 10.0037), 1e-3);  // the inverse level at the tuning
}

TEST_F(ChannelCorrection300Test, LowFrequencyCorrectionBelow35MHz)
{
    // Gain table row 0 rises 0.2 dB per MHz; the others are flat.
    VecReal64 gainFreqs;
    gainFreqs.Ramp(10, 10e6, 10e6);
    Numa::MatReal64 gains(4, 10);
    gains.SetZero();
    for (std::size_t k = 0; k < 10; ++k)
        gains(0, k) = 0.2 * gainFreqs[k] / 1e6;
    // The gain table is applied strictly below 35 MHz, or at the boundary too when the gain slope
    // is enabled. The pair at 35.0 MHz pins down both the strict comparison and the override.
    struct Case {
        double cf;
        bool slopeEnabled;
        bool corrected;
    } cases[] = {
        {34.9e6, false, true},
        {35.0e6, false, false},
        {35.0e6, true, true},
        {12e6, false, true},  // the table starts above the lowest offset: extended by its first segment
    };
    for (const Case& c : cases) {
        ChannelCorrection cc;
        Row row = ifRow(10e6, 100e3, [](double) { return 0.0; });
        // Moves the row from kCF to the tuning of the case, for example down by 965.1 MHz for 34.9
        // MHz, leaving the offsets as they were. The row is flat, so any slope found in the
        // response comes from the gain table.
        row.freqs -= kCF - c.cf;
        ASSERT_EQ(
            cc.SetIFResponseData(ChannelCorrection::kModeIF, row.freqs, row.values, c.cf, 0.0, 0, gainFreqs, gains), 0);
        cc.SetTunedCenterFreq(c.cf);
        // The value selects the row of the gain table. Row 0 is the only one that rises, so
        // another choice would give no correction at all.
        cc.SetPreampEnable(0);
        cc.SetGainSlopeEnable(c.slopeEnabled);
        cc.SetGainSlopePointRange(0, 9);
        // No sample rate or bandwidth is set in this test, because the trace correction needs only
        // the response and not a filter design.
        cc.SetTraceFrequencies(-1e6, 1e5, 21);
        VecReal64 trace;
        ASSERT_EQ(cc.GetTraceCorrection(trace), 0) << c.cf;
        const ChannelCorrection::State s = cc.GetState();
        ASSERT_EQ(s.lowFreqCorrection.GetSize(), 101u);
        for (std::size_t k = 0; k < 101; ++k) {
            // The points are 0.1 MHz apart with the centre at index 50, so the correction runs
            // from -1 to +1 dB. At 12 MHz the lowest point is 7 MHz, below the table's first 10
            // MHz: its extension gives 1.4 dB, less 2.4 dB at the centre, again -1 dB.
            const double want = c.corrected ? 0.2 * (static_cast<double>(k) - 50) * 0.1 : 0.0;
            ASSERT_NEAR(s.lowFreqCorrection[k], want, 1e-6) << c.cf << " " << k;
        }
        // The correction enters the response.
        EXPECT_NEAR(s.chMagnitude[100] - s.chMagnitude[0], c.corrected ? 2.0 : 0.0, 1e-3) << c.cf;
    }
}

// The slope plus bow makes the row lopsided, -0.25 dB at -5 MHz and 2.75 dB at +5 MHz, so a
// reversed row cannot be mistaken for a negated one. After the switch, entry 0 must hold 2.75 dB.
TEST_F(ChannelCorrection300Test, LO1SideAloneReversesAndRebuilds)
{
    const Row row = ifRow(10e6, 100e3, [](double off) { return 0.3 * off / 1e6 + 0.05 * std::pow(off / 1e6, 2); });
    ChannelCorrection cc;
    setIF(cc, row, 14e6, 10e6);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(cc.GetChannel(filter), 0);
    const ChannelCorrection::State before = cc.GetState();
    const std::size_t n = row.values.GetSize(), mid = n / 2;
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_NEAR(before.chMagnitude[k], row.values[k] - row.values[mid], 1e-9);

    cc.SetLO1HighSide(1);
    ASSERT_EQ(cc.GetChannel(filter), 0);
    const ChannelCorrection::State after = cc.GetState();
    // The LO1 setter is the only change between the two calls, so one further build and one
    // further design show that this side alone is enough to make the earlier result stale.
    EXPECT_EQ(after.responseBuilds, before.responseBuilds + 1);
    EXPECT_EQ(after.designs, before.designs + 1);
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_NEAR(after.chMagnitude[k], row.values[n - 1 - k] - row.values[mid], 1e-9) << k;
}

TEST_F(ChannelCorrection300Test, ReplayedIFData)
{
    // Magnitudes -3 dB at the middle point (phases in degrees), on IF frequencies.
    VecReal32 freqs, mags, phases;
    // The 41 points run from 26 to 30 MHz, so index 20 is 28 MHz, which becomes offset 0 in the
    // stored response.
    freqs.Ramp(41, 28e6 - 2e6, 0.1e6);
    mags.Resize(41);
    phases.Resize(41);
    for (std::size_t k = 0; k < 41; ++k) {
        mags[k] = -3.0f + 0.05f * (static_cast<float>(k) - 20);
        phases[k] = 2.0f * (static_cast<float>(k) - 20);
    }
    ChannelCorrection cc;
    ASSERT_EQ(cc.SetPlaybackResponse(ChannelCorrection::kModeIF, freqs, mags, phases), 0);
    const ChannelCorrection::State s = cc.GetState();
    EXPECT_TRUE(s.playbackActive);
    EXPECT_NEAR(s.playbackLevelFactor, std::pow(10.0, -3.0 / 20), 1e-12);
    EXPECT_NEAR(s.pbMagnitude[20], 0.0, 1e-12);
    // The last magnitude is -2 dB, 1 dB above the middle, and the stored value is its negative
    // because it is a correction.
    EXPECT_NEAR(s.pbMagnitude[40], -1.0, 1e-6);  // negated, relative to the middle
    // Single precision values near 28 MHz are 2 Hz apart, so a tolerance much tighter than this
    // would test the number format and not the conversion.
    EXPECT_NEAR(s.pbFreqs[20], 0.0, 4.0);  // float frequencies round 28 MHz
    EXPECT_NEAR(s.pbPhase[0], 40.0 * kPi / 180, 1e-6);

    // The replayed correction is used for the filter; the record level carries the factor.
    cc.SetSampleRateAndBandwidth(kIQRate, 3e6);
    cc.SetCorrectionEnabled(true);
    // The 4002 samples give 2000 at the output, of which the check reads the first 1000.
    const VecCplx32 in = tones({{0.0, Cplx64(1.0, 0.0)}}, kIQRate, 3002 + 1000);
    VecCplx32 out;
    ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
    EXPECT_NEAR(dB(std::abs(toneAt(out, 0.0, kIQRate, 0, 1000))), -3.0, 0.05);
    // SetResponseData leaves playback.
    ASSERT_EQ(cc.SetResponseData(ChannelCorrection::kModeIF, VecReal64 {}, VecReal64 {}, 0, 0, 0), 0);
    // The empty rows above are accepted with 0, unlike the malformed rows in
    // BadInputAnswersItsCode, and they end playback all the same.
    EXPECT_FALSE(cc.GetState().playbackActive);
}

// The normalisation is the new measurement less the reference, with the value at the middle point
// then taken off. The first point gives 1.5 - 1.0 - 0.25 = 0.25 and the last 4.0 - 5.0 - 0.25 =
// -1.25.
TEST_F(ChannelCorrection300Test, IFNormalisation)
{
    IFNormCorrection norm;
    const VecReal64 freqs {kCF - 2e6, kCF - 1e6, kCF, kCF + 1e6, kCF + 2e6};
    const VecReal64 reference {1.0, 2.0, 3.0, 4.0, 5.0};
    // Nothing is ready before a reference and an update have been given. The null pointers here
    // and below show that a caller may leave out results it does not want.
    EXPECT_FALSE(norm.GetNormalization(nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(norm.SetReference(freqs, reference, kCF, 250e3, 1), 0);
    ASSERT_EQ(norm.Update(freqs, VecReal64 {1.5, 2.0, 3.25, 4.0, 4.0}, 25.0), 0);
    VecReal64 f, n;
    double cf = 0, offset = 0;
    ASSERT_TRUE(norm.GetNormalization(&f, &n, &cf, &offset, 1));
    EXPECT_EQ(f, (VecReal64 {-2e6, -1e6, 0, 1e6, 2e6}));
    EXPECT_EQ(n, (VecReal64 {0.25, -0.25, 0.0, -0.25, -1.25}));  // minus the middle value 0.25
    EXPECT_EQ(cf, kCF);
    EXPECT_EQ(offset, 250e3);
    ASSERT_TRUE(norm.GetNormalization(nullptr, &n, nullptr, nullptr, 0));  // the other side: reversed
    EXPECT_EQ(n, (VecReal64 {-1.25, -0.25, 0.0, -0.25, 0.25}));
    // Two values for five frequencies are refused, and the normalisation computed earlier must
    // stay intact, which the read below confirms.
    EXPECT_EQ(norm.Update(freqs, VecReal64 {1.0, 2.0}, 25.0), errorParameter);  // kept as it was
    ASSERT_TRUE(norm.GetNormalization(nullptr, &n, nullptr, nullptr, 1));
    EXPECT_EQ(n[0], 0.25);

    // Enabled on a correction, it enters the response.
    ChannelCorrection cc;
    const Row row {freqs, VecReal64(5, 0.0)};
    setIF(cc, row, 10e6, 3e6);
    // The correction goes on reading this object through its address, so the object must stay
    // alive for as long as the correction uses it.
    cc.SetIFNormCorrection(&norm);
    cc.SetIFNormEnable(true);
    // Must come after setIF, which clears the flag. It matches the side given with the reference,
    // so the normalisation is taken unreversed and -1.25 lands on the last point; on the other
    // side 0.25 would stand there.
    cc.SetCenterFreqFlag(1);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(cc.GetChannel(filter), 0);
    EXPECT_NEAR(cc.GetState().chMagnitude[4], -1.25, 1e-9);
}

// --- change detection ----------------------------------------------------------------------

TEST_F(ChannelCorrection300Test, RedesignOnlyWhenAComparedParameterChanges)
{
    ChannelCorrection cc;
    const Row row = ifRow(50e6, 100e3, [](double off) { return 0.05 * off / 1e6; });
    VecReal64 gainFreqs;
    gainFreqs.Ramp(30, 100e6, 100e6);
    Numa::MatReal64 gains(4, 30);
    // The slope differs from row to row, 0.1 dB per 100 MHz in row 0 and 0.3 dB in row 2, so
    // changing the path index really changes the correction.
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t k = 0; k < 30; ++k)
            gains(r, k) = (0.1 + 0.1 * static_cast<double>(r)) * gainFreqs[k] / 1e8;
    ASSERT_EQ(cc.SetIFResponseData(ChannelCorrection::kModeIF, row.freqs, row.values, kCF, 0.0, 0, gainFreqs, gains),
              0);
    IFNormCorrection norm;
    // Only the reference is set, so no normalisation is ready yet. The case that marks an update
    // without one ready depends on this.
    ASSERT_EQ(norm.SetReference(row.freqs, row.values, kCF, 0.0, 0), 0);
    auto external = std::make_shared<ScriptedExternal>();
    external->db = [](double f) { return 1e-8 * (f - kCF); };
    cc.SetExternalCorrection(external);
    cc.SetIFNormCorrection(&norm);
    cc.SetIFNormEnable(true);
    cc.SetGainSlopeEnable(true);
    cc.SetGainSlopePointRange(0, 29);
    cc.SetTunedCenterFreq(kCF);
    cc.SetSampleRateAndBandwidth(kIQRate, kWideBw);
    // The parameters are all in place before the first GetChannel, which is why that call accounts
    // for exactly one design.
    cc.SetCorrectionEnabled(true);

    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(cc.GetChannel(filter), 0);
    std::uint64_t designs = cc.GetState().designs;
    ASSERT_EQ(designs, 1u);

    // The cases build on one another and their order matters. The bandwidth case repeats the 50
    // MHz rate of the case before it so that only the bandwidth changes, and the path index is
    // ignored near the end only because the gain slope has just been switched off.
    struct Case {
        const char* name;
        std::function<void()> change;
        bool redesign;
    } cases[] = {
        {"nothing", [] {}, false},
        {"same values again",
         [&] {
             cc.SetTunedCenterFreq(kCF);
             cc.SetTuningOffset(0.0);
             cc.SetSampleRateAndBandwidth(kIQRate, kWideBw);
             cc.SetPreampEnable(0);
             cc.SetCenterFreqFlag(0);
         },
         false},
        {"sample rate", [&] { cc.SetSampleRateAndBandwidth(50e6, kWideBw); }, true},
        {"bandwidth", [&] { cc.SetSampleRateAndBandwidth(50e6, 30e6); }, true},
        {"centre frequency", [&] { cc.SetTunedCenterFreq(kCF + 1e6); }, true},
        {"tuning offset", [&] { cc.SetTuningOffset(250e3); }, true},
        {"LO1 side", [&] { cc.SetCenterFreqFlag(1); }, true},
        {"path index", [&] { cc.SetPreampEnable(2); }, true},
        {"external tables changed", [&] { cc.InvalidateExternalCorrection(); }, true},
        {"external correction replaced", [&] { cc.SetExternalCorrection(std::make_shared<ScriptedExternal>()); }, true},
        {"IF normalisation marked without one ready", [&] { cc.MarkIFNormUpdated(); }, false},
        {"IF normalisation updated",
         [&] {
             // Adding the same 0.1 dB everywhere cancels when the middle value is taken off, so
             // the normalisation is flat before and after. A redesign is still expected, which
             // means the update itself triggers it and not a comparison of the values.
             ASSERT_EQ(norm.Update(row.freqs, row.values + 0.1, 0.0), 0);
             cc.MarkIFNormUpdated();
         },
         true},
        {"gain slope switched off", [&] { cc.SetGainSlopeEnable(false); }, true},
        {"path index without slope", [&] { cc.SetPreampEnable(3); }, false},
        {"IF normalisation switched off", [&] { cc.SetIFNormEnable(false); }, true},
    };
    for (const Case& c : cases) {
        c.change();
        ASSERT_EQ(cc.GetChannel(filter), 0) << c.name;
        const std::uint64_t now = cc.GetState().designs;
        EXPECT_EQ(now, designs + (c.redesign ? 1 : 0)) << c.name;
        // Taking over the actual count, even after a failed expectation, keeps one wrong case from
        // making the later ones fail too.
        designs = now;
        ASSERT_EQ(cc.GetChannel(filter), 0) << c.name;  // asked again: nothing to do
        VecCplx32 out;
        // The IQ path must reuse the design made for GetChannel. The 2018 input samples are enough
        // to run the filter and leave 16 at the output.
        ASSERT_EQ(cc.ApplyToIQ(out, VecCplx32(2002 + 16, Cplx32(1, 0))), 0) << c.name;
        EXPECT_EQ(cc.GetState().designs, designs) << c.name;
    }
}

// --- bad input -----------------------------------------------------------------------------

TEST_F(ChannelCorrection300Test, BadInputAnswersItsCode)
{
    const Row flat = ifRow(50e6, 100e3, [](double) { return 0.0; });
    VecCplx32 out;
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;

    // An input shorter than the filter length: an empty output and 302.
    ChannelCorrection shortIn;
    setIF(shortIn, flat, kIQRate, kWideBw);
    // Filled beforehand, so that the empty result proves the output was cleared and not simply
    // left alone.
    out = VecCplx32(5, Cplx32(1, 1));
    EXPECT_EQ(shortIn.ApplyToIQ(out, VecCplx32(2001, Cplx32(1, 0))), errorParameter);
    EXPECT_TRUE(out.IsEmpty());
    // Exactly 2002 samples is the shortest input accepted. It succeeds with an empty output, so
    // callers have to tell this case from the failure by the code and not by the size.
    EXPECT_EQ(shortIn.ApplyToIQ(out, VecCplx32(2002, Cplx32(1, 0))), 0);
    EXPECT_TRUE(out.IsEmpty());

    // No external correction object, or one that fails: flat.
    ChannelCorrection noExternal;
    setIF(noExternal, flat, kIQRate, kWideBw);
    noExternal.SetTunedCenterFreq(2e9);
    EXPECT_EQ(noExternal.GetChannel(filter), 0);
    EXPECT_EQ(noExternal.GetState().extResponseFactorAtCF, 1.0);
    auto failing = std::make_shared<ScriptedExternal>();
    // The object writes 6 dB and reports an error. Had the value been used, the factor would be
    // far from 1.0, about 2 as an amplitude ratio.
    failing->db = [](double) { return 6.0; };
    failing->status = errorParameter;
    noExternal.SetExternalCorrection(failing);
    EXPECT_EQ(noExternal.GetChannel(filter), 0);
    EXPECT_EQ(noExternal.GetState().extResponseFactorAtCF, 1.0);

    // An IF normalisation of another length: skipped and logged once.
    IFNormCorrection shortNorm;
    const VecReal64 five {kCF - 2e6, kCF - 1e6, kCF, kCF + 1e6, kCF + 2e6};
    ASSERT_EQ(shortNorm.SetReference(five, VecReal64(5, 0.0), kCF, 0, 0), 0);
    // The 3 dB at one point would show in the response if any of this normalisation were applied.
    ASSERT_EQ(shortNorm.Update(five, VecReal64 {3, 0, 0, 0, 0}, 0), 0);
    ChannelCorrection mismatch;
    setIF(mismatch, flat, kIQRate, kWideBw);
    mismatch.SetIFNormCorrection(&shortNorm);
    mismatch.SetIFNormEnable(true);
    ASSERT_EQ(mismatch.GetChannel(filter), 0);
    // Changing the side forces a second build, so the mismatch is met twice while the log must
    // still hold a single line for it.
    mismatch.SetCenterFreqFlag(1);
    ASSERT_EQ(mismatch.GetChannel(filter), 0);
    EXPECT_EQ(mismatch.GetState().responseBuilds, 2u);
    EXPECT_EQ(mismatch.GetState().chMagnitude, VecReal64(flat.values.GetSize(), 0.0));
    EXPECT_EQ(logLines("IF normalisation of 5 points for a response row of 501"), 1);

    // An LF row of fewer than three points, and malformed rows: transparent, 302.
    const VecReal64 nan {0.0, std::nan(""), 1.0};
    // Each refused row must leave the correction without data, so later calls succeed and pass the
    // record through unchanged instead of using part of the row.
    struct Case {
        const char* name;
        std::uint8_t mode;
        VecReal64 freqs, values;
    } cases[] = {
        {"LF two points", ChannelCorrection::kModeLF, {1e6, 2e6}, {0, 0}},
        {"lengths differ", ChannelCorrection::kModeIF, {kCF - 1e6, kCF, kCF + 1e6}, {0, 0}},
        {"not increasing", ChannelCorrection::kModeIF, {kCF, kCF - 1e6, kCF + 1e6}, {0, 0, 0}},
        {"value not finite", ChannelCorrection::kModeIF, {kCF - 1e6, kCF, kCF + 1e6}, nan},
        {"one point", ChannelCorrection::kModeIF, {kCF}, {0}},
        {"LF at 0 Hz", ChannelCorrection::kModeLF, {0.0, 1e6, 2e6, 3e6}, {0, 0, 0, 0}},
    };
    // Longer than the 2002 samples the filter takes, so the unchanged copy is due to the refused
    // row and not to a short input.
    const VecCplx32 in(3000, Cplx32(0.5f, -0.5f));
    for (const Case& c : cases) {
        ChannelCorrection cc;
        EXPECT_EQ(cc.SetResponseData(c.mode, c.freqs, c.values, kCF, 0, 0), errorParameter) << c.name;
        cc.SetTunedCenterFreq(kCF);
        cc.SetSampleRateAndBandwidth(kIQRate, kWideBw);
        cc.SetCorrectionEnabled(true);
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0) << c.name;
        EXPECT_EQ(out, in) << c.name;
        ASSERT_EQ(cc.GetChannel(filter), 0) << c.name;
        EXPECT_FALSE(filter->IsEnabled()) << c.name;
    }

    // A bandwidth at or beyond the sample rate: the design band is the whole grid.
    for (double bw : {1e6, 1.5e6}) {
        ChannelCorrection wide;
        setIF(wide, ifRow(10e6, 10e3, [](double off) { return 0.1 * off / 1e6; }), 1e6, bw);
        ASSERT_EQ(wide.ApplyToIQ(out, VecCplx32(2002 + 100, Cplx32(1, 0))), 0) << bw;
        EXPECT_EQ(out.GetSize(), 100u);
        const ChannelCorrection::State s = wide.GetState();
        // An odd count gives the filter a middle tap and hence a delay of whole samples, which
        // must also hold when the band fills the whole grid.
        ASSERT_EQ(s.taps.GetSize() % 2, 1u);
        for (const Cplx64& t : s.taps)
            ASSERT_TRUE(std::isfinite(t.real()) && std::isfinite(t.imag()));
    }

    // Data without a sample rate, and replayed data that do not fit together.
    ChannelCorrection noRate;
    // The 40 MHz bandwidth calls for a filter, but no design is possible at a rate of 0, so both
    // paths answer with an error instead of passing the record through.
    setIF(noRate, flat, 0.0, kWideBw);
    EXPECT_EQ(noRate.ApplyToIQ(out, in), errorParameter);
    EXPECT_EQ(noRate.GetChannel(filter), errorParameter);
    // Three frequencies with only two magnitudes. Playback must stay off after the refusal, so it
    // is switched on only once the data have been accepted.
    EXPECT_EQ(noRate.SetPlaybackResponse(0, VecReal32 {1, 2, 3}, VecReal32 {0, 0}, VecReal32 {0, 0, 0}),
              errorParameter);
    EXPECT_FALSE(noRate.GetState().playbackActive);
}

TEST_F(ChannelCorrection300Test, TraceCorrectionAndReportedResponse)
{
    const auto resp = [](double off) { return 0.1 * off / 1e6; };
    ChannelCorrection cc;
    setIF(cc, ifRow(20e6, 100e3, resp), 14e6, 10e6);
    cc.SetExternalGain(3.0);
    cc.SetTraceFrequencies(-5e6, 1e6, 11);
    VecReal64 trace;
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    ASSERT_EQ(trace.GetSize(), 11u);
    // The trace correction is a power ratio per point: 10 log10 of it is the dB it adds.
    const double gain = std::pow(10.0, -3.0 / 10);  // the external gain, as a power ratio
    for (std::size_t k = 0; k < 11; ++k) {
        const double f = -5e6 + 1e6 * static_cast<double>(k);
        // At +5 MHz the response is 0.5 dB, so the trace value is about 0.501 * 0.891 = 0.447: the
        // external gain of 3 dB and the correction both lower the power.
        EXPECT_NEAR(10 * std::log10(trace[k] / gain), -(resp(f) - resp(0)), 1e-6) << k;
    }
    // The build counter shows that the result is kept: asking again, or setting an identical grid,
    // must not raise it, while a new grid or a new gain does so once.
    EXPECT_EQ(cc.GetState().traceBuilds, 1u);
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    EXPECT_EQ(cc.GetState().traceBuilds, 1u);
    cc.SetTraceFrequencies(-5e6, 1e6, 11);  // the same grid again
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    EXPECT_EQ(cc.GetState().traceBuilds, 1u);
    cc.SetTraceFrequencies(-4e6, 1e6, 9);
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    EXPECT_EQ(cc.GetState().traceBuilds, 2u);
    // A new external gain reaches the next trace correction, nothing else changed.
    cc.SetExternalGain(-7.0);
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    EXPECT_EQ(cc.GetState().traceBuilds, 3u);
    // The grid now has nine points from -4 MHz, so index 4 is the centre, where the response
    // correction is 0 dB. A gain of -7 dB is compensated by +7 dB, a power ratio of about 5.
    EXPECT_NEAR(10 * std::log10(trace[4]), 7.0, 1e-9);  // the centre point: the gain alone
    cc.SetExternalGain(3.0);
    cc.SetCorrectionEnabled(false);
    ASSERT_EQ(cc.GetTraceCorrection(trace), 0);
    // With the correction off, the external gain of 3 dB is left out as well, and the size still
    // follows the nine-point grid.
    EXPECT_EQ(trace, VecReal64(9, 1.0));

    // The reported response: on IF frequencies, negated, with the external gain.
    VecReal32 f, m, p;
    // The response is still reported although the correction has just been switched off.
    ASSERT_EQ(cc.GetChannelResponse(f, m, p), 0);
    ASSERT_EQ(f.GetSize(), 201u);
    EXPECT_NEAR(f[100], 28e6, 1.0);
    EXPECT_NEAR(m[100], -3.0, 1e-4);
    // The response rises by 2 dB from -10 to +10 MHz, so the negated report falls by 2 dB. The
    // external gain cancels in the difference.
    EXPECT_NEAR(m[200] - m[0], -2.0, 1e-3);
    for (float v : p)
        ASSERT_TRUE(std::isfinite(v));

    // LF mode reports without disturbing the correction's own state.
    ChannelCorrection lf;
    setLF(lf, lfRow(100e3, 100e3, 100, [](double fr) { return 2.0 + 0.1 * fr / 1e6; }), 5e6, 2e6, 1e6);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    ASSERT_EQ(lf.GetChannel(filter), 0);
    const ChannelCorrection::State before = lf.GetState();
    ASSERT_EQ(lf.GetChannelResponse(f, m, p), 0);
    EXPECT_EQ(f.GetSize(), before.chFreqs.GetSize());
    // Reading the response must have no side effect on what the filter was designed from, or a
    // later trace or design would start from altered data.
    EXPECT_EQ(lf.GetState().chMagnitude, before.chMagnitude);
}

}  // namespace
