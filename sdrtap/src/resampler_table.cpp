// The plug-in's resampler chains and their tap sets.
//
// Only the 36/5 interpolation set is known tap by tap; the others are designed here from
// the figures we have of them: tap count, peak tap, the DC gain they were scaled to and,
// for two sets, the value of the first tap.
//
// Method: Kaiser-windowed sinc low-pass filters, symmetric, T taps.
//   h[n] = w_beta[n] * 2 fc sinc(2 fc (n - (T-1)/2))
// - fc (cycles per sample at the stage's interpolated rate) is solved by bisection so that
//   the peak tap, relative to the sum of the taps, equals the known peak relative to the
//   known sum (peak / (dcGain * L)); that ratio grows monotonically with fc.
// - beta is 5 unless the first tap is known; then it is solved by bisection (outer loop)
//   so that first tap / peak matches as well.
// - Every set is then scaled to sum L, so every stage, and so every chain, passes DC at
//   exactly unity. (Two of the old chains were left at one ninth.)
#include "resampler.hpp"

#include <cmath>
#include <numbers>
#include <algorithm>
#include <numeric>

namespace kvx::sdrtap {

namespace {

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::vector<double> kaiserSinc(uint32_t T, double fc, double beta) {
    std::vector<double> h(T);
    const double mid = (T - 1) / 2.0;
    const double i0b = besselI0(beta);
    for (uint32_t n = 0; n < T; ++n) {
        const double t = n - mid;
        const double x = 2.0 * fc * t;
        const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = T > 1 ? (2.0 * n / (T - 1) - 1.0) : 0.0;
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        h[n] = w * 2.0 * fc * sinc;
    }
    return h;
}

double peakOverSum(const std::vector<double>& h) {
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    double peak = h[0];
    for (double v : h) peak = std::max(peak, v);
    return peak / sum;
}

// fc for which peak / sum equals `ratio`, at a given beta.
double solveCutoff(uint32_t T, double beta, double ratio) {
    double lo = 1e-4, hi = 0.5;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (peakOverSum(kaiserSinc(T, mid, beta)) < ratio) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}

struct Figures {
    uint32_t T;
    uint32_t L;
    double peak;      // largest tap as known
    double dcGain;    // sum of the known taps divided by L
    double firstTap;  // 0 when not known
};

std::vector<float> design(const Figures& f) {
    const double ratio = f.peak / (f.dcGain * f.L);
    double beta = 5.0;
    if (f.firstTap > 0.0) {
        // A larger beta tapers the edges more: first/peak falls as beta rises.
        const double edge = f.firstTap / f.peak;
        double lo = 0.0, hi = 20.0;
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            const std::vector<double> h = kaiserSinc(f.T, solveCutoff(f.T, mid, ratio), mid);
            const double peak = *std::max_element(h.begin(), h.end());
            if (h[0] / peak > edge) lo = mid;
            else hi = mid;
        }
        beta = 0.5 * (lo + hi);
    }
    std::vector<double> h = kaiserSinc(f.T, solveCutoff(f.T, beta, ratio), beta);
    const double scale = f.L / std::accumulate(h.begin(), h.end(), 0.0);
    std::vector<float> out(f.T);
    for (uint32_t i = 0; i < f.T; ++i) out[i] = static_cast<float>(h[i] * scale);
    return out;
}

// The 36/5 set, from its centre outwards; scaled to sum 36.
std::vector<float> interp36() {
    const double half[9] = {7.30167246, 6.61169767, 4.84216738, 2.71366787, 0.956452549,
                            -0.0468421616, -0.349334329, -0.262900531, -0.100121759};
    std::vector<double> h(17);
    for (int i = 0; i < 9; ++i) h[8 + i] = h[8 - i] = half[i];
    const double scale = 36.0 / std::accumulate(h.begin(), h.end(), 0.0);
    std::vector<float> out(17);
    for (int i = 0; i < 17; ++i) out[i] = static_cast<float>(h[i] * scale);
    return out;
}

struct TapSets {
    std::vector<float> up9by4 = design({38, 9, 0.133222222, 0.111, 0.0011224281});
    std::vector<float> up36by5 = interp36();
    std::vector<float> down5of39 = design({39, 1, 0.115621932, 0.999, 0.0});
    std::vector<float> up4by5a = design({22, 4, 0.976768374, 0.999, 0.0});
    std::vector<float> up4by5b = design({24, 4, 1.01061761, 1.001, 0.0});
    std::vector<float> up9by5 = design({20, 9, 2.02856803, 0.999, 0.0});
    std::vector<float> up9by20 = design({78, 9, 0.0578260347, 0.111, 0.000710756402});
    std::vector<float> down5of22 = quarter(up4by5a);

    static std::vector<float> quarter(const std::vector<float>& v) {
        std::vector<float> out(v);
        for (float& x : out) x /= 4.0f;
        return out;
    }
};

}  // namespace

const std::vector<ResamplerTableEntry>& resamplerTable() {
    static const TapSets taps;
    static const std::vector<ResamplerTableEntry> table = {
        {128000, 128000, 288000, {{9, 4, &taps.up9by4}}},
        {200000, 200000, 288000, {{36, 5, &taps.up36by5}, {1, 5, &taps.down5of39}}},
        {250000, 250000, 288000, {{4, 5, &taps.up4by5a}, {4, 5, &taps.up4by5b}, {9, 5, &taps.up9by5}}},
        {640000, 640000, 288000, {{9, 20, &taps.up9by20}}},
        {1000000, 1000000, 288000, {{1, 5, &taps.down5of22}, {4, 5, &taps.up4by5b}, {9, 5, &taps.up9by5}}},
    };
    return table;
}

}  // namespace kvx::sdrtap
