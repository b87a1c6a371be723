#pragma once
// Turns what the instrument's GNSS receiver delivers (NMEA sentences and 1PPS time stamps)
// into a receiver lock state, a history of 1PPS edges, the alignment of the connection's
// reference time to UTC, and the disciplining of the reference oscillator (OFF, ACQUIRING,
// TRACKING, HOLDING-INT). One thread runs a pass every 50 ms while active (250 ms idle),
// holding the handler lock for the pass. Time is read from the platform's clock
// (kvx::platform::currentClock), so tests drive passes and whole histories without sleeping.
//
// The handler reaches its connection only through GnssHandlerHost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "consumers/framework/CircularBuffer.hpp"

namespace KVX_API {

class AuxMonitor;

// What the handler needs of its connection.
class GnssHandlerHost {
public:
    virtual ~GnssHandlerHost();
    // 0: 300 family, 1: 500/600 family; anything else is unknown (the handler never starts).
    virtual std::uint32_t Family() = 0;
    virtual std::uint8_t HardwareVersion() = 0;
    // Time-stamp counts per second of the reference-time record.
    virtual std::uint64_t TimestampRate() = 0;
    // The receiver is switched on (500/600 family).
    virtual bool GnssEnabled() = 0;
    // Producer event 2, read and cleared: the 300 family's 1PPS edge.
    virtual bool TakePpsEvent(std::uint64_t* timestamp) = 0;
    // The auxiliary-data monitor of the 500/600 family, or null.
    virtual AuxMonitor* Monitor() = 0;
    virtual std::uint32_t ReferenceTimeSource() = 0;
    virtual double SecondsSinceReferenceTimeSet() = 0;
    // Sets the reference time with source 2 (GNSS).
    virtual void SetReferenceTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t timestamp) = 0;
    // The connection's current reference-oscillator DAC code.
    virtual std::uint32_t RefOscDac() = 0;
    // Writes a code to the reference-oscillator DAC and stores it as the current code.
    virtual void WriteRefOscDac(std::uint32_t code) = 0;
    // Highest DAC code (0: unknown, no limit but the type's).
    virtual std::uint32_t RefOscDacMax() = 0;
    // 300 family: switches the 1PPS input.
    virtual void Set1PPsEnable(bool on) = 0;
};

// A ring that overwrites its oldest entry when full and reads entries in place.
template <class T> class GnssCircularBuffer : public CircularBuffer<T> {
public:
    using CircularBuffer<T>::CircularBuffer;
    void Push(const T& v)
    {
        if (this->Free() == 0)
            this->Skip(1);
        this->Write(&v, 1);
    }
    // The i-th entry from the oldest (0); a default entry when out of range.
    T At(std::int64_t i) const
    {
        T v {};
        this->Peek(i, &v, 1);
        return v;
    }
    T Oldest() const { return At(0); }
    T Newest() const { return At(this->Used() - 1); }
};

class GNSSHandler {
public:
    enum EventType : std::uint32_t { kNone = 0, kPps = 1, kGGA = 2, kRMC = 3, kZDA = 4 };
    struct EventInfo {
        std::uint32_t type = kNone;
        double hostTime = 0.0;  // seconds; for sentences when their "$" arrived
        std::uint64_t timestamp = 0;  // 1PPS: the instrument time stamp of the edge
        std::uint64_t reserved = 0;
        std::int32_t date = 0;  // sentences: ddmmyy (0 for GGA)
        std::int32_t timeOfDay = 0;  // hhmmss
        double fraction = 0.0;  // seconds
    };
    enum State : std::uint32_t { kOff = 0, kAcquiring = 1, kTracking = 2, kHoldingInt = 3 };
    enum DebugFlags : std::uint32_t {
        kDebugPps = 1,
        kDebugRawText = 2,
        kDebugRawTimed = 4,
        kDebugChecksums = 8,
        kDebugTimeAlign = 16,
        kDebugDiscipline = 32,
    };

    static constexpr std::int64_t kEventCapacity = 21;
    static constexpr std::int64_t kPpsCapacity = 61;
    static constexpr std::int64_t kExternalTextCapacity = 2001;  // keeps 2,000 characters
    static constexpr int kSentenceMax = 250;  // a sentence reaching this many characters is dropped
    static constexpr std::size_t kDebugPathMax = 255;
    static constexpr double kNoError = -1e13;
    // The debug control file in the engineering folder.
    static constexpr const char* kControlFileName = "gnssctl.txt";

    // ownThread false: Start runs no thread and the caller drives RunPass (tests).
    explicit GNSSHandler(GnssHandlerHost& host, bool ownThread = true);
    ~GNSSHandler();
    GNSSHandler(const GNSSHandler&) = delete;
    GNSSHandler& operator=(const GNSSHandler&) = delete;

    void Initialize();
    void Start();
    void Stop();
    bool Running() const { return running_.load(); }

    // One pass of the thread; answers whether the handler was active.
    bool RunPass();

