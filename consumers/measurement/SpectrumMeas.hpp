#pragma once
// Spectrum traces over a span centred on the client's centre frequency. Settings are
// checked against limits taken from the hardware; a plan of one or more IQ steps comes
// from the stepped spectrum; each step's IQ block is detected into up to three traces and
// converted to the selected unit. Spans wider than one acquisition run as several steps
// through the connection object's swept IQ mode. The measurement manager owns and drives
// one instance; the SPECTRUM_ exports read and write its settings and traces.
//
// Every operation takes the measurement's own mutex: the manager's worker applies steps
// while client threads change settings, read traces and run set-up. The long parts, a
// step's transform and the building of a plan (at the narrowest RBWs each a good part of a
// second), run outside it: a step on the engine of the plan it was started with (set-up
// replaces the engine, never changes it), a plan from a copy of what it is built from.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "consumers/measurement/MeasurementBase.hpp"
#include "numa/SteppedSpectrum.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

struct SpectrumLimitsRecord {
    double minFrequency = 9e3;
    double maxFrequency = 6.2e9;
    double maxSpan = 6.2e9;
    double maxIQBandwidth = 40e6;
    double minSpan = 1000.0;
    double halfSampleRate = 56e6;
    std::int32_t maxTraceLength = 64001;
    std::int32_t minTraceLength = 801;
    double maxRBW = 1e7;
    double minRBW = 10.0;
    double maxVBW = 1e7;
    double minVBW = 1.0;
};

// What the client sets.
struct SpectrumSettings {
    double span = 40e6;
    double rbw = 300e3;
    bool enableVBW = false;
    double vbw = 300e3;
    std::int32_t traceLength = 801;
    std::int32_t window = 0;
    std::int32_t verticalUnit = 0;
};

// The settings with the values a plan for them would give.
struct SpectrumReportedSettings {
    SpectrumSettings settings;
    double actualStartFreq = 0.0;
    double actualStopFreq = 0.0;
    double actualFreqStepSize = 0.0;
    double actualRBW = 0.0;
    double actualVBW = 0.0;
    std::uint32_t actualNumIQSamples = 0;
};

struct SpectrumTraceInfo {
    std::uint64_t timestamp = 0;
    std::uint16_t acqDataStatus = 0;
};

struct SpectrumStep {
    double centreFrequency = 0.0;
    double bandwidth = 0.0;
    std::uint64_t recordLength = 0;
};

// Traces measured at a time.
inline constexpr int kSpectrumTraceCount = 3;

struct SpectrumStepPlan {
    double centreFrequency = 0.0;
    double startFrequency = 0.0;
    double stopFrequency = 0.0;
    double frequencyStep = 0.0;
    // The trace's grid and unit: a trace keeps those of the plan it is measured with.
    std::int32_t traceLength = 0;
    std::int32_t verticalUnit = 0;
    // Likewise the traces it measures, each enabled or not and its detector.
    std::array<bool, kSpectrumTraceCount> traceEnabled {};
    std::array<std::uint32_t, kSpectrumTraceCount> traceDetector {};
    double actualRBW = 0.0;
    double actualVBW = 0.0;
    std::uint32_t firstStepSamples = 0;
    double acqBandwidth = 0.0;
    double sampleRate = 0.0;
    std::int32_t stepCount = 0;
    std::vector<SpectrumStep> steps;
    std::vector<std::int32_t> stepStart;  // index of each step's first trace point
};

class SpectrumMeas final : public MeasurementBase {
public:
    static constexpr int kTraceCount = kSpectrumTraceCount;
    static constexpr int kTableSize = 16;
    // Status codes of the settings checks.
    // Bound on the RBW search: the requested RBW is scaled down at most this often.
    static constexpr int kMaxRBWSearchPasses = 32;

    SpectrumMeas();
    ~SpectrumMeas() override;
    SpectrumMeas(const SpectrumMeas&) = delete;
    SpectrumMeas& operator=(const SpectrumMeas&) = delete;

    // The connection object (swept IQ set-up, stop) and the reader of the client's centre
    // frequency (the manager's cache). Set before the first run.
    void Bind(DataManagerBase* dm, std::function<double()> clientCenterFreq);
    // True while the data cannot be retuned (a replay holds one recording's band): a span
    // that needs more than one step is refused with 3105 before anything is set up.
    void SetTuningFixed(std::function<bool()> fixed) { tuningFixed_ = std::move(fixed); }

    // Limits from the hardware; also seeds the acquisition tables and sets the defaults.
    void SetLimits(const SpectrumLimitsRecord& limits);
    SpectrumLimitsRecord GetLimits() const;
    // Default settings and traces; marks the settings changed.
    void SetDefault();
    // Marks the settings changed (the plan is rebuilt by the next Setup).
    void MarkSettingsChanged();
    // Hands the hardware back for plain runs: drops a swept IQ list this measurement gave
    // the connection object (the next Setup gives it again). The first failing status.
    Status Release();

