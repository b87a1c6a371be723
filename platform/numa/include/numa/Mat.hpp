#pragma once
// Numa matrices: rows x cols, stored row by row in one contiguous block, so that
// Export followed by Import reproduces a matrix exactly.
#include <cstddef>
#include <iosfwd>
#include <string>

#include "numa/Vec.hpp"

namespace Numa {

template <typename T> class Mat {
public:
    Mat() = default;
    Mat(std::size_t rows, std::size_t cols) { Resize(rows, cols); }

    // Keeps the elements of the overlapping top-left block; new elements are zero.
    void Resize(std::size_t rows, std::size_t cols)
    {
        NUMA_REQUIRE(cols == 0 || rows <= (std::size_t(1) << 48) / cols, NUMA_ERR_MEMORY, "Mat::Resize: too large");
        if (cols == cols_) {
            data_.Resize(rows * cols);
        } else {
            Vec<T> next(rows * cols);
            const std::size_t r = std::min(rows, rows_), c = std::min(cols, cols_);
            for (std::size_t i = 0; i < r; ++i)
                for (std::size_t j = 0; j < c; ++j)
                    next[i * cols + j] = data_[i * cols_ + j];
            data_ = std::move(next);
        }
        rows_ = rows;
        cols_ = cols;
    }
    void Release() noexcept
    {
        data_.Release();
        rows_ = cols_ = 0;
    }

    std::size_t GetRows() const noexcept { return rows_; }
    std::size_t GetCols() const noexcept { return cols_; }
    std::size_t GetSize() const noexcept { return rows_ * cols_; }
    T* GetPtr() noexcept { return data_.GetPtr(); }
    const T* GetPtr() const noexcept { return data_.GetPtr(); }

    // Row r as a contiguous run of GetCols() elements.
    T* operator[](std::size_t r) noexcept { return data_.GetPtr() + r * cols_; }
    const T* operator[](std::size_t r) const noexcept { return data_.GetPtr() + r * cols_; }
    T* GetRow(std::size_t r)
    {
        NUMA_REQUIRE(r < rows_, NUMA_ERR_RANGE, "Mat::GetRow: row out of range");
        return (*this)[r];
    }
    const T* GetRow(std::size_t r) const
    {
        NUMA_REQUIRE(r < rows_, NUMA_ERR_RANGE, "Mat::GetRow: row out of range");
        return (*this)[r];
    }
    T& operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
    const T& operator()(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }
    T& At(std::size_t r, std::size_t c)
    {
        NUMA_REQUIRE(r < rows_ && c < cols_, NUMA_ERR_RANGE, "Mat::At: index out of range");
        return (*this)(r, c);
    }
    const T& At(std::size_t r, std::size_t c) const
    {
        NUMA_REQUIRE(r < rows_ && c < cols_, NUMA_ERR_RANGE, "Mat::At: index out of range");
        return (*this)(r, c);
    }
    // Row r copied into a vector.
    Vec<T> GetRowVec(std::size_t r) const { return Vec<T>(GetRow(r), cols_); }

    void SetZero() noexcept { data_.SetZero(); }
    void Set(const T& v) noexcept { data_.Set(v); }

    // Resizes to rows x cols and copies rows*cols elements, row by row.
    template <typename U> void Import(const U* p, std::size_t rows, std::size_t cols)
    {
        NUMA_REQUIRE(cols == 0 || rows <= (std::size_t(1) << 48) / cols, NUMA_ERR_MEMORY, "Mat::Import: too large");
        data_.Import(p, rows * cols);
        rows_ = rows;
        cols_ = cols;
    }
    // Copies vector v into row r; v must not be longer than a row (the rest stays).
    template <typename U> void Import(std::size_t r, const Vec<U>& v)
    {
        NUMA_REQUIRE(r < rows_, NUMA_ERR_RANGE, "Mat::Import: row out of range");
        NUMA_REQUIRE(v.GetSize() <= cols_, NUMA_ERR_SIZE, "Mat::Import: vector longer than a row");
        T* row = (*this)[r];
        for (std::size_t j = 0; j < v.GetSize(); ++j)
            row[j] = detail::convertElement<T>(v[j]);
    }
    // Copies the first count elements, row by row.
    template <typename U> void Export(U* p, std::size_t count) const { data_.Export(p, count); }

    Mat& Add(const Mat& o)
    {
        checkSame(o);
        data_.Add(o.data_);
        return *this;
    }
    Mat& Sub(const Mat& o)
    {
        checkSame(o);
        data_.Sub(o.data_);
        return *this;
    }
    Mat& Mul(const T& v) noexcept
    {
        data_.Mul(v);
        return *this;
    }
    Mat& Add(const T& v) noexcept
    {
        data_.Add(v);
        return *this;
    }
    Mat& operator+=(const Mat& o) { return Add(o); }
    Mat& operator-=(const Mat& o) { return Sub(o); }
    Mat& operator*=(const T& v) noexcept { return Mul(v); }
    T Min() const { return data_.Min(); }
    T Max() const { return data_.Max(); }

    bool operator==(const Mat& o) const noexcept { return rows_ == o.rows_ && cols_ == o.cols_ && data_ == o.data_; }

    // Writes the matrix as text, one row a line, values separated by tabs.
    void Dump(std::ostream& os) const;
    // The same into a file; returns false when it cannot be written.
    bool Dump(const std::string& path) const;

private:
    void checkSame(const Mat& o) const
    {
        NUMA_REQUIRE(o.rows_ == rows_ && o.cols_ == cols_, NUMA_ERR_SIZE, "Mat: shapes differ");
    }
    Vec<T> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

using MatReal32 = Mat<float>;
using MatReal64 = Mat<double>;

extern template class Mat<float>;
extern template class Mat<double>;

}  // namespace Numa
