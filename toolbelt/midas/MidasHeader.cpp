/*
 * Builds the header of a BLUE (Midas) file: a fixed control block and an extended header of
 * keyword records, kept in memory and, if streams are given, written to them. Setters store the
 * acquisition facts; Initialize clears old state and writes a first control block, the caller then
 * writes its data, and Finalize fixes the offsets, builds the extended header and rewrites the
 * control block. User keywords are added between those two calls, because Initialize drops them.
 * KeywordBlock lays out the records for internal and user keywords. Without streams the finished
 * bytes are fetched with GetHCB and GetExtHeader.
 */
#include "toolbelt/MidasHeader.hpp"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "toolbelt/GlobalLogger.hpp"

namespace KVX_API {

namespace {

constexpr std::uint64_t kBlock = MidasHeader::SIZE_BlockMultiple;
// 1950-01-01 to 1970-01-01, the offset of the HCB time code.
constexpr double kSeconds1950To1970 = 631152000.0;
constexpr std::size_t kMaxTagLength = 255;
const char* const kUnitsSuffix = ".UNITS";

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

void logError(const char* format, ...)
{
    // The log is a convenience here; a log that cannot be had never fails the header.
    try {
        GlobalLogger& log = GLOGGER();
        if (!log.isSetCurrentLogMask(LOG_ERROR))
            return;
        va_list args;
        va_start(args, format);
        log.logMessageV(LOG_ERROR, format, args);
        va_end(args);
    } catch (...) {
    }
}

// These writers store the lowest byte first by shifting, so the result does not depend on the
// host's byte order: putU32 of 0x11223344 gives 44 33 22 11.
void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putU64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putF64(std::uint8_t* p, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putU64(p, bits);
}

std::uint64_t roundUpToBlock(std::uint64_t n) { return n + (n % kBlock == 0 ? 0 : kBlock - n % kBlock); }

// Bytes per element of a keyword type; 0 marks an unknown type, which add refuses. Text, type 'A',
// is measured by its own length in add and never comes here.
std::size_t elementSize(char type)
{
    switch (type) {
    case 'B':
        return 1;
    case 'I':
        return 2;
    case 'L':
    case 'F':
        return 4;
    case 'X':
    case 'D':
        return 8;
    default:
        return 0;
    }
}

// Keyword records appended to a block (internal, user or whole extended header) that
// takes a group of records only when all of them are well formed and fit.
class KeywordBlock {
public:
    // length is the part of the buffer already in use and must not exceed capacity, or the room
    // check in add would wrap. New records go after it, but the owner's length changes only when
    // the owner copies length() back, so a group that fails half-way is forgotten.
    KeywordBlock(std::uint8_t* data, std::size_t capacity, std::size_t length)
        : data_(data), capacity_(capacity), length_(length), start_(length)
    {}

    // One record; the layout is length (u32), length minus value length (u16), tag
    // length (u8), type, value, tag, zero fill to the record length. Record length is
    // 8 + value + tag rounded up to 8, unless `requested` (a multiple of 8) is given.
    bool add(const char* tag, char type, const void* value, int count, std::size_t requested = 0)
    {
        // The first failure sticks: later calls do nothing, so a caller can add a whole group and
        // check once at the end.
        if (failed())
            return false;
        if (tag == nullptr || value == nullptr)
            return fail("missing tag or value");
        const std::size_t tagLength = std::strlen(tag);
        if (tagLength == 0 || tagLength > kMaxTagLength)
            return fail("tag length not 1 to 255");
        std::size_t valueLength;
        if (type == 'A') {
            valueLength = std::strlen(static_cast<const char*>(value));
            if (valueLength == 0)
                return fail("empty text value");
        } else {
            const std::size_t size = elementSize(type);
            if (size == 0)
                return fail("unknown type");
            valueLength = size * static_cast<std::size_t>(count > 1 ? count : 1);
        }
        // A 'D' value under the tag COL_RF needs 8 + 8 + 6 = 22 bytes and gets a record of 24; two
        // zero bytes fill it.
        const std::size_t natural = (8 + valueLength + tagLength + 7) / 8 * 8;
        std::size_t recordLength = natural;
        if (requested != 0) {
            if (requested % 8 != 0 || requested < 8 + valueLength + tagLength)
                return fail("requested record length unusable");
            recordLength = requested;
        }
        if (recordLength > capacity_ - length_)
            return fail("block full");
        std::uint8_t* r = data_ + length_;
        std::memset(r, 0, recordLength);
        putU32(r, static_cast<std::uint32_t>(recordLength));
        // A reader finds the next record by the first length and, from the record length minus
        // this one, the size of the value: 24 - 16 = 8 for one double.
        putU16(r + 4, static_cast<std::uint16_t>(recordLength - valueLength));
        r[6] = static_cast<std::uint8_t>(tagLength);
        r[7] = static_cast<std::uint8_t>(type);
        std::memcpy(r + 8, value, valueLength);
        std::memcpy(r + 8 + valueLength, tag, tagLength);
        length_ += recordLength;
        return true;
    }

