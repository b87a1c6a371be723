// The receiver's signal path of one connection: centre frequency, reference level, their
// pending step and LO1 lock wait, and the sample scaling.
#include "api/connection/SignalPath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "api/connection/TuneFailures.hpp"
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/scoped_transaction.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/file_io.hpp"
#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr std::uint64_t kSetterMask = LOG_TRACE | LOG_SETTINGS;
constexpr int kLo1Retries = 5;
constexpr std::uint32_t kLo1LockWaitUs = 20000;
// Digital IF of a simulation without a recorded one: the second IF of the instruments.
constexpr double kSimulationIF = 28e6;

// A setting never stored (the lowest double) is not known.
double Known(double setting)
{
    return setting > std::numeric_limits<double>::lowest() ? setting : FrameScales::kUnknown;
}

}  // namespace

void NoteTuneFailure(const std::string& line)
{
    try {
        const int fd = kvx::platform::openRegularFile(kvx::platform::nightjarDir() / "tuneFailures.txt",
                                                      O_WRONLY | O_CREAT | O_APPEND);
        if (fd < 0)
            return;
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        char stamp[32] = "";
        std::tm tm {};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%b-%d %H:%M:%S", &tm);
        const std::string text = stamp + line + '\n';
        kvx::platform::writeFully(fd, text.data(), text.size());
        ::close(fd);
    } catch (...) {
        // A debug file that cannot be written changes nothing.
    }
}

SignalPath::SignalPath(Slots slots, Host host) : s_(slots), host_(std::move(host))
{
    // Every change of the frame data records the scaling and IF its frames will have, and
    // the centre and level they are taken at. Read without the tuning lock, as the scaling
    // is: the transaction may run under it.
    s_.transactions.frameScale = [this] {
        return FrameDescriptorTransactionRecord::FrameScale {ComputeScaling(),
                                                             s_.hw != nullptr ? s_.hw->GetDigitalIFFreq() : 0.0,
                                                             Known(centerFreq_.value.load()),
                                                             Known(refLevel_.value.load())};
    };
    centerFreq_.value = std::numeric_limits<double>::lowest();
    refLevel_.value = std::numeric_limits<double>::lowest();
}

Status SignalPath::Change(const std::function<Status()>& setter)
{
    if (s_.hw == nullptr) {
        std::optional<ScopedTransaction> burst;
        if (s_.rf != nullptr)
            burst.emplace(*s_.rf);
        return setter();
    }
    return RunFrameDescriptorTransaction(s_.transactions, *s_.hw, setter);
}

// ---- centre frequency ----------------------------------------------------------------

Status SignalPath::TuneInTransaction(double cf, double digitalIF)
{
    return Change([&] { return s_.hw->SetCenterFreq(cf, false, digitalIF); });
}

void SignalPath::NoteSettingsTuning(double cf)
{
    settingsTuningCf_ = cf;
    settingsTuningIF_ = s_.hw->GetDigitalIFFreq();
    s_.hw->GetTunedCenterFreq(&settingsTuningTuned_);
}

Status SignalPath::SetCenterFreq(double cf, double digitalIF)
{
    std::lock_guard tuning(s_.tuning);
    if (!std::isfinite(cf))
        return errorParameter;
    // In replay the recorded IF stands: the data were digitised there, and every consumer
    // fed by the file places signals by it (an automatic IF would move them).
    if (!(digitalIF > 0.0) && s_.replayHeader != nullptr && s_.replayIF > 0.0)
        digitalIF = s_.replayIF;
    centerFreq_.Store(cf);
    if (centerFreq_.IsValid())
        return 0;
    if (s_.hw == nullptr) {
        // Nothing to tune in simulation and replay: the value is in effect at once.
        centerFreq_.SetValid();
        host_.tuned();
        return 0;
    }
    // The swap request is only logged: the tuning always leaves the I/Q order to the band plan.
    if (const Status st = TuneInTransaction(cf, digitalIF); st != 0)
        return st;
    host_.tuned();
    bool locked = false;
    WaitForLo1Lock(&locked, cf);
    NoteSettingsTuning(cf);
    if (!locked) {
        KVX_LOG(LOG_ERROR, "ERROR: DataManager::SetCenterFreq(%1.6f MHz) failed to achieve LO lock.", cf / 1e6);
        return errorOscUnlockLocal;
    }
    centerFreq_.SetValid();
    return 0;
}

Status SignalPath::SetCenterFreq(double cf)
{
    if (!CenterFreqWithinLimits(s_.limits, cf))
        return errorParameter;
    const Status st = SetCenterFreq(cf, -1.0);
    reapplyRefLevel_ = true;
    return st;
}

