/*
 * Gathers the live ADC frames of a stepped measurement into one acquisition per step and channel,
 * and hands them on as scaled samples. SetCurrentFrameInfo queues the expected acquisitions;
 * CopyFrame has ValidateFrameHeader pick the one whose descriptor the frame carries, fills its
 * ring and moves it to dataList_ when complete; GetData groups completed acquisitions by
 * acquisition ID and converts them. A skipped or broken step becomes a retry request, which
 * empties the schedule until that ID is queued again. The queues and requests are guarded by the
 * recursive lock_, with condition variables for the waiting threads. SetActive must come first,
 * since an inactive consumer ignores new steps.
 */
#include "consumers/swept/SweptConsumer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>

#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr std::uint32_t kSamples = static_cast<std::uint32_t>(kFrameSamples);
constexpr std::int64_t kFrame = static_cast<std::int64_t>(kFrameBytes);
// Status bits after which the instrument restarts the data: the count begins anew.
constexpr std::uint16_t kRestartBits = 0x0C3E;
// Repeats counted after an ID's first request: the count runs 0, 1, 2, 3, 4, 5, so six requests
// are granted and the seventh call gives up.
constexpr std::uint32_t kMaxRetries = 5;

// The size in ring bytes of a number of samples. A frame's footer is counted as 14 further 16-bit
// words, and the division comes first so that only whole frames add one: three frames give (3 * 14
// + 3 * kSamples) * 2 bytes. IsComplete compares this with the ring size, so it must agree exactly
// with kFrameBytes.
std::int64_t countedBytes(std::uint32_t sampleCount)
{
    return (static_cast<std::int64_t>(sampleCount / kSamples) * 14 + sampleCount) * 2;
}

DataFrameFooter footerOf(const unsigned char* frame)
{
    // Copied out rather than cast, because the footer may not be aligned for its struct inside the
    // byte stream.
    DataFrameFooter f;
    std::memcpy(&f, frame + kFooterOffset, sizeof f);
    return f;
}

double freqMHz(const SweptAcquisition& a)
{
    // Zero when there is no measurement set-up, which is also the case once GetData has moved it
    // into a result.
    return a.config->measurementConfig ? a.config->measurementConfig->frequency / 1e6 : 0.0;
}

const char* channelName(const SweptAcquisition& a) { return a.config->channel == 0 ? "Reference" : "Reflect"; }

// Bytes of a record of n samples as the frames carry it.
long recordBytes(std::uint32_t n) { return static_cast<long>(n) * 2 + static_cast<long>(n / kSamples) * 28; }

}  // namespace

// --- SweptRingPool ------------------------------------------------------------------

kvx::platform::PageBuffer SweptRingPool::Take(std::size_t bytes)
{
    {
        // The lock covers the search alone; a new buffer is allocated after it is released.
        std::lock_guard<std::mutex> g(lock_);
        // Newest first, and on an exact size match only, since the ring's capacity follows from
        // the buffer size and IsComplete tests against that capacity.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->size() == bytes) {
                kvx::platform::PageBuffer storage = std::move(*it);
                // base() of a reverse iterator points one element further on, so the iterator is
                // advanced first to erase the element just emptied.
                kept_.erase(std::next(it).base());
                return storage;
            }
        }
    }
    return kvx::platform::PageBuffer(bytes);
}

