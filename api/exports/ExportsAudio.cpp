// Audio exports: start, stop and settings of the audio consumer and its demodulation
// engine, and the audio they deliver.
#include "api/exports/ExportSupport.hpp"
#include "api/connection/AudioService.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f on the connection's audio after the connection check.
template <class F> ReturnStatus withAudio(F&& f) noexcept
{
    // f gets the connection object, the audio service and its consumer together, since some
    // exports need only one of them and AUDIO_Start needs two. All three references are meant for
    // the length of the call, while the hold lasts.
    return withConnection([&](cDataManager& d) -> int {
        AudioService* audio = d.Audio();
        // The service is tested before Consumer() is called on it. Either one missing answers
        // errorFailed, not 101, because the connection itself has passed its check by then.
        if (audio == nullptr || audio->Consumer() == nullptr)
            return errorFailed;
        return f(d, *audio, *audio->Consumer());
    });
}

}  // namespace

KVX_EXPORT ReturnStatus AUDIO_Start(void)
{
    return withAudio([](cDataManager& d, AudioService& audio, AudioConsumer&) {
        // The tuning is set before the service starts, and the status returned is that of Start
        // alone.
        d.SetAudioTuning();
        return audio.Start();
    });
}
KVX_SECOND_NAME(ReturnStatus, AUDIO_StartAudio, AUDIO_Start, (void));

KVX_EXPORT ReturnStatus AUDIO_Stop(void)
{
    return withAudio([](cDataManager&, AudioService& audio, AudioConsumer&) {
        // Stop hands back no status here, so the caller sees 0 unless the connection check fails,
        // the audio is missing or an exception is caught.
        audio.Stop();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, AUDIO_StopAudio, AUDIO_Stop, (void));

KVX_EXPORT ReturnStatus AUDIO_Running(bool* running)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) -> int {
        if (running == nullptr)
            return errorParameter;
        *running = c.Running();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, AUDIO_GetEnable, AUDIO_Running, (bool* running));

KVX_EXPORT ReturnStatus AUDIO_GetData(int16_t* data, uint16_t inSize, uint16_t* outSize)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) -> int {
        // A null buffer is accepted only with size 0: data null and inSize 0 gives *outSize = 0
        // and status 0 without calling GetData, while data null and inSize 256 answers 302 and
        // leaves *outSize as it was.
        if (outSize == nullptr || (data == nullptr && inSize > 0))
            return errorParameter;
        *outSize = inSize > 0 ? c.GetData(data, inSize) : 0;
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_RegisterDataCallback(AUDIO_DataCallback callback)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) {
        // A callback that itself calls an export from another thread during a disconnect gets 101
        // at once instead of waiting, so the disconnect can finish.
        c.SetDataCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_RegisterDebugCallback(AUDIO_DebugCallback callback)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) {
        c.SetDebugCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_SetMode(uint32_t mode)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) {
        // The answer is 0 whatever the mode; what the consumer makes of the value is not reported,
        // and AUDIO_GetMode reads it back from the same consumer.
        c.SetMode(mode);
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_GetMode(uint32_t* mode)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) -> int {
        if (mode == nullptr)
            return errorParameter;
        *mode = c.GetMode();
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_SetVolume(float volume)
{
    return withAudio([&](cDataManager&, AudioService& audio, AudioConsumer&) {
        // Volume belongs to the demodulation engine, whereas mute and mode go to the consumer.
        audio.Engine().SetVolume(volume);
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_GetVolume(float* volume)
{
    return withAudio([&](cDataManager&, AudioService& audio, AudioConsumer&) -> int {
        if (volume == nullptr)
            return errorParameter;
        *volume = audio.Engine().GetVolume();
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_SetMute(bool mute)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) {
        c.SetMute(mute);
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_GetMute(bool* mute)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) -> int {
        if (mute == nullptr)
            return errorParameter;
        *mute = c.GetMute();
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUDIO_SetFrequencyOffset(double offsetHz)
{
    // Here the consumer's own result becomes the status, unlike the mode, mute and volume setters,
    // which answer 0 once the call is made.
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) { return c.SetFrequencyOffset(offsetHz); });
}

KVX_EXPORT ReturnStatus AUDIO_GetFrequencyOffset(double* offsetHz)
{
    return withAudio([&](cDataManager&, AudioService&, AudioConsumer& c) -> int {
        if (offsetHz == nullptr)
            return errorParameter;
        *offsetHz = c.GetFrequencyOffset();
        return 0;
    });
}
