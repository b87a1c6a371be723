/*
 * Computes the filter tables of the audio engine from one row of design numbers each. The first
 * call of AudioFilterTaps runs BuildAll, which sends each row but P through DesignKaiserLowPass in
 * double precision and rounds the taps to float; later calls only index the finished array. The
 * rows of kDesigns must stay in the order of the AudioFilter enumerators, because the enum value
 * indexes both designs and taps.
 */
#include "consumers/audio/AudioFilters.hpp"

#include <cmath>
#include <numbers>

#include "numa/Window.hpp"

namespace KVX_API {

namespace {
constexpr std::size_t kCount = static_cast<std::size_t>(AudioFilter::Count);

// Fitted by audio_filter_fit from the taps, rate, DC sum and -3 dB / -40 dB edges.
constexpr std::array<AudioFilterDesign, kCount> kDesigns {{
    {"S14", 41, 112e6, 1.0036, 2379073.55, 5.809015754},
    {"S25", 250, 8e6, 0.9899, 124167.6198, 2.630099454},
    {"S5", 75, 320e3, 1.0020, 15125.41853, 2.358426573},
    {"A", 121, 64e3, 0.9997, 4511.292851, 3.18714091},
    {"B", 101, 64e3, 1.0005, 7256.787203, 3.898420495},
    {"C", 81, 320e3, 0.9987, 41025.19561, 3.416181893},
    {"P", 3, 320e3, 0.99, 0.0, 0.0},
    {"D", 121, 64e3, 1.0021, 3509.659072, 3.111455483},
    {"E", 151, 320e3, 1.0047, 11535.24293, 2.538833347},
    {"R1", 21, 320e3, 1.1486, 14539.64029, 0.8003456397},
    {"R2", 21, 64e3, 1.0055, 14917.64268, 3.031944759},
}};

std::array<Numa::VecReal32, kCount> BuildAll()
{
    std::array<Numa::VecReal32, kCount> out;
    for (std::size_t i = 0; i < kCount; ++i) {
        const AudioFilterDesign& d = kDesigns[i];
        // With P's cut-off of 0 each sinc value and their sum would be 0, and the scaling would
        // yield NaN, so its taps are written out.
        if (static_cast<AudioFilter>(i) == AudioFilter::P) {
            // Mode 3's channel "filter" only delays by one sample and scales.
            out[i] = Numa::VecReal32 {0.0f, 0.99f, 0.0f};
            continue;
        }
        const Numa::VecReal64 h = DesignKaiserLowPass(d.taps, d.cutoffHz / d.rateHz, d.beta, d.dcSum);
        out[i].Resize(h.size());
        for (std::size_t k = 0; k < h.size(); ++k)
            out[i][k] = static_cast<float>(h[k]);
    }
    return out;
}
}  // namespace

const std::array<AudioFilterDesign, kCount>& AudioFilterDesigns() { return kDesigns; }

const Numa::VecReal32& AudioFilterTaps(AudioFilter which)
{
    static const std::array<Numa::VecReal32, kCount> tables = BuildAll();
    return tables[static_cast<std::size_t>(which)];
}

Numa::VecReal64 DesignKaiserLowPass(int taps, double cutoff, double beta, double dcSum)
{
    Numa::VecReal64 h(static_cast<std::size_t>(taps));
    const Numa::Window window(Numa::WINDOW_KAISER, h.size(), beta);
    const Numa::VecReal64& w = window.GetCoefficients();
    // An odd count has a centre tap: 41 taps give mid 20, and n = 20 takes the sinc's limit. An
    // even count has none: 250 taps give 124.5.
    const double mid = (taps - 1) / 2.0;
    double sum = 0.0;
    for (int n = 0; n < taps; ++n) {
        const double x = n - mid;
        const double s =
            x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        h[static_cast<std::size_t>(n)] = s * w[static_cast<std::size_t>(n)];
        sum += h[static_cast<std::size_t>(n)];
    }
    // The sum is taken after windowing, so the window's effect on the DC gain cancels out.
    for (std::size_t k = 0; k < h.size(); ++k)
        h[k] *= dcSum / sum;
    return h;
}

}  // namespace KVX_API
