/*
 * Plans a spectrum sweep from client settings, hands its steps to the acquisition side, and turns
 * each step's IQ block into points of up to three traces. Setup builds a step plan and a new
 * engine when settings or centre frequency changed; Start clears the traces; then, for each step,
 * GetAcquisitionConfig describes the acquisition, Apply measures its block and NextStep advances.
 * mutex_ guards the shared state but is released during planning and transforms, so snapshots are
 * taken first and a plan generation number shows whether the plan was replaced in between. Setters
 * only mark the settings changed; a running measurement keeps the plan it started with.
 */
#include "consumers/measurement/SpectrumMeas.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "api/frames/DataFrame.hpp"
#include "common/data_manager_base.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/UnitConversion.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX_API {

namespace {

// Logs a failure the way measurement code reports caught exceptions.
void logFailure(const char* what, const char* func, int line)
{
    // __FILE__ is fixed to this source, while the function name and line come from the catch block
    // that calls.
    GLOGGER().logMessage(LOG_ERROR, "ERROR: %s,  File: %s,  Func: %s,  Line: %d", what, __FILE__, func, line);
}

bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

// Client vertical units.
enum : std::int32_t { kUnitDBm = 0, kUnitWatt = 1, kUnitVolt = 2, kUnitAmp = 3, kUnitDBmV = 4 };

}  // namespace

// Goes through SetLimits so that the tables, defaults, zeroed traces and empty plan are all
// consistent before first use.
SpectrumMeas::SpectrumMeas() { SetLimits(SpectrumLimitsRecord {}); }

SpectrumMeas::~SpectrumMeas() = default;

// dm is kept as a plain pointer and is not deleted here, so it must outlive its use. With a null
// dm, Start and Stop skip the hardware and a multi-step Setup fails in applySweptConfig.
void SpectrumMeas::Bind(DataManagerBase* dm, std::function<double()> clientCenterFreq)
{
    std::lock_guard lock(mutex_);
    dm_ = dm;
    clientCf_ = std::move(clientCenterFreq);
}

// New limits invalidate everything derived from the old ones: settings return to defaults, the
// plan is emptied and the next Setup has to build again.
void SpectrumMeas::SetLimits(const SpectrumLimitsRecord& limits)
{
    std::lock_guard lock(mutex_);
    limits_ = limits;
    for (int k = 0; k < kTableSize; ++k) {
        // Entry k is the maximum divided by 2 to the power k, for bandwidth and sample rate alike,
        // so one index picks a matching pair. A 40 MHz maximum gives 40, 20, 10 MHz and so on.
        acqBandwidths_[static_cast<std::size_t>(k)] = std::ldexp(limits_.maxIQBandwidth, -k);
        sampleRates_[static_cast<std::size_t>(k)] = std::ldexp(limits_.halfSampleRate, -k);
    }
    setDefaultLocked();
    for (auto& t : traceData_)
        t.Set(0.0f, 801);
    plan_ = SpectrumStepPlan {};
    // An Apply that is in its transform at this moment compares generations afterwards and drops
    // its result instead of writing into the reset traces.
    ++planGeneration_;
    sweptActive_ = false;
    currentStep_ = 0;
    traceComplete_.store(false);
}

SpectrumLimitsRecord SpectrumMeas::GetLimits() const
{
    std::lock_guard lock(mutex_);
    return limits_;
}

void SpectrumMeas::SetDefault()
{
    std::lock_guard lock(mutex_);
    setDefaultLocked();
}

// Needs mutex_ held by the caller. The plan is left alone: a measurement under way goes on with it
// until the next Setup. The detectors 0, 1 and 2 are client numbers that DetectorCode turns into
// peak, average and sample; only the first trace starts enabled.
void SpectrumMeas::setDefaultLocked()
{
    lastCenterFreq_ = 1e9;
    settings_ = SpectrumSettings {};
    traces_[0] = {true, 0};
    traces_[1] = {false, 1};
    traces_[2] = {false, 2};
    settingsChanged_ = true;
}

