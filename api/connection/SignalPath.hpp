#pragma once
// The receiver's signal path of one connection: the centre frequency and the reference
// level a user set, each with whether the hardware carries it yet; the tuning and the gain
// plan that make them so (at once, or by the pending step of the next run); the LO1 lock
// wait with its retunes; and the sample scaling derived from them, computed here alone for
// hardware, simulation and replay. Every other part of the connection asks it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "api/connection/CachedValue.hpp"
#include "api/connection/FrameDescriptorTransaction.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

class RFControl;
class CalibrationBase;
class KVXVersionedHeaderFile;

class SignalPath {
public:
    // What the path needs of its connection.
    struct Host {
        // A new tuning is in effect: the parts that follow it (GLW centre, audio) take it.
        std::function<void()> tuned;
        // While a measurement's steps hold the hardware: true with the client's centre
        // frequency, which the next run tunes again.
        std::function<bool(double* cf)> heldClientCentre;
    };
    // The connection's slots and state, which change with every connect. `tuning` serialises
    // the instrument's tuning and gain plan across the API threads and the run preparation.
    struct Slots {
        cHW* const& hw;
        RFControl* const& rf;
        CalibrationBase* const& calibration;
        const std::uint8_t& simulation;
        // The digital IF of a replayed file (-1 when none).
        const double& replayIF;
        const std::shared_ptr<KVXVersionedHeaderFile>& replayHeader;
        const HardwareLimits& limits;
        const std::atomic<bool>& calibrationInProgress;
        std::recursive_mutex& tuning;
        FrameDescriptorTransactionRecord& transactions;
    };

    SignalPath(Slots slots, Host host);
    SignalPath(const SignalPath&) = delete;
    SignalPath& operator=(const SignalPath&) = delete;

    // A change of the frame data: one FrameDescriptor transaction in one register burst
    // (without a hardware object, the setter alone in its burst).
    Status Change(const std::function<Status()>& setter);

    // ---- centre frequency ----
    double CenterFreq() const { return centerFreq_.value.load(); }
    bool CenterFreqDirty() const { return !centerFreq_.IsValid(); }
    void InvalidateCenterFreq() { centerFreq_.Invalidate(); }
    // Stores a value; a change leaves it to be tuned. True when it changed.
    bool StoreCenterFreq(double cf) { return centerFreq_.Store(cf); }
    // Tunes at once (without hardware the value is in effect at once) and waits for LO1;
    // errorOscUnlockLocal when it does not lock. digitalIF <= 0: the band plan's (a
    // replay keeps its recorded IF).
    Status SetCenterFreq(double cf, double digitalIF);
    // The client's setter: within the instrument's range; the next run re-plans the gains.
    Status SetCenterFreq(double cf);
    // Stored for the next run, which tunes it and re-plans the gains.
    Status SetCenterFreqInternal(double cf);
    // The frequency the next record is tuned to: the hardware's, or while a measurement keeps
    // the instrument tuned elsewhere that of the tuning to the client's centre; a replay's
    // recorded centre; the stored one without hardware.
    Status GetTunedCenterFreq(double* cf);
    // The digital IF of the tuning in force (the simulated one without a hardware object):
    // a stepped measurement's step is mixed from it.
    double DigitalIF();
    // The one answer for where the centre lies in the digitised band: that of the client's
    // tuning, which the next run's frames carry. While a measurement's steps hold the
    // hardware, the IF of the last tuning to the client's centre (the band plan gives it
    // again), else the present one; a replay's recorded IF; the simulated one.
    double SampledIF();
    Status GetCenterFreqAtSampledIF(double* freq);

    // ---- reference level ----
    double ReferenceLevel() const { return refLevel_.value.load(); }
    bool ReferenceLevelDirty() const { return !refLevel_.IsValid(); }
    void InvalidateReferenceLevel() { refLevel_.Invalidate(); }
    bool StoreReferenceLevel(double level) { return refLevel_.Store(level); }
    // Run preparation re-plans the reference level while this is set.
    bool ReapplyReferenceLevel() const { return reapplyRefLevel_.load(); }
    // Plans the gains at once in a register burst; a failed plan stays to be planned.
    Status SetReferenceLevel(double level);
    // The same inside the caller's transaction (run preparation); clears the re-plan mark.
    Status SetReferenceLevelInternal(double level);

    // Marks both settings as not in the hardware and writes them again with every
    // register forced (an alignment changed the instrument behind the settings' back).
    void ResetCachedValues(double centerFreq, double refLevel);

    // ---- a run ----
    // A tuning or a gain setting changed since the last preparation.
    bool Pending() const { return reapplyRefLevel_ || !refLevel_.IsValid() || !centerFreq_.IsValid(); }
    // The pending-settings step, inside the pre-run transaction: tunes a centre frequency
    // not yet tuned; lo1Tuned tells whether the hardware was tuned.
    void ApplyPendingTuning(bool* lo1Tuned);
    // Plans a level still waiting for the hardware (or any level after a tuning), then
    // makes the sample scaling of the path now set. Hardware keeps its scaling when
    // refreshHardware is false (steps of a swept acquisition scale their own records).
    void SettleLevelAndScaling(bool refreshHardware);
    // In replay every run takes the recording's centre frequency and reference level,
    // whatever a client set since: its samples were taken there. Nothing to tune, so the
    // centre is in effect at once; a new level is planned by the settling that follows.
    void TakeRecordedSetup();
    // The recording's centre frequency; false outside replay.
    bool RecordedCenterFreq(double* cf) const;
    // After a pending tuning: LO1 lock with retunes; unlocked leaves the frequency to be
    // tuned again by the next run and answers errorOscUnlockLocal.
    Status ConfirmLo1Lock();
    // One swept step's tuning inside the caller's transaction: tunes a changed frequency,
    // checks LO1 when asked (closing the open burst first when closeBurst), and plans the
    // gains of a new tuning. A failure leaves the setting to be made again.
    Status TuneSweptStep(double cf, bool checkLock, bool closeBurst);
    // Checks LO1 lock and re-tunes up to five times; locked stays false after that.
    Status WaitForLo1Lock(bool* locked, double cf);
    // The generator sweep's tuning of the receiver and its LO1 lock wait; the next run
    // tunes to the client's frequency again.
    Status TuneReceiverForSweep(double cf);
    Status WaitForLo1LockForSweep(bool* locked, double cf);

    // ---- sample scaling ----
    // Full-scale volts per count of the path in force (the last one made).
    double Scaling() const;
    // The same, made anew from the current tuning and gains first when refresh is set.
    double SampleGainScalingFactor(bool refresh);
    // The scaling of the frames the instrument sends now (those of the descriptor in
    // force), which a stream starting now begins with; Scaling() when none is recorded.
    double ScalingOfFramesInForce() const;

private:
    // The one computation of the sample scaling.
    double ComputeScaling() const;
    // Tunes in a change of the frame data.
    Status TuneInTransaction(double cf, double digitalIF);
    // Notes the IF of a tuning made for the settings (not a swept step's or a sweep's).
    void NoteSettingsTuning(double cf);

    Slots s_;
    Host host_;
    CachedValue<double> centerFreq_;
    CachedValue<double> refLevel_;
    std::atomic<bool> reapplyRefLevel_ {false};
    // The last tuning for the settings, under the tuning lock.
    double settingsTuningCf_ = std::numeric_limits<double>::quiet_NaN();
    double settingsTuningIF_ = 0.0;
    double settingsTuningTuned_ = 0.0;  // the tuned centre it gave
    // Set by run preparation, read by API callers on other threads.
    std::atomic<double> scaling_ {0.0};
};

}  // namespace KVX_API
