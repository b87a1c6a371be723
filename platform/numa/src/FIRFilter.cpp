/*
 * Filters real or complex samples with finite impulse responses, as a stream, as one-shot calls or
 * with decimation. The taps are kept as double complex values, and from them engines are built
 * that do the arithmetic and carry the stream's state between calls. Vector data mostly goes
 * through runPieces, which splits it into real and imaginary arrays piece by piece; complex
 * vectors on an FFT engine go to it directly. New taps or a new method discard the engines, and
 * with them the stream's state. The one-shot filter wraps the streaming one and resets it on every
 * call.
 */
#include "numa/FIRFilter.hpp"

#include <algorithm>
#include <vector>

#include "platform/numa/src/fir_engine.hpp"

namespace Numa {

namespace {

// Bounds the scratch arrays whatever the input length: 100000 samples go through as 65536 and then
// 34464.
constexpr std::size_t kPiece = std::size_t(1) << 16;  // samples handled per engine call

// Brings each tap type to the one form the engines are built from. An empty set is refused here,
// before the caller's stored taps are replaced.
template <typename T> VecCplx64 toCplx64(const Vec<T>& taps)
{
    NUMA_REQUIRE(taps.GetSize() >= 1, NUMA_ERR_ARGUMENT, "FIR: at least one tap is needed");
    VecCplx64 r(taps.GetSize());
    for (std::size_t k = 0; k < taps.GetSize(); ++k)
        r[k] = detail::convertElement<Cplx64>(taps[k]);
    return r;
}

// Runs the engine over in, piece by piece (out may be in).
template <typename R, typename T>
void runPieces(detail::FirEngine<R>& e, Vec<T>& out, const Vec<T>& in, bool complexTaps)
{
    const std::size_t n = in.GetSize();
    // Asked before any piece runs, because the output is sized once. The counts of the pieces must
    // add up to this total.
    const std::size_t total = e.outputsFor(n);
    constexpr bool cData = IsComplexV<T>;
    // Real output has no place for the imaginary part that complex taps would produce.
    NUMA_REQUIRE(cData || !complexTaps, NUMA_ERR_ARGUMENT, "FIR: real data needs real taps");
    std::vector<R> xr, xi, yr, yi;
    Vec<T> result;
    // With equal sizes the filter can work in place: each piece is copied to xr and xi before
    // outputs are written over the same positions.
    Vec<T>* dst = &out;
    // A decimating filter writes fewer outputs than it reads, so in-place output is safe;
    // still use a separate buffer when the sizes differ to keep in intact while reading.
    if (&out == &in && total != n)
        dst = &result;
    if (dst != &in)
        dst->Resize(total);
    std::size_t written = 0;
    for (std::size_t k0 = 0; k0 < n; k0 += kPiece) {
        const std::size_t m = std::min(kPiece, n - k0);
        xr.resize(m);
        if (cData)
            xi.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
            if constexpr (cData) {
                xr[j] = static_cast<R>(in[k0 + j].real());
                xi[j] = static_cast<R>(in[k0 + j].imag());
            } else {
                xr[j] = static_cast<R>(in[k0 + j]);
            }
        }
        // yr and yi need their size before the engine writes to them, so the count for this piece
        // is asked first.
        const std::size_t cnt = e.outputsFor(m);
        yr.resize(cnt);
        yi.resize(cnt);
        // A null imaginary pointer tells the engine that there is no such part to read or to
        // write.
        e.run(xr.data(), cData ? xi.data() : nullptr, m, yr.data(), (cData || complexTaps) ? yi.data() : nullptr);
        for (std::size_t j = 0; j < cnt; ++j) {
            if constexpr (cData)
                (*dst)[written + j] = T(yr[j], yi[j]);
            else
                (*dst)[written + j] = static_cast<T>(yr[j]);
        }
        written += cnt;
    }
    // Moved only now, since in and out are the same object here and in was read until the last
    // piece.
    if (dst == &result)
        out = std::move(result);
}

}  // namespace

// ---- SFIRFilter -------------------------------------------------------------------

SFIRFilter::SFIRFilter() = default;
SFIRFilter::SFIRFilter(const VecCplx32& taps) { SetTaps(taps); }
SFIRFilter::SFIRFilter(const VecReal32& taps) { SetTaps(taps); }
SFIRFilter::SFIRFilter(const VecCplx64& taps) { SetTaps(taps); }
SFIRFilter::SFIRFilter(const VecReal64& taps) { SetTaps(taps); }
SFIRFilter::~SFIRFilter() = default;
SFIRFilter::SFIRFilter(SFIRFilter&&) noexcept = default;
SFIRFilter& SFIRFilter::operator=(SFIRFilter&&) noexcept = default;