void SpectrumMeas::MarkSettingsChanged()
{
    std::lock_guard lock(mutex_);
    settingsChanged_ = true;
}

// Does nothing unless a swept list is in force. Marking the settings changed makes the next Setup
// rebuild and hand the list over again, which it would otherwise skip because nothing had changed.
Status SpectrumMeas::Release()
{
    std::lock_guard lock(mutex_);
    if (!sweptActive_)
        return noError;
    settingsChanged_ = true;
    return applySweptConfig(false);
}

bool SpectrumMeas::SettingsChanged() const
{
    std::lock_guard lock(mutex_);
    return settingsChanged_;
}

// Called with mutex_ held, so the bound callback must not wait for anything that needs mutex_.
// Without a callback the last centre is returned, and Setup then sees no change of frequency.
double SpectrumMeas::clientCenterFreq() const { return clientCf_ ? clientCf_() : lastCenterFreq_; }

// Maps the client's window number to the engine's code, for example 3 to 0. Numbers outside 0 to 5
// fall back to 7, the code of window 0.
int SpectrumMeas::WindowCode(std::int32_t window)
{
    static constexpr int kCodes[] = {7, 6, 1, 0, 2, 3};
    return window >= 0 && window < 6 ? kCodes[window] : 7;
}

// The argument is unsigned, so one upper check covers every bad value. SetTraceType stores
// detectors unchecked and relies on this fallback to peak.
int SpectrumMeas::DetectorCode(std::uint32_t detector)
{
    static constexpr int kCodes[] = {Numa::DETECTOR_PEAK, Numa::DETECTOR_AVERAGE, Numa::DETECTOR_SAMPLE,
                                     Numa::DETECTOR_NEGATIVE_PEAK};
    return detector < 4 ? kCodes[detector] : Numa::DETECTOR_PEAK;
}

int SpectrumMeas::ChooseTableIndex(double span) const
{
    std::lock_guard lock(mutex_);
    return chooseTableIndexLocked(span);
}

// Finds the narrowest acquisition bandwidth that still covers the span, relying on the entries
// falling with k. With entries of 40, 20 and 10 MHz, a 15 MHz span passes 20, fails 10 and gives
// index 1. A span wider than entry 1 gives index 0, even if it is wider than entry 0 too.
int SpectrumMeas::chooseTableIndexLocked(double span) const
{
    int k = 0;
    while (k + 1 < kTableSize && acqBandwidths_[static_cast<std::size_t>(k + 1)] >= span)
        ++k;
    return k;
}

bool SpectrumMeas::ValidateFreqRange(double cf, double span) const
{
    std::lock_guard lock(mutex_);
    return validateFreqRangeLocked(cf, span);
}

bool SpectrumMeas::validateFreqRangeLocked(double cf, double span) const { return validFreqRange(limits_, cf, span); }

bool SpectrumMeas::validFreqRange(const SpectrumLimitsRecord& limits, double cf, double span)
{
    const double start = cf - span / 2;
    const double stop = cf + span / 2;
    // The span may reach half an acquisition bandwidth past the highest centre frequency. At a 6
    // GHz maximum and 40 MHz bandwidth, the stop frequency may be up to 6.02 GHz.
    const double limit = limits.maxFrequency + limits.maxIQBandwidth / 2;
    // Written as a test for success so that a NaN centre or span fails it and is refused.
    if (start >= 0.0 && stop <= limit)
        return true;
    GLOGGER().logMessage(LOG_ERROR,
                         "SpectrumMeas::ValidateFreqRange  FAILED  cf: %f,  span %f,  startfreq: %f, stopfreq: %f,   "
                         "limit: %f",
                         cf, span, start, stop, limit);
    return false;
}

