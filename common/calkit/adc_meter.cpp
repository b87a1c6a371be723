/*
 * Takes one record from the signal ADC and derives levels from it. Acquire stops and restarts the
 * core, lets WaitForRecord decide whether the record came, stops the core again and only then
 * copies the samples. The power, range and tone methods work on that copied record, so they need
 * no running instrument. TonePower chains ToneAmplitude and AmplitudeToDBm.
 */
#include "common/calkit/adc_meter.hpp"

#include <algorithm>
#include <cmath>

#include "common/data_manager_base.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/CWSignalAmplitudeEstimator.hpp"
#include "numa/MathUtils.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/Vec.hpp"
#include "platform/clock.hpp"

namespace KVX_API::calkit {

Status WaitForRecord(DataManagerBase& dataManager, const IQConsumerInterface& iqConsumer, int waitMs,
                     std::uint64_t offeredAtRun, bool* ready)
{
    bool got = false;
    Status st = dataManager.WaitForIQDataReady(waitMs, &got);
    if (st == noError && !got) {
        // Without a usable rate the sample limit becomes 0, so the loop below ends on its first
        // pass and the first wait stands alone.
        double fs = 0.0;
        if (dataManager.GetADCSampleRate(&fs) != noError || !(fs > 0.0))
            fs = 0.0;
        // The wait expressed in samples: 1,000,000 samples/s and 200 ms give 200,000.
        const double waitOfSamples = fs * waitMs / 1000.0;
        std::uint64_t seen = offeredAtRun;
        for (;;) {
            // The count must have grown since the previous pass, which keeps a stalled stream from
            // looping forever. With 5,000 samples offered before the run and a limit of 200,000,
            // waiting also ends once the count reaches 205,000.
            const std::uint64_t now = iqConsumer.SamplesOffered();
            if (now == seen || static_cast<double>(now - offeredAtRun) >= waitOfSamples)
                break;
            seen = now;
            st = dataManager.WaitForIQDataReady(waitMs, &got);
            if (st != noError || got)
                break;
        }
    }
    if (ready != nullptr)
        *ready = got;
    return st;
}

AdcMeter::AdcMeter(DataManagerBase& dataManager, IQConsumerInterface& iqConsumer)
    : dataManager_(dataManager),
      iqConsumer_(iqConsumer),
      estimator_(std::make_unique<Numa::CWSignalAmplitudeEstimator>())
{}

AdcMeter::~AdcMeter() = default;

Status AdcMeter::RecordLength(std::int32_t samples, std::int32_t* length)
{
    if (length == nullptr || samples < 2 || samples > (1 << 30))
        return errorParameter;
    *length =
        static_cast<std::int32_t>(Numa::MathUtils::GetPowerOfTwoInteger_GTorEQ(static_cast<std::uint64_t>(samples)));
    return noError;
}

Status AdcMeter::Acquire(Numa::VecReal32& record, std::int32_t samples, int waitMs, std::chrono::milliseconds settle,
                         std::uint64_t* firstFrameTime)
{
    if (samples < 0)
        return errorParameter;
    // A stream still running (a client's block leaves it so) carries the descriptor of the
    // last tuning, and the measurement's own set-up writes its gains and switches without
    // a new one: frames of the settings before would pass into this record. A run from a
    // stopped instrument gets a new descriptor, and every frame of the old one is dropped.
    dataManager_.Stop();
    // Read between Stop and Run, so the difference taken later covers this run, including samples
    // that arrive during the settle pause.
    const std::uint64_t offeredAtRun = iqConsumer_.SamplesOffered();
    Status st = dataManager_.Run(0);
    if (st == noError) {
        if (settle.count() > 0)
            kvx::platform::currentClock().sleepFor(settle);
        bool ready = false;
        st = WaitForRecord(dataManager_, iqConsumer_, waitMs, offeredAtRun, &ready);
        // A timeout arrives as noError with ready false; turning it into an error keeps the copy
        // below from being reached without a new record.
        if (st == noError && !ready)
            st = errorDataNotReady;
    }
    // The instrument never stays running after a measurement, whatever went wrong.
    dataManager_.Stop();
    if (st != noError)
        return st;
    // On the earlier error returns the caller's record keeps its old size and contents.
    record.Resize(static_cast<std::size_t>(samples));
    return iqConsumer_.GetADCData(record, samples, 1.0f / kAdcFullScale, firstFrameTime);
}

Status AdcMeter::RecordPower(const Numa::VecReal32& record, double* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    return iqConsumer_.GetPowerdBm(dBm, record);
}

void AdcMeter::RecordRange(const Numa::VecReal32& record, std::int32_t* largest, std::int32_t* smallest)
{
    if ((largest == nullptr && smallest == nullptr) || record.GetSize() == 0)
        return;
    const auto [lo, hi] = std::minmax_element(record.begin(), record.end());
    // The cast drops the fraction towards zero: a sample of 0.5 gives 16383.5 and is reported as
    // 16383.
    if (largest != nullptr)
        *largest = static_cast<std::int32_t>(*hi * kAdcFullScale);
    if (smallest != nullptr)
        *smallest = static_cast<std::int32_t>(*lo * kAdcFullScale);
}

double AdcMeter::ToneAmplitude(const Numa::VecReal32& record, double start, double count)
{
    // The window is in fractions of the band: start 0.25 with count 0.5 searches its middle half.
    float peak = 0.0f;
    estimator_->EstimateReal(peak, record, static_cast<float>(start), static_cast<float>(count));
    return static_cast<double>(peak);
}

double AdcMeter::AmplitudeToDBm(double a)
{
    // Peak to RMS for a sine, then power as V²/R: a = 1.0 gives 0.7071 V, 0.01 W and so 10 dBm.
    const double v = a / std::sqrt(2.0);
    return Numa::UnitConversion::Watt2dBm(v * v / 50.0);
}

double AdcMeter::TonePower(const Numa::VecReal32& record, double start, double count)
{
    return AmplitudeToDBm(ToneAmplitude(record, start, count));
}

}  // namespace KVX_API::calkit
