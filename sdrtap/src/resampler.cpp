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

template <int W>
inline void mac(float* acc, const float* x, float h) {
    acc[0] += x[0] * h;
    if constexpr (W == 2) acc[1] += x[1] * h;
}

}  // namespace

// ---------------------------------------------------------------- CUpDownSampler

CUpDownSampler::CUpDownSampler(uint32_t L, uint32_t M, const float* taps, uint32_t T, uint32_t capacity)
    : L_(L), M_(M), capacity_(capacity) {
    const uint64_t tRounded = (static_cast<uint64_t>(T) + L - 1) / L * L;
    P_ = static_cast<uint32_t>(tRounded / L);
    table_.assign(static_cast<size_t>(L_) * P_, 0.0f);
    for (uint32_t k = 0; k < L_; ++k) {
        for (uint32_t j = 0; j < P_; ++j) {
            const uint64_t t = static_cast<uint64_t>(L_) * j + k;
            table_[static_cast<size_t>(P_) * k + (P_ - 1 - j)] = t < T ? taps[t] : 0.0f;
        }
    }
    // History, one call's input, and P zeros behind it for the single-block tail.
    const size_t work = static_cast<size_t>(P_ - 1) + capacity_ + P_;
    workC_.assign(work * 2, 0.0f);
    workR_.assign(work, 0.0f);
}

template <int W>
uint32_t CUpDownSampler::runContinuous(const float* in, uint32_t n, float* out, uint32_t cap) {
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = P_ - 1;
    std::memcpy(work.data() + hist * W, in, sizeof(float) * W * n);
    uint32_t produced = 0;
    uint64_t s = pos_;
    uint32_t phi = phase_;
    while (s < n) {
        if (produced < cap) {
            const float* x = work.data() + s * W;
            const float* h = table_.data() + static_cast<size_t>(P_) * phi;
            float acc[2] = {0.0f, 0.0f};
            for (uint32_t j = 0; j < P_; ++j) mac<W>(acc, x + j * W, h[j]);
            out[produced * W] = acc[0];
            if constexpr (W == 2) out[produced * W + 1] = acc[1];
            ++produced;
        }
        phi += M_;
        if (phi >= L_) {
            s += phi / L_;
            phi %= L_;
        }
    }
    // Keep the newest P - 1 samples as the next call's history.
    if (hist > 0) std::memmove(work.data(), work.data() + static_cast<size_t>(n) * W, sizeof(float) * W * hist);
    pos_ = s - n;
    phase_ = phi;
    return produced;
}

template <int W>
uint32_t CUpDownSampler::runBlock(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) {
    // One block on its own: zero history before, zeros after, windows centred on the input.
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = P_ - 1;
    std::fill(work.begin(), work.end(), 0.0f);
    std::memcpy(work.data() + hist * W, in, sizeof(float) * W * n);
    uint32_t produced = 0;
    uint64_t s = P_ / 2;
    uint32_t phi = phase % L_;
    const uint64_t end = static_cast<uint64_t>(n) + P_ / 2;
    while (s < end && produced < cap) {
        const float* x = work.data() + s * W;
        const float* h = table_.data() + static_cast<size_t>(P_) * phi;
        float acc[2] = {0.0f, 0.0f};
        for (uint32_t j = 0; j < P_; ++j) mac<W>(acc, x + j * W, h[j]);
        out[produced * W] = acc[0];
        if constexpr (W == 2) out[produced * W + 1] = acc[1];
        ++produced;
        phi += M_;
        if (phi >= L_) {
            s += phi / L_;
            phi %= L_;
        }
    }
    // Leave a zero history behind.
    std::fill(work.begin(), work.end(), 0.0f);
    return produced;
}

template <int W>
uint32_t CUpDownSampler::run(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) {
    uint32_t total = 0;
    while (n > 0) {
        const uint32_t chunk = std::min(n, capacity_);
        const uint32_t room = cap - total;
        total += continuous_ ? runContinuous<W>(in, chunk, out + static_cast<size_t>(total) * W, room)
                             : runBlock<W>(in, chunk, out + static_cast<size_t>(total) * W, room, phase);
        in += static_cast<size_t>(chunk) * W;
        n -= chunk;
    }
    return total;
}

