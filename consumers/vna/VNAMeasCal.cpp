// VNA measurement: the one-port calibration in use (status, loading, correction) and the
// measurement of a client's calibration standards.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/hw_records.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "numa/MLAccess.hpp"
#include "numa/NumaException.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// Spacing of a calibration over the whole VNA range.
constexpr double kFullCalStep = 2.5e6;
using vna_meas::kAcquisitionBandwidth;
using vna_meas::kNaN;
// A factory short whose offset impedance differs from the system's by more than this holds
// its offset loss in that place: the two are exchanged.
constexpr double kZ0Tolerance = 1e-5;

const char* yesNo(bool b) { return b ? "true" : "false"; }

// No row index can reach this value, so it cannot be confused with a standard that is missing.
constexpr std::size_t kAllMeasured = SIZE_MAX;

// The first standard of a record that was never measured to its end (its row holds a value
// that is not a number), or kAllMeasured.
std::size_t unmeasuredStandard(const VNACalRecord& r)
{
    // The loops stay inside both matrices by taking the smaller size of each pair. A record with
    // no rows has no gap to find and reports kAllMeasured.
    const std::size_t rows = std::min(r.measuredRe.GetRows(), r.measuredIm.GetRows());
    const std::size_t cols = std::min(r.measuredRe.GetCols(), r.measuredIm.GetCols());
    for (std::size_t s = 0; s < rows; ++s)
        for (std::size_t k = 0; k < cols; ++k)
            if (!std::isfinite(r.measuredRe(s, k)) || !std::isfinite(r.measuredIm(s, k)))
                return s < r.standardIds.size() ? r.standardIds[s] : s;
    return kAllMeasured;
}

}  // namespace

// An unbound object, an absent calibration object, a failing query and an invalid calibration all
// give false. Callers can therefore fall back to an uncorrected measurement without telling the
// cases apart.
bool VNAMeas::FactoryCalibrationExists(std::uint32_t srcPowerLevelId)
{
    if (!IsBound())
        return false;
    CalibrationBase* cal = dataManager_->GetCalibration();
    if (cal == nullptr)
        return false;
    std::uint8_t valid = 0;
    return cal->IsVnaFactoryCalValid(&valid, srcPowerLevelId) == noError && valid != 0;
}

// Returns a copy made under the lock, because InitializeCalibration replaces calRunData_ under the
// same mutex. A caller on another thread gets either the old list or the new one, not a mixture.
Numa::VecReal64 VNAMeas::CalibrationFrequencies() const
{
    std::lock_guard<std::mutex> lock(calFreqsMutex_);
    return calRunData_.record.freqs;
}

