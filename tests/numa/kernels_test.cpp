// Each element-wise kernel against the plain loop it stands for, over lengths that
// exercise the vector bodies and their tails, on unaligned pointers, in place where
// allowed.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "numa/Kernels.hpp"
#include "numa/TargetLib.hpp"

namespace Numa::detail {
// The limit set here holds for later kernel calls until it is changed again. Both tests therefore
// set it before running the kernels and put it back to 512 at the end, so that tests run
// afterwards use the widest build.
void limitConversionKernels(int widestBits) noexcept;  // internal switch of the library
}

namespace {

using Numa::Cplx32;
namespace K = Numa::Kernels;

// Each vector holds n + 1 elements for a run of length n. Most cases skip element 0 and read
// elements 1 to n, so a case must not index past n.
struct Inputs {
    std::vector<float> a, b, c, d;
    std::vector<Cplx32> x, y;
    std::vector<std::int16_t> s;
};

// Conversion as the plain loop does it: in double, rounded, then saturated.
template <typename I> I plainToInt(float v, Numa::RoundingMode mode)
{
    // The widening from float to double is exact. It also lets both limits of a 32-bit integer be
    // held exactly, which float cannot do for 2147483647.
    double d = static_cast<double>(v);
    // A NaN compares false with both limits below and would reach the final cast, which is
    // undefined for it. Zero is the agreed result.
    if (std::isnan(d))
        return 0;
    // std::round takes halves away from zero, whatever the processor's rounding mode: 0.5 becomes
    // 1 and -2.5 becomes -3. Truncation gives 0 and -2 for the same values.
    d = mode == Numa::RoundingMode::Nearest ? std::round(d) : std::trunc(d);
    // Saturation comes after rounding, since rounding can itself leave the range: 32767.5 rounds
    // to 32768 and is held at 32767 for a 16-bit result. Infinities end here or in the matching
    // test for the minimum.
    if (d >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    if (d <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // What is left lies strictly between the two limits, so the cast is defined and exact.
    return static_cast<I>(d);
}

// The data depend only on n, so a given length gets the same inputs at each width and for each
// case, and a failure can be repeated. The vectors share one generator: an extra draw anywhere in
// the loop changes the values that follow it.
Inputs makeInputs(std::size_t n)
{
    // The seed differs between lengths: 3 for n = 0, 1003 for n = 1000.
    std::mt19937 g(static_cast<unsigned>(n) + 3);
    std::normal_distribution<float> nd;
    Inputs in;
    // One element past the start: no kernel may count on aligned pointers.
    for (std::size_t k = 0; k <= n; ++k) {
        in.a.push_back(nd(g));
        in.b.push_back(nd(g));
        in.c.push_back(nd(g));
        // The absolute value and the small offset keep d strictly positive, as suits powers that
        // go through a logarithm. A draw of -0.5 gives about 500.
        in.d.push_back(std::fabs(nd(g)) * 1e3f + 1e-12f);
        // The order in which the two arguments are drawn is up to the compiler, so real and
        // imaginary parts may swap between builds. That does no harm, because a kernel and its
        // reference are handed the same Inputs.
        in.x.emplace_back(nd(g), nd(g));
        in.y.emplace_back(nd(g), nd(g));
        // The low 16 bits cover the whole range of the type, both signs included: 0x8000 becomes
        // -32768 and 0xffff becomes -1.
        in.s.push_back(static_cast<std::int16_t>(g() & 0xffff));
    }
    return in;
}

// A kernel and its plain loop, each writing its results as doubles (complex values as
// two doubles); tol is absolute, relative to the result's magnitude where rel.
struct KernelCase {
    std::string name;
    // Both functions take the same inputs and length and must return equally many values in the
    // same order, because the test compares them index by index.
    std::function<std::vector<double>(const Inputs&, std::size_t)> kernel, reference;
    // With rel false, a tolerance of 0 asks for equal values. It suits kernels that do a single
    // rounding per result, or none, where the vector code has no room to differ from the loop.
    double tol;
    bool rel;
};

// Float and the 16-bit and 32-bit integers convert to double exactly, so the comparison adds no
// error of its own. A complex vector gives twice as many values, real part first.
template <typename T> std::vector<double> asDoubles(const std::vector<T>& v)
{
    std::vector<double> out;
    for (const T& e : v) {
        // The choice has to be made at compile time, as real() and imag() would not compile for a
        // plain number.
        if constexpr (std::is_same_v<T, Cplx32>) {
            out.push_back(e.real());
            out.push_back(e.imag());
        } else {
            out.push_back(static_cast<double>(e));
        }
    }
    return out;
}

// The lambdas outlive this function, so they capture what they need by value: the mode, the
// function pointer, the helper lambdas. A capture by reference would dangle once the list is
// returned.
std::vector<KernelCase> kernelCases()
{
    std::vector<KernelCase> cases;
    cases.push_back({"MultiplyComplex",
                     [](const Inputs& in, std::size_t n) {
                         // The output starts as a copy of x from element 1, so that it can be both
                         // first factor and destination. With n = 0 the two iterators are equal,
                         // since x still has one element, and the copy is empty.
                         std::vector<Cplx32> o(in.x.begin() + 1, in.x.begin() + 1 + static_cast<std::ptrdiff_t>(n));
                         K::Multiply(o.data(), o.data(), in.y.data() + 1, n);  // in place
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = in.x[k + 1] * in.y[k + 1];
                         return asDoubles(o);
                     },
                     1e-5, true});
    // The real factor scales both parts of the complex value. Output and inputs are separate
    // arrays here, unlike in the complex product above.
    cases.push_back({"MultiplyComplexReal",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(n);
                         K::Multiply(o.data(), in.x.data() + 1, in.a.data() + 1, n);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = in.x[k + 1] * in.a[k + 1];
                         return asDoubles(o);
                     },
                     1e-6, true});
    // Each result is one float product, rounded once, so the kernel must agree with the loop
    // exactly.
    cases.push_back({"MultiplyReal",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::Multiply(o.data(), in.a.data() + 1, in.b.data() + 1, n);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = in.a[k + 1] * in.b[k + 1];
                         return asDoubles(o);
                     },
                     0.0, false});
    cases.push_back({"Scale",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::Scale(o.data(), in.a.data() + 1, -3.5f, n);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = in.a[k + 1] * -3.5f;
                         return asDoubles(o);
                     },
                     0.0, false});
    cases.push_back({"MultiplySplit",
                     [](const Inputs& in, std::size_t n) {
                         // Dropping element 0 leaves n values in each array. They are the first
                         // factor and are overwritten by the product, so this case also runs in
                         // place.
                         std::vector<float> re(in.a.begin() + 1, in.a.end()), im(in.b.begin() + 1, in.b.end());
                         K::MultiplySplit(re.data(), im.data(), in.c.data() + 1, in.d.data() + 1, n);
                         // The imaginary parts follow the real ones, so an index of n or more in a
                         // failure message belongs to them: with n = 7, index 9 is im[2]. Other
                         // cases with two output arrays are joined in the same way.
                         re.insert(re.end(), im.begin(), im.end());
                         return asDoubles(re);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> re(n), im(n);
                         for (std::size_t k = 0; k < n; ++k) {
                             // The split arrays are put together as complex values, (a + ib)(c +
                             // id), so the reference relies on the library's complex product and
                             // not on a second copy of the split formula.
                             const Cplx32 v = Cplx32(in.a[k + 1], in.b[k + 1]) * Cplx32(in.c[k + 1], in.d[k + 1]);
                             re[k] = v.real();
                             im[k] = v.imag();
                         }
                         re.insert(re.end(), im.begin(), im.end());
                         return asDoubles(re);
                     },
                     1e-5, true});
    // The reference is std::norm, the sum of the squared parts without a square root: 3 + 4i gives
    // 25.
    cases.push_back({"MagnitudeSquared",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::MagnitudeSquared(o.data(), in.x.data() + 1, n);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = std::norm(in.x[k + 1]);
                         return asDoubles(o);
                     },
                     1e-6, true});
    using Fold = void (*)(float*, const float*, const float*, std::size_t);
    // The Fold type picks the overload with this signature from each kernel name, and lets one
    // pair of lambdas serve the three kernels.
    const std::pair<const char*, Fold> folds[] = {{"Add", K::Add}, {"Max", K::Max}, {"Min", K::Min}};
    for (const auto& [name, fold] : folds) {
        // A std::string makes the comparisons in the reference go by content; two char pointers
        // would be compared by address.
        const std::string which = name;
        cases.push_back({which,
                         [fold](const Inputs& in, std::size_t n) {
                             // The first operand is also the destination, so these kernels run as
                             // an accumulation into an existing array.
                             std::vector<float> o(in.a.begin() + 1, in.a.end());
                             fold(o.data(), o.data(), in.b.data() + 1, n);  // in place
                             return asDoubles(o);
                         },
                         [which](const Inputs& in, std::size_t n) {
                             std::vector<float> o(n);
                             for (std::size_t k = 0; k < n; ++k) {
                                 const float a = in.a[k + 1], b = in.b[k + 1];
                                 // Whatever is neither Add nor Max is treated as Min, so a new
                                 // entry in folds needs its own branch here.
                                 o[k] = which == "Add" ? a + b : which == "Max" ? std::max(a, b) : std::min(a, b);
                             }
                             return asDoubles(o);
                         },
                         0.0, false});
    }
    // The kernel is run with and without a second signal. Without one it gets a null pointer and
    // must write zero imaginary parts.
    for (const bool second : {true, false}) {
        cases.push_back({second ? "InterleaveWeighted" : "InterleaveWeightedReal",
                         [second](const Inputs& in, std::size_t n) {
                             std::vector<Cplx32> o(n);
                             K::InterleaveWeighted(o.data(), in.a.data() + 1, second ? in.b.data() + 1 : nullptr,
                                                   in.c.data() + 1, n);
                             return asDoubles(o);
                         },
                         [second](const Inputs& in, std::size_t n) {
                             // The weight c applies to both signals: a = 2, b = 3 and c = 0.5 give
                             // 1 + 1.5i, or 1 + 0i when there is no second signal.
                             std::vector<Cplx32> o(n);
                             for (std::size_t k = 0; k < n; ++k)
                                 o[k] = Cplx32(in.c[k + 1] * in.a[k + 1], second ? in.c[k + 1] * in.b[k + 1] : 0.0f);
                             return asDoubles(o);
                         },
                         0.0, false});
    }
    // A transform of 2n + 2 points; bins from 0 (whose mirror is itself) and from 1.
    for (const std::size_t first : {std::size_t {0}, std::size_t {1}}) {
        // x and y hold n + 1 values each, which makes the 2n + 2 points. Unlike the other cases,
        // this one uses their element 0 as well.
        auto transform = [](const Inputs& in) {
            std::vector<Cplx32> z(in.x.begin(), in.x.end());
            z.insert(z.end(), in.y.begin(), in.y.end());
            return z;
        };
        cases.push_back({"PackedPowers from " + std::to_string(first),
                         [first, transform](const Inputs& in, std::size_t n) {
                             const std::vector<Cplx32> z = transform(in);
                             std::vector<float> p1(n), p2(n);
                             // The kernel gets the whole transform and its size, not a pointer to
                             // the first bin, because it also needs the mirrored bins near the far
                             // end.
                             K::PackedPowers(p1.data(), p2.data(), z.data(), z.size(), first, n);
                             p1.insert(p1.end(), p2.begin(), p2.end());
                             return asDoubles(p1);
                         },
                         [first, transform](const Inputs& in, std::size_t n) {
                             const std::vector<Cplx32> z = transform(in);
                             std::vector<float> p1(n), p2(n);
                             for (std::size_t i = 0; i < n; ++i) {
                                 const std::size_t b = first + i;
                                 // The outer remainder brings the mirror of bin 0 back to 0. With
                                 // n = 7 there are 16 points: bin 1 pairs with 15 and bin 7, the
                                 // last one reached when starting from 1, pairs with 9.
                                 const Cplx32 a = z[b], c = std::conj(z[(z.size() - b) % z.size()]);
                                 // When two real signals are transformed as the real and imaginary
                                 // parts of one complex signal, the half sum is the spectrum of
                                 // the first and the half difference is that of the second times
                                 // i. The factor i does not change the power, so it needs no
                                 // removal.
                                 p1[i] = std::norm((a + c) * 0.5f);
                                 p2[i] = std::norm((a - c) * 0.5f);
                             }
                             p1.insert(p1.end(), p2.begin(), p2.end());
                             return asDoubles(p1);
                         },
                         1e-6, true});
    }
    // Powers from 1e-12 to 1e3 and a floor of 1e-9: both branches of the floor.
    cases.push_back({"PowerToDb",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::PowerToDb(o.data(), in.d.data() + 1, n, 1e-9f);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         // The reference stays in double throughout and is returned as it is, so
                         // the tolerance of 1e-4 dB has to cover the float kernel's error. A power
                         // of 500 gives about 26.99 dB.
                         std::vector<double> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = 10.0 * std::log10(std::max(static_cast<double>(in.d[k + 1]), 1e-9));
                         return o;
                     },
                     1e-4, false});
    for (const auto mode : {Numa::RoundingMode::Nearest, Numa::RoundingMode::Truncate}) {
        const std::string m = mode == Numa::RoundingMode::Nearest ? "Nearest" : "Truncate";
        // Scales that reach past both ends of each type's range.
        cases.push_back({"ToInt16" + m,
                         [mode](const Inputs& in, std::size_t n) {
                             std::vector<std::int16_t> o(n);
                             // A normal value of 1.5 becomes 30000 and fits, while 1.7 becomes
                             // 34000 and must saturate at 32767.
                             K::ToInt16(o.data(), in.a.data() + 1, n, 2e4f, mode);
                             return asDoubles(o);
                         },
                         [mode](const Inputs& in, std::size_t n) {
                             // The product is formed in float before plainToInt widens it, so that
                             // scaling rounds once, as in a float kernel. A product in double
                             // could fall on the other side of a half and break the exact match.
                             std::vector<std::int16_t> o(n);
                             for (std::size_t k = 0; k < n; ++k)
                                 o[k] = plainToInt<std::int16_t>(in.a[k + 1] * 2e4f, mode);
                             return asDoubles(o);
                         },
                         0.0, false});
        cases.push_back({"ToInt32" + m,
                         [mode](const Inputs& in, std::size_t n) {
                             std::vector<std::int32_t> o(n);
                             // Values beyond about 1.43 in size saturate. Floats of 2^23 and above
                             // have no fraction, so for most inputs at this scale the two modes
                             // agree; the small values in ConversionsAtTheEdges tell them apart.
                             K::ToInt32(o.data(), in.a.data() + 1, n, 1.5e9f, mode);
                             return asDoubles(o);
                         },
                         [mode](const Inputs& in, std::size_t n) {
                             std::vector<std::int32_t> o(n);
                             for (std::size_t k = 0; k < n; ++k)
                                 o[k] = plainToInt<std::int32_t>(in.a[k + 1] * 1.5e9f, mode);
                             return asDoubles(o);
                         },
                         0.0, false});
    }
    // A 16-bit integer fits a float exactly and a factor of 0.25 only changes the exponent, so the
    // results are exact: -3 gives -0.75.
    cases.push_back({"ToFloat",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::ToFloat(o.data(), in.s.data() + 1, n, 0.25f);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = static_cast<float>(in.s[k + 1]) * 0.25f;
                         return asDoubles(o);
                     },
                     0.0, false});
    // The gain differs from sample to sample here, taken from a. The conversion is exact and the
    // product rounds once, hence the zero tolerance.
    cases.push_back({"ToFloatTimes",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         K::ToFloatTimes(o.data(), in.s.data() + 1, in.a.data() + 1, n);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = static_cast<float>(in.s[k + 1]) * in.a[k + 1];
                         return asDoubles(o);
                     },
                     0.0, false});
    cases.push_back({"QuarterRateMix",
                     [](const Inputs& in, std::size_t n) {
                         // The kernel's length counts pairs of samples, so an odd last sample is
                         // left out: n = 7 gives three pairs from six samples, and n = 1 gives
                         // none.
                         const std::size_t m = n / 2;
                         std::vector<float> even(m), odd(m);
                         K::QuarterRateMix(even.data(), odd.data(), in.s.data() + 1, m);
                         even.insert(even.end(), odd.begin(), odd.end());
                         return asDoubles(even);
                     },
                     [](const Inputs& in, std::size_t n) {
                         const std::size_t m = n / 2;
                         std::vector<Cplx32> mixed(2 * m);
                         // These are the four values of a carrier turning by minus a quarter turn
                         // per sample. Samples s0 to s3 become s0, -i s1, -s2 and i s3, so the
                         // kernel must return even = {s0, -s2} and odd = {-s1, s3}.
                         const Cplx32 lo[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
                         for (std::size_t k = 0; k < 2 * m; ++k)
                             mixed[k] = static_cast<float>(in.s[k + 1]) * lo[k % 4];
                         std::vector<float> even(m), odd(m);
                         for (std::size_t k = 0; k < m; ++k) {
                             // A real sample times 1 or -1 has no imaginary part, and times i or
                             // -i no real part. One component per sample therefore carries the
                             // whole result.
                             even[k] = mixed[2 * k].real();
                             odd[k] = mixed[2 * k + 1].imag();
                         }
                         even.insert(even.end(), odd.begin(), odd.end());
                         return asDoubles(even);
                     },
                     0.0, false});
    // The rotator renormalises as it goes: compare with the exact phase, loosely.
    cases.push_back({"Rotate",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(n);
                         // The kernel takes the phase as a starting value and leaves in it the
                         // phase for the sample after the last. It is appended to the output, so
                         // the state needed to continue in a following block is checked too.
                         Cplx32 phase = std::polar(1.0f, 0.3f);
                         K::Rotate(o.data(), in.x.data() + 1, n, std::polar(1.0f, 0.01f), phase);
                         o.push_back(phase);
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(n);
                         for (std::size_t k = 0; k < n; ++k)
                             o[k] = in.x[k + 1] * std::polar(1.0f, static_cast<float>(0.3 + 0.01 * static_cast<double>(k)));
                         // The phase after n steps is computed directly and not by repeated
                         // multiplication, so no error builds up: n = 1000 gives 10.3 radians, and
                         // n = 0 leaves the starting 0.3.
                         o.push_back(std::polar(1.0f, static_cast<float>(0.3 + 0.01 * static_cast<double>(n))));
                         return asDoubles(o);
                     },
                     1e-3, true});
    cases.push_back({"DotReal",
                     [](const Inputs& in, std::size_t n) {
                         return std::vector<double> {K::Dot(in.a.data() + 1, in.b.data() + 1, n)};
                     },
                     [](const Inputs& in, std::size_t n) {
                         // The sum is kept in double, so it serves as the accurate value. The
                         // kernel may add in another order and in lower precision, which the
                         // relative tolerance allows for.
                         double s = 0;
                         for (std::size_t k = 0; k < n; ++k)
                             s += static_cast<double>(in.a[k + 1]) * in.b[k + 1];
                         return std::vector<double> {s};
                     },
                     1e-4, true});
    // Neither factor is conjugated, so this is the plain sum of products and not an inner product:
    // i times i adds -1.
    cases.push_back({"DotComplex",
                     [](const Inputs& in, std::size_t n) {
                         return asDoubles(std::vector<Cplx32> {K::Dot(in.x.data() + 1, in.y.data() + 1, n)});
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::complex<double> s;
                         for (std::size_t k = 0; k < n; ++k)
                             s += std::complex<double>(in.x[k + 1]) * std::complex<double>(in.y[k + 1]);
                         return std::vector<double> {s.real(), s.imag()};
                     },
                     1e-4, true});
    // Real weights scale both parts of each complex value, as a filter with real coefficients
    // does.
    cases.push_back({"DotComplexReal",
                     [](const Inputs& in, std::size_t n) {
                         return asDoubles(std::vector<Cplx32> {K::Dot(in.x.data() + 1, in.a.data() + 1, n)});
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::complex<double> s;
                         for (std::size_t k = 0; k < n; ++k)
                             s += std::complex<double>(in.x[k + 1]) * static_cast<double>(in.a[k + 1]);
                         return std::vector<double> {s.real(), s.imag()};
                     },
                     1e-4, true});
    // The round trip must give back x bit for bit in value, since parts are only moved. A second
    // Interleave with a null imaginary array must fill in zeros, so the output holds 2n complex
    // values.
    cases.push_back({"SplitThenInterleave",
                     [](const Inputs& in, std::size_t n) {
                         std::vector<float> re(n), im(n);
                         K::Split(re.data(), im.data(), in.x.data() + 1, n);
                         std::vector<Cplx32> o(n), realOnly(n);
                         K::Interleave(o.data(), re.data(), im.data(), n);
                         K::Interleave(realOnly.data(), re.data(), nullptr, n);
                         o.insert(o.end(), realOnly.begin(), realOnly.end());
                         return asDoubles(o);
                     },
                     [](const Inputs& in, std::size_t n) {
                         std::vector<Cplx32> o(in.x.begin() + 1, in.x.begin() + 1 + static_cast<std::ptrdiff_t>(n));
                         for (std::size_t k = 0; k < n; ++k)
                             o.emplace_back(in.x[k + 1].real(), 0.0f);
                         return asDoubles(o);
                     },
                     0.0, false});
    // The double-precision design kernels: levels from -30 to +30 dB or so, phases round
    // several turns; PolarFromDb also in place (re over the levels, im over the phases).
    auto levels = [](const Inputs& in, std::size_t n) {
        // Fresh arrays are built on each call, so a kernel that overwrites them cannot disturb the
        // reference, which builds its own.
        std::vector<double> db(n), ph(n);
        for (std::size_t k = 0; k < n; ++k) {
            db[k] = 10.0 * static_cast<double>(in.a[k + 1]);
            ph[k] = 3.0 * static_cast<double>(in.b[k + 1]);
        }
        return std::pair {db, ph};
    };
    cases.push_back({"DbToVoltageRatio",
                     [levels](const Inputs& in, std::size_t n) {
                         auto [db, ph] = levels(in, n);
                         std::vector<double> o(n);
                         K::DbToVoltageRatio(o.data(), db.data(), n);
                         return o;
                     },
                     [levels](const Inputs& in, std::size_t n) {
                         auto [db, ph] = levels(in, n);
                         // The divisor is 20 because the result is an amplitude ratio, not a power
                         // ratio: 20 dB gives 10 and -20 dB gives 0.1.
                         for (double& v : db)
                             v = std::pow(10.0, v / 20.0);
                         return db;
                     },
                     1e-14, true});
    cases.push_back({"PolarFromDb",
                     [levels](const Inputs& in, std::size_t n) {
                         auto [db, ph] = levels(in, n);
                         std::vector<double> re(n), im(n);
                         K::PolarFromDb(re.data(), im.data(), db.data(), ph.data(), n);
                         // This call overwrites the levels and phases it reads, so it has to come
                         // after the one with separate outputs. A kernel that stored re before
                         // reading both inputs of that element would fail here.
                         K::PolarFromDb(db.data(), ph.data(), db.data(), ph.data(), n);
                         re.insert(re.end(), im.begin(), im.end());
                         re.insert(re.end(), db.begin(), db.end());
                         re.insert(re.end(), ph.begin(), ph.end());
                         return re;
                     },
                     [levels](const Inputs& in, std::size_t n) {
                         auto [db, ph] = levels(in, n);
                         std::vector<double> re(n), im(n);
                         for (std::size_t k = 0; k < n; ++k) {
                             const double a = std::pow(10.0, db[k] / 20.0);
                             re[k] = a * std::cos(ph[k]);
                             im[k] = a * std::sin(ph[k]);
                         }
                         // The expected values appear twice, for the separate and the in-place
                         // call, in the order re, im, re, im.
                         std::vector<double> o = re;
                         o.insert(o.end(), im.begin(), im.end());
                         o.insert(o.end(), re.begin(), re.end());
                         o.insert(o.end(), im.begin(), im.end());
                         return o;
                     },
                     1e-14, true});
    // A matrix of n rows and a few columns (whole passes of four and a rest) times a vector.
    auto matrix = [](const Inputs& in, std::size_t n) {
        // The lengths used by the test, 0, 1, 7, 33 and 1000, give 5, 6, 5, 10 and 11 columns.
        // After whole passes of four that leaves rests of 1, 2 and 3 columns.
        const std::size_t cols = n % 7 + 5;
        std::vector<double> a(n * cols), x(cols);
        for (std::size_t j = 0; j < cols; ++j) {
            // The factors differ from column to column and turn negative from j = 5 on (1, 1.15,
            // 1.1, 0.85, 0.4, -0.25), so a column that is skipped or taken twice shows in the
            // result.
            x[j] = 1.0 + 0.25 * static_cast<double>(j) - 0.1 * static_cast<double>(j * j);
            // Storage is by columns: element (i, j) lies at j * n + i, and the kernel is given n
            // as the number of rows.
            for (std::size_t i = 0; i < n; ++i)
                a[j * n + i] = static_cast<double>(in.a[i + 1]) + 0.5 * static_cast<double>(j) * in.b[i + 1];
        }
        return std::pair {a, x};
    };
    cases.push_back({"MatrixTimesVector",
                     [matrix](const Inputs& in, std::size_t n) {
                         auto [a, x] = matrix(in, n);
                         std::vector<double> o(n, -1.0);  // overwritten, not added to
                         K::MatrixTimesVector(o.data(), a.data(), x.data(), n, x.size());
                         return o;
                     },
                     [matrix](const Inputs& in, std::size_t n) {
                         auto [a, x] = matrix(in, n);
                         std::vector<double> o(n, 0.0);
                         // The reference sums along each row, which is the definition of the
                         // product. The order of additions may differ in the kernel, hence a small
                         // tolerance instead of equality.
                         for (std::size_t i = 0; i < n; ++i)
                             for (std::size_t j = 0; j < x.size(); ++j)
                                 o[i] += a[j * n + i] * x[j];
                         return o;
                     },
                     1e-14, true});
    return cases;
}