// All checks come before the assignment, so a refused request leaves the previous settings in
// force. The new ones reach a measurement only through the next Setup.
Status SpectrumMeas::SetSettings(const SpectrumSettings& s)
{
    std::lock_guard lock(mutex_);
    if (!inRange(s.span, limits_.minSpan, limits_.maxSpan))
        return errorParameter;
    if (!inRange(s.rbw, limits_.minRBW, limits_.maxRBW))
        return errorParameter;
    if (s.enableVBW && !inRange(s.vbw, limits_.minVBW, limits_.maxVBW))
        return errorParameter;
    // The length must be odd so that one point falls exactly on the centre: 801 points have 400 on
    // each side.
    if (s.traceLength < limits_.minTraceLength || s.traceLength > limits_.maxTraceLength || s.traceLength % 2 == 0)
        return errorParameterTraceLength;
    // An unknown unit would give a trace of zeros.
    if (s.verticalUnit < kUnitDBm || s.verticalUnit > kUnitDBmV)
        return errorParameter;
    if (s.rbw > std::min(limits_.maxIQBandwidth, s.span))
        return errorSpanIsLessThanRBW;
    // Checked against the centre of this moment. The centre can move later, which is why buildPlan
    // checks the range again.
    if (!validateFreqRangeLocked(clientCenterFreq(), s.span))
        return errorFrequencyOutOfRange;
    settings_ = s;
    settingsChanged_ = true;
    return noError;
}

SpectrumSettings SpectrumMeas::CurrentSettings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

// Copies everything planning needs while the caller holds mutex_, so that buildPlan can run
// without the lock and still see one consistent set of values.
SpectrumMeas::PlanRequest SpectrumMeas::planRequestLocked(double cf) const
{
    PlanRequest r;
    r.settings = settings_;
    r.traces = traces_;
    r.limits = limits_;
    r.cf = cf;
    const auto k = static_cast<std::size_t>(chooseTableIndexLocked(settings_.span));
    r.acqBandwidth = acqBandwidths_[k];
    r.sampleRate = sampleRates_[k];
    return r;
}