// Lowers the requested calibration to what can be used: 2 (user) falls back to 1 (factory), and 1
// falls back to 0 (none). The outcome goes into calStatus_ and calRequest_, not into the returned
// status, which is noError on every path. InitMeas must call this before
// LoadMeasurementCalibration, which loads whatever calRequest_ then says.
Status VNAMeas::DetermineMsmtCalibrationStatus(VNAMeasRequest& request, const VNACalibration* user)
{
    calInterpolated_ = false;
    switch (calRequest_) {
    case 1:
        calStatus_ = FactoryCalibrationExists(srcPowerLevelId_) ? 1 : 0;
        // The request drops along with the status, so that LoadMeasurementCalibration takes its
        // default branch and loads nothing.
        if (calStatus_ == 0)
            calRequest_ = 0;
        return noError;
    case 2: {
        bool usable = false;
        if (user != nullptr) {
            const Numa::VecReal64& cf = user->record.freqs;
            const std::size_t m = cf.GetSize();
            KVX_LOG(LOG_VNA,
                    "VNAMeas::DetermineMsmtCalibrationStatus:: CAL: SrcPowerLevelId(%d), CAL Fstart(%1.6f MHz), CAL "
                    "Fstop(%1.6f MHz)",
                    static_cast<int>(user->srcPowerLevelId), m > 0 ? cf[0] / 1e6 : 0.0, m > 0 ? cf[m - 1] / 1e6 : 0.0);
            // The calibration must have been taken at the same source power level and must cover
            // the whole sweep; equal end points are accepted. One that runs from 10 MHz to 1000
            // MHz is turned down for a sweep starting at 5 MHz, because 10 is not at or below
            // fStart_.
            usable = user->srcPowerLevelId == srcPowerLevelId_ && m > 0 && cf[0] <= fStart_ && cf[m - 1] >= fStop_;
            if (usable) {
                calStatus_ = 2;
                // Interpolation is assumed until the comparison below proves the two lists equal.
                // If the hardware list cannot be built, the assumption stands.
                calInterpolated_ = true;
                Numa::VecReal64 list;
                const double grid = hw_->GetVNAFreqResolution();
                // A standard's run leaves the calibration with frequencies that BuildVNAFreqList
                // produced, so the request is passed through the same function before comparing.
                // The count and both ends must agree exactly, while inner points may differ by
                // less than one grid step.
                if (hw_->BuildVNAFreqList(request.count, request.freqs, &list) == noError && list.GetSize() == m &&
                    list[0] == cf[0] && list[m - 1] == cf[m - 1]) {
                    bool same = true;
                    for (std::size_t k = 0; k < m && same; ++k)
                        same = std::fabs(list[k] - cf[k]) < grid;
                    calInterpolated_ = !same;
                }
                return noError;
            }
        }
        // A user calibration that is absent or does not fit is no error: the factory one takes its
        // place, and the client learns of it from the status that InitMeas writes to its settings.
        if (FactoryCalibrationExists(srcPowerLevelId_)) {
            calRequest_ = calStatus_ = 1;
        } else {
            calRequest_ = calStatus_ = 0;
        }
        return noError;
    }
    default:
        calStatus_ = 0;
        return noError;
    }
}

// Reads the factory calibration of one power level into a local record and moves it into
// measCalData_ after every read has succeeded. With no calibration object or no valid data it
// returns noError and leaves measCalData_ as it was. InitMeas has emptied that beforehand, so an
// empty frequency list tells the caller that nothing was loaded.
Status VNAMeas::SetMeasCalibDataToFactoryCal(std::uint32_t id)
{
    CalibrationBase* cal = dataManager_->GetCalibration();
    if (cal == nullptr)
        return noError;
    std::uint8_t valid = 0;
    if (const Status st = cal->IsVnaFactoryCalValid(&valid, id); st != noError)
        return st;
    if (valid == 0)
        return noError;
    VNACalRecord rec;
    Numa::MatReal64 info;
    if (const Status st = cal->GetVnaFactoryCalData(id, rec.freqs, rec.measuredRe, rec.measuredIm, info); st != noError)
        return st;
    // The temperature is the first cell of the info matrix. If the matrix is empty the valid flag
    // is not set here, and InitMeas reads the temperature only when that flag is set.
    if (info.GetRows() >= 1 && info.GetCols() >= 1) {
        rec.temperature = info(0, 0);
        rec.temperatureValid = true;
    }
    if (const Status st = cal->GetVnaCalKitInfo(&rec.calKit); st != noError)
        return st;
    // The status is held back so that the configuration is logged even when the read failed.
    const Status infoStatus = cal->GetVnaFactoryCalInfo(&rec.hwConfig, id);
    KVX_LOG(LOG_VNA,
            "VNAMeas::SetMeasCalibDataToFactoryCal() SrcPwrLevel(%.2f), RxRefLevel(%.2f), AutoRF(%s), RFAtten(%.2f), "
            "PA(%s)",
            rec.hwConfig.sourceLevel, rec.hwConfig.referenceLevel, yesNo(rec.hwConfig.autoAttenuation),
            rec.hwConfig.rfAttenuation, yesNo(rec.hwConfig.preamp));
    if (infoStatus != noError)
        return infoStatus;
    // The factory record keeps the short's offset loss where its impedance belongs.
    if (std::fabs(rec.calKit.shortOffsetZ0 - systemZ0_) > kZ0Tolerance)
        std::swap(rec.calKit.shortOffsetZ0, rec.calKit.shortOffsetLoss);
    // Row s of the measured data belongs to standard s, so the ids are the row numbers: three rows
    // give 0, 1 and 2.
    rec.standardIds.clear();
    for (std::uint32_t s = 0; s < rec.measuredRe.GetRows(); ++s)
        rec.standardIds.push_back(s);
    measCalData_.record = std::move(rec);
    // Read from the record in its new place, since rec has been moved from.
    measCalData_.standardTemperature = measCalData_.record.temperature;
    return measCalData_.ComputeStandardModels();
}

