#pragma once
// Swept VNA: for each frequency of a list, again and again, the complex ratio of the
// reflected to the reference wave of the tracking generator's tone. Each step takes two
// acquisitions one after the other on the same tone, on the reference path (channel 0)
// and the reflection path (channel 1); the processor estimates the tone's phasor in each
// and delivers their ratio, with the tone's phase advance between the two records taken
// out.
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "consumers/swept/SweptController.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

struct VNAControllerAcquisitionConfig {
    std::vector<double> frequencies;  // Hz, sweep order
    std::uint32_t samplesPerPoint = 0;  // ADC samples of each record (unless the step asks for more)
    std::uint16_t settleTimeUs = 0;  // written to the instrument before each step's acquisitions
    std::uint32_t windowType = 0;  // 0 none, 1 Blackman-Harris, 2 Hamming, 3 Hann

    const std::vector<double>& StepFrequencies() const { return frequencies; }
    std::uint32_t ResultSampleCount() const { return samplesPerPoint; }
    void Clear() { *this = VNAControllerAcquisitionConfig {}; }
};

// One step's set-up. The base's frequency is the requested frequency, its second value
// the ADC sample rate.
struct VNAMeasurementConfig : MeasurementConfigBase {
    std::unique_ptr<MeasurementConfigBase> Clone() const override
    {
        return std::make_unique<VNAMeasurementConfig>(*this);
    }
    double SampleRate() const { return secondValue; }
    double toneFrequency = 0;  // the generator's tone in the digitised IF
    double tgFrequency = 0;  // generator output frequency
};

struct VNAResult {
    Status status = 0;  // 0, 303, 3004, 3014, 9000 or 9001
    std::uint32_t frameStatus = 0;  // OR of both records' frame status
    double frequency = 0;
    double tgFrequency = 0;
    std::complex<double> value;  // reflected / reference
};

// Coefficients of the analysis window, kept while length and type stay.
template <class V> struct AcquisitionWindow {
    std::uint32_t type = 0;
    V coefficients;
    // 302 for an unknown type, the window left as it was.
    Status Update(std::size_t length, std::uint32_t newType);
};

class VNASweptProcessor : public SweptProcessorBase<VNAControllerAcquisitionConfig, VNAResult> {
public:
    explicit VNASweptProcessor(DataManagerBase* dataManager);
    Status ProcessResult(const VNAControllerAcquisitionConfig& config, std::unique_ptr<SweptAcquisitionData>& data,
                         VNAResult& result) override;
    Status ResetProcessor() override;
    // The step's frequencies, the records' status with the missing-frames bit and no value
    // (NaN): 303, as a record that reports missing frames gives.
    Status DescribeIncomplete(const SweptAcquisitionData& data, VNAResult& result) override;
    const AcquisitionWindow<Numa::VecReal32>& Window() const { return window_; }

private:
    AcquisitionWindow<Numa::VecReal32> window_;
};

class VNASweptController : public SweptController<VNASweptProcessor, VNAResult, VNAControllerAcquisitionConfig> {
public:
    explicit VNASweptController(DataManagerBase* dataManager);
    ~VNASweptController() override;

    // The records of one step for a sample count: ADC samples with 20 us of settling in
    // front, whole frames, and the pause the instrument holds for them.
    struct PointPlan {
        std::uint32_t samples = 0;  // record length
        std::uint32_t total = 0;  // with the settling samples
        std::uint32_t frames = 0;
        std::uint16_t pauseUs = 0;  // at most 65,535
    };
    static PointPlan PlanPoint(std::uint32_t samples);
    // Samples of a record for an in-band frequency step (Hz) of the back-end.
    static std::uint32_t SamplesForStep(double stepHz);
    // Settling sent with a step: 10,000 us more when the generator's path changed (its
    // mixing flag and band), at most 65,535.
    static std::uint16_t SettleFor(std::uint16_t settleUs, bool changed);
    static bool TgStateChanged(bool lastFlag, std::uint32_t lastSetting, bool flag, std::uint32_t setting);

protected:
    Status InitializeConsumer(const VNAControllerAcquisitionConfig& config, std::uint32_t& initialIndex) override;
    Status AcquireDataAtFrequencyImplementation(std::uint32_t index, double frequency, bool first, bool last,
                                                const VNAControllerAcquisitionConfig& config,
                                                std::uint16_t statusBits) override;
    Status SetAcquisitionFrequency(double frequency, const VNAControllerAcquisitionConfig& config) override;
    Status BeginAcquisitions(const VNAControllerAcquisitionConfig& config) override;
    Status ResetAcquisitionCache() override { return 0; }

private:
    bool lastTgFlag_ = false;
    std::uint32_t lastTgSetting_ = 0;
};

}  // namespace KVX_API
