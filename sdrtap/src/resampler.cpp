/*
 * Changes the sample rate of real or complex float samples by running them through a chain of L/M
 * stages, each computing just the outputs it keeps. Resampler::create checks the stage records,
 * sizes each buffer from what the stage before can pass on, and builds one stage object per
 * record. Resampler::run cuts the input into pieces and takes each through the stages in order,
 * the last writing straight to the caller's buffer. In continuous mode a stage carries its newest
 * samples and its position into the next call, so stream order matters; otherwise each chunk is
 * filtered alone. Nothing here locks, so one chain serves one caller at a time.
 */
#include "resampler.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvx::sdrtap {

namespace {

// Hard limits on host-built chains, so that a bad stage record cannot ask for gigabytes.
constexpr uint64_t kMaxFactor = 1u << 16;
constexpr uint64_t kMaxTaps = 1u << 20;
constexpr uint64_t kMaxBuffer = 1u << 26;  // samples per stage buffer
constexpr uint32_t kCachePiece = 2048;  // input samples per pass through a continuous chain

// Dot product of n floats, in eight independent lanes so the compiler can keep them in
// vector registers; for complex samples (W = 2) the taps come duplicated (re and im lanes)
// and the even and odd lanes are the real and imaginary sums.
template <int W> inline void dot(const float* __restrict x, const float* __restrict h, size_t n, float* __restrict out)
{
    // Filters too short to fill the eight lanes take a plain loop. For W = 2, n is twice the tap
    // count and so even, which keeps k + 1 in range.
    if (n < 8) {
        float t0 = 0, t1 = 0;
        for (size_t k = 0; k < n; k += W) {
            t0 += x[k] * h[k];
            if constexpr (W == 2)
                t1 += x[k + 1] * h[k + 1];
        }
        out[0] = t0;
        if constexpr (W == 2)
            out[1] = t1;
        return;
    }
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (size_t l = 0; l < 8; ++l)
            a[l] += x[k + l] * h[k + l];
    // The rest in scalars: lanes written one by one and read back as a vector would stall.
    float t0 = 0, t1 = 0;
    // k is a multiple of 8 here, so for W = 2 it is still even and x[k] is still a real part.
    for (; k < n; k += W) {
        t0 += x[k] * h[k];
        if constexpr (W == 2)
            t1 += x[k + 1] * h[k + 1];
    }
    if constexpr (W == 2) {
        out[0] = ((a[0] + a[2]) + (a[4] + a[6])) + t0;
        out[1] = ((a[1] + a[3]) + (a[5] + a[7])) + t1;
    } else {
        out[0] = (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))) + t0;
    }
}

// Turns taps {a, b} into {a, a, b, b}, so that one multiply per float weighs both halves of an
// interleaved complex sample.
std::vector<float> duplicated(const std::vector<float>& v)
{
    std::vector<float> out(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i)
        out[2 * i] = out[2 * i + 1] = v[i];
    return out;
}

}  // namespace

// ---------------------------------------------------------------- CUpDownSampler

CUpDownSampler::CUpDownSampler(uint32_t L, uint32_t M, const float* taps, uint32_t T, uint32_t capacity)
    : L_(L), M_(M), capacity_(capacity)
{
    // T is rounded up to a multiple of L so that every phase has the same number of taps: T = 10
    // with L = 4 becomes 12, giving P = 3.
    const uint64_t tRounded = (static_cast<uint64_t>(T) + L - 1) / L * L;
    P_ = static_cast<uint32_t>(tRounded / L);
    table_.assign(static_cast<size_t>(L_) * P_, 0.0f);
    for (uint32_t k = 0; k < L_; ++k) {
        for (uint32_t j = 0; j < P_; ++j) {
            const uint64_t t = static_cast<uint64_t>(L_) * j + k;
            // Tap L * j + k weighs the sample j places before the newest, so it is stored from the
            // end of its phase's row. With L = 3 and P = 2, phase 1 holds taps 4 and 1, in that
            // order. Slots past T, added by the rounding, are zero.
            table_[static_cast<size_t>(P_) * k + (P_ - 1 - j)] = t < T ? taps[t] : 0.0f;
        }
    }
    tableC_ = duplicated(table_);
    // Where each phase leads, without a division per output.
    step_.resize(L_);
    nextPhase_.resize(L_);
    for (uint32_t k = 0; k < L_; ++k) {
        // For L = 3 and M = 4, phases 0, 1 and 2 advance 1, 1 and 2 samples and lead to phases 1,
        // 2 and 0: three outputs for four inputs.
        step_[k] = (k + M_) / L_;
        nextPhase_[k] = (k + M_) % L_;
    }
    // History, one call's input, and P zeros behind it for the single-block tail.
    const size_t work = static_cast<size_t>(P_ - 1) + capacity_ + P_;
    workC_.assign(work * 2, 0.0f);
    workR_.assign(work, 0.0f);
}

