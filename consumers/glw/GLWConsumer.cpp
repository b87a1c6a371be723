#include "consumers/glw/GLWConsumer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>

#include "numa/FFT.hpp"
#include "numa/GLwProcessing.hpp"
#include "platform/thread_priority.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr double kSampleScale = 3.051851e-5;  // 1 / 32767
constexpr auto kIdleWait = std::chrono::milliseconds(20);
constexpr std::int64_t kFrameLen = static_cast<std::int64_t>(kFrameSamples);

class LibraryPasses : public GLwPassProcessing {
public:
    explicit LibraryPasses(Numa::GLwProcessing* p) : p_(p) {}
    void PassSettings(std::int32_t& passSamples, double& simulatedInterval) override
    {
        std::int32_t fftLength = 0, fftStep = 0, width = 0, height = 0, spectra = 0;
        double binSpacing = 0.0, rbw = 0.0;
        float coverage = 0.0f;
        bool spectrum = false, sogram = false;
        p_->GetSettings(passSamples, fftLength, fftStep, binSpacing, simulatedInterval, coverage, rbw, width, height,
                        spectra, spectrum, sogram);
        // Lines of an interval cover every sample: a pass then takes its whole interval.
        // One line a pass is made of the pass's own spectra.
        if (sogram && LineIntervalSet())
            passSamples = std::numeric_limits<std::int32_t>::max();
    }
    double DynamicInterval() override { return p_->GetDynamicFFtInterval(); }
    void Apply(const float* samples, std::int64_t count, std::uint64_t timestamp, bool trigger, double backlogSeconds,
               std::uint32_t status) override
    {
        p_->Apply(samples, count, timestamp, trigger, backlogSeconds, status);
    }

private:
    bool LineIntervalSet() const
    {
        std::int32_t points = 0, count = 0;
        double spacing = 0.0, interval = 0.0, firstOffset = 0.0;
        std::uint32_t type = 0;
        bool on = false;
        p_->GetSogramSettings(points, count, spacing, interval, firstOffset, type, on);
        return interval > 0.0;
    }

    Numa::GLwProcessing* p_;
};

}  // namespace

GLWConsumer::GLWConsumer(ConsumerContext* context, bool simulated)
    : GLWConsumer(context, simulated, kSampleRingCapacity, kFooterRingCapacity)
{}

GLWConsumer::GLWConsumer(ConsumerContext* context, bool simulated, std::int64_t sampleCapacity,
                         std::int64_t footerCapacity)
    : Consumer(context),
      sampleCapacity_(sampleCapacity),
      footerCapacity_(footerCapacity),
      simulated_(simulated),
      realTimeProcess_(kvx::platform::processIsRealTime())
{
    if (context != nullptr && context->allocateBuffersAtConstruction.load())
        AllocateRings();
}

GLWConsumer::~GLWConsumer()
{
    Stop();
    if (worker_.joinable())
        worker_.join();
}

bool GLWConsumer::AllocateRings()
{
    std::lock_guard lock(ringMutex_);
    if (sampleRing_ && footerRing_)
        return true;
    sampleRing_ = std::make_unique<CircularBuffer<std::int16_t>>(sampleCapacity_);
    footerRing_ = std::make_unique<CircularBuffer<DataFrameFooter>>(footerCapacity_);
    if (sampleRing_->Valid() && footerRing_->Valid())
        return true;
    sampleRing_.reset();
    footerRing_.reset();
    return false;
}

int GLWConsumer::Start(Numa::GLwProcessing* p)
{
    if (running_.load())
        return 0;
    if (p == nullptr)
        return errorFailed;
    adapter_ = std::make_unique<LibraryPasses>(p);
    library_.store(p);
    return Start(adapter_.get());
}

int GLWConsumer::Start(GLwPassProcessing* p)
{
    if (running_.load())
        return 0;
    if (p == nullptr)
        return errorFailed;
    // A worker that has ended is joined before another starts.
    if (worker_.joinable())
        worker_.join();
    if (!AllocateRings()) {
        KVX_LOG(LOG_ERROR, "ERROR: GLWConsumer::Start - no memory for the sample rings");
        return errorBufferAllocFailed;
    }
    Reset(false);
    if (GetFramesRequired() != 2)
        SetFramesRequired(2);
    processing_.store(p);
    stop_.store(false);
    try {
        LaunchWorker();
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ERROR: GLWConsumer::Start - the worker could not be started: %s", e.what());
        return errorFailed;
    }
    running_.store(true);
    if (context_ != nullptr)
        context_->glwRunning.store(true);
    return 0;
}

void GLWConsumer::LaunchWorker()
{
    worker_ = std::thread([this] { WorkerLoop(); });
}