Status SignalPath::SetCenterFreqInternal(double cf)
{
    if (!std::isfinite(cf))
        return errorParameter;
    centerFreq_.Store(cf);
    reapplyRefLevel_ = true;
    return 0;
}

Status SignalPath::GetTunedCenterFreq(double* cf)
{
    // Asked before the tuning lock, as for the sampled IF.
    double clientCf = 0.0;
    const bool held = host_.heldClientCentre && host_.heldClientCentre(&clientCf);
    std::lock_guard tuning(s_.tuning);
    if (cf == nullptr)
        return errorParameter;
    // A replay's data were taken at the recording's centre, whatever was set since.
    if (RecordedCenterFreq(cf))
        return 0;
    if (s_.hw == nullptr) {
        *cf = held ? clientCf : centerFreq_.value.load();
        return 0;
    }
    // While a measurement's steps hold the hardware, a tuning to the client's centre gives
    // the tuned centre it gave last time: the next record's.
    if (held && clientCf == settingsTuningCf_) {
        *cf = settingsTuningTuned_;
        return 0;
    }
    return s_.hw->GetTunedCenterFreq(cf);
}

double SignalPath::DigitalIF()
{
    if (s_.hw != nullptr) {
        std::lock_guard tuning(s_.tuning);
        return s_.hw->GetDigitalIFFreq();
    }
    return s_.replayIF > 0.0 ? s_.replayIF : kSimulationIF;
}

double SignalPath::SampledIF()
{
    // Asked before the tuning lock: the measurement's cache has a lock of its own.
    double clientCf = 0.0;
    const bool held = host_.heldClientCentre && host_.heldClientCentre(&clientCf);
    std::lock_guard tuning(s_.tuning);
    // A replay's samples were digitised at the recorded IF, whatever is tuned.
    if (s_.hw == nullptr || (s_.replayHeader != nullptr && s_.replayIF > 0.0))
        return s_.replayIF > 0.0 ? s_.replayIF : kSimulationIF;
    // A tuning to the client's centre gives the IF it gave last time: the band plan and the
    // synthesizers' steps are the same.
    if (held && clientCf == settingsTuningCf_)
        return settingsTuningIF_;
    return s_.hw->GetDigitalIFFreq();
}

Status SignalPath::GetCenterFreqAtSampledIF(double* freq)
{
    if (freq == nullptr)
        return errorParameter;
    *freq = SampledIF();
    return 0;
}

// ---- reference level -----------------------------------------------------------------

Status SignalPath::SetReferenceLevel(double level)
{
    std::lock_guard tuning(s_.tuning);
    KVX_LOG(kSetterMask, "-cDataManager::SetReferenceLevel(%1.1f)", level);
    if (!std::isfinite(level))
        return errorParameter;
    refLevel_.Store(level);
    if (refLevel_.IsValid())
        return 0;
    Status st = 0;
    if (s_.hw != nullptr)
        st = Change([&] { return s_.hw->SetReferenceLevel(level); });
    reapplyRefLevel_ = true;
    // A failed gain plan stays dirty so that the next run plans again.
    if (st == 0)
        refLevel_.SetValid();
    return st;
}

Status SignalPath::SetReferenceLevelInternal(double level)
{
    std::lock_guard tuning(s_.tuning);
    KVX_LOG(kSetterMask, "-cDataManager::SetReferenceLevelInternal(%1.1f)", level);
    if (!std::isfinite(level))
        return errorParameter;
    refLevel_.Store(level);
    if (refLevel_.IsValid())
        return 0;
    // Runs inside the caller's transaction (run preparation).
    const Status st = s_.hw != nullptr ? s_.hw->SetReferenceLevel(level) : 0;
    reapplyRefLevel_ = false;
    if (st == 0)
        refLevel_.SetValid();
    return st;
}

void SignalPath::ResetCachedValues(double centerFreq, double refLevel)
{
    KVX_LOG(LOG_CF, "Reset Cached Values CF: %1.6f MHz, RLEV: %1.0f dBm", centerFreq / 1e6, refLevel);
    centerFreq_.Invalidate();
    refLevel_.Invalidate();
    if (s_.hw == nullptr) {
        // Nothing to write yet: the values wait for the next run.
        centerFreq_.value = centerFreq;
        refLevel_.value = refLevel;
        return;
    }
    // The back-end's own change-only setters write every setting again; a sweep thread's
    // tuning must not see the forced update half way.
    std::lock_guard tuning(s_.tuning);
    s_.hw->SetForceUpdate(true);
    centerFreq_.value = centerFreq;
    if (SetCenterFreq(centerFreq, -1.0) != 0)
        centerFreq_.Invalidate();
    refLevel_.value = refLevel;
    refLevel_.Invalidate();
    SetReferenceLevel(refLevel);
    s_.hw->SetForceUpdate(false);
}