// Needs n <= capacity_, which run() ensures. The input goes behind the P - 1 history samples, so
// the window starting at work[s] ends exactly at input sample s, and an output is due as long as s
// < n.
template <int W> uint32_t CUpDownSampler::runContinuous(const float* in, uint32_t n, float* out, uint32_t cap)
{
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = P_ - 1;
    std::memcpy(work.data() + hist * W, in, sizeof(float) * W * n);
    uint32_t produced = 0;
    uint64_t s = pos_;
    uint32_t phi = phase_;
    const float* x = work.data();
    const float* taps = W == 2 ? tableC_.data() : table_.data();
    const uint32_t* step = step_.data();
    const uint32_t* next = nextPhase_.data();
    const size_t len = static_cast<size_t>(P_) * W;
    for (; s < n && produced < cap; ++produced) {
        dot<W>(x + s * W, taps + len * phi, len, out + static_cast<size_t>(produced) * W);
        s += step[phi];
        phi = next[phi];
    }
    // Outputs beyond the caller's room are dropped; the state moves on as if taken.
    for (; s < n;) {
        s += step[phi];
        phi = next[phi];
    }
    // Keep the newest P - 1 samples as the next call's history.
    if (hist > 0)
        std::memmove(work.data(), work.data() + static_cast<size_t>(n) * W, sizeof(float) * W * hist);
    // s is at least n after the loops, so this cannot wrap. It is the number of samples to skip in
    // the next input: s = 102 after 100 samples leaves 2. If the next input is shorter than that,
    // it yields no output and the rest is carried on.
    pos_ = s - n;
    phase_ = phi;
    return produced;
}

template <int W>
uint32_t CUpDownSampler::runBlock(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase)
{
    // One block on its own: zero history before, zeros after, windows centred on the input.
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = P_ - 1;
    // The whole buffer is cleared, not just the history, because the last windows read past the
    // input and would otherwise pick up samples of a longer earlier block.
    std::fill(work.begin(), work.end(), 0.0f);
    std::memcpy(work.data() + hist * W, in, sizeof(float) * W * n);
    uint32_t produced = 0;
    // Starting P / 2 samples in puts the middle of the first window on input sample 0: with P = 5
    // it covers samples -2 to 2. The end is shifted by the same amount, so the windows still step
    // over n input positions. pos_ and phase_ are neither read nor changed.
    uint64_t s = P_ / 2;
    uint32_t phi = phase % L_;
    const uint64_t end = static_cast<uint64_t>(n) + P_ / 2;
    while (s < end && produced < cap) {
        dot<W>(work.data() + s * W, phaseTaps<W>(phi), static_cast<size_t>(P_) * W,
               out + static_cast<size_t>(produced) * W);
        ++produced;
        s += step_[phi];
        phi = nextPhase_[phi];
    }
    // Leave a zero history behind.
    std::fill(work.begin(), work.end(), 0.0f);
    return produced;
}

