/*
 * Moves sample frames from the producer thread either to files or to a client. In a file run
 * CopyFrame packs frames into large blocks, a queue hands full blocks to the writer thread, and
 * WriterMain writes them, fills in the headers and changes files; in a client run frames go
 * through a ring that GetIFData and GetIFFrames read. The frame descriptor stands for one set of
 * settings, so blocks, files and reads are all cut where it changes. Start opens and heads the
 * first files before the writer exists, settings are refused while active_ is set, and the epoch
 * counter marks blocks begun before a discard.
 */
#include "consumers/ifstream/FileConsumer.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "api/frames/DataFrame.hpp"
#include "common/channel_correction_base.hpp"
#include "consumers/datafile/VersionedItem.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/thread_priority.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr std::uint32_t kChunkBytes = FileConsumer::kChunkFrames * kFrameBytes;  // 524,288
constexpr std::uint32_t kSampleBytes = kFrameSamples * 2;  // 16,356
// The writer's read time-out: how soon a stop request or a lost device is noticed.
constexpr std::uint32_t kWriterReadTimeoutMs = 100;
constexpr std::uint32_t kClientReadTimeoutMs = 100;

// With an element size of 1 the result is a byte count, which WriterMain compares with the chunk
// length to detect a short write.
std::size_t defaultWrite(const std::uint8_t* data, std::size_t bytes, std::FILE* file)
{
    return std::fwrite(data, 1, bytes, file);
}

}  // namespace

FileConsumer::FileConsumer(ConsumerContext* context, IFStreamHost* host, std::unique_ptr<KVXVersionedHeaderFile> header,
                           Options options)
    : Consumer(context),
      host_(host),
      options_(std::move(options)),
      header_(std::move(header)),
      clientBuffer_(kClientFrameBytes)
{
    // As many blocks as the ring capacity holds whole chunks, and two at least: one filling,
    // one being written.
    blockLimit_ = static_cast<std::size_t>(std::max<std::uint64_t>(2, options_.ringCapacity / kChunkBytes));
    // One slot for every block that may exist, so putting a block in the queue never meets a full
    // queue. The blocks themselves are made by BlockRoom when first needed. A capacity of
    // 1,000,000 bytes holds one whole chunk and still gives a limit of two.
    queue_.assign(blockLimit_, nullptr);
    freeBlocks_.reserve(blockLimit_);
    blocks_.reserve(std::min<std::size_t>(blockLimit_, 4096));
    SetOutputConfiguration(kNativeFramed);
}

FileConsumer::~FileConsumer()
{
    active_ = false;
    // Set without a notify: a writer waiting for a block wakes at its 100 ms time-out at the
    // latest and then sees the flag.
    stopRequested_ = true;
    {
        std::lock_guard lock(threadMutex_);
        if (writer_.joinable()) {
            // A join can throw std::system_error, and an exception leaving a destructor would end
            // the process.
            try {
                writer_.join();
            } catch (...) {
            }
        }
    }
    // A client-mode run leaves no file open; a file run's writer closed its files.
    CloseFiles();
    ringPtr_ = nullptr;
    IFStreamFileNames::Discard();
}

// --- settings -------------------------------------------------------------------------

Status FileConsumer::SetOutputConfiguration(std::int32_t mode)
{
    // Start holds this mutex until it has set active_, so the check and the change below cannot
    // fall into the middle of a start. The other setters rely on the same rule.
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    Flags f;
    Status st = 0;
    switch (mode) {
    case kClient:
        break;
    case kNativeFramed:
        f = {false, true, true, false, false, true};
        break;
    case kNativeSplit:
        f = {false, true, true, false, true, false};
        break;
    case kMidas:
        f = {false, true, false, true, false, false};
        break;
    case kMidasSplit:
        f = {false, true, false, true, true, false};
        break;
    default:
        // An unknown mode is not ignored: the client configuration replaces the earlier one, and
        // the caller gets errorParameter as well.
        mode = kClient;
        st = errorParameter;
        break;
    }
    if (f.file) {
        IFStreamFileNames::Get()->SetFormat(f.native, f.midas, f.separate);
        if (f.native && header_)
            header_->SetFramedData(mode == kNativeFramed ? 1 : 0);
        if (f.midas) {
            midas_.SetDataConfig(MidasHeader::SI, f.separate);
            midas_.SetSampleInfo(kSampleRate, kBandwidth);
        }
    }
    flags_ = f;
    // Atomic copies for readers that do not take settingsMutex_, such as the intake thread.
    fileOutput_ = f.file;
    mode_ = mode;
    return st;
}

Status FileConsumer::SetDiskFilePath(const char* path)
{
    if (path == nullptr)
        return errorParameter;
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    IFStreamFileNames::Get()->SetDirectory(path);
    return 0;
}

Status FileConsumer::SetDiskFilenameBase(const char* base)
{
    if (base == nullptr)
        return errorParameter;
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    IFStreamFileNames::Get()->SetBaseName(base);
    return 0;
}

Status FileConsumer::SetFileLength(std::uint32_t milliseconds)
{
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    fileLengthMs_ = milliseconds;
    // The time after which a recording that lost frames is ended by the clock, with 200 ms of
    // grace: 1,000 ms gives 1,200,000 us. A length of 0 means no limit, and WriterMain then
    // ignores this value.
    rollOverUs_ = (static_cast<std::int64_t>(milliseconds) + 200) * 1000;
    return 0;
}

Status FileConsumer::SetStateCallback(StateCallback callback)
{
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    callback_ = callback;
    return 0;
}

Status FileConsumer::SetSuffixRule(std::int32_t rule)
{
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    IFStreamFileNames::Get()->SetSuffixRule(rule);
    return 0;
}

