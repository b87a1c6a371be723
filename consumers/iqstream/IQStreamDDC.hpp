#pragma once
// The IQ stream's digital down-converter: 65,536-sample blocks of real 16-bit ADC samples
// at 112 MHz become complex baseband blocks. A first half-band stage (fs/4 conversion for
// the centred 28 MHz IF, else a mixer), a cascade of half-bands by 2 (I and Q on their own
// threads), a second mixer for the residual offset, and an equaliser derived from the
// channel correction. Every half-band runs in polyphase form: the even taps through a FIR,
// the odd branch is one multiply by the centre tap. Filters, delay lines and mixer phases
// keep their history between blocks, so consecutive blocks form one signal.
//
// Threads: the design functions run only while no worker runs; Stage1* on one thread,
// Stage2Decimate(branch) on that branch's thread, Mix2AndEQ on one thread. Nothing is
// allocated per block.
#include <array>
#include <cstdint>
#include <vector>

#include "numa/FIRFilter.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class ChannelCorrectionBase;

// The bandwidth plan: a pure function of the acquisition, usable while a stream runs.
struct IQStreamPlan {
    static constexpr double kMaxBandwidth = 40e6;
    static constexpr double kMinBandwidth = 9765.625;
    static constexpr double kCentredIF = 28e6;

    bool valid = false;
    double centerFreqAtIF = kCentredIF;
    double adcRate = 112e6;
    double bandwidth = kMaxBandwidth;  // the clamped request, reported to clients
    double pathGain = 1.0;
    std::int32_t inputBlockSize = 65536;
    std::int32_t decimation = 2;
    double bandwidthStep = kMaxBandwidth;
    double sampleRate = 56e6;
    std::int32_t outputBlockSize = 32768;
    bool centred = true;

    // Fails (valid false, sizes and rates 0) unless round(adcRate) is 112 MHz and the block
    // is a positive multiple of 8,192.
    static IQStreamPlan Make(double centerFreqAtIF, double adcRate, double bandwidth, double pathGain,
                             std::int32_t inputBlockSize);
};

// A mixer quantised to whole cycles over its table, so the table repeats without a step.
struct MixerDesign {
    double frequency = 0.0;  // Hz removed (0 when off)
    std::int64_t cycles = 0;  // signed: the sign of the offset
    std::int64_t length = 0;  // table entries (0 when off)
    // Offsets below tolerance count as none; the length is computed before any table.
    static MixerDesign Make(double offset, double rate, double tolerance);
};

// The equaliser from a channel correction's response to an impulse.
struct EQDesign {
    static constexpr std::int32_t kImpulseLength = 10000;
    Numa::VecCplx32 taps;
    double delay = 0.0;  // output samples: index of the largest tap (0 for one tap or none)
    std::int32_t trimLength = 0, trimStart = 0, trimEnd = 0;
    // No correction: no taps.
    static EQDesign Make(ChannelCorrectionBase* correction);
};

class IQStreamDDC {
public:
    // Longest mixer table; beyond it Mix1 moves by kMixerShiftHz and Mix2 takes the rest.
    static constexpr std::int64_t kMaxMixerTable = 2'000'000;
    static constexpr double kMixerShiftHz = 200.0;
    static constexpr int kMaxStages = 12;

    IQStreamDDC();

    bool Configure(double centerFreqAtIF, double adcRate, double bandwidth, double pathGain,
                   std::int32_t inputBlockSize);
    const IQStreamPlan& Plan() const { return plan_; }
    // scaleRequest > 0: output x dataScale = volts with taps scaled by scaleRequest; else
    // the output is in volts (dataScale 1).
    void DesignFilters(double scaleRequest, double* dataScale, double* totalDelay);
    void DesignMixers();
    // A running stream follows a new digital IF: the first stage (its mixer, and the fs/4
    // conversion or not) on the Stage1 thread from the block it takes, Mix2 on the Mix2AndEQ
    // thread from the same block's output. Each is nothing when the IF is the one in use;
    // a change restarts the first stage's filters.
    void TuneStage1(double centerFreqAtIF);
    void TuneMix2(double centerFreqAtIF);
    void DesignEQ();
    // Gives every filter its engine (the equaliser's transform plan among them) on silence
    // and clears their histories again, so a stream's first blocks cost what any block
    // costs. DesignFilters ends with it.
    void PrepareEngines();

