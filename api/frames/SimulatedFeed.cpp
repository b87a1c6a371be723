#include "api/frames/SimulatedFeed.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "api/frames/DataFrame.hpp"
#include "api/frames/SimulatedTone.hpp"
#include "platform/clock.hpp"

namespace KVX_API {

namespace {
constexpr double kCycleSeconds = kFrameSeconds * SimulatedFeed::kCycleFrames;
// Longest single pause of the feed thread, so Stop and Unregister are seen soon.
constexpr auto kMaxPause = std::chrono::milliseconds(2);
}  // namespace

SimulatedFeed::SimulatedFeed(ConsumerContext* context) : context_(context) {}

SimulatedFeed::~SimulatedFeed()
{
    {
        std::lock_guard lock(m_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

double SimulatedFeed::RepeatingTone(double toneHz) { return std::round(toneHz * kCycleSeconds) / kCycleSeconds; }

void SimulatedFeed::Register(IConsumer* consumer)
{
    if (consumer == nullptr)
        return;
    {
        std::lock_guard deliver(deliverMutex_);
        std::lock_guard lock(m_);
        if (listeners_.empty())
            listenSince_ = kvx::platform::currentClock().steadyNow();
        if (std::find(listeners_.begin(), listeners_.end(), consumer) == listeners_.end())
            listeners_.push_back(consumer);
        if (!thread_.joinable())
            thread_ = std::thread([this] { ThreadMain(); });
    }
    wake_.notify_all();
}

void SimulatedFeed::Unregister(IConsumer* consumer)
{
    // The delivery lock first: a hand-over in progress ends before the listener goes.
    std::lock_guard deliver(deliverMutex_);
    std::lock_guard lock(m_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), consumer), listeners_.end());
}

void SimulatedFeed::Start(double toneHz)
{
    const double tone = RepeatingTone(toneHz);
    std::vector<std::uint8_t> cycle;
    bool newTone = false;
    {
        std::lock_guard deliver(deliverMutex_);
        newTone = tone != cycleTone_;
    }
    // The frames are made before the run starts (outside the locks), so the first frames
    // are not late.
    if (newTone)
        cycle = BuildCycle(tone);
    {
        std::lock_guard deliver(deliverMutex_);
        std::lock_guard lock(m_);
        // A run of the same tone while it runs leaves the stream as it was: its samples and
        // stamps go on, as an instrument's do.
        if (running_ && !newTone && tone == cycleTone_)
            return;
        if (newTone) {
            cycle_.swap(cycle);
            cycleTone_ = tone;
        }
        toneHz_ = cycleTone_;
        running_ = true;
        ++generation_;
        startInstant_ = kvx::platform::currentClock().steadyNow();
        startStamp_ = context_ != nullptr ? context_->simulatedClock.Take(0) : 0;
    }
    wake_.notify_all();
}

void SimulatedFeed::Stop()
{
    std::lock_guard deliver(deliverMutex_);
    std::lock_guard lock(m_);
    running_ = false;
}

std::vector<std::uint8_t> SimulatedFeed::BuildCycle(double toneHz)
{
    std::vector<std::uint8_t> cycle(static_cast<std::size_t>(kCycleFrames) * kFrameBytes, 0);
    SimulatedTone tone;
    for (std::uint32_t i = 0; i < kCycleFrames; ++i)
        tone.Fill(cycle.data() + static_cast<std::size_t>(i) * kFrameBytes, toneHz, SimulatedTone::kAmplitudeCounts, 0,
                  0);
    return cycle;
}

void SimulatedFeed::Deliver(std::uint64_t frameNumber, std::uint64_t timeStamp, std::uint16_t status)
{
    std::uint8_t* frame = cycle_.data() + static_cast<std::size_t>(frameNumber % kCycleFrames) * kFrameBytes;
    DataFrameFooter* footer = FooterOf(frame);
    footer->frameDescriptor = context_ != nullptr ? context_->frameDescriptor.load() : 0;
    footer->frameId = static_cast<std::uint32_t>(frameNumber);
    footer->timeStamp = timeStamp;
    footer->status = status;
    for (IConsumer* c : listeners_)
        if (c->GetFramesRequired() > 0 && !c->IsBufferFull() && c->GetStatus() == 0)
            c->CopyFrame(frame);
}

void SimulatedFeed::ThreadMain()
{
    std::unique_lock lock(m_);
    std::uint64_t runGeneration = 0;
    std::chrono::steady_clock::time_point base {};
    std::uint64_t baseFrame = 0;
    std::uint64_t baseStamp = 0;
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || Wanted(); });
        if (quit_)
            return;
        const std::uint64_t generation = generation_;
        if (generation != runGeneration) {
            // A new run: its frames count from the instant it started.
            runGeneration = generation;
            base = startInstant_;
            baseFrame = nextFrame_;
            baseStamp = startStamp_;
        }
        // Frames that fell due before anyone listened are owed to nobody.
        if (listenSince_ > base) {
            const std::chrono::duration<double> idle = listenSince_ - base;
            nextFrame_ = std::max(nextFrame_, baseFrame + static_cast<std::uint64_t>(idle.count() / kFrameSeconds));
        }
        lock.unlock();

        const kvx::platform::Clock& clock = kvx::platform::currentClock();
        // Frames nobody listened to are skipped without a mark.
        bool fresh = true;
        bool gap = false;
        for (;;) {
            {
                std::lock_guard check(m_);
                if (quit_ || !Wanted() || generation_ != generation)
                    break;
            }
            const std::chrono::duration<double> elapsed = clock.steadyNow() - base;
            const auto due = baseFrame + static_cast<std::uint64_t>(std::max(0.0, elapsed.count()) / kFrameSeconds);
            if (due < nextFrame_ + kFramesPerStep) {
                const auto wait = std::chrono::duration<double>(static_cast<double>(nextFrame_ + kFramesPerStep - due) *
                                                                kFrameSeconds);
                clock.sleepFor(std::min<std::chrono::nanoseconds>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(wait), kMaxPause));
                continue;
            }
            if (due - nextFrame_ > kMaxLagFrames) {
                const std::uint64_t skip = due - nextFrame_ - kFramesPerStep;
                nextFrame_ += skip;
                if (!fresh) {
                    framesSkipped_ += skip;
                    gap = true;
                }
            }
            fresh = false;
            std::lock_guard deliver(deliverMutex_);
            {
                // Stop or Unregister may have come in between; they hold deliverMutex_ now or
                // have finished, so this look is final for the step.
                std::lock_guard check(m_);
                if (quit_ || !Wanted() || generation_ != generation)
                    break;
            }
            // A frame's stamp is the clock at its time since the run started.
            const auto stampOf = [&](std::uint64_t frame) { return baseStamp + (frame - baseFrame) * kFrameSamples; };
            for (std::uint32_t i = 0; i < kFramesPerStep; ++i) {
                Deliver(nextFrame_, stampOf(nextFrame_), gap ? kStatusDiscontinuity : 0);
                gap = false;
                ++nextFrame_;
            }
            if (context_ != nullptr)
                context_->simulatedClock.Passed(stampOf(nextFrame_));
            framesStreamed_ += kFramesPerStep;
        }
        lock.lock();
    }
}

}  // namespace KVX_API
