// VNA measurement: list handling, instrument set-up and the sweep worker.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "common/chip_interfaces.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "numa/MLAccess.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

using vna_meas::kAcquisitionBandwidth;
// In metres per second. EndSweep halves it, because the signal travels to the fault and back.
constexpr double kSpeedOfLight = 299792458.0;
// Results are gathered into batches of at least this many points, except near the end of a sweep.
constexpr std::uint32_t kMinBatch = 5;
// Pause after a sweep the controller abandoned (it was stopped under us): the worker waits
// on the stop signal instead of spinning through empty sweeps.
constexpr std::uint32_t kAbandonedSweepPauseMs = 100;
using vna_meas::kNaN;

// The codes are the values that DetermineMsmtCalibrationStatus leaves in calStatus_.
const char* calStatusName(std::uint32_t s)
{
    switch (s) {
    case 0:
        return "UnCal";
    case 1:
        return "Factory";
    case 2:
        return "User";
    default:
        return "unknown";
    }
}

void logList(const char* title, const VNAMeasRequest& r)
{
    KVX_LOG(LOG_VNA, "%s", title);
    if (r.count == 0 || r.freqs == nullptr)
        return;
    KVX_LOG(LOG_VNA, "   FreqStartHz  = %1.6f MHz", r.freqs[0] / 1e6);
    KVX_LOG(LOG_VNA, "   FreqStopHz   = %1.6f MHz", r.freqs[r.count - 1] / 1e6);
    KVX_LOG(LOG_VNA, "   Num.ofPoints = %d", static_cast<int>(r.count));
}

}  // namespace

// Destroying a std::thread that is still joinable ends the program, so the worker is joined first.
VNAMeas::~VNAMeas() { JoinMeasurementThread(); }

// Trims the client's list in place to the VNA range. It expects ascending frequencies, because it
// removes points from the front and cuts off the tail. If the range cannot be read, the list stays
// as it is.
void VNAMeas::ClampFrequencyList(VNAMeasRequest& request)
{
    if (dataManager_ == nullptr || request.freqs == nullptr)
        return;
    double minF = 0.0, maxF = 0.0;
    if (dataManager_->GetVNAMinMaxFreq(&minF, &maxF) != noError)
        return;
    const std::uint32_t given = request.count;
    double* f = request.freqs;
    std::uint32_t n = given;
    std::uint32_t below = 0;
    while (below < n && f[below] < minF)
        ++below;
    if (below > 0) {
        // Copying forwards is correct for this overlap, since the destination lies before the
        // source.
        std::copy(f + below, f + n, f);
        n -= below;
    }
    // The first point above the range ends the list; whatever follows it is dropped as well.
    for (std::uint32_t i = 0; i < n; ++i)
        if (f[i] > maxF) {
            n = i;
            break;
        }
    // A list of two or more points stays a sweep. With a range of 1 to 100, the list 0.1, 50, 200
    // shrinks to 50 and becomes 50, 100; the list 200, 300 shrinks to nothing and becomes 1, 100;
    // and 0.5, 100 becomes 1, 100. Writing f[1] is within the array because at least two points
    // were given.
    if (given >= 2 && n < 2) {
        if (n == 0) {
            f[0] = minF;
            f[1] = maxF;
        } else if (maxF > f[0]) {
            f[1] = maxF;
        } else {
            f[1] = f[0];
            f[0] = minF;
        }
        n = 2;
    }
    request.count = n;
}