Status FileConsumer::SetFileCount(std::uint32_t count)
{
    std::lock_guard lock(settingsMutex_);
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    IFStreamFileNames::Get()->SetFileCount(count);
    return 0;
}

void FileConsumer::SetTriggerMode(std::uint32_t mode)
{
    std::lock_guard lock(settingsMutex_);
    // There is no status to return, so a change during a run is dropped silently.
    if (!active_)
        triggerMode_ = mode;
}

// Only the framed native format keeps whole frames with their footers; every other mode counts
// samples alone.
std::uint32_t FileConsumer::FileBytesPerFrame() const
{
    return mode_.load() == kNativeFramed ? static_cast<std::uint32_t>(kFrameBytes) : kSampleBytes;
}

// Turns the file length into bytes, rounded up to whole frames; 0 means unlimited. For 1 ms:
// 112,000 samples need 13.7 frames of 8,178, so 14 frames, which is 228,984 bytes when only
// samples are stored. The writer tests the limit after each whole chunk, so a recording ends at
// the first chunk boundary at or past it.
std::uint64_t FileConsumer::ByteLimit() const
{
    const std::uint64_t ms = fileLengthMs_.load();
    if (ms == 0)
        return 0;
    const std::uint64_t samples = ms * 112000;  // whole samples of ms at 112 MS/s
    const std::uint64_t frames = (samples + kFrameSamples - 1) / kFrameSamples;
    return frames * FileBytesPerFrame();
}

FileConsumer::Counters FileConsumer::GetCounters() const
{
    return {received_.load(), stored_.load(), bit5_.load(), ringFull_.load(), rejected_.load(), gaps_.load()};
}

bool FileConsumer::AnyLoss() const
{
    // The counters are cleared only by Start, so one loss keeps this true for all later files of
    // the run.
    return gaps_.load() != 0 || rejected_.load() != 0 || ringFull_.load() != 0 || bit5_.load() != 0;
}

IFStreamFileNames::TimeSource FileConsumer::InstrumentTime()
{
    // Answers false without a connected host, and then leaves the two outputs untouched. The
    // function captures this, so it must not outlive the consumer.
    return [this](std::int64_t* s, std::uint64_t* ns) {
        return host_ != nullptr && host_->Connected() && host_->CurrentTime(s, ns);
    };
}

// --- start and stop ---------------------------------------------------------------------

std::thread FileConsumer::StartWriterThread(std::function<void()> body) { return std::thread(std::move(body)); }

Status FileConsumer::Start()
{
    // A running stream answers at once: the writer holds its lock for the whole run.
    {
        std::lock_guard settingsLock(settingsMutex_);
        if (active_)
            return errorStreamADCToDiskAlreadyStreaming;
    }
    // Held by a writer for its whole life: waits for a run that is ending by itself.
    std::lock_guard writerLock(writerMutex_);
    std::lock_guard settingsLock(settingsMutex_);
    // Tested again because another Start may have won while this one waited for the two locks.
    if (active_)
        return errorStreamADCToDiskAlreadyStreaming;
    {
        std::lock_guard lock(threadMutex_);
        // The last run's writer has released writerMutex_ by now, so this wait is short. Assigning
        // to a thread object that is still joinable would terminate the process.
        if (writer_.joinable())
            writer_.join();
    }
    // A lastCounter_ of 0 means that no frame has been seen yet, so the first frame of a run
    // cannot count as a gap.
    for (auto* c : {&received_, &stored_, &bit5_, &ringFull_, &rejected_, &gaps_, &lastCounter_})
        c->store(0);
    stopRequested_ = false;
    triggered_ = false;
    {
        std::lock_guard lock(clientMutex_);
        clientLastStamp_ = 0;
        clientLastCounter_ = 0;
        clientHeld_ = 0;
        clientDelivered_ = 0;
    }
    {
        // A start before its first samples answers for the frames now sent.
        std::lock_guard lock(deliveredMutex_);
        delivered_ = Delivered {};
    }
    fileStartStamp_ = 0;
    fileStartSeconds_ = 0;
    fileStartNanoseconds_ = 0;
    fileBytes_ = 0;

    if (flags_.client && !ring_) {
        // The client's ring is made once and kept: its pages are touched by the first run only.
        auto ring = std::make_unique<CircularBuffer2<unsigned char>>(options_.ringCapacity);
        if (!ring->Valid()) {
            KVX_LOG(LOG_ERROR, "-IF stream: the %llu-byte ring cannot be had",
                    static_cast<unsigned long long>(options_.ringCapacity));
            return errorBufferAllocFailed;
        }
        ring_ = std::move(ring);
        ringPtr_ = ring_.get();
    }
    if (ring_)
        ring_->Reset();
    // Comes before the new frame size is set: a block begun in an earlier run may have been filled
    // with the other size, and the two must not mix in one block.
    DiscardBlocks();
    blockFrameBytes_ = FileBytesPerFrame();

    std::uint32_t wanted = kClientFrames;
    if (flags_.file) {
        names_ = IFStreamFileNames::Get();
        names_->ResetFilesOpened();
        if (OpenNext() != 0 || files_.data == nullptr || files_.header == nullptr) {
            CloseFiles();
            return errorStreamADCToDiskFileOpen;
        }
        // The header has to be in place before the first block. It assumes the settings of the
        // frames sent at this moment; if the first block shows others, the writer heads the file
        // again.
        if (const Status st = WriteInitialHeader(FramesNowSent()); st != 0) {
            DiscardFiles();
            return st;
        }
        try {
            std::lock_guard lock(threadMutex_);
            // The new thread first waits for writerMutex_, which this call holds until it returns.
            // The writer therefore cannot end the run and clear active_ before active_ is set
            // below.
            writer_ = StartWriterThread([this] { WriterMain(); });
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "-IF stream: the writer thread cannot be started: %s", e.what());
            CloseFiles();
            return errorStreamADCToDiskThreadFailure;
        }
        wanted = kChunkFrames;
    }
    if (static_cast<int>(wanted) != GetFramesRequired())
        SetFramesRequired(static_cast<int>(wanted));
    // Set last, since CopyFrame ignores frames until then and everything it uses must be ready.
    active_ = true;
    return 0;
}

