#pragma once
// Windowed spectrum of a fixed length, centred: index N/2 holds 0 Hz, index 0 the
// most negative frequency (-fs/2 for even N).
//
// Scaling: a complex tone A e^{j 2 pi f t} on a bin gives A in that bin (amplitude
// unit), so a real sine of amplitude A gives A/2 in each of its two bins. Units:
//   SPECTRUM_UNIT_POWER (0)      a^2
//   SPECTRUM_UNIT_DB (1)         20 log10 a
//   SPECTRUM_UNIT_AMPLITUDE (2)  a
//   SPECTRUM_UNIT_DBM (3)        10 log10(a^2 / (2 * 50 ohm) / 1 mW): a taken as a peak voltage
// with a the window-normalised bin magnitude |X| / sum(w).
#include <cstddef>
#include <memory>

#include "numa/Vec.hpp"

namespace Numa {

class Window;

enum SpectrumUnit : int {
    SPECTRUM_UNIT_POWER = 0,
    SPECTRUM_UNIT_DB = 1,
    SPECTRUM_UNIT_AMPLITUDE = 2,
    SPECTRUM_UNIT_DBM = 3,
};

class Spectrum {
public:
    // size >= 1; windowType as in Window.hpp; parameter for the Kaiser and Gaussian windows.
    Spectrum(std::size_t size, int windowType, float parameter = 0.0f);
    ~Spectrum();
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    void SetUnit(int unit);
    int GetUnit() const noexcept { return unit_; }
    std::size_t GetSize() const noexcept { return n_; }

    // Inputs shorter than the size are zero-padded, longer ones use their first
    // GetSize() samples. out gets GetSize() values. The transform's workspace is kept in
    // the object from call to call: one call at a time on an object.
    void Apply(VecReal32& out, const VecReal32& in);
    void Apply(VecReal32& out, const VecCplx32& in);
    void Apply(VecReal64& out, const VecReal64& in);
    void Apply(VecReal64& out, const VecCplx64& in);
    // Only the values of indices [first, first + count) (first + count <= GetSize()), into
    // out[0 .. count): a search over part of the spectrum skips the rest.
    void Apply(VecReal32& out, const VecReal32& in, std::size_t first, std::size_t count);
    void Apply(VecReal32& out, const VecCplx32& in, std::size_t first, std::size_t count);

    // Single-precision complex input transformed in single precision: half the time of
    // the double transform, with its error floor about 130 dB below the largest bin (a
    // tone's level, not a deep noise floor).
    void SetSinglePrecision(bool on) noexcept;

    // Equivalent noise bandwidth of the window, in bins.
    double NoiseBandwidthBins() const noexcept;

private:
    // The windowed input's transform into bins_.
    template <typename T> void transform(const Vec<T>& in);
    // out from bins_, centred and in the unit: the indices [first, first + count).
    template <typename T> void transformDouble(const Vec<T>& in, const double* w, std::size_t m);
    template <typename T> void finish(Vec<T>& out, std::size_t first, std::size_t count) const;
    template <typename T, typename B> void fill(T* out, const B* bins, std::size_t first, std::size_t count) const;
    std::size_t n_;
    int unit_ = SPECTRUM_UNIT_AMPLITUDE;
    std::unique_ptr<Window> window_;
    double gain_;  // 1 / sum(w)
    // Workspace: the windowed real input and the transform (complex input is windowed
    // into it and transformed in place, single-precision input in binsF_); a real input's
    // transform does not hold bins n/2 + 1 .. n - 1, which mirror the bins below.
    VecReal64 real_;
    VecCplx64 bins_;
    VecCplx32 binsF_;
    enum class Bins { Complex, Real, Single };
    Bins binsKind_ = Bins::Complex;
    bool singleComplex_ = false;
};

}  // namespace Numa
