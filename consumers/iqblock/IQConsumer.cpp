/*
 * Gathers one block record at a time and turns it into IQ samples on request. Frames arrive
 * through takeFrame, from the producer or a simulation thread, and fill a ring until finishRecord
 * fixes the trigger position and start offset and bufferFull_ is set; GetIQData then mixes the
 * record down piece by piece. Alternatively a worker thread gathers ready-made IQ from the stream
 * consumer, and while streamRecord_ is set the ring takes no frames. mutex_ guards the ring and
 * the record's description, streamMutex_ the streamed samples. Where both are needed streamMutex_
 * is taken first, and threads are joined without holding mutex_.
 */
#include "consumers/iqblock/IQConsumer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <new>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "api/frames/DataFrame.hpp"
#include "common/channel_correction_base.hpp"
#include "common/config_file_base.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "platform/file_io.hpp"
#include "numa/NumaException.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// Signed copies of the frame sizes, so that offsets and differences computed with them can go
// below zero without wrapping.
constexpr std::int64_t kFrame = static_cast<std::int64_t>(kFrameBytes);
constexpr std::int64_t kSamples = static_cast<std::int64_t>(kFrameSamples);
constexpr std::uint16_t kTriggerMask = kStatusTimeTrigger | kStatusEvent8;  // 0x180

// Shared by the whole process and read when a consumer is constructed, so a change reaches only
// consumers made later.
std::atomic<double> gMaxRecordTime {2.25};

}  // namespace

Status IQConsumer::SetMaxRecordTime(double seconds)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(seconds >= 1.0 && seconds <= 9.0))
        return errorParameter;
    gMaxRecordTime = seconds;
    return noError;
}

double IQConsumer::GetMaxRecordTime() { return gMaxRecordTime.load(); }

// Bytes for the record time plus 0.1 s, and one frame more. At 112e6 samples per second and 8178
// samples per frame, 2.25 s comes to about 32,184.9 frames; the fraction is cut only after the
// conversion to bytes, so the result need not be a whole number of frames.
std::int64_t IQConsumer::FullRingCapacity(double seconds)
{
    return static_cast<std::int64_t>(((seconds + 0.1) * kAdcSampleRate / static_cast<double>(kSamples) + 1.0) *
                                     static_cast<double>(kFrame));
}

IQConsumer::IQConsumer(ConsumerContext* context) : IQConsumer(context, FullRingCapacity(GetMaxRecordTime())) {}

IQConsumer::IQConsumer(ConsumerContext* context, std::int64_t fullRingCapacity)
    : Consumer(context), fullRingCapacity_(fullRingCapacity)
{
    const bool full = context != nullptr && context->allocateBuffersAtConstruction.load();
    // Unless the context asks for full buffers now, a quarter of the size is taken and
    // AllocateBuffer grows it when a record needs more. The extra byte is there because the usable
    // space is counted as the capacity less one.
    auto ring = std::make_unique<CircularBuffer<unsigned char>>((full ? fullRingCapacity_ : fullRingCapacity_ / 4) + 1);
    // Without memory the consumer holds no ring; AllocateBuffer reports the failure.
    if (ring->Valid())
        ring_ = std::move(ring);
}

IQConsumer::~IQConsumer()
{
    // The simulation thread feeds frames into this object, so it has to be joined before the
    // members go away.
    StopSimulation();
    // The stream itself is stopped by its owner; only the worker ends here.
    streamThreadRun_ = false;
    if (streamThread_.joinable())
        streamThread_.join();
}

// A triggered record needs two frames more because its lead-in is dropped. The history holds pre /
// kSamples + 1 frames before the trigger's frame, so the wanted start lies less than two frames
// into the ring.
int IQConsumer::GetFramesRequired()
{
    const int n = framesRequired_.load();
    return triggered_.load() ? n + 2 : n;
}

bool IQConsumer::IsActive() { return active_.load(); }

void IQConsumer::SetTriggerPositionPercent(double percent)
{
    // Values outside 0 to 100, and NaN, leave the earlier position in place.
    if (percent >= 0.0 && percent <= 100.0)
        triggerPositionPercent_ = percent;
}

// Only the pointer is kept; the correction belongs to the caller and is used again at each
// GetIQData.
void IQConsumer::SetChannelCorrection(ChannelCorrectionBase* correction) { channelCorrection_ = correction; }

std::int64_t IQConsumer::RingCapacity()
{
    std::lock_guard lock(mutex_);
    return ring_ ? ring_->Capacity() : 0;
}

void IQConsumer::Reset(bool force)
{
    // A record being simulated would otherwise go on filling the ring just cleared.
    StopSimulation();
    // Taken only after the simulation has been joined: its thread locks mutex_ in takeFrame, so
    // joining it with the lock held would deadlock.
    std::lock_guard lock(mutex_);
    // A forced reset leaves fetched_ set, so ComputeAcqInfo goes on answering with the timing of
    // the record last read.
    if (!force)
        fetched_ = false;
    if (!force && context_ != nullptr && context_->deliveryMode.load() == ConsumerContext::kReplayPasses) {
        // The producer fills records by itself; a run only drops the one already read and
        // tells the producer to hold the next one for it.
        context_->iqClientWaiting = true;
        if (!handedOut_)
            return;
    }
    handedOut_ = false;
    bufferFull_ = false;
    preTriggerFilled_ = false;
    capturing_ = false;
    triggerFrameIndex_ = -1;
    // takeFrame compares live frames with this mark: armed at block 7, the rest of block 7 is
    // passed over and a frame of block 8 can lead the record.
    if (context_ != nullptr)
        armedAtBlock_ = context_->blocksTaken.load();
    if (ring_)
        ring_->Clear();
}

