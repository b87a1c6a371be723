#pragma once
// The byte-level helpers of calibration-constant payloads, shared by both families'
// constant bases: bounds-checked little-endian reading, little-endian writing, the
// checks and copies the constant classes make of their arrays, and the two-point line
// their lookups interpolate with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/family_types.hpp"

namespace KVX_API::calkit {

// Largest payload a constant may hold, bytes.
inline constexpr std::int64_t kMaxCalPayloadBytes = 10000000;

// A payload buffer as SerializePayload hands it out (allocated with new[]).
using PayloadBuffer = std::unique_ptr<std::uint8_t[]>;

// The straight line through (x0, y0) and (x1, y1), evaluated at x (extrapolated outside).
float InterpolateTwoPoint(float x0, float x1, float y0, float y1, float x);
double InterpolateTwoPoint(double x0, double x1, double y0, double y1, double x);

// Bounds-checked little-endian reading of a payload: every read reports whether it lay
// inside the received bytes, computed without overflow.
class PayloadReader {
public:
    PayloadReader(const std::uint8_t* data, std::int32_t size)
        : data_(data), size_(data != nullptr && size > 0 ? static_cast<std::int64_t>(size) : 0)
    {}
    std::int64_t Size() const { return size_; }
    // The i32 at byte offset `at`.
    bool Word(std::int64_t at, std::int32_t& out) const;
    // One field of T (1, 4 or 8 bytes) at byte offset `at`.
    template <typename T> bool Field(std::int64_t at, T& out) const
    {
        if (!Fits(at, 1, static_cast<std::int64_t>(sizeof(T))))
            return false;
        if constexpr (sizeof(T) == 1)
            out = static_cast<T>(data_[at]);
        else
            out = Get<T>(at);
        return true;
    }
    // `count` elements of T from byte offset `at` (offsets and counts from the header).
    template <typename T> bool Array(std::int64_t at, std::int64_t count, std::vector<T>& out) const
    {
        if (!Fits(at, count, static_cast<std::int64_t>(sizeof(T))))
            return false;
        out.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = Get<T>(at + i * static_cast<std::int64_t>(sizeof(T)));
        return true;
    }
    bool Fits(std::int64_t at, std::int64_t count, std::int64_t width) const
    {
        return at >= 0 && count >= 0 && at <= size_ && count <= (size_ - at) / width;
    }

private:
    template <typename T> T Get(std::int64_t at) const
    {
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        U u = 0;
        for (std::size_t b = 0; b < sizeof(T); ++b)
            u |= static_cast<U>(data_[at + static_cast<std::int64_t>(b)]) << (8 * b);
        T v;
        std::memcpy(&v, &u, sizeof(T));
        return v;
    }
    const std::uint8_t* data_;
    std::int64_t size_;
};

// Little-endian writing of a payload.
class PayloadWriter {
public:
    template <typename T> void Put(T v)
    {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        U u;
        std::memcpy(&u, &v, sizeof(T));
        for (std::size_t b = 0; b < sizeof(T); ++b)
            bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    void PutByte(std::uint8_t v) { bytes_.push_back(v); }
    void PutZeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    template <typename T> void PutAll(const T* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            Put(p[i]);
    }
    std::size_t Size() const { return bytes_.size(); }
    // Hands the bytes out as SerializePayload does (new[]).
    Status Release(std::uint8_t** data, std::int32_t* size);

private:
    std::vector<std::uint8_t> bytes_;
};

// Whether every element is finite and each is above the one before.
template <typename T> bool StrictlyIncreasing(const T* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (!(p[i] - p[i] == 0))  // NaN or infinity
            return false;
        if (i > 0 && !(p[i] > p[i - 1]))
            return false;
    }
    return true;
}

// A copy of n elements in an array the caller frees with delete[].
template <typename T> T* NewArrayCopy(const T* p, std::size_t n)
{
    T* out = new T[n == 0 ? 1 : n];
    if (n != 0)
        std::memcpy(out, p, n * sizeof(T));
    return out;
}

}  // namespace KVX_API::calkit