    // Units go in a record of their own, a 16-bit code under the tag with .UNITS added. The longer
    // tag must also keep to 255 bytes, so a tag with units can have at most 249.
    bool addUnits(const char* tag, int unit)
    {
        if (failed())
            return false;
        if (tag == nullptr)
            return fail("missing tag");
        const std::string unitsTag = std::string(tag) + kUnitsSuffix;
        const auto code = static_cast<std::int16_t>(unit);
        return add(unitsTag.c_str(), 'I', &code, 1);
    }

    // The record and, unless unit is UNITS_NONE, its "<tag>.UNITS" record.
    bool addWithUnits(const char* tag, char type, const void* value, int unit, int count)
    {
        return add(tag, type, value, count) && (unit == MidasHeader::UNITS_NONE || addUnits(tag, unit));
    }

    bool addDouble(const char* tag, double v, int unit = MidasHeader::UNITS_NONE)
    {
        return addWithUnits(tag, 'D', &v, unit, 1);
    }
    bool addI64(const char* tag, std::int64_t v, int unit = MidasHeader::UNITS_NONE)
    {
        return addWithUnits(tag, 'X', &v, unit, 1);
    }
    bool addText(const char* tag, const char* text) { return add(tag, 'A', text, 1); }

    bool failed() const { return error_ != nullptr; }
    const char* error() const { return error_; }
    std::size_t length() const { return length_; }
    std::size_t added() const { return length_ - start_; }

private:
    bool fail(const char* why)
    {
        error_ = why;
        return false;
    }

    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t length_;
    std::size_t start_;
    const char* error_ = nullptr;
};

// Copies at most MidasHeader::SIZE_VersionText characters, never splitting a UTF-8 sequence.
void copyVersionText(std::array<char, MidasHeader::SIZE_VersionText + 1>& field, const char* text, const char* op)
{
    field.fill('\0');
    if (text == nullptr)
        return;
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(MidasHeader::SIZE_VersionText)) {
        logError("MidasHeader::%s -- text of %zu characters cut to %d", op, n, MidasHeader::SIZE_VersionText);
        n = MidasHeader::SIZE_VersionText;
        // text[n] is the first byte left out. If it is a continuation byte (10xxxxxx) the cut lies
        // inside a character, so n moves back to that character's first byte and the whole
        // character is dropped.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u)
            --n;
    }
    std::memcpy(field.data(), text, n);
}

}  // namespace

MidasHeader::MidasHeader() = default;

void MidasHeader::SetFileFormat(FileFormat format) { fileFormat_ = format; }

void MidasHeader::SetDataConfig(DataFormat format, bool detached)
{
    // Indexed by the DataFormat value, so the entries must keep the enum's order, as must the
    // format names in GenerateHCB. The complex formats count both parts: CI is 2 + 2 = 4 bytes.
    static constexpr std::uint64_t kBytesPerSample[] = {1, 2, 4, 4, 8, 8};
    dataFormat_ = format;
    detached_ = detached;
    if (format <= CF)
        bytesPerSample_ = kBytesPerSample[format];
}

void MidasHeader::SetSampleInfo(double sampleRate, double bandwidth)
{
    sampleRate_ = sampleRate;
    bandwidth_ = bandwidth;
}

void MidasHeader::SetRefLevel(double dBm) { refLevel_ = dBm; }

