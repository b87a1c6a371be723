/*
 * Converts a table of LO1 frequency overrides between three forms: entries and a remark in memory,
 * CSV text, and a binary calibration payload. ImportCSV parses the text into entries, enables the
 * table and stores it through the base class; ExportCSV writes text that ImportCSV can read back.
 * SerializePayload and DeserializePayload share one entry layout, so a change to either needs the
 * same change in the other. The enabled flag governs what GetCount, GetEntry and SerializePayload
 * show, while ExportCSV writes the held entries regardless.
 */
#include "family500/calconst/Lo1VcoFreqOverrideCalibConstant.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/file_io.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

constexpr std::uint32_t kLo1VcoFreqOverrideRemarkAt = 16;
// Four 32-bit words fill bytes 0 to 15 and the 256-byte remark field starts at 16, so the entries
// start at 16 + 256 = 272. kMaxEntries in the class repeats 272 and 40 as literals and has to
// follow any change.
constexpr std::uint32_t kLo1VcoFreqOverrideEntriesAt = 272;
// Three doubles and four 32-bit integers: 3 x 8 + 4 x 4 = 40 bytes, with no padding between
// entries.
constexpr std::int64_t kLo1VcoFreqOverrideEntryBytes = 40;
constexpr std::string_view kLo1VcoFreqOverrideRemarkKey = "#remark: ";
// The leading # makes ImportCSV skip this line when it reads an exported file.
constexpr const char* kLo1VcoFreqOverrideColumns =
    "# LO1 core(MHz)  RefFreq(MHz),  Range(MHz),  Freq Ofs (Hz),   unused1,   unused2,   unused3\n";

// The leading number of a field as atof/atoi read it, in the C locale: blanks, a sign,
// the longest number; 0 when there is none.
std::string_view lo1VcoFreqOverrideTrim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // std::from_chars refuses a leading plus sign, which atof accepts, so it is dropped here; a
    // minus sign is left for from_chars to read.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    return s;
}

double lo1VcoFreqOverrideReal(std::string_view s)
{
    s = lo1VcoFreqOverrideTrim(s);
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Text after the number is ignored, so "5100.5 MHz" gives 5100.5. A number outside the range
    // of double gives 0.0, like a field without one.
    return r.ec == std::errc() ? v : 0.0;
}

std::int32_t lo1VcoFreqOverrideInt(std::string_view s)
{
    s = lo1VcoFreqOverrideTrim(s);
    long long v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v unchanged on overflow, so the sign character decides which limit is
    // returned.
    if (r.ec == std::errc::result_out_of_range)
        return s.front() == '-' ? INT32_MIN : INT32_MAX;
    if (r.ec != std::errc())
        return 0;
    // Values that fit 64 bits but not 32 are clamped: 3000000000 becomes 2147483647. Parsing stops
    // at a decimal point, so "12.7" gives 12.
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(v);
}

// "%<width>.3f" whatever the process's locale says about the decimal point.
std::string lo1VcoFreqOverrideFixed(double v, int width)
{
    // Holds the largest double in fixed form: a sign, 309 digits, the point and three decimals
    // make 314 characters.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000");
    // Pads on the left only: 5100.5 at width 11 becomes three blanks and "5100.500". Longer text
    // is kept whole, so a column may grow but no digit is lost.
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
    return s;
}

VcoFreqOverrideEntry lo1VcoFreqOverrideParse(std::string_view line)
{
    // Fields that a short line lacks stay empty and parse as 0, and anything after the seventh
    // field is ignored. "5100,100,2" thus gives an offset of 0 and three zero unused values.
    std::string_view f[7];
    int n = 0;
    while (n < 7) {
        const std::size_t comma = line.find(',');
        f[n++] = line.substr(0, comma);
        if (comma == std::string_view::npos)
            break;
        line.remove_prefix(comma + 1);
    }
    VcoFreqOverrideEntry e;
    e.lo1Freq = lo1VcoFreqOverrideReal(f[0]);
    e.refFreq = lo1VcoFreqOverrideReal(f[1]);
    e.range = lo1VcoFreqOverrideReal(f[2]);
    e.freqOffset = lo1VcoFreqOverrideInt(f[3]);
    e.unused1 = lo1VcoFreqOverrideInt(f[4]);
    e.unused2 = lo1VcoFreqOverrideInt(f[5]);
    e.unused3 = lo1VcoFreqOverrideInt(f[6]);
    return e;
}

}  // namespace

