#pragma once
// The raw IF consumer: the real 16-bit ADC samples of every frame, handed to the client in
// blocks of 16 frames or streamed to disk. Disk output is a series of files, each capped
// by a length in milliseconds, named by IFStreamFileNames, up to a number of files per run:
// native files (.q7f with the versioned header in front, or .q7a samples with the header in
// .q7h) or Midas BLUE (.cdif, or .det data with a .cdif header). In a file run the producer
// thread copies each frame, packed as the file holds it, straight into a block of 32 frames
// of its own and queues the whole block; a writer thread of its own writes each block in one
// call and gives it back for reuse. Blocks are made as needed up to the ring capacity's
// worth and kept. Client runs go through a byte ring the client reads in blocks of 16.
//
// Nothing leaves the writer thread or an operation as an exception: a failed header fill,
// open or write ends the run cleanly (the files closed, active cleared, the state callback
// told once) and is logged.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "consumers/framework/CircularBuffer2.hpp"
#include "consumers/framework/Consumer.hpp"
#include "consumers/ifstream/IFStreamFileNames.hpp"
#include "consumers/ifstream/IFStreamHost.hpp"
#include "numa/Vec.hpp"
#include "toolbelt/MidasHeader.hpp"

namespace KVX_API {

// What a client block read reports (the C record IFStreamDataInfo has its layout).
struct IFStreamClientInfo {
    std::uint64_t timestamp = 0;  // of the block's first frame
    std::int32_t triggerCount = 0;  // 0 to 32
    std::int32_t* triggerIndices = nullptr;  // sample indices within the block; valid until the next read
    std::uint32_t acqStatus = 0;
};

class FileConsumer : public Consumer {
public:
    enum Mode : std::int32_t { kClient = 0, kNativeFramed = 1, kNativeSplit = 3, kMidas = 11, kMidasSplit = 12 };
    // acqStatus bits of a client block.
    static constexpr std::uint32_t kAcqOverrange = 0x1;
    static constexpr std::uint32_t kAcqDiscontinuity = 0x2;
    static constexpr std::uint32_t kAcqTimestampGap = 0x100;
    static constexpr std::uint32_t kAcqFrameCounterGap = 0x200;
    static constexpr std::uint32_t kAcqFrameBit5 = 0x400;

    static constexpr std::uint32_t kChunkFrames = 32;
    static constexpr std::uint32_t kClientFrames = 16;
    static constexpr std::uint32_t kClientSamples = kClientFrames * 8178;  // 130,848
    static constexpr std::uint32_t kClientSampleBytes = kClientSamples * 2;  // 261,696
    static constexpr std::uint32_t kClientFrameBytes = kClientFrames * 16384;  // 262,144
    static constexpr std::uint32_t kMaxTriggers = 32;
    static constexpr std::uint64_t kRingCapacity = 0x20000001;  // 512 MiB usable
    static constexpr std::uint64_t kHeaderStartTimestampOffset = 2184;
    static constexpr double kBandwidth = 40e6;
    static constexpr double kSampleRate = 112e6;

    using StateCallback = void (*)(bool streaming);
    // One write of `bytes` to `file`; answers the bytes written (a short count rolls over).
    using ChunkWriter = std::function<std::size_t(const std::uint8_t* data, std::size_t bytes, std::FILE* file)>;

    struct Options {
        std::uint64_t ringCapacity = kRingCapacity;
        bool processRealTime = false;  // the writer runs above normal rather than highest
        ChunkWriter writer;  // std::fwrite when empty
    };

    // The header object fills the native headers (its Update may throw: the run then ends).
    FileConsumer(ConsumerContext* context, IFStreamHost* host, std::unique_ptr<KVXVersionedHeaderFile> header,
                 Options options);
    FileConsumer(ConsumerContext* context, IFStreamHost* host, std::unique_ptr<KVXVersionedHeaderFile> header)
        : FileConsumer(context, host, std::move(header), Options {})
    {}
    ~FileConsumer() override;

    // Settings: 1202 while active.
    Status SetOutputConfiguration(std::int32_t mode);
    Status SetDiskFilePath(const char* path);
    Status SetDiskFilenameBase(const char* base);
    Status SetFileLength(std::uint32_t milliseconds);
    Status SetStateCallback(StateCallback callback);
    Status SetSuffixRule(std::int32_t rule);
    Status SetFileCount(std::uint32_t count);
    // Ignored while active.
    void SetTriggerMode(std::uint32_t mode);