// Replaces the list by evenly spaced points on the hardware's frequency grid, using the given ends
// and count; the inner points the client supplied are not kept. A list of fewer than two points is
// left alone and counts as success. False means that the grid or the range could not be obtained.
bool VNAMeas::AlignFrequencyList(VNAMeasRequest& request)
{
    logList("Requested values for frequency list:", request);
    const std::uint32_t n = request.count;
    if (n < 2 || request.freqs == nullptr)
        return true;
    double minF = 0.0, maxF = 0.0;
    const double grid = hw_->GetVNAFreqResolution();
    if (!(grid > 0.0) || dataManager_->GetVNAMinMaxFreq(&minF, &maxF) != noError)
        return false;
    double* list = request.freqs;
    double first = list[0], last = list[n - 1];
    // Equal ends would give a sweep with no width. One grid step is added on the side with more
    // room: at 10 in a range of 1 to 100, 9 is less than 90, so the upper end moves.
    if (first == last) {
        if (first - minF > maxF - last)
            first -= grid;
        else
            last += grid;
    }
    // The start is rounded down and the stop up, so the aligned sweep still covers the requested
    // one, within the range limits. With a 0.01 MHz grid, 1.004 to 5.001 MHz becomes 1.00 to 5.01
    // MHz.
    const double start = std::max(minF, std::trunc(first / grid) * grid);
    double stop = std::trunc(last / grid) * grid;
    if (stop != last)
        stop += grid;
    stop = std::min(maxF, stop);
    const double step = (stop - start) / static_cast<double>(n - 1);
    std::uint32_t kept = 1;
    list[0] = start;
    // Points that round to the same grid position are dropped, so the count can shrink. With a
    // grid of 10, ends 100 and 130 and six points, the step is 6 and 106, 112, 118, 124 round to
    // 110, 110, 120, 120. The list becomes 100, 110, 120, 130, and the count 4.
    for (std::uint32_t i = 1; i + 1 < n; ++i) {
        const double f = hw_->RoundToVNAFreqGrid(start + i * step);
        if (std::fabs(f - stop) < grid)
            break;
        if (f != list[kept - 1])
            list[kept++] = f;
    }
    // The loop fills at most n - 1 places together with the start, so the stop still fits in the
    // client's array.
    list[kept++] = stop;
    request.count = kept;
    logList("Final values for frequency list:", request);
    return true;
}

// Puts the instrument into its VNA state with the given levels. The first setting that fails ends
// the call, and the ones before it stay applied. The RF control object may be absent, in which
// case its switches are skipped. Both measurements and calibration runs pass through here, because
// StopMeasurement undoes the switching between them.
Status VNAMeas::SetHwConfiguration(const VNAHwConfig& config)
{
    if (!IsBound())
        return errorNotSupported;
    DataManagerBase& d = *dataManager_;
    if (const Status st = d.SetTgEnable(true); st != noError)
        return st;
    if (const Status st = d.SetEnableVnaMode(true); st != noError)
        return st;
    RFControlBase* rf = d.GetRFControl();
    if (rf != nullptr)
        rf->SetTGCrossover(true);
    if (const Status st = d.SetTgBridgeSelect(3); st != noError)
        return st;
    if (rf != nullptr)
        rf->SetTGVNASelect(true);
    if (const Status st = d.SetTgOutputLevel(config.sourceLevel); st != noError)
        return st;
    // Spur avoidance of the first LO is on during VNA work unless the log option turns it off;
    // other LO types are left alone.
    if (rf != nullptr && rf->GetLOType() == 1)
        if (iLO* lo1 = rf->GetLO1())
            lo1->SetSpurAvoidance(!LogOption(OPT_VNA_ENABLE_LO1_OFS));
    if (rf != nullptr) {
        rf->SetBridgeSwitchSelect(true);
        rf->SetInputSwitchSelect(false);
    }
    if (const Status st = d.SetPreampEnable(config.preamp); st != noError)
        return st;
    if (const Status st = d.SetAutoAttenuationMode(config.autoAttenuation); st != noError)
        return st;
    if (const Status st = d.SetRFAttenuator(config.rfAttenuation); st != noError)
        return st;
    d.SetCalibrationInProgress(false);
    if (const Status st = d.SetReferenceLevel(config.referenceLevel); st != noError)
        return st;
    hw_->SetNarrowFilterSelect(true);
    KVX_LOG(LOG_VNA,
            "VNAMeas::SetHwConfiguration() SrcPwrLevelIndBm(%.2f), RxRefLevel(%.2f), AutoRF(%s), RFAtten(%.2f), PA(%s)",
            config.sourceLevel, config.referenceLevel, config.autoAttenuation ? "true" : "false", config.rfAttenuation,
            config.preamp ? "true" : "false");
    return noError;
}

