/*
 * Implements a resizable array template for real, integer and complex elements, with a few type
 * traits that let one body of code serve both real and complex data. A Vec owns one aligned block,
 * described by a pointer, an element count and a capacity; constructors, assignment, Resize and
 * Release manage that block, and the remaining methods loop over the counted elements. Shrinking
 * keeps the block, and growing within the capacity reuses it. Import and Export pass elements
 * through a shared conversion helper, except that interleaved real data is paired up directly. The
 * in-place arithmetic methods are the base on which the operators are built.
 */
#pragma once
// Numa vectors: contiguous, 64-byte aligned storage whose pointer and element count
// callers read directly (GetPtr/GetSize), with the plain element-wise operations
// the instrument code relies on. Copies are deep.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "numa/NumaException.hpp"

namespace Numa {

using Cplx32 = std::complex<float>;
using Cplx64 = std::complex<double>;

// Primary template answers false; the partial specialisation below catches std::complex, so `if
// constexpr` can choose a branch per element type.
template <typename T> struct IsComplex : std::false_type {};
template <typename T> struct IsComplex<std::complex<T>> : std::true_type {};
template <typename T> inline constexpr bool IsComplexV = IsComplex<T>::value;

// Maps an element type to its scalar: complex<float> gives float, while a plain type gives itself.
template <typename T> struct RealOf {
    using type = T;
};
template <typename T> struct RealOf<std::complex<T>> {
    using type = T;
};
template <typename T> using RealOfT = typename RealOf<T>::type;

namespace detail {
// Allocation and deallocation must both use this value, in bytes, because aligned operator new and
// delete have to agree on the alignment.
inline constexpr std::size_t kAlign = 64;

// Converts one element between the supported element types (real to complex puts
// the value in the real part; complex to real is refused at compile time).
template <typename To, typename From> inline To convertElement(const From& v)
{
    if constexpr (IsComplexV<To> && IsComplexV<From>) {
        return To(static_cast<RealOfT<To>>(v.real()), static_cast<RealOfT<To>>(v.imag()));
    } else if constexpr (IsComplexV<To>) {
        return To(static_cast<RealOfT<To>>(v), 0);
    } else {
        // The condition depends on From, so it fires only when this branch is instantiated for a
        // complex source.
        static_assert(!IsComplexV<From>, "complex to real needs GetReal/GetImag or Abs");
        // A plain cast neither rounds nor saturates: 2.9f becomes 2 in an integer vector, and the
        // value must fit the target type.
        return static_cast<To>(v);
    }
}
}  // namespace detail

// Invariants: size_ never exceeds capacity_, and data_ is null exactly when capacity_ is 0.
template <typename T> class Vec {
public:
    using value_type = T;
    using real_type = RealOfT<T>;

    Vec() = default;
    explicit Vec(std::size_t n) { Resize(n); }
    Vec(std::size_t n, const T& value) { Set(value, n); }
    Vec(const T* p, std::size_t n) { Import(p, n); }
    Vec(std::initializer_list<T> init)
    {
        allocate(init.size());
        std::copy(init.begin(), init.end(), data_);
    }
    Vec(const Vec& o)
    {
        allocate(o.size_);
        // The guard keeps null pointers away from memcpy, which does not accept them even for a
        // length of 0.
        if (o.size_)
            std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
    }
    Vec(Vec&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_)
    {
        // The source must give up its pointer, or both destructors would free the same block. It
        // stays usable as an empty vector.
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    Vec& operator=(const Vec& o)
    {
        if (this != &o) {
            if (capacity_ < o.size_) {
                // The old contents are about to be replaced, so the block is freed before the new
                // one is requested. If that allocation throws, this vector is left empty.
                Release();
                allocate(o.size_);
            } else {
                // The present block is large enough and is reused, so capacity_ may stay above
                // size_ after the assignment.
                size_ = o.size_;
            }
            if (o.size_)
                std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
        }
        return *this;
    }
    Vec& operator=(Vec&& o) noexcept
    {
        if (this != &o) {
            // Release leaves null and zeros in the members, so the swaps that follow hand exactly
            // that empty state to o.
            Release();
            std::swap(data_, o.data_);
            std::swap(size_, o.size_);
            std::swap(capacity_, o.capacity_);
        }
        return *this;
    }
    ~Vec() { Release(); }

    // --- size and storage --------------------------------------------------------
    std::size_t GetSize() const noexcept { return size_; }
    std::size_t size() const noexcept { return size_; }
    bool IsEmpty() const noexcept { return size_ == 0; }
    // Null while nothing is allocated. A pointer obtained here goes stale once the block is
    // replaced or freed, for example by Resize beyond the capacity or by Release.
    T* GetPtr() noexcept { return data_; }
    const T* GetPtr() const noexcept { return data_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // Keeps the leading min(old, n) elements; new elements are zero.
    void Resize(std::size_t n)
    {
        if (n > capacity_) {
            // The new block is obtained before the old one is touched, so a failed allocation
            // leaves the vector as it was.
            T* p = allocRaw(n);
            if (size_)
                std::memcpy(static_cast<void*>(p), data_, size_ * sizeof(T));
            std::fill(p + size_, p + n, T {});
            freeRaw(data_);
            data_ = p;
            // Capacity grows to exactly n with no spare room, so growing one element at a time
            // reallocates and copies at each step.
            capacity_ = n;
        } else if (n > size_) {
            // Elements left over from an earlier shrink are still in the block and must be
            // cleared: {1, 2, 3} resized to 1 and then to 3 reads {1, 0, 0}.
            std::fill(data_ + size_, data_ + n, T {});
        }
        size_ = n;
    }
    // Frees the storage; the vector is then empty.
    void Release() noexcept
    {
        freeRaw(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    // --- element access ----------------------------------------------------------
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    // Checked access, in contrast to operator[], which trusts the caller to keep i below size_.
    T& At(std::size_t i)
    {
        NUMA_REQUIRE(i < size_, NUMA_ERR_RANGE, "Vec::At: index out of range");
        return data_[i];
    }
    const T& At(std::size_t i) const
    {
        NUMA_REQUIRE(i < size_, NUMA_ERR_RANGE, "Vec::At: index out of range");
        return data_[i];
    }

    // --- filling -------------------------------------------------------------------
    void SetZero() noexcept { std::fill(data_, data_ + size_, T {}); }
    // Resizes to n and sets every element to value.
    void Set(const T& value, std::size_t n)
    {
        Resize(n);
        std::fill(data_, data_ + n, value);
    }
    void Set(const T& value) noexcept { std::fill(data_, data_ + size_, value); }
    // Resizes to n with element k = start + k * step.
    void Ramp(std::size_t n, T start, T step)
    {
        Resize(n);
        // Each element is computed from its index instead of by repeated addition, so rounding
        // errors do not accumulate. Start 1, step 0.5 and n 4 give 1, 1.5, 2, 2.5.
        for (std::size_t k = 0; k < n; ++k)
            data_[k] = start + static_cast<real_type>(k) * step;
    }
    // Keeps the n elements from start on.
    void Truncate(std::size_t start, std::size_t n)
    {
        // Comparing n with size_ - start, once start is known to be in range, avoids the overflow
        // that start + n could have.
        NUMA_REQUIRE(start <= size_ && n <= size_ - start, NUMA_ERR_RANGE, "Vec::Truncate: range outside the vector");
        // Source and destination can overlap, hence memmove: Truncate(1, 3) on five elements moves
        // elements 1 to 3 down to 0 to 2. The capacity is unchanged.
        if (start && n)
            std::memmove(static_cast<void*>(data_), data_ + start, n * sizeof(T));
        size_ = n;
    }

    // --- import / export -------------------------------------------------------------
    // Copies n elements from p (resizing to n). For a complex vector and a real source
    // type, p holds 2n interleaved values, real part first.
    template <typename U> void Import(const U* p, std::size_t n)
    {
        NUMA_REQUIRE(p != nullptr || n == 0, NUMA_ERR_ARGUMENT, "Vec::Import: null source");
        Resize(n);
        // With n = 2, the source values 1, 2, 3, 4 become 1+2i and 3+4i.
        if constexpr (IsComplexV<T> && !IsComplexV<U>) {
            for (std::size_t k = 0; k < n; ++k)
                data_[k] = T(static_cast<real_type>(p[2 * k]), static_cast<real_type>(p[2 * k + 1]));
        } else {
            for (std::size_t k = 0; k < n; ++k)
                data_[k] = detail::convertElement<T>(p[k]);
        }
    }
    // Copies the first n elements to p (complex to a real type: 2n interleaved values).
    template <typename U> void Export(U* p, std::size_t n) const
    {
        NUMA_REQUIRE(n <= size_, NUMA_ERR_RANGE, "Vec::Export: more elements than the vector holds");
        NUMA_REQUIRE(p != nullptr || n == 0, NUMA_ERR_ARGUMENT, "Vec::Export: null destination");
        if constexpr (IsComplexV<T> && !IsComplexV<U>) {
            for (std::size_t k = 0; k < n; ++k) {
                p[2 * k] = static_cast<U>(data_[k].real());
                p[2 * k + 1] = static_cast<U>(data_[k].imag());
            }
        } else {
            // Reached for real to real, real to complex and complex to complex, so the
            // compile-time refusal in convertElement is not triggered.
            for (std::size_t k = 0; k < n; ++k)
                p[k] = detail::convertElement<U>(data_[k]);
        }
    }
    template <typename U> void Export(U* p) const { Export(p, size_); }

    // --- reductions ------------------------------------------------------------------
    T Sum() const noexcept
    {
        // The total is accumulated in the element type, so for integer vectors it has to fit that
        // type.
        T s {};
        for (std::size_t k = 0; k < size_; ++k)
            s += data_[k];
        return s;
    }
    T Mean() const
    {
        NUMA_REQUIRE(size_ > 0, NUMA_ERR_SIZE, "Vec::Mean: empty vector");
        // Integer vectors divide as integers: the mean of {1, 2} is 1.
        return Sum() / static_cast<real_type>(size_);
    }
    // Smallest / largest element (real types); the first index where it occurs goes to *index.
    T Min(std::size_t* index = nullptr) const { return extreme(index, false); }
    T Max(std::size_t* index = nullptr) const { return extreme(index, true); }

    // Real and imaginary parts of a complex vector.
    Vec<real_type> GetReal() const
    {
        Vec<real_type> out(size_);
        for (std::size_t k = 0; k < size_; ++k)
            out[k] = realOf(data_[k]);
        return out;
    }
    Vec<real_type> GetImag() const
    {
        // The new vector starts out zeroed, which is already the right answer for a real element
        // type; only complex elements need the loop.
        Vec<real_type> out(size_);
        if constexpr (IsComplexV<T>)
            for (std::size_t k = 0; k < size_; ++k)
                out[k] = data_[k].imag();
        return out;
    }
    // The result is built in a temporary and then moved in, so out's former block is freed and
    // pointers into it go stale.
    void GetReal(Vec<real_type>& out) const { out = GetReal(); }
    void GetImag(Vec<real_type>& out) const { out = GetImag(); }

    // --- element-wise arithmetic (sizes must match) ------------------------------------
    Vec& Add(const Vec& o)
    {
        // Sizes are compared before the loop, so a mismatch is caught before an element has
        // changed.
        checkSame(o, "Vec::Add");
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] += o.data_[k];
        return *this;
    }
    Vec& Sub(const Vec& o)
    {
        checkSame(o, "Vec::Sub");
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] -= o.data_[k];
        return *this;
    }
    Vec& Mul(const Vec& o)
    {
        checkSame(o, "Vec::Mul");
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] *= o.data_[k];
        return *this;
    }
    Vec& Div(const Vec& o)
    {
        checkSame(o, "Vec::Div");
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] /= o.data_[k];
        return *this;
    }
    // The scalar forms take their operand by value: v may be an element of this vector
    // (x -= x[mid]), which the loop would otherwise change under its own feet.
    Vec& Add(T v) noexcept
    {
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] += v;
        return *this;
    }
    Vec& Sub(T v) noexcept
    {
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] -= v;
        return *this;
    }
    Vec& Mul(T v) noexcept
    {
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] *= v;
        return *this;
    }
    Vec& Div(T v) noexcept
    {
        for (std::size_t k = 0; k < size_; ++k)
            data_[k] /= v;
        return *this;
    }
    // Three-operand forms: *this = a op b.
    void Add(const Vec& a, const Vec& b)
    {
        *this = a;
        Add(b);
    }
    void Sub(const Vec& a, const Vec& b)
    {
        *this = a;
        Sub(b);
    }
    void Mul(const Vec& a, const Vec& b)
    {
        *this = a;
        Mul(b);
    }

    Vec& operator+=(const Vec& o) { return Add(o); }
    Vec& operator-=(const Vec& o) { return Sub(o); }
    Vec& operator*=(const Vec& o) { return Mul(o); }
    Vec& operator/=(const Vec& o) { return Div(o); }
    // The scalar operators accept a reference but forward to the by-value methods, which make the
    // copy: x -= x[0] on {4, 6} gives {0, 2}, not {0, 6}.
    Vec& operator+=(const T& v) noexcept { return Add(v); }
    Vec& operator-=(const T& v) noexcept { return Sub(v); }
    Vec& operator*=(const T& v) noexcept { return Mul(v); }
    Vec& operator/=(const T& v) noexcept { return Div(v); }
    // The left operand is taken by value and serves as the working copy, so the caller's vector
    // stays unchanged. The comma expression yields a after the in-place step.
    friend Vec operator+(Vec a, const Vec& b) { return a.Add(b), a; }
    friend Vec operator-(Vec a, const Vec& b) { return a.Sub(b), a; }
    friend Vec operator*(Vec a, const Vec& b) { return a.Mul(b), a; }
    friend Vec operator*(Vec a, const T& v) { return a.Mul(v), a; }
    friend Vec operator+(Vec a, const T& v) { return a.Add(v), a; }
    friend Vec operator-(Vec a, const T& v) { return a.Sub(v), a; }

    bool operator==(const Vec& o) const noexcept
    {
        // The size test comes first and keeps std::equal from reading past o's elements.
        // Comparison is by value, not by bytes: 0.0 equals -0.0, and a vector holding a NaN is
        // unequal even to itself.
        return size_ == o.size_ && std::equal(data_, data_ + size_, o.data_);
    }

