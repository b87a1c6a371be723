#pragma once
// Where complex samples are written: one array of interleaved I and Q (complex floats),
// an array of I beside an array of Q, or a vector that is sized only once the writer knows
// how many samples it gives at most. The same samples reach each layout bit for bit.
#include <algorithm>
#include <cstddef>

#include "numa/Vec.hpp"

namespace Numa {

class IQOut {
public:
    IQOut() = default;
    explicit IQOut(Cplx32* iq) noexcept : iq_(iq) {}
    IQOut(float* i, float* q) noexcept : i_(i), q_(q) {}
    explicit IQOut(VecCplx32& vector) noexcept : vector_(&vector) {}

    // There is somewhere to write (a vector once Reserve has sized it).
    bool Valid() const noexcept { return iq_ != nullptr || (i_ != nullptr && q_ != nullptr) || vector_ != nullptr; }
    // Room for n samples: a vector is sized to n (std::bad_alloc when it cannot be); the
    // arrays are their owner's, who promised the room.
    void Reserve(std::size_t n)
    {
        if (vector_ != nullptr) {
            vector_->Resize(n);
            iq_ = vector_->data();
        }
    }

    // Samples at..at+n from separate real and imaginary parts, each times gain.
    void Put(std::size_t at, const float* re, const float* im, float gain, std::size_t n) const noexcept
    {
        if (iq_ != nullptr) {
            Cplx32* out = iq_ + at;
            for (std::size_t k = 0; k < n; ++k)
                out[k] = Cplx32(re[k] * gain, im[k] * gain);
        } else if (i_ != nullptr && q_ != nullptr) {
            float* i = i_ + at;
            float* q = q_ + at;
            for (std::size_t k = 0; k < n; ++k)
                i[k] = re[k] * gain;
            for (std::size_t k = 0; k < n; ++k)
                q[k] = im[k] * gain;
        }
    }
    // Samples at..at+n copied from complex ones.
    void Put(std::size_t at, const Cplx32* from, std::size_t n) const noexcept
    {
        if (iq_ != nullptr) {
            std::copy_n(from, n, iq_ + at);
        } else if (i_ != nullptr && q_ != nullptr) {
            for (std::size_t k = 0; k < n; ++k) {
                i_[at + k] = from[k].real();
                q_[at + k] = from[k].imag();
            }
        }
    }
    // Samples at..at+n all set to value.
    void Fill(std::size_t at, Cplx32 value, std::size_t n) const noexcept
    {
        if (iq_ != nullptr) {
            std::fill_n(iq_ + at, n, value);
        } else if (i_ != nullptr && q_ != nullptr) {
            std::fill_n(i_ + at, n, value.real());
            std::fill_n(q_ + at, n, value.imag());
        }
    }

private:
    Cplx32* iq_ = nullptr;
    float* i_ = nullptr;
    float* q_ = nullptr;
    VecCplx32* vector_ = nullptr;
};

}  // namespace Numa