// Replay modes 2 and 3: hold the frame back in 10-ms steps until there is room for it
// (mode 2) or the client fetched the last record (mode 3). False drops the frame.
bool IQConsumer::pacedWait()
{
    const std::uint32_t mode = context_->deliveryMode.load();
    const bool clientPaced = mode == ConsumerContext::kReplayClientPaced;
    // At 10 ms a step this is a limit of 30 s for a client to fetch its record, or 0.5 s for room
    // in the ring.
    const int steps = clientPaced ? 3000 : 50;
    for (int i = 0; i < steps; ++i) {
        {
            // The lock is held for one check only, not through the sleep, so that a reader or
            // Reset can make the change being waited for.
            std::lock_guard lock(mutex_);
            // While a stream runs it paces the replay: a record its reader has read already
            // must not hold the stream's frames until the next acquire.
            const bool held = bufferFull_.load() && !(handedOut_ && stream_ != nullptr && stream_->Running());
            // The GLW passes pace the replay then: the held record lets the frames pass by.
            if (clientPaced && held && context_->glwRunning.load())
                return false;
            const bool blocked = clientPaced ? held : (ring_ && ring_->Free() < kFrame);
            if (!blocked)
                return true;
        }
        if (context_->cancelWait.load() || !active_.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When time runs out, a client-paced replay makes the consumer inactive and drops the frame.
    // The other mode lets the frame go on, and a ring that is still full then loses it.
    if (clientPaced) {
        active_ = false;
        return false;
    }
    return true;
}

void IQConsumer::CopyFrame(const std::uint8_t* frame) { takeFrame(frame, true); }

// Passes a frame through the gates in order (streamed record, pacing or a full record, stale
// block, header check) and then adds it to the ring under mutex_. Simulated frames come with
// fromProducer false, which spares them the block check, as they belong to no producer block.
void IQConsumer::takeFrame(const std::uint8_t* frame, bool fromProducer)
{
    if (frame == nullptr)
        return;
    // Counts what was offered, so frames turned away below are included.
    samplesOffered_.fetch_add(kFrameSamples);
    // Records come from the stream while it has taken them.
    if (streamRecord_.load())
        return;
    const std::uint32_t mode = context_ != nullptr ? context_->deliveryMode.load() : ConsumerContext::kLive;
    if (mode == ConsumerContext::kLive || mode == ConsumerContext::kReplayRealTime) {
        // A quick test without the lock; it is repeated under mutex_ below, since a record may
        // complete in between.
        if (bufferFull_.load())
            return;
        // The rest of a block taken in before the record was armed: its stamps were already
        // the present time when the run came, so none of its frames may lead the record.
        if (fromProducer && context_ != nullptr) {
            const std::uint64_t block = context_->blocksTaken.load();
            if (block != 0 && block <= armedAtBlock_.load())
                return;
        }
    } else if (!pacedWait()) {
        return;
    }
    if (!ValidateFrameHeader(frame))
        return;

    // Read once per frame, so that the fill test, the completion test and finishRecord work with
    // the same length.
    const std::int64_t frames = GetFramesRequired();
    const std::int64_t need = frames * kFrame;
    {
        std::lock_guard lock(mutex_);
        if (!ring_ || need <= 0 || bufferFull_.load())
            return;
        // An untriggered record starts with the first frame accepted. A triggered one waits for
        // its history to fill, so a trigger that arrives earlier does not start it.
        if (!capturing_) {
            if (!triggered_)
                capturing_ = true;
            else if (preTriggerFilled_ && (FooterOf(frame)->status & kTriggerMask) != 0)
                capturing_ = true;
        }
        if (ring_->Used() < need) {
            ring_->WriteFrame(frame);  // a full ring loses the frame
            // Whole frames of history, rounded down plus one. With 10,000 pre-trigger samples and
            // 8178 per frame that is two frames: the third sets preTriggerFilled_ and pushes the
            // oldest out, and so does each later one until the trigger comes.
            const std::int64_t keep = (preTriggerSamples_.load() / kSamples + 1) * kFrame;
            if (!capturing_) {
                if (ring_->Used() > keep) {
                    preTriggerFilled_ = true;
                    ring_->SkipFrame();
                }
            } else if (triggerFrameIndex_ == -1) {
                // The frame just written is the newest in the ring, so its index is the count less
                // one. After two frames of history the trigger's frame gets index 2.
                triggerFrameIndex_ = ring_->Used() / kFrame - 1;
            }
        }
        if (ring_->Used() >= need) {
            capturing_ = false;
            // The description is completed before bufferFull_ is set, because readers test that
            // flag without the lock and take it to mean the record is ready.
            finishRecord(frames);
            bufferFull_ = true;
            recordComplete_.notify_all();
        }
    }
}

// Walks the footers of the finished record with mutex_ held, merging their status bits and finding
// the events. Event indices count samples from the first frame in the ring, and -1 means the event
// was not seen.
void IQConsumer::finishRecord(std::int64_t frames)
{
    handedOut_ = false;
    const std::int64_t pre = preTriggerSamples_.load();
    statusWord_ = 0;
    triggerIndex_ = event8Index_ = event6Index_ = -1;
    for (std::int64_t i = 0; i < frames; ++i) {
        DataFrameFooter f;
        if (!ring_->PeekFooter(static_cast<std::int64_t>(kFooterOffset) + kFrame * i, &f))
            break;
        statusWord_ |= f.status;
        if (i == 0) {
            firstFrameTimestamp_ = f.timeStamp;
            firstFrameCounter_ = f.frameId;
        }
        // Time trigger and event 8 are looked for only in the frame that started the capture;
        // event 6 is taken from the first frame that carries it.
        if (i == triggerFrameIndex_) {
            if (triggerIndex_ == -1) {
                if (f.status & kStatusTimeTrigger)
                    triggerIndex_ = i * kSamples + f.timeTriggerIndex;
                else if (!triggered_)
                    triggerIndex_ = pre;
            }
            if (event8Index_ == -1 && (f.status & kStatusEvent8))
                event8Index_ = i * kSamples + f.event8Index;
        }
        if (event6Index_ == -1 && (f.status & kStatusTrigger))
            event6Index_ = i * kSamples + f.triggerIndex;
    }
    // The record starts the pre-trigger length before the trigger. With frames of 8178 samples, a
    // trigger at sample 100 of frame 2 has index 16,456, and 10,000 pre-trigger samples give an
    // offset of 6,456. The outer limit keeps the start from falling before the first frame held.
    startOffset_ = std::max<std::int64_t>(0, std::max<std::int64_t>(0, triggerIndex_) - pre);
    recordInfo_ = headerLocked();
}

IQHeader IQConsumer::headerLocked() const
{
    IQHeader h {};
    h.statusWord = statusWord_;
    // The instant of the record's first IQ sample, as its acquisition record states it;
    // every index counts from there, so that it plus an index is that event's stamp.
    const std::uint64_t first = timingLocked().sample0Timestamp;
    // An event that was not seen is stored as 0, since the header's fields are unsigned.
    const auto fromFirstSample = [&](std::int64_t index) -> std::uint16_t {
        return index < 0 ? 0 : HeaderIndexFromFirstSample(firstFrameTimestamp_ + static_cast<std::uint64_t>(index), first);
    };
    h.firstSampleTimestamp = first;
    h.firstFrameCounter = firstFrameCounter_;
    h.triggerIndex16 = fromFirstSample(triggerIndex_);
    h.event8Index16 = fromFirstSample(event8Index_);
    h.event6Index16 = fromFirstSample(event6Index_);
    return h;
}

// Needs mutex_ held. The ring is only peeked at, so the same record can be read again. Samples
// asked for beyond what the ring holds come out as zeros, and the call still succeeds.
bool IQConsumer::extractLocked(float* out, std::int64_t count, float scale, std::uint64_t* firstTimestamp)
{
    if (!ring_ || !bufferFull_.load())
        return false;
    if (firstTimestamp != nullptr && ring_->Used() >= kFrame) {
        DataFrameFooter f;
        if (ring_->PeekFooter(static_cast<std::int64_t>(kFooterOffset), &f))
            *firstTimestamp = f.timeStamp;
    }
    const std::int64_t written = copyRangeLocked(out, 0, count, scale);
    std::fill(out + written, out + count, 0.0f);
    return true;
}

// Copies samples counted from the record's start, stepping over the rest of each frame. With an
// offset of 6,456 and 8178 samples per frame, a request for 10,000 takes 1,722 from frame 0, 8,178
// from frame 1 and 100 from frame 2. Returns how many were written, which is fewer when the ring
// ends first; the callers fill the rest.
std::int64_t IQConsumer::copyRangeLocked(float* out, std::int64_t first, std::int64_t count, float scale)
{
    const std::int64_t held = ring_->Used() / kFrame;
    const std::int64_t start = startOffset_ + first;
    const std::int64_t skip = start / kSamples;
    std::int64_t from = start % kSamples;
    // Rounds up to the last frame touched, but never past the frames held.
    const std::int64_t frames = std::min(held, skip + (from + count + kSamples - 1) / kSamples);
    std::array<std::int16_t, kFrameSamples> samples;
    std::int64_t written = 0;
    for (std::int64_t i = skip; i < frames && written < count; ++i) {
        const std::int64_t n = std::min(kSamples - from, count - written);
        if (!ring_->Peek(i * kFrame + from * 2, reinterpret_cast<unsigned char*>(samples.data()), n * 2))
            break;
        for (std::int64_t k = 0; k < n; ++k)
            out[written + k] = static_cast<float>(samples[static_cast<std::size_t>(k)]) * scale;
        written += n;
        from = 0;
    }
    return written;
}

// Keeps the present ring when it already has the full size or room for this request, and otherwise
// replaces it with one of full size, not one fitted to the request. Replacing it loses the record,
// so the capture state is cleared too. Without memory no ring remains and the sample count is 0.
Status IQConsumer::AllocateBuffer(std::int64_t adcSamples, std::int64_t preTriggerSamples)
{
    if (adcSamples < 0 || preTriggerSamples < 0)
        return errorParameter;
    StopSimulation();
    std::lock_guard lock(mutex_);
    const std::int64_t usable = ring_ ? ring_->Capacity() - 1 : 0;
    if (!ring_ || (usable < fullRingCapacity_ && usable < 2 * adcSamples + 65424)) {
        // Free the old ring first: the two together may not fit.
        ring_.reset();
        bufferFull_ = false;
        capturing_ = false;
        preTriggerFilled_ = false;
        triggerFrameIndex_ = -1;
        auto ring = std::make_unique<CircularBuffer<unsigned char>>(fullRingCapacity_ + 1);
        if (!ring->Valid()) {
            adcSampleCount_ = 0;
            return errorBufferAllocFailed;
        }
        ring_ = std::move(ring);
    }
    preTriggerSamples_ = preTriggerSamples;
    // A sample takes two bytes, so half the usable bytes is the longest record; a longer request
    // is shortened without an error.
    adcSampleCount_ = std::min(adcSamples, (ring_->Capacity() - 1) / 2);
    return noError;
}

Status IQConsumer::GetIQData(Numa::VecCplx32& out, int requestedLength, double digitalIFFreq, double iqBandwidth,
                             double adcSampleRate, double gainScale)
{
    std::size_t written = 0;
    const Status st =
        GetIQData(Numa::IQOut(out), requestedLength, &written, digitalIFFreq, iqBandwidth, adcSampleRate, gainScale);
    // The errors leave written at 0, so after a failed call the vector is empty rather than
    // holding old samples.
    out.Resize(written);
    return st;
}

// Delivers a completed record, limited to the requested length and the record length. A streamed
// record is already IQ and is copied as it is, so the frequency, rate and gain arguments have no
// effect on it. A ring record is mixed down, passed through the channel correction when one is
// enabled, and then marked as handed out.
Status IQConsumer::GetIQData(Numa::IQOut out, int requestedLength, std::size_t* written, double digitalIFFreq,
                             double iqBandwidth, double adcSampleRate, double gainScale)
{
    *written = 0;
    if (!bufferFull_.load())
        return errorDataNotReady;
    if (requestedLength < 1 || !out.Valid())
        return errorParameter;
    const std::int32_t recordLength = recordLength_.load();
    std::size_t limit = static_cast<std::size_t>(requestedLength);
    if (recordLength > 0)
        limit = std::min(limit, static_cast<std::size_t>(recordLength));
    try {
        if (streamRecord_.load()) {
            std::lock_guard lock(streamMutex_);
            const std::size_t n =
                std::min({limit, static_cast<std::size_t>(std::max(recordLength, 0)), streamBuffer_.size()});
            out.Reserve(n);
            out.Put(0, streamBuffer_.data(), n);
            *written = n;
            std::uint16_t status = 0;
            {
                // mutex_ is taken inside streamMutex_, the same order as in gatherOnce; reversing
                // it in one place could deadlock the two.
                std::lock_guard record(mutex_);
                status = statusWord_;
            }
            KVX_LOG(LOG_IQCONSUMER, "IQConsumer:GetIQData: IQLen:%i T:%.6f SW:0x%04X", recordLength,
                    streamSampleRate_ > 0.0 ? recordLength / streamSampleRate_ : 0.0, static_cast<unsigned>(status));
            return noError;
        }
        const std::int64_t count = adcSampleCount_.load();
        if (count < 1)
            return errorDataNotReady;
        // The factor is 1/32767, so a count of 32767 becomes gainScale.
        const float scale = static_cast<float>(gainScale * 3.051850947599719e-5);
        if (configFile_ != nullptr) {
            HwConfigOverrides overrides;
            configFile_->GetOverrides(overrides);
            if (overrides.CalcADCPower) {
                // The engineering dump alone needs the whole record at once.
                Numa::VecReal32 adc(static_cast<std::size_t>(count));
                {
                    std::lock_guard lock(mutex_);
                    if (!extractLocked(adc.data(), count, scale, nullptr))
                        return errorDataNotReady;
                }
                dumpAdcPower(adc, scale);
            }
        }
        // The digital source and its workspace are members shared by all calls, so the lock covers
        // setting the parameters as well as the conversion that uses them.
        std::lock_guard convert(convertMutex_);
        digitalSource_.SetSource(digitalIFFreq, 2.0 * iqBandwidth, adcSampleRate);
        digitalSource_.SetParameters(0.0, iqBandwidth);
        ChannelCorrectionBase* cc = channelCorrection_.load();
        // On the HDR path the correction's HDR switch decides, otherwise its general one.
        const bool correct =
            cc != nullptr && (cc->GetHDRPath() ? cc->GetHDRCorrectionEnable() : cc->IsCorrectionEnabled());
        if (correct) {
            // The correction filters the whole mixed record; its lead-in is dropped there.
            Numa::VecCplx32 mixed(static_cast<std::size_t>(digitalSource_.GetOutputLength(count)));
            if (!convertLocked(Numa::IQOut(mixed.data()), mixed.size(), count, scale))
                return errorDataNotReady;
            Numa::VecCplx32 corrected;
            const Status s = cc->ApplyToIQ(corrected, mixed);
            if (s != noError)
                return s;
            const std::size_t n = std::min(limit, corrected.size());
            out.Reserve(n);
            out.Put(0, corrected.data(), n);
            *written = n;
        } else {
            // Without a correction the output is written directly into the caller's memory, and
            // the conversion can stop once the limit is reached.
            const std::size_t n = std::min(limit, static_cast<std::size_t>(digitalSource_.GetOutputLength(count)));
            out.Reserve(n);
            if (!convertLocked(out, n, count, scale))
                return errorDataNotReady;
            *written = Numa::DigitalSource::Written(workspace_);
        }
    } catch (const Numa::NumaException&) {
        return errorParameter;
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    {
        // The description is worked out again at the read, so it reflects the record length,
        // position and decimation set by now.
        std::lock_guard lock(mutex_);
        recordInfo_ = headerLocked();
        computeAcqInfoLocked();
        handedOut_ = true;
        // In this replay mode the timing just stored is kept for ComputeAcqInfo until a Reset
        // without force.
        fetched_ = context_ != nullptr && context_->deliveryMode.load() == ConsumerContext::kReplayPasses;
        if (context_ != nullptr)
            context_->iqClientWaiting = false;
    }
    SignalReady();
    return noError;
}

// The caller holds convertMutex_; mutex_ is taken here and kept for the whole conversion, so the
// ring cannot be cleared or replaced between pieces.
bool IQConsumer::convertLocked(const Numa::IQOut& out, std::size_t capacity, std::int64_t count, float scale)
{
    // Piece by piece straight from the ring: no copy of the whole record is ever made.
    constexpr std::int64_t kPiece = 8 * kSamples;
    digitalSource_.Begin(workspace_, out, capacity);
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because a Reset may have dropped the record since GetIQData
    // looked.
    if (!ring_ || !bufferFull_.load())
        return false;
    // Stops as soon as the output is full, so a short request reads only part of the record. With
    // 8178 samples per frame a piece is 65,424 samples, and a record of 100,000 takes one such
    // piece and one of 34,576.
    for (std::int64_t first = 0; first < count && Numa::DigitalSource::Written(workspace_) < capacity;
         first += kPiece) {
        const std::int64_t n = std::min(kPiece, count - first);
        float* piece = digitalSource_.InputSpace(workspace_, static_cast<std::size_t>(n));
        const std::int64_t got = copyRangeLocked(piece, first, n, scale);
        // Missing samples are fed in as zeros, so the source still gets the full count it was
        // sized for.
        std::fill(piece + got, piece + n, 0.0f);
        digitalSource_.Process(workspace_);
    }
    return true;
}

Status IQConsumer::GetIFSamples(float* out, int /*startIndex*/, int length, double gainScale)
{
    if (!bufferFull_.load())
        return errorDataNotReady;
    if (out == nullptr || length < 1)
        return errorParameter;
    std::lock_guard lock(mutex_);
    // Uses the same scale as GetIQData: a count of 32767 becomes gainScale.
    return extractLocked(out, length, static_cast<float>(gainScale / 32767.0), nullptr) ? noError : errorDataNotReady;
}

Status IQConsumer::GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp)
{
    if (!bufferFull_.load())
        return errorDataNotReady;
    if (count < 1)
        return errorParameter;
    try {
        // The vector only grows. One that is already longer keeps its size, and its elements past
        // count are not touched.
        if (out.size() < static_cast<std::size_t>(count))
            out.Resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    std::lock_guard lock(mutex_);
    return extractLocked(out.data(), count, scale, firstTimestamp) ? noError : errorDataNotReady;
}

Status IQConsumer::GetAcqInfo(IQHeader* out)
{
    if (out == nullptr)
        return errorParameter;
    std::lock_guard lock(mutex_);
    // Until the record has been read in the replay mode that sets fetched_, the header is rebuilt
    // at each call and follows changed settings.
    if (!fetched_)
        recordInfo_ = headerLocked();
    *out = recordInfo_;
    return noError;
}

// Power of the samples, taken as volts across 50 ohms, with the mean removed first so that a
// constant offset adds nothing. Samples of +1 and -1 have a mean square of 1, which is 0.02 W or
// about 13 dBm.
Status IQConsumer::GetPowerdBm(double* out, const Numa::VecReal32& v)
{
    if (out == nullptr || v.size() == 0)
        return errorParameter;
    float mean = 0.0f;
    for (float x : v)
        mean += x;
    mean /= static_cast<float>(v.size());
    float m = 0.0f;
    for (float x : v)
        m += (x - mean) * (x - mean);
    m /= static_cast<float>(v.size());
    *out = static_cast<float>(Numa::UnitConversion::Watt2dBm(m / 50.0f));
    return noError;
}

IQRecordTiming IQConsumer::ComputeAcqInfo()
{
    std::lock_guard lock(mutex_);
    // After a read that set fetched_ this is the stored timing of that read; otherwise it is
    // computed afresh from the current record.
    return fetched_ ? timing_ : computeAcqInfoLocked();
}

// Adds the acquisition flags to the timing and stores the result for later calls. One bit among
// the three in 0x001C is enough to set the unlock flag.
IQRecordTiming IQConsumer::computeAcqInfoLocked()
{
    IQRecordTiming t = timingLocked();
    if (statusWord_ & 0x0001)
        t.acqStatus |= kAcqStatusAdcOverrange;
    if (statusWord_ & 0x0002)
        t.acqStatus |= kAcqStatusRefUnlock;
    if (statusWord_ & 0x001C)
        t.acqStatus |= kAcqStatusUnlock;
    if (statusWord_ & 0x0020)
        t.acqStatus |= kAcqStatusDiscontinuity;
    timing_ = t;
    return t;
}

// Works back from the trigger to the first IQ sample. With a record of 1,000 samples, a position
// of 10 percent and a decimation of 4, the trigger is IQ sample 100 and sample 0 lies 400 clock
// counts before the trigger's stamp. A record without a trigger index counts from its first frame.
IQRecordTiming IQConsumer::timingLocked() const
{
    IQRecordTiming t;
    t.triggerTimestamp = firstFrameTimestamp_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, triggerIndex_));
    const double p = static_cast<double>(recordLength_.load()) * recordPositionPercent_.load() / 100.0;
    t.triggerSampleIndex = static_cast<std::uint64_t>(std::llround(p));
    t.sample0Timestamp = t.triggerTimestamp - static_cast<std::uint64_t>(std::llround(p * decimation_.load()));
    return t;
}

bool IQConsumer::WaitRecordComplete(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_, which takeFrame needs to complete the record. A nonzero status_
    // also ends the wait, but the answer is still whether a record is there. With a timeout of 0
    // or less the state is reported at once.
    if (timeoutMs > 0)
        recordComplete_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return bufferFull_.load() || status_.load() != 0; });
    return bufferFull_.load();
}