private:
    static real_type realOf(const T& v)
    {
        if constexpr (IsComplexV<T>)
            return v.real();
        else
            return v;
    }
    T extreme(std::size_t* index, bool wantMax) const
    {
        static_assert(!IsComplexV<T>, "Min/Max need a real vector");
        NUMA_REQUIRE(size_ > 0, NUMA_ERR_SIZE, "Vec::Min/Max: empty vector");
        std::size_t best = 0;
        // The strict comparisons keep the earliest of equal elements: for {3, 5, 5} the maximum is
        // reported at index 1.
        for (std::size_t k = 1; k < size_; ++k)
            if (wantMax ? data_[k] > data_[best] : data_[k] < data_[best])
                best = k;
        if (index)
            *index = best;
        return data_[best];
    }
    void checkSame(const Vec& o, const char* what) const
    {
        NUMA_REQUIRE(o.size_ == size_, NUMA_ERR_SIZE, std::string(what) + ": sizes differ");
    }
    static T* allocRaw(std::size_t n)
    {
        // Limiting the block to 2^48 bytes keeps n * sizeof(T) from wrapping around; for double
        // that allows 2^45 elements.
        NUMA_REQUIRE(n <= (std::size_t(1) << 48) / sizeof(T), NUMA_ERR_MEMORY, "Vec: size too large");
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(detail::kAlign)));
    }
    static void freeRaw(T* p) noexcept
    {
        if (p)
            ::operator delete(static_cast<void*>(p), std::align_val_t(detail::kAlign));
    }
    // Overwrites data_ without freeing it, so it may be called only when no block is held: from a
    // constructor or right after Release.
    void allocate(std::size_t n)
    {
        data_ = n ? allocRaw(n) : nullptr;
        if (n)
            std::fill(data_, data_ + n, T {});
        size_ = capacity_ = n;
    }

    // Copying with memcpy and memmove, and freeing the block without running element destructors,
    // are valid only for such types.
    static_assert(std::is_trivially_copyable_v<T>, "Numa vectors hold plain numbers");
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using VecReal32 = Vec<float>;
using VecReal64 = Vec<double>;
using VecCplx32 = Vec<Cplx32>;
using VecCplx64 = Vec<Cplx64>;
using VecInt16 = Vec<std::int16_t>;
using VecInt32 = Vec<std::int32_t>;
using VecUInt8 = Vec<std::uint8_t>;

}  // namespace Numa