// Takes the instrument out of its VNA state by turning the generator, VNA mode, crossover and
// narrow filter off and switching the input back. The output level, attenuation, preamp and
// reference level keep the values of the last configuration.
void VNAMeas::RestoreHardware()
{
    if (!IsBound())
        return;
    DataManagerBase& d = *dataManager_;
    bool tgOn = false;
    if (d.GetTgEnable(&tgOn) == noError && tgOn)
        d.SetTgBridgeSelect(3);
    d.SetTgEnable(false);
    d.SetEnableVnaMode(false);
    RFControlBase* rf = d.GetRFControl();
    if (rf != nullptr) {
        rf->SetTGCrossover(false);
        rf->SetTGVNASelect(false);
        rf->SetInputSwitchSelect(true);
    }
    KVX_LOG(LOG_VNA, "-cDataManager::SetNarrowFilterSelect(%d)", 0);
    hw_->SetNarrowFilterSelect(false);
    if (rf != nullptr && rf->GetLOType() == 1)
        if (iLO* lo1 = rf->GetLO1())
            lo1->SetSpurAvoidance(false);
}

// Checks the request, aligns its list, configures the instrument, loads the calibration and
// prepares the distance calculation, in that order. The settings in dtf go both ways: velocity,
// cable loss and window are read, while calibration state, temperature, frequencies and distances
// are written back. The client's frequency array is rewritten as well.
Status VNAMeas::InitMeas(VNADTFSettings& dtf, VNAMeasRequest& request, const void* userCalibration)
{
    KVX_LOG(LOG_VNA, "Entering InitMeas:");
    if (!IsBound())
        return errorNotSupported;
    // From a callback: the worker still reads the lists rewritten below.
    if (OnWorker())
        return errorFailed;
    // The worker has ended after this, so the lists and the calibration below can be rewritten
    // without a lock.
    StopMeasurement();
    // A snapshot of the client's calibration, taken under the registry's lock: the client
    // may destroy or refill it at any time after this call.
    std::unique_ptr<VNACalibration> user;
    // A null handle is a request for the factory calibration, not an error.
    if (userCalibration != nullptr) {
        const Status st = WithVNACalibration(userCalibration, [&](VNACalibration& c) {
            user = std::make_unique<VNACalibration>(c);
            return noError;
        });
        if (st != noError)
            return st;
    }
    if (request.count == 0 || request.freqs == nullptr)
        return errorParameter;
    double minF = 0.0, maxF = 0.0;
    if (const Status st = dataManager_->GetVNAMinMaxFreq(&minF, &maxF); st != noError)
        return st;
    for (std::uint32_t i = 0; i < request.count; ++i)
        if (!std::isfinite(request.freqs[i]))
            return errorParameter;
    // Comparing the two ends is enough, since AlignFrequencyList builds the points between them
    // from these two values.
    if (request.freqs[0] < minF || request.freqs[request.count - 1] > maxF)
        return errorParameter;
    double adcRate = 0.0;
    if (const Status st = dataManager_->GetADCSampleRate(&adcRate); st != noError)
        return st;
    if (!(request.resolution > 0.0) || !std::isfinite(request.resolution))
        return errorParameter;
    const double samples = std::trunc(adcRate / request.resolution);
    if (!(samples >= 1.0) || samples > static_cast<double>(UINT32_MAX))
        return errorParameter;
    if (!AlignFrequencyList(request))
        return errorParameter;
    // Emptied first, so that a set-up which loads no calibration does not carry on with the data
    // of the previous one.
    measCalData_.Reset();
    onePortCorrection_.Reset();
    // The lists are being rewritten: until this set-up succeeds there is nothing to run.
    initialised_ = false;
    // Read after the alignment, which may have reduced the count.
    const std::uint32_t n = request.count;

    srcPowerLevelId_ = request.srcPowerLevelId;
    fStart_ = request.freqs[0];
    fStop_ = request.freqs[n - 1];
    recordLength_ = static_cast<std::uint32_t>(samples);
    // All result buffers get the aligned length here, while no worker runs. The worker then writes
    // by index and hands out pointers into them without resizing.
    measFreqs_.Resize(n);
    std::copy(request.freqs, request.freqs + n, measFreqs_.begin());
    resultRc_.Resize(n);
    resultFreqs_.Resize(n);
    resultRe_.Resize(n);
    resultIm_.Resize(n);
    dtfEnabled_ = true;

    KVX_LOG(LOG_VNA, "VNAMeas::InitMeas:: MSMT: ReqCal: Type(%s)", userCalibration != nullptr ? "User" : "Factory");
    KVX_LOG(LOG_VNA, "VNAMeas::InitMeas:: MSMT: SrcPowerLevelId(%d),MSMT Fstart(%1.6f MHz), MSMT Fstop(%1.6f MHz)",
            static_cast<int>(srcPowerLevelId_), fStart_ / 1e6, fStop_ / 1e6);
    KVX_LOG(LOG_VNA, "VNAMeas::InitMeas:: MSMT DTF (%s): Vp = %.2f, CLPer100MeterAt1GHz = %.2f, winType(%d)", "On",
            dtf.velocityFactor, dtf.cableLossPer100mAt1GHz, static_cast<int>(dtf.windowType));

    calRequest_ = userCalibration != nullptr ? 2 : 1;
    // The log option overrides both kinds of calibration and forces a raw measurement.
    if (LogOption(OPT_VNA_UNCAL_MSMT))
        calRequest_ = 0;

    VNASourceLevelInfo levels {};
    if (const Status st = hw_->GetVNASourceLevels(srcPowerLevelId_, &levels); st != noError)
        return st;
    hwConfig_.acquisitionBandwidth = kAcquisitionBandwidth;
    hwConfig_.recordLength = recordLength_;
    hwConfig_.referenceLevel = levels.RxRefLevel;
    hwConfig_.sourceLevel = levels.SrcPwrLevel;
    hwConfig_.autoAttenuation = levels.AutoRF != 0;
    hwConfig_.rfAttenuation = levels.RFAtten;
    hwConfig_.preamp = levels.PA != 0;
    if (const Status st = SetHwConfiguration(hwConfig_); st != noError)
        return st;

    calStatus_ = 0;
    calInterpolated_ = false;
    // This may lower calRequest_, so the next call must read the member afresh. It needs
    // srcPowerLevelId_, fStart_ and fStop_, which were set above.
    DetermineMsmtCalibrationStatus(request, user.get());
    if (const Status st = LoadMeasurementCalibration(calRequest_, srcPowerLevelId_, user.get()); st != noError)
        return st;
    if (const Status st = InitOnePortCorrection(request, calRequest_); st != noError)
        return st;
    // Without a valid temperature this is NaN. Every comparison with NaN is false, so such a
    // calibration is not reported as out of temperature.
    calTemperature_ = measCalData_.record.temperatureValid ? measCalData_.record.temperature : kNaN;

    velocityFactor_ = dtf.velocityFactor;
    cableLossPer100mAt1GHz_ = dtf.cableLossPer100mAt1GHz;
    windowType_ = dtf.windowType;
    dtf.calStatus = calStatus_;
    dtf.calInterpolated = calInterpolated_ ? 1 : 0;

    measTemperature_ = dataManager_->GetDeviceTemperature();
    // A temperature exactly at the limit still counts as within it, and an uncalibrated
    // measurement is not flagged.
    dtf.calOutOfTemperature = (calStatus_ != 0 &&
                               (measTemperature_ < calTemperature_ - kVnaCalDeltaTemperature ||
                                measTemperature_ > calTemperature_ + kVnaCalDeltaTemperature))
        ? 1
        : 0;
    dtf.temperature = measTemperature_;
    dtf.fStart = fStart_;
    dtf.fStop = fStop_;

    // The distances below come from this set-up, so it must run before they are read.
    dtf_.Setup(velocityFactor_, cableLossPer100mAt1GHz_, windowType_, n, measFreqs_);
    dtf.distanceStart = dtf_.DistanceStart();
    dtf.distanceStop = dtf_.DistanceStop();

    KVX_LOG(LOG_VNA, "VNAMeas::InitMeas:: MSMT: CalStatus: Type(%s), Interp:(%s), IsCalOutOfTemp(%s)",
            calStatusName(calStatus_), calInterpolated_ ? "true" : "false", dtf.calOutOfTemperature ? "true" : "false");
    // Set after every step that can fail, so RunMeasurement refuses to start on a half-finished
    // set-up.
    initialised_ = true;
    if (LogOption(OPT_PLOT_VNA_RESULTS))
        PlotCalibrationStandards(calStatusName(calStatus_), measCalData_);
    return noError;
}

