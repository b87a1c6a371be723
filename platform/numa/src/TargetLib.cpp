/*
 * Sample-format conversion, element-wise products, dot products and a text description of the
 * host. The vector overloads first resize the output to the input length, then either pass raw
 * pointers on to the Kernels routines or run a plain loop here. Operations on two vectors demand
 * equal lengths before the output is touched. Nothing is kept between calls, so the functions can
 * be called in any order.
 */
#include "numa/TargetLib.hpp"

#include <fftw3.h>

#include "numa/Kernels.hpp"

#include <cmath>
#include <fstream>
#include <thread>
#include <limits>

namespace Numa {

namespace {
// Takes two independent types so that a complex vector can be checked against a real one. The
// loops and kernels below take their length from a alone, so a shorter b would be read past its
// end without this check.
template <typename A, typename B> void checkSizes(const A& a, const B& b, const char* what)
{
    NUMA_REQUIRE(a.GetSize() == b.GetSize(), NUMA_ERR_SIZE, std::string(what) + ": sizes differ");
}
}  // namespace

void TargetLib::ConvertToInt16(std::int16_t* out, const float* in, std::size_t n, RoundingMode mode, float scale)
{
    // Null pointers are accepted when n is 0, so an empty vector may be passed through whatever
    // its GetPtr() returns.
    NUMA_REQUIRE(n == 0 || (out && in), NUMA_ERR_ARGUMENT, "ConvertToInt16: null pointer");
    Kernels::ToInt16(out, in, n, scale, mode);
}
void TargetLib::ConvertToInt16(VecInt16& out, const VecReal32& in, RoundingMode mode, float scale)
{
    out.Resize(in.GetSize());
    ConvertToInt16(out.GetPtr(), in.GetPtr(), in.GetSize(), mode, scale);
}
void TargetLib::ConvertToInt32(std::int32_t* out, const float* in, std::size_t n, RoundingMode mode, float scale)
{
    NUMA_REQUIRE(n == 0 || (out && in), NUMA_ERR_ARGUMENT, "ConvertToInt32: null pointer");
    Kernels::ToInt32(out, in, n, scale, mode);
}
void TargetLib::ConvertToInt32(VecInt32& out, const VecReal32& in, RoundingMode mode, float scale)
{
    out.Resize(in.GetSize());
    ConvertToInt32(out.GetPtr(), in.GetPtr(), in.GetSize(), mode, scale);
}
// Saturates instead of wrapping: 40000 becomes 32767 and -40000 becomes -32768. No scale is
// applied, so values already in the 16-bit range pass unchanged.
void TargetLib::ConvertToInt16(VecInt16& out, const VecInt32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k) {
        const std::int32_t v = in[k];
        out[k] = static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}
void TargetLib::ConvertToFloat(float* out, const std::int16_t* in, std::size_t n, float scale)
{
    NUMA_REQUIRE(n == 0 || (out && in), NUMA_ERR_ARGUMENT, "ConvertToFloat: null pointer");
    Kernels::ToFloat(out, in, n, scale);
}
void TargetLib::ConvertToFloat(VecReal32& out, const VecInt16& in, float scale)
{
    out.Resize(in.GetSize());
    ConvertToFloat(out.GetPtr(), in.GetPtr(), in.GetSize(), scale);
}
// The integer is rounded to float before scaling, so magnitudes above 2^24 can lose their low
// bits: 16777217 is scaled as 16777216.
void TargetLib::ConvertToFloat(VecReal32& out, const VecInt32& in, float scale)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = static_cast<float>(in[k]) * scale;
}