    Status SetSettings(const SpectrumSettings& settings);
    // The settings and what a plan for them at the client's centre frequency gives; the
    // running plan is not touched.
    Status GetSettings(SpectrumReportedSettings* out);
    SpectrumSettings CurrentSettings() const;
    // Trace index 0 to 2, else 302.
    Status SetTraceType(int trace, bool enabled, std::uint32_t detector);
    Status GetTraceType(int trace, bool* enabled, std::uint32_t* detector) const;
    // Copies up to maxPoints points of a trace; 302 for a bad index or argument.
    Status GetTrace(int trace, int maxPoints, float* out, int* points);
    Status GetTraceInfo(SpectrumTraceInfo* out) const;
    bool ValidateFreqRange(double cf, double span) const;

    // Copies for the exports and tests.
    SpectrumStepPlan Plan() const;
    // Segment (window) length, transform length (the segment zero-padded) and segments
    // per step of the running plan.
    std::size_t FFTSize() const;
    std::size_t TransformSize() const;
    int Averages() const;
    bool SettingsChanged() const;
    // Called as a step's transform (Apply) or the building of a plan (Setup, GetSettings)
    // begins, outside the measurement's mutex (tests hold the work there); empty: none.
    void SetLongWorkHook(std::function<void()> hook);

    // MeasurementBase
    int Setup() override;
    void Stop() override;
    void Start() override;
    void NextStep() override;
    AcquisitionStep* GetAcquisitionConfig(AcquisitionStep* out) override;
    int Apply(const IQHeader& header, const Numa::VecCplx32& iq) override;
    bool IsComplete() override;
    // The trace's points from the unfinished step on stay NaN; its status carries bit 5.
    void EndedBy(Status status) override;
    std::uint64_t PlanGeneration() override;

    // Library codes of the client's window and detector values.
    static int WindowCode(std::int32_t window);
    static int DetectorCode(std::uint32_t detector);
    // Index into the acquisition tables for a span: the narrowest table bandwidth that
    // still covers it (0, the full bandwidth, for spans above half of it).
    int ChooseTableIndex(double span) const;

private:
    struct TraceType {
        bool enabled = false;
        std::uint32_t detector = 0;
    };

    // What a plan is built from, copied under the mutex.
    struct PlanRequest {
        SpectrumSettings settings;
        std::array<TraceType, kTraceCount> traces {};
        SpectrumLimitsRecord limits;
        double cf = 0.0;
        double acqBandwidth = 0.0;
        double sampleRate = 0.0;
    };

    void setDefaultLocked();
    double clientCenterFreq() const;
    static bool validFreqRange(const SpectrumLimitsRecord& limits, double cf, double span);
    bool validateFreqRangeLocked(double cf, double span) const;
    int chooseTableIndexLocked(double span) const;
    PlanRequest planRequestLocked(double cf) const;
    static Status buildPlan(Numa::SteppedSpectrum& engine, bool settingsOnly, const PlanRequest& request,
                            SpectrumStepPlan& plan);
    Status applySweptConfig(bool on);

    mutable std::mutex mutex_;
    // Serialise Apply and Setup, whose long parts run without mutex_: the engine's and
    // Apply's work buffers are one step's at a time, and one set-up claims the changed
    // settings at a time. Each taken before mutex_.
    std::mutex applyMutex_;
    std::mutex setupMutex_;
    std::function<void()> longWorkHook_;
    DataManagerBase* dm_ = nullptr;
    std::function<double()> clientCf_;
    std::function<bool()> tuningFixed_;
    std::atomic<bool> traceComplete_ {false};
    std::array<double, kTableSize> acqBandwidths_ {};
    std::array<double, kTableSize> sampleRates_ {};
    // The running plan's engine, shared with an Apply under way.
    std::shared_ptr<Numa::SteppedSpectrum> steppedSpectrum_ = std::make_shared<Numa::SteppedSpectrum>();
    SpectrumLimitsRecord limits_;
    bool settingsChanged_ = true;
    double lastCenterFreq_ = 1e9;
    SpectrumSettings settings_;
    std::array<TraceType, kTraceCount> traces_ {};
    SpectrumStepPlan plan_;
    std::uint64_t planGeneration_ = 0;
    std::uint64_t startedGeneration_ = 0;
    bool sweptActive_ = false;  // the connection object holds our swept IQ list
    std::int32_t currentStep_ = 0;
    std::array<Numa::VecReal32, kTraceCount> traceData_;
    SpectrumTraceInfo traceInfo_;
    // Work buffers of Apply (under applyMutex_).
    Numa::VecReal64 stepPower_;
    Numa::VecReal32 stepTrace_;
};

}  // namespace KVX_API