template <int W> uint32_t CUpDownSampler::run(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase)
{
    // In block mode every chunk of capacity_ samples is a block of its own, with zero edges and
    // the caller's starting phase. In continuous mode that phase is ignored, since the stage keeps
    // its own.
    uint32_t total = 0;
    while (n > 0) {
        const uint32_t chunk = std::min(n, capacity_);
        // Cannot wrap, as no call returns more than its room. With no room left the loop still
        // goes on, so that a continuous stage moves past the remaining input.
        const uint32_t room = cap - total;
        total += continuous_ ? runContinuous<W>(in, chunk, out + static_cast<size_t>(total) * W, room)
                             : runBlock<W>(in, chunk, out + static_cast<size_t>(total) * W, room, phase);
        in += static_cast<size_t>(chunk) * W;
        n -= chunk;
    }
    return total;
}

uint32_t CUpDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase)
{
    return run<1>(in, n, out, cap, phase);
}
uint32_t CUpDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap)
{
    return run<1>(in, n, out, cap, 0);
}
uint32_t CUpDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase)
{
    return run<2>(in, n, out, cap, phase);
}
uint32_t CUpDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap)
{
    return run<2>(in, n, out, cap, 0);
}

void CUpDownSampler::setContinuous(bool continuous)
{
    // Block mode keeps the history at zero, so a later return to continuous mode also starts from
    // silence.
    if (!continuous)
        reset();
    continuous_ = continuous;
}

void CUpDownSampler::reset()
{
    std::fill(workC_.begin(), workC_.end(), 0.0f);
    std::fill(workR_.begin(), workR_.end(), 0.0f);
    // The position is shared by the real and complex work buffers, so both are cleared along with
    // it. The next output then falls on the first sample of the next input.
    pos_ = 0;
    phase_ = 0;
}

// ---------------------------------------------------------------- CDownSampler

CDownSampler::CDownSampler(uint32_t M, const float* taps, uint32_t T, uint32_t capacity)
    : M_(M), T_(T), capacity_(capacity), taps_(T)
{
    // The filter is folded: tap j weighs both the j-th newest and the j-th oldest sample of
    // the window (and the middle tap the middle sample). Written out oldest first, so each
    // output is a plain dot product with its window.
    for (uint32_t k = 0; k < T; ++k)
        taps_[k] = taps[std::min(k, T - 1 - k)];
    // For T = 5 the weights are taps 0, 1, 2, 1, 0: just the first (T + 1) / 2 values of the
    // caller's array are read.
    tapsC_ = duplicated(taps_);
    const size_t work = static_cast<size_t>(T_ - 1) + capacity_;
    workC_.assign(work * 2, 0.0f);
    workR_.assign(work, 0.0f);
}

template <int W> uint32_t CDownSampler::run(const float* in, uint32_t n, float* out, uint32_t cap)
{
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = T_ - 1;
    uint32_t total = 0;
    while (n > 0) {
        const uint32_t chunk = std::min(n, capacity_);
        std::memcpy(work.data() + hist * W, in, sizeof(float) * W * chunk);
        // x[i] of the input is work[i + T - 1].
        uint64_t i = pos_;
        const float* x = work.data();
        const float* taps = W == 2 ? tapsC_.data() : taps_.data();
        const size_t len = static_cast<size_t>(T_) * W;
        // The window of output i ends at input sample i. With M = 4 and ten samples, outputs fall
        // on 0, 4 and 8; i ends at 12, so the next call starts at its sample 2.
        for (; i < chunk && total < cap; i += M_, ++total)
            dot<W>(x + i * W, taps, len, out + static_cast<size_t>(total) * W);
        // Steps over outputs that found no room, so that i reaches the chunk's end and the
        // subtraction below cannot wrap.
        while (i < chunk)
            i += M_;
        // In block mode pos_ and the history stay at the zeros reset() left, so each chunk starts
        // from silence at its first sample.
        if (continuous_) {
            pos_ = i - chunk;
            if (hist > 0)
                std::memmove(work.data(), work.data() + static_cast<size_t>(chunk) * W, sizeof(float) * W * hist);
        }
        in += static_cast<size_t>(chunk) * W;
        n -= chunk;
    }
    return total;
}