// Keeps buffers of at most two sizes: the one given back now and the latest different one. With
// sizes A, A, B held and C given back, B is the other size and both A buffers are dropped. This
// suits sweeps that alternate between two record lengths; the number of buffers per size is not
// limited here.
void SweptRingPool::Give(kvx::platform::PageBuffer storage)
{
    if (storage.empty())
        return;
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // lock is released before the memory is.
    std::vector<kvx::platform::PageBuffer> dropped;  // unmapped after the lock
    std::lock_guard<std::mutex> g(lock_);
    const std::size_t size = storage.size();
    kept_.push_back(std::move(storage));
    // The size given back before this one, if any other.
    std::size_t other = 0;
    for (auto it = kept_.rbegin(); it != kept_.rend() && other == 0; ++it)
        if (it->size() != size)
            other = it->size();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->size() != size && it->size() != other) {
            dropped.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

void SweptRingPool::Clear()
{
    std::vector<kvx::platform::PageBuffer> dropped;
    std::lock_guard<std::mutex> g(lock_);
    // The swap empties the pool under the lock, while the buffers themselves are freed after the
    // guard has gone.
    dropped.swap(kept_);
}

std::size_t SweptRingPool::KeptCount()
{
    std::lock_guard<std::mutex> g(lock_);
    return kept_.size();
}

// --- SweptAcquisition ---------------------------------------------------------------

SweptAcquisition::SweptAcquisition(std::uint32_t frames, std::uint16_t descriptor,
                                   std::unique_ptr<SweptAcquisitionConfig> cfg, SweptRingPool* pool)
    : frameDescriptor(descriptor),
      config(std::move(cfg)),
      ring(pool != nullptr
               ? CircularBuffer<unsigned char>(pool->Take(static_cast<std::size_t>(frames) * kFrameBytes + 1))
               : CircularBuffer<unsigned char>(static_cast<std::int64_t>(frames) * kFrame + 1)),
      pool_(pool)
{
    // A missing configuration is replaced by a default one, so that the other methods can use
    // config without a test.
    if (!config)
        config = std::make_unique<SweptAcquisitionConfig>();
    trigger.triggerEnabled = config->triggered;
    // An untriggered acquisition has no pre-trigger samples to wait for and counts as past its
    // start from the first frame.
    trigger.pastStart = !config->triggered;
    trigger.startOffset = config->startOffset;
    trigger.preTriggerSamples = config->preTriggerSamples;
}

SweptAcquisition::~SweptAcquisition()
{
    // The ring's memory goes back for the next acquisition of the same size, so the pool has to
    // outlive the acquisitions made with it.
    if (pool_ != nullptr)
        pool_->Give(ring.TakeStorage());
}

// Stores one frame and updates the trigger state from its footer. Answers false, with nothing
// recorded, when the frame would exceed the ring's usable size, which is one byte less than its
// capacity.
bool SweptAcquisition::AddFrame(const std::uint8_t* frame)
{
    if (!ring.Valid() || countedBytes(trigger.sampleCount) + kFrame > ring.Capacity() - 1)
        return false;
    if (ring.Free() < kFrame)
        ring.Skip(kFrame);
    if (!ring.Write(frame, kFrame))
        return false;
    // Has to run before the window test below, because it may find the event that ends the
    // sliding, or restart the acquisition and clear the ring.
    Bookkeep(footerOf(frame));
    const bool noEvent = !trigger.triggerIndexA && !trigger.triggerIndexB && !trigger.markerIndex;
    // While no event has been seen, the frame just counted is paid for with the oldest one, so
    // sampleCount stays level. With one frame of pre-trigger samples, the second frame raises the
    // count to 2 * kSamples and this brings it back to kSamples, leaving one frame ahead of the
    // next. Ring and count must shrink together, as event positions are counted from the oldest
    // frame held.
    if (trigger.triggerEnabled && trigger.pastStart && noEvent) {
        // Before an event the ring is a sliding window of the newest frames.
        trigger.sampleCount -= std::min(trigger.sampleCount, kSamples);
        ring.Skip(kFrame);
    }
    return true;
}

// Takes the events and the restart bits from one footer. sampleCount still excludes this frame
// here, so an index within the frame plus sampleCount is the event's position from the first
// sample held. Adding kSamples before that would shift the events by one frame.
void SweptAcquisition::Bookkeep(const DataFrameFooter& f)
{
    const std::uint16_t s = f.status;
    // The frame carrying such a bit is dropped too: it is already in the ring when Restart clears
    // it, and the return leaves it uncounted.
    if (s & kRestartBits) {
        // Frames held so far came before the restart: they must not lead the record.
        Restart();
        return;
    }
    // Tested against the samples before this frame, so an event is accepted only when enough
    // earlier samples are held to fill the pre-trigger part.
    if (!trigger.pastStart && trigger.sampleCount >= trigger.startOffset + trigger.preTriggerSamples)
        trigger.pastStart = true;
    // The first event of a kind wins; later ones leave its index alone. An index of 0 is a valid
    // event, since the test is for presence and not for the value.
    if (trigger.triggerEnabled && trigger.pastStart) {
        if ((s & kStatusTimeTrigger) && !trigger.triggerIndexA)
            trigger.triggerIndexA = f.timeTriggerIndex + trigger.sampleCount;
        if ((s & kStatusEvent8) && !trigger.triggerIndexB)
            trigger.triggerIndexB = f.event8Index + trigger.sampleCount;
    }
    if (trigger.pastStart && (s & kStatusTrigger) && !trigger.markerIndex)
        trigger.markerIndex = f.triggerIndex + trigger.sampleCount;
    trigger.sampleCount += kSamples;
}

// Returns to the state of a new acquisition while keeping ring, configuration and descriptor.
// Count, events and ring are reset together because the indices are positions within the held
// frames.
void SweptAcquisition::Restart()
{
    ring.Clear();
    trigger.pastStart = !trigger.triggerEnabled;
    trigger.sampleCount = 0;
    trigger.triggerIndexA.reset();
    trigger.triggerIndexB.reset();
    trigger.markerIndex.reset();
}

// Complete means the ring is exactly full and, for a triggered acquisition, that an event was
// seen. Equality is enough because AddFrame refuses a frame that would go beyond the size. After
// an event the window stops sliding, so the frames that follow fill the rest.
bool SweptAcquisition::IsComplete() const
{
    const bool eventSeen = trigger.triggerIndexA || trigger.triggerIndexB || trigger.markerIndex;
    const bool waiting = trigger.triggerEnabled && !(trigger.pastStart && eventSeen);
    return !waiting && countedBytes(trigger.sampleCount) == ring.Capacity() - 1;
}

// The OR of the status words of the held frames, read by peeking so that the frames stay in the
// ring.
std::uint16_t SweptAcquisition::StatusOfHeldFrames() const
{
    std::uint16_t bits = 0;
    const std::int64_t frames = ring.Used() / kFrame;
    unsigned char footer[kFooterBytes];
    for (std::int64_t i = 0; i < frames; ++i) {
        if (ring.Peek(i * kFrame + static_cast<std::int64_t>(kFooterOffset), footer, kFooterBytes)) {
            DataFrameFooter f;
            std::memcpy(&f, footer, sizeof f);
            bits |= f.status;
        }
    }
    return bits;
}

// --- SweptConsumer ------------------------------------------------------------------

SweptConsumer::SweptConsumer(ConsumerContext* context)
    : Consumer(context), logFrameIds_(GLOGGER().isSetCurrentLogMask(LOG_FRAMEID))
{}

SweptConsumer::~SweptConsumer() = default;

// Tells whether descriptor d comes after f on the wrapping 16-bit counter, taking about half the
// range ahead of f as later. For f = 100 the limit u is 32869, so 101 is after and 99 is not. For
// f = 40000 the limit wraps to 7233, so 40001 and 5 are after and 39999 is not. Equal descriptors
// answer false.
bool SweptConsumer::DescriptorAfter(std::uint16_t f, std::uint16_t d)
{
    std::uint32_t u = (static_cast<std::uint32_t>(f) + 32769u) % 65536u;
    // 65535 is not used as a step descriptor (ValidateFrameHeader refuses it), so the limit moves
    // down to 65534.
    if (u == 65535u)
        u = 65534u;
    if (u > f)
        return f < d && d < u;
    return !(u <= d && d <= f);
}

// The caller holds lock_. Waiters are woken because an empty schedule may let the controller go
// on, and WaitForTrigger must not wait for a step that was dropped.
void SweptConsumer::DropScheduleLocked()
{
    frameDescriptorList_.clear();
    current_.reset();
    dataChanged_.notify_all();
    triggerChanged_.notify_all();
}

// Decides whether a frame belongs to the schedule and makes its acquisition the current one.
// Descriptors are compared with the current step first, then with the queue's front: a match is
// taken, a front the instrument has already passed causes a retry, and a frame older than the
// front is ignored with the schedule untouched.
bool SweptConsumer::ValidateFrameHeader(const std::uint8_t* frame)
{
    if (frame == nullptr)
        return false;
    if (!FrameIdCheck()) {
        // Without descriptors (simulation) the schedule is served in order.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!current_ && !retryRequest_ && !frameDescriptorList_.empty()) {
            current_ = std::move(frameDescriptorList_.front());
            frameDescriptorList_.pop_front();
        }
        return true;
    }
    const std::uint16_t d = footerOf(frame).frameDescriptor;
    if (d == 65535)
        return false;
    bool answer = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Until the requested step is queued again, whatever is scheduled is outdated and incoming
        // frames are refused.
        if (retryRequest_) {
            DropScheduleLocked();
            return false;
        }
        if (current_) {
            if (current_->frameDescriptor == d)
                return true;
            // A new step's frames: the one in progress will never complete.
            KVX_LOG(LOG_RETRY,
                    "SweptConsumer::ValidateFrameHeader() : Received ID %d, discarding incomplete "
                    "_currentFrameDescriptor:: freq %1.6f MHz, ID %d, AcqID %d, %s, size %ld (%d frames)",
                    d, freqMHz(*current_), current_->frameDescriptor, current_->config->acquisitionId,
                    channelName(*current_), recordBytes(current_->trigger.sampleCount),
                    static_cast<int>(current_->trigger.sampleCount / kSamples));
            // Must come before current_ is reset, because the request takes the status bits of the
            // frames held, and on giving up the partial acquisition is moved to the results.
            SetRetryAcquisitionID(current_->config->acquisitionId);
            current_.reset();
        }
        while (!frameDescriptorList_.empty()) {
            SweptAcquisition* front = frameDescriptorList_.front().get();
            if (front->frameDescriptor == d) {
                current_ = std::move(frameDescriptorList_.front());
                frameDescriptorList_.pop_front();
                answer = true;
                break;
            }
            if (!DescriptorAfter(front->frameDescriptor, d))
                break;
            // The instrument skipped the front's step: ask for it again (this empties the schedule).
            KVX_LOG(LOG_RETRY,
                    "SweptConsumer::ValidateFrameHeader(): Dropped Acquisition(s), dropped %s frame ID %d AcqID %d "
                    "with %d frames",
                    channelName(*front), front->frameDescriptor, front->config->acquisitionId,
                    static_cast<int>((front->ring.Capacity() - 1) / kFrame));
            SetRetryAcquisitionID(front->config->acquisitionId);
            // A granted retry has emptied the queue, so front may be dangling and is only
            // compared, not followed. After giving up the queue is intact, so the front is removed
            // here and the next step is tried.
            if (!frameDescriptorList_.empty() && frameDescriptorList_.front().get() == front)
                frameDescriptorList_.pop_front();
        }
        if (logFrameIds_ && current_)
            KVX_LOG(LOG_FRAMEID, "SweptConsumer::ValidateFrameHeader() Looking for Desc:%5d[0x%04x] %s trigger",
                    current_->frameDescriptor, current_->frameDescriptor,
                    current_->config->triggered ? "with" : "without");
    }
    dataChanged_.notify_all();
    // PauseConsumer also waits for a triggered step to become current, which may just have
    // happened.
    pauseChanged_.notify_all();
    return answer;
}

