/*
 * Joins the demodulation engine to the audio consumer and, when a feed is set, to the simulated
 * frames. MakeConsumer has to run first: until then tuning is dropped, Start answers errorFailed
 * and Stop does nothing.
 */
#include "api/connection/AudioService.hpp"

#include "api/frames/SimulatedFeed.hpp"

namespace KVX_API {

AudioService::AudioService() : engine_(std::make_unique<AudioProcessing>()) {}

std::unique_ptr<IConsumer> AudioService::MakeConsumer(ConsumerContext* context, AudioSinkFactory sinks)
{
    auto consumer = std::make_unique<AudioConsumer>(context, std::move(sinks));
    // The caller owns the consumer; this plain pointer is good only while the caller keeps it.
    consumer_ = consumer.get();
    return consumer;
}

void AudioService::SetTuning(double iqBandwidth, double digitalIF, double sampleRate, double centerFreq)
{
    if (consumer_ != nullptr)
        consumer_->SetTuning(iqBandwidth, digitalIF, sampleRate, centerFreq);
}

void AudioService::SetBandwidth(double iqBandwidth) { engine_->SetBandwidth(iqBandwidth); }

int AudioService::Start()
{
    if (consumer_ == nullptr)
        return errorFailed;
    const int st = consumer_->Start(engine_.get());
    // A failed start leaves the consumer out of the feed.
    if (st == 0 && feed_ != nullptr)
        feed_->Register(consumer_);
    return st;
}

void AudioService::Stop()
{
    if (consumer_ == nullptr)
        return;
    // The feed hands over no frame once this returns.
    if (feed_ != nullptr)
        feed_->Unregister(consumer_);
    consumer_->Stop();
}

bool AudioService::Running() const { return consumer_ != nullptr && consumer_->Running(); }

}  // namespace KVX_API