uint32_t CUpDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) {
    return run<1>(in, n, out, cap, phase);
}
uint32_t CUpDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap) {
    return run<1>(in, n, out, cap, 0);
}
uint32_t CUpDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) {
    return run<2>(in, n, out, cap, phase);
}
uint32_t CUpDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap) {
    return run<2>(in, n, out, cap, 0);
}

void CUpDownSampler::setContinuous(bool continuous) {
    if (!continuous) reset();
    continuous_ = continuous;
}

void CUpDownSampler::reset() {
    std::fill(workC_.begin(), workC_.end(), 0.0f);
    std::fill(workR_.begin(), workR_.end(), 0.0f);
    pos_ = 0;
    phase_ = 0;
}

// ---------------------------------------------------------------- CDownSampler

CDownSampler::CDownSampler(uint32_t M, const float* taps, uint32_t T, uint32_t capacity)
    : M_(M), T_(T), half_(T / 2), capacity_(capacity), odd_((T % 2) != 0), taps_(taps, taps + T) {
    const size_t work = static_cast<size_t>(T_ - 1) + capacity_;
    workC_.assign(work * 2, 0.0f);
    workR_.assign(work, 0.0f);
}

template <int W>
uint32_t CDownSampler::run(const float* in, uint32_t n, float* out, uint32_t cap) {
    std::vector<float>& work = W == 2 ? workC_ : workR_;
    const size_t hist = T_ - 1;
    uint32_t total = 0;
    while (n > 0) {
        const uint32_t chunk = std::min(n, capacity_);
        std::memcpy(work.data() + hist * W, in, sizeof(float) * W * chunk);
        // x[i] of the input is work[i + T - 1].
        uint64_t i = pos_;
        for (; i < chunk; i += M_) {
            if (total >= cap) continue;
            const float* newest = work.data() + (i + hist) * W;
            const float* oldest = work.data() + i * W;
            float acc[2] = {0.0f, 0.0f};
            for (uint32_t j = 0; j < half_; ++j) {
                acc[0] += (newest[-static_cast<ptrdiff_t>(j) * W] + oldest[j * W]) * taps_[j];
                if constexpr (W == 2) acc[1] += (newest[-static_cast<ptrdiff_t>(j) * W + 1] + oldest[j * W + 1]) * taps_[j];
            }
            if (odd_) mac<W>(acc, newest - static_cast<ptrdiff_t>(half_) * W, taps_[half_]);
            out[static_cast<size_t>(total) * W] = acc[0];
            if constexpr (W == 2) out[static_cast<size_t>(total) * W + 1] = acc[1];
            ++total;
        }
        if (continuous_) {
            pos_ = i - chunk;
            if (hist > 0) std::memmove(work.data(), work.data() + static_cast<size_t>(chunk) * W, sizeof(float) * W * hist);
        }
        in += static_cast<size_t>(chunk) * W;
        n -= chunk;
    }
    return total;
}

uint32_t CDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t) {
    return run<1>(in, n, out, cap);
}
uint32_t CDownSampler::processReal(const float* in, uint32_t n, float* out, uint32_t cap) {
    return run<1>(in, n, out, cap);
}
uint32_t CDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t) {
    return run<2>(in, n, out, cap);
}
uint32_t CDownSampler::processComplex(const float* in, uint32_t n, float* out, uint32_t cap) {
    return run<2>(in, n, out, cap);
}

void CDownSampler::setContinuous(bool continuous) {
    if (!continuous) reset();
    continuous_ = continuous;
}

void CDownSampler::reset() {
    std::fill(workC_.begin(), workC_.end(), 0.0f);
    std::fill(workR_.begin(), workR_.end(), 0.0f);
    pos_ = 0;
}

// ---------------------------------------------------------------- Resampler chain