// Sizes both queues to hold about 50 ms of acquisitions, between 1 and 10. At 20 ms each the limit
// is 2, at 60 ms the quotient 0 is raised to 1, and at 1 ms the quotient 50 is cut to 10. An
// unchanged frame count returns early and touches nothing.
void SweptConsumer::SetFramesRequired(int frames)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (frames == storedFrames_)
        return;
    if (frames > 0) {
        const double t = static_cast<double>(frames) * kSamples / kAdcSampleRate;
        const auto n = static_cast<long>(0.05 / t);
        maxScheduledQueue_ = maxResultQueue_ = static_cast<std::size_t>(std::clamp(n, 1L, 10L));
        KVX_LOG(LOG_VNA_DETAIL,
                "#Frames:%4d   max scheduled queue:%2d  max result queue:%2d   AcqTime: %1.3f msec   "
                "numAcqInTime: %ld (for %1.0f msec)",
                frames, static_cast<int>(maxScheduledQueue_), static_cast<int>(maxResultQueue_), t * 1e3, n, 50.0);
    } else {
        maxScheduledQueue_ = maxResultQueue_ = 10;
        KVX_LOG(LOG_VNA_DETAIL, "#Frames:%4d   max scheduled queue:%2d  max result queue:%2d", frames,
                static_cast<int>(maxScheduledQueue_), static_cast<int>(maxResultQueue_));
    }
    bufferFull_.store(false);
    storedFrames_ = frames;
    framesRequired_.store(frames);
}

