/*
 * Drives one connection's tracking generator through the hardware object and runs a stepped
 * frequency sweep on a thread of its own. Most calls ask IsOn first and then pass straight to the
 * hardware, so a missing instrument and a switched-off generator give the same answer. A frequency
 * change goes through TuneOnce and then WaitForLock, which tunes again while the lock is absent.
 * The sweep works on a copy of its parameters and reaches the receiver only through the host's
 * callbacks. sweepMutex_ guards the stored parameters and the thread handle, while sweepRunning_
 * tells the thread to go on or end.
 */
#include "api/connection/TrackingGenerator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "api/connection/TuneFailures.hpp"
#include "api/status/StatusText.hpp"
#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/scratch_cells.hpp"
#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// After a generator tuning the instrument's sequencer waits this long for the lock at
// most (scratch::kLockTimeout), beside the generator LO's own lock wait.
constexpr std::uint16_t kLockTimeoutValue = 20000;
constexpr std::uint32_t kLockCheckUs = 20000;
constexpr int kLockRetries = 5;

// One callback for the whole process, shared by every connection. It is atomic because it can be
// replaced while another thread is inside SetEnable.
std::atomic<TgEnableChangeCallback> gEnableChangeCallback {nullptr};

}  // namespace

TrackingGenerator::TrackingGenerator(cHW* const& hw, RFControl* const& rf, Host host)
    : hw_(hw), rf_(rf), host_(std::move(host))
{}

// The sweep thread uses this object, and destroying a std::thread that is still joinable
// terminates the process, so the sweep is stopped and joined first.
TrackingGenerator::~TrackingGenerator() { SweepStop(); }

bool TrackingGenerator::IsInstalled() const { return hw_ != nullptr && hw_->IsTgInstalled(); }

// True implies that hw_ is not null. The methods below rely on this and use hw_ without a check of
// their own.
bool TrackingGenerator::IsOn() const { return hw_ != nullptr && hw_->GetTgEnable(); }

Status TrackingGenerator::GetBridgeEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    return IsOn() ? hw_->GetTgBridgeEnable(enabled) : errorFailed;
}

Status TrackingGenerator::SetBridgeEnable(bool enable) { return IsOn() ? hw_->SetTgBridgeEnable(enable) : errorFailed; }

Status TrackingGenerator::SetBridgeSelect(std::uint32_t path)
{
    return IsOn() ? hw_->SetTgBridgeSelect(static_cast<TgBridgePath>(path)) : errorFailed;
}

Status TrackingGenerator::GetBridgeSelect(std::uint32_t* path)
{
    if (path == nullptr)
        return errorParameter;
    if (!IsOn())
        return errorFailed;
    // Starts at zero, so the caller gets a defined value even when the hardware call fails without
    // writing one.
    TgBridgePath p {};
    const Status st = hw_->GetTgBridgeSelect(&p);
    *path = static_cast<std::uint32_t>(p);
    return st;
}

// The hardware object's answer is passed on (a failed attenuator setting is not success).
Status TrackingGenerator::SetAttenuation(double atten)
{
    return IsOn() ? hw_->SetTgOutputAttenuation(atten) : errorFailed;
}

Status TrackingGenerator::GetAttenuation(double* atten)
{
    if (atten == nullptr)
        return errorParameter;
    return IsOn() ? hw_->GetTgOutputAttenuation(atten) : errorFailed;
}

// Unlike the other getters this one succeeds without an instrument or with the generator off: both
// read as false.
Status TrackingGenerator::GetEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = IsOn();
    return noError;
}

Status TrackingGenerator::SetEnable(bool enable)
{
    if (!IsInstalled())
        return errorNotSupported;
    // An unchanged state writes nothing and does not call the callback.
    if (hw_->GetTgEnable() == enable)
        return noError;
    const Status st = hw_->SetTgEnable(enable);
    // Loaded once, so the pointer tested is the pointer called even if it is replaced in between.
    // The callback runs whatever status the hardware gave.
    if (const TgEnableChangeCallback callback = gEnableChangeCallback.load())
        callback();
    return st;
}

void TrackingGenerator::SetEnableChangeCallback(TgEnableChangeCallback callback)
{
    gEnableChangeCallback.store(callback);
}

Status TrackingGenerator::GetOutputLevel(double* level)
{
    if (level == nullptr)
        return errorParameter;
    return IsOn() ? hw_->GetTgOutputLevel(level) : errorFailed;
}

