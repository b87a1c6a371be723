/*
 * Computes a table of double window coefficients once, in the constructor, then multiplies sample
 * records by it or derives figures of merit from it. The constructor checks its arguments, settles
 * the shape parameter and lets symmetric() fill the table, asking for one extra point when the
 * window is periodic. The methods after it only read coeffs_, so real and complex records of
 * either precision share one table. WindowFactory hands its arguments straight to that
 * constructor.
 */
#include "numa/Window.hpp"
#include "numa/MathUtils.hpp"

#include <cmath>
#include <string>

// Its order-0 Bessel function is thread-safe (the standard one goes through lgamma,
// which writes a process-wide sign variable).
#include <boost/math/special_functions/bessel.hpp>

namespace Numa {

namespace {

// Symmetric window of m points.
void symmetric(VecReal64& w, int type, std::size_t m, double p)
{
    w.Resize(m);
    // With one point den would be 0, and the position formulas below would divide 0 by 0.
    if (m == 1) {
        w[0] = 1.0;
        return;
    }
    const double den = static_cast<double>(m - 1);
    // Evaluates a0 - a1 cos x + a2 cos 2x - ..., with x going from 0 at the first point to 2 pi at
    // the last. A Hann middle point is 0.5 - 0.5 * (-1) = 1 and its ends are 0. The flat-top ends
    // come to about -0.0004, so coefficients can be negative.
    auto cosSum = [&](std::initializer_list<double> a) {
        for (std::size_t k = 0; k < m; ++k) {
            const double x = 2.0 * kPi * static_cast<double>(k) / den;
            double v = 0.0, sign = 1.0;
            int i = 0;
            for (double ai : a) {
                v += sign * ai * std::cos(i * x);
                sign = -sign;
                ++i;
            }
            w[k] = v;
        }
    };
    switch (type) {
    case WINDOW_RECTANGULAR:
        w.Set(1.0);
        break;
    case WINDOW_HANN:
        cosSum({0.5, 0.5});
        break;
    case WINDOW_FLATTOP:
        cosSum({0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368});
        break;
    case WINDOW_BLACKMAN_HARRIS:
        cosSum({0.35875, 0.48829, 0.14128, 0.01168});
        break;
    case WINDOW_BLACKMAN:
        cosSum({0.42, 0.5, 0.08});
        break;
    case WINDOW_HAMMING:
        cosSum({0.54, 0.46});
        break;
    case WINDOW_KAISER: {
        const double i0b = boost::math::cyl_bessel_i(0.0, p);
        for (std::size_t k = 0; k < m; ++k) {
            const double r = 2.0 * static_cast<double>(k) / den - 1.0;
            // r goes from -1 to 1. The clamp keeps rounding near the ends from giving sqrt a
            // negative argument, which would yield NaN.
            w[k] = boost::math::cyl_bessel_i(0.0, p * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        }
        break;
    }
    case WINDOW_GAUSSIAN:
        for (std::size_t k = 0; k < m; ++k) {
            const double r = 2.0 * static_cast<double>(k) / den - 1.0;
            // p is the standard deviation as a fraction of the half width: with 0.4 the ends are
            // exp(-3.125), about 0.044.
            w[k] = std::exp(-0.5 * (r / p) * (r / p));
        }
        break;
    case WINDOW_TRIANGULAR:
        for (std::size_t k = 0; k < m; ++k)
            w[k] = 1.0 - std::fabs(2.0 * static_cast<double>(k) / den - 1.0);
        break;
    default:
        break;
    }
}
}  // namespace

double Window::DefaultParameter(int type) noexcept
{
    if (type == WINDOW_KAISER)
        return 6.0;
    if (type == WINDOW_GAUSSIAN)
        return 0.4;
    return 0.0;
}

Window::Window(int type, std::size_t length, double parameter, bool periodic) : type_(type)
{
    NUMA_REQUIRE(IsValidType(type), NUMA_ERR_ARGUMENT, "Window: unknown window type " + std::to_string(type));
    NUMA_REQUIRE(length >= 1 && length <= (std::size_t(1) << 31), NUMA_ERR_ARGUMENT, "Window: invalid length");
    // Zero means "use the default", so a Kaiser window requested with 0 gets 6.0. NaN fails this
    // comparison and is caught by the isfinite check.
    if (parameter == 0.0)
        parameter = DefaultParameter(type);
    NUMA_REQUIRE(std::isfinite(parameter) && parameter >= 0.0 && !(type == WINDOW_GAUSSIAN && parameter <= 0.0),
                 NUMA_ERR_ARGUMENT, "Window: invalid parameter");
    // A periodic Hann of length 4 takes the 5-point window 0, 0.5, 1, 0.5, 0 and drops the last
    // value, which would repeat the first of the next period. Length 1 stays out of this branch,
    // because the first of two Hann points is 0, not 1.
    if (periodic && length > 1) {
        symmetric(coeffs_, type, length + 1, parameter);
        coeffs_.Resize(length);
    } else {
        symmetric(coeffs_, type, length, parameter);
    }
}

void Window::GetCoefficients(VecReal32& out) const
{
    out.Resize(coeffs_.GetSize());
    for (std::size_t k = 0; k < coeffs_.GetSize(); ++k)
        out[k] = static_cast<float>(coeffs_[k]);
}

namespace {
template <typename T> void applyWindow(Vec<T>& out, const Vec<T>& in, const VecReal64& w)
{
    NUMA_REQUIRE(in.GetSize() == w.GetSize(), NUMA_ERR_SIZE, "Window::Apply: length differs from the window");
    out.Resize(in.GetSize());
    using R = RealOfT<T>;
    // The coefficient is narrowed to the sample's real type first, as std::complex<float> has no
    // product with a double.
    for (std::size_t k = 0; k < w.GetSize(); ++k)
        out[k] = in[k] * static_cast<R>(w[k]);
}
}  // namespace

void Window::Apply(VecReal32& out, const VecReal32& in) const { applyWindow(out, in, coeffs_); }
void Window::Apply(VecReal64& out, const VecReal64& in) const { applyWindow(out, in, coeffs_); }
void Window::Apply(VecCplx32& out, const VecCplx32& in) const { applyWindow(out, in, coeffs_); }
void Window::Apply(VecCplx64& out, const VecCplx64& in) const { applyWindow(out, in, coeffs_); }

double Window::Sum() const noexcept
{
    double s = 0;
    for (double v : coeffs_)
        s += v;
    return s;
}
double Window::SumSquares() const noexcept
{
    double s = 0;
    for (double v : coeffs_)
        s += v * v;
    return s;
}
double Window::NoiseBandwidthBins() const noexcept
{
    // A rectangular window gives exactly 1 bin; the periodic 4-point Hann gives 4 * 1.5 / (2 * 2)
    // = 1.5. A zero sum returns 0 instead of dividing by it.
    const double s = Sum();
    return s == 0 ? 0.0 : static_cast<double>(coeffs_.GetSize()) * SumSquares() / (s * s);
}
double Window::ScallopingLossdB() const noexcept
{
    // Compares the window's response half a bin off centre with its response at the centre, Sum().
    // Two rectangular points give hypot(1, -1) / 2 = 0.707, a loss of about 3.01 dB.
    const std::size_t n = coeffs_.GetSize();
    double re = 0, im = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = -kPi * static_cast<double>(k) / static_cast<double>(n);  // half a bin
        re += coeffs_[k] * std::cos(a);
        im += coeffs_[k] * std::sin(a);
    }
    const double s = Sum();
    return s == 0 ? 0.0 : -20.0 * std::log10(std::hypot(re, im) / std::fabs(s));
}

// The caller owns the returned object and must delete it; Make returns the same thing already held
// by a unique_ptr.
Window* WindowFactory::MakeWindow(int type, std::size_t length, double parameter, bool periodic)
{
    return new Window(type, length, parameter, periodic);
}
std::unique_ptr<Window> WindowFactory::Make(int type, std::size_t length, double parameter, bool periodic)
{
    return std::make_unique<Window>(type, length, parameter, periodic);
}

}  // namespace Numa