void FileConsumer::Stop()
{
    bool file = false;
    {
        std::lock_guard lock(settingsMutex_);
        file = flags_.file;
    }
    // A file run that ended by itself is already inactive but still has a thread to join, so only
    // an idle client configuration returns here.
    if (!active_ && !file)
        return;
    if (file) {
        {
            // The flag is set under the mutex of the writer's wait, so it cannot slip in between
            // the writer's test and its sleep and miss the wake-up. Blocks still queued are not
            // written: the writer's loop ends on the flag and CloseFiles discards them.
            std::lock_guard lock(blockMutex_);
            stopRequested_ = true;
        }
        blockQueued_.notify_all();
        std::lock_guard lock(threadMutex_);
        // The writer finishes the header, closes the files and clears active_ itself, so nothing
        // is left to do after the join.
        if (writer_.joinable())
            writer_.join();
        return;
    }
    active_ = false;
    CloseFiles();
}

// --- frame intake (producer thread) ---------------------------------------------------

void FileConsumer::CopyFrame(const std::uint8_t* frame)
{
    if (!active_ || frame == nullptr)
        return;
    const bool file = fileOutput_.load();
    CircularBuffer2<unsigned char>* ring = ringPtr_.load();
    if (!file && ring == nullptr)
        return;
    const DataFrameFooter* footer = FooterOf(frame);
    received_.fetch_add(1);
    const std::uint32_t counter = footer->frameId;
    // Counts breaks in the numbering, not lost frames: 7 followed by 10 adds one gap. The unsigned
    // sum wraps, so 0 after 4,294,967,295 is in sequence. This runs before the room test, so
    // frames dropped below for want of room do not appear as gaps.
    const std::uint32_t last = lastCounter_.exchange(counter);
    if (last != 0 && counter != last + 1)
        gaps_.fetch_add(1);
    if (footer->status & kStatusDiscontinuity)
        bit5_.fetch_add(1);

    // For a file this is more than a test: BlockRoom also takes the block that the frame will go
    // into.
    auto room = [&] { return file ? BlockRoom() : ring->Free() >= kFrameBytes; };
    if (!room()) {
        const std::uint32_t delivery = context_ != nullptr ? context_->deliveryMode.load() : ConsumerContext::kLive;
        if (delivery == ConsumerContext::kReplayPasses || delivery == ConsumerContext::kReplayClientPaced) {
            // Paced replay waits for the reader (about a second) rather than drop.
            for (int i = 0; i < 100 && !room() && active_ && !context_->cancelWait; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!room()) {
            ringFull_.fetch_add(1);
            if (delivery == ConsumerContext::kReplayPasses)
                SignalReady();
            return;
        }
    }
    // A rejected frame leaves the block taken above in place for the next one.
    if (!ValidateFrameHeader(frame)) {
        rejected_.fetch_add(1);
        return;
    }
    if (file) {
        CopyToBlock(frame, footer->timeStamp);
        return;
    }
    // Keeps CloseFiles from resetting the ring in the middle of a write. The room was tested above
    // and a reader only adds to it, so the endless wait is not expected to be used.
    std::lock_guard lock(ringMutex_);
    if (ring->Write(frame, frame + kFrameBytes, CircularBuffer2<unsigned char>::kWaitForever) == 0)
        stored_.fetch_add(1);
}

// Makes sure the intake has a block to fill and answers false when none can be had. Blocks given
// back are reused first, newest first, and a new one is allocated only when none is free, so
// memory grows only as far as the writer falls behind. Only the intake thread touches filling_, so
// the first test needs no lock.
bool FileConsumer::BlockRoom()
{
    if (filling_ != nullptr)
        return true;
    std::lock_guard lock(blockMutex_);
    if (!freeBlocks_.empty()) {
        filling_ = freeBlocks_.back();
        freeBlocks_.pop_back();
    } else if (blocks_.size() < blockLimit_) {
        auto block = std::make_unique<Block>();
        block->data.reset(new (std::nothrow) std::uint8_t[kChunkBytes]);
        if (!block->data)
            return false;  // counted as a full ring; a block given back ends it
        filling_ = block.get();
        blocks_.push_back(std::move(block));
    } else {
        return false;
    }
    filling_->frames = 0;
    // Read under the mutex under which discards raise it, so the block belongs clearly to the time
    // before or after a discard.
    filling_->epoch = epoch_.load();
    return true;
}

void FileConsumer::CopyToBlock(const std::uint8_t* frame, std::uint64_t timeStamp)
{
    Block* b = filling_;
    // Frames begun before a discard do not go on into the next file.
    if (b->epoch != epoch_.load()) {
        b->frames = 0;
        b->epoch = epoch_.load();
    }
    // Frames before the first time trigger are dropped, and the frame carrying it is the first one
    // kept. The flag then stays set until DiscardBlocks clears it for the next file.
    if (triggerMode_.load() == 1 && !triggered_) {
        if ((FooterOf(frame)->status & kStatusTimeTrigger) == 0)
            return;
        triggered_ = true;
    }
    // The samples lie at the start of a frame, so copying only kSampleBytes leaves the footer out
    // and the samples of successive frames join without a break.
    const std::uint32_t perFrame = blockFrameBytes_.load();
    // The last frames of a setting that ends before the block is full are dropped (as the
    // instrument drops those of the change): a file holds the samples of one scale.
    const std::uint16_t descriptor = FooterOf(frame)->frameDescriptor;
    if (b->frames > 0 && descriptor != b->descriptor)
        b->frames = 0;
    if (b->frames == 0) {
        b->firstStamp = timeStamp;
        b->descriptor = descriptor;
    }
    std::memcpy(b->data.get() + static_cast<std::size_t>(b->frames) * perFrame, frame, perFrame);
    ++b->frames;
    // Counts copies into a block, not frames on disk: a block may still be dropped by a change of
    // settings or a discard.
    stored_.fetch_add(1);
    if (b->frames < kChunkFrames)
        return;
    // The intake lets go of the block before it is queued, because from then on the writer may
    // take it and give it back at any time.
    filling_ = nullptr;
    bool behind = false;
    {
        std::lock_guard lock(blockMutex_);
        // A discard may have come since the test at the top. Both happen under this mutex, so a
        // block from before a discard cannot enter the queue after it.
        if (b->epoch != epoch_.load()) {
            freeBlocks_.push_back(b);
            return;
        }
        // The queue is circular: with 4 slots, head 3 and 2 blocks queued, the next goes to slot
        // (3 + 2) % 4 = 1.
        queue_[(queueHead_ + queueCount_) % blockLimit_] = b;
        ++queueCount_;
        behind = queueCount_ > 1;
    }
    blockQueued_.notify_one();
    // When the writer shares a core with the intake, let it write the block while its
    // bytes are still in the cache; filling more blocks first would only send them round
    // through memory. Where the writer has a core of its own this returns at once.
    if (behind)
        std::this_thread::yield();
}

// Hands the oldest full block to the writer, which owns it until GiveBack. Null means that the
// time ran out or a stop was requested with nothing queued.
FileConsumer::Block* FileConsumer::TakeFullBlock(std::uint32_t timeoutMs)
{
    std::unique_lock lock(blockMutex_);
    blockQueued_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return queueCount_ > 0 || stopRequested_.load(); });
    if (queueCount_ == 0)
        return nullptr;
    Block* b = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % blockLimit_;
    --queueCount_;
    return b;
}