bool IQConsumer::SimulateRecord(double toneHz, double amplitude)
{
    std::lock_guard guard(simulationThreadMutex_);
    // An earlier simulation is joined before its thread object is reused; assigning to a thread
    // that is still joinable would end the program.
    stopSimulationLocked();
    const int frames = GetFramesRequired();
    // A streamed record comes from the stream's own simulated frames.
    if (frames < 1 || bufferFull_.load() || streamRecord_.load())
        return false;
    {
        std::lock_guard lock(mutex_);
        if (!ring_)
            return false;
    }
    const std::uint16_t descriptor = context_ != nullptr ? context_->frameDescriptor.load() : 0;
    // As the instrument does, the run only starts the acquisition; the wait sees it end.
    simulationRun_ = true;
    simulationThread_ = std::thread([this, toneHz, amplitude, frames, descriptor] {
        std::vector<std::uint8_t> frame(kFrameBytes);
        // A triggered record first holds its history; the simulated trigger follows it.
        const std::int64_t history = preTriggerSamples_.load() / kSamples + 2;
        // Enough frames for the history, the record and a few to spare; the loop ends earlier once
        // the record is full. With 10,000 pre-trigger samples and 8178 per frame, history is 3:
        // frames 0 to 2 fill the history and frame 3 is the first to carry the trigger.
        const std::int64_t count = frames + history + 4;
        // The record's samples follow one another on the instrument's clock.
        if (context_ != nullptr)
            simulatedTone_.Seek(context_->simulatedClock.Take(static_cast<std::uint64_t>(count) * kSamples));
        for (std::int64_t f = 0; f < count && !bufferFull_.load() && simulationRun_.load(); ++f) {
            const std::uint16_t status = triggered_.load() && f >= history ? kStatusTimeTrigger : 0;
            simulatedTone_.Fill(frame.data(), toneHz, amplitude, descriptor, status);
            takeFrame(frame.data(), false);
        }
    });
    return true;
}