void SweptConsumer::CopyFrame(const std::uint8_t* frame)
{
    if (frame == nullptr || context_ == nullptr)
        return;
    if (context_->deliveryMode.load() != ConsumerContext::kLive || bufferFull_.load())
        return;
    if (!ValidateFrameHeader(frame))
        return;
    bool notify = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Tested again because lock_ was free since ValidateFrameHeader returned, so another
        // thread may have dropped the step; without descriptors, that method also answers true
        // when there is no step.
        if (!current_)
            return;
        if (!current_->IsComplete())
            current_->AddFrame(frame);
        if (current_->IsComplete()) {
            if (current_->config->triggered) {
                // Remembered until WaitForTrigger takes it, so a trigger found before that call is
                // not lost.
                triggerFound_ = true;
                triggerChanged_.notify_all();
                KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::CopyFrame found trigger for acquisition %u",
                        current_->config->acquisitionId);
            }
            MoveToCompleted(std::move(current_));
            notify = true;
        }
    }
    if (notify)
        dataChanged_.notify_all();
}

// The caller holds lock_. Several channels share an acquisition ID, so an ID counts as finished
// only when another one completes: after 7, 7, 8 the finished ID is 7.
void SweptConsumer::MoveToCompleted(std::unique_ptr<SweptAcquisition> acq)
{
    const std::uint32_t id = acq->config->acquisitionId;
    if (lastCompletedAcquisitionId_ && *lastCompletedAcquisitionId_ != id)
        lastFinishedAcquisitionId_.store(static_cast<std::int32_t>(*lastCompletedAcquisitionId_));
    lastCompletedAcquisitionId_ = id;
    dataList_.push_back(std::move(acq));
}

void SweptConsumer::Reset(bool) { bufferFull_.store(false); }