bool GLWConsumer::Stop()
{
    if (!running_.exchange(false))
        return false;
    if (context_ != nullptr)
        context_->glwRunning.store(false);
    {
        std::lock_guard lock(ringMutex_);
        stop_.store(true);
    }
    ringChanged_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    return true;
}

std::int64_t GLWConsumer::SamplesHeld()
{
    std::lock_guard lock(ringMutex_);
    return sampleRing_ ? sampleRing_->Used() : 0;
}

void GLWConsumer::CopyFrame(const std::uint8_t* frame)
{
    if (!running_.load() || !ValidateFrameHeader(frame))
        return;
    std::unique_lock lock(ringMutex_);
    if (!sampleRing_ || !footerRing_)
        return;
    const std::uint32_t mode = context_ != nullptr ? context_->deliveryMode.load() : ConsumerContext::kLive;
    if (mode == ConsumerContext::kReplayPasses || mode == ConsumerContext::kReplayClientPaced) {
        // A paced replay waits for the worker to make room: up to 500 ms a frame between
        // records, up to 30 s at the client's pace, where no frame may be lost to a slow pass.
        const int steps = mode == ConsumerContext::kReplayClientPaced ? 3000 : 50;
        for (int i = 0; i < steps && sampleRing_->Free() < kFrameLen && running_.load() &&
             !(context_ != nullptr && context_->cancelWait.load());
             ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
            if (!sampleRing_ || !footerRing_)
                return;
        }
    }
    if (sampleRing_->Free() >= kFrameLen && footerRing_->Free() >= 1) {
        sampleRing_->WriteSamples(frame);
        footerRing_->Write(FooterOf(frame), 1);
        const bool wake = wantSamples_ > 0 && sampleRing_->Used() >= wantSamples_;
        lock.unlock();
        if (wake)
            ringChanged_.notify_all();
        return;
    }
    // Full: the frame is lost and the worker starts over from empty rings.
    bufferFull_.store(true);
    lock.unlock();
    ringChanged_.notify_all();
    {
        std::lock_guard base(mutex_);
        recordComplete_.notify_all();
    }
}

void GLWConsumer::Reset(bool /*force*/)
{
    {
        std::lock_guard lock(ringMutex_);
        if (sampleRing_)
            sampleRing_->Clear();
        if (footerRing_)
            footerRing_->Clear();
        restart_ = true;
    }
    bufferFull_.store(false);
    ringChanged_.notify_all();
}

double GLWConsumer::GainOf(const DataFrameFooter& frame, double processingScaling) const
{
    return context_ != nullptr ? context_->frameScales.GainOf(frame.frameDescriptor, processingScaling) : 1.0;
}

void GLWConsumer::WorkerLoop()
{
    // The worker has to keep up with the instrument's stream: it never stops for seconds to
    // measure the transform plan of a new length.
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(realTimeProcess_));
    Numa::FFT::SetBackgroundMeasuring(true);
    std::vector<std::byte> passBuffer;
    while (!stop_.load()) {
        try {
            if (!RunPass(passBuffer)) {
                std::unique_lock lock(ringMutex_);
                ringChanged_.wait_for(lock, kIdleWait, [this] { return stop_.load(); });
            }
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "ERROR: GLWConsumer pass failed: %s", e.what());
            std::this_thread::sleep_for(kIdleWait);
        }
    }
}