// The engines were built from the old taps or method. Without them the next Apply builds new ones,
// and the samples remembered from the stream are gone.
void SFIRFilter::clearEngines()
{
    f_.reset();
    d_.reset();
    valid_.reset();
}
// Taps given in a complex type count as complex even if all imaginary parts are zero, so the
// real-data Apply then refuses them.
void SFIRFilter::SetTaps(const VecCplx32& taps)
{
    taps_ = toCplx64(taps);
    numTaps_ = taps_.GetSize();
    complexTaps_ = true;
    clearEngines();
}
void SFIRFilter::SetTaps(const VecCplx64& taps)
{
    // Already of the kept type: copied into the storage the taps had, without a new one.
    NUMA_REQUIRE(taps.GetSize() >= 1, NUMA_ERR_ARGUMENT, "FIR: at least one tap is needed");
    taps_ = taps;
    numTaps_ = taps_.GetSize();
    complexTaps_ = true;
    clearEngines();
}
void SFIRFilter::SetTaps(const VecReal32& taps)
{
    taps_ = toCplx64(taps);
    numTaps_ = taps_.GetSize();
    complexTaps_ = false;
    clearEngines();
}
void SFIRFilter::SetTaps(const VecReal64& taps)
{
    taps_ = toCplx64(taps);
    numTaps_ = taps_.GetSize();
    complexTaps_ = false;
    clearEngines();
}
// Restarts the streaming engines that exist and keeps taps and method. An engine not built yet has
// nothing to forget.
void SFIRFilter::Reset()
{
    if (f_)
        f_->reset();
    if (d_)
        d_->reset();
}
// Setting the method already in use also drops the engines, so a stream under way starts over.
void SFIRFilter::SetMethod(FirMethod m)
{
    method_ = m;
    clearEngines();
}

namespace {
// Builds the engine on first use and returns the same one afterwards. Float and double data have
// separate engines, so a stream that changes precision does not carry its history across.
template <typename R>
detail::FirEngine<R>& engine(std::unique_ptr<detail::FirEngine<R>>& e, const VecCplx64& taps, bool complexTaps,
                             FirMethod method)
{
    NUMA_REQUIRE(taps.GetSize() >= 1, NUMA_ERR_NOT_CONFIGURED, "SFIRFilter: no taps set");
    if (!e) {
        // Auto picks the FFT only above the limit; a tap count equal to DirectTapLimit still runs
        // directly.
        const bool useFFT =
            method == FirMethod::FFT || (method == FirMethod::Auto && taps.GetSize() > SFIRFilter::DirectTapLimit());
        e = std::make_unique<detail::FirEngine<R>>(taps, complexTaps, 1, useFFT);
    }
    return *e;
}
}  // namespace

// With reset false the call continues the stream where the last one ended, so a long signal can be
// given in consecutive blocks.
void SFIRFilter::Apply(VecCplx32& out, const VecCplx32& in, bool reset)
{
    auto& e = engine(f_, taps_, complexTaps_, method_);
    if (reset)
        e.reset();
    if (e.usesFFT()) {
        // Complex data straight through the overlap-save blocks.
        if (&out != &in)
            out.Resize(in.GetSize());
        e.runComplex(in.GetPtr(), in.GetSize(), out.GetPtr());
        return;
    }
    runPieces(e, out, in, complexTaps_);
}
void SFIRFilter::Apply(VecReal32& out, const VecReal32& in, bool reset)
{
    NUMA_REQUIRE(!complexTaps_, NUMA_ERR_ARGUMENT, "SFIRFilter: real data needs real taps");
    auto& e = engine(f_, taps_, complexTaps_, method_);
    if (reset)
        e.reset();
    runPieces(e, out, in, complexTaps_);
}
// Continues the stream without a reset and hands all n samples to the engine in one call. It
// shares its engine with the float vector versions, so calls to either advance the same stream.
void SFIRFilter::Apply(float* out, const float* in, std::size_t n)
{
    NUMA_REQUIRE(!complexTaps_, NUMA_ERR_ARGUMENT, "SFIRFilter: real data needs real taps");
    NUMA_REQUIRE(n == 0 || (out && in), NUMA_ERR_ARGUMENT, "SFIRFilter: null pointer");
    engine(f_, taps_, complexTaps_, method_).run(in, nullptr, n, out, nullptr);
}
void SFIRFilter::Apply(float* outRe, float* outIm, const float* inRe, const float* inIm, std::size_t n)
{
    NUMA_REQUIRE(n == 0 || (outRe && outIm && inRe && inIm), NUMA_ERR_ARGUMENT, "SFIRFilter: null pointer");
    engine(f_, taps_, complexTaps_, method_).run(inRe, inIm, n, outRe, outIm);
}
// Uses an engine of its own, built for the FFT whatever method_ says, so the stream kept in f_ is
// not disturbed.
void SFIRFilter::ApplyValid(Cplx32* out, const Cplx32* in, std::size_t n)
{
    NUMA_REQUIRE(taps_.GetSize() >= 1, NUMA_ERR_NOT_CONFIGURED, "SFIRFilter: no taps set");
    NUMA_REQUIRE(n == 0 || (out && in), NUMA_ERR_ARGUMENT, "SFIRFilter: null pointer");
    if (n == 0)
        return;
    if (!valid_)
        valid_ = std::make_unique<detail::FirEngine<float>>(taps_, complexTaps_, 1, true);
    valid_->runValid(in, n, out);
}
void SFIRFilter::Apply(VecCplx64& out, const VecCplx64& in, bool reset)
{
    auto& e = engine(d_, taps_, complexTaps_, method_);
    if (reset)
        e.reset();
    if (e.usesFFT()) {
        if (&out != &in)
            out.Resize(in.GetSize());
        e.runComplex(in.GetPtr(), in.GetSize(), out.GetPtr());
        return;
    }
    runPieces(e, out, in, complexTaps_);
}
void SFIRFilter::Apply(VecReal64& out, const VecReal64& in, bool reset)
{
    NUMA_REQUIRE(!complexTaps_, NUMA_ERR_ARGUMENT, "SFIRFilter: real data needs real taps");
    auto& e = engine(d_, taps_, complexTaps_, method_);
    if (reset)
        e.reset();
    runPieces(e, out, in, complexTaps_);
}