// Turns the standards in measCalData_ into correction terms, so the record and the open and short
// models must be in place first. The two callers treat a failure differently: factory data fall
// back to no correction, while user data make the set-up fail.
Status VNAMeas::InitCorrection()
{
    const VNAOnePortCalData& d = measCalData_;
    Numa::MatReal64 bands;
    // The band query takes a pointer to a list that is not const, so it gets a copy and the
    // record's own frequencies reach Init unchanged.
    Numa::VecReal64 freqs = d.record.freqs;
    if (const Status st = hw_->GetVNAFreqBandRange(&bands, &freqs); st != noError)
        return st;
    try {
        onePortCorrection_.Init(d.record.freqs, d.record.measuredRe, d.record.measuredIm, bands, d.openModel,
                                d.shortModel);
    } catch (const Numa::NumaException& e) {
        // The exception ends here and becomes a status, which is what the callers test.
        KVX_LOG(LOG_ERROR, "VNAMeas::InitCorrection() calibration refused: %s", e.what());
        return errorParameter;
    }
    return noError;
}

Status VNAMeas::LoadMeasurementCalibration(std::uint32_t calRequest, std::uint32_t srcPowerLevelId,
                                           const VNACalibration* user)
{
    switch (calRequest) {
    case 1: {
        const Status st = SetMeasCalibDataToFactoryCal(srcPowerLevelId);
        if (st != noError)
            return st;
        if (measCalData_.record.freqs.GetSize() == 0)
            return noError;  // none loaded: the points go uncorrected
        // Factory data that cannot form a correction leave the measurement uncorrected.
        if (InitCorrection() != noError) {
            // A refused Init may have left terms behind, so they are cleared. With calStatus_ at 0
            // the sweep worker skips the correction and InitMeas reports the measurement as
            // uncalibrated.
            onePortCorrection_.Reset();
            calStatus_ = 0;
            calRequest_ = 0;
        }
        return noError;
    }
    case 2: {
        if (user == nullptr)
            return errorParameter;
        // A single value that is not a number is enough to refuse the whole calibration. If
        // standards 0 and 1 of three were measured and row 2 is still NaN, the log names standard
        // 2.
        if (const std::size_t missing = unmeasuredStandard(user->record); missing != kAllMeasured) {
            KVX_LOG(LOG_ERROR, "VNAMeas::LoadMeasurementCalibration() the calibration lacks standard %d",
                    static_cast<int>(missing));
            return errorParameter;
        }
        // The record is copied because user points at a snapshot that InitMeas owns and frees when
        // it returns.
        measCalData_.record = user->record;
        measCalData_.standardTemperature = measCalData_.record.temperature;
        if (const Status st = measCalData_.ComputeStandardModels(); st != noError)
            return st;
        // A client that supplied its own calibration gets the failure back instead of a
        // measurement that quietly goes uncorrected.
        return InitCorrection();
    }
    default:
        return noError;
    }
}

// Gives the correction the aligned list of the request. RunMeasurement later takes the sweep's
// frequencies from there, and the worker applies the terms by position in that list, so it must
// match the measurement's own list point for point.
Status VNAMeas::InitOnePortCorrection(VNAMeasRequest& request, std::uint32_t calRequest)
{
    // The terms were solved when the calibration was loaded; here they meet the list.
    (void)calRequest;
    Numa::VecReal64 list(request.count);
    std::copy(request.freqs, request.freqs + request.count, list.begin());
    onePortCorrection_.SetMeasurementFrequencies(list);
    return noError;
}

