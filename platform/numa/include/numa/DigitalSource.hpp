#pragma once
// Down-conversion of real ADC samples to complex baseband IQ.
//
// The source is set up with the IF at which the wanted centre lies in the digitised
// band, a span, and the ADC sample rate; SetParameters gives a frequency offset from
// that centre and the IQ bandwidth. The IQ sample rate is fs / D with D the largest
// integer whose only prime factors are 2, 3, 5 and 7 such that fs / D >= 1.4 x the
// bandwidth (112 MS/s: 40 MHz -> 56 MS/s, 20 MHz -> 28 MS/s, 10 MHz -> 14 MS/s, ...).
//
// Processing: a complex band-pass filter centred on the IF, decimating by the first
// factor (the real input's image falls in its stop band), mixing to 0 Hz at the lower
// rate, then real low-pass stages decimating by the remaining factors. All stages are
// linear-phase Kaiser designs: pass band +-bandwidth/2 flat within 0.001 dB a stage, stop band
// 80 dB down wherever it would alias into the pass band.
//
// Level: a real sine of amplitude A at IF + f (|f| < bandwidth/2) comes out as
// A e^{j(2 pi f t + phi)}, i.e. |IQ| is the real signal's peak amplitude (with
// normalise = false it is A/2, the analytic-signal convention).
//
// Timing: output sample m is centred on ADC sample GetPreChargeTime() + m * D of the
// input. GetRequiredOrigDataLen(n) = n * D + 2 * GetPreChargeTime() input samples give
// n outputs (the minimum is D - 1 less); so the demand for a record with a lead of k
// samples exceeds that for k samples by exactly the record's n * D ADC samples, and an
// ADC record that starts GetPreChargeTime() samples before an event has its first
// output centred on the event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "numa/IQOut.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class DigitalSource {
public:
    DigitalSource();
    ~DigitalSource();
    DigitalSource(const DigitalSource&);
    DigitalSource& operator=(const DigitalSource&);
    DigitalSource(DigitalSource&&) noexcept;
    DigitalSource& operator=(DigitalSource&&) noexcept;

    // ifFrequency in (-fs/2, fs/2), span >= 0 (kept for reference; when no bandwidth is
    // set, half the span is used), sampleRate > 0. Throws NumaException otherwise.
    void SetSource(double ifFrequency, double span, double sampleRate);
    // Offset of the output centre from the IF, and the IQ bandwidth (> 0, at most fs/1.4).
    void SetParameters(double frequencyOffset, double bandwidth);

    // IQ sample rate (0 before SetSource).
    double GetSampFreq() const noexcept { return sampFreq_; }
    std::uint64_t GetDecimation() const noexcept { return decimation_; }
    double GetBandwidth() const noexcept { return bandwidth_; }
    // ADC samples before the input sample on which the first output is centred.
    std::int64_t GetPreChargeTime() const noexcept { return preCharge_; }
    // ADC samples for n IQ samples: n * D + 2 * GetPreChargeTime() (0 for n < 0).
    std::int64_t GetRequiredOrigDataLen(std::int64_t n) const noexcept;
    // IQ samples that an input of n ADC samples yields.
    std::int64_t GetOutputLength(std::int64_t n) const noexcept;
    // Decimation factors of the stages, first stage first.
    const std::vector<int>& GetStageFactors() const noexcept { return factors_; }

    // Intermediate buffers of Apply that a caller keeps between records, so that each
    // record reuses memory already faulted in; they grow only when a record needs more.
    // A workspace serves one Apply at a time; it may serve any source, also once moved from.
    class Workspace {
    public:
        Workspace();
        ~Workspace();
        Workspace(Workspace&&) noexcept;
        Workspace& operator=(Workspace&&) noexcept;

    private:
        friend class DigitalSource;
        struct Buffers;
        std::unique_ptr<Buffers> buffers_;
    };

    // Converts the whole record. phase: start phase (radians) of the mixer at input
    // sample 0. Throws NumaException when the source is not set up.
    void Apply(VecCplx32& out, const VecReal32& in, bool normalise = true, double phase = 0.0) const;
    // The same with the caller's workspace instead of fresh buffers.
    void Apply(VecCplx32& out, const VecReal32& in, Workspace& work, bool normalise = true, double phase = 0.0) const;
    void Apply(VecCplx32& out, const VecInt16& in, float scale, bool normalise = true, double phase = 0.0) const;

    // The same conversion fed piece by piece, so that a long record needs no copy of its
    // own: Begin names where the outputs go (at most capacity of them); the input then
    // comes through Feed, or is written into InputSpace and taken by Process. The workspace
    // carries the filters' state from one piece to the next and must outlive the stream.
    void Begin(Workspace& work, Cplx32* out, std::size_t capacity, bool normalise = true, double phase = 0.0) const;
    // The same into any layout; a vector must be sized by IQOut::Reserve first.
    void Begin(Workspace& work, const IQOut& out, std::size_t capacity, bool normalise = true,
               double phase = 0.0) const;
    void Feed(Workspace& work, const float* in, std::size_t n) const;
    // Room for n more input samples; valid until the next call on the workspace.
    float* InputSpace(Workspace& work, std::size_t n) const;
    void Process(Workspace& work) const;
    // Outputs written since Begin.
    static std::size_t Written(const Workspace& work) noexcept;

private:
    struct Stage;
    void design();
    double ifFreq_ = 0.0, span_ = 0.0, fs_ = 0.0, offset_ = 0.0, bandwidth_ = 0.0;
    double sampFreq_ = 0.0;
    std::uint64_t decimation_ = 0;
    std::int64_t preCharge_ = 0;
    std::vector<int> factors_;
    std::vector<Stage> stages_;
    std::vector<double> mixStepR_, mixStepI_;  // the mixer's turn per stage-0 output, powers 0..block-1
    bool designed_ = false;  // stages_ are of the current values
};

}  // namespace Numa