// Starts continuous sweeps on the worker and returns; results come through the callbacks until a
// stop. It can be called again after a stop without another InitMeas, because the settings and
// lists are still held.
Status VNAMeas::RunMeasurement()
{
    if (!IsBound())
        return errorNotSupported;
    if (!initialised_)
        return errorFailed;
    KVX_LOG(LOG_VNA_DETAIL, "VNAMeas::RunMeasurement()");
    // One worker at a time: a previous one (perhaps told to stop from a callback) ends first.
    if (OnWorker())
        return errorFailed;
    StopAndJoin();
    // A stop, a cancelled calibration or a calibration's set-up since then left the
    // generator, bridge and receiver otherwise: the sweep runs on the measurement's own.
    if (const Status st = SetHwConfiguration(hwConfig_); st != noError)
        return st;
    // The frequencies come from the correction object, which InitMeas gave the aligned list. The
    // controller and the correction terms therefore share the same index.
    const Status st =
        dataManager_->SetVNAAcquisitionConfigs(onePortCorrection_.GetMeasurementFrequencies(), recordLength_, 0, 0);
    StartWorker(&VNAMeas::MeasurementThread);
    return st;
}

// Runs fn on a new thread. Callers configure the controller first and must have joined any earlier
// worker by then: StopAndJoin here finds no thread and returns before it resets the acquisitions,
// which would cancel the sweep just configured.
void VNAMeas::StartWorker(void (VNAMeas::*fn)())
{
    StopAndJoin();
    // Cleared after the join; any earlier, and the previous worker could miss its stop.
    stop_.store(false);
    worker_ = std::thread([this, fn] {
        // Stored by the thread itself before fn runs, so it is in place when fn makes its first
        // callback.
        workerId_.store(std::this_thread::get_id());
        (this->*fn)();
    });
}

