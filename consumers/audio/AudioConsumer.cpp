#include "consumers/audio/AudioConsumer.hpp"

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
// Room for fewer than two frames: the frame is dropped and the producer told to hold off.
constexpr std::int64_t kFullMargin = 16357;
// Room for one frame again: the input thread lets frames in.
constexpr std::int64_t kResumeMargin = 8179;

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
            inputRing_ = std::move(ring);
        }
        inputBlock_.resize(AudioProcessing::kBlockLength);
        outputBlock_.resize(AudioProcessing::kOutputPerBlock);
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
    {
        std::lock_guard state(stateLock_);
        running_ = true;
    }
    {
        std::lock_guard in(inputLock_);
        inputRing_->Clear();
        copies_ = 0;  // the input thread takes every frame from here on
        restarts_ = 0;
        lastFrameCounter_ = 0;
        lastDescriptor_ = -1;
        framesReceived_ = 0;
        framesLost_ = 0;
    }
    // No frame comes in before the input thread has run once; it clears the flag.
    bufferFull_ = true;
    readyChanged_.notify_all();
    if (framesRequired_.load() != kRingFrames) {
        Reset(true);
        framesRequired_ = kRingFrames;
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

void AudioConsumer::Restart()
{
    std::lock_guard in(inputLock_);
    if (inputRing_)
        inputRing_->Clear();
    ++restarts_;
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
        if (inputRing_->Used() > kInputRingCapacity - kFullMargin) {
            bufferFull_ = true;
            readyChanged_.notify_all();
            return;
        }
        // Frames of a new FrameDescriptor were taken with other settings: what is left of
        // the old ones is not demodulated with them.
        std::uint16_t descriptor = 0;
        std::memcpy(&descriptor, frame + kFooterOffset + offsetof(DataFrameFooter, frameDescriptor), sizeof descriptor);
        if (descriptor != lastDescriptor_) {
            if (lastDescriptor_ >= 0) {
                inputRing_->Clear();
                ++restarts_;
            }
            lastDescriptor_ = descriptor;
        }
        ++framesReceived_;
        inputRing_->WriteSamples(frame);
        std::uint32_t counter = 0;
        std::memcpy(&counter, frame + kFooterOffset + offsetof(DataFrameFooter, frameId), sizeof counter);
        if (lastFrameCounter_ != 0 && counter > std::uint64_t(lastFrameCounter_) + 1)
            framesLost_ += counter - lastFrameCounter_;
        lastFrameCounter_ = counter;
        ++copies_;
    }
    copyEvent_.notify_one();
}

void AudioConsumer::Reset(bool)
{
    std::lock_guard in(inputLock_);
    if (inputRing_)
        inputRing_->Clear();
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
    std::uint64_t restartsSeen = 0;
    while (workersRun_.load()) {
        {
            std::unique_lock in(inputLock_);
            if (bufferFull_.load() && inputRing_->Used() < kInputRingCapacity - kResumeMargin)
                bufferFull_ = false;
            copyEvent_.wait_for(in, kWorkerWait, [&] { return copies_ != seen || !workersRun_.load(); });
            if (copies_ == seen)
                continue;
            seen = copies_;
        }
        std::uint32_t perBlock = 0;
        const std::uint32_t blockLength =
            engine->Configure(static_cast<int>(mode_.load()), iqBandwidth_.load(), sampleRate_.load(),
                              frequencyOffset_.load() + digitalIF_.load(), &perBlock);
        if (blockLength == 0 || blockLength > inputBlock_.size())
            continue;
        while (workersRun_.load()) {
            bool restart = false;
            {
                std::lock_guard in(inputLock_);
                if (restarts_ != restartsSeen) {
                    restartsSeen = restarts_;
                    restart = true;
                } else if (!inputRing_->Read(inputBlock_.data(), blockLength)) {
                    break;
                }
            }
            if (restart)
                engine->Restart();
            else
                engine->PushInput(inputBlock_.data(), blockLength);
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
