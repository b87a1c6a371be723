/*
 * Runs the thread that takes blocks of frames from a USB device or a replay file, completes their
 * footers and hands the frames to the registered consumers. Start creates the thread if needed and
 * lets frames flow, Stop halts the flow but keeps the thread, and Disconnect ends the thread and
 * joins it. For a valid block the loop marks time triggers, processes the footers and then
 * dispatches; the order matters, since each step relies on the footers the one before has left.
 * Disconnect state is shared by the whole process, while running and connected states belong to
 * one producer.
 */
#include "api/frames/Producer.hpp"

#include <cerrno>
#include <system_error>

#include "api/frames/FileFrameSource.hpp"
#include "toolbelt/Log.hpp"
#include "api/frames/ProducerHost.hpp"
#include "api/frames/USBFrameSource.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "api/status/StatusText.hpp"

namespace KVX_API {

namespace {

// Process-wide disconnect state. Writers serialise so that the code is in place before
// the flag shows; readers take neither.
std::mutex gDisconnectMutex;
// A loss reported through one producer ends the loop of any other in the process. Start and Reset
// clear it again.
std::atomic<bool> gDisconnected {false};
std::atomic<std::int32_t> gDisconnectCode {0};

// Offset of a frame's last sample, for ranges that include both ends: a frame stamped s covers s
// to s + kLastSample.
constexpr std::uint32_t kLastSample = static_cast<std::uint32_t>(kFrameSamples) - 1;

// From 100 with period 100, a limit of 350 gives 100 + (349 / 100) * 100 = 400, while a limit of
// 300 is itself a repetition and gives 300.
std::uint64_t roundUpToPeriod(std::uint64_t from, std::uint64_t to, std::uint64_t period)
{
    // First value from + k * period that is not before `to` (from < to, period > 0).
    return from + ((to - from + period - 1) / period) * period;
}

}  // namespace

// Only a replay that is not in real time needs the file Dispatch. A real-time replay goes through
// the live one, which its throttle paces.
std::unique_ptr<Producer> Producer::Create(const StreamingParameters* params, ProducerHost* host)
{
    if (params && params->sourceKind == StreamingParameters::kReplayFile && !params->realTime)
        return std::make_unique<FileProducer>(params, host);
    return std::make_unique<Producer>(params, host);
}

// The parameters are copied, so the caller's may go away; null gives the defaults. The host is
// kept as a pointer and must outlive the producer.
Producer::Producer(const StreamingParameters* params, ProducerHost* host)
    : params_(params ? *params : StreamingParameters {}), host_(host), stats_(std::make_unique<FrameStatistics>())
{
    for (auto& e : events_)
        e = 0;
    for (auto& o : offsets_)
        o = 0;
    // Sampled once: ProcessFooters asks for this flag and the current mask, so ID logging can be
    // switched off later but not on for a producer built without it.
    logFrameIds_ = GLOGGER().isSetCurrentLogMask(LOG_FRAMEID);
    Reset();
}

Producer::~Producer()
{
    if (connected_) {
        KVX_LOG(LOG_ERROR, "Producer destructor disconnect - shouldn't get here, someone did not disconnect first");
        Disconnect();
    }
    // Catches a thread that was told to end but not yet joined, as after BeginDisconnect alone:
    // destroying a joinable std::thread would terminate the process.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
}

FileProducer::~FileProducer()
{
    // The thread calls this class's Dispatch: it must end before this part is gone.
    if (connected_) {
        KVX_LOG(LOG_ERROR, "Producer destructor disconnect - shouldn't get here, someone did not disconnect first");
        Disconnect();
    }
    // After this join the base destructor finds nothing left to disconnect or join.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
}

void Producer::Reset()
{
    running_ = false;
    endpoint_ = nullptr;
    // Clears the state of the whole process, not just this producer's, and so does the constructor
    // through this call.
    SetDisconnected(false, 0);
    connected_ = false;
    forceTrigger_ = false;
    for (auto& e : events_)
        e = 0;
    timeTriggerArmed_ = false;
    timeTriggerSourceSelected_ = false;
    {
        std::lock_guard lock(triggerMutex_);
        triggerSeconds_ = 0;
        triggerNanoseconds_ = 0;
        repeatNanoseconds_ = 0;
        targetTimeStamp_ = 0;
        repeatTicks_ = 0;
    }
    stats_->Reset();
    offsets_[0] = 0;
    offsets_[1] = 0;
    offsetIndex_ = 0;
    // -1 stands for no trigger carried over, since 0 is a valid sample index.
    carriedTriggerIndex_ = -1;
    gnss_.Clear();
}

// Only stores the endpoint; the next thread that Start creates builds its frame source on it. A
// call while running, or with the same endpoint, changes nothing.
void Producer::InitializeBuffer(kvx::usb::Endpoint* endpoint)
{
    KVX_LOG(LOG_TRACE, "-Producer InitializeBuffer setup");
    if (running_ || endpoint == endpoint_)
        return;
    // The thread of the old endpoint ends first, so it never sees the new one half-way.
    if (thread_.joinable())
        Disconnect();
    endpoint_ = endpoint;
}

void Producer::Start()
{
    if (running_)
        return;
    // Set before the thread exists, because its loop runs only while this holds.
    connected_ = true;
    {
        std::lock_guard lock(gDisconnectMutex);
        gDisconnected = false;
        gDisconnectCode = 0;
    }
    // A thread that left its loop on its own (a lost device) is collected first.
    if (thread_.joinable() && !threadActive_)
        thread_.join();
    if (!thread_.joinable() && params_.sourceKind != StreamingParameters::kSimulation) {
        // Set before the thread starts: a thread that returns at once clears it, and setting it
        // afterwards would make a finished thread look active.
        threadActive_ = true;
        try {
            thread_ = std::thread([this] { ThreadMain(&params_); });
        } catch (...) {
            threadActive_ = false;
            throw;
        }
    }
    // Leftovers of the last run go before running_ is set, while the thread is still idling;
    // otherwise they could mix with the new run's frames.
    forceTrigger_ = false;
    for (auto& e : events_)
        e = 0;
    gnss_.Clear();
    stats_->Reset();
    {
        // Changed under the mutex that Idle waits with, so the change cannot fall between its test
        // and its sleep and be missed.
        std::lock_guard lock(stateMutex_);
        running_ = true;
    }
    wake_.notify_all();
}

// The thread and the connection stay up for the next Start. A repeated call returns early, so the
// statistics are written once per run.
void Producer::Stop()
{
    if (!running_)
        return;
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
    }
    wake_.notify_all();
    stats_->WriteAtStop();
}

