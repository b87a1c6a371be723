/*
 * Builds on Vec's own storage handling to reorder, join and convert whole vectors. Results go to
 * an output argument that is resized or replaced as needed, and the code allows for the output
 * being one of the inputs.
 */
#pragma once
// Vector reshaping: reversal, concatenation, appending, type conversion, range copies.
#include <cstddef>

#include "numa/MathUtils.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class VecUtils {
public:
    template <typename T> static void Flip(Vec<T>& out, const Vec<T>& in)
    {
        if (&out == &in) {
            std::reverse(out.begin(), out.end());
            return;
        }
        // Reached only for distinct vectors, as reverse_copy needs ranges that do not overlap.
        out.Resize(in.GetSize());
        std::reverse_copy(in.begin(), in.end(), out.begin());
    }
    template <typename T> static void Flip(Vec<T>& inout) { std::reverse(inout.begin(), inout.end()); }

    template <typename T> static void Concatenate(Vec<T>& out, const Vec<T>& a, const Vec<T>& b)
    {
        // Joining into a separate vector lets out be a or b.
        Vec<T> r(a.GetSize() + b.GetSize());
        std::copy(a.begin(), a.end(), r.begin());
        std::copy(b.begin(), b.end(), r.begin() + a.GetSize());
        out = std::move(r);
    }
    template <typename T> static void Append(Vec<T>& dst, const Vec<T>& src)
    {
        if (&dst == &src) {
            // Resizing dst would also change src here, so the elements are duplicated first: {1,
            // 2} appended to itself gives {1, 2, 1, 2}.
            Vec<T> copy(src);
            Append(dst, copy);
            return;
        }
        const std::size_t n0 = dst.GetSize();
        dst.Resize(n0 + src.GetSize());
        std::copy(src.begin(), src.end(), dst.begin() + n0);
    }
    // Element type conversion (float <-> double, real -> complex, integer -> real).
    template <typename T, typename U> static void Convert(Vec<T>& out, const Vec<U>& in)
    {
        // The temporary keeps in intact until the loop ends, even when out is the same vector.
        Vec<T> r(in.GetSize());
        for (std::size_t k = 0; k < in.GetSize(); ++k)
            r[k] = detail::convertElement<T>(in[k]);
        out = std::move(r);
    }
    template <typename T, typename U>
    static void Copy(Vec<T>& dst, const Vec<U>& src, std::size_t n, std::size_t srcStart = 0, std::size_t dstStart = 0)
    {
        MathUtils::Copy(dst, src, n, srcStart, dstStart);
    }
};

}  // namespace Numa
