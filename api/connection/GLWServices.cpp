/*
 * Runs the GLW side of a connection: it starts and stops the consumer, sets which results are
 * wanted and hands out finished frame buffers. SetupBeforeRun gives the processing its flatness,
 * made from the sample scaling and the channel correction, and the consumer the same scaling.
 * Readers then wait in WaitForDataReady and fetch with CopyFrameBuffer. m_ guards the two flags,
 * the replay gain and the buffer copy, and is not held during calls into cDataManager.
 */
#include "api/connection/GLWServices.hpp"

#include <chrono>
#include <cmath>

#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/cDataManager.hpp"
#include "api/frames/SimulatedFeed.hpp"
#include "consumers/glw/GLWConsumer.hpp"
#include "api/usb/cUSBController.hpp"
#include "platform/poll.hpp"

namespace KVX_API {

GLWServices::GLWServices(cDataManager& dm, GLWConsumer* consumer) : dm_(dm), consumer_(consumer) {}

// The consumer was started with a pointer to processing_, so it is stopped before the members go.
GLWServices::~GLWServices() { StopConsumer(); }

Status GLWServices::SetGLWEnabled(bool enable)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetGLWEnabled(%d)", enable ? 1 : 0);
    // Without a consumer, switching on also answers 0; GetGLWEnabled tells whether one runs.
    if (consumer_ == nullptr)
        return 0;
    if (!enable) {
        StopConsumer();
        return 0;
    }
    const Status st = consumer_->Start(&processing_);
    // A simulated instrument streams its tone through the shared feed.
    if (st == 0)
        if (SimulatedFeed* feed = dm_.SimulationFeed())
            feed->Register(consumer_);
    return st;
}

Status GLWServices::GetGLWEnabled(bool* enabled)
{
    const bool on = consumer_ != nullptr && consumer_->IsActive();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetGLWEnabled()=%d", on ? 1 : 0);
    if (enabled != nullptr)
        *enabled = on;
    return 0;
}

void GLWServices::StopConsumer()
{
    if (consumer_ == nullptr)
        return;
    // Out of the feed first, so no frame is handed to a consumer that is stopping.
    if (SimulatedFeed* feed = dm_.SimulationFeed())
        feed->Unregister(consumer_);
    consumer_->Stop();
}

Status GLWServices::ConfigureGLw(bool spectrum, bool spectrogram)
{
    if (spectrum || spectrogram) {
        // The tuning suits GLW processing (in replay the file's digital IF).
        double cf = 0.0;
        dm_.GetCenterFreq(&cf);
        const bool replay = dm_.Streaming().sourceKind == StreamingParameters::kReplayFile;
        dm_.SetCenterFreq(cf, false, replay ? dm_.DigitalIFOfReplay() : -1.0);
    }
    processing_.Configure(spectrum, spectrogram);
    std::lock_guard lock(m_);
    spectrum_ = spectrum;
    spectrogram_ = spectrogram;
    return 0;
}

bool GLWServices::Configured() const
{
    std::lock_guard lock(m_);
    return spectrum_ || spectrogram_;
}

void GLWServices::ClearFlags()
{
    std::lock_guard lock(m_);
    spectrum_ = false;
    spectrogram_ = false;
}

void GLWServices::SetFcenter(double ifHz)
{
    // A NaN, infinite, zero or negative value is ignored and the earlier setting stays.
    if (std::isfinite(ifHz) && ifHz > 0.0)
        processing_.SetFcenter(ifHz);
}