void MidasHeader::SetCtrFrequency(double hz) { rfFrequency_ = hz; }

void MidasHeader::SetCtrFrequencyAtIf(double hz) { ifFrequency_ = hz; }

void MidasHeader::SetDeviceVersionInfo(const char* a, const char* b, const char* c)
{
    copyVersionText(device_[0], a, "SetDeviceVersionInfo");
    copyVersionText(device_[1], b, "SetDeviceVersionInfo");
    copyVersionText(device_[2], c, "SetDeviceVersionInfo");
}

void MidasHeader::SetSwFwVersionInfo(const char* a, const char* b, const char* c)
{
    copyVersionText(swFw_[0], a, "SetSwFwVersionInfo");
    copyVersionText(swFw_[1], b, "SetSwFwVersionInfo");
    copyVersionText(swFw_[2], c, "SetSwFwVersionInfo");
}

// Lets a caller without streams leave room for the extended header before the data. It must be a
// whole number of blocks because GenerateHCB accepts only aligned offsets. Finalize ignores it for
// streams or a detached header.
bool MidasHeader::SetCustomDataStart(std::uint64_t bytes)
{
    if (bytes % kBlock != 0) {
        logError("MidasHeader::SetCustomDataStart(%llu) -- not a multiple of %d, refused",
                 static_cast<unsigned long long>(bytes), SIZE_BlockMultiple);
        return false;
    }
    customDataStart_ = bytes;
    return true;
}

bool MidasHeader::isRealFormat() const { return dataFormat_ == SB || dataFormat_ == SI || dataFormat_ == SL; }

// Starts a new file from a cleared state. SetDataConfig must come first, because detached_ decides
// which stream takes the header. Giving no streams is a valid mode; giving just one is refused and
// remembered, so that Finalize fails too.
bool MidasHeader::Initialize(std::FILE* header, std::FILE* data)
{
    headerStream_ = nullptr;
    dataStream_ = nullptr;
    streamsRefused_ = false;
    ClearUserExtendedHeader();
    ClearInternalExtendedHeader();
    extStart_ = 0;
    extSize_ = 0;
    dataStart_ = 0;
    dataSize_ = 0;
    seconds_ = 0;
    nanoseconds_ = 0;
    generatedExtSize_ = 0;
    if (header == nullptr && data == nullptr)
        return true;  // header-only
    if (header == nullptr || data == nullptr) {
        logError("MidasHeader::Initialize -- header and data streams must both be given, or neither");
        streamsRefused_ = true;
        return false;
    }
    headerStream_ = detached_ ? header : data;
    dataStream_ = data;
    // This first control block reserves the space at the front and leaves the stream just behind
    // it, where attached data begins. Its offsets and sizes are still zero until Finalize writes
    // it again.
    bool ok = GenerateHCB(nullptr) && WriteHCB(headerStream_);
    if (detached_)
        ok = std::fseek(dataStream_, 0, SEEK_SET) == 0 && ok;
    return ok;
}

