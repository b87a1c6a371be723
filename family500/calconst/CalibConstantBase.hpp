#pragma once
// The common base of the 500/600 family's calibration constants. Each constant is one
// file of the instrument's system flash (and of disk, for engineering copies): a head of
// header size, payload byte sum and ten text lines saying under which conditions the
// table was measured, then the class's payload. The family-neutral life of a constant
// (files, debug copies, the store hook) is the calibration kit's; this base adds the
// file framing, the flash file store, the header, the process-wide alignment values and
// the test-station text. A derived class adds its payload, its defaults and its
// interface (second base); it forwards the names both bases carry explicitly.
#include <cstdint>
#include <string>

#include "common/calkit/constant_life.hpp"
#include "common/calkit/payload.hpp"
#include "common/family_types.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

// The payload helpers of the calibration kit, under the names the constant classes use.
using KVX_API::calkit::InterpolateTwoPoint;
using KVX_API::calkit::kMaxCalPayloadBytes;
using KVX_API::calkit::NewArrayCopy;
using KVX_API::calkit::PayloadBuffer;
using KVX_API::calkit::PayloadReader;
using KVX_API::calkit::PayloadWriter;
using KVX_API::calkit::StrictlyIncreasing;

// Progress lines of the calibration tables: every category but errors and the strongbox.
inline constexpr std::uint64_t kCalProgressLogMask = KVX_API::LOG_ALL_BUT_ERROR;

class CalibConstantBase;

// The constant's file in the system flash, as the constant's store.
class FlashFileStore : public KVX_API::calkit::ConstantStore {
public:
    explicit FlashFileStore(CalibConstantBase& owner) : owner_(owner) {}
    // The flash code as it comes; 3003 when the local copy cannot be read. Marks the
    // owner present once the copy is open.
    KVX_API::Status Fetch(KVX_API::calkit::PayloadBuffer& data, std::int32_t& size) override;
    // Adds the bytes as the owner's flash file (through a private temporary).
    KVX_API::Status Put(const std::uint8_t* data, std::int32_t size) override;

private:
    CalibConstantBase& owner_;
};

class CalibConstantBase : public KVX_API::calkit::CalibConstantLife {
public:
    static constexpr int kHeaderLines = 10;
    static constexpr int kHeaderLineField = 50;  // bytes, with the terminator
    static constexpr int kFileNameField = 32;    // bytes, with the terminator
    static constexpr int kAlignmentEntries = 10;
    static constexpr int kTestStationField = 50;  // bytes, with the terminator
    // Header text lengths that ParseHeader reads; others are logged and skipped.
    static constexpr std::int32_t kMinHeaderText = 10, kMaxHeaderText = 1000;
    // Bytes of the file head before the header text: header size and checksum words.
    static constexpr std::uint32_t kFileHeadBytes = 8;

    CalibConstantBase(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~CalibConstantBase() override;

    // The table's data are in force. Not const, and SetEnabled answers a status, so that
    // one operation of a derived class serves both bases (the interfaces declare them so).
    virtual bool IsEnabled() { return enabled != 0; }
    virtual KVX_API::Status SetEnabled(bool value);
    // The enabled flag (the same answer as IsEnabled).
    virtual bool IsValid() { return enabled != 0; }
    // With the class's debug file in the engineering folder; -1 for a class without one.
    virtual KVX_API::Status ImportDebugFile();
    KVX_API::Status ImportFromFile(const char* path) override;
    virtual KVX_API::Status ExportDebugFile();
    KVX_API::Status ExportToFile(const char* path) override;
    // Fetches the table's file from the system flash and decodes it. With the option that
    // bypasses calibration files only the five tables the hardware needs are read.
    KVX_API::Status LoadFromDevice() override;
    // Exports the table (through ExportToFile, so a class replacing it takes part) to a
    // private temporary and adds it to the system flash under the table's file name.
    KVX_API::Status StoreToDevice() override;

    // The text after the last backslash of path (all of it without one), at most 31
    // characters, as the flash file name.
    void SetFileName(const char* path);
    const char* GetFileName() const { return fileName; }
    bool IsPresent() const { return present != 0; }
    double GetStopTemperature() const { return stopTemperature; }
    double GetStartTemperature() const { return startTemperature; }
    std::uint32_t GetHeaderSize() const { return headerSize; }
    // One header line (0 .. 9), terminated; "" outside.
    const char* GetHeaderLine(int index) const;

    // Start temperature = the instrument temperature now.
    void CaptureStartTemperature();
    // Rebuilds the ten header lines from the present state of the instrument.
    void RefreshHeader();
    // Lays the file head into out (GetHeaderSize() bytes): header size, checksum, the
    // ten lines without terminators.
    void WriteHeader(std::uint8_t* out, std::uint32_t checksum) const;
    // Reads the stop temperature back from a header text of length bytes (no terminator).
    void ParseHeader(const char* text, std::int32_t length);
    // Decodes the bytes of a whole constant file (head, header text, payload) as a load
    // does after reading them.
    KVX_API::Status DecodeFile(const std::uint8_t* data, std::int32_t size) { return DecodeImage(data, size); }

    // The process-wide alignment values, keyed by frequency (Hz). 3004 when the ten
    // entries are taken by other frequencies; the value read is then 0.0.
    static KVX_API::Status SetAlignmentValue(double frequency, float value);
    static KVX_API::Status GetAlignmentValue(double frequency, float* value);
    // The process-wide test-station text (at most 49 characters are kept).
    static void SetTestStationVersion(const char* text);
    static std::string GetTestStationVersion();
    // Empties the alignment values and the test-station text; for tests.
    static void ResetProcessWideForTests();

    // The value at x on the line through (x0, y0) and (x1, y1).
    static float InterpolateBetween(float x0, float x1, float y0, float y1, float x);
    static double InterpolateBetween(double x0, double x1, double y0, double y1, double x);

protected:
    // File name and debug copy from the class's fixed debug path ("c:\temp\_nightjar\...").
    void SetDebugPath(const char* fixedPath);
    KVX_API::Status EncodeImage(KVX_API::calkit::PayloadBuffer& out, std::int32_t& size) override;
    KVX_API::Status DecodeImage(const std::uint8_t* data, std::int32_t size) override;

    KVX_API::DataManagerBase& dm;
    KVX_API::cHW& hw;
    std::uint8_t present = 0;
    char fileName[kFileNameField] = {};
    std::uint32_t headerSize = kFileHeadBytes;
    char headerLines[kHeaderLines][kHeaderLineField] = {};
    double startTemperature = 0.0;
    double stopTemperature = 0.0;

private:
    friend class FlashFileStore;
    KVX_API::Status addToFlash(const std::string& diskPath);

    FlashFileStore m_store;
};

}  // namespace KVX500_API
