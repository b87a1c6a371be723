#pragma once
// The connection's audio: the demodulation engine (made at initialisation, kept for the
// life of the connection) and the audio consumer in its slot. The connection object owns
// one and forwards the audio steps to it: the tuning hand-over before a start and on every
// change of bandwidth or centre frequency, start and stop, and the bandwidth for the engine.
#include <memory>

#include "consumers/audio/AudioConsumer.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "api/frames/IConsumer.hpp"

namespace KVX_API {

class SimulatedFeed;

class AudioService {
public:
    AudioService();
    // The connection object stops audio (Stop) before its consumers go away.
    ~AudioService() = default;
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // The consumer for the connection object's audio slot (made once).
    std::unique_ptr<IConsumer> MakeConsumer(ConsumerContext* context,
                                            AudioSinkFactory sinks = DefaultAudioSinkFactory());
    AudioConsumer* Consumer() const { return consumer_; }
    // In simulation the running consumer listens to the simulated instrument's feed.
    void SetFeed(SimulatedFeed* feed) { feed_ = feed; }
    AudioProcessing& Engine() { return *engine_; }

    // IQ bandwidth, digital IF, ADC rate and centre frequency for the consumer.
    void SetTuning(double iqBandwidth, double digitalIF, double sampleRate, double centerFreq);
    // The engine keeps the IQ bandwidth.
    void SetBandwidth(double iqBandwidth);
    // 0, or errorFailed when a worker thread cannot be started.
    int Start();
    void Stop();
    bool Running() const;

private:
    std::unique_ptr<AudioProcessing> engine_;
    AudioConsumer* consumer_ = nullptr;
    SimulatedFeed* feed_ = nullptr;
};

}  // namespace KVX_API
