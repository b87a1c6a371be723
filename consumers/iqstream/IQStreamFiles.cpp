/*
 * Writes blocks of IQ samples to disk as SIQ, WIQ or Midas files, the header either ahead of the
 * samples or, for SIQ and Midas, in a file of its own. Open fixes format, names and sample limit
 * and starts the file, Write appends blocks, and Close rewrites the header with the final counts,
 * times and status. Close must come before another Open, which replaces the stream pointers
 * without closing them. Text headers are padded with spaces so that the rewrite covers the same
 * bytes. Name settings are guarded by settingsMutex_, the reported figures by infoMutex_, and the
 * two locks are never held together.
 */
#include "consumers/iqstream/IQStreamFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "kvx_status.h"
#include "numa/TargetLib.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/StringConversions.hpp"

namespace KVX_API {

namespace {

// Limit for the directory and for the base name separately, counted in characters and not in
// bytes.
constexpr std::size_t kMaxNameChars = 1000;
// Starting length of each identity text. The header builders shorten from here, one step at a
// time, until the header fits.
constexpr int kIdentityChars = 99;
// The overrange block counter stops rising here, so a long stream cannot overflow it.
constexpr std::int32_t kMaxOverrangeBlocks = 1000000;

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends printf-style text to `out` and leaves `out` unchanged if the formatting fails.
void appendf(std::string& out, const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length it needed without the terminator, so 511 characters fit the
    // buffer and 512 do not.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Longer than the buffer (an extreme number): format again into the right size.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again for the second
    // pass.
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}

// At most `chars` bytes, not ending inside a UTF-8 sequence.
std::string cut(const std::string& s, std::size_t chars)
{
    if (s.size() <= chars)
        return s;
    // Since s is longer than `chars`, s[n] exists and is the first byte dropped. If it continues a
    // sequence, the cut moves back to that sequence's first byte: the bytes 61 C3 A9 cut to 2 give
    // n = 1, leaving just 61 and not half a character.
    std::size_t n = chars;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Characters of a UTF-8 text: its bytes that do not continue a sequence.
std::size_t characters(const std::string& s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Texts placed inside XML: the markup characters as entities.
std::string xmlText(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The _r functions fill the caller's own tm, so threads formatting times at once do not share the
// C library's static buffer.
std::tm brokenDown(std::int64_t seconds, bool utc)
{
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    return tm;
}

// Zero padding gives a fixed width: 5 s and 20000 ns become 000000000005.000020000. The WIQ header
// relies on this to keep its length when the real times replace the provisional ones.
std::string secondsText(std::int64_t seconds, std::uint64_t nanoseconds)
{
    std::string s;
    appendf(s, "%012llu.%09llu", static_cast<unsigned long long>(seconds),
            static_cast<unsigned long long>(nanoseconds));
    return s;
}

// ISO-like date and time with nine decimals, in UTC or local time. No zone is written here;
// wiqText adds the offset itself where it wants one.
std::string timeText(std::int64_t seconds, std::uint64_t nanoseconds, bool utc)
{
    const std::tm tm = brokenDown(seconds, utc);
    std::string s;
    appendf(s, "%04d-%02d-%02dT%02d:%02d:%02d.%09d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min, tm.tm_sec, static_cast<int>(nanoseconds % 1000000000ull));
    return s;
}

// Any source value without its own case, 0 and 1 included, is written as System.
const char* refTimeWord(std::uint32_t source)
{
    switch (source) {
    case 2:
        return "GnssRx";
    case 3:
        return "UserCa";
    default:
        return "System";
    }
}

const char* freqRefWord(std::uint32_t source)
{
    switch (source) {
    case 1:
        return "ExtRef";
    case 2:
        return "GnssRx";
    case 3:
        return "UserCa";
    default:
        return "Intern";
    }
}

// Types 0 and 3 both hold float samples: they are stored without conversion, are never checked for
// full scale, and are refused for WIQ files.
bool isFloatType(std::uint32_t type) { return type == 0 || type == 3; }

const char* numberFormat(std::uint32_t type) { return isFloatType(type) ? "Single" : (type == 1 ? "Int32" : "Int16"); }

// The index is printed with %d, so a larger one is held at 2147483647 and does not wrap to a
// negative number.
int clampedIndex(std::uint64_t index) { return static_cast<int>(std::min<std::uint64_t>(index, INT_MAX)); }

// Identity texts of a header, each cut to `chars`.
struct IdentityTexts {
    std::string hardware, software, nomenclature, serial;
};

// The joined texts are cut part by part, before joining. The commas therefore survive any
// shortening, and with `chars` at 0 the hardware text is still two commas.
IdentityTexts identityTexts(const IQStreamFileIdentity& id, std::size_t chars)
{
    IdentityTexts t;
    t.nomenclature = cut(id.nomenclature, chars);
    t.serial = cut(id.serial, chars);
    t.hardware = t.nomenclature + "," + t.serial + "," + cut(id.hardware, chars);
    t.software = cut(id.api, chars) + "," + cut(id.firmware, chars) + "," + cut(id.fpga, chars);
    return t;
}

// Lines end in CR LF. Some fields, such as the sample count, vary in width; that is harmless
// because BuildSiqHeader brings the whole text to kSiqHeaderBytes.
std::string siqText(const IQFileHeaderValues& v, std::size_t identityChars)
{
    const IdentityTexts id = identityTexts(v.id, identityChars);
    std::string s;
    appendf(s, "%s:%i,%i\r\n", "KVXSIQHT", 1024, 1);
    appendf(s, "FileDateTime:%s.%03d\r\n", v.fileDateText.c_str(), v.fileMilliseconds);
    appendf(s, "Hardware:%s\r\n", id.hardware.c_str());
    appendf(s, "Software/Firmware:%s\r\n", id.software.c_str());
    appendf(s, "ReferenceLevel:%.2f\r\n", v.id.referenceLevel);
    appendf(s, "CenterFrequency:%.2f\r\n", v.id.centerFrequency);
    appendf(s, "SampleRate:%.3f\r\n", v.sampleRate);
    appendf(s, "AcqBandwidth:%.2f\r\n", v.acqBandwidth);
    appendf(s, "NumberSamples:%lli\r\n", static_cast<long long>(v.samplesWritten));
    appendf(s, "NumberFormat:IQ-%s\r\n", numberFormat(v.dataType));
    appendf(s, "DataScale:%.7E\r\n", v.dataScale);
    appendf(s, "DataEndian:%s\r\n", "Little");
    appendf(s, "RecordUtcSec:%s\r\n", secondsText(v.recordSeconds, v.recordNanoseconds).c_str());
    appendf(s, "RecordUtcTime:%s\r\n", timeText(v.recordSeconds, v.recordNanoseconds, true).c_str());
    appendf(s, "RecordLclTime:%s\r\n", timeText(v.recordSeconds, v.recordNanoseconds, false).c_str());
    appendf(s, "TriggerIndex:%d\r\n", clampedIndex(v.triggerIndex));
    appendf(s, "TriggerUtcSec:%s\r\n", secondsText(v.triggerSeconds, v.triggerNanoseconds).c_str());
    appendf(s, "TriggerUtcTime:%s\r\n", timeText(v.triggerSeconds, v.triggerNanoseconds, true).c_str());
    appendf(s, "TriggerLclTime:%s\r\n", timeText(v.triggerSeconds, v.triggerNanoseconds, false).c_str());
    appendf(s, "AcqStatus:0x%08X\r\n", v.acqStatus);
    appendf(s, "RefTimeSource:%s\r\n", refTimeWord(v.id.refTimeSource));
    appendf(s, "FreqRefSource:%s\r\n", freqRefWord(v.id.freqRefSource));
    return s;
}

// Builds the whole WIQ text up to the closing tag, without padding. `offset` is where the samples
// begin, which is known only after the text has been measured, so BuildWiqHeader calls this twice.
// Fields that change between Open and Close are printed with padded widths, so a new sample count
// or trigger time does not move the samples.
std::string wiqText(const IQFileHeaderValues& v, std::size_t identityChars, int offset)
{
    const IdentityTexts id = identityTexts(v.id, identityChars);
    // Escaping follows the cut, so an entity is never split. One character can grow to six bytes
    // (a quote), which is why the builder measures the finished text and does not work the length
    // out from the cut.
    const std::string software = xmlText(id.software);
    const std::string source = "Corvane.RF.Halyard.Sources.RFInputSource";
    // Seconds from the first sample to the trigger. The nanoseconds are unsigned and are made
    // double before subtracting, so that the difference may be negative: trigger 100 s + 200000000
    // ns and record 99 s + 900000000 ns give 1 - 0.7 = 0.3 s.
    const double position = static_cast<double>(v.triggerSeconds - v.recordSeconds) +
        (static_cast<double>(v.triggerNanoseconds) - static_cast<double>(v.recordNanoseconds)) * 1e-9;
    const long utcOffset = UtcOffsetSeconds(v.recordSeconds);
    const long absOffset = utcOffset < 0 ? -utcOffset : utcOffset;
    std::string s;
    appendf(s, "<DataFile offset=\"%09i\" version=\"%s\">\r\n", offset, "0.3");
    s += "<DataSetsCollection>\r\n";
    appendf(s, "<DataSets version=\"%i\" count=\"%i\">\r\n", 0, 1);
    s += "<DataDescription>\r\n";
    // Decimals appear only when the rate is not a whole number to within 0.0001 Hz: 56000000 is
    // written as it is, 1234.5 as 1234.500.
    if (std::fabs(v.sampleRate - std::round(v.sampleRate)) > 0.0001)
        appendf(s, "<SamplingFrequency units=\"Hz\">%.3f</SamplingFrequency>\r\n", v.sampleRate);
    else
        appendf(s, "<SamplingFrequency units=\"Hz\">%.0f</SamplingFrequency>\r\n", v.sampleRate);
    appendf(s, "<NumberSamples>%015lli</NumberSamples>\r\n", static_cast<long long>(v.samplesWritten));
    s += "<SamplesType>IQ</SamplesType>\r\n";
    appendf(s, "<NumberFormat>%s</NumberFormat>\r\n", numberFormat(v.dataType));
    appendf(s, "<Endian>%s</Endian>\r\n", "Little");
    appendf(s, "<Scaling>%.10E</Scaling>\r\n", v.dataScale);
    {
        std::string when;
        // The sign comes from utcOffset and the digits from its absolute value, as division of a
        // negative number would put a minus in both fields. An offset of -12600 s gives 3 hours
        // and 1800 / 60 = 30 minutes, written -03:30.
        appendf(when, "%s%c%02d:%02d", timeText(v.recordSeconds, v.recordNanoseconds, false).c_str(),
                utcOffset >= 0 ? '+' : '-', static_cast<int>(absOffset / 3600),
                static_cast<int>(absOffset % 3600 / 60));
        appendf(s, "<DateTime>%s</DateTime>\r\n", when.c_str());
    }
    s += "</DataDescription>\r\n";
    s += "<DataSet>\r\n";
    appendf(s, "<TriggerPosition units=\"Seconds\">%020.12f</TriggerPosition>\r\n", position);
    appendf(s, "<TimestampOffset units=\"Seconds\">%020.12f</TimestampOffset>\r\n", 0.0);
    s += "<FastFrameID>-1</FastFrameID>\r\n";
    s += "<IDInFastFrame>-1</IDInFastFrame>\r\n";
    s += "<TotalInFastFrame>0</TotalInFastFrame>\r\n";
    s += "<Errors/>\r\n";
    s += "</DataSet>\r\n";
    appendf(s, "<ProductSpecific name=\"%s\">\r\n", xmlText(id.nomenclature).c_str());
    appendf(s, "<Source>%s</Source>\r\n", source.c_str());
    appendf(s, "<SerialNumber>%s</SerialNumber>\r\n", xmlText(id.serial).c_str());
    appendf(s, "<FirmwareVersion>%s</FirmwareVersion>\r\n", software.c_str());
    s += "<OptionKey/>\r\n";
    appendf(s, "<Frequency units=\"Hz\">%.0f</Frequency>\r\n", v.id.centerFrequency);
    appendf(s, "<AcquisitionBandwidth units=\"Hz\">%.0f</AcquisitionBandwidth>\r\n", v.acqBandwidth);
    appendf(s, "<MaxBoardSpan units=\"Hz\">%.0f</MaxBoardSpan>\r\n", v.acqBandwidth);
    appendf(s, "<MaxBoardSamplingFrequency units=\"Hz\">%.0f</MaxBoardSamplingFrequency>\r\n", v.sampleRate);
    appendf(s, "<MaxSpan units=\"Hz\">%.0f</MaxSpan>\r\n", v.acqBandwidth);
    appendf(s, "<HighResolutionMode>%s</HighResolutionMode>\r\n", "false");
    appendf(s, "<PreAcquisitionLength units=\"Seconds\">%.0f</PreAcquisitionLength>\r\n", 0.0);
    appendf(s, "<PostAcquisitionLength units=\"Seconds\">%.0f</PostAcquisitionLength>\r\n", 0.0);
    appendf(s, "<RFAttenuation units=\"dB\">%.0f</RFAttenuation>\r\n", 0.0);
    appendf(s, "<DitherOn>%s</DitherOn>\r\n", "false");
    appendf(s, "<Preamp>%s</Preamp>\r\n", "false");
    appendf(s, "<ReferenceLevel units=\"dBm\">%.0f</ReferenceLevel>\r\n", v.id.referenceLevel);
    appendf(s, "<TriggerOutputOffset units=\"Seconds\">%.0f</TriggerOutputOffset>\r\n", 0.0);
    appendf(s, "<FreqRefSource>%s</FreqRefSource>\r\n", freqRefWord(v.id.freqRefSource));
    appendf(s, "<RefTimeSource>%s</RefTimeSource>\r\n", refTimeWord(v.id.refTimeSource));
    appendf(s, "<AcqStatus>:0x%08X</AcqStatus>\r\n", v.acqStatus);
    appendf(s, "<RecordUtcSec units=\"Seconds\">%s</RecordUtcSec>\r\n",
            secondsText(v.recordSeconds, v.recordNanoseconds).c_str());
    appendf(s, "<RecordUtcTime>%s</RecordUtcTime>\r\n", timeText(v.recordSeconds, v.recordNanoseconds, true).c_str());
    appendf(s, "<RecordLclTime>%s</RecordLclTime>\r\n", timeText(v.recordSeconds, v.recordNanoseconds, false).c_str());
    appendf(s, "<TriggerIndex>%010d</TriggerIndex>\r\n", clampedIndex(v.triggerIndex));
    appendf(s, "<TriggerUtcSec units=\"Seconds\">%s</TriggerUtcSec>\r\n",
            secondsText(v.triggerSeconds, v.triggerNanoseconds).c_str());
    appendf(s, "<TriggerUtcTime>%s</TriggerUtcTime>\r\n",
            timeText(v.triggerSeconds, v.triggerNanoseconds, true).c_str());
    appendf(s, "<TriggerLclTime>%s</TriggerLclTime>\r\n",
            timeText(v.triggerSeconds, v.triggerNanoseconds, false).c_str());
    appendf(s, "<Status>%s</Status>\r\n", "0");
    s += "</ProductSpecific>\r\n";
    s += "</DataSets>\r\n";
    s += "</DataSetsCollection>\r\n";
    s += "<Setup>\r\n";
    appendf(s, "<KVXPersist version=\"%s\">\r\n", "1.12");
    appendf(s, "<Application>%s</Application>\r\n", "KVX6100");
    s += "<Internal>\r\n</Internal>\r\n";
    appendf(s, "<SourcePlugins>\r\n<SourceType name=\"%s\" />\r\n</SourcePlugins>\r\n", source.c_str());
    s += "<Analysis>\r\n";
    s += "<ActiveMeas>specan</ActiveMeas>\r\n";
    s += "<Measurements>\r\n<Meas>specan</Meas>\r\n<Meas>timeoverview</Meas>\r\n</Measurements>\r\n";
    s += "<Sys>\r\n<Internal>\r\n<Composite pid=\"sysPluginState\" collection=\"t\">\r\n<Items>\r\n";
    s += "<Composite pid=\"freqParams\" collection=\"t\">\r\n<Items>\r\n";
    appendf(
        s,
        "<NumericParameter pid=\"globalcenter\" name=\"Frequency\">\r\n<Value>%.0f</Value>\r\n<Auto>false</Auto>\r\n"
        "<Units>None</Units>\r\n</NumericParameter>\r\n",
        v.id.centerFrequency);
    appendf(s,
            "<NumericParameter pid=\"globalrange\" name=\"Span\">\r\n<Value>%.0f</Value>\r\n<Auto>false</Auto>\r\n"
            "<Units>None</Units>\r\n</NumericParameter>\r\n",
            v.acqBandwidth);
    appendf(s,
            "<NumericParameter pid=\"globalstepSize\" name=\"Step Size\">\r\n<Value>%.0f</Value>\r\n"
            "<Auto>false</Auto>\r\n<Units>None</Units>\r\n</NumericParameter>\r\n",
            v.acqBandwidth / 10.0);
    s += "</Items>\r\n</Composite>\r\n";
    appendf(s,
            "<NumericParameter pid=\"refLvl\" name=\"Reference Level\">\r\n<Value>%.0f</Value>\r\n"
            "<Auto>false</Auto>\r\n<Units>dBm</Units>\r\n</NumericParameter>\r\n",
            v.id.referenceLevel);
    s += "</Items>\r\n</Composite>\r\n</Internal>\r\n</Sys>\r\n";
    s += "</Analysis>\r\n";
    s += "</KVXPersist>\r\n";
    s += "</Setup>\r\n";
    s += "</DataFile>";
    return s;
}

// Cuts the identity texts until `build` fits in `limit` bytes; the last resort (extreme
// numbers) cuts the text itself.
template <class Build> std::string fitted(Build build, std::size_t limit)
{
    for (int chars = kIdentityChars; chars >= 0; --chars) {
        std::string s = build(static_cast<std::size_t>(chars));
        if (s.size() <= limit)
            return s;
    }
    // Reached when the text is too long even with empty identity texts.
    std::string s = build(0);
    s.resize(limit);
    return s;
}

}  // namespace

// Offset of local time from UTC at the given moment, positive east of Greenwich. It is found by
// breaking the moment down both ways and comparing the clock readings, so daylight saving at that
// moment is included.
long UtcOffsetSeconds(std::int64_t seconds)
{
    // Zero stands for no time given; the offset in force now is used.
    if (seconds == 0)
        seconds = static_cast<std::int64_t>(std::time(nullptr));
    const std::tm local = brokenDown(seconds, false);
    const std::tm utc = brokenDown(seconds, true);
    long offset = (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec) -
        (utc.tm_hour * 3600L + utc.tm_min * 60L + utc.tm_sec);
    // The clock readings alone miss a change of day. With UTC at 23:00 on the last day of a year
    // and local time at 01:00 on the first day of the next, the offset is 3600 - 82800 = -79200 so
    // far; the local day counts as one later, and adding 86400 gives the true 7200.
    int localDay = local.tm_yday, utcDay = utc.tm_yday;
    if (local.tm_year != utc.tm_year) {
        // The later year's day counts as the other's day + 1.
        if (local.tm_year > utc.tm_year)
            localDay = utcDay + 1;
        else
            utcDay = localDay + 1;
    }
    if (localDay > utcDay)
        offset += 86400;
    else if (localDay < utcDay)
        offset -= 86400;
    return offset;
}

// The result always has exactly kSiqHeaderBytes bytes: the text is shortened if it is too long,
// then filled with spaces. Close can thus write the final header over the first one.
std::string BuildSiqHeader(const IQFileHeaderValues& v)
{
    std::string s = fitted([&](std::size_t chars) { return siqText(v, chars); }, kSiqHeaderBytes);
    s.resize(kSiqHeaderBytes, ' ');
    return s;
}

// Returns the WIQ text padded with spaces to a multiple of 8 bytes, with that padded length
// written into it as the offset of the first sample.
std::string BuildWiqHeader(const IQFileHeaderValues& v)
{
    // The first line has a fixed width, so the offset written into it keeps the length.
    for (int chars = kIdentityChars; chars >= 0; --chars) {
        const auto n = static_cast<std::size_t>(chars);
        const std::size_t length = wiqText(v, n, 0).size();
        // Leaving 8 bytes spare means rounding up cannot pass the limit. With no identity
        // characters left the text is taken whatever its length, and the resize below cuts it if
        // need be.
        if (length > kWiqHeaderLimit - 8 && chars > 0)
            continue;
        // A text of 4001 bytes gives (4001 + 7) / 8 * 8 = 4008, so 7 spaces are added.
        const std::size_t padded = std::min((length + 7) / 8 * 8, kWiqHeaderLimit);
        std::string s = wiqText(v, n, static_cast<int>(padded));
        s.resize(padded, ' ');
        return s;
    }
    // Not reached, because the pass with chars at 0 always returns.
    return {};
}

// --- the writer -------------------------------------------------------------------------

IQStreamFiles::IQStreamFiles() : dataNameW_(kNameChars + 1, L'\0'), headerNameW_(kNameChars + 1, L'\0')
{
    // The name buffers get their full size here and are never resized, only overwritten, so these
    // pointers stay valid for the life of the object.
    namePointers_[0] = dataNameW_.data();
    namePointers_[1] = headerNameW_.data();
}

// Closes the streams without touching the header. The final values get into the file only through
// Close.
IQStreamFiles::~IQStreamFiles() { CloseStreams(); }

void IQStreamFiles::SetServices(IQStreamFileServices services) { services_ = std::move(services); }

// Stores where the next Open puts its files and returns false, with the old names kept, if either
// text is too long. An empty directory gets no slash, so the names stay relative to the working
// directory.
bool IQStreamFiles::SetFilenameBase(const std::string& directory, const std::string& base)
{
    // Cut, a name would put the files somewhere else: a long one is refused whole.
    if (characters(directory) > kMaxNameChars || characters(base) > kMaxNameChars)
        return false;
    std::string dir = directory;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    std::lock_guard lock(settingsMutex_);
    directory_ = std::move(dir);
    baseName_ = base;
    return true;
}

// Chooses how names end: below -1 nothing is added, -1 adds date and time, and 0 or more adds a
// counter that starts at this value. Calling it again restarts the counter.
void IQStreamFiles::SetSuffix(std::int32_t control)
{
    std::lock_guard lock(settingsMutex_);
    suffixControl_ = control;
    suffixCounter_ = control;
}

// NaN and infinity become 0. Open treats 0 and negative lengths as no limit, and reads the value
// once, so a change during a stream affects the next one.
void IQStreamFiles::SetFileLengthMs(double ms) { fileLengthMs_ = std::isfinite(ms) ? ms : 0.0; }

void IQStreamFiles::SetWriteStatusCallback(void (*callback)(bool)) { callback_ = callback; }

void IQStreamFiles::GetWriteStatus(bool* complete, bool* writing) const
{
    if (complete != nullptr)
        *complete = complete_.load();
    if (writing != nullptr)
        *writing = writing_.load();
}

// A consistent snapshot taken under one lock. The file names are pointers into this object's
// buffers, not text of their own, so the next Open changes what they show.
IQStreamFileInfo IQStreamFiles::GetInfo()
{
    std::lock_guard lock(infoMutex_);
    IQStreamFileInfo info;
    info.numberSamples = samplesWritten_;
    info.sample0Timestamp = sample0Timestamp_;
    info.triggerSampleIndex = triggerIndex_;
    info.triggerTimestamp = triggerTimestamp_;
    info.acqStatus = acqStatus_;
    info.fileNames = namePointers_;
    return info;
}

std::filesystem::path IQStreamFiles::DataFileName() const
{
    std::lock_guard lock(infoMutex_);
    return dataName_;
}

std::filesystem::path IQStreamFiles::HeaderFileName() const
{
    std::lock_guard lock(infoMutex_);
    return headerName_;
}

// Takes one moment and derives from it the header's file date, the milliseconds and the date-time
// suffix, so that name and header agree. The device clock is used if both services are set,
// otherwise the system clock; the text is in local time.
void IQStreamFiles::MakeFileTimestamp()
{
    std::int64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    if (services_.currentTimestamp && services_.timeFromTimestamp) {
        services_.timeFromTimestamp(services_.currentTimestamp(), &seconds, &nanoseconds);
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        nanoseconds =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
    }
    fileTime_ = brokenDown(seconds, false);
    fileMilliseconds_ = static_cast<int>(nanoseconds / 1000000 % 1000);
    char text[100] = "";
    std::strftime(text, sizeof text, "-%Y.%m.%d.%H.%M.%S", &fileTime_);
    std::string suffix = text;
    appendf(suffix, ".%03u", static_cast<unsigned>(fileMilliseconds_));
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fileTime_);
    fileDateText_ = text;
    suffixText_ = suffix;  // MakeFileNames keeps it only for the date-time rule
}

// Must follow MakeFileTimestamp, whose suffix is kept when the control is -1. With directory /d/,
// base run and a counter at 7, split SIQ gives /d/run-00007.siqd for the samples and
// /d/run-00007.siqh for the header; the next call uses 00008.
void IQStreamFiles::MakeFileNames()
{
    std::string name;
    {
        std::lock_guard lock(settingsMutex_);
        name = directory_ + baseName_;
        if (suffixControl_ < -1) {
            suffixText_.clear();
        } else if (suffixControl_ >= 0) {
            suffixText_.clear();
            appendf(suffixText_, "-%05i", suffixCounter_);
            // At the largest value the counter stays put, as going further would overflow a signed
            // integer.
            if (suffixCounter_ < INT32_MAX)
                ++suffixCounter_;
        }
    }
    name += suffixText_;
    std::string data, header;
    if (midas_) {
        if (split_) {
            header = name + ".cdif";
            data = name + ".det";
        } else {
            data = name + ".cdif";
            header = data;
        }
    } else {
        name += wiq_ ? ".wiq" : ".siq";
        header = name;
        if (split_) {
            header += "h";
            name += "d";
        }
        data = name;
    }
    // Converted before locking, which keeps the time under infoMutex_ short.
    const std::wstring wd = string2wstring(data), wh = string2wstring(header);
    std::lock_guard lock(infoMutex_);
    dataName_ = std::filesystem::path(data);
    headerName_ = std::filesystem::path(header);
    // The wide copies are cut to kNameChars and always terminated; the buffers have one element
    // more for that. The paths used to open the files are not cut.
    const std::size_t nd = std::min(wd.size(), kNameChars), nh = std::min(wh.size(), kNameChars);
    std::copy_n(wd.begin(), nd, dataNameW_.begin());
    dataNameW_[nd] = L'\0';
    std::copy_n(wh.begin(), nh, headerNameW_.begin());
    headerNameW_[nh] = L'\0';
}

// Prepares and opens the output for one stream. It returns 0 on success and also for a destination
// that is not one of the file kinds, in which case nothing is opened.
int IQStreamFiles::Open(const StreamSetup& setup)
{
    const std::uint32_t d = setup.destination;
    active_ = d == kWiq || d == kSiq || d == kSiqSplit || d == kMidas || d == kMidasSplit;
    if (!active_)
        return 0;
    wiq_ = d == kWiq;
    midas_ = d == kMidas || d == kMidasSplit;
    split_ = d == kSiqSplit || d == kMidasSplit;
    if (wiq_ && isFloatType(setup.dataType))
        return FailedStart(errorIQStreamInvalidFileDataType);
    setup_ = setup;
    bytesPerSample_ = setup.dataType == 2 ? 4 : 8;
    const double ms = fileLengthMs_.load();
    sampleLimit_ = 0;
    // Length in samples, at least 100: 10 ms at 56000000 samples per second gives 560000, while
    // 0.001 ms at 1000000 gives 1 and is raised to 100. A limit of 0 means the file grows until
    // Close.
    if (ms > 0.0)
        sampleLimit_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(ms * 0.001 * setup.sampleRate)), 100);
    {
        std::lock_guard lock(infoMutex_);
        samplesWritten_ = 0;
        sample0Timestamp_ = 0;
        sample0Seconds_ = 0;
        sample0Nanoseconds_ = 0;
        triggerIndex_ = 0;
        triggerTimestamp_ = 0;
        triggerSeconds_ = 0;
        triggerNanoseconds_ = 0;
        acqStatus_ = 0;
    }
    complete_ = false;
    // In triggered mode writing starts false, and Write sets it when a block brings a trigger.
    writing_ = !setup.triggeredMode;
    overrangeBlocks_ = 0;
    // The identity is read once per stream: the header at the end shows the same.
    identity_ = services_.identity ? services_.identity() : IQStreamFileIdentity {};
    MakeFileTimestamp();
    MakeFileNames();

    const std::filesystem::path dataName = DataFileName(), headerName = HeaderFileName();
    auto open = [](const std::filesystem::path& p) -> std::FILE* {
        // Mode wb empties an existing file of the same name.
        std::FILE* f = std::fopen(p.c_str(), "wb");
        // Unbuffered: every write's count is what reached the file.
        if (f != nullptr)
            std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    };
    dataFile_ = open(dataName);
    if (dataFile_ == nullptr) {
        KVX_LOG(LOG_ERROR, "IQStreamConsumer::OpenOutputFiles() - cannot open %s: %s", dataName.c_str(),
                std::strerror(errno));
        return FailedStart(errorIQStreamFileOpenFailed);
    }
    if (split_) {
        headerFile_ = open(headerName);
        if (headerFile_ == nullptr) {
            KVX_LOG(LOG_ERROR, "IQStreamConsumer::OpenOutputFiles() - cannot open %s: %s", headerName.c_str(),
                    std::strerror(errno));
            // Closing the data file here leaves no stream open after a failed start, though the
            // empty data file stays on disk.
            std::fclose(dataFile_);
            dataFile_ = nullptr;
            return FailedStart(errorIQStreamFileOpenFailed);
        }
    } else {
        // Both pointers then name one stream, which is why CloseStreams compares them before
        // closing.
        headerFile_ = dataFile_;
    }
    headerBytes_ = 0;
    if (midas_) {
        const IQStreamFileIdentity& id = identity_;
        const MidasHeader::DataFormat format =
            isFloatType(setup.dataType) ? MidasHeader::CF : (setup.dataType == 1 ? MidasHeader::CL : MidasHeader::CI);
        midas_header_.SetDataConfig(format, split_);
        midas_header_.SetSampleInfo(setup.sampleRate, setup.acqBandwidth);
        midas_header_.SetDeviceVersionInfo(id.nomenclature.c_str(), id.serial.c_str(), id.hardware.c_str());
        midas_header_.SetSwFwVersionInfo(id.api.c_str(), id.firmware.c_str(), id.fpga.c_str());
        midas_header_.SetRefLevel(id.referenceLevel);
        midas_header_.SetCtrFrequency(id.centerFrequency);
        midas_header_.SetCtrFrequencyAtIf(0.0);
        if (!midas_header_.Initialize(headerFile_, dataFile_)) {
            KVX_LOG(LOG_ERROR, "IQStreamConsumer::OpenOutputFiles() - the Midas header could not be written");
            // A header that cannot be written does not fail the start. The stream is marked
            // complete, so Write drops every block, and Open still returns 0.
            FinishOnFailure("Midas header");
        }
        return 0;
    }
    if (split_)
        return 0;  // the header file is written at the end
    // This first header holds zero counts and a provisional time. Its main work is to take up the
    // room ahead of the samples, which Close fills with the final text.
    const std::string header = BuildFileHeader();
    if (std::fwrite(header.data(), 1, header.size(), headerFile_) != header.size()) {
        KVX_LOG(LOG_ERROR, "IQStreamConsumer::OpenOutputFiles() - writing the header failed: %s", std::strerror(errno));
        FinishOnFailure("header");
    }
    // Close compares against this length before it writes over the start of the file.
    headerBytes_ = header.size();
    return 0;
}

// No stream runs and no file is open: nothing is being written, and nothing will be, so a
// client waiting for the file's end sees it ended.
int IQStreamFiles::FailedStart(int status)
{
    active_ = false;
    writing_ = false;
    complete_ = true;
    return status;
}

// Gathers the header fields for both the provisional and the final header. The stream's fixed
// values are read without a lock; those that Write updates are copied under infoMutex_.
IQFileHeaderValues IQStreamFiles::HeaderValues()
{
    IQFileHeaderValues v;
    v.id = identity_;
    v.fileDateText = fileDateText_;
    v.fileMilliseconds = fileMilliseconds_;
    v.sampleRate = setup_.sampleRate;
    v.acqBandwidth = setup_.acqBandwidth;
    v.dataScale = setup_.dataScale;
    v.dataType = setup_.dataType;
    std::lock_guard lock(infoMutex_);
    v.samplesWritten = samplesWritten_;
    // A timestamp of 0 still counts as real once samples exist. Before the first sample the
    // reference time stands in for the record time; that service is called with infoMutex_ held,
    // unlike timeFromTimestamp in Write.
    if (sample0Timestamp_ != 0 || samplesWritten_ != 0) {
        v.recordSeconds = sample0Seconds_;
        v.recordNanoseconds = sample0Nanoseconds_;
    } else if (services_.referenceTime) {
        services_.referenceTime(&v.recordSeconds, &v.recordNanoseconds);
    }
    v.triggerIndex = triggerIndex_;
    if (triggerTimestamp_ != 0) {
        v.triggerSeconds = triggerSeconds_;
        v.triggerNanoseconds = triggerNanoseconds_;
    } else {
        // Without a trigger its time equals the record time, which makes the trigger position in
        // the header exactly 0.
        v.triggerSeconds = v.recordSeconds;
        v.triggerNanoseconds = v.recordNanoseconds;
    }
    v.acqStatus = acqStatus_;
    return v;
}

// Returns the text for SIQ and WIQ. For Midas it adds keywords to midas_header_ and returns an
// empty string. Open leaves before this call for Midas, so the keywords are added once per stream,
// just before Finalize in Close.
std::string IQStreamFiles::BuildFileHeader()
{
    const IQFileHeaderValues v = HeaderValues();
    if (midas_) {
        const double position = static_cast<double>(v.triggerSeconds - v.recordSeconds) +
            (static_cast<double>(v.triggerNanoseconds) - static_cast<double>(v.recordNanoseconds)) * 1e-9;
        const auto index = static_cast<std::int32_t>(clampedIndex(v.triggerIndex));
        // The keyword is a signed 32-bit field, so the status keeps its bits but shows as negative
        // when the top bit is set.
        const auto status = static_cast<std::int32_t>(v.acqStatus);
        midas_header_.AddUserExtendedHeaderKeyword_KvxStdInfo(v.dataScale, static_cast<std::int64_t>(v.samplesWritten));
        midas_header_.AddUserExtendedHeaderKeyword("KVX_TRIG_OFFSET", 'D', &position,
                                                   static_cast<MidasHeader::UnitCode>(2), 1);
        midas_header_.AddUserExtendedHeaderKeyword("KVX_TRIG_INDEX", 'L', &index, MidasHeader::UNITS_NONE, 1);
        midas_header_.AddUserExtendedHeaderKeyword("KVX_ACQ_STATUS", 'L', &status, MidasHeader::UNITS_NONE, 1);
        return {};
    }
    return wiq_ ? BuildWiqHeader(v) : BuildSiqHeader(v);
}

// Arms the dropping of the first block and tells the client that writing begins. The callback runs
// on the calling thread, and its pointer is loaded once, so a change to null between test and call
// does no harm.
void IQStreamFiles::BeginWriting()
{
    skip_ = firstBlockSkip_.load();
    if (auto* cb = callback_.load())
        cb(true);
}

void IQStreamFiles::EndWriting()
{
    if (auto* cb = callback_.load())
        cb(false);
}

// Ends writing by marking the stream complete. The files stay open, so Close can still put in a
// header that counts the samples that did get written.
void IQStreamFiles::FinishOnFailure(const char* what)
{
    KVX_LOG(LOG_ERROR, "IQStreamConsumer::FileOut - writing the %s failed (%s); writing ends", what,
            std::strerror(errno));
    complete_ = true;
}

// Converts `count` complex samples, read as 2 * count interleaved floats, to the type of the file.
// No scale factor is applied, just rounding to nearest; float types are copied.
void IQStreamFiles::ToFileFormat(void* out, const Numa::Cplx32* in, std::int32_t count) const
{
    if (count <= 0)
        return;
    const auto values = 2 * static_cast<std::size_t>(count);
    const auto* from = reinterpret_cast<const float*>(in);
    if (setup_.dataType == 1)
        Numa::TargetLib::ConvertToInt32(static_cast<std::int32_t*>(out), from, values, Numa::RoundingMode::Nearest);
    else if (setup_.dataType == 2)
        Numa::TargetLib::ConvertToInt16(static_cast<std::int16_t*>(out), from, values, Numa::RoundingMode::Nearest);
    else
        std::memcpy(out, in, values * sizeof(float));
}

namespace {

template <typename T> bool anyAtLimit(const T* v, std::size_t n)
{
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    bool at = false;
    for (std::size_t k = 0; k < n; ++k)
        at |= v[k] == lo || v[k] == hi;
    return at;
}

}  // namespace

bool IQStreamFiles::AnyAtFullScale(const void* data, std::int32_t count) const
{
    if (count <= 0)
        return false;
    const auto values = 2 * static_cast<std::size_t>(count);
    if (setup_.dataType == 1)
        return anyAtLimit(static_cast<const std::int32_t*>(data), values);
    if (setup_.dataType == 2)
        return anyAtLimit(static_cast<const std::int16_t*>(data), values);
    return false;
}

// Writes the first `n` samples of the block and reports in `written` how many whole ones reached
// the file, also on failure. A block with disposableSamples may have them overwritten by the
// conversion, so the caller cannot count on their old content afterwards.
bool IQStreamFiles::WriteSamples(const Block& block, std::int32_t n, std::int32_t* written)
{
    const Numa::Cplx32* in = block.disposableSamples != nullptr ? block.disposableSamples : block.samples;
    const void* bytes = in;
    if (!block.inFileFormat && setup_.dataType != 0) {
        // int32 takes the bytes of float, so a block we may overwrite is converted where it
        // lies; int16, and a block we may not touch, go through the writer's own buffer.
        void* out = setup_.dataType == 1 ? block.disposableSamples : nullptr;
        if (out == nullptr) {
            const auto values = 2 * static_cast<std::size_t>(n);
            // The buffer only grows, so blocks of a steady size cause no further allocation.
            if (convertBuffer_.GetSize() < values)
                convertBuffer_.Resize(values);
            out = convertBuffer_.GetPtr();
        }
        ToFileFormat(out, in, n);
        bytes = out;
    }
    const std::size_t want = static_cast<std::size_t>(n) * static_cast<std::size_t>(bytesPerSample_);
    const std::size_t got = std::fwrite(bytes, 1, want, dataFile_);
    *written = static_cast<std::int32_t>(got / static_cast<std::size_t>(bytesPerSample_));
    if (got == want)
        return true;
    // Keep whole samples only, so the file and the headers agree.
    const int err = errno;
    const long end = std::ftell(dataFile_);
    // With 8 bytes per sample and 83 bytes written, 10 samples are whole and 83 % 8 = 3 bytes are
    // cut off. The position is exact because the stream is unbuffered.
    const long whole = end - static_cast<long>(got % static_cast<std::size_t>(bytesPerSample_));
    if (end >= 0 && whole != end && ::ftruncate(::fileno(dataFile_), whole) == 0)
        std::fseek(dataFile_, whole, SEEK_SET);
    errno = err;
    return false;
}

// Handles one block in order: drop it if skipping, look for the trigger, cut it to the limit,
// write it, then update the figures. The result tells the caller whether to go on.
IQStreamFiles::BlockResult IQStreamFiles::Write(const Block& block)
{
    // Drops one block, before the trigger test, so a trigger inside it does not start the file.
    if (skip_) {
        skip_ = false;
        return BlockResult::kDropped;
    }
    // The first trigger starts the file at the beginning of its block. The trigger's index in the
    // block is therefore also its index in the file.
    if (!writing_.load() && block.firstTrigger >= 0) {
        // The index counts decimated samples, so it is scaled up to timestamp counts: index 10
        // with decimation 4 lies 40 counts after the block's timestamp.
        const std::uint64_t ts =
            static_cast<std::uint64_t>(std::llround(block.firstTrigger * setup_.decimation)) + block.timeStamp;
        std::int64_t s = 0;
        std::uint64_t ns = 0;
        if (services_.timeFromTimestamp)
            services_.timeFromTimestamp(ts, &s, &ns);
        {
            std::lock_guard lock(infoMutex_);
            triggerIndex_ = static_cast<std::uint64_t>(block.firstTrigger);
            triggerTimestamp_ = ts;
            triggerSeconds_ = s;
            triggerNanoseconds_ = ns;
        }
        writing_ = true;
    }
    if (complete_.load() || !writing_.load() || dataFile_ == nullptr || block.count <= 0)
        return BlockResult::kDropped;
    std::uint64_t n = static_cast<std::uint64_t>(block.count);
    std::uint64_t already = 0;
    {
        std::lock_guard lock(infoMutex_);
        already = samplesWritten_;
    }
    // Only the part up to the limit is written: with a limit of 1000 and 900 samples in the file,
    // a block of 256 gives 100.
    if (sampleLimit_ != 0 && already + n > sampleLimit_)
        n = sampleLimit_ > already ? sampleLimit_ - already : 0;
    std::int32_t written = 0;
    const bool ok = n == 0 || WriteSamples(block, static_cast<std::int32_t>(n), &written);
    // The time of the file's first sample is taken once, and only after something was really
    // written, so a failed first write leaves no record time behind.
    if (written > 0 && already == 0) {
        std::int64_t s = 0;
        std::uint64_t ns = 0;
        if (services_.timeFromTimestamp)
            services_.timeFromTimestamp(block.timeStamp, &s, &ns);
        std::lock_guard lock(infoMutex_);
        sample0Timestamp_ = block.timeStamp;
        sample0Seconds_ = s;
        sample0Nanoseconds_ = ns;
    }
    std::uint64_t total = 0;
    {
        std::lock_guard lock(infoMutex_);
        // Added before the failure check below, so samples saved by a partial write are counted in
        // the header.
        samplesWritten_ += static_cast<std::uint64_t>(written);
        total = samplesWritten_;
    }
    if (block.overrange && overrangeBlocks_.load() < kMaxOverrangeBlocks)
        overrangeBlocks_.fetch_add(1);
    if (!ok) {
        FinishOnFailure("samples");
        return BlockResult::kWriteFailed;
    }
    if (sampleLimit_ != 0 && total >= sampleLimit_) {
        complete_ = true;
        return BlockResult::kLimitReached;
    }
    return BlockResult::kWritten;
}

// The latest status replaces the one before. It must be set before Close to appear in the final
// header.
void IQStreamFiles::SetLastAcqStatus(std::uint32_t status)
{
    std::lock_guard lock(infoMutex_);
    acqStatus_ = status;
}

// Completes the header, closes the files and marks the stream as ended. A second call finds
// active_ false and leaves the header step out.
void IQStreamFiles::Close()
{
    if (active_ && headerFile_ != nullptr) {
        std::int64_t s = 0;
        std::uint64_t ns = 0;
        std::uint64_t samples = 0;
        {
            // The lock ends with this block because BuildFileHeader takes the same mutex again
            // through HeaderValues.
            std::lock_guard lock(infoMutex_);
            s = sample0Seconds_;
            ns = sample0Nanoseconds_;
            samples = samplesWritten_;
        }
        const std::string header = BuildFileHeader();
        if (midas_) {
            // Finalize gets the size of the sample data in bytes, not the number of samples,
            // together with the time of the first sample.
            if (!midas_header_.Finalize(samples * static_cast<std::uint64_t>(bytesPerSample_), s, ns))
                KVX_LOG(LOG_ERROR, "IQStreamConsumer::CloseOutputFiles() - the Midas header could not be completed");
        } else if (!header.empty()) {
            // Only a shared file needs the length check; a separate header file holds no samples
            // that could be overwritten.
            if (!split_ && header.size() != headerBytes_) {
                // Never over the samples: a header of another length stays unwritten.
                KVX_LOG(LOG_ERROR, "IQStreamConsumer::CloseOutputFiles() - final header of %zu bytes does not fit %zu",
                        header.size(), headerBytes_);
            } else if (std::fseek(headerFile_, 0, SEEK_SET) != 0 ||
                       std::fwrite(header.data(), 1, header.size(), headerFile_) != header.size()) {
                KVX_LOG(LOG_ERROR, "IQStreamConsumer::CloseOutputFiles() - writing the header failed: %s",
                        std::strerror(errno));
            }
        }
    }
    CloseStreams();
    active_ = false;
    writing_ = true;
    complete_ = true;
}

void IQStreamFiles::CloseStreams()
{
    // A shared stream must be closed once, so the header is closed here only if it is a file of
    // its own. Null pointers are skipped, and resetting both at the end makes a repeated call,
    // such as the destructor after Close, harmless.
    if (headerFile_ != nullptr && headerFile_ != dataFile_ && std::fclose(headerFile_) != 0)
        KVX_LOG(LOG_ERROR, "IQStreamConsumer::CloseOutputFiles() - closing the header file failed");
    if (dataFile_ != nullptr && std::fclose(dataFile_) != 0)
        KVX_LOG(LOG_ERROR, "IQStreamConsumer::CloseOutputFiles() - closing the data file failed");
    headerFile_ = dataFile_ = nullptr;
}

}  // namespace KVX_API