// Asks the thread to end without waiting for it. The statistics are not written here, so a caller
// who wants that output calls Stop first.
void Producer::BeginDisconnect()
{
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
        connected_ = false;
    }
    wake_.notify_all();
    if (host_)
        if (ConsumerContext* ctx = host_->GetConsumerContext())
            ctx->cancelWait = true;
}

void Producer::Disconnect()
{
    KVX_LOG(LOG_TRACE, "-Producer disconnect");
    BeginDisconnect();
    if (!thread_.joinable())
        return;
    // A thread cannot join itself. The flags are already set by now, so the loop still ends when
    // the call has been left by the exception.
    if (std::this_thread::get_id() == thread_.get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
}

// The pointer is not owned and must stay valid as long as the thread runs. Register before Start:
// the thread walks the list without a lock.
void Producer::RegisterConsumer(IConsumer* consumer)
{
    if (consumer)
        consumers_.push_back(consumer);
}

void Producer::SetDisconnected(bool disconnected, std::int32_t code)
{
    // A replay does not depend on the device, so a failure code leaves the shared state alone;
    // code 0 still passes, which Reset needs.
    if (params_.sourceKind == StreamingParameters::kReplayFile && code != 0)
        return;
    {
        std::lock_guard lock(gDisconnectMutex);
        gDisconnectCode = code;
        gDisconnected = disconnected;
    }
    if (disconnected) {
        KVX_LOG(LOG_TRACE, "SetDisconnected(disconnected=%d, reason='%s' [code %d])", 1, statusText(code), code);
        {
            // The empty lock is needed: the flag is not written under stateMutex_, and passing
            // through it makes sure Idle has either not tested yet or is already asleep when the
            // notice goes out.
            std::lock_guard lock(stateMutex_);
        }
        wake_.notify_all();
    }
}

// Called on the producer thread, which tests the flag at the top of its next round, so no wake-up
// is sent.
void Producer::NoteLocalFailure(std::int32_t code)
{
    bool set = false;
    {
        // The first cause stays: a removal notice is not replaced by the transfer failures
        // it brings about.
        std::lock_guard lock(gDisconnectMutex);
        if (!gDisconnected) {
            gDisconnectCode = code;
            gDisconnected = true;
            set = true;
        }
    }
    if (set)
        KVX_LOG(LOG_TRACE, "SetDisconnected(disconnected=%d, reason='%s' [code %d])", 1, statusText(code), code);
}

bool Producer::IsDisconnected() { return gDisconnected.load(); }
std::int32_t Producer::DisconnectCode() { return gDisconnectCode.load(); }

// Fetches an event's time stamp, where 0 means none. IDs 0 to 3 are cleared by reading, so one
// trigger answers true once and then false; ID 4, the newest frame's stamp, stays. An unknown ID
// gives false and stamp 0.
bool Producer::GetEventStatus(std::uint32_t id, std::uint64_t* timeStamp)
{
    std::uint64_t v = 0;
    switch (id) {
    case 0:
        // Events 0 and 4 describe a running stream and are dropped once it has stopped; a trigger
        // stamp of the last run can still be fetched until the next Start.
        if (!running_)
            events_[0] = 0;
        v = events_[0].exchange(0);
        break;
    case 1:
    case 2:
    case 3:
        // Reading and clearing are one atomic step, so a stamp stored meanwhile is not wiped
        // unseen.
        v = events_[id].exchange(0);
        break;
    case 4:
        if (!running_)
            events_[4] = 0;
        v = events_[4].load();
        break;
    default:
        if (timeStamp)
            *timeStamp = 0;
        return false;
    }
    if (timeStamp)
        *timeStamp = v;
    return v != 0;
}

bool Producer::SetTriggerTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t repeat)
{
    // Zero seconds asks for a start at the instrument's present second, which is accepted only for
    // a repeating trigger.
    if (seconds == 0 && repeat == 0)
        return false;
    // Without a passing connection check the time reference cannot be asked: a trigger
    // that needs it is refused.
    const bool timeReference = host_ && host_->ConnectionCheckPasses();
    if (seconds == 0) {
        if (!timeReference)
            return false;
        std::uint64_t ns = 0;
        if (!host_->InstrumentTimeNow(&seconds, &ns))
            return false;
        nanoseconds = 0;
    }
    std::uint64_t period = 0;
    if (repeat != 0) {
        if (!timeReference)
            return false;
        // The period is kept in time stamp ticks, as the distance between two converted times:
        // 1,000,000 for the second and 1,100,000 for the repeat after it give 100,000. It stays 0
        // for a single trigger.
        period = host_->TimeStampOf(seconds, repeat) - host_->TimeStampOf(seconds, 0);
    }
    // Locked only after the host has answered. The four values change together, so MarkTimeTrigger
    // cannot pair a new time with an old period.
    std::lock_guard lock(triggerMutex_);
    triggerSeconds_ = seconds;
    triggerNanoseconds_ = nanoseconds;
    repeatNanoseconds_ = repeat;
    repeatTicks_ = period;
    return true;
}