bool GLWConsumer::RunPass(std::vector<std::byte>& passBuffer)
{
    GLwPassProcessing* proc = processing_.load();
    if (proc == nullptr)
        return false;
    if (bufferFull_.load()) {
        std::lock_guard lock(ringMutex_);
        sampleRing_->Clear();
        footerRing_->Clear();
        restart_ = true;
        bufferFull_.store(false);
    }

    std::int32_t passSamples = 0;
    double simulatedInterval = 0.0;
    proc->PassSettings(passSamples, simulatedInterval);
    // A pass is at most half the ring: the other half takes the frames that arrive while the
    // worker wakes and copies its pass. A pass as long as the ring would leave it one frame's
    // time, and on a slow host every pass would be lost to the overflow that clears the ring.
    const std::int64_t ringPass = (sampleCapacity_ - (kFrameLen + 1)) / 2;
    const double ringTime = static_cast<double>(ringPass) / kAdcSampleRate;
    double interval = simulated_ ? simulatedInterval : proc->DynamicInterval();
    if (!std::isfinite(interval) || interval <= 0.0)
        interval = ringTime;
    interval = std::min(ringTime, interval);

    const std::uint32_t mode = context_ != nullptr ? context_->deliveryMode.load() : ConsumerContext::kLive;
    // Records of a replay in passes are one pass long. Other paces deliver to any demand, and
    // a new demand would empty the rings: lines would lose the samples held.
    if (mode == ConsumerContext::kReplayPasses) {
        const auto frames = static_cast<int>(std::ceil(kAdcSampleRate * interval / kFrameLen));
        if (frames != GetFramesRequired())
            SetFramesRequired(frames);  // resets the rings
    }

    auto n = std::min(ringPass, static_cast<std::int64_t>(kAdcSampleRate * interval));
    // What the processing gets: never more than the pass, the samples held or the buffer.
    std::int64_t take = std::min<std::int64_t>({passSamples, n, kPassBufferSamples});
    if (n < 1 || take < 1)
        return false;

    std::uint64_t timestamp = 0;
    std::uint32_t status = 0;
    std::int64_t held = 0;
    {
        std::unique_lock lock(ringMutex_);
        if (!sampleRing_)
            return false;
        if (sampleRing_->Used() < n) {
            // Sleep until the producer has added enough (or a reset or the stop).
            wantSamples_ = n;
            ringChanged_.wait_for(lock, kIdleWait, [&] {
                return stop_.load() || bufferFull_.load() || !sampleRing_ || sampleRing_->Used() >= n;
            });
            wantSamples_ = 0;
            return true;  // settings are read afresh
        }
        if (restart_) {
            if (!footerRing_->Read(&held_, 1))
                return false;
            sampleOffset_.store(0);
            restart_ = false;
        }
        const std::uint64_t offset = sampleOffset_.load();
        const double scaling = processingScaling_.load();
        gainRuns_.clear();
        gainRuns_.push_back({0, GainOf(held_, scaling)});
        // A pass starting on a frame's first sample holds that frame's beginning.
        if (offset == 0)
            status |= held_.status;
        timestamp = held_.timeStamp + offset;
        const std::int64_t k = (static_cast<std::int64_t>(offset) + n) / kFrameLen;
        const std::int64_t avail = std::min<std::int64_t>(k, footerRing_->Used());
        bool gap = false;
        for (std::int64_t j = 1; j <= avail; ++j) {
            DataFrameFooter f {};
            footerRing_->Read(&f, 1);
            const std::int64_t start = j * kFrameLen - static_cast<std::int64_t>(offset);
            // A frame that does not follow on in time (frames lost, a replay's loop) starts
            // another stretch: the pass ends before it, so every spectrum keeps its own stamp.
            if (f.timeStamp != held_.timeStamp + kFrameSamples) {
                held_ = f;
                n = start;
                take = std::min(take, n);
                gap = true;
                break;
            }
            if (start < n)
                status |= f.status;
            if (start < take) {
                if (const double g = GainOf(f, scaling); g != gainRuns_.back().gain)
                    gainRuns_.push_back({start, g});
            }
            held_ = f;
        }
        const std::uint64_t nextOffset = gap ? 0 : (offset + static_cast<std::uint64_t>(n)) % kFrameSamples;
        // The frame the next pass starts in has not come yet: it is read then.
        if (!gap && avail < k)
            restart_ = true;
        sampleOffset_.store(nextOffset);
        if (static_cast<std::size_t>(take) * sizeof(float) > passBuffer.size()) {
            try {
                passBuffer.resize(static_cast<std::size_t>(take) * sizeof(float));
            } catch (const std::bad_alloc&) {
                KVX_LOG(LOG_ERROR, "ERROR: GLWConsumer - no memory for a pass of %lld samples",
                        static_cast<long long>(take));
                sampleRing_->Skip(n);
                return true;
            }
        }
        // Samples land in the buffer's front as int16 and are widened in place below.
        sampleRing_->Read(reinterpret_cast<std::int16_t*>(passBuffer.data()), take);
        if (n > take)
            sampleRing_->Skip(n - take);
        held = sampleRing_->Used();
    }

    // Widen from the back so no sample is overwritten before it is read; each run of
    // frames of one gain with its own factor.
    std::byte* base = passBuffer.data();
    std::int64_t end = take;
    for (auto run = gainRuns_.rbegin(); run != gainRuns_.rend(); ++run) {
        const auto scale = static_cast<float>(kSampleScale * run->gain);
        for (std::int64_t i = end - 1; i >= run->first; --i) {
            std::int16_t v;
            std::memcpy(&v, base + i * 2, sizeof v);
            const float f = static_cast<float>(v) * scale;
            std::memcpy(base + i * 4, &f, sizeof f);
        }
        end = run->first;
    }
    proc->Apply(reinterpret_cast<const float*>(base), take, timestamp, (status & kTriggerBit) != 0,
                static_cast<double>(held) / kAdcSampleRate, status);
    if (mode == ConsumerContext::kReplayPasses)
        SignalReady();
    return true;
}

}  // namespace KVX_API