// Works only on its arguments, so it needs no lock. plan is written only on success; an
// out-of-range request returns before the engine is touched.
Status SpectrumMeas::buildPlan(Numa::SteppedSpectrum& engine, bool settingsOnly, const PlanRequest& request,
                               SpectrumStepPlan& plan)
{
    const SpectrumSettings& settings = request.settings;
    const double cf = request.cf;
    const double vbw = settings.enableVBW ? settings.vbw : 0.0;
    const int window = WindowCode(settings.window);
    if (!validFreqRange(request.limits, cf, settings.span))
        return errorFrequencyOutOfRange;
    const double acqBandwidth = request.acqBandwidth;
    const double sampleRate = request.sampleRate;

    Numa::VecReal64 freqs, bws;
    Numa::VecInt32 points, samples;
    double actualRBW = 0.0;
    double actualVBW = 0.0;
    double rbw = settings.rbw;
    engine.Init(freqs, bws, points, samples, actualRBW, actualVBW, settings.span, cf, rbw, window, settings.traceLength,
                acqBandwidth, sampleRate, 0, Numa::DETECTOR_PEAK, settingsOnly, vbw, 0, false);
    // Scale the request down until the planner's RBW is within the limit. The planner
    // cannot always get there (its smallest FFT sets a floor), so the passes are bounded
    // and stop as soon as a pass no longer lowers the RBW.
    const double maxRBW = request.limits.maxRBW;
    for (int pass = 0; pass < kMaxRBWSearchPasses && actualRBW > maxRBW; ++pass) {
        const double before = actualRBW;
        // Lowers the request by the factor of the overshoot. With a limit of 10 MHz, a request of
        // 10 MHz that came out as 12 MHz is repeated at about 8.33 MHz.
        rbw /= actualRBW / maxRBW;
        engine.Init(freqs, bws, points, samples, actualRBW, actualVBW, settings.span, cf, rbw, window,
                    settings.traceLength, acqBandwidth, sampleRate, 0, Numa::DETECTOR_PEAK, settingsOnly, vbw, 0,
                    false);
        // Negated rather than written as >= so that a NaN result also ends the search.
        if (!(actualRBW < before))
            break;
    }

    SpectrumStepPlan p;
    p.centreFrequency = cf;
    p.startFrequency = cf - settings.span / 2;
    p.stopFrequency = cf + settings.span / 2;
    // Both ends of the span are trace points, so there is one interval fewer than points: 40 MHz
    // over 801 points gives 50 kHz.
    p.frequencyStep = settings.span / (settings.traceLength - 1);
    p.traceLength = settings.traceLength;
    p.verticalUnit = settings.verticalUnit;
    for (std::size_t i = 0; i < request.traces.size(); ++i) {
        p.traceEnabled[i] = request.traces[i].enabled;
        p.traceDetector[i] = request.traces[i].detector;
    }
    p.actualRBW = actualRBW;
    p.actualVBW = actualVBW;
    p.acqBandwidth = acqBandwidth;
    p.sampleRate = sampleRate;
    p.stepCount = static_cast<std::int32_t>(freqs.GetSize());
    p.firstStepSamples = p.stepCount > 0 ? static_cast<std::uint32_t>(samples[0]) : 0;
    p.steps.resize(static_cast<std::size_t>(p.stepCount));
    p.stepStart.resize(static_cast<std::size_t>(p.stepCount));
    std::int32_t start = 0;
    // stepStart is the running sum of the points of earlier steps and tells Apply where each
    // step's points go. Steps of 267, 267 and 267 points start at 0, 267 and 534.
    for (std::size_t i = 0; i < p.steps.size(); ++i) {
        p.steps[i] = {freqs[i], bws[i], static_cast<std::uint64_t>(samples[i])};
        p.stepStart[i] = start;
        start += points[i];
    }
    plan = std::move(p);
    return noError;
}

// Plans on a throwaway engine, so asking for the actual values never disturbs the plan or engine
// of a measurement.
Status SpectrumMeas::GetSettings(SpectrumReportedSettings* out)
{
    if (out == nullptr)
        return errorParameter;
    try {
        SpectrumReportedSettings r;
        PlanRequest request;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            r.settings = settings_;
            request = planRequestLocked(clientCenterFreq());
            hook = longWorkHook_;
        }
        if (hook)
            hook();
        Numa::SteppedSpectrum engine;
        SpectrumStepPlan p;
        const Status st = buildPlan(engine, true, request, p);
        // When planning is refused, the caller still receives the requested settings together with
        // the error; the actual values keep their initial state.
        if (st == noError) {
            r.actualStartFreq = p.startFrequency;
            r.actualStopFreq = p.stopFrequency;
            r.actualFreqStepSize = p.frequencyStep;
            r.actualRBW = p.actualRBW;
            r.actualVBW = p.actualVBW;
            r.actualNumIQSamples = p.firstStepSamples;
        }
        *out = r;
        return st;
    } catch (const std::exception& e) {
        logFailure(e.what(), "KVX_API::SpectrumMeas::GetSettings", __LINE__);
    } catch (...) {
        logFailure("", "KVX_API::SpectrumMeas::GetSettings", __LINE__);
    }
    return errorFailed;
}

// Stores the choice for the next plan. Apply and a planned Start read the trace types copied into
// the plan, so a sweep does not change detector halfway.
Status SpectrumMeas::SetTraceType(int trace, bool enabled, std::uint32_t detector)
{
    if (trace < 0 || trace >= kTraceCount)
        return errorParameter;
    std::lock_guard lock(mutex_);
    traces_[static_cast<std::size_t>(trace)] = {enabled, detector};
    settingsChanged_ = true;
    return noError;
}