void SweptConsumer::SetCurrentFrameInfo(std::uint32_t frames, std::unique_ptr<SweptAcquisitionConfig> config)
{
    if (!config)
        return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // An event can fall anywhere within a frame, so a record may reach into one frame more than
    // its length alone needs.
    if (config->triggered)
        ++frames;
    // The descriptor is read at the moment of queuing, so the context must already hold this
    // step's value when the call is made.
    const std::uint16_t desc = context_ ? context_->frameDescriptor.load() : 0;
    if (!active_.load())
        return;
    if (retryRequest_) {
        // The controller may still queue steps that follow the failed one; they are discarded
        // until the requested ID returns, which keeps the sweep in order. The first acquisition
        // with that ID clears the request, so the ID's other channels are then accepted normally.
        if (config->acquisitionId != retryRequest_->acquisitionId)
            return;
        KVX_LOG(LOG_RETRY,
                "SweptConsumer::SetCurrentFrameInfo() : First Retry acquisition received ID %u, frameDesc %d "
                "(0x%04x), frame status %d",
                config->acquisitionId, desc, desc, retryRequest_->statusBits);
        retryRequest_.reset();
    }
    auto acq = std::make_unique<SweptAcquisition>(frames, desc, std::move(config), &ringPool_);
    SetFramesRequired(static_cast<int>(frames));
    if (GLOGGER().isSetCurrentLogMask(LOG_VNA_DETAIL | LOG_FRAMEID))
        GLOGGER().logMessage(LOG_VNA_DETAIL | LOG_FRAMEID,
                             "SweptConsumer::SetCurrentFrameInfo() : AcqID %u, Desc:%5d[0x%04x] freq: %1.6f MHz, %ld "
                             "bytes (%u frames), frameDescriptorList size %d",
                             acq->config->acquisitionId, desc, desc, freqMHz(*acq),
                             static_cast<long>(acq->ring.Capacity() - 1), frames,
                             static_cast<int>(frameDescriptorList_.size()));
    frameDescriptorList_.push_back(std::move(acq));
}

// Requests that a step be acquired again, or gives it up when its retries are used. The counter
// belongs to the latest ID asked for and starts afresh only when a different ID fails.
void SweptConsumer::SetRetryAcquisitionID(std::uint32_t id)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    bool retry = true;
    if (!retryCounter_ || retryCounter_->acquisitionId != id) {
        retryCounter_ = SweptRetryCounter {id, 0, kMaxRetries};
    } else if (retryCounter_->count < retryCounter_->maximum) {
        ++retryCounter_->count;
    } else {
        retry = false;
    }
    if (retry) {
        // The status bits are collected before the schedule is dropped, since that destroys
        // current_ and the frames in it.
        retryRequest_ = SweptRetryRequest {id, current_ ? current_->StatusOfHeldFrames() : std::uint16_t {0}};
        DropScheduleLocked();
        return;
    }
    // Given up: deliver what there is, unfinished, and let the controller move on.
    KVX_LOG(LOG_ERROR, "SweptConsumer::SetRetryAcquisitionID() exceeded maximum number of retries for ID %u", id);
    if (current_)
        dataList_.push_back(std::move(current_));
    lastFinishedAcquisitionId_.store(static_cast<std::int32_t>(id));
    // Otherwise the next completion would set the finished ID back: with 7 completed, 8 given up
    // and 9 completing, MoveToCompleted would store 7 over 8.
    lastCompletedAcquisitionId_.reset();
    retryRequest_.reset();
    dataChanged_.notify_all();
}

std::optional<SweptRetryRequest> SweptConsumer::GetRetryAcquisitionID()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return retryRequest_;
}

// Withdraws the request without a new acquisition, so frames and steps of any ID are accepted
// again.
void SweptConsumer::ClearRetryRequest()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        retryRequest_.reset();
    }
    dataChanged_.notify_all();
}