Status TrackingGenerator::SetOutputLevel(double level) { return IsOn() ? hw_->SetTgOutputLevel(level) : errorFailed; }

Status TrackingGenerator::SetOutputLevelInternal(double level)
{
    return IsOn() ? hw_->SetTgOutputLevelInternal(level) : errorFailed;
}

Status TrackingGenerator::GetFreq(double* freq)
{
    if (freq == nullptr)
        return errorParameter;
    if (!IsOn())
        return errorFailed;
    const Status st = hw_->GetTgFreq(freq);
    if (st == noError)
        KVX_LOG(LOG_TRACE, "-cDataManager::GetTgFreq()=%1.6f MHz", *freq / 1e6);
    else
        KVX_LOG(LOG_ERROR, "-cDataManager::GetTgFreq() returned error %s (%d)", statusText(st), st);
    return st;
}

// One tuning without a lock check. With an RF control, the tuning and the three scratch cells that
// set up the sequencer's lock wait share one burst, which ends when the scope is left. The status
// is that of the tuning alone.
Status TrackingGenerator::TuneOnce(double freq)
{
    RFControl* rf = rf_;
    if (rf == nullptr)
        return hw_->SetTgFreq(freq);
    ScopedTransaction burst(*rf);
    rf->ClearScratchPadQueue();
    const Status st = hw_->SetTgFreq(freq);
    rf->CommitScratchPadQueue();
    rf->WriteScratchPadU16(scratch::kLockTimeout, kLockTimeoutValue);
    iLO* lo = rf->GetTGLO();
    const std::uint32_t loWait = lo != nullptr ? lo->LockWait() : 0;
    // The cell holds 16 bits, so a longer wait is capped rather than wrapped: 70000 becomes 65535,
    // where a plain cast would give 4464.
    rf->WriteScratchPadU16(scratch::kLoLockWait, static_cast<std::uint16_t>(std::min<std::uint32_t>(loWait, 0xFFFF)));
    const cControlRegisters* regs = rf->GetControlRegisters();
    const std::uint32_t mask = regs != nullptr ? cControlRegisters::FieldMask(regs->TGLocked) : 0;
    rf->WriteScratchPadU16(scratch::kWaitForLock, static_cast<std::uint16_t>(mask & 0xFFFF));
    return st;
}

void TrackingGenerator::WaitForLock(double freq, bool* locked)
{
    *locked = false;
    if (!IsOn())
        return;
    // Each check polls the lock for kLockCheckUs and answers in *locked (the lock-check
    // contract of platform/poll.hpp); its status is not the answer. Between checks the
    // generator is tuned again, at most kLockRetries times.
    hw_->CheckTgLockStatus(locked, kLockCheckUs);
    int retries = 0;
    // One check comes before the loop and one after each retune, so a generator that does not lock
    // is checked six times and retuned five times, about 120 ms of polling at 20 ms a check.
    while (!*locked && retries < kLockRetries) {
        ++retries;
        TuneOnce(freq);
        hw_->CheckTgLockStatus(locked, kLockCheckUs);
    }
    if (!*locked) {
        if (GLOGGER().isSetCurrentOptionMask(OPT_DEBUG_FILES))
            NoteTuneFailure(" ERROR: cDataManager::WaitForTgLock timed out after " + std::to_string(kLockRetries) +
                            " retries.");
        KVX_LOG(LOG_ERROR, "ERROR: cDataManager::WaitForTgLock(%1.6f MHz) timed out after %d retries.", freq / 1e6,
                kLockRetries);
    } else if (retries > 0) {
        KVX_LOG(LOG_LOLOCK | LOG_LO_DETAIL, "-cDataManager::WaitForTgLock - freq = %1.6f MHz, locked @retries=%d",
                freq / 1e6, retries);
    } else {
        KVX_LOG(LOG_LO_DETAIL, "-cDataManager::WaitForTgLock - freq = %1.6f MHz, locked first try", freq / 1e6);
    }
}

Status TrackingGenerator::SetFreq(double freq)
{
    KVX_LOG(LOG_TRACE | LOG_LO_DETAIL, "-cDataManager::SetTgFreq(%1.6f MHz)", freq / 1e6);
    if (!IsOn())
        return errorFailed;
    if (!std::isfinite(freq))
        return errorParameter;
    const Status st = TuneOnce(freq);
    bool locked = false;
    WaitForLock(freq, &locked);
    // A missing lock outranks the tuning's own status, which is returned only once the generator
    // has locked.
    if (!locked) {
        KVX_LOG(LOG_ERROR, "ERROR: DataManager::SetTgFreq(%1.6f MHz) failed to achieve LO lock.", freq / 1e6);
        return errorOscUnlockLocal;
    }
    return st;
}

