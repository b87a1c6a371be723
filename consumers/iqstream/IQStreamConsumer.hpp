#pragma once
// The IQ stream consumer: turns the live ADC frame stream into a continuous, gap-checked
// stream of complex baseband samples at a chosen bandwidth for the client. Frames arrive
// on the producer thread (CopyFrame); four workers of its own take 65,536-sample blocks
// through the down-converter: Stage1 (first half-band and Mix1), Stage2I and Stage2Q (the
// cascade, only above decimation 2) and Mix2&EQ, which stores the output blocks for the
// client's reads. Workers poll with a short pause (threadSleepMs) rather than wait on
// condition variables, so the producer never blocks on them.
//
// Settings changed while a stream runs (bandwidth, output configuration, equaliser switch)
// take effect at the next start; the running workers read only the plan made at the start.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumers/framework/CircularBuffer.hpp"
#include "consumers/framework/Consumer.hpp"
#include "common/family_types.hpp"
#include "api/frames/DataFrame.hpp"
#include "consumers/iqstream/IQStreamDDC.hpp"
#include "consumers/iqstream/IQStreamFiles.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class ChannelCorrectionBase;
class SimulatedFeed;

// The record a client read hands out (40 bytes; its C form is IQSTREAM_CLIENTINFO).
struct IQStreamClientInfo {
    std::uint64_t timestamp = 0;
    std::int32_t triggerCount = 0;
    std::int32_t* triggerIndices = nullptr;
    double scaleFactor = 0.0;
    std::uint32_t acqStatus = 0;
};
static_assert(sizeof(IQStreamClientInfo) == 40);

// Load of the workers and peak ring fills (its C form is IQSTREAM_ACQINFO).
struct IQStreamAcqInfo {
    double loadAvg[4] = {};
    double loadMax[4] = {};
    double inFifoMax = 0.0;
    double outFifoMax = 0.0;
    std::int32_t outWriteTries = 0;
    std::int32_t outWriteFailures = 0;
    std::int32_t overrangeBlocks = 0;
};

// What the connection object hands the stream at its start.
struct IQStreamAcquisition {
    double referenceLevel = 0.0;
    double centerFrequency = 1e9;
    double centerFreqAtIF = 28e6;
    double adcSampleRate = 112e6;
    double pathGain = 1.0;
};

class IQStreamConsumer : public Consumer {
public:
    static constexpr int kMaxTriggers = 100;
    static constexpr std::int32_t kFooterBlock = 8192;
    static constexpr std::int32_t kInputBlockSize = 65536;
    static constexpr std::int32_t kFootersPerBlock = kInputBlockSize / kFooterBlock;
    static constexpr int kWorkers = 5;  // Stage1, Stage2I, Stage2Q, Mix2&EQ, FileOut
    static constexpr int kFillHistory = 10000;
    static constexpr int kDiscontinuityList = 100;

    // Output destinations and data types of SetOutputConfiguration.
    enum Destination : std::uint32_t { kClient = 0, kWiq = 1, kSiq = 2, kSiqSplit = 3, kMidas = 11, kMidasSplit = 12 };
    enum DataType : std::uint32_t { kFloat32 = 0, kInt32 = 1, kInt16 = 2, kFloat32Scaled = 3 };

    // Acquisition status bits of a read (the high half repeats them as sticky bits).
    enum : std::uint32_t {
        kStatusOverrange = 0x1,
        kStatusDiscontinuity = 0x2,
        kStatusInputFill = 0x4,
        kStatusInputOverflow = 0x8,
        kStatusOutputFill = 0x10,
        kStatusOutputOverflow = 0x20,
        kStatusDiscontinuityStart = 0x2000,
        kStatusDiscontinuityWithin = 0x4000,
        kStatusFooterBit5 = 0x8000,
    };