void Producer::SetTimeStampOffset(std::int64_t samples)
{
    // The new value goes into the slot not in use and the index is switched last, so a reader gets
    // either the old offset or the new one.
    const std::uint32_t next = offsetIndex_.load() ^ 1u;
    offsets_[next] = samples;
    offsetIndex_ = next;
}

std::int64_t Producer::TimeStampOffset() const { return offsets_[offsetIndex_.load() & 1u].load(); }

// Must run before ProcessFooters, while the stamps are still the instrument's own. An empty block
// returns early and leaves a forced trigger pending for the next one.
void Producer::MarkTimeTrigger(IFrame* block)
{
    const std::uint32_t n = block->FrameCount();
    if (n == 0)
        return;
    if (timeTriggerArmed_ && timeTriggerSourceSelected_) {
        std::lock_guard lock(triggerMutex_);
        if (host_ && host_->ConnectionCheckPasses()) {
            // The offset is added because ProcessFooters takes it off the stamps later. With
            // offset 1000 a target of 50000 becomes 51000; in a frame stamped 50500 that is index
            // 500, and the stamp then drops to 49500, so both add up to 50000 again.
            std::uint64_t target = host_->TimeStampOf(triggerSeconds_, triggerNanoseconds_) +
                static_cast<std::uint64_t>(TimeStampOffset());
            targetTimeStamp_ = target;
            const std::uint64_t period = repeatTicks_;
            if (n >= 2) {
                const std::uint64_t first = FooterOf(block->Frame(0))->timeStamp;
                const std::uint64_t last = FooterOf(block->Frame(n - 1))->timeStamp + kLastSample;
                // A repeating trigger whose first time has passed moves on to its first repetition
                // not before this block; a single one that has passed no longer fires.
                if (target < first && period > 0)
                    target = roundUpToPeriod(target, first, period);
                if (target >= first && target <= last) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        DataFrameFooter* f = FooterOf(block->Frame(i));
                        const std::uint64_t s = f->timeStamp;
                        std::uint64_t t = target;
                        // Each frame looks for its own repetition, so one block can carry several
                        // marks, but a frame holds one at most. Target 100 and period 300 give 700
                        // for a frame starting at 450, thus index 250.
                        if (period > 0 && t < s)
                            t = roundUpToPeriod(t, s, period);
                        if (s <= t && t <= s + kLastSample) {
                            f->status = static_cast<std::uint16_t>(f->status | kStatusTimeTrigger);
                            f->timeTriggerIndex = static_cast<std::uint16_t>(t - s);
                            // A timed mark also satisfies a pending forced trigger, which would
                            // otherwise add a second one.
                            forceTrigger_ = false;
                        }
                    }
                }
            }
        }
    }
    // A forced trigger goes into the next frames whatever the trigger mode.
    if (forceTrigger_) {
        DataFrameFooter* f = FooterOf(block->Frame(0));
        // A timed mark already in the first frame is kept with its index.
        if (!(f->status & kStatusTimeTrigger)) {
            f->status = static_cast<std::uint16_t>(f->status | kStatusTimeTrigger);
            f->timeTriggerIndex = 0;
        }
        forceTrigger_ = false;
    }
}