// Call once the data is complete, with the data stream standing at its end, since padding and the
// extended header's place come from the stream position. The order below is fixed: offsets first,
// then the extended header, whose size the control block needs, then the control block.
bool MidasHeader::Finalize(std::uint64_t dataBytes, std::int64_t seconds, std::uint64_t nanoseconds)
{
    if (streamsRefused_) {
        logError("MidasHeader::Finalize -- not initialised with usable streams");
        return false;
    }
    const bool withStreams = headerStream_ != nullptr;
    bool ok = true;
    dataPadding_ = 0;
    long dataEnd = -1;
    if (withStreams) {
        const long pad = PadFileToLegalBoundary(dataStream_);
        ok = pad >= 0;
        dataPadding_ = pad > 0 ? static_cast<std::uint32_t>(pad) : 0;
        dataEnd = std::ftell(dataStream_);
    }
    const bool custom = !withStreams && !detached_ && customDataStart_ > 0;
    dataStart_ = detached_ ? 0 : (custom ? customDataStart_ : kBlock);
    dataSize_ = dataBytes;
    dataBytes_ = dataBytes;
    // The extended header directly follows the control block when the data is in another file or
    // starts at a chosen later offset; otherwise it follows the data.
    if (detached_ || custom) {
        extStart_ = kBlock;
    } else if (withStreams && dataEnd >= 0) {
        // Where the padded data actually ends, which is where the extended header goes.
        extStart_ = static_cast<std::uint64_t>(dataEnd);
    } else {
        // Header-only: the caller pads its data to the block size as the file writer does.
        extStart_ = roundUpToBlock(dataPadding_ + dataStart_ + dataBytes);
    }
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
    sampleCount_ = bytesPerSample_ != 0 ? dataBytes / bytesPerSample_ : 0;

    int size = 0;
    if (!GenerateExtendedHeader(&size))
        return false;
    extSize_ = static_cast<std::uint32_t>(size);
    if (!GenerateHCB(nullptr))
        return false;
    if (custom && extStart_ + extSize_ > customDataStart_) {
        logError("MidasHeader::Finalize -- extended header of %u bytes does not fit before the data at %llu", extSize_,
                 static_cast<unsigned long long>(customDataStart_));
        ok = false;
    }
    if (withStreams) {
        // The call stands before && ok so that each step is still carried out after an earlier one
        // failed. The control block is written last, over the first one.
        ok = std::fseek(headerStream_, static_cast<long>(extStart_), SEEK_SET) == 0 && ok;
        ok = WriteExternalHeader(headerStream_) && ok;
        ok = PadFileToLegalBoundary(headerStream_) >= 0 && ok;
        ok = WriteHCB(headerStream_) && ok;
        if (!ok)
            logError("MidasHeader::Finalize -- writing the header failed");
    }
    return ok;
}

const std::uint8_t* MidasHeader::GetHCB(int* size) const
{
    if (size != nullptr)
        *size = SIZE_HCBBuffer;
    return hcb_.data();
}

// The size is 0 until Finalize has built the extended header, and again after an attempt that
// failed to build it.
const std::uint8_t* MidasHeader::GetExtHeader(int* size) const
{
    if (size != nullptr)
        *size = static_cast<int>(generatedExtSize_);
    return ext_.data();
}

// Returns the bytes added, or 0 if nothing was. A 'D' value GAIN with units takes 8 + 8 + 4 = 20,
// rounded to 24, and GAIN.UNITS 8 + 2 + 10 = 20, rounded to 24: 48 in all.
int MidasHeader::AddUserExtendedHeaderKeyword(const char* tag, char type, const void* value, UnitCode unit, int count)
{
    KeywordBlock block(user_.data(), user_.size(), userLength_);
    if (!block.addWithUnits(tag, type, value, unit, count)) {
        logError("MidasHeader::AddUserExtendedHeaderKeyword(%s) -- refused: %s", tag ? tag : "(null)", block.error());
        return 0;
    }
    userLength_ = static_cast<std::uint32_t>(block.length());
    return static_cast<int>(block.added());
}

int MidasHeader::AddUserExtendedHeaderKeyword_UNITS(const char* tag, UnitCode unit)
{
    KeywordBlock block(user_.data(), user_.size(), userLength_);
    if (!block.addUnits(tag, unit)) {
        logError("MidasHeader::AddUserExtendedHeaderKeyword_UNITS(%s) -- refused: %s", tag ? tag : "(null)",
                 block.error());
        return 0;
    }
    userLength_ = static_cast<std::uint32_t>(block.length());
    return static_cast<int>(block.added());
}

int MidasHeader::AddUserExtendedHeaderKeyword_EqData(int n, const float* freq, const float* ampl, const float* phase)
{
    if (n < 1 || freq == nullptr || ampl == nullptr || phase == nullptr) {
        logError("MidasHeader::AddUserExtendedHeaderKeyword_EqData(%d) -- refused: no data", n);
        return 0;
    }
    // No check after each record is needed: the block remembers the first failure, and userLength_
    // is untouched then, so the three curves go in together or not at all.
    KeywordBlock block(user_.data(), user_.size(), userLength_);
    block.addWithUnits("KVX_EQ_FREQ", 'F', freq, UNITS_FREQUENCY, n);
    block.addWithUnits("KVX_EQ_AMPL", 'F', ampl, UNITS_AMPLITUDE, n);
    block.addWithUnits("KVX_EQ_PHASE", 'F', phase, UNITS_PHASE, n);
    if (block.failed()) {
        logError("MidasHeader::AddUserExtendedHeaderKeyword_EqData(%d) -- refused: %s", n, block.error());
        return 0;
    }
    userLength_ = static_cast<std::uint32_t>(block.length());
    return static_cast<int>(block.added());
}