Lo1VcoFreqOverrideCalibConstant::Lo1VcoFreqOverrideCalibConstant(KVX_API::DataManagerBase& dataManager,
                                                                 KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware)
{
    expectedVersion = 0;
    description = "LO1 VCO Frequency override calibration constants";
    SetDebugPath(kDebugPath);
    Clear();
}

Lo1VcoFreqOverrideCalibConstant::~Lo1VcoFreqOverrideCalibConstant() = default;

void Lo1VcoFreqOverrideCalibConstant::Clear()
{
    SetEnabled(false);
    entries.clear();
    remark.clear();
}

Status Lo1VcoFreqOverrideCalibConstant::GetEnabled(bool* out)
{
    if (out != nullptr)
        *out = IsEnabled();
    return noError;
}

// GetEntry takes its index limit from here and SerializePayload its entry count, so a disabled
// table looks empty to both although its entries are still held.
int Lo1VcoFreqOverrideCalibConstant::GetCount() { return IsEnabled() ? static_cast<int>(entries.size()) : 0; }

Status Lo1VcoFreqOverrideCalibConstant::GetEntry(int index, double* lo1Freq, double* refFreq, double* range,
                                                 int* freqOffset)
{
    if (index < 0 || index >= GetCount())
        return errorParameter;
    const VcoFreqOverrideEntry& e = entries[static_cast<std::size_t>(index)];
    // Each output is optional: a null pointer skips that value.
    if (lo1Freq != nullptr)
        *lo1Freq = e.lo1Freq;
    if (refFreq != nullptr)
        *refFreq = e.refFreq;
    if (range != nullptr)
        *range = e.range;
    if (freqOffset != nullptr)
        *freqOffset = e.freqOffset;
    return noError;
}

Status Lo1VcoFreqOverrideCalibConstant::ImportCSV(std::string path)
{
    Clear();
    CaptureStartTemperature();
    RefreshHeader();
    const auto file = kvx::platform::readRegularFile(path, kMaxCsvBytes);
    if (file.result != kvx::platform::FileBytes::Read) {
        KVX_LOG(KVX_API::LOG_ERROR, "ImportCSV(%s), unable to open file", path.c_str());
        return errorFileOpen;
    }
    std::string_view text = file.bytes;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed has end at npos; the whole rest is then consumed, which
        // ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The remark key is tested first because it contains a # itself and would otherwise be
        // skipped as a comment. It may stand anywhere in the line, and a later remark replaces an
        // earlier one.
        if (const std::size_t at = line.find(kLo1VcoFreqOverrideRemarkKey); at != std::string_view::npos)
            remark.assign(line.substr(at + kLo1VcoFreqOverrideRemarkKey.size()));
        else if (line.find('#') == std::string_view::npos)
            entries.push_back(lo1VcoFreqOverrideParse(line));
        if (entries.size() > kMaxEntries) {
            KVX_LOG(KVX_API::LOG_ERROR, "ImportCSV(%s), more than %zu entries", path.c_str(), kMaxEntries);
            Clear();
            return errorCalConfigFileSize;
        }
    }
    // Enabling has to come before storing: SerializePayload writes GetCount() entries, and that is
    // 0 while the table is disabled.
    SetEnabled(true);
    return StoreToDevice();
}

Status Lo1VcoFreqOverrideCalibConstant::ExportCSV(std::string path)
{
    std::string text = std::string(kLo1VcoFreqOverrideRemarkKey) + remark + "\n" + kLo1VcoFreqOverrideColumns;
    for (const VcoFreqOverrideEntry& e : entries) {
        char ints[96];
        std::snprintf(ints, sizeof ints, ", %15d, %9d, %9d, %9d\n", e.freqOffset, e.unused1, e.unused2, e.unused3);
        text += lo1VcoFreqOverrideFixed(e.lo1Freq, 11) + ", " + lo1VcoFreqOverrideFixed(e.refFreq, 12) + ", " +
                lo1VcoFreqOverrideFixed(e.range, 11) + ints;
    }
    // The text is complete before the file is opened, because O_TRUNC empties an existing file at
    // once.
    const int fd =
        kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, kvx::platform::Links::Followed);
    bool ok = fd >= 0;
    if (ok) {
        ok = kvx::platform::writeFully(fd, text.data(), text.size());
        // close stands first in the expression so that the descriptor is released even after a
        // failed write; an error from close fails the export too.
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok) {
        KVX_LOG(KVX_API::LOG_ERROR, "ExportCSV(%s), unable to open file for writing", path.c_str());
        return errorFileOpen;
    }
    return noError;
}