// Takes the offset off the stamps, moves trigger indices to match, and collects message bytes and
// event stamps. Runs once per block, since a second pass would subtract the offset again.
void Producer::ProcessFooters(IFrame* block)
{
    const std::uint32_t n = block->FrameCount();
    const std::int64_t o = TimeStampOffset();
    const bool logIds = logFrameIds_ && GLOGGER().isSetCurrentLogMask(LOG_FRAMEID);
    const bool stats = FrameStatistics::Level() > 0;
    std::uint64_t lastEvent0 = 0, triggerTs = 0, timeTriggerTs = 0, lastTs = 0;
    bool trigger = false, timeTrigger = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        DataFrameFooter* f = FooterOf(block->Frame(i));
        if (logIds) {
            GLOGGER().logMessage(
                LOG_FRAMEID, "FrID:%8d Desc:%5d[0x%04x] TS:%14llu PrevTS:%14llu Diff:%6llu Stat:0x%04x",
                static_cast<int>(f->frameId), f->frameDescriptor, f->frameDescriptor,
                static_cast<unsigned long long>(f->timeStamp), static_cast<unsigned long long>(previousTimeStamp_),
                static_cast<unsigned long long>(f->timeStamp - previousTimeStamp_), f->status);
            previousTimeStamp_ = f->timeStamp;
        }
        // Counted before the offset is applied, so the statistics keep the stamps as they arrived.
        if (stats)
            stats_->Update(i, *f);
        // Unsigned arithmetic handles both signs: an offset of -5 wraps around and adds 5.
        if (o != 0)
            f->timeStamp -= static_cast<std::uint64_t>(o);
        // The index was already shifted when the previous frame handed it on, so it is used as it
        // is and takes the place of a trigger of this frame's own. Being a member, it also crosses
        // from one block to the next.
        if (carriedTriggerIndex_ >= 0) {
            f->status = static_cast<std::uint16_t>(f->status | kStatusTrigger);
            f->triggerIndex = static_cast<std::uint16_t>(carriedTriggerIndex_);
            carriedTriggerIndex_ = -1;
        } else if (f->status & kStatusTrigger) {
            // Unsigned on purpose: an offset that moves the trigger before the frame drops it.
            const std::uint32_t t = static_cast<std::uint32_t>(f->triggerIndex) + static_cast<std::uint32_t>(o);
            // Stamp and index move in opposite directions, so their sum holds: offset 100 turns
            // 5000 + 20 into 4900 + 120. With offset -50, index 20 becomes 4294967266, which is
            // beyond both limits.
            if (t < kFrameSamples) {
                f->triggerIndex = static_cast<std::uint16_t>(t);
            } else {
                // An index in the second frame length belongs to the next frame; one further on is
                // dropped.
                if (t < 2 * kFrameSamples)
                    carriedTriggerIndex_ = static_cast<std::int32_t>(t - kFrameSamples);
                f->status = static_cast<std::uint16_t>(f->status & ~kStatusTrigger);
                f->triggerIndex = 0;
            }
        }
        if (f->status & kStatusGnssByte)
            gnss_.Append(static_cast<char>(f->gnssByte));
        if (f->status & kStatusEvent0)
            lastEvent0 = f->timeStamp;
        // The first trigger of a block is the one reported, whereas event 0 above keeps the last.
        if (!trigger && (f->status & kStatusTrigger)) {
            trigger = true;
            triggerTs = f->timeStamp + f->triggerIndex;
        }
        if (!timeTrigger && (f->status & kStatusTimeTrigger)) {
            timeTrigger = true;
            timeTriggerTs = f->timeStamp + f->timeTriggerIndex;
        }
        lastTs = f->timeStamp;
    }
    // Written for every block, even with 0, so event 0 speaks for the latest block only. The
    // trigger stamps below are left alone until a new trigger replaces them.
    events_[0] = lastEvent0;
    if (trigger)
        events_[2] = triggerTs;
    if (timeTrigger)
        events_[3] = timeTriggerTs;
    if (n > 0) {
        events_[4] = lastTs;
        // Kept apart from events_[4], which Start clears. The flag is set after the stamp, so a
        // reader who sees it finds a stamp in place.
        lastFrameStamp_ = lastTs;
        anyFrame_ = true;
    }
}

