#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "numa/DigitalSource.hpp"
#include "numa/IQOut.hpp"

using namespace Numa;

namespace {
constexpr double kFs = 112e6;
constexpr double kIF = 28e6;

DigitalSource makeSource(double bw, double ifFreq = kIF)
{
    DigitalSource s;
    s.SetSource(ifFreq, 2 * bw, kFs);
    s.SetParameters(0.0, bw);
    return s;
}

VecReal32 tone(std::size_t n, double f, double amp, double phase)
{
    VecReal32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = static_cast<float>(amp * std::cos(2 * M_PI * f * k / kFs + phase));
    return x;
}
}  // namespace

TEST(NumaDigitalSource, SampleRatesOfTheIqBandwidths)
{
    const struct {
        double bw, rate;
    } table[] = {
        {40e6, 56e6}, {20e6, 28e6}, {10e6, 14e6}, {5e6, 7e6}, {25e6, 112e6 / 3}, {1e6, 1.4e6}, {100e3, 140e3},
    };
    for (const auto& row : table) {
        const DigitalSource s = makeSource(row.bw);
        EXPECT_NEAR(s.GetSampFreq(), row.rate, 1e-6) << row.bw;
        EXPECT_EQ(std::llround(kFs / s.GetSampFreq()), static_cast<long long>(s.GetDecimation()));
        EXPECT_GE(s.GetSampFreq(), 1.4 * row.bw * (1 - 1e-12));
    }
}

TEST(NumaDigitalSource, DemandAndOutputLengthAreInverse)
{
    for (double bw : {40e6, 5e6, 100e3}) {
        const DigitalSource s = makeSource(bw);
        const auto d = static_cast<std::int64_t>(s.GetDecimation());
        for (std::int64_t n : {1, 2, 1024, 12345}) {
            const std::int64_t need = s.GetRequiredOrigDataLen(n);
            EXPECT_EQ(need, n * d + 2 * s.GetPreChargeTime());
            EXPECT_EQ(s.GetOutputLength(need), n);
            EXPECT_EQ(s.GetOutputLength(need - d + 1), n);  // the true minimum
            EXPECT_EQ(s.GetOutputLength(need - d), n - 1);
        }
        // Record planning: the demand of (lead + record) minus that of the lead is the record in ADC samples.
        EXPECT_EQ(s.GetRequiredOrigDataLen(100 + 1024) - s.GetRequiredOrigDataLen(100), 1024 * d);
        EXPECT_EQ(s.GetRequiredOrigDataLen(0), 2 * s.GetPreChargeTime());
        EXPECT_EQ(s.GetRequiredOrigDataLen(-1), 0);
    }
}

struct ToneCase {
    double bw;
    double offsetFraction;  // of half the bandwidth
};

class NumaDigitalSourceTone : public ::testing::TestWithParam<ToneCase> {};