Status SpectrumMeas::GetTraceType(int trace, bool* enabled, std::uint32_t* detector) const
{
    if (enabled == nullptr || detector == nullptr || trace < 0 || trace >= kTraceCount)
        return errorParameter;
    std::lock_guard lock(mutex_);
    *enabled = traces_[static_cast<std::size_t>(trace)].enabled;
    *detector = traces_[static_cast<std::size_t>(trace)].detector;
    return noError;
}

// Copies at most maxPoints from the start of the trace and reports the number copied: 500 for a
// buffer of 500 and a trace of 801. It does not wait for completion, so points of steps not yet
// applied can read as NaN.
Status SpectrumMeas::GetTrace(int trace, int maxPoints, float* out, int* points)
{
    if (maxPoints < 1 || out == nullptr || points == nullptr || trace < 0 || trace >= kTraceCount)
        return errorParameter;
    std::lock_guard lock(mutex_);
    const Numa::VecReal32& t = traceData_[static_cast<std::size_t>(trace)];
    const std::size_t n = std::min(t.GetSize(), static_cast<std::size_t>(maxPoints));
    std::copy_n(t.GetPtr(), n, out);
    *points = static_cast<int>(n);
    return noError;
}

Status SpectrumMeas::GetTraceInfo(SpectrumTraceInfo* out) const
{
    if (out == nullptr)
        return errorParameter;
    std::lock_guard lock(mutex_);
    *out = traceInfo_;
    return noError;
}

SpectrumStepPlan SpectrumMeas::Plan() const
{
    std::lock_guard lock(mutex_);
    return plan_;
}

std::size_t SpectrumMeas::FFTSize() const
{
    std::lock_guard lock(mutex_);
    return steppedSpectrum_->GetFFTSize();
}

std::size_t SpectrumMeas::TransformSize() const
{
    std::lock_guard lock(mutex_);
    return steppedSpectrum_->GetTransformSize();
}

int SpectrumMeas::Averages() const
{
    std::lock_guard lock(mutex_);
    return steppedSpectrum_->GetAverages();
}

// The hook runs with mutex_ released, just before planning in GetSettings and Setup and before the
// transform in Apply. It may therefore call members that take only mutex_, but not re-enter Setup
// from Setup or Apply from Apply, whose own mutexes are still held.
void SpectrumMeas::SetLongWorkHook(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    longWorkHook_ = std::move(hook);
}

// The caller must hold mutex_, since plan_ is read and sweptActive_ written here.
Status SpectrumMeas::applySweptConfig(bool on)
{
    if (dm_ == nullptr)
        return errorFailed;
    if (!on) {
        sweptActive_ = false;
        return dm_->SweptIQSetConfig(false, nullptr);
    }
    // The config points into these two vectors, which live only until this function returns.
    std::vector<double> freqs(plan_.steps.size());
    std::vector<double> bws(plan_.steps.size());
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
        freqs[i] = plan_.steps[i].centreFrequency;
        bws[i] = plan_.steps[i].bandwidth;
    }
    SweptIQConfig config;
    config.kind = 1;
    config.pointCount = static_cast<std::uint32_t>(freqs.size());
    config.centerFrequencies = freqs.data();
    config.secondValues = bws.data();
    // Each call only when the previous one succeeded; the first failure is the answer.
    Status st = dm_->SetIQBandwidth(plan_.acqBandwidth);
    if (st == noError)
        st = dm_->SetIQRecordLength(plan_.firstStepSamples);
    if (st == noError)
        st = dm_->SweptIQSetConfig(true, &config);
    // Set only when bandwidth, record length and list were all accepted; Release and the
    // single-step branch of Setup decide by this flag whether there is a list to remove.
    sweptActive_ = st == noError;
    return st;
}