// Raises the stop flag, wakes a pausing worker and waits for its end. Called from the worker, it
// does no more than raise the flag, since a thread cannot join itself.
void VNAMeas::StopAndJoin()
{
    {
        // Without the lock, the notification could fall between the check and the sleep in
        // WaitForStop, and the worker would sleep out its full pause.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.store(true);
    }
    stopCv_.notify_all();
    if (OnWorker() || !worker_.joinable())
        return;
    // The worker may wait for a result: stopping the swept controller ends that wait.
    if (dataManager_ != nullptr)
        dataManager_->ResetVNAAcquisitions();
    worker_.join();
    // A later thread may be given the same id once this one has ended, so the old value must not
    // stay behind.
    workerId_.store(std::thread::id {});
}

// Returns true when a stop was requested and false when the time ran out. The predicate guards
// against spurious wake-ups and against a stop raised before the wait began.
bool VNAMeas::WaitForStop(std::uint32_t ms)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

// Ends the worker and returns the instrument to its normal state. A call from a callback does no
// more than signal the stop, so the instrument then stays in its VNA state.
Status VNAMeas::StopMeasurement()
{
    KVX_LOG(LOG_VNA, "VNAMeas::StopMeasurement()");
    if (!IsBound())
        return errorNotSupported;
    if (OnWorker()) {
        // From a callback: the worker cannot join itself; it ends at its next check.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.store(true);
        stopCv_.notify_all();
        return noError;
    }
    StopAndJoin();
    // StopAndJoin skips the reset when there is no worker to join, so it is done here for a
    // controller that is configured but has none.
    if (dataManager_ != nullptr)
        dataManager_->ResetVNAAcquisitions();
    // Follows the join, because the worker reads results from the hardware until it ends.
    RestoreHardware();
    KVX_LOG(LOG_VNA, "VNAMeas::StopMeasurment() Measurement stopped");
    return noError;
}