// Cuts the record out of the held frames and scales it to floats. Frames are consumed from the
// ring as they are read, so an acquisition can be converted once. Answers false when too few
// frames are held or the trigger lies too early for its pre-trigger samples.
bool SweptConsumer::GetSweptSampleData(SweptAcquisition& acq, SweptChannelData& out, double scale)
{
    const SweptTrigger& t = acq.trigger;
    const std::uint32_t recordLength = acq.config->recordLength;
    std::uint64_t start = t.startOffset;
    out.triggerIndexA = t.triggerIndexA;
    out.triggerIndexB = t.triggerIndexB;
    out.markerIndex = t.markerIndex;
    out.triggered = t.triggerIndexA.has_value();
    if (t.triggerIndexA) {
        // Guards the unsigned subtraction below, which would wrap to a huge start position.
        if (*t.triggerIndexA < t.preTriggerSamples)
            return false;
        start = *t.triggerIndexA - t.preTriggerSamples;
    }

    // As an example with 1000 samples per frame, start 2500 and record length 1000: skip is 2,
    // offset is 500 and framesNeeded is 4499 / 1000 = 4. Frame 2 then gives its last 500 samples
    // and frame 3 its first 500.
    const std::uint64_t skip = start / kSamples;
    const std::uint64_t offset = start % kSamples;
    // Frames that must be held: those up to the record's last sample.
    const std::uint64_t framesNeeded = (start + recordLength + kSamples - 1) / kSamples;
    const std::int64_t held = acq.ring.Used() / kFrame;
    if (static_cast<std::int64_t>(framesNeeded) > held)
        return false;

    out.samples.Resize(recordLength);
    std::vector<unsigned char> frame(kFrameBytes);
    std::uint32_t written = 0;
    std::uint32_t prevId = 0;
    std::uint64_t prevTs = 0;
    // Runs over the held frames even before and after the record, so that status bits and gaps
    // anywhere in the acquisition reach the result.
    for (std::int64_t i = 0; i < held; ++i) {
        if (!acq.ring.Read(frame.data(), kFrame))
            return false;
        const DataFrameFooter f = footerOf(frame.data());
        out.status |= f.status;
        if (i == 0) {
            out.frameTimestamp = f.timeStamp;
            // Timestamps advance by one per sample, as the gap test below shows, so sample
            // positions can be added to them directly.
            out.startTimestamp = f.timeStamp + t.startOffset;
            out.firstFrameId = f.frameId;
            out.triggerTimestamp = f.timeStamp + (t.triggerIndexA ? *t.triggerIndexA : 0);
        } else {
            if (f.frameId != prevId + 1) {
                out.status |= kStatusDiscontinuity;
                KVX_LOG(LOG_RETRY, "SweptConsumer::GetSweptSampleData(): Missing frames between ID %u and %u", prevId,
                        f.frameId);
            }
            // Consecutive frames should be kSamples apart; a deviation of up to 1000 is tolerated.
            // A gap marks the status and leaves the samples in place.
            if (f.timeStamp < prevTs + kSamples - 1000 || f.timeStamp > prevTs + kSamples + 1000) {
                out.status |= kStatusDiscontinuity;
                KVX_LOG(LOG_RETRY,
                        "SweptConsumer::GetSweptSampleData(): Missing frames between timestamp %llu (frame ID %u) "
                        "and %llu (frame ID %u). Timestamp difference: %llu",
                        static_cast<unsigned long long>(prevTs), prevId, static_cast<unsigned long long>(f.timeStamp),
                        f.frameId, static_cast<unsigned long long>(f.timeStamp - prevTs));
            }
        }
        prevId = f.frameId;
        prevTs = f.timeStamp;
        if (static_cast<std::uint64_t>(i) < skip || written >= recordLength)
            continue;
        const std::uint64_t from = static_cast<std::uint64_t>(i) == skip ? offset : 0;
        // One bound for the loop, so that it is vectorised.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSamples - from, recordLength - written));
        const unsigned char* codes = frame.data() + 2 * from;
        float* dst = out.samples.GetPtr() + written;
        for (std::uint32_t k = 0; k < count; ++k) {
            std::int16_t code;
            std::memcpy(&code, codes + 2 * k, sizeof code);
            dst[k] = static_cast<float>(code * scale);
        }
        written += count;
    }
    return true;
}