// ---- a run ---------------------------------------------------------------------------

void SignalPath::ApplyPendingTuning(bool* lo1Tuned)
{
    if (centerFreq_.IsValid())
        return;
    if (s_.hw != nullptr) {
        s_.hw->SetCenterFreq(centerFreq_.value, false, s_.simulation ? s_.replayIF : -1.0);
        NoteSettingsTuning(centerFreq_.value);
        *lo1Tuned = true;
    }
    centerFreq_.SetValid();
    host_.tuned();
}

void SignalPath::TakeRecordedSetup()
{
    if (s_.replayHeader == nullptr)
        return;
    double level = 0.0;
    if (s_.replayHeader->Get("InstrumentSetup", "Reference_Level", level) && std::isfinite(level))
        refLevel_.Store(level);
    if (double cf = 0.0; RecordedCenterFreq(&cf) && centerFreq_.Store(cf)) {
        // The back-end's tuning follows, so that the tuned centre is the recording's too.
        if (s_.hw != nullptr) {
            s_.hw->SetCenterFreq(cf, false, s_.replayIF);
            NoteSettingsTuning(cf);
        }
        centerFreq_.SetValid();
        host_.tuned();
    }
}

bool SignalPath::RecordedCenterFreq(double* cf) const
{
    return s_.replayHeader != nullptr && s_.replayHeader->Get("InstrumentSetup", "RF_Center_Frequency", *cf) &&
        std::isfinite(*cf);
}

void SignalPath::SettleLevelAndScaling(bool refreshHardware)
{
    // After a tuning the gain plan is made again; a level still waiting for the hardware
    // (a gain request marked it) is planned now as well.
    if ((reapplyRefLevel_ || !refLevel_.IsValid()) && !s_.calibrationInProgress) {
        refLevel_.Invalidate();
        SetReferenceLevelInternal(refLevel_.value);
    }
    if (s_.simulation || refreshHardware)
        scaling_ = ComputeScaling();
}

Status SignalPath::ConfirmLo1Lock()
{
    bool locked = false;
    const double cf = centerFreq_.value;
    WaitForLo1Lock(&locked, cf);
    if (locked)
        return 0;
    KVX_LOG(LOG_ERROR, "-cDataManager::PrepareForRun(), CF=%1.6f MHz, LO1 failed to lock after %d retries", cf / 1e6,
            kLo1Retries);
    if (LogOption(OPT_DEBUG_FILES))
        NoteTuneFailure(" ERROR: DataManager::Run LO1 ( " + std::to_string(cf) + " Hz ) failed to lock after " +
                        std::to_string(kLo1Retries) + " retries.");
    // The next run tunes again rather than measuring with an unlocked LO.
    centerFreq_.Invalidate();
    return errorOscUnlockLocal;
}

Status SignalPath::TuneSweptStep(double cf, bool checkLock, bool closeBurst)
{
    // Tuned only when it changed. A failure leaves it marked changed so that the next
    // step tunes again.
    if (cf != centerFreq_.value || !centerFreq_.IsValid()) {
        centerFreq_.value = cf;
        centerFreq_.Invalidate();
        KVX_LOG(LOG_CF, "CF: %1.6f MHz", cf / 1e6);
        if (s_.hw != nullptr) {
            if (const Status st = s_.hw->SetCenterFreq(cf, false, s_.simulation ? s_.replayIF : -1.0); st != 0)
                return st;
            // The gains are planned for a tuning: the new one is planned below.
            refLevel_.Invalidate();
        }
        centerFreq_.SetValid();
    }
    if (s_.hw != nullptr && checkLock) {
        if (closeBurst && s_.rf != nullptr)
            s_.rf->closeTransaction();
        bool locked = false;
        for (int attempt = 0; attempt <= kLo1Retries; ++attempt) {
            // An unlocked LO answers with its own code: only the flag decides.
            locked = false;
            s_.hw->CheckLo1LockStatus(&locked, kLo1LockWaitUs);
            if (locked)
                break;
            if (attempt < kLo1Retries)
                s_.hw->SetCenterFreq(cf, false, -1.0);
        }
        if (!locked) {
            KVX_LOG(LOG_ERROR, "ERROR: DataManager::SetCenterFreq(%1.6f MHz) failed to achieve LO lock.", cf / 1e6);
            centerFreq_.Invalidate();
            return errorOscUnlockLocal;
        }
    }
    // A reference level that cannot be planned fails the step (and stays to be planned)
    // instead of being measured with the old gains; a back-end without gain planning
    // (9901) keeps its gains, as a plain run does.
    if (s_.hw != nullptr && !refLevel_.IsValid() && !s_.calibrationInProgress) {
        if (const Status st = s_.hw->SetReferenceLevel(refLevel_.value); st != 0 && st != errorNotSupported)
            return st;
        refLevel_.SetValid();
    }
    return 0;
}

