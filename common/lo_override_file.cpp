/*
 * Turns the text of the LO override file into a list of lines and answers driver queries from it.
 * Reload polls the file and, when it changed, parses it line by line; a line that fails a check is
 * logged and dropped without affecting the others. Synthesizer queries go through a backward
 * search by mode, device, name and frequency, while centre-frequency queries scan their own kind
 * of line by range. In both cases the line that stands later in the file wins, so file order
 * matters. Field overrides also need the chip's fields registered beforehand.
 */
#include "common/lo_override_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/override_text.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

using namespace override_text;

// The six columns of a line, read as "%s %s %le %le %s %le" reads them, every word bounded.
struct Columns {
    // These are views that own no characters, so the text that was scanned must outlive the
    // Columns object.
    std::string_view mode, relation, name;
    double c3 = 0, c4 = 0, c6 = 0;
};

// Number of columns read before the first that failed, -1 for a line without any; 6 when
// every column was read.
int scanColumns(std::string_view line, Columns& c)
{
    Scanner in(line);
    if (in.atEnd())
        return -1;
    bool tooLong = false;
    if (!in.word(c.mode, tooLong))
        return 0;
    if (!in.word(c.relation, tooLong))
        return 1;
    if (!in.real(c.c3))
        return 2;
    if (!in.real(c.c4))
        return 3;
    if (!in.word(c.name, tooLong))
        return 4;
    if (!in.real(c.c6))
        return 5;
    return 6;
}

// The integer part of (x + 0.5) when it lies in [lo, hi].
bool roundedIn(double x, double lo, double hi, double& out)
{
    // With x = 2594.4 the sum is 2594.9 and the result 2594; with 2594.5 it is 2595.
    const double t = std::trunc(x + 0.5);
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // too. For lo = 0, -0.5 gives 0 and passes, while -0.6 gives -0.1 and is refused. The range
    // check keeps the later casts to integer types defined.
    if (!(x + 0.5 >= lo && t <= hi))
        return false;
    out = t;
    return true;
}

// The line as it is read: at most kMaxLineChars characters, up to a NUL or a line end.
std::string_view lineOf(const char* text)
{
    std::size_t n = 0;
    // The length is tested before text[n] is read, so nothing beyond the limit is touched.
    while (n < OverrideLOSettingsFile::kMaxLineChars && text[n] != '\0' && text[n] != '\n')
        ++n;
    return std::string_view(text, n);
}