    // 1202 when active, 1201 when the first files cannot be opened, 1204 when the writer
    // cannot be started, a header-fill status when the first header cannot be written.
    virtual Status Start();
    // Returns after the last file is closed.
    virtual void Stop();

    // One client block: 130,848 samples into `samples`, fewer (whole frames) where the
    // settings change: a block holds the frames of one setting, and GetScalingParameters
    // then gives its scale. 1212 not active, 1211 no block within 100 ms.
    Status GetIFData(std::int16_t* samples, std::uint32_t* sampleCount, IFStreamClientInfo* info);
    // One client block of 16 whole frames (fewer where the settings change, as above) in the
    // consumer's buffer, valid until the next read.
    Status GetIFFrames(std::uint8_t** frames, std::uint32_t* byteCount, std::uint32_t* frameCount);
    // The scale of the samples the user holds: while a client run goes on, of the last
    // read's (before its first read, of the frames now sent); while a file run goes on, of
    // the current file's; once a run has ended, of the last samples it delivered (the last
    // read's, or the last file written's) until the next start.
    Status GetScalingParameters(double* scaleFactor, double* scaleFreq);
    // 303 without an enabled channel correction or with unusable response vectors.
    Status GetEQParameters(std::uint32_t* count, float** freq, float** ampl, float** phase);

    std::int32_t OutputMode() const { return mode_.load(); }
    std::uint32_t TriggerMode() const { return triggerMode_.load(); }
    std::uint32_t FileLengthMs() const { return fileLengthMs_.load(); }
    // Bytes of one data file before a roll-over (0: no limit) in the current mode.
    std::uint64_t ByteLimit() const;
    // Bytes of one frame in the data file in the current mode.
    std::uint32_t FileBytesPerFrame() const;

    // Counters since the last start.
    struct Counters {
        std::uint32_t received, stored, bit5, ringFull, rejected, gaps;
    };
    Counters GetCounters() const;
    // Chunks the writer has finished with (written, and the file rolled over when due),
    // since the consumer was made.
    std::uint64_t ChunksTaken() const { return chunksTaken_.load(); }

    // IConsumer
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override { return active_.load(); }

protected:
    // Starts the writer thread (a test may make it fail).
    virtual std::thread StartWriterThread(std::function<void()> body);

private:
    struct Flags {
        bool client = true, file = false, native = false, midas = false, separate = false, wholeFrames = false;
    };

    // A block of a file run: kChunkFrames frames as the file holds them.
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint32_t frames = 0;
        std::uint64_t firstStamp = 0;  // of its first frame
        std::uint64_t epoch = 0;  // the discard epoch it was begun in
        std::uint16_t descriptor = 0;  // of all its frames: a block holds one setting's
    };

    void WriterMain();
    void CopyToBlock(const std::uint8_t* frame, std::uint64_t timeStamp);
    bool BlockRoom();  // producer: a block to fill is at hand (one is taken or made if needed)
    Block* TakeFullBlock(std::uint32_t timeoutMs);  // writer: the oldest queued block, or nullptr
    void GiveBack(Block* block);
    void DiscardBlocks();  // queued and partly filled blocks are dropped (a new file, a reset)
    Status OpenNext();  // opens the next files; 1201 when none
    // Heads the files with the settings of `descriptor`'s frames: the header fill's status;
    // never throws.
    Status WriteInitialHeader(std::uint16_t descriptor);
    std::uint16_t FramesNowSent() const;  // the descriptor the instrument's frames carry now
    Status FillAndWriteHeader();
    // The Midas header takes the reference level and the frequencies of the files' frames.
    void NoteMidasSettings();
    // The sample scaling of a descriptor's frames (the path's without a record of it).
    double ScalingOf(std::uint16_t descriptor);
    // The digital IF of a descriptor's frames (the host's without a record of it).
    double DigitalIFOf(std::uint16_t descriptor);
    // The samples of `scaling` at `digitalIF` reached the user.
    void NoteDelivered(double scaling, double digitalIF);
    // Files are headed by the scale of the descriptor given: its frames go into them.
    void HeadFilesWith(std::uint16_t descriptor);
    // Writer: the current files are finished and the next opened; false (why set when it
    // is a failure) when the run ends.
    bool RollOver(Status& why);
    // Writer: the current file is finished and the recording goes on in its piece'th
    // continuation, headed by `descriptor`; the intake, its queued blocks and the trigger
    // are kept. False (why set) when the run ends.
    bool Split(std::uint32_t piece, std::uint16_t descriptor, Status& why);
    void CloseStreams();  // the files alone
    void DiscardFiles();  // closes and removes the files just opened
    void FinalizeHeader();
    void CloseFiles();
    void EndRun(Status why);  // writer: close up after a failure
    // The next client frames, all of one setting (16 but where the settings change).
    Status ReadClientBlock(std::uint32_t* frames);
    bool ClientOutput();
    bool AnyLoss() const;
    IFStreamFileNames::TimeSource InstrumentTime();