// Ends the worker without switching the instrument back, unlike StopMeasurement.
void VNAMeas::JoinMeasurementThread()
{
    if (OnWorker()) {
        stop_.store(true);
        return;
    }
    StopAndJoin();
}

// Hands the client the points from sentIndex to i as one batch, or holds them back until a later
// call. The worker calls this after it has filled slot i.
void VNAMeas::SendMeasurementResult(std::uint32_t& sentIndex, std::uint32_t i, std::uint32_t n, std::uint16_t status)
{
    const std::uint32_t last = std::min(i, n - 1);
    if (last < sentIndex)
        return;
    const std::uint32_t count = last - sentIndex + 1;
    std::uint32_t waiting = 0;
    dataManager_->GetVNAResultCount(&waiting);
    // A batch goes out when it has at least five points and no further result is waiting, so a
    // backlog is worked off before the client is called. Near the end the size no longer matters:
    // with 20 points, each one from index 14 on is sent at once, because 19 - 14 is 5.
    if (!((count >= kMinBatch && waiting == 0) || n - 1 - last <= kMinBatch))
        return;
    if (count > 2 * kMinBatch)
        KVX_LOG(LOG_VNA_DETAIL,
                "VNAMeas::SendMeasurementResult() : Sending %d results instead of the minimum amount of %d",
                static_cast<int>(count), static_cast<int>(kMinBatch));
    const VNAMeasurementFrequencyCallback cb = freqCb_.load();
    if (cb != nullptr) {
        const auto t0 = std::chrono::steady_clock::now();
        // The pointers lead into buffers that the next sweep overwrites, so a client that keeps
        // the values must copy them. The status is that of the newest point, not of the whole
        // batch. With 20 points and last at 4, the progress is 25 percent.
        cb(0, status, static_cast<float>(static_cast<double>(last + 1) / n * 100.0), static_cast<std::int32_t>(count),
           resultFreqs_.GetPtr() + sentIndex, resultRe_.GetPtr() + sentIndex, resultIm_.GetPtr() + sentIndex);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The callback runs on the worker, so a slow client delays the collection of further
        // results.
        if (ms > 30.0)
            KVX_LOG(LOG_VNA_DETAIL, "VNAMeas::SendMeasurementResult() : Callback took %1.0f msec", ms);
    }
    // The index advances even without a callback, so points not delivered are not sent again
    // later.
    sentIndex += count;
}

