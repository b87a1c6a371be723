#pragma once
// Sample-format conversions with rounding and saturation, element-wise products
// and dot products.
#include <cstddef>
#include <cstdint>
#include <string>

#include "numa/Vec.hpp"

namespace Numa {

enum class RoundingMode : int {
    Truncate = 0,  // towards zero
    Nearest = 1,  // to nearest, halves away from zero
};

class TargetLib {
public:
    // float / int -> int16 and int32 with scaling, rounding and saturation to the type's range.
    // NaN converts to 0. The pointer form to int32 may convert in place (out at in's address).
    static void ConvertToInt16(std::int16_t* out, const float* in, std::size_t n, RoundingMode mode,
                               float scale = 1.0f);
    static void ConvertToInt16(VecInt16& out, const VecReal32& in, RoundingMode mode, float scale = 1.0f);
    static void ConvertToInt32(std::int32_t* out, const float* in, std::size_t n, RoundingMode mode,
                               float scale = 1.0f);
    static void ConvertToInt32(VecInt32& out, const VecReal32& in, RoundingMode mode, float scale = 1.0f);
    static void ConvertToInt16(VecInt16& out, const VecInt32& in);  // saturating
    // int -> float, times scale.
    static void ConvertToFloat(float* out, const std::int16_t* in, std::size_t n, float scale = 1.0f);
    static void ConvertToFloat(VecReal32& out, const VecInt16& in, float scale = 1.0f);
    static void ConvertToFloat(VecReal32& out, const VecInt32& in, float scale = 1.0f);

    // out = a * b element by element (equal sizes).
    static void Mul(VecReal32& out, const VecReal32& a, const VecReal32& b);
    static void Mul(VecCplx32& out, const VecCplx32& a, const VecCplx32& b);
    static void Mul(VecCplx32& out, const VecCplx32& a, const VecReal32& b);
    static void Mul(VecCplx64& out, const VecCplx64& a, const VecCplx64& b);
    // The processor and the transform library this process computes with, one line per
    // item, each ending in a line feed (for status reports).
    static std::string ProcessorDescription();

    // sum a[k] * b[k] (no conjugation).
    static double Dot(const VecReal32& a, const VecReal32& b);
    static double Dot(const VecReal64& a, const VecReal64& b);
    static Cplx64 Dot(const VecCplx32& a, const VecCplx32& b);
    static Cplx64 Dot(const VecCplx32& a, const VecReal32& b);
    static Cplx64 Dot(const VecCplx64& a, const VecCplx64& b);
};

}  // namespace Numa
