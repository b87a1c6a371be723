// The plug-in's resampler chains and their tap sets.
//
// The host uses the middle 75 kHz of the 288000 S/s output (the channel, +-37.5 kHz).
// Every stage is a Kaiser-windowed sinc low-pass, symmetric, scaled to sum L so that it
// passes DC at exactly unity (and so does every chain), designed for:
// - a passband reaching the channel edge (37.5 kHz), flat to well within 0.1 dB;
// - a stopband, at least 70 dB down, starting where images or aliases could reach the
//   channel at the end of the chain: the stage's input rate less 37.5 kHz (the first image
//   of an in-channel tone) for interpolating stages, the stage's output rate less 37.5 kHz
//   (the first band that folds into the channel) for decimating ones, whichever is lower.
//   The first stage of the 200000 S/s chain is the exception: the decimator behind it
//   removes everything from 162.5 kHz up at its input rate, so that stage only has to
//   clear the bands that fold onto the decimator's passband (multiples of 1.44 MHz).
// Tap counts follow Kaiser's estimate and are rounded up to a multiple of L, which costs
// nothing in a polyphase stage.
#include "resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace kvx::sdrtap {

namespace {

constexpr double kChannelEdge = 37500.0;
constexpr double kStopDb = 72.0;

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// A low-pass at `rate` (the stage's interpolated rate) with the given band edges, scaled to sum L.
std::vector<float> lowPass(uint32_t L, double rate, double passEdge, double stopEdge)
{
    const double transition = (stopEdge - passEdge) / rate;  // cycles per sample
    const double beta = 0.1102 * (kStopDb - 8.7);
    uint32_t T = static_cast<uint32_t>(std::ceil((kStopDb - 7.95) / (14.36 * transition))) + 1;
    T = (T + L - 1) / L * L;
    const double fc = 0.5 * (passEdge + stopEdge) / rate;
    const double mid = (T - 1) / 2.0;
    const double i0b = besselI0(beta);
    std::vector<double> h(T);
    for (uint32_t n = 0; n < T; ++n) {
        const double t = n - mid;
        const double x = 2.0 * fc * t;
        const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = T > 1 ? (2.0 * n / (T - 1) - 1.0) : 0.0;
        h[n] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b * 2.0 * fc * sinc;
    }
    const double scale = L / std::accumulate(h.begin(), h.end(), 0.0);
    std::vector<float> out(T);
    for (uint32_t i = 0; i < T; ++i)
        out[i] = static_cast<float>(h[i] * scale);
    // Rounding to float must not break the symmetry the decimator relies on.
    for (uint32_t i = 0; i < T / 2; ++i)
        out[T - 1 - i] = out[i];
    return out;
}

// Band edges of an L/M stage from `inRate`.
std::vector<float> stageTaps(uint32_t L, uint32_t M, double inRate)
{
    const double outRate = inRate * L / M;
    return lowPass(L, inRate * L, kChannelEdge, std::min(inRate, outRate) - kChannelEdge);
}

struct TapSets {
    std::vector<float> up9by4 = stageTaps(9, 4, 128000);
    // At 7.2 MS/s: clear of 1.44 MHz - 37.5 kHz with ample room, at two taps per phase.
    std::vector<float> up36by5 = lowPass(36, 7.2e6, kChannelEdge, 0.5e6);
    std::vector<float> down5at1440k = lowPass(1, 1.44e6, kChannelEdge, 200000 - kChannelEdge);
    std::vector<float> up4by5a = stageTaps(4, 5, 250000);
    std::vector<float> up4by5b = stageTaps(4, 5, 200000);
    std::vector<float> up9by5 = stageTaps(9, 5, 160000);
    std::vector<float> up9by20 = stageTaps(9, 20, 640000);
    // The 1 MS/s decimator works at the same rate and band edges as the first 4/5 stage.
    std::vector<float> down5at1M = quarter(up4by5a);

    static std::vector<float> quarter(const std::vector<float>& v)
    {
        std::vector<float> out(v);
        for (float& x : out)
            x /= 4.0f;
        return out;
    }
};

}  // namespace

const std::vector<ResamplerTableEntry>& resamplerTable()
{
    static const TapSets taps;
    static const std::vector<ResamplerTableEntry> table = {
        {128000, 128000, 288000, {{9, 4, &taps.up9by4}}},
        {200000, 200000, 288000, {{36, 5, &taps.up36by5}, {1, 5, &taps.down5at1440k}}},
        {250000, 250000, 288000, {{4, 5, &taps.up4by5a}, {4, 5, &taps.up4by5b}, {9, 5, &taps.up9by5}}},
        {640000, 640000, 288000, {{9, 20, &taps.up9by20}}},
        {1000000, 1000000, 288000, {{1, 5, &taps.down5at1M}, {4, 5, &taps.up4by5b}, {9, 5, &taps.up9by5}}},
    };
    return table;
}

}  // namespace kvx::sdrtap