bool Producer::LastFrameStamp(std::uint64_t* timeStamp) const
{
    if (!anyFrame_.load())
        return false;
    *timeStamp = lastFrameStamp_.load();
    return true;
}

void Producer::GiveConsumersStatus(std::int32_t code)
{
    for (IConsumer* c : consumers_)
        c->SetStatus(code);
}

void Producer::Idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(stateMutex_);
    // The predicate is tested before sleeping and after each wake-up, so an earlier notice is not
    // lost and a spurious one does not end the wait.
    wake_.wait_for(lock, timeout, [this] { return !connected_ || running_ || gDisconnected.load(); });
}

void Producer::ThreadMain(const StreamingParameters* params)
{
    // Clears the flag on every way out, including the early returns, so that Start can recognise a
    // finished thread and join it.
    struct Leave {
        Producer* p;
        ~Leave() { p->threadActive_ = false; }
    } leave {this};
    if (!host_)
        return;
    // Stands in when the host has no context, so the code below need not test for null.
    ConsumerContext fallbackContext;
    ConsumerContext* ctx = host_->GetConsumerContext();
    if (!ctx)
        ctx = &fallbackContext;
    const bool file = params->sourceKind == StreamingParameters::kReplayFile;

    std::unique_ptr<IFrameSource> source;
    std::unique_ptr<IThrottle> throttle;
    try {
        std::uint32_t mode = ConsumerContext::kLive;
        if (params->sourceKind == StreamingParameters::kUsb) {
            if (!device_ || !endpoint_)
                return;
            auto usb = std::make_unique<USBFrameSource>(device_, endpoint_, &gDisconnected);
            // Zero keeps the source's own time-outs.
            if (usbWaitTimeoutMs_ != 0)
                usb->SetWaitTimeout(usbWaitTimeoutMs_, usbWaitSliceMs_);
            source = std::move(usb);
        } else if (file) {
            auto replay = std::make_unique<FileFrameSource>(host_, params, params->realTime ? 16 : 1);
            if (const std::int32_t status = replay->OpenStatus(); status != 0) {
                KVX_LOG(LOG_ERROR, "-Producer replay file refused: %s [code %d]", statusText(status), status);
                GiveConsumersStatus(status);
                return;
            }
            // Real time comes first whatever the skip count; otherwise a skip count above 0
            // selects passes, and 0 leaves the pace to the client.
            mode = params->realTime       ? ConsumerContext::kReplayRealTime
                : replay->SkipCount() > 0 ? ConsumerContext::kReplayPasses
                                          : ConsumerContext::kReplayClientPaced;
            source = std::move(replay);
        } else {
            return;  // simulation has no frames
        }
        // Only a real-time replay needs pacing: a device sets its own rate, and the other replays
        // follow their consumers.
        if (file && params->realTime)
            throttle = std::make_unique<SubMillisecondTimedThrottle>();
        else
            throttle = std::make_unique<WideOpenThrottle>();
        KVX_LOG(LOG_TRACE, "-Producer thread startup");
        ctx->deliveryMode = mode;

        // Consumers start empty and not ready, so nothing left from an earlier thread passes for
        // new data.
        for (IConsumer* c : consumers_) {
            c->ClearReady();
            c->Reset(true);
        }
        IConsumer* iq = IqConsumer();
        source->Start(&running_);

        bool awaitIq = mode == ConsumerContext::kReplayClientPaced;
        bool replayEnded = false;
        std::uint32_t delivered = 0;
        while (connected_) {
            if (gDisconnected) {
                const std::int32_t code = gDisconnectCode;
                GiveConsumersStatus(code);
                KVX_LOG(LOG_TRACE, "Disconnected detected within connected loop, _disconnected: %d", 1);
                break;
            }
            if (!running_ || replayEnded) {
                if (mode == ConsumerContext::kReplayClientPaced)
                    awaitIq = true;
                throttle->Restart();
                // An ended replay has nothing more to give: sleep until told otherwise.
                Idle(replayEnded ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1));
                continue;
            }
            // Kept local because the end of a file is not a device loss: only the code below
            // decides whether the shared state is touched.
            bool localDisconnected = false;
            std::int32_t localCode = 0;
            // Loaded once per round, so taking and releasing a block use the same function even if
            // it is changed meanwhile.
            const DataTransferEventCallback callback = callback_.load();
            IFrame* block = source->GetFrames(&localDisconnected, &localCode, callback);
            if (block) {
                if (block->IsValid()) {
                    if (awaitIq) {
                        auto& clock = kvx::platform::currentClock();
                        // Gives the IQ consumer up to 50 * 10 ms = 500 ms to become active, so
                        // that a replay at the client's pace does not spend its first frames
                        // before anyone takes them.
                        for (int step = 0; step < 50 && iq && !iq->IsActive() && connected_; ++step)
                            clock.sleepFor(std::chrono::milliseconds(10));
                        awaitIq = false;
                    }
                    ctx->blocksTaken.fetch_add(1);
                    MarkTimeTrigger(block);
                    ProcessFooters(block);
                    ctx->cancelWait = false;
                    Dispatch(block, source.get(), throttle.get(), &delivered);
                }
                // Invalid blocks are released too, because the source expects each block back
                // before the next is taken.
                source->ReleaseFrames(block, &localDisconnected, &localCode, callback);
            }
            // Tested after the release, which can report a loss as well.
            if (localDisconnected) {
                if (file)
                    replayEnded = true;
                else
                    NoteLocalFailure(localCode);
            }
        }
        source->Stop();
    } catch (const FileOpenFailure& e) {
        KVX_LOG(LOG_ERROR, "-Producer thread: %s", e.what());
        GiveConsumersStatus(errorStreamedFileOpenFailure);
    } catch (const std::exception& e) {
        // Nothing may leave the thread; the consumers learn that the stream is over.
        KVX_LOG(LOG_ERROR, "-Producer thread: unexpected failure: %s", e.what());
        GiveConsumersStatus(file ? errorStreamedFileOpenFailure : errorPlaceholder);
    }
    KVX_LOG(LOG_TRACE, "-Producer thread exit   _connected: %d    _disconnected: %d", connected_ ? 1 : 0,
            gDisconnected ? 1 : 0);
}

