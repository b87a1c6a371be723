#pragma once
// The tracking generator of a connection: output, bridge, level, frequency (with its lock
// wait) and flatness correction through the family's hardware object, and the generator
// sweep, which tunes the receiver step by step on a thread of its own. Owned by the
// connection object, which forwards to it. Without a hardware object (simulation, replay)
// the instrument has no generator: it is off and cannot be switched on.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

class RFControl;

class TrackingGenerator {
public:
    // What the sweep needs of the connection: tuning the receiver inside an RF-control and
    // a FrameDescriptor transaction, and the connection's LO1 lock wait.
    struct Host {
        std::function<Status(double)> tuneReceiver;
        std::function<Status(bool*, double)> waitForLo1Lock;
    };

    // `hw` and `rf` are the connection's slots; they change with every connect.
    TrackingGenerator(cHW* const& hw, RFControl* const& rf, Host host);
    ~TrackingGenerator();
    TrackingGenerator(const TrackingGenerator&) = delete;
    TrackingGenerator& operator=(const TrackingGenerator&) = delete;

    bool IsInstalled() const;
    // The generator is on (false without one).
    bool IsOn() const;

    Status GetBridgeEnable(bool* enabled);
    Status SetBridgeEnable(bool enable);
    Status SetBridgeSelect(std::uint32_t path);
    Status GetBridgeSelect(std::uint32_t* path);
    Status SetAttenuation(double atten);
    Status GetAttenuation(double* atten);
    Status GetEnable(bool* enabled);
    // 9901 without a generator; the current state answers 0 and changes nothing; a change
    // calls the process-wide callback.
    Status SetEnable(bool enable);
    Status GetOutputLevel(double* level);
    Status SetOutputLevel(double level);
    Status SetOutputLevelInternal(double level);
    Status GetFreq(double* freq);
    // Tunes the generator and waits for its lock: errorOscUnlockLocal after five retunes without it.
    Status SetFreq(double freq);
    Status SetFlatnessCorrection(bool enable);
    bool GetFlatnessCorrection();

    // The process-wide enable-change callback (no connection needed to keep it).
    static void SetEnableChangeCallback(TgEnableChangeCallback callback);

    // Sweep parameters: 302 unless points >= 2 and start <= stop, both finite.
    Status SetSweepParams(double start, double stop, std::uint32_t points, std::uint32_t dwellUs);
    // Starts the sweep with the parameters of the moment; 0 at once when one runs.
    Status SweepRun();
    // Ends the sweep and waits for its thread; the disconnect calls it too.
    Status SweepStop();
    bool SweepRunning() const { return sweepRunning_.load(); }

private:
    struct Sweep {
        double start = 0.0;
        double stop = 0.0;
        std::uint32_t points = 0;
        std::uint32_t dwellUs = 0;
    };
    static bool ValidSweep(const Sweep& s);
    // One tuning of the generator with its lock-wait words, in one register transaction.
    Status TuneOnce(double freq);
    void WaitForLock(double freq, bool* locked);
    void SweepThread(Sweep sweep);

    cHW* const& hw_;
    RFControl* const& rf_;
    Host host_;

    std::mutex sweepMutex_;  // parameters, the thread object and the dwell wait
    std::condition_variable sweepWake_;
    Sweep sweep_;
    std::atomic<bool> sweepRunning_ {false};
    std::thread sweepThread_;
};

}  // namespace KVX_API