// Worker body for a measurement: each round of the outer loop collects one sweep point by point,
// sends batches as it goes and closes with EndSweep. Errors spoil single points and mark the
// sweep, but do not end the thread; a stop does.
void VNAMeas::MeasurementThread()
{
    KVX_LOG(LOG_VNA_DETAIL, "VNAMeas::MeasurementThread started");
    const std::uint32_t n = static_cast<std::uint32_t>(measFreqs_.GetSize());
    while (!stop_.load()) {
        bool sweepError = false;
        bool tookPoint = false;
        bool abandoned = false;
        std::uint32_t sentIndex = 0;
        // Lower than any frequency, so the first point is sure to fetch a result.
        double lastRequested = -DBL_MAX;
        std::uint16_t bits = 0;
        double tgFreq = 0.0;
        std::complex<double> value;
        Status st = noError;
        for (std::uint32_t i = 0; i < n && !abandoned; ++i) {
            if (stop_.load())
                break;
            // With no client for the points nothing is fetched, and the sweep ends in the pause
            // below.
            if (freqCb_.load() == nullptr)
                continue;
            const double f = measFreqs_[i];
            KVX_LOG(LOG_VNA_DETAIL, "VNAMeas::MeasurementThread() : Looking for result for frequency %1.6f MHz",
                    f / 1e6);
            while (lastRequested < f && !stop_.load()) {
                double requested = 0.0;
                st = dataManager_->GetVNAResult(&bits, &requested, &tgFreq, &value);
                // No result within the controller's wait: try again until stopped.
                if (st == errorFailed && !stop_.load())
                    continue;
                tookPoint = true;
                lastRequested = requested;
                // A result for an earlier frequency than f ends the search for this point, which
                // is then reported as failed.
                if (st == noError && requested != f) {
                    KVX_LOG(LOG_ERROR,
                            "VNAMeas::MeasurerRefCoeff(): Result Frequency of %1.6f MHz does not match requested "
                            "frequency of %1.6f MHz",
                            requested / 1e6, f / 1e6);
                    // A later frequency's result serves that later point; an earlier one is stale.
                    if (requested < f)
                        st = errorDataNotReady;
                }
                if (st != noError) {
                    // One failed point marks the whole sweep, and EndSweep then delivers no
                    // computed distance trace.
                    sweepError = true;
                    if (st == errorConsumerNotActive)
                        abandoned = true;
                    break;
                }
                if (requested > f)
                    break;
                // Without loaded terms calStatus_ is 0 and the raw value goes out. The index is
                // compared with the correction's own list before its terms are used.
                if (calStatus_ != 0 && i < onePortCorrection_.GetMeasurementFrequencies().GetSize())
                    onePortCorrection_.ApplyCorrection(value, i, value);
                if ((bits & kVnaPointErrorBits) != 0) {
                    sweepError = true;
                    tgFreq = f;
                    value = {kNaN, kNaN};
                }
                KVX_LOG(LOG_VNA_DETAIL,
                        "VNAMeas::MeasurementThread() : Sending result for frequency %1.6f MHz (requested %1.6f MHz)",
                        tgFreq / 1e6, requested / 1e6);
            }
            if (stop_.load() || abandoned)
                break;
            if (lastRequested > f) {
                sweepError = true;
                KVX_LOG(LOG_VNA_DETAIL,
                        "VNAMeas::MeasurementThread(): Result requested Frequency of %1.6f MHz is greater than "
                        "requested frequency of %1.6f MHz",
                        lastRequested / 1e6, f / 1e6);
                // Not sent on its own, but its slot goes out with the next batch: NaN, never the
                // previous sweep's value.
                resultFreqs_[i] = f;
                resultRc_[i] = {kNaN, kNaN};
                resultRe_[i] = kNaN;
                resultIm_[i] = kNaN;
                continue;
            }
            // A failed fetch without error bits is marked as failed here, so a value of NaN does
            // not go out with a status that looks good.
            std::uint16_t status = bits;
            if (st != noError && (status & kVnaPointErrorBits) == 0)
                status |= kVnaPointFailed;
            if ((status & kVnaPointErrorBits) != 0) {
                sweepError = true;
                tgFreq = f;
                value = {kNaN, kNaN};
                KVX_LOG(LOG_VNA_DETAIL,
                        "VNAMeas::MeasurementThread(): VNAStatus bit field %d for requested frequency %1.6f MHz",
                        static_cast<int>(status), f / 1e6);
            }
            // A good point carries the frequency delivered with the result, which need not equal
            // the requested one; a failed point carries the requested frequency.
            resultFreqs_[i] = tgFreq;
            resultRc_[i] = value;
            resultRe_[i] = value.real();
            resultIm_[i] = value.imag();
            // Called after the slot is filled, because the batch is read straight from these
            // arrays.
            SendMeasurementResult(sentIndex, i, n, status);
        }
        if (stop_.load())
            break;
        if (!tookPoint || abandoned) {
            // Nothing to report from this sweep: no stale trace, no callbacks, and no spin.
            if (abandoned && tookPoint)
                EndSweep(true);
            // A stop cuts the pause short, and the loop condition then ends the thread.
            WaitForStop(kAbandonedSweepPauseMs);
            continue;
        }
        EndSweep(sweepError);
    }
    KVX_LOG(LOG_VNA_DETAIL, "VNAMeas::MeasurmentThread ending");
}