void copyName(char (&dst)[80], std::string_view src)
{
    // Keeps at most 79 characters, which leaves room for the terminating NUL that comparing and
    // logging the name rely on.
    const std::size_t n = std::min(src.size(), sizeof dst - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

OverrideLOSettingsFile::OverrideLOSettingsFile() = default;

OverrideLOSettingsFile::OverrideLOSettingsFile(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path OverrideLOSettingsFile::FilePath() const
{
    return file_.empty() ? kvx::platform::nightjarDir() / kFileName : file_;
}

bool OverrideLOSettingsFile::Reload()
{
    // While disabled the file is not even polled, and lines loaded earlier stay. The queries do
    // not test enabled_ themselves.
    if (!enabled_)
        return false;
    const std::filesystem::path path = FilePath();
    switch (watch_.Poll(path, kMaxFileBytes)) {
    case override_text::WatchedFile::Gone:
        // A file that has disappeared takes its overrides with it. The result is still false,
        // since no lines were rebuilt.
        if (loaded_) {
            loaded_ = false;
            lines_.clear();
        }
        return false;
    // Unlike a missing file, an unreadable one leaves the lines of the last successful load in
    // force.
    case override_text::WatchedFile::Unreadable:
        KVX_LOG(LOG_ERROR, "OverrideLOSettingsFile::Reload() cannot read '%s'", path.string().c_str());
        return false;
    case override_text::WatchedFile::Unchanged:
        return false;
    case override_text::WatchedFile::Changed:
        break;
    }
    loaded_ = true;
    // Line indices handed out before this point no longer refer to the same lines.
    lines_.clear();
    override_text::forEachLine(watch_.Bytes(), kMaxLineChars, [this](std::string_view line) {
        // Comments are recognised by '#' in the first column only, and just here;
        // ProcessConfigFileCmd would treat such a text as an ordinary line.
        if (line.empty() || line[0] == '#')
            return;
        // The view need not end in a NUL, which the parser's C string argument requires, so the
        // line is copied.
        const std::string text(line);
        ProcessConfigFileCmd(text.c_str());
    });
    return true;
}

void OverrideLOSettingsFile::ProcessConfigFileCmd(const char* text)
{
    if (text == nullptr)
        return;
    std::string_view line = lineOf(text);
    // Log the line without its carriage return.
    std::string shown(line);
    if (!shown.empty() && shown.back() == '\r')
        shown.pop_back();

    Columns c;
    int count = scanColumns(line, c);
    OverrideLine out;
    double device = 0, value = 0;
    // In a cf line columns 4 and 6 are a frequency bound and an offset, which may have fractions,
    // so just the other modes need the integer checks. A refused device number is reported as 3
    // columns found and a refused value as 5, the number of columns good before it.
    if (count == 6) {
        // A value the line's integer members cannot hold drops the line as a short one would.
        const bool cfLine = equalNoCase(c.mode, "cf");
        if (!cfLine &&
            !roundedIn(c.c4, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                       device))
            count = 3;
        else if (!cfLine && !roundedIn(c.c6, 0.0, 4294967295.0, value))
            count = 5;
    }
    if (count != 6) {
        KVX_LOG(LOG_ERROR, "OverrideLOSettingsFile::ProcessConfigFileCmd() 6 columns expected, %d found.  Line: '%s'",
                count, shown.c_str());
        return;
    }

    bool keep = true;
    // "sa" is a second spelling of "zq"; after this the two cannot be told apart.
    if (equalNoCase(c.mode, "zq") || equalNoCase(c.mode, "sa")) {
        out.mode = kZQ;
    } else if (equalNoCase(c.mode, "tg")) {
        out.mode = kTG;
    } else if (equalNoCase(c.mode, "cf")) {
        out.mode = kCF;
    } else {
        const std::string mode(c.mode);
        KVX_LOG(LOG_ERROR,
                "OverrideLOSettingsFile::ProcessConfigFileCmd unexpected mode '%s', expected ZQ, TG, or CF, Line: '%s'",
                mode.c_str(), shown.c_str());
        // The drop is delayed until the relation has been checked, so a line with both columns
        // wrong gets both messages.
        keep = false;
    }

    // The first character decides, so ">=" is taken as '>'. A cf line needs a valid relation as
    // well, although its lookup does not use it.
    switch (c.relation[0]) {
    case '=':
        out.relation = kEqual;
        break;
    case '>':
        out.relation = kGreater;
        break;
    case '<':
        out.relation = kLess;
        break;
    default: {
        const std::string relation(c.relation);
        KVX_LOG(LOG_ERROR,
                "OverrideLOSettingsFile::ProcessConfigFileCmd unexpected relational operator: '%s', Line: '%s'",
                relation.c_str(), shown.c_str());
        return;
    }
    }
    if (!keep)
        return;

    copyName(out.name, c.name);
    // The same columns mean different things per mode. "cf = 1000 2000 OffsetLO1 1.5" stores the
    // range 1e9 to 2e9 Hz and an offset of 1.5e6 Hz; "zq > 3000 2594 RCounter 2" stores 3000 MHz,
    // device 2594 and value 2.
    if (out.mode == kCF) {
        out.cfLowHz = c.c3 * 1e6;
        out.cfHighHz = c.c4 * 1e6;
        out.cfOffsetHz = c.c6 * 1e6;
    } else {
        out.loFreqMHz = c.c3;
        out.device = static_cast<std::int32_t>(device);
        out.value = static_cast<std::uint32_t>(value);
    }
    // Appending keeps the file order on which the rule that the later line wins depends.
    lines_.push_back(out);

    static const char* const kRelationText[] = {"==", ">", "<"};
    if (out.mode == kCF)
        KVX_LOG(LOG_ALL_BUT_ERROR, "Loading CF override line %d  %10.6f MHz < CF <= %10.6f MHz --> %s by %1.1f MHz",
                static_cast<int>(lines_.size()), out.cfLowHz / 1e6, out.cfHighHz / 1e6, out.name, out.cfOffsetHz / 1e6);
    else
        KVX_LOG(LOG_ALL_BUT_ERROR, "Loading LO override line %d for %s, device %d, %s %1.6f MHz, %s = %u",
                static_cast<int>(lines_.size()), ModeText(out.mode), out.device, kRelationText[out.relation],
                out.loFreqMHz, out.name, out.value);
}

void OverrideLOSettingsFile::AddFieldRegistration(const FieldRegistration& registration)
{
    // Works on a copy so that the last byte of the name can be forced to NUL; a name filling the
    // whole array would otherwise run on when compared.
    FieldRegistration r = registration;
    r.name[sizeof r.name - 1] = '\0';
    fields_.push_back(r);
}

bool OverrideLOSettingsFile::MatchLine(std::int32_t mode, std::int32_t lineIndex, std::int32_t device,
                                       double freqMHz) const
{
    // An index that is negative or past the end simply does not match, so callers may pass the -1
    // of a failed search.
    if (lineIndex < 0 || static_cast<std::size_t>(lineIndex) >= lines_.size())
        return false;
    const OverrideLine& l = lines_[static_cast<std::size_t>(lineIndex)];
    if (l.mode != mode || l.device != device)
        return false;
    // Both inequalities are strict: a '>' line at 3000 does not hold at 3000 itself. An '=' line
    // at 3000 holds at 3000.0005 but not at 3000.002.
    switch (l.relation) {
    case kEqual:
        return std::fabs(freqMHz - l.loFreqMHz) < kEqualToleranceMHz;
    case kGreater:
        return freqMHz > l.loFreqMHz;
    case kLess:
        return l.loFreqMHz > freqMHz;
    }
    return false;
}

std::int32_t OverrideLOSettingsFile::FindOverride(std::int32_t mode, const char* name, std::int32_t device,
                                                  double freqMHz) const
{
    if (name == nullptr)
        return -1;
    // Counts down with an unsigned index: three lines are visited as 2, 1, 0, and an empty list
    // ends at once.
    for (std::size_t i = lines_.size(); i-- > 0;)
        if (equalNoCase(lines_[i].name, name) && MatchLine(mode, static_cast<std::int32_t>(i), device, freqMHz))
            return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t OverrideLOSettingsFile::FindField(std::int32_t lineIndex, std::int32_t device) const
{
    if (lineIndex < 0 || static_cast<std::size_t>(lineIndex) >= lines_.size())
        return -1;
    const OverrideLine& l = lines_[static_cast<std::size_t>(lineIndex)];
    // Here the first registration wins, unlike the search over lines. Widening the unsigned device
    // number keeps a negative device from matching a large one.
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (static_cast<std::int64_t>(fields_[i].device) == device && equalNoCase(fields_[i].name, l.name))
            return static_cast<std::int32_t>(i);
    return -1;
}

bool OverrideLOSettingsFile::ApplyFieldOverride(std::int32_t mode, std::int32_t lineIndex, std::int32_t device,
                                                double freqMHz, std::uint8_t* fieldIndex, std::uint32_t* value) const
{
    // The index is checked again against mode, device and frequency, so a line found for one
    // frequency is not applied at another where it does not hold.
    if (!MatchLine(mode, lineIndex, device, freqMHz))
        return false;
    const std::int32_t f = FindField(lineIndex, device);
    if (f < 0)
        return false;
    const OverrideLine& l = lines_[static_cast<std::size_t>(lineIndex)];
    const FieldRegistration& r = fields_[static_cast<std::size_t>(f)];
    // Hands out the place in the chip's own field table, not f, which is the position in the list
    // shared by all registered devices.
    if (fieldIndex)
        *fieldIndex = r.fieldIndex;
    if (value)
        *value = l.value;
    KVX_LOG(LOG_ALL_BUT_ERROR,
            "Applying LO override: mode %s, line %d, device %d, lo %1.6f MHz, %s = %d (0x%x) (reg=%d,bit=%d,len=%d)",
            ModeText(mode), lineIndex, device, freqMHz, l.name, static_cast<int>(l.value), l.value,
            static_cast<int>(r.reg), static_cast<int>(r.start), static_cast<int>(r.width));
    return true;
}

// Needs no field registration, so names that are not register fields work too. Here value must not
// be null; the public getters pass a local and test their own pointers.
bool OverrideLOSettingsFile::lookup(const char* name, std::int32_t mode, std::int32_t device, double freqMHz,
                                    std::uint32_t* value) const
{
    const std::int32_t i = FindOverride(mode, name, device, freqMHz);
    if (i < 0)
        return false;
    *value = lines_[static_cast<std::size_t>(i)].value;
    return true;
}

bool OverrideLOSettingsFile::GetPFDOverride(std::int32_t mode, std::int32_t device, double freqMHz,
                                            std::uint32_t* refDivider, std::uint32_t* rCounter) const
{
    std::uint32_t divider = 0, counter = 0;
    // Both values must be found, though they may come from different lines. The outputs are
    // written after that, so a lone RCounter line changes nothing.
    if (!lookup("RDivByTwo", mode, device, freqMHz, &divider) || !lookup("RCounter", mode, device, freqMHz, &counter))
        return false;
    if (refDivider)
        *refDivider = divider;
    if (rCounter)
        *rCounter = counter;
    KVX_LOG(LOG_ALL_BUT_ERROR, "LO override PFD: mode %s, device %d, freq %1.6lf MHz, refDivider %d, rCounter %d",
            ModeText(mode), device, freqMHz, static_cast<int>(divider), static_cast<int>(counter));
    return true;
}

bool OverrideLOSettingsFile::GetRefFrequencyOverride(std::int32_t mode, std::int32_t device, double freqMHz,
                                                     double* refFreq) const
{
    std::uint32_t v = 0;
    if (!lookup("RefFrequency", mode, device, freqMHz, &v))
        return false;
    // The line's value is in whole Hz, so a 100 MHz reference is written as 100000000; the
    // frequency used for matching is in MHz.
    if (refFreq)
        *refFreq = static_cast<double>(v);
    KVX_LOG(LOG_ALL_BUT_ERROR,
            "LO override reference frequency: mode %s, device %d, freq %1.6lf MHz, RefFreq %1.6lf MHz", ModeText(mode),
            device, freqMHz, static_cast<double>(v) * 1e-6);
    return true;
}

bool OverrideLOSettingsFile::GetPFDOverrideCF(double cfMHz, std::uint32_t* pfdId) const
{
    std::uint32_t v = 0;
    // The mode and device are fixed, so the line must say "zq" or "sa" and 2594, and its frequency
    // column is compared with the centre frequency.
    if (!lookup("PFDOverrideCF", kZQ, 2594, cfMHz, &v))
        return false;
    if (pfdId)
        *pfdId = v;
    KVX_LOG(LOG_ALL_BUT_ERROR, "LO override PFD for CF: mode %s, device %d, freq %1.6lf MHz, PFD Unique ID %d",
            ModeText(kZQ), 2594, cfMHz, static_cast<int>(v));
    return true;
}

bool OverrideLOSettingsFile::GetPFDOverrideLO1(double vcoMHz, std::uint32_t* pfdId) const
{
    std::uint32_t v = 0;
    // Same fixed mode and device as the centre-frequency form, but matched against vcoMHz under a
    // separate name, so the two kinds of line do not interfere.
    if (!lookup("PFDOverrideLO1", kZQ, 2594, vcoMHz, &v))
        return false;
    if (pfdId)
        *pfdId = v;
    KVX_LOG(LOG_ALL_BUT_ERROR, "LO override PFD for LO1: mode %s, device %d, freq %1.6lf MHz, PFD Unique ID %d",
            ModeText(kZQ), 2594, vcoMHz, static_cast<int>(v));
    return true;
}

bool OverrideLOSettingsFile::GetValueOverride(const char* name, std::int32_t mode, std::int32_t device, double freqMHz,
                                              std::uint32_t* value) const
{
    std::uint32_t v = 0;
    // A null name finds nothing and returns here, so the log call below does not see it.
    if (!lookup(name, mode, device, freqMHz, &v))
        return false;
    if (value)
        *value = v;
    KVX_LOG(LOG_ALL_BUT_ERROR, "Applying LO override %s: mode %s, device %d, freq %1.6lf MHz, value: %d", name,
            ModeText(mode), device, freqMHz, static_cast<int>(v));
    return true;
}

bool OverrideLOSettingsFile::GetValueOverride(const char* name, std::int32_t mode, std::int32_t device, double freqMHz,
                                              std::uint16_t* value) const
{
    std::uint32_t v = 0;
    if (!lookup(name, mode, device, freqMHz, &v))
        return false;
    if (value)
        *value = static_cast<std::uint16_t>(v);
    KVX_LOG(LOG_ALL_BUT_ERROR, "Applying LO override %s: mode %s, device %d, freq %1.6lf MHz, value: %d", name,
            ModeText(mode), device, freqMHz, static_cast<int>(v & 0xFFFF));
    return true;
}

}  // namespace KVX_API

namespace KVX_API {

bool OverrideLOSettingsFile::cfOffset(const char* name, double cfHz, double* offsetHz) const
{
    const OverrideLine* hit = nullptr;
    // Scans forward and overwrites the hit, so a later line wins whether it has the specific name
    // or "OffsetLOs". With ranges 1000 to 2000 and 2000 to 3000 MHz, exactly 2000 MHz belongs to
    // the first alone.
    for (const OverrideLine& l : lines_)
        if (l.mode == kCF &&
            (override_text::equalNoCase(l.name, name) || override_text::equalNoCase(l.name, "OffsetLOs")) &&
            l.cfLowHz < cfHz && cfHz <= l.cfHighHz)
            hit = &l;
    if (hit == nullptr)
        return false;
    *offsetHz = hit->cfOffsetHz;
    return true;
}

bool OverrideLOSettingsFile::GetLO1OffsetCF(double cfHz, double* offsetHz) const
{
    // offsetHz must point to a variable, as it is written and logged without a null test; it stays
    // untouched when no line matches.
    if (!cfOffset("OffsetLO1", cfHz, offsetHz))
        return false;
    KVX_LOG(LOG_ALL_BUT_ERROR, "Applying CF override %1.6f MHz --> Offset LO1 by %1.1f MHz", cfHz / 1e6,
            *offsetHz / 1e6);
    return true;
}

bool OverrideLOSettingsFile::GetLO2OffsetCF(double cfHz, double* offsetHz) const
{
    // An "OffsetLOs" line answers this query as well as the LO1 one, so a single line can shift
    // both oscillators equally.
    if (!cfOffset("OffsetLO2", cfHz, offsetHz))
        return false;
    KVX_LOG(LOG_ALL_BUT_ERROR, "Applying CF override %1.6f MHz --> Offset LO2 by %1.1f MHz", cfHz / 1e6,
            *offsetHz / 1e6);
    return true;
}

}  // namespace KVX_API