// Returns at once when neither the settings nor the centre changed, keeping plan, engine and swept
// list. Otherwise it snapshots under mutex_, plans without it, and swaps the result in under it
// again. setupMutex_ is held throughout, so two set-ups cannot interleave, and it is always taken
// before mutex_.
int SpectrumMeas::Setup()
{
    std::lock_guard setupLock(setupMutex_);
    std::unique_lock lock(mutex_);
    try {
        const double cf = clientCenterFreq();
        if (cf != lastCenterFreq_) {
            lastCenterFreq_ = cf;
            settingsChanged_ = true;
        }
        if (!settingsChanged_)
            return noError;
        // Claimed: a change while the plan is built marks the settings changed again, and the
        // next run builds for it.
        settingsChanged_ = false;
        const PlanRequest request = planRequestLocked(cf);
        const std::function<void()> hook = longWorkHook_;
        // Planning can take long; releasing the lock lets setters, getters and a running Apply
        // proceed meanwhile.
        lock.unlock();
        if (hook)
            hook();
        SpectrumStepPlan p;
        // A new engine: an Apply under way keeps the one it runs on.
        auto engine = std::make_shared<Numa::SteppedSpectrum>();
        Status st = buildPlan(*engine, false, request, p);
        // A plan of several steps needs retuning between them, so it is refused when the tuning is
        // fixed. A plan of one step passes.
        if (st == noError && p.stepCount > 1 && tuningFixed_ && tuningFixed_())
            st = errorOperationNotSupportedInSimMode;
        lock.lock();
        // On failure the old plan, engine and generation stay in place, and the claim on the
        // settings is given back so that the next run tries again.
        if (st != noError) {
            settingsChanged_ = true;
            return st;
        }
        steppedSpectrum_ = std::move(engine);
        plan_ = std::move(p);
        // Raised in the same locked section as the swap of engine and plan, so whoever sees the
        // old number under mutex_ also sees the old plan.
        ++planGeneration_;
        if (plan_.stepCount > 1)
            st = applySweptConfig(true);
        else if (sweptActive_)
            st = applySweptConfig(false);  // a single step must not read the old list's results
        // A failed swept set-up leaves the settings changed so the next run tries again.
        if (st != noError)
            settingsChanged_ = true;
        return st;
    } catch (const std::exception& e) {
        logFailure(e.what(), "KVX_API::SpectrumMeas::Setup", __LINE__);
    } catch (...) {
        logFailure("", "KVX_API::SpectrumMeas::Setup", __LINE__);
    }
    // The exception may have come from the unlocked part or from a locked one; the flag below must
    // be written under the lock in either case.
    if (!lock.owns_lock())
        lock.lock();
    settingsChanged_ = true;
    return errorFailed;
}

// Unlike Release, this goes by the plan and not by sweptActive_, so a plan of two or more steps
// has the swept mode switched off even if its set-up failed. A single-step plan needs nothing
// undone here.
void SpectrumMeas::Stop()
{
    std::lock_guard lock(mutex_);
    if (plan_.stepCount >= 2 && dm_ != nullptr) {
        applySweptConfig(false);
        // The swept list is gone: the next run must hand it over again.
        settingsChanged_ = true;
    }
}

// Prepares the traces and counters for a new pass over the plan. Call it after Setup: it records
// the generation that Apply will accept.
void SpectrumMeas::Start()
{
    std::lock_guard lock(mutex_);
    // The points of an enabled trace read as not measured (NaN) until their step is applied.
    // Sized and enabled from the plan: settings changed since it was built apply from the
    // next one.
    const bool planned = plan_.stepCount > 0;
    // Before any plan exists, the length and enabled flags come from the current settings, so the
    // traces still have a sensible size.
    const std::int32_t length = planned ? plan_.traceLength : settings_.traceLength;
    for (std::size_t i = 0; i < traceData_.size(); ++i) {
        const bool enabled = planned ? plan_.traceEnabled[i] : traces_[i].enabled;
        traceData_[i].Set(enabled ? std::numeric_limits<float>::quiet_NaN() : 0.0f, static_cast<std::size_t>(length));
    }
    traceComplete_.store(false);
    currentStep_ = 0;
    // Ties this measurement to the present plan. Without it, Apply would take every block for one
    // of an older plan and ignore it.
    startedGeneration_ = planGeneration_;
    traceInfo_ = SpectrumTraceInfo {};
    // Only a sweep touches the hardware here. mode starts at 0, so the instrument is stopped
    // unless the call reports another mode.
    if (plan_.stepCount >= 2 && dm_ != nullptr) {
        std::uint32_t mode = 0;
        dm_->GetSweptIQMode(&mode);
        if (mode == 0)
            dm_->Stop();
    }
}