void FileConsumer::GiveBack(Block* block)
{
    std::lock_guard lock(blockMutex_);
    freeBlocks_.push_back(block);
}

// Empties the queue and makes the next file wait for its own trigger. The block being filled
// belongs to the intake thread and cannot be emptied here; raising the epoch makes CopyToBlock do
// it at the next frame.
void FileConsumer::DiscardBlocks()
{
    std::lock_guard lock(blockMutex_);
    epoch_.fetch_add(1);
    for (; queueCount_ > 0; --queueCount_) {
        freeBlocks_.push_back(queue_[queueHead_]);
        queueHead_ = (queueHead_ + 1) % blockLimit_;
    }
    triggered_ = false;
}

void FileConsumer::Reset(bool)
{
    if (CircularBuffer2<unsigned char>* ring = ringPtr_.load())
        ring->Reset();
    // Unlike DiscardBlocks this leaves triggered_ alone, so a recording that has had its trigger
    // goes on without a new one.
    if (fileOutput_.load()) {
        std::lock_guard lock(blockMutex_);
        epoch_.fetch_add(1);
        for (; queueCount_ > 0; --queueCount_) {
            freeBlocks_.push_back(queue_[queueHead_]);
            queueHead_ = (queueHead_ + 1) % blockLimit_;
        }
    }
}

// --- files ------------------------------------------------------------------------------

Status FileConsumer::OpenNext()
{
    if (!names_)
        return errorStreamADCToDiskFileOpen;
    // A data file whose header file cannot be opened is closed again: nothing is recorded
    // without its header.
    return names_->OpenNextFiles(files_, InstrumentTime());
}

double FileConsumer::ScalingOf(std::uint16_t descriptor)
{
    // Against the path's own scaling: the settings now in force give it exactly.
    const double path = host_ != nullptr ? host_->SampleGainScalingFactor() : 0.0;
    // Without a context there are no recorded scales, so the path's present scaling is the only
    // answer, or 0 without a host.
    if (context_ == nullptr)
        return path;
    return path > 0.0 ? path * context_->frameScales.GainOf(descriptor, path)
                      : context_->frameScales.Of(descriptor, path);
}

double FileConsumer::DigitalIFOf(std::uint16_t descriptor)
{
    // The host is asked only without a record: its answer may wait for a tuning.
    const double recorded = context_ != nullptr ? context_->frameScales.DigitalIFOf(descriptor, 0.0) : 0.0;
    if (recorded > 0.0)
        return recorded;
    return host_ != nullptr ? host_->DigitalIF() : 0.0;
}

void FileConsumer::NoteDelivered(double scaling, double digitalIF)
{
    // Scaling and IF are stored together under the lock, so GetScalingParameters cannot pair
    // values from two blocks.
    std::lock_guard lock(deliveredMutex_);
    delivered_ = Delivered {true, scaling, digitalIF};
}

void FileConsumer::HeadFilesWith(std::uint16_t descriptor)
{
    // Every header item of the files that tells how their samples were taken is that of
    // their frames, not of settings changed since.
    fileDescriptor_ = descriptor;
    fileScaling_ = ScalingOf(descriptor);
    fileDigitalIF_ = DigitalIFOf(descriptor);
    fileSettingsKnown_ =
        context_ != nullptr && context_->frameScales.SettingsOf(descriptor, &fileCentre_, &fileLevel_);
}

std::uint16_t FileConsumer::FramesNowSent() const { return context_ != nullptr ? context_->frameDescriptor.load() : 0; }

// Heads the files just opened. A null file has nothing to write and succeeds with headerWritten_
// still false, which also keeps FinalizeHeader from touching it.
Status FileConsumer::WriteInitialHeader(std::uint16_t descriptor)
{
    HeadFilesWith(descriptor);
    headerWritten_ = false;
    if (files_.nullFile || files_.header == nullptr)
        return 0;
    const Status st = FillAndWriteHeader();
    headerWritten_ = st == 0;
    return st;
}