// The phase is ignored: with L = 1 there is just one.
uint32_t CDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t)
{
    return run<1>(in, n, out, cap);
}
uint32_t CDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap)
{
    return run<1>(in, n, out, cap);
}
uint32_t CDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t)
{
    return run<2>(in, n, out, cap);
}
uint32_t CDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap)
{
    return run<2>(in, n, out, cap);
}

void CDownSampler::setContinuous(bool continuous)
{
    if (!continuous)
        reset();
    continuous_ = continuous;
}

void CDownSampler::reset()
{
    std::fill(workC_.begin(), workC_.end(), 0.0f);
    std::fill(workR_.begin(), workR_.end(), 0.0f);
    pos_ = 0;
}

// ---------------------------------------------------------------- Resampler chain

Resampler* Resampler::create(SampleKind kind, const ResamplerStage* stages, uint32_t count, uint32_t maxInput)
{
    // A count of zero is accepted and gives an empty chain, whose processing calls return 0.
    if (count > 0 && (stages == nullptr || maxInput == 0))
        return nullptr;
    if (count > 64)
        return nullptr;
    // All records are checked before anything is allocated. A zero L or M would otherwise be
    // divided by when sizing the buffers and stepping the phases.
    for (uint32_t i = 0; i < count; ++i) {
        const ResamplerStage& s = stages[i];
        if (s.L == 0 || s.M == 0 || s.T == 0 || s.taps == nullptr)
            return nullptr;
        if (s.L > kMaxFactor || s.M > kMaxFactor || s.T > kMaxTaps)
            return nullptr;
        // The same rounding as in the CUpDownSampler constructor; the result is the number of
        // floats in its L x P table.
        const uint64_t tRounded = (static_cast<uint64_t>(s.T) + s.L - 1) / s.L * s.L;
        if (tRounded > kMaxTaps * 2)
            return nullptr;
    }
    try {
        // Held by a unique_ptr so that an early return or an exception frees the stages built so
        // far.
        std::unique_ptr<Resampler> chain(new Resampler(kind, maxInput));
        uint64_t capacity = maxInput;
        const size_t width = kind == SampleKind::Complex ? 2 : 1;
        for (uint32_t i = 0; i < count; ++i) {
            const ResamplerStage& s = stages[i];
            if (capacity == 0 || capacity > kMaxBuffer)
                return nullptr;
            Stage st;
            uint64_t next;
            // L = 1 selects the folded decimator, so the second half of such a stage's taps is
            // never read and its filter is always symmetric.
            if (s.L < 2) {
                st.stage = std::make_unique<CDownSampler>(s.M, s.taps, s.T, static_cast<uint32_t>(capacity));
                // A decimator gives at most capacity / M rounded up, so the extra 10 covers the
                // rounding with room to spare.
                next = capacity / s.M + 10;
            } else {
                st.stage = std::make_unique<CUpDownSampler>(s.L, s.M, s.taps, s.T, static_cast<uint32_t>(capacity));
                // n inputs hold n * L phase positions, of which every M-th gives an output, so one
                // more than the quotient is enough: L = 9, M = 4 and 1000 samples need at most
                // 2251. The product is formed in 64 bits because it can exceed 32.
                next = static_cast<uint64_t>(s.L) * capacity / s.M + 1;
            }
            if (i + 1 < count) {
                if (next > kMaxBuffer)
                    return nullptr;
                st.length = static_cast<uint32_t>(next);
                st.buffer.assign(static_cast<size_t>(next) * width, 0.0f);
                capacity = next;
            }
            chain->stages_.push_back(std::move(st));
        }
        // Ownership passes to the caller, who gives the chain back through DeleteResampler.
        return chain.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint32_t Resampler::run(bool complex, const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase)
{
    if (stages_.empty() || in == nullptr || out == nullptr)
        return 0;
    const size_t width = complex ? 2 : 1;
    auto call = [&](Resampler_base& st, const float* i, uint32_t count, float* o, uint32_t cap, bool withPhase) {
        if (complex)
            return withPhase ? st.processComplex(i, count, o, cap, phase) : st.processComplex(i, count, o, cap);
        return withPhase ? st.processReal(i, count, o, cap, phase) : st.processReal(i, count, o, cap);
    };
    uint32_t total = 0;
    // Inputs above maxInput are split so that no stage buffer can overflow.
    // A continuous chain gives the same outputs however its input is cut, so it works in
    // pieces small enough for the stage buffers to stay in cache.
    const uint32_t piece = continuous_ ? std::min(maxInput_, kCachePiece) : maxInput_;
    while (n > 0) {
        const uint32_t chunk = std::min(n, piece);
        const uint32_t room = outCapacity - total;
        float* dst = out + total * width;
        uint32_t produced;
        // The caller's phase reaches the stage only in a chain of one; longer chains start each
        // stage at phase 0 in block mode.
        if (stages_.size() == 1) {
            produced = call(*stages_[0].stage, in, chunk, dst, room, true);
        } else {
            const float* src = in;
            uint32_t count = chunk;
            for (size_t k = 0; k + 1 < stages_.size(); ++k) {
                Stage& st = stages_[k];
                // The count may come out as 0 when a decimator has no output due yet. The later
                // stages then get empty input and leave their state as it is.
                count = call(*st.stage, src, count, st.buffer.data(), st.length, false);
                src = st.buffer.data();
            }
            produced = call(*stages_.back().stage, src, count, dst, room, false);
        }
        total += produced;
        in += chunk * width;
        n -= chunk;
    }
    return total;
}

uint32_t Resampler::processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase)
{
    // A call of the wrong kind returns 0 before touching any stage, so real and complex samples
    // never share one stage's position.
    return kind_ == SampleKind::Real ? run(false, in, n, out, outCapacity, phase) : 0;
}
uint32_t Resampler::processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity)
{
    return processReal(in, n, out, outCapacity, 0);
}
uint32_t Resampler::processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase)
{
    return kind_ == SampleKind::Complex ? run(true, in, n, out, outCapacity, phase) : 0;
}
uint32_t Resampler::processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity)
{
    return processComplex(in, n, out, outCapacity, 0);
}
uint32_t Resampler::processComplex(SampleSpan in, SampleSpan out, uint32_t phase)
{
    return processComplex(in.samples, in.count, out.samples, out.count, phase);
}
uint32_t Resampler::processComplex(SampleSpan in, SampleSpan out)
{
    return processComplex(in.samples, in.count, out.samples, out.count);
}

