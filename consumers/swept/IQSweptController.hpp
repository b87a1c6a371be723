#pragma once
// Swept IQ: one IQ record for each frequency of a list, again and again. Each step's
// real ADC samples are down-converted to complex IQ with the step's digital source and
// the calibration's channel filter. Instruments that step by themselves get up to 12
// steps in one register transaction; others are prepared, paused for and acquired step
// by step.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel_correction_filter_base.hpp"
#include "api/frames/SimulatedTone.hpp"
#include "numa/DigitalSource.hpp"
#include "numa/Vec.hpp"
#include "consumers/swept/SweptController.hpp"

namespace KVX_API {

struct IQControllerAcquisitionConfig {
    std::vector<double> centerFrequencies;  // Hz, sweep order
    std::vector<double> bandwidths;  // Hz, one per step
    std::uint32_t recordLength = 0;  // IQ samples per result; 0 keeps all
    std::uint32_t triggerMode = 0;  // 0 none, 1 step 0 only, 2 every step

    const std::vector<double>& StepFrequencies() const { return centerFrequencies; }
    std::uint32_t ResultSampleCount() const { return recordLength; }
    void Clear() { *this = IQControllerAcquisitionConfig {}; }
};

// One step's set-up. The base's frequency is the centre frequency, its second value the
// ADC sample rate.
struct IQMeasurementConfig : MeasurementConfigBase {
    IQMeasurementConfig() = default;
    IQMeasurementConfig(const IQMeasurementConfig& other);
    IQMeasurementConfig& operator=(const IQMeasurementConfig&) = delete;
    std::unique_ptr<MeasurementConfigBase> Clone() const override;

    double CenterFrequency() const { return frequency; }
    double AdcSampleRate() const { return secondValue; }

    double signalFrequency = 0;  // tracking generator output when on, else the centre frequency
    double digitalIFFrequency = 0;  // the centre frequency in the digitised IF
    double bandwidth = 0;
    double referenceLevel = 0;
    std::int64_t recordLength = 0;  // IQ samples requested
    double decimation = 1;  // ADC samples per IQ sample
    double triggerPositionPercent = 0;
    double rfAttenuation = 0;
    bool preampEnabled = false;
    std::unique_ptr<ChannelCorrectionFilterBase> channelFilter;
    std::uint64_t alignmentTime = 0;
    // Step values the connection object compares to decide whether the set-up changed.
    std::uint32_t runSetting = 0;
    std::int64_t requiredDataLength = 0;  // ADC samples
    std::int64_t triggerOffset = 0;  // ADC samples before the trigger
};

// acquisitionStatus bits of a result.
inline constexpr std::uint32_t kIQResultAdcOverrange = 0x1;
inline constexpr std::uint32_t kIQResultRefUnlock = 0x2;
inline constexpr std::uint32_t kIQResultUnlock = 0x4;
inline constexpr std::uint32_t kIQResultMissingFrames = 0x8;

struct IQResult {
    Status status = 0;
    std::uint32_t frameStatus = 0;
    double frequency = 0;
    double signalFrequency = 0;
    double bandwidth = 0;
    std::uint16_t channelStatus = 0;
    std::uint64_t startTimestamp = 0;
    std::uint32_t firstFrameId = 0;
    std::uint16_t triggerIndexA = 0;
    std::uint16_t triggerIndexB = 0;
    std::uint16_t markerIndex = 0;
    // The next four are copied as one block into the IQ acquisition-info record.
    std::uint64_t sample0Timestamp = 0;
    std::uint64_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    std::uint32_t acquisitionStatus = 0;
    Numa::VecCplx32 iq;
};

// acquisitionStatus of a channel status word.
std::uint32_t IQAcquisitionStatusOf(std::uint16_t channelStatus);

// The digital source of one step.
struct SweptIQSource {
    SweptIQSource(double digitalIF, double bandwidth, double adcSampleRate);
    Numa::DigitalSource source;
    double decimation = 1;
};

// Its state (cached sources, buffers) is used by one thread at a time: the controller's
// processing thread, or a stop's clean-up while that thread is idle.
class IQSweptProcessor : public SweptProcessorBase<IQControllerAcquisitionConfig, IQResult> {
public:
    explicit IQSweptProcessor(DataManagerBase* dataManager);
    ~IQSweptProcessor() override;
    Status ProcessResult(const IQControllerAcquisitionConfig& config, std::unique_ptr<SweptAcquisitionData>& data,
                         IQResult& result) override;
    Status ResetProcessor() override { return 0; }
    // The step's frequencies and the missing-frames status, without samples; 3004.
    Status DescribeIncomplete(const SweptAcquisitionData& data, IQResult& result) override;

private:
    // The source of a step's set-up, built when no recent step had the same set-up.
    const SweptIQSource& SourceFor(double digitalIF, double bandwidth, double adcSampleRate);