void FileConsumer::DiscardFiles()
{
    // Files just opened whose header could not be written hold nothing: they go.
    const IFStreamFileNames::Files opened = files_;
    CloseFiles();
    if (opened.nullFile)
        return;
    if (!opened.dataPath.empty())
        std::remove(opened.dataPath.c_str());
    if (!opened.headerPath.empty() && opened.headerPath != opened.dataPath)
        std::remove(opened.headerPath.c_str());
}

Status FileConsumer::FillAndWriteHeader()
{
    try {
        if (flags_.native) {
            if (!header_)
                return errorStreamADCToDiskFileOpen;
            header_->Update();
            // The scale of the samples the file holds, not of the last run.
            header_->Set("SignalPath", "Sample_Gain_Scaling_Factor", fileScaling_.load() / 32767.0);
            header_->Set("DataFormat", "Center_IF_Frequency", fileDigitalIF_.load());
            if (fileSettingsKnown_) {
                header_->Set("InstrumentSetup", "Reference_Level", fileLevel_);
                header_->Set("InstrumentSetup", "RF_Center_Frequency", fileCentre_);
            }
            // Always from the start of the file, so the writer can call this again to replace a
            // header before any data follows.
            std::fseek(files_.header, 0, SEEK_SET);
            header_->Write(files_.header);
            if (std::ferror(files_.header) != 0)
                return errorStreamADCToDiskFileOpen;
            // Frames begin at the fixed header size, however many bytes the header text took.
            if (flags_.wholeFrames)
                std::fseek(files_.data, static_cast<long>(KVXVersionedHeaderFile::kHeaderSize), SEEK_SET);
            return 0;
        }
        IFStreamHost::DeviceText text;
        const bool connected = host_ != nullptr && host_->Connected();
        if (host_ != nullptr)
            text = host_->Device();
        midas_.SetDeviceVersionInfo(text.nomenclature.c_str(), text.serial.c_str(), text.hardware.c_str());
        midas_.SetSwFwVersionInfo(text.api.c_str(), text.firmware.c_str(), text.fpga.c_str());
        if (connected)
            NoteMidasSettings();
        if (!midas_.Initialize(files_.header, files_.data))
            return errorStreamADCToDiskFileOpen;
        return 0;
    } catch (int st) {
        KVX_LOG(LOG_ERROR, "-IF stream: the file header cannot be filled (status %d)", st);
        // A thrown status of 0 must not reach the caller as success.
        return st != 0 ? st : errorFailed;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "-IF stream: the file header cannot be filled: %s", e.what());
        return errorFailed;
    } catch (...) {
        KVX_LOG(LOG_ERROR, "-IF stream: the file header cannot be filled");
        return errorFailed;
    }
}

// Callers must have checked that host_ is present and connected, since it is used here without a
// test. The recorded settings of the file's frames come first; the host is asked only without
// them, and a failed query leaves the earlier value standing.
void FileConsumer::NoteMidasSettings()
{
    double level = 0.0, cf = 0.0;
    if (fileSettingsKnown_) {
        midas_.SetRefLevel(fileLevel_);
        midas_.SetCtrFrequency(fileCentre_);
    } else {
        if (host_->ReferenceLevel(&level) == 0)
            midas_.SetRefLevel(level);
        if (host_->CenterFrequency(&cf) == 0)
            midas_.SetCtrFrequency(cf);
    }
    midas_.SetCtrFrequencyAtIf(fileDigitalIF_.load());
}

// Adds what is known only after the data: the start time, and for Midas also the length. It must
// run after the last block, while the streams are open and before fileBytes_ is cleared. With no
// written header it does nothing, so a second call after closing is harmless.
void FileConsumer::FinalizeHeader()
{
    if (files_.nullFile || files_.header == nullptr || !headerWritten_)
        return;
    try {
        if (flags_.native) {
            const WallTime w = WallTime::FromSeconds(fileStartSeconds_, 0, true);
            const std::uint32_t fields[7] = {static_cast<std::uint32_t>(w.year),
                                             static_cast<std::uint32_t>(w.month),
                                             static_cast<std::uint32_t>(w.day),
                                             static_cast<std::uint32_t>(w.hour),
                                             static_cast<std::uint32_t>(w.minute),
                                             static_cast<std::uint32_t>(w.second),
                                             static_cast<std::uint32_t>(fileStartNanoseconds_)};
            // Patches the finished header in place: the time stamp, directly followed by seven
            // 32-bit fields from year to nanoseconds.
            if (std::fseek(files_.header, static_cast<long>(kHeaderStartTimestampOffset), SEEK_SET) != 0 ||
                std::fwrite(&fileStartStamp_, sizeof fileStartStamp_, 1, files_.header) != 1 ||
                std::fwrite(fields, sizeof fields, 1, files_.header) != 1)
                KVX_LOG(LOG_ERROR, "-IF stream: the start time of \"%s\" cannot be written", files_.headerPath.c_str());
            return;
        }
        const double scaling = fileScaling_.load();
        // Midas files hold bare 16-bit samples, so half the byte count is the number of samples.
        midas_.AddUserExtendedHeaderKeyword_KvxStdInfo(scaling / 32767.0, static_cast<std::int64_t>(fileBytes_ / 2));
        const double ifHz = fileDigitalIF_.load();
        midas_.AddUserExtendedHeaderKeyword("KVX_RF_FREQ_AT_IF", 'D', &ifHz, MidasHeader::UNITS_FREQUENCY, 1);
        ChannelCorrectionBase* correction = host_ != nullptr ? host_->ActiveChannelCorrection() : nullptr;
        if (correction != nullptr && correction->IsCorrectionEnabled()) {
            Numa::VecReal32 f, a, p;
            // The three arrays go out with one common length, so a response with unequal or empty
            // arrays is left out.
            if (correction->GetChannelResponse(f, a, p) == 0 && f.size() >= 1 && f.size() == a.size() &&
                f.size() == p.size())
                midas_.AddUserExtendedHeaderKeyword_EqData(static_cast<int>(f.size()), f.data(), a.data(), p.data());
        }
        if (!midas_.Finalize(fileBytes_, fileStartSeconds_, fileStartNanoseconds_))
            KVX_LOG(LOG_ERROR, "-IF stream: the Midas header of \"%s\" cannot be finished", files_.headerPath.c_str());
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "-IF stream: the file header cannot be finished: %s", e.what());
    } catch (...) {
        KVX_LOG(LOG_ERROR, "-IF stream: the file header cannot be finished");
    }
}