Status SignalPath::WaitForLo1Lock(bool* locked, double cf)
{
    bool dummy = false;
    bool& isLocked = locked != nullptr ? *locked : dummy;
    isLocked = false;
    if (s_.simulation || s_.hw == nullptr) {
        isLocked = true;
        return 0;
    }
    s_.hw->CheckLo1LockStatus(&isLocked, kLo1LockWaitUs);
    if (isLocked) {
        KVX_LOG(LOG_LO_DETAIL, "-cDataManager::WaitForLo1Lock - CF = %1.6f MHz, locked first try", cf / 1e6);
        return 0;
    }
    int retries = 0;
    while (!isLocked && retries < kLo1Retries) {
        ++retries;
        TuneInTransaction(cf, -1.0);
        s_.hw->CheckLo1LockStatus(&isLocked, kLo1LockWaitUs);
    }
    if (isLocked) {
        KVX_LOG(LOG_LOLOCK | LOG_LO_DETAIL, "-cDataManager::WaitForLo1Lock - CF = %1.6f MHz, locked (retries=%d)",
                cf / 1e6, retries);
        return 0;
    }
    if (LogOption(OPT_DEBUG_FILES))
        NoteTuneFailure(" ERROR: DataManager::WaitForLo1Lock timed out after " + std::to_string(kLo1Retries) +
                        " retries.");
    char text[256];
    std::snprintf(text, sizeof text, "ERROR: cDataManager::WaitForLo1Lock, CF = %1.6f MHz, timed out after %d retries.",
                  cf / 1e6, kLo1Retries);
    KVX_LOG(LOG_ERROR, "%s", text);
    if (LogOption(OPT_PAUSE_WHEN_UNABLE_TO_TUNE_CF))
        kvx::platform::userNotice("Error", text);
    return errorOscUnlockLocal;
}

Status SignalPath::TuneReceiverForSweep(double cf)
{
    std::lock_guard tuning(s_.tuning);
    // The client's centre frequency is tuned again by the next run.
    centerFreq_.Invalidate();
    if (s_.hw == nullptr)
        return 0;
    return TuneInTransaction(cf, -1.0);
}

Status SignalPath::WaitForLo1LockForSweep(bool* locked, double cf)
{
    std::lock_guard tuning(s_.tuning);
    return WaitForLo1Lock(locked, cf);
}

// ---- sample scaling ------------------------------------------------------------------

double SignalPath::ComputeScaling() const
{
    if (s_.simulation) {
        // A replayed file carries the factor of the path it was recorded through (per count
        // of a full-scale sample).
        double recorded = 0.0;
        if (s_.replayHeader != nullptr &&
            s_.replayHeader->Get("SignalPath", "Sample_Gain_Scaling_Factor", recorded) && recorded > 0.0 &&
            std::isfinite(recorded))
            return recorded * 32767.0;
        return 1.0;
    }
    CalibrationBaseConstants* constants =
        s_.calibration != nullptr ? s_.calibration->GetCalibrationConstants() : nullptr;
    const double gain = constants != nullptr ? constants->GetPathGainNormalization() : 0.0;
    return Numa::UnitConversion::dB2VoltageRatio(gain);
}

double SignalPath::Scaling() const
{
    const double scaling = scaling_.load();
    // A simulation scales by 1 until its first run makes the factor.
    return scaling == 0.0 && s_.simulation ? 1.0 : scaling;
}

double SignalPath::ScalingOfFramesInForce() const
{
    const ConsumerContext* context = s_.transactions.context;
    if (context == nullptr)
        return Scaling();
    return context->frameScales.Of(context->frameDescriptor.load(), Scaling());
}

double SignalPath::SampleGainScalingFactor(bool refresh)
{
    // The path gain follows the tuning and gain state that run preparations and swept
    // steps change on other threads; without constants the last factor made stands.
    if (refresh && !s_.simulation && s_.calibration != nullptr &&
        s_.calibration->GetCalibrationConstants() != nullptr) {
        std::lock_guard tuning(s_.tuning);
        scaling_ = ComputeScaling();
    }
    return Scaling();
}

}  // namespace KVX_API