// Closes a sweep on the worker: checks the temperature, delivers the distance trace, draws the
// plots and reports completion last, when the client has received everything else.
void VNAMeas::EndSweep(bool sweepError)
{
    sweepTemperature_ = dataManager_->GetDeviceTemperature();
    // Judged anew after each sweep, since the device temperature can drift away from the value
    // that InitMeas saw. A calibration temperature of NaN makes both comparisons false.
    const bool outOfTemperature = calStatus_ != 0 &&
        (sweepTemperature_ < calTemperature_ - kVnaCalDeltaTemperature ||
         sweepTemperature_ > calTemperature_ + kVnaCalDeltaTemperature);
    const std::size_t n = resultFreqs_.GetSize();
    Numa::VecReal64 distances, magnitudes;
    // The distance axis needs two points.
    if (dtfEnabled_ && n >= 2) {
        const VNAMeasurementDistanceCallback cb = distanceCb_.load();
        if (!sweepError) {
            // Computed even without a distance callback, because the plot below uses the result
            // too.
            dtf_.Compute(measFreqs_, resultRc_, distances, magnitudes);
            if (cb != nullptr && distances.GetSize() > 0) {
                Numa::VecReal64 zeros;
                zeros.Set(0.0, distances.GetSize());
                cb(0, static_cast<std::int32_t>(distances.GetSize()), distances.GetPtr(), magnitudes.GetPtr(),
                   zeros.GetPtr());
            }
        } else if (cb != nullptr) {
            // After a faulty sweep the client still gets a distance axis, with NaN as magnitudes.
            // A spacing of 1 MHz and a velocity factor of 0.66 give a reach of about 98.9 m, which
            // 101 points divide into steps of about 0.99 m. A span of zero makes the reach
            // infinite, and all distances are then 0.
            const double df = (resultFreqs_[n - 1] - resultFreqs_[0]) / static_cast<double>(n - 1);
            const double reach = velocityFactor_ * kSpeedOfLight * 0.5 / df;
            distances.Resize(n);
            for (std::size_t k = 0; k < n; ++k)
                distances[k] = std::isfinite(reach) ? reach * static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
            magnitudes.Set(kNaN, n);
            cb(0, static_cast<std::int32_t>(n), distances.GetPtr(), magnitudes.GetPtr(), magnitudes.GetPtr());
        }
    }
    if (LogOption(OPT_VNA_MATLAB))
        PlotSweep(sweepError, distances, magnitudes);
    if (const VNAMeasurementCompleteCallback cb = completeCb_.load()) {
        // True means that the temperature is within the calibration's limits. An uncalibrated
        // sweep also reports true, and sweep errors do not show here.
        cb(!outOfTemperature);
        KVX_LOG(LOG_VNA_DETAIL, "_MeasurementCompleteCallback - sweep complete");
    } else {
        KVX_LOG(LOG_ERROR, "_MeasurementCompleteCallback - null ptr");
    }
}

}  // namespace KVX_API