void FileConsumer::CloseStreams()
{
    // One stream may serve as both header and data, and closing it twice would be an error.
    if (files_.header != nullptr && files_.header != files_.data)
        std::fclose(files_.header);
    if (files_.data != nullptr)
        std::fclose(files_.data);
    files_ = IFStreamFileNames::Files {};
    headerWritten_ = false;
}

void FileConsumer::CloseFiles()
{
    // The producer stops delivering before the ring is emptied.
    SetFramesRequired(0);
    CloseStreams();
    // A new file never continues the frames of the one before, and in trigger mode it waits
    // for a trigger of its own.
    {
        std::lock_guard lock(ringMutex_);
        if (ring_)
            ring_->Reset();
    }
    DiscardBlocks();
}

// --- writer thread ----------------------------------------------------------------------

void FileConsumer::WriterMain()
{
    // Taken here and held to the end of the thread. Start waits on it, so a new run cannot begin
    // until this one has closed its files and made its last callback.
    std::lock_guard writerLock(writerMutex_);
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(options_.processRealTime));
    Status why = 0;
    try {
        // Fixed for the whole run, as the mode cannot change while active_ is set.
        const std::uint32_t perFrame = FileBytesPerFrame();
        const std::size_t chunkOut = static_cast<std::size_t>(kChunkFrames) * perFrame;
        const std::uint64_t limit = ByteLimit();
        const std::chrono::microseconds rollOver(rollOverUs_.load());
        const ChunkWriter& write = options_.writer ? options_.writer : ChunkWriter(defaultWrite);
        bool told = false;
        auto fileStart = kvx::platform::currentClock().steadyNow();
        fileBytes_ = 0;
        // The recording file the user asked for: its bytes over all its pieces (a change of
        // settings splits it) and the pieces so far.
        std::uint64_t recordingBytes = 0;
        std::uint32_t pieces = 0;
        while (files_.data != nullptr && !stopRequested_) {
            Block* block = TakeFullBlock(kWriterReadTimeoutMs);
            if (block == nullptr) {
                // Asked only when no block came in time, so blocks already queued are written
                // before a lost device ends the run.
                if (const int st = GetStatus(); st != 0) {
                    why = st;  // the producer's word: the device is gone
                    break;
                }
                continue;
            }
            // Given back however this pass ends.
            struct GiveBackOnExit {
                FileConsumer* self;
                Block* block;
                ~GiveBackOnExit() { self->GiveBack(block); }
            } const held {this, block};
            if (fileBytes_ > 0 && block->descriptor != fileDescriptor_) {
                // New settings: the recording goes on in a file of its own under their
                // header, from this block on, with the blocks queued behind it and the
                // trigger it had.
                if (!Split(++pieces, block->descriptor, why))
                    break;
            }
            // After a split this is false, since Split has already headed the new file for this
            // block.
            if (fileBytes_ == 0 && block->descriptor != fileDescriptor_) {
                // The settings changed between the opening and the first block: the header
                // is written again for them (nothing follows it yet).
                HeadFilesWith(block->descriptor);
                if (headerWritten_ && flags_.native) {
                    if (const Status st = FillAndWriteHeader(); st != 0) {
                        why = st;
                        break;
                    }
                } else if (headerWritten_ && host_ != nullptr && host_->Connected()) {
                    NoteMidasSettings();  // written with the scale when the file closes
                }
            }
            // First block of a file: its stamp becomes the file's start time. The clock for the
            // roll-over restarts only with a new recording, not with a later piece of the same
            // one. The start seconds stay 0 if the host cannot convert the stamp.
            if (fileBytes_ == 0) {
                if (recordingBytes == 0)
                    fileStart = kvx::platform::currentClock().steadyNow();
                if (!told) {
                    told = true;
                    if (StateCallback cb = callback_.load())
                        cb(true);
                }
                fileStartStamp_ = block->firstStamp;
                fileStartSeconds_ = 0;
                fileStartNanoseconds_ = 0;
                if (host_ != nullptr && host_->Connected())
                    host_->TimeOfTimestamp(fileStartStamp_, &fileStartSeconds_, &fileStartNanoseconds_);
            }
            std::size_t written = chunkOut;
            if (!files_.nullFile) {
                // A short write counts as nothing written, and the test below then moves on to a
                // new file. A null file skips the write but is counted like a real one, so limits
                // and roll-over work the same.
                written = write(block->data.get(), chunkOut, files_.data) == chunkOut ? chunkOut : 0;
                if (written == 0)
                    KVX_LOG(LOG_ERROR, "-IF stream: short write to \"%s\"", files_.dataPath.c_str());
            }
            fileBytes_ += written;
            recordingBytes += written;
            if (written > 0)
                NoteDelivered(fileScaling_.load(), fileDigitalIF_.load());
            bool next = written < chunkOut;
            // A recording normally ends by its bytes. Lost frames make the bytes lag behind real
            // time, so once there was a loss the clock may end it too: a 1,000 ms file closes at
            // the first block written after more than 1,200 ms.
            if (limit != 0 && recordingBytes >= limit)
                next = true;
            else if (limit != 0 && AnyLoss() && kvx::platform::currentClock().steadyNow() - fileStart > rollOver)
                next = true;
            if (next) {
                recordingBytes = 0;
                pieces = 0;
                if (!RollOver(why))
                    break;
            }
            chunksTaken_.fetch_add(1);
        }
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "-IF stream: writer failure: %s", e.what());
        why = errorFailed;
    } catch (...) {
        KVX_LOG(LOG_ERROR, "-IF stream: writer failure");
        why = errorFailed;
    }
    if (why != 0)
        KVX_LOG(LOG_ERROR, "-IF stream: streaming to disk ends (status %d)", why);
    // The order matters: the header needs open streams, and active_ is cleared only after they are
    // closed, so settings cannot change under a file still being finished.
    FinalizeHeader();
    CloseFiles();
    active_ = false;
    // Called for every run that had a writer, even one that ended before its first block. It runs
    // on the writer thread with writerMutex_ held, so the callback must not call Start, which
    // takes that mutex, or Stop, which joins this thread.
    if (StateCallback cb = callback_.load())
        cb(false);
}