Numa::VecReal64 GLWServices::TracePowerRatios(bool setGrid)
{
    std::int32_t count = 0;
    double first = 0.0, last = 0.0, step = 0.0;
    processing_.GetFreqSettings(count, first, last, step);
    // A negative count becomes 0 before the cast, which would otherwise make it a huge size. The
    // ones mean no correction and are the answer when the correction is absent, off, failed or of
    // another length.
    const std::size_t points = static_cast<std::size_t>(std::max(count, 0));
    Numa::VecReal64 ones(points, 1.0);
    CalibrationBase* cal = dm_.GetCalibration();
    ChannelCorrectionBase* cc = cal != nullptr ? cal->GetActiveChannelCorrection() : nullptr;
    if (cc == nullptr || !cc->IsCorrectionEnabled())
        return ones;
    if (setGrid) {
        cal->GetGainStateForTraceCorrection();
        double offset = 0.0;
        bool lfPath = false;
        if (cHW* hw = dm_.GetHW()) {
            if (const CenterFreqSettings* s = hw->GetCurrentFreqSettings()) {
                offset = s->CenterFreqOffset;
                lfPath = s->LFPath != 0;
            }
        }
        const double lo = first + offset;
        const double hi = last + offset;
        // Frequencies are given relative to the centre: 90 to 110 with no offset starts at -10. On
        // the LF path the centre is 0, so the same trace starts at 90.
        const double centre = lfPath ? 0.0 : (lo + hi) / 2.0;
        cc->SetTraceFrequencies(lo - centre, step, static_cast<std::uint32_t>(points));
    }
    Numa::VecReal64 powerRatios;
    if (cc->GetTraceCorrection(powerRatios) != 0 || powerRatios.GetSize() != points)
        return ones;
    return powerRatios;
}

void GLWServices::SetupBeforeRun(double sampleGainScaling)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetupGLwBeforeRun");
    // The grid is set anew here from the present frequency settings; IsFrameBufferAvailable later
    // reuses it by passing false.
    processing_.UpdateSignalPathGainFlatness(sampleGainScaling, TracePowerRatios(true));
    if (consumer_ != nullptr)
        consumer_->SetProcessingScaling(sampleGainScaling);
}

void GLWServices::AfterRunPreparation()
{
    if (consumer_ != nullptr)
        consumer_->Reset(false);
}

bool GLWServices::CopyFrameBuffer(Numa::GLwProcessing::FrameBuffer& out, const float* const** traces)
{
    std::lock_guard lock(m_);
    if (!processing_.GetFrameBuffer(buffer_))
        return false;
    // Kept in a member so that the pointer handed out stays good after the return; the next
    // successful call overwrites what it points to.
    traces_ = buffer_.traces;
    out = buffer_;
    if (traces != nullptr)
        *traces = traces_.data();
    return true;
}

Status GLWServices::IsFrameBufferAvailable(bool* available)
{
    if (dm_.Streaming().sourceKind == StreamingParameters::kReplayFile) {
        // A replayed file's gain may change: the flatness is rebuilt with it.
        const double gain = dm_.Path().Scaling();
        bool changed = false;
        {
            std::lock_guard lock(m_);
            // Only the comparison is locked; the rebuild runs after the release, so m_ is not held
            // while other objects are called.
            if (gain != replayGain_) {
                replayGain_ = gain;
                changed = true;
            }
        }
        if (changed) {
            processing_.UpdateSignalPathGainFlatness(gain, TracePowerRatios(false));
            if (consumer_ != nullptr)
                consumer_->SetProcessingScaling(gain);
        }
    }
    const bool on = processing_.IsFrameBufferAvailable();
    if (available != nullptr)
        *available = on;
    return 0;
}

Status GLWServices::WaitForDataReady(int timeoutMs, bool* ready)
{
    bool isReady = false;
    Status status = 0;
    // No pass can come: the caller learns why at once rather than after its time-out.
    const bool made = processing_.IsFrameBufferAvailable();
    // The consumer is tested before the configuration, so an inactive one gives
    // errorConsumerNotActive even when nothing is configured. A buffer already made skips both
    // tests.
    if (!made && (consumer_ == nullptr || !consumer_->IsActive()))
        status = errorConsumerNotActive;
    else if (!made && !Configured())
        status = errorMeasurementNotEnabled;
    if (status != 0) {
        if (ready != nullptr)
            *ready = false;
        return status;
    }
    kvx::platform::pollUntil(
        [&] {
            isReady = consumer_ != nullptr && consumer_->Processing() != nullptr &&
                consumer_->Processing()->IsFrameBufferAvailable();
            status = consumer_ != nullptr ? consumer_->GetStatus() : 0;
            // Ends on a buffer, an error or a disconnect. A time-out leaves status 0 with ready
            // false, so a caller has to test both.
            return isReady || status != 0 || dm_.IsDisconnecting();
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::microseconds(100));
    // An error (the instrument lost) is never ready, whatever was made before it.
    if (ready != nullptr)
        *ready = isReady && status == 0;
    return status;
}

}  // namespace KVX_API