    IFStreamHost* host_;
    const Options options_;
    std::atomic<std::int32_t> mode_ {kNativeFramed};
    Flags flags_;  // changed only while inactive
    std::atomic<bool> fileOutput_ {true};  // flags_.file, for the producer thread
    std::atomic<std::uint32_t> triggerMode_ {0};

    std::mutex settingsMutex_;  // settings against Start
    std::unique_ptr<CircularBuffer2<unsigned char>> ring_;
    std::atomic<CircularBuffer2<unsigned char>*> ringPtr_ {nullptr};  // read by the producer
    // File runs' blocks, under blockMutex_ but for the one being filled (the producer's).
    std::mutex blockMutex_;
    std::condition_variable blockQueued_;
    std::vector<std::unique_ptr<Block>> blocks_;  // every block made, kept for reuse
    std::vector<Block*> freeBlocks_;
    std::vector<Block*> queue_;  // full blocks, oldest at queueHead_ (a ring of blockLimit_)
    std::size_t queueHead_ = 0, queueCount_ = 0;
    std::size_t blockLimit_ = 2;
    std::atomic<std::uint64_t> epoch_ {0};  // moved on (under blockMutex_) to discard blocks
    Block* filling_ = nullptr;  // producer thread only
    std::atomic<std::uint32_t> blockFrameBytes_ {0};  // bytes a frame takes in a block, this run
    IFStreamFileNames::Files files_;
    bool headerWritten_ = false;  // the open files' initial header is in place
    std::shared_ptr<IFStreamFileNames> names_;
    std::mutex threadMutex_;  // the writer's thread object
    std::thread writer_;

    std::atomic<std::uint32_t> received_ {0}, stored_ {0}, bit5_ {0}, ringFull_ {0}, rejected_ {0}, gaps_ {0};
    std::atomic<std::uint32_t> lastCounter_ {0};
    std::atomic<std::uint64_t> chunksTaken_ {0};
    std::atomic<bool> active_ {false};
    std::atomic<bool> stopRequested_ {false};
    std::mutex writerMutex_;
    std::atomic<std::int64_t> rollOverUs_ {1000000};  // 1 s until a file length is set
    std::atomic<std::uint32_t> fileLengthMs_ {1};
    std::atomic<bool> triggered_ {false};
    std::mutex ringMutex_;
    std::unique_ptr<KVXVersionedHeaderFile> header_;
    MidasHeader midas_;
    std::atomic<StateCallback> callback_ {nullptr};

    // The current file.
    std::uint64_t fileStartStamp_ = 0;
    std::int64_t fileStartSeconds_ = 0;
    std::uint64_t fileStartNanoseconds_ = 0;
    std::uint64_t fileBytes_ = 0;
    // The settings of the current files' samples: their descriptor, scaling and IF, and
    // their centre and reference level when the descriptor's record holds them.
    std::uint16_t fileDescriptor_ = 0;
    std::atomic<double> fileScaling_ {0.0};
    std::atomic<double> fileDigitalIF_ {0.0};
    bool fileSettingsKnown_ = false;
    double fileCentre_ = 0.0, fileLevel_ = 0.0;
    // The last samples a run delivered (read by the client, or written to a file), kept
    // once the run has ended until the next start.
    struct Delivered {
        bool any = false;
        double scaling = 0.0, digitalIF = 0.0;
    };
    std::mutex deliveredMutex_;
    Delivered delivered_;

    // Client reads.
    std::mutex clientMutex_;
    std::vector<std::uint8_t> clientBuffer_;
    std::uint64_t clientLastStamp_ = 0;
    std::uint32_t clientLastCounter_ = 0;
    std::uint32_t clientHeld_ = 0;  // frames in the client buffer
    std::uint32_t clientDelivered_ = 0;  // of them, those the last read gave
    std::array<std::int32_t, kMaxTriggers> triggerIndices_ {};
    std::mutex eqMutex_;
    Numa::VecReal32 eqFreq_, eqAmpl_, eqPhase_;
};

}  // namespace KVX_API
