#pragma once
// IQ stream files: the .siq (1,024-byte text header, in front of the samples or in a file
// of its own), .wiq (XML header padded to a multiple of 8) and Midas BLUE (attached or
// detached) formats, their naming, and the writer that the stream's FileOut worker feeds
// one output block at a time.
//
// Settings (names, suffix, length, callback, first-block skip) may be changed from any
// thread; Open and Close run on the caller's thread while no FileOut worker exists; Write
// runs on the FileOut worker. The status and information readers take a snapshot under a
// lock, so they may run at any time.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "numa/Vec.hpp"
#include "toolbelt/MidasHeader.hpp"

namespace KVX_API {

// What the exports hand out about the files of the last stream (its C form is
// IQSTREAM_File_Info). fileNames points at the data file's name and the header file's.
struct IQStreamFileInfo {
    std::uint64_t numberSamples = 0;
    std::uint64_t sample0Timestamp = 0;
    std::uint64_t triggerSampleIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    std::uint32_t acqStatus = 0;
    wchar_t** fileNames = nullptr;
};

// The library version a header shows without a connection to ask.
inline constexpr const char* kIQFileLibraryVersion = "3.13.0087.0";

// The connection's identity and settings as a header shows them.
struct IQStreamFileIdentity {
    std::string nomenclature, serial, hardware, firmware, fpga;
    std::string api = kIQFileLibraryVersion;
    double referenceLevel = 0.0;
    double centerFrequency = 0.0;
    std::uint32_t refTimeSource = 0;
    std::uint32_t freqRefSource = 0;
};

// What the writer asks of the connection (each may be empty: defaults are used).
struct IQStreamFileServices {
    std::function<IQStreamFileIdentity()> identity;
    std::function<std::uint64_t()> currentTimestamp;
    // Time stamp (ADC sample periods) to seconds since 1970 and nanoseconds.
    std::function<void(std::uint64_t, std::int64_t*, std::uint64_t*)> timeFromTimestamp;
    std::function<void(std::int64_t*, std::uint64_t*)> referenceTime;
};

// Everything a .siq or .wiq header shows.
struct IQFileHeaderValues {
    IQStreamFileIdentity id;
    std::string fileDateText;  // "%Y-%m-%dT%H:%M:%S", local
    int fileMilliseconds = 0;
    double sampleRate = 0.0;
    double acqBandwidth = 0.0;
    double dataScale = 0.0;
    std::uint64_t samplesWritten = 0;
    std::uint32_t dataType = 0;
    std::int64_t recordSeconds = 0;
    std::uint64_t recordNanoseconds = 0;
    std::uint64_t triggerIndex = 0;
    std::int64_t triggerSeconds = 0;
    std::uint64_t triggerNanoseconds = 0;
    std::uint32_t acqStatus = 0;
};

inline constexpr std::size_t kSiqHeaderBytes = 1024;
inline constexpr std::size_t kWiqHeaderLimit = 20000;

// Exactly kSiqHeaderBytes bytes; identity texts are cut when the lines would not fit.
std::string BuildSiqHeader(const IQFileHeaderValues& v);
// The padded XML header (a multiple of 8 bytes, at most kWiqHeaderLimit).
std::string BuildWiqHeader(const IQFileHeaderValues& v);
// Local minus UTC of the given instant in seconds (the current time for 0).
long UtcOffsetSeconds(std::int64_t seconds);

class IQStreamFiles {
public:
    enum Kind : std::uint32_t { kWiq = 1, kSiq = 2, kSiqSplit = 3, kMidas = 11, kMidasSplit = 12 };

    // What the stream's start hands the writer.
    struct StreamSetup {
        std::uint32_t destination = 0;  // one of Kind; anything else writes no file
        std::uint32_t dataType = 0;  // 0 and 3 float, 1 int32, 2 int16
        double sampleRate = 0.0;
        double acqBandwidth = 0.0;
        double dataScale = 0.0;
        double decimation = 1.0;
        bool triggeredMode = false;
    };

    // One output block as FileOut hands it over.
    struct Block {
        const Numa::Cplx32* samples = nullptr;
        // Instead of samples: a block the writer may overwrite (FileOut's own copy). int32
        // output is converted where it lies, not into a second buffer that the write then
        // reads again (as samples are).
        Numa::Cplx32* disposableSamples = nullptr;
        // The samples are already in the file's format (ToFileFormat's output): written as
        // they lie, with no conversion.
        bool inFileFormat = false;
        std::int32_t count = 0;
        std::uint64_t timeStamp = 0;
        std::int32_t firstTrigger = -1;  // index of its first trigger, -1 none
        bool overrange = false;
    };
    enum class BlockResult { kDropped, kWritten, kLimitReached, kWriteFailed };

    IQStreamFiles();
    ~IQStreamFiles();
    IQStreamFiles(const IQStreamFiles&) = delete;
    IQStreamFiles& operator=(const IQStreamFiles&) = delete;

    void SetServices(IQStreamFileServices services);