// Records the values as they stand now, so the setters for version, level, frequency and rate must
// be called before this.
int MidasHeader::AddUserExtendedHeaderKeyword_KvxStdInfo(double dataScale, std::int64_t numSamples)
{
    // The commas also keep the text from being empty, which add would refuse: with no version set
    // it is two commas.
    const std::string hw = std::string(device_[0].data()) + "," + device_[1].data() + "," + device_[2].data();
    const std::string sw = std::string(swFw_[0].data()) + "," + swFw_[1].data() + "," + swFw_[2].data();
    KeywordBlock block(user_.data(), user_.size(), userLength_);
    block.addText("KVX_ACQHW", hw.c_str());
    block.addText("KVX_ACQSW", sw.c_str());
    block.addDouble("KVX_REF_LEVEL", refLevel_, UNITS_REF_LEVEL);
    block.addDouble("KVX_RF_FREQ", rfFrequency_, UNITS_FREQUENCY);
    block.addDouble("KVX_DATA_SCALE", dataScale);
    block.addDouble("KVX_SAMPLE_RATE", sampleRate_, UNITS_FREQUENCY);
    block.addI64("KVX_NUMBER_SAMPLES", numSamples);
    if (block.failed()) {
        logError("MidasHeader::AddUserExtendedHeaderKeyword_KvxStdInfo -- refused: %s", block.error());
        return 0;
    }
    userLength_ = static_cast<std::uint32_t>(block.length());
    return static_cast<int>(block.added());
}

void MidasHeader::ClearUserExtendedHeader() { userLength_ = 0; }

void MidasHeader::ClearInternalExtendedHeader() { internalLength_ = 0; }

