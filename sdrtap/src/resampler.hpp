#pragma once
// Multi-stage rational resampler: a chain of L/M polyphase stages (CUpDownSampler) and
// folded symmetric decimators (CDownSampler, L = 1). Everything is allocated when the
// chain is built; processing allocates nothing.
#include <sdrtap.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kvx::sdrtap {

// One stage. `out` has room for `cap` samples; a stage never writes more, and drops
// outputs beyond it (its state moves on as if they had been taken).
class Resampler_base {
public:
    virtual ~Resampler_base() = default;
    virtual uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) = 0;
    virtual uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap) = 0;
    virtual uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) = 0;
    virtual uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap) = 0;
    virtual void setContinuous(bool continuous) = 0;
    virtual void reset() = 0;
};

class CUpDownSampler final : public Resampler_base {
public:
    // `capacity`: largest input count of one call (larger calls are split).
    CUpDownSampler(uint32_t L, uint32_t M, const float* taps, uint32_t T, uint32_t capacity);
    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) override;
    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap) override;
    void setContinuous(bool continuous) override;
    void reset() override;
    uint32_t tapsPerPhase() const { return P_; }

private:
    template <int W> uint32_t run(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase);
    template <int W> uint32_t runContinuous(const float* in, uint32_t n, float* out, uint32_t cap);
    template <int W> uint32_t runBlock(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase);

    template <int W> const float* phaseTaps(uint32_t phi) const
    {
        return (W == 2 ? tableC_.data() : table_.data()) + static_cast<size_t>(P_) * W * phi;
    }

    uint32_t L_, M_, P_, capacity_;
    std::vector<float> table_;  // L x P, each phase's taps oldest sample first
    std::vector<float> tableC_;  // the same with every tap twice, for interleaved complex samples
    std::vector<uint32_t> step_, nextPhase_;  // per phase: input samples to advance, next phase
    uint64_t pos_ = 0;  // start of the next window in [history | input]
    uint32_t phase_ = 0;
    bool continuous_ = true;
    std::vector<float> workC_, workR_;  // history followed by room for one call's input
};

class CDownSampler final : public Resampler_base {
public:
    CDownSampler(uint32_t M, const float* taps, uint32_t T, uint32_t capacity);
    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) override;
    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t cap) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap, uint32_t phase) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t cap) override;
    void setContinuous(bool continuous) override;
    void reset() override;

private:
    template <int W> uint32_t run(const float* in, uint32_t n, float* out, uint32_t cap);

    uint32_t M_, T_, capacity_;
    std::vector<float> taps_;  // unfolded, oldest sample first
    std::vector<float> tapsC_;  // the same with every tap twice
    uint64_t pos_ = 0;  // index, in the next call's input, of the next output's newest sample
    bool continuous_ = true;
    std::vector<float> workC_, workR_;
};

enum class SampleKind : uint32_t { Complex = 1, Real = 2 };

class Resampler final : public IResampler {
public:
    // Null when a stage is invalid or the buffers would be unreasonably large.
    static Resampler* create(SampleKind kind, const ResamplerStage* stages, uint32_t count, uint32_t maxInput);

    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) override;
    uint32_t processReal(const float* in, uint32_t n, float* out, uint32_t outCapacity) override;
    uint32_t processComplex(SampleSpan in, SampleSpan out, uint32_t phase) override;
    uint32_t processComplex(SampleSpan in, SampleSpan out) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase) override;
    uint32_t processComplex(const float* in, uint32_t n, float* out, uint32_t outCapacity) override;
    bool setContinuous(bool continuous) override;
    void reset() override;

    ~Resampler() = default;
    SampleKind kind() const { return kind_; }
    uint32_t maxInput() const { return maxInput_; }
    uint32_t stageCount() const { return static_cast<uint32_t>(stages_.size()); }

private:
    struct Stage {
        std::unique_ptr<Resampler_base> stage;
        std::vector<float> buffer;  // output of a stage that is not the last
        uint32_t length = 0;  // in samples
    };
    Resampler(SampleKind kind, uint32_t maxInput) : kind_(kind), maxInput_(maxInput) {}
    uint32_t run(bool complex, const float* in, uint32_t n, float* out, uint32_t outCapacity, uint32_t phase);

    SampleKind kind_;
    uint32_t maxInput_;
    bool continuous_ = true;
    std::vector<Stage> stages_;
};

// --- The plug-in's own table: device input rates resampled to the host's 288000 S/s. ---

struct TableStage {
    uint32_t L, M;
    const std::vector<float>* taps;
};

struct ResamplerTableEntry {
    uint64_t id;
    uint64_t inputRate;
    uint64_t outputRate;
    std::vector<TableStage> stages;
};

// The five chains (128000, 200000, 250000, 640000, 1000000 -> 288000), in table order.
const std::vector<ResamplerTableEntry>& resamplerTable();

// The stage records of an entry, ready for NewResampler.
std::vector<ResamplerStage> stageRecords(const ResamplerTableEntry& e);

}  // namespace kvx::sdrtap