void IQConsumer::StopSimulation()
{
    std::lock_guard guard(simulationThreadMutex_);
    stopSimulationLocked();
}

// The flag is cleared before the join so that the loop ends at its next frame.
// simulationThreadMutex_ must be held and mutex_ must not be.
void IQConsumer::stopSimulationLocked()
{
    simulationRun_ = false;
    if (simulationThread_.joinable())
        simulationThread_.join();
}

// The engineering dump of a record's ADC samples: their power and extremes.
void IQConsumer::dumpAdcPower(const Numa::VecReal32& adc, float scale)
{
    if (adc.size() == 0)
        return;
    double power = 0.0;
    GetPowerdBm(&power, adc);
    std::size_t hi = 0, lo = 0;
    for (std::size_t i = 1; i < adc.size(); ++i) {
        if (adc[i] > adc[hi])
            hi = i;
        if (adc[i] < adc[lo])
            lo = i;
    }
    // Dividing by the scale turns the extremes back into ADC counts; a scale of 0 prints counts of
    // 0 instead of dividing by it.
    const double counts = scale != 0.0f ? 1.0 / scale : 0.0;
    char text[256];
    const int n = std::snprintf(text, sizeof text, "%le\nMaxAmpl: %le %d\nMinAmpl: %le %d\n", power,
                                static_cast<double>(adc[hi]), static_cast<int>(std::lround(adc[hi] * counts)),
                                static_cast<double>(adc[lo]), static_cast<int>(std::lround(adc[lo] * counts)));
    if (n <= 0)
        return;
    const std::filesystem::path path = kvx::platform::engineeringDir() / "adcDataPower.txt";
    // snprintf returns the length the full text would have had, so it is limited to what the
    // buffer really holds.
    const auto len = static_cast<std::size_t>(std::min<int>(n, static_cast<int>(sizeof text) - 1));
    switch (kvx::platform::replaceFile(path, text, len)) {
    case kvx::platform::ReplaceResult::Replaced:
        break;
    case kvx::platform::ReplaceResult::CreateFailed:
        KVX_LOG(LOG_ERROR, "IQConsumer::GetIQData - cannot write %s", path.c_str());
        break;
    case kvx::platform::ReplaceResult::PrepareFailed:
    case kvx::platform::ReplaceResult::Failed:
        KVX_LOG(LOG_ERROR, "IQConsumer::GetIQData - writing %s failed", path.c_str());
        break;
    }
}