    // The correction the equaliser is designed from (not owned; null: none).
    void SetCorrection(ChannelCorrectionBase* correction);
    ChannelCorrectionBase* Correction() const { return correction_; }
    void SetEQEnabled(bool on) { eqEnabled_ = on; }
    bool EQEnabled() const { return eqEnabled_; }

    // First stage: inputBlockSize samples in, inputBlockSize / 2 values each of I and Q out.
    void Stage1Centred(const std::int16_t* in, std::int32_t n, float* i, float* q);
    void Stage1Mixed(const std::int16_t* in, std::int32_t n, float* i, float* q);
    void Stage1(const std::int16_t* in, std::int32_t n, float* i, float* q)
    {
        if (stage1Centred_)
            Stage1Centred(in, n, i, q);
        else
            Stage1Mixed(in, n, i, q);
    }
    // The cascade on one branch (0 I, 1 Q): n values in, n >> stageCount values out.
    void Stage2Decimate(int branch, const float* in, std::int32_t n, float* out);
    // Mix2 and the equaliser (when it was enabled at the design) on a complex block held as
    // I and Q, then interleaved into out.
    void Mix2AndEQ(float* i, float* q, std::int32_t n, Numa::Cplx32* out);

    // Read-outs for the status and the exports.
    double Mix1Frequency() const { return mix1_.frequency; }
    std::int64_t Mix1Length() const { return mix1_.length; }
    double Mix2Frequency() const { return mix2_.frequency; }
    std::int64_t Mix2Length() const { return mix2_.length; }
    double ResidualFrequency() const { return residualFreq_; }
    const EQDesign& EQ() const { return eq_; }
    bool EQActive() const { return eqActive_; }
    double TotalDelay() const { return totalDelay_; }
    double DataScale() const { return dataScale_; }
    int StageCount() const { return stageCount_; }
    int FirstStageLength() const { return stage1Length_; }
    int StageLength(int i) const { return stageLength_[static_cast<std::size_t>(i)]; }

private:
    // One polyphase half-band by 2: even taps through the FIR, centre x delayed odd samples.
    struct HalfBand {
        Numa::SFIRFilter even;
        std::vector<float> delay;  // last D odd samples of the previous block
        std::vector<float> evenIn, oddIn, evenOut;  // scratch, sized at design
        float centre = 0.0f;
        void Design(const double* evenTaps, int length, double scale, std::int32_t maxInput);
        // n values in (n even), n / 2 out; out may not alias in.
        void Run(const float* in, std::int32_t n, float* out);
    };

    IQStreamPlan plan_;
    double voltsPerCount_ = 0.0;
    double dataScale_ = 0.0;
    double totalDelay_ = 0.0;
    double stage1Delay_ = 0.0, stage2Delay_ = 0.0;

    // Mixers: those of one IF, split between the threads that run them.
    struct Mixers {
        bool centred = true;
        MixerDesign mix1, mix2;
        double residual = 0.0;  // what Mix2 leaves
    };
    Mixers MixersFor(double centerFreqAtIF) const;
    double mixerCacheFreq_ = -1.0, mixerCacheRate_ = -1.0;
    double stage1IF_ = -1.0, mix2IF_ = -1.0;  // the IF each side is tuned to
    bool stage1Centred_ = true;
    MixerDesign mix1_, mix2_;
    double residualFreq_ = 0.0;
    std::vector<float> mix1Cos_, mix1Sin_;
    std::int64_t mix1Phase_ = 0;
    Numa::VecCplx32 mix2Table_;
    std::int64_t mix2Phase_ = 0;

    // Equaliser.
    ChannelCorrectionBase* correction_ = nullptr;
    bool eqEnabled_ = true;
    bool eqActive_ = false;  // eqEnabled_ as it stood at the design
    EQDesign eq_;
    Numa::SFIRFilter eqFilter_;
    std::vector<float> eqRe_, eqIm_;

    // First stage (centred: I straight through the filter; Q only the centre multiply).
    int stage1Length_ = 0;
    HalfBand stage1I_, stage1Q_;
    std::vector<float> mixI_, mixQ_;  // Mix1 outputs of the mixed first stage
    std::vector<float> stage1Even_;  // centred: sign-changed even samples

    // Cascade.
    int stageCount_ = 0;
    std::array<int, kMaxStages> stageLength_ {};
    std::array<std::array<HalfBand, kMaxStages>, 2> stages_;
    std::array<std::array<std::vector<float>, kMaxStages>, 2> stageOut_;
};

}  // namespace KVX_API