// Every build of the conversions the processor can run: the widest, AVX2, the plain
// loops' own (the design kernels: AVX2 and the plain loops).
constexpr int kWidths[] = {512, 256, 0};

// Runs each case at each width and length on the same inputs, then compares the two outputs value
// by value. A new kernel only needs an entry in kernelCases.
TEST(NumaKernels, EachKernelMatchesItsPlainLoop)
{
    for (const int width : kWidths) {
        Numa::detail::limitConversionKernels(width);
        for (const KernelCase& c : kernelCases()) {
            // Zero must do no work, and 1 and 7 are shorter than a vector of eight floats. 33
            // leaves one float after whole vectors of 8 or 16, while 1000 fills vectors of 8
            // exactly and leaves eight floats after vectors of 16.
            for (const std::size_t n : {std::size_t {0}, std::size_t {1}, std::size_t {7}, std::size_t {33},
                                        std::size_t {1000}}) {
                SCOPED_TRACE(c.name + " n=" + std::to_string(n) + " width=" + std::to_string(width));
                const Inputs in = makeInputs(n);
                const std::vector<double> got = c.kernel(in, n), want = c.reference(in, n);
                // This one is an ASSERT because the loop below indexes both vectors by the size of
                // the first.
                ASSERT_EQ(got.size(), want.size());
                // The scale is the largest expected magnitude, but at least 1, so results near
                // zero do not ask for an impossible precision. With tol = 1e-5 and a largest value
                // of 50, each element may be off by 5e-4.
                double scale = 1.0;
                if (c.rel)
                    for (double w : want)
                        scale = std::max(scale, std::fabs(w));
                for (std::size_t k = 0; k < got.size(); ++k)
                    EXPECT_NEAR(got[k], want[k], c.tol * scale) << "at " << k;
            }
        }
    }
    Numa::detail::limitConversionKernels(512);
}

