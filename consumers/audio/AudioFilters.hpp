#pragma once
// Coefficient tables of the audio demodulation engine.
//
// Every table but P is a linear-phase Kaiser-windowed sinc low-pass,
//     h[n] = g * 2 fc sinc(2 fc (n - M)) * I0(beta sqrt(1 - r^2)) / I0(beta),
// with M = (taps - 1) / 2, r running from -1 to 1 over the taps, fc the cut-off in cycles
// per sample, and g chosen so that the taps sum to the wanted DC gain. The cut-off and
// beta of each table were fitted (tests/consumers/audio/audio_filter_fit.cpp prints them)
// so that the magnitude response first falls 3 dB and 40 dB below DC at the wanted edges;
// the centre tap then lands within 0.3 % of its wanted value. The tables are computed
// once, on first use.
#include <array>
#include <cstddef>

#include "numa/Vec.hpp"

namespace KVX_API {

enum class AudioFilter : int { S14 = 0, S25, S5, A, B, C, P, D, E, R1, R2, Count };

struct AudioFilterDesign {
    const char* name;
    int taps;
    double rateHz;  // sample rate the table runs at
    double dcSum;  // sum of the taps
    double cutoffHz;  // sinc cut-off
    double beta;  // Kaiser window parameter
};

// Design parameters, indexed by AudioFilter (P has neither cut-off nor beta).
const std::array<AudioFilterDesign, static_cast<std::size_t>(AudioFilter::Count)>& AudioFilterDesigns();

// The table's taps (thread-safe; computed on the first call).
const Numa::VecReal32& AudioFilterTaps(AudioFilter which);

// A Kaiser-windowed sinc low-pass of `taps` taps with cut-off `cutoff` (cycles per sample),
// scaled so that its taps sum to dcSum.
Numa::VecReal64 DesignKaiserLowPass(int taps, double cutoff, double beta, double dcSum);

}  // namespace KVX_API