// Takes the oldest full set of channels for one acquisition ID from the results. An inactive
// consumer answers true and leaves out untouched, which is how WaitForData gets out of its loop
// after a stop.
bool SweptConsumer::GetData(std::unique_ptr<SweptAcquisitionData>& out)
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    if (!active_.load())
        return true;
    if (dataList_.size() > 5 || frameDescriptorList_.size() >= 6)
        KVX_LOG(LOG_AUTOSTEP_Q, "SweptConsumer::GetData() %s: Result Queue Size %d Schedule Queue Size %d",
                dataList_.size() < maxResultQueue_ && frameDescriptorList_.size() < maxScheduledQueue_ ? "Ready"
                                                                                                       : "Not Ready",
                static_cast<int>(dataList_.size()), static_cast<int>(frameDescriptorList_.size()));
    if (channels_.empty() || dataList_.size() < channels_.size())
        return false;

    std::map<std::uint16_t, std::size_t> group;  // channel key -> index in dataList_
    std::size_t groupStart = 0;
    std::optional<std::size_t> groupEnd;
    for (std::size_t i = 0; i < dataList_.size(); ++i) {
        const SweptAcquisition& a = *dataList_[i];
        // Acquisitions with one ID lie next to each other, so a change of ID means the earlier
        // group will not be filled. With channels 0 and 1 and the results 4/0, 5/0, 5/1, the group
        // restarts at index 1 and ends at index 2.
        if (i > groupStart && a.config->acquisitionId != dataList_[groupStart]->config->acquisitionId) {
            KVX_LOG(LOG_RETRY, "SweptConsumer::GetData(): Incomplete Data for frequency %1.6f MHz",
                    freqMHz(*dataList_[groupStart]));
            group.clear();
            groupStart = i;
        }
        // A repeated channel within a group replaces the earlier entry, and channels that were not
        // asked for are passed over.
        if (std::find(channels_.begin(), channels_.end(), a.config->channel) != channels_.end())
            group[a.config->channel] = i;
        if (group.size() == channels_.size()) {
            groupEnd = i;
            break;
        }
    }
    if (!groupEnd)
        return false;

    std::vector<std::unique_ptr<SweptAcquisition>> taken;
    for (const auto& [key, index] : group)
        taken.push_back(std::move(dataList_[index]));
    // Removes the incomplete groups and unwanted channels in front as well. The entries moved from
    // above are null until this line, so lock_ must be held throughout.
    dataList_.erase(dataList_.begin(), dataList_.begin() + static_cast<std::ptrdiff_t>(*groupEnd + 1));
    dataChanged_.notify_all();

    auto result = std::make_unique<SweptAcquisitionData>();
    result->channels = channels_;
    // The map yields its entries by ascending channel, so sorting makes data[i] belong to
    // channels[i].
    std::sort(result->channels.begin(), result->channels.end());
    // One set-up serves the whole result: it is moved from the lowest channel's acquisition and
    // the others' are discarded.
    result->measurementConfig = std::move(taken.front()->config->measurementConfig);
    bool ok = true;
    for (auto& acq : taken) {
        SweptChannelData data;
        ok = GetSweptSampleData(*acq, data, acq->config->sampleScale);
        if (!ok)
            break;
        result->data.push_back(std::move(data));
    }
    result->complete = result->data.size() == result->channels.size() &&
        std::all_of(result->data.begin(), result->data.end(),
                    [](const SweptChannelData& d) { return d.samples.GetSize() > 0; });
    if (!result->complete)
        KVX_LOG(LOG_RETRY, "SweptConsumer::GetData(): Incomplete Data");
    else
        KVX_LOG(LOG_VNA_DETAIL,
                "SweptConsumer::GetData() : Complete acquisition for frequency %1.6f MHz _dataList size %d",
                result->measurementConfig ? result->measurementConfig->frequency / 1e6 : 0.0,
                static_cast<int>(dataList_.size()));
    out = std::move(result);
    return ok;
}

// The wait gives up one level of the recursive lock, so a caller must not hold lock_ already, or
// CopyFrame could not deliver. The cancelled test runs on waking only; whoever changes its answer
// has to call WakeWaiters.
bool SweptConsumer::WaitForData(std::unique_ptr<SweptAcquisitionData>& out, const std::function<bool()>& cancelled)
{
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::WaitForData() : Waiting for data...");
    std::unique_lock<std::recursive_mutex> g(lock_);
    while (!GetData(out)) {
        if (cancelled && cancelled())
            return false;
        dataChanged_.wait(g);
    }
    return IsActive();
}

// More than a query: it also carries out a pending pause, so PauseConsumer depends on the
// controller calling it between steps. A paused consumer answers false even when inactive.
bool SweptConsumer::ProcessingReady()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    const bool ready = dataList_.size() < maxResultQueue_ && frameDescriptorList_.size() < maxScheduledQueue_;
    if (dataList_.size() > 5 || frameDescriptorList_.size() >= 6)
        KVX_LOG(LOG_AUTOSTEP_Q, "SweptConsumer::ProcessingReady() %s: Result Queue Size %d Schedule Queue Size %d",
                ready ? "Ready" : "Not Ready", static_cast<int>(dataList_.size()),
                static_cast<int>(frameDescriptorList_.size()));
    if (pauseRequested_.load()) {
        pauseRequested_.store(false);
        paused_.store(true);
        // Frames collected before the pause must not be joined to those that arrive after it.
        if (current_)
            current_->Restart();
        pauseChanged_.notify_all();
    }
    if (paused_.load())
        return false;
    return ready || !active_.load();
}

bool SweptConsumer::WaitUntilProcessingReady()
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    // An inactive consumer ends the wait even while paused: Stop must free the controller.
    while (!ProcessingReady() && active_.load())
        dataChanged_.wait(g);
    return IsActive();
}

