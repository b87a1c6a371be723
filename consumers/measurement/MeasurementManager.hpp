#pragma once
// Sits between the acquisition exports and the connection object. With the spectrum
// measurement disabled a run is a plain IQ block run; enabled, a worker thread retunes the
// instrument for each step, acquires IQ blocks and feeds the measurement. The client's
// centre frequency, IQ bandwidth and record length are cached, reported while a
// measurement has the hardware, and restored by the next plain run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "common/family_types.hpp"
#include "common/hw_records.hpp"
#include "consumers/measurement/MeasurementBase.hpp"
#include "consumers/measurement/SpectrumMeas.hpp"

namespace KVX_API {

class MeasurementManager {
public:
    // A value with a changed flag (set whenever a different value is stored).
    template <class T> struct Cached {
        T value;
        bool changed = true;
        void Store(T v)
        {
            if (v != value)
                changed = true;
            value = v;
        }
    };

    MeasurementManager();
    ~MeasurementManager();
    MeasurementManager(const MeasurementManager&) = delete;
    MeasurementManager& operator=(const MeasurementManager&) = delete;

    // Replaces the measurement the worker drives (by default the owned spectrum
    // measurement); owned from here on. Set before the first run.
    void SetMeasurement(std::unique_ptr<MeasurementBase> measurement);
    MeasurementBase* Measurement() { return active(); }
    // The spectrum measurement (the SPECTRUM_ exports).
    SpectrumMeas& Spectrum() { return spectrum_; }
    // The client's centre frequency as cached here.
    double CachedCenterFreq();

    // At connect. recordLength reads the connection object's record length (its
    // DataManagerBase interface has no getter for it). limits: the hardware's; without
    // them the back-end's hardware object is asked, else the simulated instrument's apply.
    // A replay runs at its recording's centre frequency whatever a client set: `recorded`
    // answers it (false without a recording), the centre of every measurement and of the
    // client's settings from the next run on.
    void SetRecordedCentre(std::function<bool(double*)> recorded) { recordedCentre_ = std::move(recorded); }
    void Initialize(DataManagerBase* dm, std::function<std::uint32_t()> recordLength = {},
                    const HardwareLimits* limits = nullptr);
    void JoinThread();
    // The connection object's preset.
    void SetDefault();

    Status SetCenterFreq(double cf);
    Status SetCenterFreqInternal(double cf);
    Status SetIQBandwidth(double bw);
    Status SetIQRecordLength(int samples);
    // The client's values while a measurement has the hardware, else the instrument's.
    Status GetCenterFreq(double* cf);
    Status GetIQBandwidth(double* bw);
    Status GetIQRecordLength(long* samples);

    // With the spectrum measurement enabled, sets up its plan and starts a measurement of
    // it: one under way starts over, and only the measurement of the latest run is reported.
    Status Run();
    // With the spectrum measurement disabled, a measurement's settings still in force give
    // way to the client's (centre, IQ bandwidth, record length), as before a plain run.
    Status RestoreClientSettings();
    // Ends the measurement: waits until the worker is idle, then stops the instrument.
    Status Stop();
    // Waits up to timeoutMs for the end of a measurement; its status, ready = complete.
    Status WaitForDataReady(int timeoutMs, bool* ready);

    void SetSpectrumEnable(bool on)
    {
        spectrumEnabled_ = on;
        spectrum_.MarkSettingsChanged();
    }
    bool SpectrumEnabled() const { return spectrumEnabled_.load(); }
    // 1102 (ready false) while the spectrum measurement is disabled.
    Status SpectrumWaitForDataReady(int timeoutMs, bool* ready);

    // How long a step may take to deliver its IQ block before the measurement ends with
    // 3001: base plus four times the step's record time.
    void SetStepTimeLimit(std::chrono::milliseconds base) { stepTimeLimit_ = base; }
    // On the worker's thread while it measures a step: the end of that step's time. The
    // worker's reads of the IQ block wait until then for the IQ-wait gate that a client's
    // reader holds (a client's reader is refused at once); elsewhere null.
    static const std::chrono::steady_clock::time_point* StepDeadline();

    bool SettingsOverridden() const { return settingsOverridden_.load(); }
    bool Idle() const { return idle_.load(); }

private:
    MeasurementBase* active() { return measurement_ ? measurement_.get() : &spectrum_; }
    void refreshCaches();
    // The connection's centre frequency, or the one its next run takes from a recording.
    bool connectionCentre(double* cf);
    void processMeasurement();
    Status runMeasurement(bool& done);
    // The acquire the worker measures for from now on: the latest.
    std::uint64_t takeRequest();

    // Guards the requests and the result; the worker waits on wakeCondition_ for a request,
    // clients on resultChanged_ for a result.
    std::mutex resultMutex_;
    std::condition_variable resultChanged_;
    std::condition_variable wakeCondition_;
    DataManagerBase* dataManager_ = nullptr;
    std::function<std::uint32_t()> recordLengthReader_;
    std::function<bool(double*)> recordedCentre_;
    SpectrumMeas spectrum_;
    std::unique_ptr<MeasurementBase> measurement_;  // replaces spectrum_ when set
    std::atomic<bool> spectrumEnabled_ {false};
    std::mutex cacheMutex_;  // guards the caches: client setters and getters
    Cached<double> cachedCenterFreq_ {std::numeric_limits<double>::lowest()};
    Cached<double> cachedIQBandwidth_ {std::numeric_limits<double>::lowest()};
    Cached<long> cachedRecordLength_ {0};
    std::thread worker_;
    std::mutex workerStartMutex_;
    std::atomic<bool> stopRequested_ {false};
    std::atomic<bool> settingsOverridden_ {false};
    // Acquires asked for and the one the worker measures for (written under resultMutex_):
    // a result is published only for the latest acquire, and an acquire while a measurement
    // is under way starts it over, whatever step it is at.
    std::atomic<std::uint64_t> requested_ {0};
    std::uint64_t started_ = 0;
    std::atomic<bool> idle_ {true};  // written under resultMutex_, after the result
    std::atomic<bool> exitRequested_ {false};
    std::atomic<std::chrono::milliseconds> stepTimeLimit_ {std::chrono::seconds(10)};
    Status lastError_ = 0;  // guarded by resultMutex_
    bool resultReady_ = false;  // guarded by resultMutex_
};

}  // namespace KVX_API