// ---- Calibration run ------------------------------------------------------------------------

Status VNAMeas::InitializeCalibration(const void* calibration, std::int32_t numStandards, VNAMeasRequest& request,
                                      const VNACalKitData* calKit)
{
    if (!IsBound())
        return errorNotSupported;
    // On the worker, StopMeasurement could raise the stop flag but not wait for the end, and the
    // run data replaced below would still be in use.
    if (OnWorker())
        return errorFailed;
    // Stopping joins the worker, so nothing reads calRunData_ while it is replaced. It also
    // switches the instrument out of VNA mode, which is why the configuration is applied again
    // further down.
    if (const Status st = StopMeasurement(); st != noError)
        return st;
    if (calibration == nullptr || calKit == nullptr || numStandards < 1 ||
        numStandards > static_cast<std::int32_t>(VNACalibration::kMaxStandards))
        return errorParameter;
    KVX_LOG(LOG_VNA, "Calibration:");
    const bool custom = request.customFrequencies != 0;
    double minF = 0.0, maxF = 0.0;
    if (const Status st = dataManager_->GetVNAMinMaxFreq(&minF, &maxF); st != noError)
        return st;
    if (custom) {
        if (request.count == 0 || request.freqs == nullptr)
            return errorParameter;
        // The list must be finite, inside the VNA range and not descending. Equal neighbours pass:
        // 10, 10, 20 is accepted and 20, 10 is not.
        for (std::uint32_t i = 0; i < request.count; ++i)
            if (!std::isfinite(request.freqs[i]) || request.freqs[i] < minF || request.freqs[i] > maxF ||
                (i > 0 && request.freqs[i] < request.freqs[i - 1]))
                return errorParameter;
    }
    double adcRate = 0.0;
    if (const Status st = dataManager_->GetADCSampleRate(&adcRate); st != noError)
        return st;
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(request.resolution > 0.0) || !std::isfinite(request.resolution))
        return errorParameter;
    // The record length is the number of ADC samples that gives the resolution, rounded down:
    // 100e6 samples per second at 30e3 Hz give 3333. A resolution coarser than the sample rate
    // gives 0 and is refused, and the upper limit keeps the later cast in range.
    const double samples = std::trunc(adcRate / request.resolution);
    if (!(samples >= 1.0) || samples > static_cast<double>(UINT32_MAX))
        return errorParameter;
    // This rewrites the client's array in place and may lower request.count, so the custom list is
    // copied from it afterwards.
    if (request.count > 0 && request.freqs != nullptr && !AlignFrequencyList(request))
        return errorParameter;

    VNASourceLevelInfo levels {};
    if (const Status st = hw_->GetVNASourceLevels(request.srcPowerLevelId, &levels); st != noError)
        return st;
    VNAHwConfig config;
    config.acquisitionBandwidth = kAcquisitionBandwidth;
    config.recordLength = static_cast<std::uint32_t>(samples);
    config.referenceLevel = levels.RxRefLevel;
    config.sourceLevel = levels.SrcPwrLevel;
    config.autoAttenuation = levels.AutoRF != 0;
    config.rfAttenuation = levels.RFAtten;
    config.preamp = levels.PA != 0;

    // The calibration as the run starts it, built apart and put in place under the
    // registry's lock (the client keeps its user, notes and flag).
    VNACalibration fresh;
    fresh.Reset(custom ? 1 : 0, static_cast<std::uint32_t>(numStandards), dataManager_);
    fresh.srcPowerLevelId = request.srcPowerLevelId;
    fresh.record.hwConfig = config;
    fresh.record.calKit = *calKit;
    if (custom) {
        fresh.numCustomFreqs = request.count;
        fresh.record.freqs.Resize(request.count);
        std::copy(request.freqs, request.freqs + request.count, fresh.record.freqs.begin());
    } else {
        // The truncation keeps the last point at or below maxF. From 1 MHz to 100 MHz, 99 / 2.5 is
        // 39.6, which gives 40 points with the last at 98.5 MHz.
        const std::size_t n = 1 + static_cast<std::size_t>(std::trunc((maxF - minF) / kFullCalStep));
        fresh.record.freqs.Resize(n);
        for (std::size_t k = 0; k < n; ++k)
            fresh.record.freqs[k] = minF + kFullCalStep * static_cast<double>(k);
    }
    for (std::int32_t s = 0; s < numStandards; ++s)
        fresh.record.standardIds.push_back(static_cast<std::uint32_t>(s));
    fresh.record.temperature = dataManager_->GetDeviceTemperature();
    fresh.record.temperatureValid = true;

    // The run's own data: the frequencies as the hardware tunes them.
    VNAOnePortCalData run;
    run.hw = hw_;
    const VNACalRecord& r = fresh.record;
    if (const Status st =
            hw_->BuildVNAFreqList(static_cast<std::uint32_t>(r.freqs.GetSize()), r.freqs.GetPtr(), &run.record.freqs);
        st != noError)
        return st;
    // The tuned list may differ in length from the requested one, so the matrices take their
    // columns from it: one row per standard, one column per tuned frequency.
    const std::size_t m = run.record.freqs.GetSize();
    if (m == 0)
        return errorParameter;
    run.record.standardIds = r.standardIds;
    run.record.temperature = r.temperature;
    run.record.temperatureValid = true;
    run.record.measuredRe.Resize(static_cast<std::size_t>(numStandards), m);
    run.record.measuredIm.Resize(static_cast<std::size_t>(numStandards), m);
    // A standard not yet measured holds no value: a calibration lacking one cannot correct.
    run.record.measuredRe.Set(kNaN);
    run.record.measuredIm.Set(kNaN);
    run.record.hwConfig = config;
    run.record.calKit = *calKit;
    run.measuredFlags.assign(static_cast<std::size_t>(numStandards), false);
    // Computed before the instrument is configured and before the client's object is replaced, so
    // a kit that cannot form its models fails the call while both are still as they were.
    if (const Status st = run.ComputeStandardModels(); st != noError)
        return st;

    if (const Status st = SetHwConfiguration(config); st != noError)
        return st;
    const Status placed = WithVNACalibration(calibration, [&](VNACalibration& c) {
        // These are taken out first, because the assignment below overwrites all of c.
        fresh.user = std::move(c.user);
        fresh.notes = std::move(c.notes);
        fresh.flag = c.flag;
        c = std::move(fresh);
        return noError;
    });
    if (placed != noError)
        return placed;
    // The run's members change after the client's calibration was found and filled; a failed
    // placement returns with the previous run still recorded.
    calHwConfig_ = config;
    calRunStandards_ = static_cast<std::uint32_t>(numStandards);
    currentCalibration_ = calibration;
    {
        // The lock serves callers of CalibrationFrequencies. The worker reads calRunData_ without
        // it, which works because it was joined at the start of this call.
        std::lock_guard<std::mutex> lock(calFreqsMutex_);
        calRunData_ = std::move(run);
    }
    return noError;
}

