#include "consumers/audio/AudioConsumer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "toolbelt/Log.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "api/frames/DataFrame.hpp"
#include "platform/settings.hpp"
#include "platform/thread_priority.hpp"

namespace KVX_API {

namespace {
constexpr auto kWorkerWait = std::chrono::milliseconds(1000);
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// Once the input worker has read this far into the ring, it moves the samples left after a
// block (at most kRewindMost) to the front; the pages it writes stay within kTouchedSpan.
constexpr std::int64_t kRewindFrom = 2 * std::int64_t(AudioProcessing::kBlockLength);
constexpr std::int64_t kRewindMost = AudioProcessing::kBlockLength / 2;
constexpr std::int64_t kTouchedSpan = kRewindFrom + 2 * std::int64_t(AudioProcessing::kBlockLength);
// Pages beyond this (the 58 ms of 800 frames) are given back once a backlog that took them
// has drained: a worker running a little behind keeps its pages rather than fault them in
// again and again.
constexpr std::int64_t kKeptSpan = 800 * std::int64_t(kFrameSamples);

// The mirror is used when the settings value AudioSharedmem reads as a non-zero number.
bool MirrorRequested()
{
    const auto text = kvx::platform::registryGet("SOFTWARE\\Corvane\\KVX", "AudioSharedmem");
    if (!text || text->empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && text->front() != '-' && (value & 0xFFFFFFFFull) != 0;
}
}  // namespace

AudioConsumer::AudioConsumer(ConsumerContext* context, AudioSinkFactory sinks)
    : Consumer(context),
      workerPriority_(static_cast<int>(kvx::platform::streamingWorkerPriority(kvx::platform::processIsRealTime()))),
      output_(std::make_unique<AudioOutput>(std::move(sinks)))
{
    framesRequired_ = 0;
    if (context != nullptr && context->allocateBuffersAtConstruction.load())
        AllocateBuffers();
}

AudioConsumer::~AudioConsumer() { Stop(); }

bool AudioConsumer::AllocateBuffers()
{
    std::lock_guard lock(inputLock_);
    try {
        if (!inputRing_) {
            auto ring = std::make_unique<CircularBuffer<std::int16_t>>(kInputRingCapacity);
            if (!ring->Valid())
                return false;
            // The pages the ring works in are paid now, not by the producer's first frames.
            inputBlock_.assign(AudioProcessing::kBlockLength, 0);
            for (std::int64_t n = 0; n < kTouchedSpan; n += AudioProcessing::kBlockLength)
                ring->Write(inputBlock_.data(), AudioProcessing::kBlockLength);
            ring->Clear();
            inputRing_ = std::move(ring);
        }
        inputBlock_.resize(AudioProcessing::kBlockLength);
        outputBlock_.resize(AudioProcessing::kOutputPerBlock);
        // A mark at most per frame the ring holds: no allocation while frames come.
        scaleMarks_.reserve(kRingFrames + 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int AudioConsumer::Start(AudioProcessing* engine)
{
    std::lock_guard control(controlLock_);
    {
        std::lock_guard state(stateLock_);
        if (running_)
            return 0;
    }
    if (engine == nullptr || !AllocateBuffers()) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioConsumer::Start: %s", engine == nullptr ? "no engine" : "out of memory");
        return errorFailed;
    }
    engine_ = engine;
    double digitalIF = 0.0;
    {
        std::lock_guard in(inputLock_);
        inputRing_->Clear();
        copies_ = 0;  // the input thread takes every frame from here on
        restarts_ = 0;
        lastFrameCounter_ = 0;
        haveCounter_ = false;
        descriptor_ = -1;
        tuning_ = {};
        factor_ = 1.0f;
        reference_ = 0.0;
        haveWritten_ = false;
        broken_ = false;
        scaleMarks_.clear();
        written_ = 0;
        dropped_ = 0;
        framesReceived_ = 0;
        framesLost_ = 0;
        // The frames to come carry the descriptor of the settings now.
        if (context_ != nullptr)
            FollowDescriptor(context_->frameDescriptor.load());
        digitalIF = tuning_.known ? tuning_.digitalIF : digitalIF_.load();
    }
    // The engine is built before any frame is taken, so that no frame waits for it; the
    // input worker builds it again only for another IF, mode or offset. The build runs on
    // a thread of its own, as the workers' later builds do: its large buffers then come from
    // a heap of the threads, which gives them back to the system when they are freed, not
    // from the process heap, which keeps them.
    std::uint32_t blockLength = 0;
    try {
        std::thread([&] {
            std::uint32_t perBlock = 0;
            blockLength = engine->Configure(static_cast<int>(mode_.load()), iqBandwidth_.load(), sampleRate_.load(),
                                            frequencyOffset_.load() + digitalIF, &perBlock);
        }).join();
    } catch (const std::system_error& e) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioConsumer::Start: a worker thread cannot be started: %s", e.what());
        return errorFailed;
    }
    if (blockLength == 0) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioConsumer::Start: the demodulation cannot be built");
        return errorFailed;
    }
    {
        std::lock_guard state(stateLock_);
        running_ = true;
    }
    if (framesRequired_.load() != kFramesRequired) {
        Reset(true);
        framesRequired_ = kFramesRequired;
    }
    output_->CloseMirror();
    if (MirrorRequested())
        output_->OpenMirror();
    output_->OpenDevice();

    workersRun_ = true;
    outputExited_ = false;
    try {
        inputThread_ = LaunchWorker([this] { InputThread(); });
        outputThread_ = LaunchWorker([this] {
            OutputThread();
            outputExited_ = true;
        });
        statusThread_ = LaunchWorker([this] { StatusThread(); });
    } catch (const std::system_error& e) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioConsumer::Start: a worker thread cannot be started: %s", e.what());
        outputExited_ = !outputThread_.joinable();
        JoinWorkers();
        {
            std::lock_guard state(stateLock_);
            running_ = false;
        }
        engine->Stop();
        output_->CloseMirror();
        return errorFailed;
    }
    ++threadStarts_;
    return 0;
}

std::thread AudioConsumer::LaunchWorker(std::function<void()> body) { return std::thread(std::move(body)); }

void AudioConsumer::Stop()
{
    std::lock_guard control(controlLock_);
    {
        std::lock_guard state(stateLock_);
        if (!running_)
            return;
        running_ = false;
    }
    JoinWorkers();
    if (AudioProcessing* engine = engine_.load())
        engine->Stop();
    output_->CloseMirror();
}

void AudioConsumer::JoinWorkers()
{
    workersRun_ = false;
    {
        std::lock_guard in(inputLock_);
    }
    copyEvent_.notify_all();
    {
        std::lock_guard status(statusLock_);
    }
    statusWake_.notify_all();
    // The output thread may be waiting in the engine for a block that will not come.
    AudioProcessing* engine = engine_.load();
    while (outputThread_.joinable() && !outputExited_.load()) {
        if (engine != nullptr)
            engine->Interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread* t : {&inputThread_, &outputThread_, &statusThread_})
        if (t->joinable())
            t->join();
}

bool AudioConsumer::Running()
{
    std::lock_guard state(stateLock_);
    return running_;
}

bool AudioConsumer::IsActive() { return Running(); }

std::int64_t AudioConsumer::InputSamples()
{
    std::lock_guard in(inputLock_);
    return inputRing_ ? inputRing_->Used() : 0;
}

int AudioConsumer::SetFrequencyOffset(double hz)
{
    if (!(std::fabs(hz) <= kMaxFrequencyOffset))
        return errorParameter;
    frequencyOffset_ = hz;
    return 0;
}

void AudioConsumer::SetTuning(double iqBandwidth, double digitalIF, double sampleRate, double centerFreq)
{
    iqBandwidth_ = iqBandwidth;
    digitalIF_ = digitalIF;
    sampleRate_ = sampleRate;
    centerFreq_ = centerFreq;
}

std::uint64_t AudioConsumer::Restarts()
{
    std::lock_guard in(inputLock_);
    return restarts_;
}

void AudioConsumer::CopyFrame(const std::uint8_t* frame)
{
    std::lock_guard state(stateLock_);
    if (!running_ || frame == nullptr)
        return;
    {
        std::lock_guard in(inputLock_);
        if (!inputRing_)
            return;
        DataFrameFooter footer;
        std::memcpy(&footer, frame + kFooterOffset, sizeof footer);
        // Every frame the audio does not take is counted lost once: the ones missing from
        // the counters here, and the ones a full ring refuses below.
        const std::uint32_t counter = footer.frameId;
        const bool lost = haveCounter_ && counter > std::uint64_t(lastFrameCounter_) + 1;
        if (lost)
            framesLost_ += counter - lastFrameCounter_ - 1;
        lastFrameCounter_ = counter;
        haveCounter_ = true;
        if (inputRing_->Free() < static_cast<std::int64_t>(kFrameSamples)) {
            ++framesLost_;
            broken_ = true;
            return;
        }
        ++framesReceived_;
        FollowDescriptor(footer.frameDescriptor);
        // Tuned elsewhere (a trace's or sweep's step): not the channel's signal.
        if (tuning_.known && tuning_.centre != centerFreq_.load()) {
            broken_ = true;
            return;
        }
        // Sample stamps of 0 throughout are no stamps.
        const bool stamped = footer.timeStamp != 0 || nextStamp_ != kFrameSamples;
        const bool continues = haveWritten_ && !broken_ && !lost && (footer.status & kStatusDiscontinuity) == 0 &&
            (!stamped || footer.timeStamp == nextStamp_) && tuning_.sameAs(writtenTuning_);
        if (!continues) {
            // The old samples end here: what is left of them is not demodulated with the new.
            if (haveWritten_) {
                dropped_ += inputRing_->Used();
                inputRing_->Clear();
                scaleMarks_.clear();
                written_ = 0;
                ++restarts_;
            }
            segmentIF_ = tuning_.known ? tuning_.digitalIF : digitalIF_.load();
        }
        haveWritten_ = true;
        broken_ = false;
        if (tuning_.known)
            writtenTuning_ = tuning_;
        nextStamp_ = footer.timeStamp + kFrameSamples;
        if (scaleMarks_.empty() || scaleMarks_.back().factor != factor_) {
            // Marks the ring no longer holds go first: the ring holds at most kRingFrames frames.
            const std::int64_t oldest = written_ - inputRing_->Used();
            std::size_t stale = 0;
            while (stale + 1 < scaleMarks_.size() && scaleMarks_[stale + 1].position <= oldest)
                ++stale;
            scaleMarks_.erase(scaleMarks_.begin(), scaleMarks_.begin() + static_cast<std::ptrdiff_t>(stale));
            scaleMarks_.push_back({written_, factor_});
        }
        const std::int64_t at = inputRing_->WriteIndex();
        inputRing_->WriteSamples(frame);
        reach_ = inputRing_->WriteIndex() < at ? kInputRingCapacity : std::max(reach_, inputRing_->WriteIndex());
        written_ += static_cast<std::int64_t>(kFrameSamples);
        ++copies_;
    }
    copyEvent_.notify_one();
}

void AudioConsumer::FollowDescriptor(std::uint16_t descriptor)
{
    if (descriptor == descriptor_)
        return;
    descriptor_ = descriptor;
    const FrameScales* scales = context_ != nullptr ? &context_->frameScales : nullptr;
    // A descriptor without a record (the simulated instrument, a replay, a change under way)
    // is taken as the same tuning and gain as the frames before.
    double centre = 0.0, level = 0.0;
    const double digitalIF = scales != nullptr ? scales->DigitalIFOf(descriptor, 0.0) : 0.0;
    tuning_.known = scales != nullptr && digitalIF > 0.0 && scales->SettingsOf(descriptor, &centre, &level);
    tuning_.centre = centre;
    tuning_.digitalIF = digitalIF;
    const double scaling = scales != nullptr ? scales->Of(descriptor, 0.0) : 0.0;
    if (!(scaling > 0.0))
        return;
    if (!(reference_ > 0.0))
        reference_ = scaling;
    factor_ = static_cast<float>(scales->GainOf(descriptor, reference_));
}

bool AudioConsumer::ReadBlock(std::uint32_t length, std::vector<AudioProcessing::InputScale>& scales)
{
    const std::int64_t first = written_ - inputRing_->Used();
    if (!inputRing_->Read(inputBlock_.data(), length))
        return false;
    scales.clear();
    const std::int64_t end = first + static_cast<std::int64_t>(length);
    for (std::size_t k = 0; k < scaleMarks_.size(); ++k) {
        const ScaleMark& m = scaleMarks_[k];
        if (m.position >= end)
            break;
        const bool coversFirst = m.position <= first;
        if (coversFirst && k + 1 < scaleMarks_.size() && scaleMarks_[k + 1].position <= first)
            continue;  // a later mark holds at the block's first sample
        scales.push_back({static_cast<std::uint32_t>(coversFirst ? 0 : m.position - first), m.factor});
    }
    return true;
}

void AudioConsumer::Reset(bool)
{
    std::lock_guard in(inputLock_);
    if (inputRing_) {
        dropped_ += inputRing_->Used();
        inputRing_->Clear();
    }
    scaleMarks_.clear();
    written_ = 0;
    // The next frame does not continue the samples dropped here.
    broken_ = true;
}

std::uint16_t AudioConsumer::GetData(std::int16_t* samples, std::uint16_t requested)
{
    if (samples == nullptr || requested == 0)
        return 0;
    std::lock_guard out(outputLock_);
    return static_cast<std::uint16_t>(outputRing_.pop(samples, requested));
}

void AudioConsumer::InputThread()
{
    kvx::platform::raiseCurrentThreadPriority(static_cast<kvx::platform::ThreadPriority>(workerPriority_));
    AudioProcessing* engine = engine_.load();
    std::uint64_t seen = 0;
    // The first samples after a start are a fresh start too: the engine fills and seeds on them.
    std::uint64_t restartsSeen = ~std::uint64_t {0};
    std::vector<AudioProcessing::InputScale> scales;
    scales.reserve(kRingFrames + 2);
    // The carrier lies the offset away from the digital IF of the samples in the ring.
    const auto configure = [&](double digitalIF) {
        std::uint32_t perBlock = 0;
        return engine->Configure(static_cast<int>(mode_.load()), iqBandwidth_.load(), sampleRate_.load(),
                                 frequencyOffset_.load() + digitalIF, &perBlock);
    };
    while (workersRun_.load()) {
        double digitalIF = 0.0;
        {
            std::unique_lock in(inputLock_);
            copyEvent_.wait_for(in, kWorkerWait, [&] { return copies_ != seen || !workersRun_.load(); });
            if (copies_ == seen)
                continue;
            seen = copies_;
            digitalIF = segmentIF_;
        }
        BeforeInputRead();
        const std::uint32_t blockLength = configure(digitalIF);
        if (blockLength == 0 || blockLength > inputBlock_.size())
            continue;
        while (workersRun_.load()) {
            bool restart = false;
            std::uint32_t gapBlocks = 0;
            {
                std::lock_guard in(inputLock_);
                if (restarts_ != restartsSeen) {
                    restartsSeen = restarts_;
                    restart = true;
                    digitalIF = segmentIF_;
                    gapBlocks = static_cast<std::uint32_t>(dropped_ / blockLength);
                    dropped_ %= blockLength;
                } else if (!ReadBlock(blockLength, scales)) {
                    break;
                } else if (inputRing_->ReadIndex() >= kRewindFrom && inputRing_->Rewind(kRewindMost) &&
                           reach_ > kKeptSpan) {
                    // After a hiccup the pages the backlog took go back to the system.
                    inputRing_->Discard(kKeptSpan);
                    reach_ = inputRing_->WriteIndex();
                }
            }
            // A new mode or offset applies from the next block, however far behind the
            // ring runs.
            if (configure(digitalIF) != blockLength)
                break;
            if (restart)
                engine->Restart(gapBlocks);
            else
                engine->PushInput(inputBlock_.data(), blockLength, scales.data(), scales.size());
        }
    }
}

void AudioConsumer::OutputThread()
{
    kvx::platform::raiseCurrentThreadPriority(static_cast<kvx::platform::ThreadPriority>(workerPriority_));
    AudioProcessing* engine = engine_.load();
    while (workersRun_.load()) {
        std::uint32_t count = 0;
        engine->GetOutput(outputBlock_.data(), &count);
        if (count == 0 || count > outputBlock_.size())
            continue;
        // A full output ring drops the block.
        if (outputRing_.write_available() >= count)
            outputRing_.push(outputBlock_.data(), count);
        if (!mute_.load())
            output_->Write(outputBlock_.data(), static_cast<std::int16_t>(count));
        if (DataCallback callback = dataCallback_.load())
            callback(outputBlock_.data(), static_cast<std::uint16_t>(count));
    }
}

void AudioConsumer::StatusThread()
{
    std::unique_lock lock(statusLock_);
    while (workersRun_.load()) {
        if (DebugCallback callback = debugCallback_.load()) {
            lock.unlock();
            callback(framesReceived_.load(), framesLost_.load());
            lock.lock();
        }
        statusWake_.wait_for(lock, kStatusPeriod, [this] { return !workersRun_.load(); });
    }
}

}  // namespace KVX_API