Resampler* Resampler::create(SampleKind kind, const ResamplerStage* stages, uint32_t count, uint32_t maxInput) {
    if (count > 0 && (stages == nullptr || maxInput == 0)) return nullptr;
    if (count > 64) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const ResamplerStage& s = stages[i];
        if (s.L == 0 || s.M == 0 || s.T == 0 || s.taps == nullptr) return nullptr;
        if (s.L > kMaxFactor || s.M > kMaxFactor || s.T > kMaxTaps) return nullptr;
        const uint64_t tRounded = (static_cast<uint64_t>(s.T) + s.L - 1) / s.L * s.L;
        if (tRounded > kMaxTaps * 2) return nullptr;
    }
    try {
        std::unique_ptr<Resampler> chain(new Resampler(kind, maxInput));
        uint64_t capacity = maxInput;
        const size_t width = kind == SampleKind::Complex ? 2 : 1;
        for (uint32_t i = 0; i < count; ++i) {
            const ResamplerStage& s = stages[i];
            if (capacity == 0 || capacity > kMaxBuffer) return nullptr;
            Stage st;
            uint64_t next;
            if (s.L < 2) {
                st.stage = std::make_unique<CDownSampler>(s.M, s.taps, s.T, static_cast<uint32_t>(capacity));
                next = capacity / s.M + 10;
            } else {
                st.stage = std::make_unique<CUpDownSampler>(s.L, s.M, s.taps, s.T, static_cast<uint32_t>(capacity));
                next = static_cast<uint64_t>(s.L) * capacity / s.M + 1;
            }
            if (i + 1 < count) {
                if (next > kMaxBuffer) return nullptr;
                st.length = static_cast<uint32_t>(next);
                st.buffer.assign(static_cast<size_t>(next) * width, 0.0f);
                capacity = next;
            }
            chain->stages_.push_back(std::move(st));
        }
        return chain.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint32_t Resampler::run(bool complex, const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) {
    if (stages_.empty() || in == nullptr || out == nullptr) return 0;
    const size_t width = complex ? 2 : 1;
    auto call = [&](Resampler_base& st, const float* i, uint32_t count, float* o, uint32_t cap, bool withPhase) {
        if (complex)
            return withPhase ? st.processComplex(i, count, o, cap, phase) : st.processComplex(i, count, o, cap);
        return withPhase ? st.processReal(i, count, o, cap, phase) : st.processReal(i, count, o, cap);
    };
    uint32_t total = 0;
    // Inputs above maxInput are split so that no stage buffer can overflow.
    while (n > 0) {
        const uint32_t chunk = std::min(n, maxInput_);
        const uint32_t room = outCapacity - total;
        float* dst = out + total * width;
        uint32_t produced;
        if (stages_.size() == 1) {
            produced = call(*stages_[0].stage, in, chunk, dst, room, true);
        } else {
            const float* src = in;
            uint32_t count = chunk;
            for (size_t k = 0; k + 1 < stages_.size(); ++k) {
                Stage& st = stages_[k];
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

uint32_t Resampler::processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) {
    return kind_ == SampleKind::Real ? run(false, in, n, out, outCapacity, phase) : 0;
}
uint32_t Resampler::processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity) {
    return processReal(in, n, out, outCapacity, 0);
}
uint32_t Resampler::processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) {
    return kind_ == SampleKind::Complex ? run(true, in, n, out, outCapacity, phase) : 0;
}
uint32_t Resampler::processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity) {
    return processComplex(in, n, out, outCapacity, 0);
}
uint32_t Resampler::processComplex(SampleSpan in, SampleSpan out, uint32_t phase) {
    return processComplex(in.samples, in.count, out.samples, out.count, phase);
}
uint32_t Resampler::processComplex(SampleSpan in, SampleSpan out) {
    return processComplex(in.samples, in.count, out.samples, out.count);
}

bool Resampler::setContinuous(bool continuous) {
    for (Stage& s : stages_) s.stage->setContinuous(continuous);
    return continuous;
}

void Resampler::reset() {
    for (Stage& s : stages_) s.stage->reset();
}

std::vector<ResamplerStage> stageRecords(const ResamplerTableEntry& e) {
    std::vector<ResamplerStage> out;
    for (const TableStage& s : e.stages)
        out.push_back(ResamplerStage{s.L, s.M, static_cast<uint32_t>(s.taps->size()), 0, s.taps->data()});
    return out;
}

}  // namespace kvx::sdrtap

// ---------------------------------------------------------------- exports

extern "C" {

SDRTAP_EXPORT IResampler* NewResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput) {
    return kvx::sdrtap::Resampler::create(kvx::sdrtap::SampleKind::Complex, stages, count, maxInput);
}

SDRTAP_EXPORT IResampler* NewFloatResampler(const ResamplerStage* stages, uint32_t count, uint32_t maxInput) {
    return kvx::sdrtap::Resampler::create(kvx::sdrtap::SampleKind::Real, stages, count, maxInput);
}

SDRTAP_EXPORT void DeleteResampler(IResampler* r) {
    delete static_cast<kvx::sdrtap::Resampler*>(r);
}

}  // extern "C"