    // --- settings ---
    // UTF-8 texts of at most 1,000 characters each; a non-empty directory gets '/' appended.
    // False, and nothing changes, when either is longer.
    bool SetFilenameBase(const std::string& directory, const std::string& base);
    void SetSuffix(std::int32_t control);
    void SetFileLengthMs(double ms);
    double FileLengthMs() const { return fileLengthMs_.load(); }
    void SetWriteStatusCallback(void (*callback)(bool));
    void SetFirstBlockSkip(bool skip) { firstBlockSkip_ = skip; }
    bool FirstBlockSkip() const { return firstBlockSkip_.load(); }

    // --- status (any thread) ---
    void GetWriteStatus(bool* complete, bool* writing) const;
    // The record the exports hand out; its name pointers stay valid while this lives.
    IQStreamFileInfo GetInfo();
    std::filesystem::path DataFileName() const;
    std::filesystem::path HeaderFileName() const;
    std::int32_t OverrangeBlocks() const { return overrangeBlocks_.load(); }

    // --- a stream ---
    // OpenOutputFiles: 0, 1301 (float into .wiq) or 1302 (a file would not open; after
    // either, the write status says complete and not writing). A destination that is no
    // file kind closes nothing and answers 0.
    int Open(const StreamSetup& setup);
    bool Active() const { return active_; }
    std::uint64_t SampleLimit() const { return sampleLimit_; }
    std::int32_t BytesPerSample() const { return bytesPerSample_; }
    // FileOut's start and end: the callback and the first-block skip.
    void BeginWriting();
    void EndWriting();
    // count samples into out in the current stream's file format, as Write would convert
    // them: FileOut converts while it reads its ring (one pass, as float's copy is) and hands
    // the block over marked inFileFormat. out takes count * BytesPerSample() bytes.
    void ToFileFormat(void* out, const Numa::Cplx32* in, std::int32_t count) const;
    // Whether samples in the file format (as ToFileFormat leaves them) reach an integer
    // type's limit, where a larger value was clipped; never for float.
    bool AnyAtFullScale(const void* data, std::int32_t count) const;
    // One output block (steps of FileOut after the read).
    BlockResult Write(const Block& block);
    void SetLastAcqStatus(std::uint32_t status);
    // CloseOutputFiles: the final header, then both files closed.
    void Close();

    // Header text of the current state (empty for Midas, whose keywords are added).
    std::string BuildFileHeader();

private:
    void MakeFileTimestamp();
    void MakeFileNames();
    IQFileHeaderValues HeaderValues();
    bool WriteSamples(const Block& block, std::int32_t n, std::int32_t* written);
    void FinishOnFailure(const char* what);
    int FailedStart(int status);
    void CloseStreams();

    IQStreamFileServices services_;

    // Settings.
    mutable std::mutex settingsMutex_;
    std::string directory_;
    std::string baseName_ = "iqstream";
    std::int32_t suffixControl_ = -1;
    std::int32_t suffixCounter_ = -1;
    std::atomic<double> fileLengthMs_ {10.0};
    std::atomic<void (*)(bool)> callback_ {nullptr};
    std::atomic<bool> firstBlockSkip_ {true};

    // The current stream (Open and Close on the caller's thread, Write on FileOut).
    StreamSetup setup_;
    IQStreamFileIdentity identity_;
    bool active_ = false;
    bool split_ = false, midas_ = false, wiq_ = false;
    std::int32_t bytesPerSample_ = 8;
    std::uint64_t sampleLimit_ = 0;
    std::string suffixText_;
    std::tm fileTime_ {};
    int fileMilliseconds_ = 0;
    std::string fileDateText_;
    std::FILE* dataFile_ = nullptr;
    std::FILE* headerFile_ = nullptr;
    std::size_t headerBytes_ = 0;  // of the provisional header in front of the data
    MidasHeader midas_header_;
    bool skip_ = false;
    Numa::VecInt32 convertBuffer_;  // integer samples of blocks not converted in place

    // Status and information, written by FileOut and read by the exports.
    std::atomic<bool> writing_ {false};
    std::atomic<bool> complete_ {false};
    std::atomic<std::int32_t> overrangeBlocks_ {0};
    mutable std::mutex infoMutex_;
    std::uint64_t samplesWritten_ = 0;
    std::uint64_t sample0Timestamp_ = 0;
    std::int64_t sample0Seconds_ = 0;
    std::uint64_t sample0Nanoseconds_ = 0;
    std::uint64_t triggerIndex_ = 0;
    std::uint64_t triggerTimestamp_ = 0;
    std::int64_t triggerSeconds_ = 0;
    std::uint64_t triggerNanoseconds_ = 0;
    std::uint32_t acqStatus_ = 0;
    std::filesystem::path dataName_, headerName_;
    // Fixed buffers: a pointer handed out stays valid; each stream rewrites them in place.
    static constexpr std::size_t kNameChars = 3000;
    std::vector<wchar_t> dataNameW_, headerNameW_;
    wchar_t* namePointers_[2] = {nullptr, nullptr};
};

}  // namespace KVX_API