// Wraps after the last step, so three steps run 0, 1, 2, 0. With an empty plan it stays at 0.
void SpectrumMeas::NextStep()
{
    std::lock_guard lock(mutex_);
    ++currentStep_;
    if (currentStep_ >= plan_.stepCount)
        currentStep_ = 0;
}

// Returns out itself, or null when out is null. With an empty plan stepCount is 0 and the step's
// frequency, bandwidth and record length keep their defaults, so callers should look at stepCount
// first.
AcquisitionStep* SpectrumMeas::GetAcquisitionConfig(AcquisitionStep* out)
{
    if (out == nullptr)
        return nullptr;
    std::lock_guard lock(mutex_);
    // The plan may have become shorter since the last NextStep; an index beyond it restarts at the
    // first step.
    if (currentStep_ >= plan_.stepCount || currentStep_ < 0)
        currentStep_ = 0;
    *out = AcquisitionStep {};
    out->stepCount = plan_.stepCount;
    out->filterValue1 = plan_.acqBandwidth;
    out->filterValue2 = plan_.sampleRate;
    if (plan_.stepCount > 0) {
        const SpectrumStep& s = plan_.steps[static_cast<std::size_t>(currentStep_)];
        out->centreFrequency = s.centreFrequency;
        out->iqBandwidth = s.bandwidth;
        out->recordLength = static_cast<std::uint32_t>(s.recordLength);
    }
    return out;
}