// Sends each frame to the consumers that still want it, for live data and real-time replay.
void Producer::Dispatch(IFrame* block, IFrameSource* source, IThrottle* throttle, std::uint32_t*)
{
    // A replay too late to catch up loses what was due meanwhile, as the instrument does.
    if (const std::uint64_t lost = throttle->Wait(*block); lost > 0)
        if (auto* file = dynamic_cast<FileFrameSource*>(source))
            file->DropFrames(lost);
    const std::uint32_t n = block->FrameCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* frame = block->Frame(i);
        // Asked again for every frame, because CopyFrame may fill a consumer in the middle of a
        // block.
        for (IConsumer* c : consumers_)
            if (c->GetFramesRequired() > 0 && !c->IsBufferFull() && c->GetStatus() == 0)
                c->CopyFrame(frame);
    }
}

void FileProducer::Dispatch(IFrame* block, IFrameSource* source, IThrottle*, std::uint32_t* delivered)
{
    const std::uint32_t n = block->FrameCount();
    auto* file = dynamic_cast<FileFrameSource*>(source);
    // Without skipping there are no records to keep whole. Unlike the live path, a full buffer is
    // no reason to pass a consumer over.
    if (!file || file->SkipCount() == 0) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* frame = block->Frame(i);
            for (IConsumer* c : consumers_)
                if (c->GetFramesRequired() > 0 && c->IsActive() && c->GetStatus() == 0)
                    c->CopyFrame(frame);
        }
        return;
    }
    // Record mode: whole records for the active consumers, skipped frames between them.
    std::uint32_t required = 0;
    // The longest demand sets the record length: with consumers needing 3 and 5 frames it is 5,
    // the first getting frames 0 to 2 and the second 0 to 4.
    for (IConsumer* c : consumers_)
        if (c->IsActive() && c->GetFramesRequired() > 0)
            required = std::max(required, static_cast<std::uint32_t>(c->GetFramesRequired()));
    if (required == 0)
        return;
    // The count lives in the thread's loop and goes on from call to call, since a record may span
    // several blocks.
    for (std::uint32_t i = 0; i < n && *delivered < required; ++i, ++*delivered) {
        for (IConsumer* c : consumers_) {
            if (!c->IsActive() || c->GetStatus() != 0 || c->GetFramesRequired() <= static_cast<int>(*delivered))
                continue;
            c->CopyFrame(block->Frame(i));
        }
    }
    if (*delivered < required)
        return;
    // The record is complete: let the consumers take it, then skip at once, so that the
    // next record begins after this one's end plus the skip.
    IConsumer* iq = IqConsumer();
    ConsumerContext* ctx = host_ != nullptr ? host_->GetConsumerContext() : nullptr;
    for (IConsumer* c : consumers_) {
        if (!c->IsActive() || c->GetFramesRequired() <= 0)
            continue;
        // Other consumers get up to 500 ms each; one that is not ready by then does not hold the
        // replay any longer.
        if (c != iq) {
            c->WaitReady(500);
            continue;
        }
        if (!iqRecordActive_)
            continue;
        // A client run waiting for this record gets it, however slowly it reads: the next
        // record must not replace it first. A stop or disconnect ends the wait.
        bool taken = c->WaitReady(ctx != nullptr && ctx->iqClientWaiting.load() ? 100 : 500);
        // Short waits let the conditions be tested again every 100 ms; an error status of the
        // consumer ends the wait too.
        while (!taken && ctx != nullptr && ctx->iqClientWaiting.load() && running_ && connected_ &&
               !gDisconnected.load() && c->GetStatus() == 0)
            taken = c->WaitReady(100);
    }
    // Consumers and count go back to the start together, so the next block opens a new record for
    // all of them.
    for (IConsumer* c : consumers_)
        c->Reset(true);
    *delivered = 0;
    file->SkipFrames();
}

}  // namespace KVX_API