// --- IQ-over-block streaming ----------------------------------------------------------

void IQConsumer::SetStreamSource(IQStreamConsumer* stream, std::function<Status()> startStream,
                                 std::function<bool()> connected)
{
    // Locked so that the worker cannot meet a new stream together with the old callbacks.
    std::lock_guard lock(streamMutex_);
    stream_ = stream;
    startStream_ = std::move(startStream);
    connected_ = std::move(connected);
}

// Starts or ends the worker thread; a repeated call with the same value changes nothing more. When
// switching off, the stream is stopped first, which waits for a read in progress, and then the
// worker is told to end and joined.
Status IQConsumer::IQStreamEnable(bool on)
{
    std::lock_guard guard(streamThreadMutex_);
    streamEnabled_ = on;
    KVX_LOG(LOG_IQCONSUMER, "IQConsumer:IQStreamEnable: %s", on ? "Enable" : "Disable");
    if (!on && streamThread_.joinable()) {
        IQStreamStop();
        streamThreadRun_ = false;
        streamThread_.join();
    } else if (on && !streamThread_.joinable()) {
        streamThreadRun_ = true;
        streamThread_ = std::thread([this] { streamWorker(); });
    }
    return noError;
}

void IQConsumer::IQStreamStop()
{
    // A length below 1 makes IQStreamStart stop the stream, free the gathered samples and clear
    // streamRecord_, after which frames go to the ring again.
    IQStreamStart(-1);
    KVX_LOG(LOG_IQCONSUMER, "IQConsumer:IQStreamStop");
}