// Measures one IQ block as the current step and writes its points into each enabled trace. noError
// does not prove that points were written: a block of a replaced plan is dropped with the same
// result, and the caller tells the difference by PlanGeneration.
int SpectrumMeas::Apply(const IQHeader& header, const Numa::VecCplx32& iq)
{
    // stepPower_ and stepTrace_ are work buffers reused by each call, and stepPower_ is filled
    // while mutex_ is released, so this second mutex keeps two calls apart. It is taken before
    // mutex_.
    std::lock_guard applyLock(applyMutex_);
    std::unique_lock lock(mutex_);
    try {
        // A plan rebuilt since Start: this block belongs to the old one. The worker sees the
        // new generation and starts over.
        if (startedGeneration_ != planGeneration_)
            return noError;
        const std::int32_t s = currentStep_;
        if (s < 0 || s >= plan_.stepCount)
            return errorParameter;
        // The first step gives the whole trace its timestamp and clears the status; later steps
        // only add bits to it. Steps with status 0x1 and 0x4 leave 0x5.
        if (s == 0) {
            traceInfo_.timestamp = header.firstSampleTimestamp;
            traceInfo_.acqDataStatus = 0;
        }
        traceInfo_.acqDataStatus = static_cast<std::uint16_t>(traceInfo_.acqDataStatus | header.statusWord);
        // A step of a sweep whose own frames did not all arrive is not measured: its points
        // stay NaN, the status carries the missing-frames bit and the measurement ends.
        if (plan_.stepCount > 1 && (header.statusWord & kStatusDiscontinuity) != 0)
            return errorDataNotReady;

        // The transform without the lock, on this plan's engine.
        const std::shared_ptr<const Numa::SteppedSpectrum> engine = steppedSpectrum_;
        // The shared pointer above keeps the engine alive and this number identifies its plan, so
        // the transform can run while Setup installs a new pair.
        const std::uint64_t generation = planGeneration_;
        const std::function<void()> hook = longWorkHook_;
        lock.unlock();
        if (hook)
            hook();
        // The transform runs once per block; Apply2 then reduces the same power data for each
        // trace with that trace's own detector.
        engine->Apply1(stepPower_, iq, s, Numa::DETECTOR_PEAK);
        lock.lock();
        // Set-up rebuilt the plan meanwhile: as above, the worker starts over.
        if (planGeneration_ != generation)
            return noError;
        const std::size_t first = static_cast<std::size_t>(plan_.stepStart[static_cast<std::size_t>(s)]);
        // The plan's traces and detectors: a trace type set meanwhile applies from the next
        // plan on.
        for (int i = 0; i < kTraceCount; ++i) {
            if (!plan_.traceEnabled[static_cast<std::size_t>(i)])
                continue;
            engine->Apply2(stepTrace_, stepPower_, s, DetectorCode(plan_.traceDetector[static_cast<std::size_t>(i)]));
            Numa::VecReal32& out = traceData_[static_cast<std::size_t>(i)];
            const std::size_t n = stepTrace_.GetSize();
            // Ending exactly at the trace's end is allowed: start 534 with 267 points fills a
            // trace of 801.
            if (first + n > out.GetSize())
                return errorFailed;  // never past the trace, whatever the plan says
            float* dst = out.GetPtr() + first;
            const float* src = stepTrace_.GetPtr();
            using UC = Numa::UnitConversion;
            // The engine's values are in dBm, so that unit is a plain copy and the others are
            // converted point by point.
            switch (plan_.verticalUnit) {
            case kUnitDBm:
                std::copy_n(src, n, dst);
                break;
            case kUnitWatt:
                for (std::size_t j = 0; j < n; ++j)
                    dst[j] = static_cast<float>(UC::dBm2Watt(src[j]));
                break;
            case kUnitVolt:
                for (std::size_t j = 0; j < n; ++j)
                    dst[j] = static_cast<float>(UC::dBm2Volt(src[j]));
                break;
            case kUnitAmp:
                // The conversion yields microamperes; dividing by 1e6 gives amperes.
                for (std::size_t j = 0; j < n; ++j)
                    dst[j] = static_cast<float>(UC::dBm2MicroAmp(src[j]) / 1e6);
                break;
            case kUnitDBmV:
                for (std::size_t j = 0; j < n; ++j)
                    dst[j] = static_cast<float>(UC::dBm2dBmV(src[j]));
                break;
            default:
                break;  // an unknown unit produces no trace data
            }
        }
        // Completion is signalled only after the last step's points are in all enabled traces. In
        // a single-step plan, step 0 is both first and last.
        if (s == plan_.stepCount - 1)
            traceComplete_.exchange(true);
        return noError;
    } catch (const std::exception& e) {
        logFailure(e.what(), "KVX_API::SpectrumMeas::Apply", __LINE__);
    } catch (...) {
        logFailure("", "KVX_API::SpectrumMeas::Apply", __LINE__);
    }
    // Unlike in Setup, mutex_ need not be taken again here, as nothing shared is written after an
    // exception.
    return errorFailed;
}

bool SpectrumMeas::IsComplete() { return traceComplete_.load(); }

// The status passed in is not used: whatever ended the measurement early, the trace information
// gets the missing-frames bit in addition to the bits gathered so far.
void SpectrumMeas::EndedBy(Status)
{
    std::lock_guard lock(mutex_);
    traceInfo_.acqDataStatus = static_cast<std::uint16_t>(traceInfo_.acqDataStatus | kStatusDiscontinuity);
}

// Changes with each new plan and with SetLimits. Comparing it with an earlier value shows whether
// a measurement must start over.
std::uint64_t SpectrumMeas::PlanGeneration()
{
    std::lock_guard lock(mutex_);
    return planGeneration_;
}

}  // namespace KVX_API