    // --- client side ----------------------------------------------------------------------
    bool IsLocked() const { return locked_.load(); }
    // Appends text to the external ring (oldest dropped beyond 2,000 characters). Ignored
    // while not running, and on the 500/600 family, whose sentences come from the monitor.
    void AppendExternalText(const char* text);
    // flags 0 turns the output off; path null or empty: standard output.
    void SetEnableDebugOutput(std::uint32_t flags, const char* path);
    // 1 correct the frequency, 2 also hold the phase, 3 hold the DAC, others off.
    void SetFreqRefCorrectionMode(std::int32_t mode);
    std::int32_t RequestedMode();
    // Either output may be null.
    void GetFreqRefCorrectionOffset(double* frequency, double* phase) const;
    // The client's status pair: OFF (0,0), ACQUIRING (1,0), TRACKING (2,grade) or (3,grade)
    // with phase tracking, HOLDING-INT (4,0).
    void GetCorrectionStatus(std::uint32_t* state, std::uint32_t* value);
    void SetEnableTimeRefAlign(bool enable);
    bool TimeRefAlignEnabled();
    bool TimeRefAligned();

    // --- steps of a pass (public for tests; callers hold no lock, the steps take none) -----
    void ResetTracking();
    void ReadInputs();
    void AssembleNMEA(const char* text, std::size_t length);
    void ParseSentence(const char* sentence);
    void ProcessPPS(bool valid, std::uint64_t timestamp);
    void Discipline();
    void AlignReferenceTime();

    // Views for tests.
    std::uint32_t CorrectionState() const { return state_; }
    std::uint32_t Grade() const { return grade_; }
    double DacStep() const { return dacStep_; }
    std::int64_t HandlerDac() const { return dac_; }
    std::uint8_t DacShift() const { return dacShift_; }
    const GnssCircularBuffer<EventInfo>& Events() const { return events_; }
    const GnssCircularBuffer<EventInfo>& PpsHistory() const { return ppsHistory_; }
    std::int64_t ExternalTextHeld();
    std::string TakeExternalText();
    std::uint32_t DebugFlags() const { return debugFlags_; }
    const std::string& DebugPath() const { return debugPath_; }
    // Process-wide switch of the control file (on at load; off once it was absent or bad).
    static std::atomic<bool>& ControlFileSwitch();

    // Host seconds on the platform's clock.
    static double Now();

private:
    struct Spacing {
        std::int64_t seconds = -1;
        std::int64_t remainder = -1;
        double error = -1.0;
    };
    Spacing Measure(const EventInfo& older, const EventInfo& newer) const;
    bool IsActive();
    void ResetCorrection();
    void ApplyAdjustment(std::int64_t adj, double e, const Spacing& m, const EventInfo& newest);
    void ReadDebugControlFile();
    void OpenDebugOutput();
    void CloseDebugOutput();
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Run();

    GnssHandlerHost& host_;
    const bool ownThread_;
    std::uint32_t family_ = 0xFFFFFFFF;
    bool is300_ = false, is500_ = false, isKnown_ = false;
    std::uint8_t hwVersion_ = 0;
    std::uint8_t dacShift_ = 0;
    std::int64_t countsPerSecond_ = 112000000;
    double countsPerSecondD_ = 112e6;

    std::thread thread_;
    std::atomic<bool> running_ {false};
    std::mutex startStop_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;  // a stop wakes the thread

    GnssCircularBuffer<EventInfo> events_ {kEventCapacity};
    GnssCircularBuffer<EventInfo> ppsHistory_ {kPpsCapacity};

    // Sentence being assembled.
    bool inSentence_ = false;
    char sentence_[252] = {};
    std::int32_t sentenceLength_ = 0;
    std::int32_t tail_ = -1;
    double sentenceStart_ = 0.0, sentenceEnd_ = 0.0;

    std::mutex textMutex_;  // the client appends while the thread takes
    GnssCircularBuffer<char> externalText_ {kExternalTextCapacity};

    std::atomic<bool> locked_ {false};
    double lockTime_ = -1e9, lastValidTime_ = -1e9, unlockTime_ = -2e9;

    std::mutex lock_;  // everything a pass touches

    // Disciplining.
    std::atomic<bool> requestPending_ {false};
    std::int32_t requestedMode_ = 0;
    std::uint32_t requestedControl_ = 0;
    std::uint32_t appliedControl_ = 0;
    bool forceOff_ = false;
    std::uint32_t state_ = kOff;
    std::uint32_t grade_ = 1;
    double nominalStep_ = 1e-7;
    double dacStep_ = 1e-7;
    std::int64_t startDac_ = 0;
    std::int64_t dac_ = 0;
    double lastAdjustHostTime_ = 0.0;
    EventInfo lastAdjustEvent_ {}, lastNewest_ {}, lastOldest_ {};
    std::int64_t dacBeforeAdjust_ = 0;
    double errorAtAdjust_ = 0.0;
    bool stepAdaptPending_ = false;
    std::atomic<double> frequencyError_ {kNoError};
    std::atomic<double> phaseError_ {kNoError};
    bool phaseTrackingEnabled_ = false;
    bool phaseTrackingStarted_ = false;
    EventInfo phaseReference_ {};
    std::int32_t lastStatePrintSeconds_ = 0;

    bool timeAlignEnable_ = false;
    EventInfo lastAligned_ {};
    bool realign_ = false;

    std::uint32_t debugFlags_ = 0;
    std::string debugPath_;
    std::FILE* debugFile_ = nullptr;
    bool debugIsStdout_ = false;
};

}  // namespace KVX_API