// Continues a recording in a new file under other settings. It uses CloseStreams instead of
// CloseFiles, so the queued blocks, the trigger and the producer's delivery are kept.
bool FileConsumer::Split(std::uint32_t piece, std::uint16_t descriptor, Status& why)
{
    FinalizeHeader();
    // Copied before CloseStreams clears files_, because the name of the next piece is built on it.
    const std::string stem = files_.stem;
    CloseStreams();
    fileBytes_ = 0;
    if (const Status st = names_ ? names_->OpenContinuation(stem, piece, files_) : errorStreamADCToDiskFileOpen;
        st != 0) {
        why = st;
        return false;
    }
    if (const Status st = WriteInitialHeader(descriptor); st != 0) {
        DiscardFiles();
        why = st;
        return false;
    }
    return true;
}

// Ends one recording and opens the next. CloseFiles discards the blocks still queued, so the new
// file starts with fresh frames and, in trigger mode, with a new trigger.
bool FileConsumer::RollOver(Status& why)
{
    FinalizeHeader();
    CloseFiles();
    fileBytes_ = 0;
    // The reason is left at 0 here, so running out of files ends the stream without an error in
    // the log.
    if (OpenNext() != 0)
        return false;  // the file count is used up, or a file cannot be opened
    if (const Status st = WriteInitialHeader(FramesNowSent()); st != 0) {
        DiscardFiles();
        why = st;
        return false;
    }
    // CloseFiles asked for 0 frames, which stopped the delivery; this asks for them again.
    if (GetFramesRequired() != static_cast<int>(kChunkFrames))
        SetFramesRequired(static_cast<int>(kChunkFrames));
    return true;
}

// --- client reads -----------------------------------------------------------------------

bool FileConsumer::ClientOutput()
{
    std::lock_guard lock(settingsMutex_);
    return flags_.client;
}

Status FileConsumer::ReadClientBlock(std::uint32_t* frames)
{
    *frames = 0;
    if (!active_)
        return errorIFStreamNotEnabled;
    // The frames past the last read (of newer settings) come first.
    std::uint8_t* buffer = clientBuffer_.data();
    // If the last read delivered 5 frames, those from index 5 on move to the front and only 5 new
    // ones are needed. The regions may overlap, hence memmove.
    if (clientDelivered_ > 0) {
        const std::size_t kept = static_cast<std::size_t>(clientHeld_ - clientDelivered_) * kFrameBytes;
        std::memmove(buffer, buffer + static_cast<std::size_t>(clientDelivered_) * kFrameBytes, kept);
        clientHeld_ -= clientDelivered_;
        clientDelivered_ = 0;
    }
    CircularBuffer2<unsigned char>* ring = ringPtr_.load();
    const std::size_t wanted = static_cast<std::size_t>(kClientFrames - clientHeld_) * kFrameBytes;
    // After a time-out the kept frames stay in the buffer with clientHeld_ counting them, so the
    // next call asks the ring for the same number again.
    if (wanted > 0 &&
        (ring == nullptr ||
         ring->Read(buffer + static_cast<std::size_t>(clientHeld_) * kFrameBytes, wanted, kClientReadTimeoutMs) != 0))
        return errorIFStreamBufferTimeout;
    clientHeld_ = kClientFrames;
    if (context_ != nullptr && context_->deliveryMode.load() == ConsumerContext::kReplayPasses)
        SignalReady();
    // A read holds the frames of one setting: it ends where the descriptor changes, and the
    // rest waits for the next read.
    const std::uint16_t descriptor = FooterOf(buffer)->frameDescriptor;
    std::uint32_t n = 1;
    while (n < kClientFrames &&
           FooterOf(buffer + static_cast<std::size_t>(n) * kFrameBytes)->frameDescriptor == descriptor)
        ++n;
    // Not removed yet: the frames must stay in place for the caller, and the next read drops them.
    clientDelivered_ = n;
    NoteDelivered(ScalingOf(descriptor), DigitalIFOf(descriptor));
    *frames = n;
    return 0;
}