// A tone at IF + f comes out as A e^{j(2 pi f t + phi)} with t the ADC sample on which
// each output is centred: right frequency, level and phase at every bandwidth.
TEST_P(NumaDigitalSourceTone, ToneLandsAtItsBasebandFrequencyAndLevel)
{
    const ToneCase c = GetParam();
    const DigitalSource s = makeSource(c.bw);
    const double f = c.offsetFraction * c.bw / 2, amp = 0.5, phi = 0.4;
    const std::int64_t n = 1024;
    const VecReal32 in = tone(static_cast<std::size_t>(s.GetRequiredOrigDataLen(n)), kIF + f, amp, phi);
    VecCplx32 out;
    s.Apply(out, in);
    ASSERT_EQ(static_cast<std::int64_t>(out.GetSize()), n);
    double worst = 0, meanMag = 0;
    const double d = static_cast<double>(s.GetDecimation());
    for (std::int64_t m = 0; m < n; ++m) {
        const double t = static_cast<double>(s.GetPreChargeTime()) + m * d;
        const std::complex<double> want = std::polar(amp, 2 * M_PI * f * t / kFs + phi);
        const std::complex<double> got(out[m].real(), out[m].imag());
        worst = std::max(worst, std::abs(got - want));
        meanMag += std::abs(got) / n;
    }
    EXPECT_LT(worst, 2e-3 * amp) << "bandwidth " << c.bw;
    EXPECT_NEAR(20 * std::log10(meanMag / amp), 0.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Bandwidths, NumaDigitalSourceTone,
                         ::testing::Values(ToneCase {40e6, 0.9}, ToneCase {40e6, -0.5}, ToneCase {20e6, 0.3},
                                           ToneCase {10e6, -0.95}, ToneCase {5e6, 0.6}, ToneCase {25e6, 0.8},
                                           ToneCase {1e6, -0.2}, ToneCase {100e3, 0.7}),
                         [](const auto& info) {
                             const ToneCase& c = info.param;
                             return "Bw" + std::to_string(static_cast<long>(c.bw / 1e3)) + "kHz_" +
                                 (c.offsetFraction < 0 ? "minus" : "plus") +
                                 std::to_string(static_cast<int>(std::fabs(c.offsetFraction) * 100));
                         });

// Signals that would fold into the band after decimation are 80 dB down (a tone at
// IF + fout - bw/4 lands on -bw/4 if it is not removed).
TEST(NumaDigitalSource, AliasesAreSuppressed)
{
    for (double bw : {10e6, 1e6}) {
        const DigitalSource s = makeSource(bw);
        const double fout = s.GetSampFreq();
        const std::int64_t n = 512;
        const VecReal32 in =
            tone(static_cast<std::size_t>(s.GetRequiredOrigDataLen(n)), kIF + fout - 0.25 * bw, 1.0, 0);
        VecCplx32 out;
        s.Apply(out, in);
        double peak = 0;
        for (const auto& v : out)
            peak = std::max(peak, static_cast<double>(std::abs(v)));
        EXPECT_LT(20 * std::log10(peak), -78.0) << bw;
    }
}

TEST(NumaDigitalSource, OffsetNormaliseInt16AndMisuse)
{
    DigitalSource s;
    EXPECT_THROW(s.SetParameters(0.0, 1e6), NumaException);
    VecCplx32 out;
    EXPECT_THROW(s.Apply(out, VecReal32(100)), NumaException);
    EXPECT_THROW(s.SetSource(60e6, 1e6, kFs), NumaException);
    s.SetSource(kIF, 10e6, kFs);
    EXPECT_THROW(s.SetParameters(0.0, 90e6), NumaException);
    // The output centre may sit off the IF: a tone at IF + 1 MHz with a +1 MHz offset is at 0 Hz.
    s.SetParameters(1e6, 5e6);
    VecInt16 raw(static_cast<std::size_t>(s.GetRequiredOrigDataLen(64)));
    for (std::size_t k = 0; k < raw.GetSize(); ++k)
        raw[k] = static_cast<std::int16_t>(std::lround(16000 * std::cos(2 * M_PI * 29e6 * k / kFs)));
    s.Apply(out, raw, 1.0f / 32000);
    ASSERT_EQ(out.GetSize(), 64u);
    for (const auto& v : out) {
        EXPECT_NEAR(std::abs(v), 0.5, 2e-3);
        EXPECT_NEAR(std::arg(v), 2 * M_PI * 29e6 * 0 / kFs, 3e-3);  // phase 0: mixer and tone share n = 0
    }
    VecCplx32 half;
    s.Apply(half, raw, 1.0f / 32000, false);
    EXPECT_NEAR(std::abs(half[10]), 0.25, 1e-3);
    // A record too short for one output gives none.
    s.Apply(out, VecReal32(10));
    EXPECT_EQ(out.GetSize(), 0u);
}

// One source re-set between records and one workspace kept across them give, record for
// record, exactly what a freshly set-up source with fresh buffers gives: the kept design
// and buffers carry nothing from one set-up or record into the next.
TEST(NumaDigitalSource, KeptSourceAndWorkspaceMatchFreshOnes)
{
    const struct {
        double ifFreq, offset, bw;
        std::size_t samples;
        bool normalise;
        double phase;
        double fs = kFs;
    } records[] = {
        // A first set-up; a record of several processing pieces; one set-up twice in a
        // row; another IF; the first set-up again; a record too short for an output; the
        // same set-up at another rate.
        {kIF, 0.0, 5e6, 20000, true, 0.0}, {kIF, 0.0, 40e6, 50000, true, 0.0}, {kIF, 1e6, 5e6, 3000, false, 0.3},
        {kIF, 1e6, 5e6, 3000, true, 0.0},  {20e6, 1e6, 5e6, 9000, true, 1.1},  {kIF, 0.0, 1e6, 12000, true, 0.0},
        {kIF, 0.0, 5e6, 20000, true, 0.0}, {kIF, 0.0, 5e6, 40, true, 0.0},     {kIF, 0.0, 5e6, 20000, true, 0.0, 80e6},
    };
    DigitalSource kept;
    DigitalSource::Workspace work;
    std::uint32_t seed = 11;
    for (const auto& r : records) {
        VecReal32 in(r.samples);
        for (float& v : in) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<std::int32_t>(seed >> 16) - 32768) / 32768.0f;
        }
        kept.SetSource(r.ifFreq, 2 * r.bw, r.fs);
        kept.SetParameters(r.offset, r.bw);
        DigitalSource fresh;
        fresh.SetSource(r.ifFreq, 2 * r.bw, r.fs);
        fresh.SetParameters(r.offset, r.bw);
        VecCplx32 got, want;
        kept.Apply(got, in, work, r.normalise, r.phase);
        fresh.Apply(want, in, r.normalise, r.phase);
        ASSERT_EQ(got.GetSize(), want.GetSize()) << r.bw << " " << r.samples;
        EXPECT_EQ(kept.GetPreChargeTime(), fresh.GetPreChargeTime());
        for (std::size_t k = 0; k < got.GetSize(); ++k)
            ASSERT_EQ(got[k], want[k]) << r.bw << " " << r.samples << " sample " << k;
    }
    // A moved-from workspace still serves.
    DigitalSource::Workspace taken = std::move(work);
    VecCplx32 a, b;
    kept.Apply(a, VecReal32(5000, 0.25f), work);
    kept.Apply(b, VecReal32(5000, 0.25f), taken);
    ASSERT_EQ(a.GetSize(), b.GetSize());
    for (std::size_t k = 0; k < a.GetSize(); ++k)
        ASSERT_EQ(a[k], b[k]);
}