    // One processing block, from Stage1 to the readers.
    struct ProcBlockInfo {
        std::uint64_t timeStamp = 0;
        std::int64_t blockIndex = 0;
        std::int32_t inSamples = 0;
        std::int32_t outSamples = 0;
        bool discontinuityBefore = false;
        bool discontinuityWithin = false;
        std::int32_t statusBit5Count = 0;
        std::int32_t overrangeCount = 0;
        std::int32_t triggerCount = 0;
        std::int32_t triggerIndices[kMaxTriggers] = {};
        std::int32_t inputFill = 0;
        bool inputOverflow = false;
        std::int32_t outputFill = -1;
        bool outputOverflow = false;
        // The block's scale over the one the stream started with (its samples' units):
        // 1 where the samples are brought to the starting scale.
        double gain = 1.0;
        // The digital IF the block was mixed from (its frames' descriptor's).
        double digitalIF = 0.0;
    };

    // processRealTime: the process runs under a real-time policy (read once by the
    // connection object); the workers then ask for one priority step instead of the top.
    explicit IQStreamConsumer(ConsumerContext* context, bool processRealTime = false);
    ~IQStreamConsumer() override;

    // --- process-wide buffer times (seconds) ---
    static constexpr double kDefaultInputBufferTime = 0.25;
    static constexpr double kDefaultOutputBufferTime = 0.5;
    static constexpr double kMinBufferTime = 0.1;
    static constexpr double kMaxBufferTime = 10.0;
    // Negative: the default, 0; below 0.1 or above 10: clamped, 302; else stored, 0.
    static Status SetInputBufferTime(double seconds);
    static Status SetOutputBufferTime(double seconds);
    static double InputBufferTime();
    static double OutputBufferTime();

    // --- settings ---
    void SetAcquisition(const IQStreamAcquisition& acq);
    IQStreamAcquisition Acquisition() const;
    // Clamps to the DDC's range; 1303 above it. Takes effect at the next start. The client's
    // call: its read size goes back to the default of the new bandwidth.
    Status SetAcqBandwidth(double bandwidth);
    // The same bandwidth set up by the connection object for its runs, measurements and
    // other consumers: the client's read size stays what the client set and was told.
    Status SetRunBandwidth(double bandwidth);
    // The plan for the current settings, or while running the running stream's (null
    // outputs are skipped).
    void GetAcqParameters(double* bandwidth, double* sampleRate);
    double MaxBandwidth() const { return IQStreamPlan::kMaxBandwidth; }
    double MinBandwidth() const { return IQStreamPlan::kMinBandwidth; }
    // The equaliser's taps for the current correction (a copy the consumer keeps).
    void GetEQCoefficients(std::uint32_t* length, void** taps);
    void ApplyEQExternalData(std::uint32_t count, void* data, bool flush, double* delay);
    void SetEQEnabled(bool on);
    bool EQEnabled() const { return eqRequested_.load(); }
    void SetCorrection(ChannelCorrectionBase* correction);
    Status SetOutputConfiguration(std::uint32_t destination, std::uint32_t dataType);
    void SetIQDataBufferSize(std::int32_t minimum, std::int32_t maximum);
    std::int32_t ClientMinSamples() const { return clientMinSamples_.load(); }
    std::int32_t ClientMaxSamples() const { return clientMaxSamples_.load(); }
    void SetClientOutputLength(double ms);
    void SetClientOutputSamples(std::uint64_t samples);
    void SetTriggeredMode(bool on) { triggeredMode_ = on; }
    bool TriggeredMode() const { return triggeredMode_.load(); }
    void SetThreadSleepMs(std::int32_t ms) { threadSleepMs_ = ms; }
    std::int32_t ThreadSleepMs() const { return threadSleepMs_.load(); }
    void SetExtendedStatus(bool on) { extendedStatus_ = on; }
    // In simulation the stream listens to this feed while it runs (not owned).
    void SetSimulationFeed(SimulatedFeed* feed) { feed_ = feed; }

    // File output: names, suffix, length, callback, skip, status and information.
    IQStreamFiles& Files() { return files_; }

    // --- run control ---
    // With a file destination also opens the files (1301, 1302) and starts FileOut.
    Status Configure();
    void Stop();
    bool Running() const { return running_.load(); }

    // --- flags the exports read and write while running ---
    void SetProcessingEnabled(bool on);
    bool ProcessingEnabled() const { return processingEnabled_.load() && !clearRequest_.load(); }
    bool ProcessingReady() const { return running_.load() && processingReady_.load() && !clearRequest_.load(); }
    // Posts a clear of every ring and queue while running; the workers carry it out.
    void ClearAllBuffers();
    void SetOutputEnabled(bool on) { outputEnabled_ = on; }
    bool OutputEnabled() const { return outputEnabled_.load(); }
    void ClearOutputBuffer() { clearOutputRequest_ = true; }
    void ClearAcqStatus() { sticky_ = 0; }