// Copies one block of samples and sums up its faults and triggers. The caller's buffer must have
// room for kClientFrames times 8,178 samples, though a change of settings may make the read
// shorter. The trigger list belongs to this object and is overwritten by the next call.
Status FileConsumer::GetIFData(std::int16_t* samples, std::uint32_t* sampleCount, IFStreamClientInfo* info)
{
    if (samples == nullptr || sampleCount == nullptr || info == nullptr)
        return errorParameter;
    // A file run's ring belongs to its writer.
    const bool client = ClientOutput();
    std::lock_guard lock(clientMutex_);
    *sampleCount = 0;
    triggerIndices_.fill(0);
    *info = IFStreamClientInfo {};
    info->triggerIndices = triggerIndices_.data();
    if (!client)
        return errorIFStreamNotEnabled;
    std::uint32_t frames = 0;
    if (const Status st = ReadClientBlock(&frames); st != 0)
        return st;
    std::uint32_t status = 0;
    std::int32_t count = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = clientBuffer_.data() + static_cast<std::size_t>(i) * kFrameBytes;
        std::memcpy(samples + static_cast<std::size_t>(i) * kFrameSamples, frame, kSampleBytes);
        const DataFrameFooter* f = FooterOf(frame);
        if (i == 0)
            info->timestamp = f->timeStamp;
        // Stamps advance by one per sample, so a frame stamped 1,000,000 must be followed by
        // 1,008,178. The last stamp and counter are kept between calls, so a gap between two reads
        // is reported by the second; 0 means no earlier frame.
        if (clientLastStamp_ != 0 && f->timeStamp != clientLastStamp_ + kFrameSamples)
            status |= kAcqDiscontinuity | kAcqTimestampGap;
        if (clientLastCounter_ != 0 && f->frameId != clientLastCounter_ + 1)
            status |= kAcqDiscontinuity | kAcqFrameCounterGap;
        if (f->status != 0) {
            if (f->status & kStatusEvent0)
                status |= kAcqOverrange;
            if (f->status & kStatusDiscontinuity)
                status |= kAcqDiscontinuity | kAcqFrameBit5;
            // A frame adds at most two indices, so the block never reports more than 32.
            if (count < static_cast<std::int32_t>(kMaxTriggers) - 1) {
                // Makes the index relative to the whole read: index 100 in the third frame becomes
                // 2 * 8,178 + 100 = 16,456.
                const std::int32_t base = static_cast<std::int32_t>(i * kFrameSamples);
                if (f->status & kStatusTimeTrigger)
                    triggerIndices_[static_cast<std::size_t>(count++)] = f->timeTriggerIndex + base;
                if (f->status & kStatusEvent8)
                    triggerIndices_[static_cast<std::size_t>(count++)] = f->event8Index + base;
            }
        }
        clientLastStamp_ = f->timeStamp;
        clientLastCounter_ = f->frameId;
    }
    info->triggerCount = count;
    info->acqStatus = status;
    *sampleCount = frames * kFrameSamples;
    return 0;
}

// Gives out whole frames without copying. The pointer leads into the consumer's own buffer and
// holds only until the next read by this method or GetIFData, which moves or overwrites it.
Status FileConsumer::GetIFFrames(std::uint8_t** frames, std::uint32_t* byteCount, std::uint32_t* frameCount)
{
    if (frames == nullptr || byteCount == nullptr || frameCount == nullptr)
        return errorParameter;
    const bool client = ClientOutput();
    std::lock_guard lock(clientMutex_);
    *frames = nullptr;
    *byteCount = 0;
    *frameCount = 0;
    if (!client)
        return errorIFStreamNotEnabled;
    std::uint32_t n = 0;
    if (const Status st = ReadClientBlock(&n); st != 0)
        return st;
    *frames = clientBuffer_.data();
    *byteCount = n * static_cast<std::uint32_t>(kFrameBytes);
    *frameCount = n;
    return 0;
}

Status FileConsumer::GetScalingParameters(double* scaleFactor, double* scaleFreq)
{
    if (scaleFactor == nullptr || scaleFreq == nullptr)
        return errorParameter;
    double scaling = 0.0, digitalIF = 0.0;
    // A file run answers for the file being written. Otherwise the answer is for the frames last
    // delivered, and before there are any, for those now being sent, so the scale fits the samples
    // in the caller's hands even after the settings change.
    if (active_.load() && fileOutput_.load()) {
        scaling = fileScaling_.load();
        digitalIF = fileDigitalIF_.load();
    } else {
        Delivered d;
        {
            std::lock_guard lock(deliveredMutex_);
            d = delivered_;
        }
        if (!d.any) {
            const std::uint16_t now = FramesNowSent();
            d = Delivered {true, ScalingOf(now), DigitalIFOf(now)};
        }
        scaling = d.scaling;
        digitalIF = d.digitalIF;
    }
    *scaleFactor = scaling / 32767.0;
    *scaleFreq = host_ != nullptr && host_->LFPathSelected() ? digitalIF : 28e6;
    return 0;
}

Status FileConsumer::GetEQParameters(std::uint32_t* count, float** freq, float** ampl, float** phase)
{
    if (count == nullptr || freq == nullptr || ampl == nullptr || phase == nullptr)
        return errorParameter;
    // Guards the three member arrays while they are filled. The caller gets pointers into them, so
    // they hold only until the next call.
    std::lock_guard lock(eqMutex_);
    *count = 0;
    ChannelCorrectionBase* correction = host_ != nullptr ? host_->ActiveChannelCorrection() : nullptr;
    if (correction == nullptr || !correction->IsCorrectionEnabled())
        return errorDataNotReady;
    if (const Status st = correction->GetChannelResponse(eqFreq_, eqAmpl_, eqPhase_); st != 0)
        return st;
    const std::size_t n = eqFreq_.size();
    // The caller gets one count for all three arrays, so unequal lengths are refused. On every
    // failure past the argument check the count is 0 and the pointers are left as they were.
    if (n < 1 || eqAmpl_.size() != n || eqPhase_.size() != n)
        return errorDataNotReady;
    *count = static_cast<std::uint32_t>(n);
    *freq = eqFreq_.data();
    *ampl = eqAmpl_.data();
    *phase = eqPhase_.data();
    return 0;
}

}  // namespace KVX_API
