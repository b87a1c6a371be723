/*
 * Supplies slow, accurate expected values for transform tests, plus repeatable random input and an
 * error measure. A test passes one vector from randomCplx both to the code under test and to
 * directDft, then compares the results.
 */
#pragma once
// Reference computations for the Numa tests.
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "numa/Vec.hpp"

namespace numa_test {

constexpr double kPi = 3.14159265358979323846;

// Direct DFT in long double: the reference for the fast transforms.
inline Numa::VecCplx64 directDft(const Numa::VecCplx64& x, bool inverse = false)
{
    const std::size_t n = x.GetSize();
    Numa::VecCplx64 y(n);
    const long double sgn = inverse ? 1.0L : -1.0L;
    std::vector<std::complex<long double>> tw(n);
    for (std::size_t j = 0; j < n; ++j) {
        const long double a = sgn * 2.0L * kPi * static_cast<long double>(j) / static_cast<long double>(n);
        tw[j] = {std::cos(a), std::sin(a)};
    }
    // j tracks m * k mod n. Both j and m are below n, so one subtraction is enough. For n = 5 and
    // m = 3, j runs 0, 3, 1, 4, 2.
    for (std::size_t m = 0; m < n; ++m) {
        std::complex<long double> s = 0;
        std::size_t j = 0;
        for (std::size_t k = 0; k < n; ++k) {
            s += std::complex<long double>(x[k].real(), x[k].imag()) * tw[j];
            j += m;
            if (j >= n)
                j -= n;
        }
        y[m] = {static_cast<double>(s.real()), static_cast<double>(s.imag())};
    }
    // Neither direction is divided by n.
    return y;
}

inline Numa::VecCplx64 randomCplx(std::size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    Numa::VecCplx64 v(n);
    for (auto& e : v)
        e = {d(g), d(g)};
    return v;
}

template <typename A, typename B> double maxAbsDiff(const A& a, const B& b)
{
    double m = 0;
    // The length comes from a, so b must be at least as long.
    for (std::size_t k = 0; k < a.GetSize(); ++k)
        m = std::max(m, static_cast<double>(std::abs(a[k] - b[k])));
    return m;
}

}  // namespace numa_test
