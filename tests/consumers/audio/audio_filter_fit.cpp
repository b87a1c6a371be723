// Fits the design parameters of the audio engine's filter tables: for each table, the
// Kaiser-windowed sinc cut-off and beta whose magnitude response first falls 3 dB and
// 40 dB below DC at the wanted edges. Prints the rows of the design table in
// consumers/audio/AudioFilters.cpp, with the centre tap each fit gives.
#include <cmath>
#include <cstdio>
#include <numbers>

#include "consumers/audio/AudioFilters.hpp"

namespace {

struct Target {
    const char* name;
    int taps;
    double rate, sum, centre, edge3, edge40;
};

constexpr Target kTargets[] = {
    {"S14", 41, 112e6, 1.0036, 0.0580, 2.23e6, 7.01e6}, {"S25", 250, 8e6, 0.9899, 0.0311, 115e3, 155e3},
    {"S5", 75, 320e3, 1.0020, 0.0946, 13.9e3, 18.9e3},  {"A", 121, 64e3, 0.9997, 0.1409, 4.34e3, 5.08e3},
    {"B", 101, 64e3, 1.0005, 0.2269, 7.03e3, 8.04e3},   {"C", 81, 320e3, 0.9987, 0.2565, 39.7e3, 45.5e3},
    {"D", 121, 64e3, 1.0021, 0.1097, 3.34e3, 4.07e3},   {"E", 151, 320e3, 1.0047, 0.0721, 10.9e3, 13.5e3},
    {"R1", 21, 320e3, 1.1486, 0.0914, 9.3e3, 24.2e3},   {"R2", 21, 64e3, 1.0055, 0.4653, 13.9e3, 18.3e3},
};

// Amplitude response of a symmetric filter at f cycles per sample.
double Amplitude(const Numa::VecReal64& h, double f)
{
    const std::size_t n = h.size();
    double a = 0.0;
    if (n % 2 == 1) {
        const std::size_t m = n / 2;
        a = h[m];
        for (std::size_t k = 1; k <= m; ++k)
            a += 2.0 * h[m + k] * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(k));
    } else {
        const std::size_t m = n / 2;
        for (std::size_t k = 0; k < m; ++k)
            a += 2.0 * h[m + k] * std::cos(2.0 * std::numbers::pi * f * (static_cast<double>(k) + 0.5));
    }
    return std::fabs(a);
}

// First frequency (cycles per sample) where the response falls levelDb below DC.
double Edge(const Numa::VecReal64& h, double levelDb)
{
    const double threshold = Amplitude(h, 0.0) * std::pow(10.0, levelDb / 20.0);
    constexpr int kGrid = 4096;
    for (int i = 1; i <= kGrid; ++i) {
        const double f = 0.5 * i / kGrid;
        if (Amplitude(h, f) < threshold) {
            double lo = 0.5 * (i - 1) / kGrid, hi = f;
            for (int it = 0; it < 48; ++it) {
                const double mid = 0.5 * (lo + hi);
                (Amplitude(h, mid) < threshold ? hi : lo) = mid;
            }
            return hi;
        }
    }
    return 0.5;
}

double CutoffFor(const Target& t, double beta)
{
    double lo = 1e-6, hi = 0.5;
    for (int it = 0; it < 50; ++it) {
        const double fc = 0.5 * (lo + hi);
        const double e = Edge(KVX_API::DesignKaiserLowPass(t.taps, fc, beta, t.sum), -3.0);
        (e > t.edge3 / t.rate ? hi : lo) = fc;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

int main()
{
    for (const Target& t : kTargets) {
        double lo = 0.1, hi = 15.0;
        for (int it = 0; it < 40; ++it) {
            const double beta = 0.5 * (lo + hi);
            const auto h = KVX_API::DesignKaiserLowPass(t.taps, CutoffFor(t, beta), beta, t.sum);
            (Edge(h, -40.0) > t.edge40 / t.rate ? hi : lo) = beta;
        }
        const double beta = 0.5 * (lo + hi);
        const double fc = CutoffFor(t, beta);
        const auto h = KVX_API::DesignKaiserLowPass(t.taps, fc, beta, t.sum);
        std::printf("    {\"%s\", %d, %.6g, %.4f, %.10g, %.10g},  // centre %.5f (wanted %.4f)\n", t.name, t.taps,
                    t.rate, t.sum, fc * t.rate, beta, h[static_cast<std::size_t>(t.taps / 2)], t.centre);
    }
    return 0;
}