// A record fed in pieces of any size, through Feed or written straight into the input space,
// gives what the whole record gives (the mixer re-seeds where the pieces fall, so within
// float rounding); a smaller output takes only its first outputs and leaves the rest alone.
TEST(NumaDigitalSource, RecordFedInPiecesMatchesTheWholeRecord)
{
    const struct {
        double bw;
        std::size_t samples, piece;
        bool inputSpace;
    } cases[] = {
        {40e6, 50000, 1, false},    {40e6, 50000, 3, true},     {5e6, 200000, 1000, false},
        {5e6, 200000, 65424, true}, {20e3, 300000, 8178, true}, {1e6, 90000, 90000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bw << " Hz in pieces of " << c.piece);
        const DigitalSource ds = makeSource(c.bw);
        VecReal32 in = tone(c.samples, kIF + c.bw / 5, 0.5, 0.7);
        std::uint32_t seed = 5;
        for (float& v : in) {
            seed = seed * 1664525u + 1013904223u;
            v += static_cast<float>(static_cast<std::int32_t>(seed >> 16) - 32768) / 65536.0f;
        }
        VecCplx32 whole;
        ds.Apply(whole, in);
        ASSERT_GT(whole.GetSize(), 4u);
        // The record in the case's pieces into out; how many outputs were written.
        const auto stream = [&](const IQOut& out, std::size_t capacity) {
            DigitalSource::Workspace work;
            ds.Begin(work, out, capacity);
            for (std::size_t k = 0; k < in.GetSize(); k += c.piece) {
                const std::size_t m = std::min(c.piece, in.GetSize() - k);
                if (c.inputSpace) {
                    std::copy_n(in.GetPtr() + k, m, ds.InputSpace(work, m));
                    ds.Process(work);
                } else {
                    ds.Feed(work, in.GetPtr() + k, m);
                }
            }
            return DigitalSource::Written(work);
        };
        for (std::size_t capacity : {whole.GetSize(), whole.GetSize() / 3}) {
            std::vector<Cplx32> got(whole.GetSize() + 1, Cplx32(7.0f, 7.0f));
            ASSERT_EQ(stream(IQOut(got.data()), capacity), capacity);
            for (std::size_t k = 0; k < capacity; ++k)
                ASSERT_LT(std::abs(got[k] - whole[k]), 1e-5f) << "sample " << k;
            for (std::size_t k = capacity; k < got.size(); ++k)
                ASSERT_EQ(got[k], Cplx32(7.0f, 7.0f)) << "beyond the output, sample " << k;
            // Into separate I and Q arrays: the same samples bit for bit, nothing beyond.
            std::vector<float> i(got.size(), 7.0f), q(got.size(), 7.0f);
            ASSERT_EQ(stream(IQOut(i.data(), q.data()), capacity), capacity);
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(i[k], got[k].real()) << "sample " << k;
                ASSERT_EQ(q[k], got[k].imag()) << "sample " << k;
            }
        }
    }
}