    // --- client ---
    // Complex samples delivered (or available, for a null destination).
    std::int32_t GetIQData(void* destination);
    // The same, never more than capacity samples (whole blocks); with a capacity below the
    // smallest read, as soon as the capacity is there. No read exceeds ClientMaxSamples,
    // whatever bandwidth the stream runs at.
    std::int32_t GetIQData(void* destination, std::int32_t capacity);
    const IQStreamClientInfo& ClientInfo() const { return clientInfo_; }
    // Mode 1: refreshes and points at the statistics; any other mode: null.
    void GetAcqInfo(std::uint32_t mode, void** record);

    // --- status ---
    // The status word of a merged read; ors the current bits into the sticky word.
    std::uint32_t ComputeAcqStatus(const ProcBlockInfo& merged);
    // Log lines and, where the user keeps one, the status file.
    void DumpStatus();
    // Texts of the status file's device line (the connection object fills them).
    struct DeviceText {
        std::string nomenclature, serial, firmware, fpga, hardware;
        std::int64_t refSeconds = 0;
        std::uint64_t refNanoseconds = 0, refTimestamp = 0, timestampRate = 0;
        double sinceRefSet = 0.0;
    };
    // Asked for the texts when the status file is written (may be empty: no connection).
    void SetDeviceTextSource(std::function<DeviceText()> source);
    // Process-wide switch of the status file (off once neither file exists).
    static std::atomic<bool>& StatusFileSwitch();

    // --- the frame consumer interface ---
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool) override {}
    bool IsActive() override { return running_.load(); }

    // Read-outs for tests and the status.
    IQStreamPlan Plan() const;
    double DataScale() const { return dataScale_.load(); }
    double TotalDelay() const { return totalDelay_.load(); }
    std::uint64_t FramesAccepted() const { return framesAccepted_.load(); }
    std::uint64_t FramesMissing() const { return framesMissing_.load(); }
    std::int64_t BlocksTaken() const { return blocksTaken_.load(); }
    std::uint64_t StreamGeneration() const { return generation_.load(); }
    std::int64_t InputCapacity() const { return inputCapacity_; }
    std::int64_t OutputCapacity() const { return outputCapacity_; }
    const IQStreamDDC& DDC() const { return *ddc_; }
    // Tests only: an input overrun as the producer causes it; the next block taken carries it.
    void ForceInputOverflow();