Status TrackingGenerator::SetFlatnessCorrection(bool enable)
{
    if (IsOn())
        hw_->SetTgFlatnessCorrection(enable);
    return noError;
}

bool TrackingGenerator::GetFlatnessCorrection() { return IsOn() && hw_->GetTgFlatnessCorrection(); }

// ---- sweep ---------------------------------------------------------------------------

bool TrackingGenerator::ValidSweep(const Sweep& s)
{
    return std::isfinite(s.start) && std::isfinite(s.stop) && s.start <= s.stop && s.points >= 2;
}

// A sweep already running keeps its own copy; new parameters count from the next SweepRun that
// starts a thread.
Status TrackingGenerator::SetSweepParams(double start, double stop, std::uint32_t points, std::uint32_t dwellUs)
{
    const Sweep s {start, stop, points, dwellUs};
    if (!ValidSweep(s))
        return errorParameter;
    std::lock_guard lock(sweepMutex_);
    sweep_ = s;
    return noError;
}

Status TrackingGenerator::SweepRun()
{
    std::thread finished;
    {
        std::lock_guard lock(sweepMutex_);
        if (sweepRunning_.load())
            return noError;
        if (!ValidSweep(sweep_))
            return errorParameter;
        // The sweep tunes the receiver: it needs an instrument.
        if (hw_ == nullptr)
            return errorNotSupported;
        // A sweep that ended by itself (lock failure) left its thread to be joined.
        finished = std::move(sweepThread_);
        // Set before the thread starts, which would otherwise find the flag false and end at once.
        sweepRunning_.store(true);
        sweepThread_ = std::thread([this, s = sweep_] { SweepThread(s); });
    }
    if (finished.joinable())
        finished.join();
    return noError;
}

// Does nothing harmful when no sweep runs. It must not be called from the host's sweep callbacks:
// they run on the sweep thread, which cannot join itself.
Status TrackingGenerator::SweepStop()
{
    std::thread running;
    {
        std::lock_guard lock(sweepMutex_);
        // Cleared under the mutex so that a thread about to dwell cannot miss the wake-up between
        // testing the flag and going to sleep.
        sweepRunning_.store(false);
        running = std::move(sweepThread_);
    }
    sweepWake_.notify_all();
    // Joined outside the lock, because the dwelling thread needs the same mutex to wake and
    // finish.
    if (running.joinable())
        running.join();
    return noError;
}

void TrackingGenerator::SweepThread(Sweep s)
{
    // Frequencies by index: a sum of steps could leave the stop frequency out.
    const double step = (s.stop - s.start) / static_cast<double>(s.points - 1);
    bool failed = false;
    // The sweep starts over from the first point until it is stopped or a lock fails.
    while (sweepRunning_.load() && !failed) {
        for (std::uint32_t i = 0; i < s.points && sweepRunning_.load(); ++i) {
            // From 10 to 20 MHz in 3 points the step is 5 MHz, giving 10, 15 and then the stop
            // value itself, free of rounding.
            const double f = i + 1 == s.points ? s.stop : s.start + step * static_cast<double>(i);
            if (host_.tuneReceiver)
                host_.tuneReceiver(f);
            // Without a lock callback the step counts as locked.
            bool locked = true;
            if (host_.waitForLo1Lock)
                host_.waitForLo1Lock(&locked, f);
            if (!locked) {
                KVX_LOG(LOG_ERROR, "ERROR: DataManager::TgSweepThread LO1 lock failed, freq=%1.6f MHz.", f / 1e6);
                failed = true;
                break;
            }
            if (s.dwellUs != 0) {
                std::unique_lock lock(sweepMutex_);
                // SweepStop cuts a long dwell short; the predicate keeps a spurious wake-up from
                // doing so.
                sweepWake_.wait_for(lock, std::chrono::microseconds(s.dwellUs), [&] { return !sweepRunning_.load(); });
            }
        }
    }
    // Ended by a lock failure: the next run starts a new sweep.
    sweepRunning_.store(false);
}

}  // namespace KVX_API