// ---- FIRFilter ---------------------------------------------------------------------

namespace {
// The reset makes each call independent of the one before. With full set, the input is lengthened
// by one less than the number of taps to let the filter run out: 10 samples and 4 taps give 13
// outputs.
template <typename T> void oneShot(SFIRFilter& s, Vec<T>& out, const Vec<T>& in, bool full)
{
    if (!full) {
        s.Apply(out, in, true);
        return;
    }
    // The tail is not written here, so the method relies on Vec starting its elements at zero. As
    // padded is a copy, out may be in.
    Vec<T> padded(in.GetSize() + s.GetNumTaps() - 1);
    std::copy(in.begin(), in.end(), padded.begin());
    s.Apply(out, padded, true);
}
}  // namespace

void FIRFilter::Apply(VecCplx32& out, const VecCplx32& in, bool full) { oneShot(s_, out, in, full); }
void FIRFilter::Apply(VecReal32& out, const VecReal32& in, bool full) { oneShot(s_, out, in, full); }
void FIRFilter::Apply(VecCplx64& out, const VecCplx64& in, bool full) { oneShot(s_, out, in, full); }
// The taps stay set afterwards, so a later Apply without taps uses these.
void FIRFilter::Apply(VecCplx32& out, const VecCplx32& taps, const VecCplx32& in, bool full)
{
    s_.SetTaps(taps);
    oneShot(s_, out, in, full);
}
void FIRFilter::Apply(VecCplx64& out, const VecCplx64& taps, const VecCplx64& in, bool full)
{
    s_.SetTaps(taps);
    oneShot(s_, out, in, full);
}

// ---- SFIRFilterDec -------------------------------------------------------------------

SFIRFilterDec::SFIRFilterDec() = default;
SFIRFilterDec::SFIRFilterDec(const VecReal32& taps, std::size_t decimation) { SetTaps(taps, decimation); }
SFIRFilterDec::~SFIRFilterDec() = default;
SFIRFilterDec::SFIRFilterDec(SFIRFilterDec&&) noexcept = default;
SFIRFilterDec& SFIRFilterDec::operator=(SFIRFilterDec&&) noexcept = default;

// Builds the engine at once, and directly rather than with the FFT. Apply can therefore take a
// null f_ to mean that no taps were set. Setting taps again also starts the stream over.
void SFIRFilterDec::SetTaps(const VecReal32& taps, std::size_t decimation)
{
    NUMA_REQUIRE(decimation >= 1, NUMA_ERR_ARGUMENT, "SFIRFilterDec: decimation must be at least 1");
    taps_ = toCplx64(taps);
    numTaps_ = taps_.GetSize();
    decimation_ = decimation;
    complexTaps_ = false;
    f_ = std::make_unique<detail::FirEngine<float>>(taps_, false, decimation, false);
}
void SFIRFilterDec::SetTaps(const VecCplx32& taps, std::size_t decimation)
{
    NUMA_REQUIRE(decimation >= 1, NUMA_ERR_ARGUMENT, "SFIRFilterDec: decimation must be at least 1");
    taps_ = toCplx64(taps);
    numTaps_ = taps_.GetSize();
    decimation_ = decimation;
    complexTaps_ = true;
    f_ = std::make_unique<detail::FirEngine<float>>(taps_, true, decimation, false);
}
void SFIRFilterDec::Reset()
{
    if (f_)
        f_->reset();
}
// Has no reset argument: each call continues the stream, and Reset starts a new one.
void SFIRFilterDec::Apply(VecReal32& out, const VecReal32& in)
{
    NUMA_REQUIRE(f_ != nullptr, NUMA_ERR_NOT_CONFIGURED, "SFIRFilterDec: no taps set");
    NUMA_REQUIRE(!complexTaps_, NUMA_ERR_ARGUMENT, "SFIRFilterDec: real data needs real taps");
    runPieces(*f_, out, in, false);
}
void SFIRFilterDec::Apply(VecCplx32& out, const VecCplx32& in)
{
    NUMA_REQUIRE(f_ != nullptr, NUMA_ERR_NOT_CONFIGURED, "SFIRFilterDec: no taps set");
    runPieces(*f_, out, in, complexTaps_);
}

}  // namespace Numa