// Rounding and saturation at the edges the random inputs rarely meet.
TEST(NumaKernels, ConversionsAtTheEdges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // 0.49999997 is the float just below 0.5: adding 0.5 in float gives 1, so rounding by adding
    // and truncating would fail. -2.5 tells rounding away from zero from rounding to even.
    // 8388607.5 is the largest float with a fraction, and 2147483520 the largest below 2^31.
    const std::vector<float> in {0.5f, -0.5f, 1.5f, -2.5f, 0.49999997f, -0.49999997f, 1.4999999f, 2.4999998f,
                                 4194304.5f, -4194304.5f, 4194304.0f, 8388607.0f, 8388607.5f, 16777215.0f,
                                 32766.5f, 32767.5f, -32768.5f, -32767.5f,
                                 2147483520.0f, 2147483648.0f, -2147483648.0f, -3e9f, 3e9f, nan, inf, -inf, -0.0f};
    for (const int width : kWidths) {
        Numa::detail::limitConversionKernels(width);
        // From the start and from an offset that puts the last values in whole vectors:
        // every value meets the vector code, not only the loop after it.
        for (const std::size_t from : {std::size_t {0}, in.size() % 16}) {
            for (const auto mode : {Numa::RoundingMode::Nearest, Numa::RoundingMode::Truncate}) {
                const std::size_t n = in.size() - from;
                std::vector<std::int16_t> k16(n);
                std::vector<std::int32_t> k32(n);
                // A scale of 1 passes the chosen values through unchanged, so the edge cases reach
                // the conversion exactly as listed.
                K::ToInt16(k16.data(), in.data() + from, n, 1.0f, mode);
                K::ToInt32(k32.data(), in.data() + from, n, 1.0f, mode);
                for (std::size_t k = 0; k < n; ++k) {
                    const float v = in[from + k];
                    EXPECT_EQ(k16[k], plainToInt<std::int16_t>(v, mode)) << v << " width " << width;
                    EXPECT_EQ(k32[k], plainToInt<std::int32_t>(v, mode)) << v << " width " << width;
                }
                // In place: the integers where the floats were.
                std::vector<float> place(in.begin() + static_cast<std::ptrdiff_t>(from), in.end());
                // Float and the 32-bit integer have the same size, so each result takes the place
                // of its own input. The kernel must read a whole vector before it writes that
                // vector back.
                K::ToInt32(reinterpret_cast<std::int32_t*>(place.data()), place.data(), n, 1.0f, mode);
                std::vector<std::int32_t> inPlace(n);
                // Copying the bytes gives the integers back without reading the float array
                // through an integer pointer in the test itself.
                std::memcpy(inPlace.data(), place.data(), n * sizeof(std::int32_t));
                // k32 has been checked against plainToInt just above, so it can stand as the
                // expected result here.
                EXPECT_EQ(inPlace, k32) << "in place, width " << width;
            }
        }
    }
    Numa::detail::limitConversionKernels(512);
}

}  // namespace