bool SweptConsumer::WaitForActive()
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    // The stop count is compared because active_ is already false on entry: a Stop or Reset during
    // the wait leaves it unchanged and would otherwise go unnoticed.
    const std::uint64_t stops = stopCount_;
    activated_.wait(g, [&] { return active_.load() || stopCount_ != stops; });
    return active_.load();
}

// Unlike the overload above, this one waits on through stops and ends on activation or
// cancellation.
bool SweptConsumer::WaitForActive(const std::function<bool()>& cancelled)
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    activated_.wait(g, [&] { return active_.load() || (cancelled && cancelled()); });
    return active_.load();
}

bool SweptConsumer::WaitAllCompleted(std::uint32_t timeoutMs, const std::function<bool()>& cancelled)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(lock_);
    for (;;) {
        // At least one completed result must still be queued; with empty queues the call waits for
        // its deadline.
        if (!dataList_.empty() && frameDescriptorList_.empty() && !current_)
            return true;
        if (GetStatus() != 0 || (cancelled && cancelled()))
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Wakes after 10 ms at the latest, so a changed status or cancellation is noticed without
        // a notification.
        dataChanged_.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

void SweptConsumer::WakeWaiters()
{
    // Taking the lock orders this wake after any waiter's test of its condition.
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
    }
    dataChanged_.notify_all();
    activated_.notify_all();
    triggerChanged_.notify_all();
    pauseChanged_.notify_all();
}

bool SweptConsumer::WaitForTrigger()
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    triggerChanged_.wait(g, [this] { return triggerFound_ || !active_.load() || retryRequest_.has_value(); });
    const bool found = triggerFound_;
    // The flag is used up, so one trigger ends one wait. A stop or a retry request ends the wait
    // too, with the answer false if no trigger was found.
    triggerFound_ = false;
    return found;
}

bool SweptConsumer::WaitForRetry(const std::function<bool()>& cancelled)
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    dataChanged_.wait(g, [&] { return retryRequest_.has_value() || !active_.load() || (cancelled && cancelled()); });
    return retryRequest_.has_value();
}

int SweptConsumer::SetActive(const std::vector<std::uint16_t>& channels)
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        channels_ = channels;
        if (!active_.load())
            KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::SetActive() Starting Consumer.");
        active_.store(true);
    }
    activated_.notify_all();
    return 0;
}

// Ends the waits but keeps the schedule and the results; Reset is what empties them.
bool SweptConsumer::Stop()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        active_.store(false);
        ++stopCount_;
    }
    dataChanged_.notify_all();
    triggerChanged_.notify_all();
    pauseChanged_.notify_all();
    activated_.notify_all();
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::Stop()");
    return true;
}

int SweptConsumer::Reset()
{
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        active_.store(false);
        SetFramesRequired(0);
        channels_.clear();
        bufferFull_.store(false);
        // The acquisitions are destroyed before the pool is cleared, because their destructors
        // give the rings back to it; in the other order the memory would stay in the pool.
        dataList_.clear();
        retryRequest_.reset();
        frameDescriptorList_.clear();
        current_.reset();
        // The sweep is over: its rings go back to the system.
        ringPool_.Clear();
        // Set here as well because SetFramesRequired returns early when the stored frame count is
        // already 0.
        maxScheduledQueue_ = maxResultQueue_ = 10;
        ++stopCount_;
    }
    dataChanged_.notify_all();
    triggerChanged_.notify_all();
    pauseChanged_.notify_all();
    activated_.notify_all();
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::Reset()");
    return 0;
}

// Blocks until the pause takes effect, normally through ProcessingReady.
void SweptConsumer::PauseConsumer()
{
    std::unique_lock<std::recursive_mutex> g(lock_);
    pauseRequested_.store(true);
    dataChanged_.notify_all();
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::PauseConsumer: Requesting pause acquisitions.");
    for (;;) {
        // A triggered step may wait a long time for its event, so the pause is applied here at
        // once instead of at the next step.
        if (current_ && current_->config->triggered) {
            paused_.store(true);
            pauseRequested_.store(false);
        }
        // A stopped consumer has no controller left to apply the pause.
        if (paused_.load() || !pauseRequested_.load() || !active_.load())
            break;
        pauseChanged_.wait(g);
    }
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::PauseConsumer: Acquisitions paused.");
}

void SweptConsumer::ResumeConsumer()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    pauseRequested_.store(false);
    paused_.store(false);
    // Wakes WaitUntilProcessingReady, which waits on this condition while the consumer is paused.
    dataChanged_.notify_all();
    KVX_LOG(LOG_VNA_DETAIL, "SweptConsumer::ResumeConsumer(): Acquisitions resumed.");
}

std::size_t SweptConsumer::ScheduledCount()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return frameDescriptorList_.size();
}

std::size_t SweptConsumer::CompletedCount()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return dataList_.size();
}

}  // namespace KVX_API