// Time since the start of 1994 in units of 0.1 ns, the epoch and step written as TIME_EPOCH and
// TIME_DELTA. One second and 5 ns into 1994 gives (1000000000 + 5) * 10 = 10000000050.
std::uint64_t MidasHeader::TimeTag(std::int64_t seconds, std::uint64_t nanoseconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (gmtime_r(&t, &tm) == nullptr)
        return 0;
    // Whole years from 1994 to the year before, every fourth year counted as 366 days.
    std::uint64_t days = static_cast<std::uint64_t>(tm.tm_yday);
    const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    if (year > 1994) {
        // Leap days in the years already over: for 2000 this is 1999 / 4 - 1993 / 4 = 499 - 498 =
        // 1, for 1996, so 365 * 6 + 1 = 2191 days have passed at its start.
        const std::int64_t leapYears = (year - 1) / 4 - 1993 / 4;
        days += static_cast<std::uint64_t>(365 * (year - 1994) + leapYears);
    }
    const std::uint64_t wholeSeconds =
        ((days * 24 + static_cast<std::uint64_t>(tm.tm_hour)) * 60 + static_cast<std::uint64_t>(tm.tm_min)) * 60 +
        static_cast<std::uint64_t>(tm.tm_sec);
    // Counted unsigned: the 0.1 ns count passes the signed 64-bit range in 2023.
    return (wholeSeconds * 1'000'000'000ULL + nanoseconds) * 10ULL;
}

bool MidasHeader::GenerateInternalExtendedHeader(int* size)
{
    ClearInternalExtendedHeader();
    const std::time_t t = static_cast<std::time_t>(seconds_);
    std::tm tm {};
    if (gmtime_r(&t, &tm) == nullptr)
        tm = std::tm {};
    char text[64];
    // Builds straight into the front of ext_, where GenerateExtendedHeader appends the user
    // keywords. Each run starts again at 0, so repeated calls do not pile up records.
    KeywordBlock block(ext_.data(), ext_.size(), 0);
    std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    block.addText("ACQDATE", text);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    block.addText("ACQTIME", text);
    // Nine digits with leading zeros keep the fraction right: 5000000 ns gives .005000000. The
    // value must be below one second.
    std::snprintf(text, sizeof text, ".%09llu", static_cast<unsigned long long>(nanoseconds_));
    block.addText("KVX_ACQTIMESEC", text);
    if (detached_)
        block.addText("DETACHED_NAME", "%f.det");
    block.addDouble("DATA_BANDWIDTH", bandwidth_, UNITS_FREQUENCY);
    if (fileFormat_ == FILE_FORMAT_2_0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00%s", 1994, 1, 1, "Z");
        block.addText("TIME_EPOCH", text);
        block.addDouble("TIME_DELTA", 1.0 / 10'000'000'000.0);
        const auto tag = static_cast<std::int64_t>(TimeTag(seconds_, nanoseconds_));
        block.addI64("TIMETAG.TIME", tag, UNITS_TIME_TAG);
        block.addI64("TIMETAG.OFFSET", 0);
        block.addDouble("EVENT.DURATION", static_cast<double>(sampleCount_) / sampleRate_);
        block.addI64("EVENT.OFFSET", 0);
        block.addI64("EVENT.TIME", tag, UNITS_TIME_TAG);
        // Only real formats carry an intermediate frequency. With RF at 100 MHz and IF at 20 MHz,
        // SI data gives a COL_LOCKED_LO of 80 MHz, while CI data gives 100 MHz.
        const double outputIf = isRealFormat() ? ifFrequency_ : 0.0;
        block.addDouble("COL_RF", rfFrequency_, UNITS_FREQUENCY);
        block.addDouble("OUTPUT_IF", outputIf, UNITS_FREQUENCY);
        block.addDouble("COL_LOCKED_LO", rfFrequency_ - outputIf, UNITS_FREQUENCY);
        block.addDouble("GND_LOCKED_LO", 0.0, UNITS_FREQUENCY);
        block.addDouble("SBT_OFFSET", 0.0, UNITS_FREQUENCY);
        const std::int32_t inversion = 0;
        block.add("DATA_INVERSION_FLAG", 'L', &inversion, 1);
    }
    if (block.failed()) {
        logError("MidasHeader::GenerateInternalExtendedHeader -- %s", block.error());
        return false;
    }
    internalLength_ = static_cast<std::uint32_t>(block.length());
    if (size != nullptr)
        *size = static_cast<int>(internalLength_);
    return true;
}

bool MidasHeader::GenerateExtendedHeader(int* size)
{
    generatedExtSize_ = 0;
    if (!GenerateInternalExtendedHeader(nullptr))
        return false;
    std::size_t length = internalLength_;
    if (userLength_ > 0) {
        if (length + userLength_ >= static_cast<std::size_t>(SIZE_ExtHdrBuffer)) {
            logError("MidasHeader::GenerateExtendedHeader -- keywords of %zu bytes exceed the extended header",
                     length + userLength_);
            return false;
        }
        std::memcpy(ext_.data() + length, user_.data(), userLength_);
        length += userLength_;
    }
    // Filler records "ZA", "ZB", ... bring the size to a whole number of blocks; a
    // record is at least 16 bytes, so a gap of 8 takes one more block.
    KeywordBlock block(ext_.data(), ext_.size(), length);
    // With 512-byte blocks, a length of 1000 leaves 24, one record. A length of 1016 leaves 8: the
    // first record takes 24, the gap becomes 520 - 24 = 496, and a second record fills that,
    // ending at 1536. Each filler has its own tag, from ZA on.
    std::size_t remaining = length % kBlock == 0 ? 0 : kBlock - length % kBlock;
    char tag[3] = {'Z', 'A', '\0'};
    const std::uint8_t zero = 0;
    while (remaining > 0 && !block.failed()) {
        std::size_t recordLength;
        if (remaining < 16) {
            recordLength = remaining + 16;
            remaining += kBlock;
        } else {
            recordLength = remaining < kBlock ? remaining : kBlock;
        }
        block.add(tag, 'B', &zero, 1, recordLength);
        remaining -= recordLength;
        ++tag[1];
    }
    if (block.failed() || block.length() % kBlock != 0 ||
        block.length() >= static_cast<std::size_t>(SIZE_ExtHdrBuffer)) {
        logError("MidasHeader::GenerateExtendedHeader -- cannot fill to a block boundary: %s",
                 block.failed() ? block.error() : "size");
        return false;
    }
    generatedExtSize_ = static_cast<std::uint32_t>(block.length());
    if (size != nullptr)
        *size = static_cast<int>(generatedExtSize_);
    return true;
}

bool MidasHeader::GenerateHCB(int* size)
{
    // The start of the extended header is stored as a number of blocks, so an unaligned offset
    // could not be expressed.
    if (dataStart_ % kBlock != 0 || extStart_ % kBlock != 0) {
        logError("MidasHeader::GenerateHCB -- data start %llu or extended header start %llu not block aligned",
                 static_cast<unsigned long long>(dataStart_), static_cast<unsigned long long>(extStart_));
        return false;
    }
    std::uint8_t* h = hcb_.data();
    hcb_.fill(0);
    std::memcpy(h + 0, "BLUE", 4);
    std::memcpy(h + 4, "EEEI", 4);
    std::memcpy(h + 8, "EEEI", 4);
    putU32(h + 12, detached_ ? 1u : 0u);
    putU32(h + 24, static_cast<std::uint32_t>(extStart_ / kBlock));
    putU32(h + 28, extSize_);
    putF64(h + 32, static_cast<double>(dataStart_));
    putF64(h + 40, static_cast<double>(dataSize_));
    putU32(h + 48, 1001);
    static const char* const kFormats[] = {"SB", "SI", "SL", "CI", "CL", "CF"};
    std::memcpy(h + 52, dataFormat_ <= CF ? kFormats[dataFormat_] : "CF", 2);
    // Whole seconds only; the nanoseconds go in a field of their own further on. Near two billion
    // seconds a double steps by about a quarter of a microsecond, so adding them here would lose
    // them.
    putF64(h + 56, static_cast<double>(seconds_) + kSeconds1950To1970);
    // Main keywords, each with its terminator.
    std::size_t k = 0;
    auto keyword = [&](const char* text) {
        const std::size_t n = std::strlen(text) + 1;
        std::memcpy(h + 164 + k, text, n);
        k += n;
    };
    keyword(fileFormat_ == FILE_FORMAT_1_1 ? "VER=1.1" : "VER=2.0");
    keyword("IO=CORVANE_KVX");
    if (detached_)
        keyword("DETACHED_NAME=%f.det");
    // k counts the terminators too. A detached 2.0 header uses 8 + 15 + 21 = 44 bytes of the 92
    // between offset 164 and the next field at 256.
    putU32(h + 160, static_cast<std::uint32_t>(k));
    putF64(h + 256, static_cast<double>(nanoseconds_) * 1e-9);
    putF64(h + 264, 1.0 / sampleRate_);
    putU32(h + 272, 1);
    if (size != nullptr)
        *size = SIZE_HCBBuffer;
    return true;
}

bool MidasHeader::WriteHCB(std::FILE* f)
{
    return std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(hcb_.data(), 1, hcb_.size(), f) == hcb_.size();
}

bool MidasHeader::WriteExternalHeader(std::FILE* f)
{
    return std::fwrite(ext_.data(), 1, generatedExtSize_, f) == generatedExtSize_;
}

// Writes zeros up to the next block boundary and returns how many, or -1 on failure. The stream
// must stand at the end of its data, as the count comes from its position.
long MidasHeader::PadFileToLegalBoundary(std::FILE* f)
{
    static const std::array<std::uint8_t, SIZE_ZeroPadBuffer> zeros {};
    const long position = std::ftell(f);
    if (position < 0)
        return -1;
    const std::uint32_t n = BytesToPadFileToLegalBoundary(static_cast<std::uint64_t>(position));
    if (n > 0 && std::fwrite(zeros.data(), 1, n, f) != n)
        return -1;
    return static_cast<long>(n);
}

std::uint32_t MidasHeader::BytesToPadFileToLegalBoundary(std::uint64_t size)
{
    return size % kBlock == 0 ? 0 : static_cast<std::uint32_t>(kBlock - size % kBlock);
}

}  // namespace KVX_API