    struct CachedSource {
        double digitalIF, bandwidth, adcSampleRate;
        SweptIQSource source;
    };
    // Most recently used first; a few, for sweeps whose steps alternate between set-ups.
    std::vector<CachedSource> sources_;
    Numa::DigitalSource::Workspace work_;  // kept between results
    Numa::VecCplx32 mixed_;  // the down-converted record before the channel filter
    std::unique_ptr<Numa::SFIRFilter> fir_;  // kept between results by the channel filter
};

class IQSweptController : public SweptController<IQSweptProcessor, IQResult, IQControllerAcquisitionConfig> {
public:
    explicit IQSweptController(DataManagerBase* dataManager);
    ~IQSweptController() override;

    // Rebuild every cached step set-up before the next step (corrections changed).
    void InvalidateCache() { cacheInvalid_.store(true); }
    bool HasCachedSteps();
    // Drops every queued result (disconnect).
    Status DiscardResults();
    // Forgets every cached step set-up (the trigger set-up changed); while stopped.
    void ClearStepCache() { ResetAcquisitionCache(); }

    // Trigger of a step under a trigger mode; an unknown mode logs and answers false.
    static bool IsAcquisitionTriggerEnabled(std::uint32_t index, std::uint32_t triggerMode);
    // Micro-seconds of frames + 1 frames at 112 MHz.
    static std::uint32_t StepTimeUs(std::uint32_t frames);
    // Result queue capacity for a step time: the budget over the time, 1 to 10.
    static std::uint64_t QueueCapacityFor(double budgetUs, std::uint32_t stepUs);

protected:
    Status InitializeConsumer(const IQControllerAcquisitionConfig& config, std::uint32_t& initialIndex) override;
    Status AcquireDataAtFrequencyImplementation(std::uint32_t index, double frequency, bool first, bool last,
                                                const IQControllerAcquisitionConfig& config,
                                                std::uint16_t statusBits) override;
    Status SetAcquisitionFrequency(double, const IQControllerAcquisitionConfig&) override { return 0; }
    Status BeginAcquisitions(const IQControllerAcquisitionConfig& config) override;
    Status ResetAcquisitionCache() override;

private:
    void InitAcquisitionConfig(SweptAcquisitionConfig& out, std::unique_ptr<MeasurementConfigBase> measurement,
                               std::uint32_t index, const IQControllerAcquisitionConfig& config,
                               std::int64_t adcRecordLength, std::int64_t preTriggerSamples, double sampleScale);

    std::atomic<bool> cacheInvalid_ {false};
    double resultTimeBudgetUs_ = 2000.0;
    SimulatedTone simulatedTone_;  // the acquisition thread's frames in simulation
    std::uint32_t acquisitionTimeUs_ = 0;
    std::mutex cacheMutex_;  // the cache is read from client threads too (HasCachedSteps)
    std::vector<std::unique_ptr<SweptAcquisitionConfig>> stepConfigCache_;
};

}  // namespace KVX_API