void IQConsumer::stopStreamLocked()
{
    if (!streamRunning_.load())
        return;
    // A missing connection check counts as connected. Without a connection the stream is not
    // called, but it is still marked as stopped below.
    if (stream_ != nullptr && (!connected_ || connected_()))
        stream_->Stop();
    streamRunning_ = false;
}

// Sets up a streamed record of len samples and starts the stream, all under streamMutex_ so that
// the worker cannot gather into a half-prepared record. False means no streamed record is under
// way: streaming is off, the record is triggered, there is no stream or memory, or the start
// failed.
bool IQConsumer::IQStreamStart(int len)
{
    std::lock_guard lock(streamMutex_);
    stopStreamLocked();
    if (!streamEnabled_.load() || len < 1 || triggered_.load() || stream_ == nullptr) {
        streamBuffer_ = {};
        streamRecord_ = false;
        return false;
    }
    stream_->GetAcqParameters(&streamBandwidth_, &streamSampleRate_);
    stream_->SetOutputConfiguration(IQStreamConsumer::kClient, IQStreamConsumer::kFloat32);
    stream_->SetIQDataBufferSize(1, 1);
    // At least 1, because the rounding below divides by it.
    const std::int64_t b = std::max<std::int32_t>(stream_->ClientMaxSamples(), 1);
    streamFirstRead_ = b;
    // Rounded up to whole reads: with 4,096 per read, a record of 10,000 gets a buffer of 12,288.
    const std::int64_t n = (len + b - 1) / b * b;
    try {
        if (static_cast<std::int64_t>(streamBuffer_.size()) != n)
            streamBuffer_.assign(static_cast<std::size_t>(n), Numa::Cplx32 {});
    } catch (const std::bad_alloc&) {
        streamBuffer_ = {};
        streamRecord_ = false;
        return false;
    }
    const double rate = streamSampleRate_ > 0.0 ? streamSampleRate_ : 1.0;
    // The planned run covers the record, the first read that is dropped and one read to spare,
    // rounded up to whole milliseconds. For 10,000 samples, reads of 4,096 and 1 MS/s that is
    // 18.192 ms, which becomes 19.
    const double runMs = std::trunc(static_cast<double>(2 * b + len) / rate * 1000.0 + 0.99);
    stream_->SetClientOutputLength(runMs);
    {
        std::lock_guard record(mutex_);
        statusWord_ = 0;
        firstFrameCounter_ = 666;
        triggerIndex_ = 0;
        firstFrameTimestamp_ = 0;
        startOffset_ = 0;
        event8Index_ = event6Index_ = -1;  // a streamed record carries neither event
    }
    // The 0.1 catches a quotient that falls just below a whole number: 112e6 / 14e6 gives 8.1, cut
    // to 8.
    decimation_ = std::trunc(112e6 / rate + 0.1);
    recordLength_ = len;
    streamGathered_ = 0;
    // Counting starts at -1 so that the first read, which is dropped, is block 0 and the first one
    // kept is block 1.
    streamBlockCount_ = -1;
    streamRunning_ = true;
    KVX_LOG(LOG_IQCONSUMER, "IQConsumer:IQStreamStart: BW:%.3f SR:%.3f IQLen:%i Trun:%.3f Nbuff:%i Tbuff:%.2e",
            streamBandwidth_ / 1e6, streamSampleRate_ / 1e6, len, runMs / 1000.0, static_cast<int>(b),
            static_cast<double>(b) / rate);
    const Status st = startStream_ ? startStream_() : errorNotSupported;
    if (st != noError) {
        KVX_LOG(LOG_ERROR, "IQConsumer:IQStreamStart: the stream did not start (%d)", st);
        streamRunning_ = false;
        streamRecord_ = false;
        return false;
    }
    // Set before bufferFull_ is cleared. The other way round, a producer frame could slip in
    // between and start filling the ring.
    streamRecord_ = true;
    bufferFull_ = false;
    return true;
}