private:
    struct ExecStats {
        std::atomic<std::int32_t> count {0};
        std::atomic<double> sumUs {0.0};
        std::atomic<double> maxUs {0.0};
        void Reset()
        {
            count = 0;
            sumUs = 0.0;
            maxUs = 0.0;
        }
        void Add(double us);
    };
    template <class T> struct Queue {
        std::mutex m;
        std::unique_ptr<CircularBuffer<T>> ring;
        bool Push(const T* v, std::int64_t n)
        {
            std::lock_guard lock(m);
            return ring && ring->Write(v, n);
        }
        bool Pop(T* v, std::int64_t n)
        {
            std::lock_guard lock(m);
            return ring && ring->Read(v, n);
        }
        void Clear()
        {
            std::lock_guard lock(m);
            if (ring)
                ring->Clear();
        }
    };

    Status AllocateBuffers();
    void FreeBuffers();
    void StartThreads();
    void Stage1Main();
    void Stage2Main(int branch);
    void Mix2Main();
    void FileOutMain();
    // One whole output block into fileBlock_, in the file's format, and its merged record;
    // false while there is none.
    bool ReadOutputForFile(ProcBlockInfo& merged);
    void AutoStopMain();
    void InitiateInternalStop(std::uint64_t generation);
    void StopStream(std::uint64_t generation);  // 0: whatever runs
    void Pause() const;
    // Acknowledges a pending clear and waits until it is over, replaced by a newer one, or
    // the stream stops.
    void AcknowledgeClear();
    std::uint64_t Acknowledge();  // counts this worker in; the serial it acknowledged
    // Stage1's side of the clear: waits for every acknowledgement, then empties everything.
    void PerformClear();
    bool GetInputBlock(ProcBlockInfo& info);
    // Brings the Stage1 output of the block just taken to the scale of the output block each
    // sample ends up in, from the scales of its frames' descriptors, and sets info.gain.
    void ApplyFrameScales(ProcBlockInfo& info);
    // Tunes the first stage to the IF of the block's frames and marks the block with it.
    void FollowDigitalIF(ProcBlockInfo& info);
    // The frames' scale over the starting one at an input sample position (Stage1).
    double GainAt(std::int64_t position) const;
    void MergeInfos(std::int32_t blocks, ProcBlockInfo& merged);
    static double NowUs();

    std::unique_ptr<IQStreamDDC> ddc_;
    const bool processRealTime_;
    SimulatedFeed* feed_ = nullptr;

    // Acquisition and plan (under settingsMutex_; the workers use what Configure copied).
    mutable std::mutex settingsMutex_;
    IQStreamAcquisition acq_;
    double requestedBandwidth_ = IQStreamPlan::kMaxBandwidth;
    IQStreamPlan plan_;  // of the last SetAcqBandwidth or start
    IQStreamPlan startedPlan_;  // of the last start
    ChannelCorrectionBase* correction_ = nullptr;
    std::atomic<bool> eqRequested_ {true};
    std::atomic<double> dataScale_ {0.0};
    std::atomic<double> totalDelay_ {0.0};
    // The plan of the running stream (written by Configure before the workers start).
    IQStreamPlan runPlan_;
    bool stage2Present_ = false;

    // Output configuration.
    bool clientOutput_ = true;
    bool fileOutput_ = false;
    bool typeFloat32_ = true, typeFloat32Scaled_ = false, typeInt32_ = false, typeInt16_ = false;
    std::int32_t bytesPerSample_ = 8;
    bool fileSIQ_ = false, fileWIQ_ = false, fileMidas_ = false, fileSplit_ = false;
    std::uint32_t destination_ = kClient, dataType_ = kFloat32;
    bool runClientOutput_ = true;
    bool runInt32_ = false, runInt16_ = false;

    // Control flags.
    std::atomic<bool> running_ {false};
    std::atomic<bool> processingEnabled_ {true};
    std::atomic<bool> processingReady_ {false};
    std::atomic<bool> clearRequest_ {false};
    std::atomic<std::uint32_t> clearAcks_ {0};
    std::atomic<std::uint64_t> clearSerial_ {0};  // changed (with clearAcks_) under clearMutex_
    std::mutex clearMutex_;
    std::atomic<bool> outputEnabled_ {true};
    std::atomic<bool> clearOutputRequest_ {false};
    std::atomic<bool> triggeredMode_ {false};
    std::atomic<std::int32_t> threadSleepMs_ {1};
    std::atomic<bool> extendedStatus_ {true};
    std::atomic<std::uint64_t> generation_ {0};

    // Client output.
    std::atomic<std::int32_t> clientMinSamples_ {0}, clientMaxSamples_ {0};
    double clientOutputLengthMs_ = 0.0;  // under settingsMutex_
    std::uint64_t clientOutputSamples_ = 0;  // under settingsMutex_
    std::atomic<std::uint64_t> clientSampleLimit_ {0};
    std::atomic<std::uint64_t> clientSampleCount_ {0};
    IQStreamClientInfo clientInfo_;
    std::array<std::int32_t, kMaxTriggers> clientTriggers_ {};
    std::vector<Numa::Cplx32> clientScratch_;  // under outputLock_
    std::vector<ProcBlockInfo> clientInfos_;  // under outputLock_

    // Locks: stopLock_, then stateLock_; stateLock_, then inputLock_.
    std::mutex stopLock_, stateLock_, inputLock_, outputLock_;

    // Frame intake (under inputLock_).
    std::int64_t inputCapacity_ = 0, outputCapacity_ = 0, footerCapacity_ = 0, infoCapacity_ = 0;
    std::unique_ptr<CircularBuffer<std::int16_t>> inputRing_;
    std::unique_ptr<CircularBuffer<DataFrameFooter>> footerRing_;
    DataFrameFooter blockRecord_ {};
    std::int32_t blockFill_ = 0;
    bool firstFrame_ = true;
    std::atomic<bool> inputOverflow_ {false};
    std::atomic<bool> forcedOverflow_ {false};
    std::atomic<std::uint64_t> framesAccepted_ {0}, framesMissing_ {0};
    std::atomic<std::uint32_t> lastFrameCounter_ {0};

    // Output (under outputLock_).
    std::unique_ptr<CircularBuffer<Numa::Cplx32>> outputRing_;
    std::unique_ptr<CircularBuffer<ProcBlockInfo>> infoRing_;
    bool outputOverflow_ = false;
    // What a client read needs of the stream that filled the ring.
    std::int32_t readBlockSize_ = 0;
    bool readClient_ = false, readInt32_ = false, readInt16_ = false;

    // Queues between the workers.
    Queue<float> cascadeQueue_[2];
    Queue<float> mixerQueue_[2];
    Queue<ProcBlockInfo> recordQueue_;

    // Workers.
    std::thread stage1_, stage2_[2], mix2_, fileOut_;
    IQStreamFiles files_;
    Numa::VecCplx32 fileBlock_;  // FileOut's block, which the writer may overwrite

    // Auto-stop: one owned thread, at most one request per stream generation.
    std::mutex autoStopMutex_;
    std::condition_variable autoStopCv_;
    std::uint64_t autoStopRequested_ = 0;  // generation asked to stop (0: none)
    std::uint64_t autoStopDone_ = 0;  // last generation asked for
    bool autoStopQuit_ = false;
    std::thread autoStop_;

    // Stage1 bookkeeping.
    std::atomic<std::int64_t> blocksTaken_ {0};
    std::atomic<std::int64_t> discontinuities_ {0};
    std::vector<std::int64_t> discontinuityList_;  // Stage1; read after the workers end
    std::atomic<std::int32_t> peakInputFill_ {0};
    std::vector<std::int32_t> fillHistory_;  // Stage1; read after the workers end
    std::uint64_t previousLastTimeStamp_ = 0;
    std::vector<std::int32_t> carry_;
    std::vector<std::int16_t> stage1Block_;
    std::vector<DataFrameFooter> stage1Footers_;
    std::vector<float> stage1I_, stage1Q_;
    // Scale changes seen in the input (position in input samples, scale over the starting
    // one), oldest first; a few suffice for the samples still in the filters.
    struct GainChange {
        std::int64_t position;
        double gain;
    };
    std::vector<GainChange> gainChanges_;
    double startScaling_ = 1.0;  // the path scaling the filters were designed with
    double startIF_ = 0.0;  // the IF the mixers were designed for
    // Stage1 thread: the descriptor of the last block taken (-1: none yet) and its IF.
    std::int32_t stage1Descriptor_ = -1;
    double stage1IF_ = 0.0;
    bool followGain_ = false;  // reads carry the blocks' scale rather than the starting one
    // Samples were raised to the starting scale (the gains fell): an integer file may clip.
    std::atomic<bool> gainRaised_ {false};
    std::vector<float> stage2In_[2], stage2Out_[2];
    std::vector<float> mixI_, mixQ_;
    std::vector<Numa::Cplx32> mixOut_;

    // Mix2&EQ bookkeeping.
    std::atomic<std::int32_t> peakOutputFill_ {0};
    std::atomic<std::int32_t> outputWriteTries_ {0}, outputWriteFailures_ {0};

    // Status.
    std::atomic<std::uint32_t> sticky_ {0};
    std::array<ExecStats, kWorkers> exec_;
    std::atomic<double> availableTime_ {static_cast<double>(kInputBlockSize) / 112e6};
    IQStreamAcqInfo acqInfo_;
    std::mutex deviceTextMutex_;
    std::function<DeviceText()> deviceText_;

    // Equaliser read-outs for the exports (their own copies; never the stream's filter).
    std::mutex eqMutex_;
    std::vector<Numa::Cplx32> eqCoefficients_;
    Numa::VecCplx32 eqExternalTaps_;
    double eqExternalDelay_ = 0.0;
    Numa::SFIRFilter eqExternal_;
    std::vector<float> eqExtRe_, eqExtIm_, eqExtOutRe_, eqExtOutIm_;
};

}  // namespace KVX_API