// Starts the measurement of one standard and returns at once; the outcome arrives through the
// status and completion callbacks. InitializeCalibration must have succeeded before, since it sets
// the number of standards, the frequencies and the target calibration used here.
Status VNAMeas::CalibrateStandard(std::int32_t standard)
{
    if (!IsBound())
        return errorNotSupported;
    if (OnWorker())
        return errorFailed;
    if (currentCalibration_ == nullptr)
        return errorFailed;
    // The negative test comes first, so the cast to unsigned sees values from zero upwards.
    if (standard < 0 || static_cast<std::uint32_t>(standard) >= calRunStandards_)
        return errorParameter;
    // A previous standard's worker ends before the settings are applied again.
    StopAndJoin();
    SetHwConfiguration(calHwConfig_);
    // Written before the worker starts, because the worker reads it when it stores the row.
    calStandard_ = static_cast<std::uint32_t>(standard);
    // Started here, as a measurement's sweeps are: a cancel then never meets the swept
    // controller half started.
    dataManager_->SetVNAAcquisitionConfigs(calRunData_.record.freqs, calRunData_.record.hwConfig.recordLength, 0, 0);
    StartWorker(&VNAMeas::MeasurerRefCoeff);
    return noError;
}

// Worker body for one standard: takes one result per tuned frequency, stores the row in
// calRunData_ and copies the record into the client's calibration.
void VNAMeas::MeasurerRefCoeff()
{
    const Numa::VecReal64& freqs = calRunData_.record.freqs;
    const std::uint32_t n = static_cast<std::uint32_t>(freqs.GetSize());
    std::vector<double> re(n, kNaN), im(n, kNaN);
    std::uint16_t accumulated = 0;
    // A failed point repeats the previous one; the first has none.
    double lastRe = kNaN, lastIm = kNaN;
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < n && !stop_.load(); ++i) {
        const float progress = static_cast<float>(static_cast<double>(i + 1) / n * 100.0);
        std::uint16_t bits = 0;
        double requested = 0.0, tgFreq = 0.0;
        std::complex<double> value;
        Status st = errorFailed;
        // No result within the controller's wait: try again until stopped.
        while (!stop_.load()) {
            st = dataManager_->GetVNAResult(&bits, &requested, &tgFreq, &value);
            if (st != errorFailed)
                break;
        }
        if (stop_.load())
            break;
        // The bits pile up over the standard, so a failure at one point shows in every later
        // status callback of the same run.
        accumulated |= bits;
        if (st == noError) {
            // A mismatch flags the run but keeps the value. The controller was given this same
            // list, so the comparison can be exact.
            if (requested != freqs[i]) {
                KVX_LOG(LOG_ERROR,
                        "VNAMeas::MeasurerRefCoeff(): Result Frequency of %1.6f MHz does not match requested "
                        "frequency of %1.6f MHz",
                        requested / 1e6, freqs[i] / 1e6);
                accumulated |= kVnaPointFailed;
            }
            lastRe = value.real();
            lastIm = value.imag();
        } else {
            accumulated |= kVnaPointFailed;
        }
        // Failures from the first point onwards leave NaN in the row, which is the mark
        // unmeasuredStandard looks for when the calibration is loaded.
        re[i] = lastRe;
        im[i] = lastIm;
        ++taken;
        // The pointer is loaded once, so it cannot change between the test and the call.
        if (const VNACalibrationStatusCallback cb = calStatusCb_.load())
            cb(0, accumulated, progress);
    }
    // One pass is enough for a standard, so the controller is stopped before the data are handed
    // on.
    dataManager_->ResetVNAAcquisitions();
    if (LogOption(OPT_VNA_MATLAB)) {
        Numa::VecReal64 f(freqs);
        Numa::VecCplx64 rc(n);
        for (std::uint32_t i = 0; i < n; ++i)
            rc[i] = {re[i], im[i]};
        Numa::MLAccess ml([] { return true; });
        ml.PutVector("calFreq", f);
        ml.PutVector("calRC", rc);
        ml.Execute("figure(3), subplot(2,1,1), plot(calFreq/1e6, 20*log10(abs(calRC))); grid on;");
        ml.Execute("title('CAL, RC Response: Magnitude');");
        ml.Execute("subplot(2,1,2), plot(calFreq/1e6, angle(calRC)*180/pi); grid on;");
        ml.Execute("title('CAL, RC Response: Phase');");
    }
    // A standard cut short by a stop is not measured: it leaves the calibration as it was.
    if (taken == n)
        calRunData_.StoreStandard(calStandard_, n, re.data(), im.data(), dataManager_->GetDeviceTemperature());
    {
        // Held over both the check and the copy, so the client cannot destroy its calibration
        // between the two.
        std::lock_guard lock(VNACalibrationRegistryMutex());
        // The client may have destroyed its calibration meanwhile: it then receives nothing.
        if (IsRegisteredVNACalibrationLocked(currentCalibration_)) {
            auto* cal = static_cast<VNACalibration*>(const_cast<void*>(currentCalibration_));
            // The whole record goes over: the client's frequency list becomes the tuned one, and
            // rows not yet measured arrive as NaN.
            cal->record = calRunData_.record;
        } else {
            KVX_LOG(LOG_ERROR, "VNAMeas::MeasurerRefCoeff(): the calibration was destroyed during its run");
        }
    }
    // Called after the registry lock is released, so the client may use its calibration from the
    // callback. A stop that arrives after the last point still keeps the standard but suppresses
    // this call.
    if (!stop_.load())
        if (const VNACalibrationCompleteCallback cb = calCompleteCb_.load())
            cb();
}

