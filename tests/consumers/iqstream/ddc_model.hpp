#pragma once
// A direct model of the IQ stream's down-converter for the tests: ADC samples mixed to
// baseband with complex exponentials, each half-band stage a plain convolution with its
// tabled prototype evaluated at every second sample, then the second mixer. Written apart
// from the polyphase code it checks; doubles throughout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "consumers/iqstream/IQStreamDDC.hpp"

namespace ddc_model {

// Taps h[0], h[2], ... up to the one next to the centre (0.5); the rest by symmetry.
inline const std::vector<double> kA {-0.00050423313576, 0.00194973053069, -0.00531547824217, 0.01196784391948,
                                     -0.02410344557983, 0.04637695246856, -0.09481667772055, 0.31438325329168};
inline const std::vector<double> kB {-0.00213816743653, 0.01581421063238, -0.06604088485454, 0.30235834616607};
inline const std::vector<double> kC {-0.03315931078258, 0.28308493854536};
inline const std::vector<double> kD {-0.00010587658295,  0.000484919288281, -0.001482345474983, 0.00363841403738,
                                     -0.007747115889291, 0.014979492601285, -0.027317192507943, 0.049264073469074,
                                     -0.096828096116871, 0.315105030824342};
inline const std::vector<double> kE {-0.000144762834648, 0.001442080236389,  -0.007343546701144,
                                     0.025989811561131,  -0.077409801626781, 0.307466182551601};
inline const std::vector<double> kF {-0.001401739618046, 0.012832240169911, -0.061338515117891, 0.299907992994262};

inline std::vector<double> impulseResponse(const std::vector<double>& half)
{
    const std::size_t length = 4 * half.size() - 1;
    std::vector<double> h(length, 0.0);
    for (std::size_t j = 0; j < half.size(); ++j)
        h[2 * j] = h[length - 1 - 2 * j] = half[j];
    h[(length - 1) / 2] = 0.5;
    return h;
}

struct Signal {
    std::vector<double> re, im;
};

// y[k] = sum over m of h[m] x[2k - m], the signal zero before its start.
inline Signal halfBand(const Signal& x, const std::vector<double>& h)
{
    Signal y;
    const std::size_t n = x.re.size() / 2;
    y.re.assign(n, 0.0);
    y.im.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t m = 0; m < h.size() && m <= 2 * k; ++m) {
            y.re[k] += h[m] * x.re[2 * k - m];
            y.im[k] += h[m] * x.im[2 * k - m];
        }
    return y;
}

inline void mix(Signal& x, double hz, double rate)
{
    for (std::size_t k = 0; k < x.re.size(); ++k) {
        const double a = -2 * std::numbers::pi * hz * static_cast<double>(k) / rate;
        const double c = std::cos(a), s = std::sin(a), re = x.re[k], im = x.im[k];
        x.re[k] = re * c - im * s;
        x.im[k] = re * s + im * c;
    }
}

// volts: the volts of one ADC count.
inline Signal downConvert(const std::vector<std::int16_t>& adc, const KVX_API::IQStreamDDC& ddc, double volts)
{
    const KVX_API::IQStreamPlan& plan = ddc.Plan();
    Signal x;
    x.re.assign(adc.begin(), adc.end());
    x.im.assign(adc.size(), 0.0);
    const std::vector<double>& first = plan.decimation == 2 ? kA : (plan.decimation == 4 ? kB : kC);
    if (plan.centred) {
        // The 28 MHz IF to 0 Hz: a quarter of the ADC rate.
        mix(x, plan.adcRate / 4, plan.adcRate);
        x = halfBand(x, impulseResponse(first));
        mix(x, ddc.Mix1Frequency(), plan.adcRate / 2);
    } else {
        mix(x, ddc.Mix1Frequency(), plan.adcRate);
        x = halfBand(x, impulseResponse(first));
    }
    const int stages = static_cast<int>(std::log2(plan.decimation)) - 1;
    for (int i = 0; i < stages; ++i)
        x = halfBand(x, impulseResponse(i == stages - 1 ? kD : (i == stages - 2 ? kE : kF)));
    mix(x, ddc.Mix2Frequency(), plan.sampleRate);
    for (std::size_t k = 0; k < x.re.size(); ++k) {
        x.re[k] *= volts;
        x.im[k] *= volts;
    }
    return x;
}

// Test input: tones in the band, near its edge and beyond it, and a broadband pseudo-noise,
// rounded to ADC counts.
inline std::vector<std::int16_t> testSignal(std::size_t n, double ifHz, double bandwidth)
{
    std::vector<std::int16_t> adc(n);
    std::uint32_t noise = 12345;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / 112e6;
        noise = noise * 1664525u + 1013904223u;
        const double v = 3000 * std::cos(2 * std::numbers::pi * (ifHz + 0.13 * bandwidth) * t + 0.3) +
            2000 * std::cos(2 * std::numbers::pi * (ifHz - 0.45 * bandwidth) * t) +
            1500 * std::cos(2 * std::numbers::pi * (ifHz + 0.9 * bandwidth) * t + 1.0) +
            static_cast<double>(static_cast<std::int32_t>(noise >> 22) - 512);
        adc[k] = static_cast<std::int16_t>(std::lround(v));
    }
    return adc;
}

// The largest distance between got and want, relative to want's peak magnitude.
template <class Complex>
double worstRelativeError(const std::vector<Complex>& got, const Signal& want, std::size_t* at = nullptr)
{
    double peak = 0, worst = 0;
    for (std::size_t k = 0; k < want.re.size() && k < got.size(); ++k) {
        peak = std::max(peak, std::hypot(want.re[k], want.im[k]));
        const double e = std::hypot(got[k].real() - want.re[k], got[k].imag() - want.im[k]);
        if (e > worst) {
            worst = e;
            if (at != nullptr)
                *at = k;
        }
    }
    return peak > 0 ? worst / peak : 1.0;
}

}  // namespace ddc_model
