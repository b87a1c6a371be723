#pragma once
// Writer of Midas BLUE headers (type 1000 data): the 512-byte header control block
// (HCB) and an extended header of keyword records, attached to the data file (HCB at
// 0, data from 512, extended header after the padded data), detached (a header file
// holding HCB and extended header) or generated without files (header-only) for a
// caller that writes the file itself.
//
// The caller opens and closes the files and writes the samples. Order of use:
// SetDataConfig, SetSampleInfo, version strings, reference level and centre
// frequencies, Initialize, samples, user keywords, Finalize.
//
// Nothing here throws; refused input (a full keyword block, malformed keywords,
// misaligned placement) is answered through the results and logged under LOG_ERROR.
#include <array>
#include <cstdint>
#include <cstdio>

namespace KVX_API {

class MidasHeader {
public:
    static constexpr int SIZE_BlockMultiple = 512;
    static constexpr int SIZE_HCBBuffer = 512;
    static constexpr int SIZE_ZeroPadBuffer = 512;
    static constexpr int SIZE_ExtHdrBuffer = 24576;
    static constexpr int SIZE_UserExtHdrBuffer = 16384;
    // Longest device or software/firmware text, without terminator.
    static constexpr int SIZE_VersionText = 99;

    enum DataFormat : std::uint32_t {
        SB = 0,  // scalar 8-bit integer
        SI = 1,  // scalar 16-bit integer
        SL = 2,  // scalar 32-bit integer
        CI = 3,  // complex 16-bit integer pairs
        CL = 4,  // complex 32-bit integer pairs
        CF = 5,  // complex 32-bit float pairs
    };

    // 1 writes "VER=1.1"; any other value "VER=2.0"; only 2 adds the time-tag and RF keywords.
    enum FileFormat : std::uint32_t {
        FILE_FORMAT_1_1 = 1,
        FILE_FORMAT_2_0 = 2,
    };

    // Midas unit code of a keyword, written as a 16-bit "<tag>.UNITS" keyword; other
    // codes may be passed as well.
    enum UnitCode : int {
        UNITS_NONE = -1,  // no units keyword
        UNITS_FREQUENCY = 3,
        UNITS_TIME_TAG = 32,
        UNITS_PHASE = 34,
        UNITS_AMPLITUDE = 35,
        UNITS_REF_LEVEL = 36,
    };

    MidasHeader();
    MidasHeader(const MidasHeader&) = default;
    MidasHeader& operator=(const MidasHeader&) = default;
    virtual ~MidasHeader() = default;

    void SetFileFormat(FileFormat format);
    // A format outside SB..CF is kept (written as "CF") but leaves the sample size as it was.
    void SetDataConfig(DataFormat format, bool detached);
    void SetSampleInfo(double sampleRate, double bandwidth);
    void SetRefLevel(double dBm);
    void SetCtrFrequency(double hz);  // RF centre: COL_RF, KVX_RF_FREQ
    void SetCtrFrequencyAtIf(double hz);  // OUTPUT_IF of the real formats
    // Each text is cut to SIZE_VersionText characters; null is empty.
    void SetDeviceVersionInfo(const char* a, const char* b, const char* c);
    void SetSwFwVersionInfo(const char* a, const char* b, const char* c);
    // Data start for header-only generation; refused (false) unless a multiple of 512.
    bool SetCustomDataStart(std::uint64_t bytes);

    // Binds the streams (both, or neither for header-only) and writes the provisional
    // HCB. Empties the user keywords. False when only one stream is given or the HCB
    // cannot be written.
    bool Initialize(std::FILE* header, std::FILE* data);
    // Works out the final layout, writes the extended header and rewrites the HCB.
    // False when a write failed or the layout is impossible.
    bool Finalize(std::uint64_t dataBytes, std::int64_t seconds, std::uint64_t nanoseconds);

    const std::uint8_t* GetHCB(int* size) const;
    const std::uint8_t* GetExtHeader(int* size) const;

    // Each answers the bytes added to the user block; 0 when the keywords would not fit
    // or are malformed (then nothing is added).
    int AddUserExtendedHeaderKeyword(const char* tag, char type, const void* value, UnitCode unit, int count);
    int AddUserExtendedHeaderKeyword_UNITS(const char* tag, UnitCode unit);
    int AddUserExtendedHeaderKeyword_EqData(int n, const float* freq, const float* ampl, const float* phase);
    int AddUserExtendedHeaderKeyword_KvxStdInfo(double dataScale, std::int64_t numSamples);
    void ClearUserExtendedHeader();

    static int RequiredBlockSizeMultiple() { return SIZE_BlockMultiple; }
    static int RequiredFileSizeMultiple() { return SIZE_BlockMultiple; }

    // Layout worked out by the last Finalize.
    std::uint64_t dataStart() const { return dataStart_; }
    std::uint64_t extendedHeaderStart() const { return extStart_; }
    std::uint32_t dataPadding() const { return dataPadding_; }
    std::uint64_t sampleCount() const { return sampleCount_; }

    // 0.1 ns units since 1994-01-01 00:00:00 UTC (the TIMETAG.TIME value).
    static std::uint64_t TimeTag(std::int64_t seconds, std::uint64_t nanoseconds);

private:
    bool GenerateHCB(int* size);
    bool GenerateExtendedHeader(int* size);
    bool GenerateInternalExtendedHeader(int* size);
    void ClearInternalExtendedHeader();
    bool WriteHCB(std::FILE* f);
    bool WriteExternalHeader(std::FILE* f);
    // Zero bytes from the current position to the next multiple of 512; -1 on failure.
    long PadFileToLegalBoundary(std::FILE* f);
    static std::uint32_t BytesToPadFileToLegalBoundary(std::uint64_t size);
    bool isRealFormat() const;

    std::uint32_t fileFormat_ = FILE_FORMAT_2_0;
    std::uint32_t dataFormat_ = SI;
    bool detached_ = false;
    double sampleRate_ = 1.0;
    double bandwidth_ = 0.0;
    std::int64_t seconds_ = 0;
    std::uint64_t nanoseconds_ = 0;
    std::FILE* headerStream_ = nullptr;
    std::FILE* dataStream_ = nullptr;
    bool streamsRefused_ = false;
    std::array<std::array<char, SIZE_VersionText + 1>, 3> device_ {};
    std::array<std::array<char, SIZE_VersionText + 1>, 3> swFw_ {};
    double refLevel_ = -1001.0;
    double rfFrequency_ = -1001.0;
    double ifFrequency_ = -1001.0;

    std::uint64_t dataStart_ = 0;
    std::uint64_t dataSize_ = 0;
    std::uint32_t dataPadding_ = 0;
    std::uint64_t extStart_ = 0;
    std::uint32_t extSize_ = 0;
    std::uint64_t customDataStart_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::uint64_t bytesPerSample_ = 2;
    std::uint64_t sampleCount_ = 0;

    std::array<std::uint8_t, SIZE_HCBBuffer> hcb_ {};
    std::array<std::uint8_t, SIZE_ExtHdrBuffer> ext_ {};
    std::uint32_t internalLength_ = 0;
    std::array<std::uint8_t, SIZE_UserExtHdrBuffer> user_ {};
    std::uint32_t userLength_ = 0;
    std::uint32_t generatedExtSize_ = 0;
};

}  // namespace KVX_API