// ---- Plots --------------------------------------------------------------------------------

void VNAMeas::PlotCalibrationStandards(const char* prefix, const VNAOnePortCalData& data) const
{
    static const char* const kNames[] = {"open", "short", "load"};
    const VNACalRecord& r = data.record;
    // Rows are matched to the names by position, and rows past the third are not drawn.
    const std::size_t rows = std::min<std::size_t>(r.measuredRe.GetRows(), 3);
    if (rows == 0 || r.measuredIm.GetRows() < rows)
        return;
    Numa::MLAccess ml([] { return true; });
    ml.PutVector("calFreq", r.freqs);
    for (std::size_t s = 0; s < rows; ++s) {
        Numa::VecCplx64 v(r.measuredRe.GetCols());
        for (std::size_t k = 0; k < v.GetSize(); ++k)
            v[k] = {r.measuredRe(s, k), r.measuredIm(s, k)};
        ml.PutVector(kNames[s], v);
    }
    char line[160];
    ml.Execute("figure(1), hold off;");
    // The hold off above clears the previous drawing, and the hold on after each plot lays the
    // standards over one another.
    for (std::size_t s = 0; s < rows; ++s) {
        std::snprintf(line, sizeof line, "plot(calFreq/1e6, 20*log10(abs(%s))); hold on; grid on;", kNames[s]);
        ml.Execute(line);
    }
    std::snprintf(line, sizeof line, "title('%s CAL, RC Response: Magnitude');", prefix);
    ml.Execute(line);
    ml.Execute("figure(2), hold off;");
    for (std::size_t s = 0; s < rows; ++s) {
        std::snprintf(line, sizeof line, "plot(calFreq/1e6, angle(%s)*180/pi); hold on; grid on;", kNames[s]);
        ml.Execute(line);
    }
    std::snprintf(line, sizeof line, "title('%s CAL, RC Response: Phase');", prefix);
    ml.Execute(line);
}

void VNAMeas::PlotSweep(bool sweepError, const Numa::VecReal64& distances, const Numa::VecReal64& magnitudes) const
{
    Numa::MLAccess ml([] { return true; });
    ml.PutVector("dutFreq", resultFreqs_);
    ml.PutVector("dutRC", resultRc_);
    ml.Execute("figure(4), plot(dutFreq/1e6, 20*log10(abs(dutRC))); grid on;");
    ml.Execute("title('DUT, RC Response: Magnitude');");
    // The distance vectors arrive empty when EndSweep had no distance result to offer; the
    // frequency plot is then the whole output.
    if (distances.GetSize() == 0)
        return;
    ml.PutVector("dtfDist", distances);
    ml.PutVector("dtfMag", magnitudes);
    ml.Execute("figure(5), plot(dtfDist, dtfMag); grid on;");
    ml.Execute(sweepError ? "title('DUT, Distance To Fault: WARNING: Current sweep had error(s)');"
                          : "title('DUT, Distance To Fault');");
}

}  // namespace KVX_API