void TargetLib::Mul(VecReal32& out, const VecReal32& a, const VecReal32& b)
{
    checkSizes(a, b, "TargetLib::Mul");
    out.Resize(a.GetSize());
    Kernels::Multiply(out.GetPtr(), a.GetPtr(), b.GetPtr(), a.GetSize());
}
void TargetLib::Mul(VecCplx32& out, const VecCplx32& a, const VecCplx32& b)
{
    checkSizes(a, b, "TargetLib::Mul");
    out.Resize(a.GetSize());
    Kernels::Multiply(out.GetPtr(), a.GetPtr(), b.GetPtr(), a.GetSize());
}
void TargetLib::Mul(VecCplx32& out, const VecCplx32& a, const VecReal32& b)
{
    checkSizes(a, b, "TargetLib::Mul");
    out.Resize(a.GetSize());
    Kernels::Multiply(out.GetPtr(), a.GetPtr(), b.GetPtr(), a.GetSize());
}
void TargetLib::Mul(VecCplx64& out, const VecCplx64& a, const VecCplx64& b)
{
    checkSizes(a, b, "TargetLib::Mul");
    out.Resize(a.GetSize());
    for (std::size_t k = 0; k < a.GetSize(); ++k) {
        // All four parts are copied to locals before out[k] is written, so the imaginary part
        // still uses the old values if out shares storage with a or b.
        const double ar = a[k].real(), ai = a[k].imag(), br = b[k].real(), bi = b[k].imag();
        out[k] = Cplx64(ar * br - ai * bi, ar * bi + ai * br);
    }
}
// One factor is widened before the multiplication, so the product is formed in double, where the
// product of two floats fits without rounding. The running sum is double as well, which keeps long
// vectors accurate. Empty vectors give 0.
double TargetLib::Dot(const VecReal32& a, const VecReal32& b)
{
    checkSizes(a, b, "TargetLib::Dot");
    double s = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k)
        s += static_cast<double>(a[k]) * b[k];
    return s;
}
double TargetLib::Dot(const VecReal64& a, const VecReal64& b)
{
    checkSizes(a, b, "TargetLib::Dot");
    double s = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k)
        s += a[k] * b[k];
    return s;
}
// Plain sum of products with neither operand conjugated: (1+2i) with (3+4i) gives -5+10i, and i
// with itself gives -1. A caller wanting energy or correlation must conjugate one input first.
Cplx64 TargetLib::Dot(const VecCplx32& a, const VecCplx32& b)
{
    checkSizes(a, b, "TargetLib::Dot");
    double re = 0, im = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k) {
        const double ar = a[k].real(), ai = a[k].imag(), br = b[k].real(), bi = b[k].imag();
        re += ar * br - ai * bi;
        im += ar * bi + ai * br;
    }
    return {re, im};
}
Cplx64 TargetLib::Dot(const VecCplx32& a, const VecReal32& b)
{
    checkSizes(a, b, "TargetLib::Dot");
    double re = 0, im = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k) {
        re += static_cast<double>(a[k].real()) * b[k];
        im += static_cast<double>(a[k].imag()) * b[k];
    }
    return {re, im};
}
Cplx64 TargetLib::Dot(const VecCplx64& a, const VecCplx64& b)
{
    checkSizes(a, b, "TargetLib::Dot");
    double re = 0, im = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k) {
        const double ar = a[k].real(), ai = a[k].imag(), br = b[k].real(), bi = b[k].imag();
        re += ar * br - ai * bi;
        im += ar * bi + ai * br;
    }
    return {re, im};
}

// The model name comes from the Linux /proc/cpuinfo file. Where that cannot be opened, the first
// getline fails and the default text stays.
std::string TargetLib::ProcessorDescription()
{
    std::string model = "unknown processor";
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test. The loop stops at the first match because the entry repeats for
        // further logical processors.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                model = line.substr(line.find_first_not_of(' ', colon + 1));
            break;
        }
    }
    // hardware_concurrency() may return 0 when the count cannot be determined, and that 0 is
    // printed as is.
    return "Processor: " + model + "  Threads:" + std::to_string(std::thread::hardware_concurrency()) +
        "\nLibrary: Numa with " + fftwf_version + "\n";
}

}  // namespace Numa