Status Lo1VcoFreqOverrideCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const auto n = static_cast<std::uint32_t>(GetCount());
    PayloadWriter w;
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(expectedVersion));
    w.Put<std::uint32_t>(n);
    w.Put<std::uint32_t>(kLo1VcoFreqOverrideRemarkAt);
    w.Put<std::uint32_t>(kLo1VcoFreqOverrideEntriesAt);
    // Exactly 256 bytes are written whatever the remark's length: a shorter one is padded with
    // zeros and a longer one is cut, so the entries land at 272.
    for (std::size_t i = 0; i < kRemarkField; ++i)
        w.PutByte(i < remark.size() ? static_cast<std::uint8_t>(remark[i]) : 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        const VcoFreqOverrideEntry& e = entries[i];
        // This order fixes the offsets 0, 8, 16, 24, 28, 32 and 36 within an entry, which
        // DeserializePayload reads by number.
        w.Put(e.lo1Freq);
        w.Put(e.refFreq);
        w.Put(e.range);
        w.Put(e.freqOffset);
        w.Put(e.unused1);
        w.Put(e.unused2);
        w.Put(e.unused3);
    }
    // Two entries must give 272 + 2 x 40 = 352 bytes. A mismatch means the writes above and the
    // offset constants no longer agree, and no payload is handed out.
    if (w.Size() != kLo1VcoFreqOverrideEntriesAt + static_cast<std::size_t>(n) * kLo1VcoFreqOverrideEntryBytes)
        return errorCalConfigFileSize;
    const Status st = w.Release(data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status Lo1VcoFreqOverrideCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    Clear();
    const PayloadReader r(data, size);
    std::int32_t version = 0, n = 0, remarkAt = 0, entriesAt = 0;
    if (!r.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    // Versions above expectedVersion, which the constructor sets to 0, are refused. The count and
    // both offsets come from the payload itself, so they are checked before n sizes the vector
    // below.
    if (version > expectedVersion || !r.Word(4, n) || !r.Word(8, remarkAt) || !r.Word(12, entriesAt) ||
        !r.Fits(remarkAt, 0, 1) || !r.Fits(entriesAt, n, kLo1VcoFreqOverrideEntryBytes))
        return errorInvalidCalibConstantFileFormat;
    std::string text;
    // The remark ends at the first zero byte, at the end of the data or after 256 characters,
    // since a full field carries no terminator.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kRemarkField); ++i) {
        std::uint8_t c = 0;
        if (!r.Field(remarkAt + i, c) || c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    std::vector<VcoFreqOverrideEntry> read(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        // The 64-bit entry size makes the product 64-bit as well. With entriesAt at 272, entry 2
        // starts at 352 and its freqOffset is at 376.
        const std::int64_t at = entriesAt + i * kLo1VcoFreqOverrideEntryBytes;
        VcoFreqOverrideEntry& e = read[static_cast<std::size_t>(i)];
        r.Field(at, e.lo1Freq);
        r.Field(at + 8, e.refFreq);
        r.Field(at + 16, e.range);
        r.Field(at + 24, e.freqOffset);
        r.Field(at + 28, e.unused1);
        r.Field(at + 32, e.unused2);
        r.Field(at + 36, e.unused3);
    }
    // The members are filled only once everything has been read, so a refusal above leaves the
    // cleared, disabled state.
    entries = std::move(read);
    remark = std::move(text);
    SetEnabled(true);
    KVX_LOG(KVX_API::LOG_CAL_DATA, "LO1 VcoFreqOverrides: %s", remark.c_str());
    for (const VcoFreqOverrideEntry& e : entries)
        KVX_LOG(KVX_API::LOG_CAL_DATA, "LO1 VcoFreqOverrides:%11.3f MHz, %8.3f MHz, %8.3f, %9d, %9d, %9d, %9d",
                e.lo1Freq, e.refFreq, e.range, e.freqOffset, e.unused1, e.unused2, e.unused3);
    return noError;
}

}  // namespace KVX500_API