// Makes one read from the stream and adds it to the record. True means samples came, including the
// dropped first read, and the worker may try again at once; false lets it rest. The read that
// reaches the record length also stops the stream and completes the record.
bool IQConsumer::gatherOnce()
{
    std::lock_guard lock(streamMutex_);
    if (!streamRunning_.load() || streamBuffer_.empty() || stream_ == nullptr || (connected_ && !connected_()))
        return false;
    const std::int64_t recordLength = recordLength_.load();
    const std::int64_t room = static_cast<std::int64_t>(streamBuffer_.size()) - streamGathered_;
    const std::int32_t largest = stream_->ClientMaxSamples();
    // A read never lands beyond the record: with less room than the largest read it goes
    // through the scratch buffer (the largest read may grow while a record is gathered).
    const bool direct = room >= largest;
    // For example, when 8,192 of 12,288 samples are gathered and the largest read has grown to
    // 8,192, the remaining room of 4,096 is too small for a direct read.
    if (!direct && static_cast<std::int64_t>(streamScratch_.size()) < room)
        streamScratch_.resize(static_cast<std::size_t>(room));
    Numa::Cplx32* target = direct ? streamBuffer_.data() + streamGathered_ : streamScratch_.data();
    // Reads take no more than the record still needs (the dropped first one: one read of
    // the size planned at the start), so the stream's planned length always suffices.
    const std::int64_t want = streamBlockCount_ < 0 ? streamFirstRead_ : room;
    const auto capacity = static_cast<std::int32_t>(std::clamp<std::int64_t>(want, 0, INT32_MAX));
    const std::int32_t got = stream_->GetIQData(target, capacity);
    if (got <= 0)
        return false;
    const IQStreamClientInfo info = stream_->ClientInfo();
    ++streamBlockCount_;
    if (streamBlockCount_ == 0) {
        // The first read after a start settles the stream: dropped with its sticky status.
        stream_->ClearAcqStatus();
        return true;
    }
    // Anything read beyond the room left in the record is discarded.
    const std::int64_t keep = std::min<std::int64_t>(got, std::max<std::int64_t>(room, 0));
    if (!direct)
        std::copy_n(streamScratch_.begin(), keep, streamBuffer_.begin() + streamGathered_);
    std::uint64_t firstTimestamp = 0;
    {
        std::lock_guard record(mutex_);
        if (streamBlockCount_ == 1) {
            firstFrameTimestamp_ = info.timestamp;
            // Places the trigger in clock counts after the first kept sample. A record of 1,000 at
            // a decimation of 8 and 10 percent gives 800, and timingLocked takes the same 800 off
            // again, so sample 0 gets this block's stamp.
            triggerIndex_ = static_cast<std::int64_t>(
                static_cast<double>(recordLength) * decimation_.load() * recordPositionPercent_.load() / 100.0 + 0.5);
            statusWord_ = 0;
            KVX_LOG(LOG_IQCONSUMER, "IQConsumer:_iqStreamThread:BLOCK0 TS0:%015llu AS:0x%04X:%04X",
                    static_cast<unsigned long long>(info.timestamp), (info.acqStatus >> 16) & 0xFFFFu,
                    info.acqStatus & 0xFFFFu);
        }
        firstTimestamp = firstFrameTimestamp_;
        // The stream's flags are translated into the bits that frame footers use, so
        // computeAcqInfoLocked handles both kinds of record alike.
        if (info.acqStatus & IQStreamConsumer::kStatusOverrange)
            statusWord_ |= 0x0001;
        if (info.acqStatus & (IQStreamConsumer::kStatusDiscontinuity | IQStreamConsumer::kStatusOutputOverflow))
            statusWord_ |= 0x0020;
    }
    streamGathered_ += keep;
    const std::uint64_t elapsed = info.timestamp - firstTimestamp;
    if (info.acqStatus &
        (IQStreamConsumer::kStatusDiscontinuity | IQStreamConsumer::kStatusInputOverflow |
         IQStreamConsumer::kStatusOutputOverflow))
        KVX_LOG(LOG_IQCONSUMER, "IQConsumer:_iqStreamThread:BREAK TSe:%llu Te:%.6f AS:0x%04X:%04X Blk:%i Niq:%i",
                static_cast<unsigned long long>(elapsed), static_cast<double>(elapsed) / 112e6,
                (info.acqStatus >> 16) & 0xFFFFu, info.acqStatus & 0xFFFFu, streamBlockCount_,
                static_cast<int>(streamGathered_));
    if (streamGathered_ >= recordLength) {
        KVX_LOG(LOG_IQCONSUMER, "IQConsumer:_iqStreamThread:STOP TSe:%llu Te:%.6f AS:0x%04X:%04X Blk:%i Nacq:%i",
                static_cast<unsigned long long>(elapsed), static_cast<double>(elapsed) / 112e6,
                (info.acqStatus >> 16) & 0xFFFFu, info.acqStatus & 0xFFFFu, streamBlockCount_,
                static_cast<int>(streamGathered_));
        // The stream is stopped before the record is announced, so a client that wakes up and
        // starts the next one finds it at rest.
        stopStreamLocked();
        std::lock_guard record(mutex_);
        recordInfo_ = headerLocked();
        bufferFull_ = true;
        recordComplete_.notify_all();
    }
    return true;
}

void IQConsumer::streamWorker()
{
    while (streamThreadRun_.load()) {
        // While a finished record is held nothing is gathered and the loop only sleeps. As long as
        // samples keep coming it reads on without a pause.
        const bool got = !bufferFull_.load() && gatherOnce();
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace KVX_API