bool Resampler::setContinuous(bool continuous)
{
    continuous_ = continuous;
    for (Stage& s : stages_)
        s.stage->setContinuous(continuous);
    // Returns the mode just set, not the previous one.
    return continuous;
}

void Resampler::reset()
{
    for (Stage& s : stages_)
        s.stage->reset();
}

std::vector<ResamplerStage> stageRecords(const ResamplerTableEntry& e)
{
    std::vector<ResamplerStage> out;
    // The records point into the entry's tap vectors, which must live until the chain is built;
    // the stages copy the taps, so they are not needed afterwards.
    for (const TableStage& s : e.stages)
        out.push_back(ResamplerStage {s.L, s.M, static_cast<uint32_t>(s.taps->size()), 0, s.taps->data()});
    return out;
}

}  // namespace kvx::sdrtap

// ---------------------------------------------------------------- exports

extern "C" {

// Counts are in complex samples, so a buffer for maxInput of them holds twice as many floats.
SDRTAP_EXPORT IResampler* NewResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput)
{
    return kvx::sdrtap::Resampler::create(kvx::sdrtap::SampleKind::Complex, stages, count, maxInput);
}

SDRTAP_EXPORT IResampler* NewFloatResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput)
{
    return kvx::sdrtap::Resampler::create(kvx::sdrtap::SampleKind::Real, stages, count, maxInput);
}

// Deletes through the type create() allocated, so r must come from one of the two functions above;
// null does nothing.
SDRTAP_EXPORT void DeleteResampler(IResampler* r) { delete static_cast<kvx::sdrtap::Resampler*>(r); }

}  // extern "C"
