/*
 * Turns a keyword text file into hardware overrides and writes back a dump of what is in effect.
 * Update drives it: it reads the file, cuts it into lines with LineReader and hands them to
 * ParseLine, which fills a private copy of the record and also calls the RF control and the cHW. A
 * table keyword passes the same reader on, so the rows are consumed before the main loop
 * continues. The copy is published under recordMutex_ only if the generation has not moved
 * meanwhile; updateMutex_ keeps the file state to one caller.
 */
#include "api/config/ConfigFile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "common/rfcontrol_base.hpp"

namespace KVX_API {

namespace {

constexpr const char* kFileStem = "c:\\temp\\qm_hwConfig";
constexpr const char* kDumpStem = "c:\\temp\\dump_qm_hwConfig";

// fetch_add in the constructor hands out the value before the increment: 0, 1, 2 and so on.
// Nothing counts down, so a number is not used again after its object is gone.
std::atomic<std::uint32_t> gInstances {0};

std::filesystem::path numberedPath(const char* stem, std::uint32_t n)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_%u.txt", stem, static_cast<unsigned>(n));
    return kvx::platform::mapFixedPath(name);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isBlank(std::string_view line)
{
    for (char c : line)
        if (!isSpace(c))
            return false;
    return true;
}

// The first `max` whitespace-separated tokens of a line.
template <std::size_t N> std::size_t tokens(std::string_view line, std::array<std::string_view, N>& out)
{
    std::size_t n = 0, i = 0;
    while (n < N) {
        while (i < line.size() && isSpace(line[i]))
            ++i;
        if (i >= line.size())
            break;
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        // The views point into the line and copy nothing. Entries past the returned count stay as
        // the caller made them, so ParseLine sees a missing value as an empty second token.
        out[n++] = line.substr(start, i - start);
    }
    return n;
}

// A leading '+' as the C scanners take it; a sign after it is refused.
bool dropPlus(std::string_view& t)
{
    // from_chars takes no leading '+', so it is removed here: "+5" becomes "5". "+-5" has to be
    // refused, or the rest would pass as -5.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '+' || t.front() == '-'))
            return false;
    }
    return !t.empty();
}

// A whole token as a finite number (decimal or exponent form).
std::optional<double> toDouble(std::string_view t)
{
    if (!dropPlus(t))
        return std::nullopt;
    double v = 0.0;
    // The end test refuses a number with a tail such as "12dB", and isfinite refuses "inf" and
    // "nan", which from_chars accepts.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<std::int32_t> toInt(std::string_view t)
{
    if (!dropPlus(t))
        return std::nullopt;
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return v;
}

// A value used as an integer: truncated toward zero; none outside the 32-bit range.
std::optional<std::int32_t> truncated(double v)
{
    // Converting a double outside the target range is undefined, so the range is tested first.
    // Truncating before the test lets 2147483647.9 through as 2147483647.
    const double t = std::trunc(v);
    if (t < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        t > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(t);
}

// A value used as a flag: true only when its integer part is exactly 1.
bool flag(double v) { return std::trunc(v) == 1.0; }

void appendE(std::string& s, double v)
{
    // The form of "%le", independent of the process locale.
    char buf[64];
    // Gives 10 as 1.000000e+01. A finite value needs at most 14 characters, so the buffer cannot
    // run out and the error code needs no test. No terminator is written, hence the explicit end.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 6);
    s.append(buf, r.ptr);
}

void appendD(std::string& s, std::int64_t v) { s += std::to_string(v); }

}  // namespace

// A forward-only cursor over text it does not own; the text must stay unchanged while it is in
// use. The main loop and the table readers share one reader by reference, so each goes on where
// the other stopped.
class ConfigFile::LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // The next line without its end (LF, and a CR before it); false at the end.
    bool next(std::string_view& line)
    {
        if (pos_ >= text_.size())
            return false;
        const std::size_t end = text_.find('\n', pos_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(pos_, stop - pos_);
        // For "A\r\nB" the first call gives "A" and moves to index 3, the second gives "B" and
        // moves to the end. A final line feed yields no extra empty line.
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

namespace {

// Rows up to an empty line (consumed) or the end. Over-long and malformed rows are
// skipped; rows past the limit are read and dropped, so they are never taken as keywords.
template <class Row, class Parse>
std::vector<Row> readTable(ConfigFile::LineReader& reader, std::size_t maxLine, std::size_t maxRows, Parse parse)
{
    std::vector<Row> rows;
    std::string_view line;
    while (reader.next(line)) {
        // A keyword placed right below the rows, with no empty line between, is taken as a row and
        // lost.
        if (isBlank(line))
            break;
        if (line.size() > maxLine || rows.size() >= maxRows)
            continue;
        Row row {};
        if (parse(line, row))
            rows.push_back(row);
    }
    return rows;
}

bool parseBandRow(std::string_view line, BandPlanEntry& row)
{
    std::array<std::string_view, 8> t;
    // Tokens after the eighth are ignored; fewer than eight refuse the row. A '#' line inside a
    // table is refused too, as its first token is no number.
    if (tokens(line, t) < t.size())
        return false;
    const auto start = toDouble(t[0]), stop = toDouble(t[1]);
    std::array<std::int32_t, 6> v {};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto n = toInt(t[i + 2]);
        if (!n)
            return false;
        v[i] = *n;
    }
    if (!start || !stop)
        return false;
    // Columns: LF path, filter band, first-IF path, LO1 high side, second-LO setting, swap IQ.
    row.StartFreq = *start;
    row.StopFreq = *stop;
    row.LFPath = v[0] != 0 ? 1 : 0;
    // The cast keeps the bits, so -1 is stored as 4294967295; DumpOverrides casts back and prints
    // -1 again.
    row.FilterBand = static_cast<std::uint32_t>(v[1]);
    row.FirstIFPath = static_cast<std::uint32_t>(v[2]);
    row.LO1HighSide = v[3] != 0 ? 1 : 0;
    row.SecondLOSetting = static_cast<std::uint32_t>(v[4]);
    row.SwapIQ = v[5] != 0 ? 1 : 0;
    return true;
}

bool parseRefLevelRow(std::string_view line, RefLevelTableEntry& row)
{
    std::array<std::string_view, 10> t;
    if (tokens(line, t) < t.size())
        return false;
    const auto band = toInt(t[1]);
    std::array<double, 9> d {};
    // The second column is the integer band; the other nine are packed without a gap, so token 2
    // lands in d[1] and token 9 in d[8].
    for (std::size_t i = 0, k = 0; i < t.size(); ++i) {
        if (i == 1)
            continue;
        const auto v = toDouble(t[i]);
        if (!v)
            return false;
        d[k++] = *v;
    }
    if (!band)
        return false;
    row.StartFreq = d[0];
    row.FilterBand = *band;
    row.IF1Freq = d[1];
    row.InputPathLoss = d[2];
    row.TwentyDbLoss = d[3];
    row.PreampGain = d[4];
    row.RFAttenError = d[5];
    row.MEAmpGain = d[6];
    row.IFPathLossDelta = d[7];
    row.IFGainError = d[8];
    return true;
}

}  // namespace

ConfigFile::ConfigFile(cHW* hw, RFControlBase* rf) : hw_(hw), rf_(rf), instance_(gInstances.fetch_add(1)) {}

ConfigFile::~ConfigFile() = default;

std::uint32_t ConfigFile::InstancesCreated() { return gInstances.load(); }

std::filesystem::path ConfigFile::FilePath() const { return numberedPath(kFileStem, instance_); }

std::filesystem::path ConfigFile::DumpPath() const { return numberedPath(kDumpStem, instance_); }

void ConfigFile::GetOverrides(HwConfigOverrides& out)
{
    std::lock_guard lock(recordMutex_);
    out = record_;
}

// Drops the flags only: a value such as RFAtten keeps its old content, so it means something only
// while its Set flag is true. Takes no lock; the caller holds recordMutex_ when it passes record_.
void ConfigFile::ClearFlags(HwConfigOverrides& r, bool active)
{
    r.Active = active;
    r.NoRead = false;
    r.Atten20dBSet = r.PreampSet = r.MEAmpSet = r.RFAttenSet = r.MFC10dBAttenSet = false;
    r.FilterBandSet = r.IFVGASet = r.LFVGASet = r.TotalPathGainSet = false;
    r.CalcADCPower = r.DumpSettings = false;
    r.RefLevelConfigSet = false;
    r.ApplyGainAlignSet = r.ApplyIFCRAlignSet = r.ApplyChanCorrCalibSet = r.ApplyGainNormSet = false;
    r.DumpGainNorm = false;
}

void ConfigFile::Reset(bool active)
{
    std::lock_guard lock(recordMutex_);
    ClearFlags(record_, active);
    // An Update under way compares this number before it publishes, so its result is dropped
    // rather than written over the reset.
    ++generation_;
}

void ConfigFile::SetEnable(bool enable)
{
    std::lock_guard lock(recordMutex_);
    enabled_ = enable;
    if (!enable) {
        ClearFlags(record_, false);
        // Switched on again later, the file is read afresh even when unchanged.
        ++generation_;
    }
}

bool ConfigFile::IsEnabled() const
{
    std::lock_guard lock(recordMutex_);
    return enabled_;
}

// True only when new content was parsed and published. An unchanged, unreadable or vanished file
// gives false, even when its vanishing has just cleared the overrides.
bool ConfigFile::Update()
{
    // The back-end refreshes on its tuning thread; a second caller meanwhile finds the
    // file being read and keeps the record as it is.
    std::unique_lock reading(updateMutex_, std::try_to_lock);
    if (!reading.owns_lock())
        return false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(recordMutex_);
        if (!enabled_)
            return false;
        generation = generation_;
    }
    // If a Reset has moved the counter from 0 to 1 since the last run, the kept content no longer
    // counts and equal bytes are parsed again.
    if (generation != seenGeneration_) {
        seenGeneration_ = generation;
        haveContent_ = false;
    }

    const std::filesystem::path path = FilePath();
    struct stat st {};
    // Only a path that does not exist counts as removal. Other errors fall through to the read,
    // whose failure leaves the overrides in force. lstat looks at the link itself, so a dangling
    // symlink is not a removal.
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        haveContent_ = false;
        content_.clear();
        HwConfigOverrides rec;
        bool wasActive = false;
        {
            std::lock_guard lock(recordMutex_);
            // Makes removal a one-time step: the first run clears Active and writes a dump, later
            // runs find it false. A changed generation means a reset came in between, and its
            // record is left alone.
            wasActive = record_.Active && generation_ == generation;
            if (wasActive)
                ClearFlags(record_, false);
            rec = record_;
        }
        if (wasActive)
            DumpOverrides(rec);
        return false;
    }

    // Never through a symlink, and non-blocking, so a FIFO in its place cannot hang the
    // tuning thread.
    kvx::platform::FileBytes file = kvx::platform::readRegularFile(path, kMaxFileBytes);
    if (file.result != kvx::platform::FileBytes::Read)
        return false;
    // Both must match: the same text saved again with a new time is applied again, and an edit
    // within one time stamp is still noticed.
    if (haveContent_ && file.mtime == contentTime_ && file.bytes == content_)
        return false;
    content_ = std::move(file.bytes);
    contentTime_ = file.mtime;
    haveContent_ = true;

    HwConfigOverrides rec;
    {
        std::lock_guard lock(recordMutex_);
        rec = record_;
    }
    ClearFlags(rec, true);
    rec.ModificationTime = contentTime_;
    LineReader reader(content_);
    std::string_view line;
    while (reader.next(line))
        if (!ParseLine(line, reader, rec))
            break;

    {
        std::lock_guard lock(recordMutex_);
        // Switched off or reset while reading: what was read is not taken.
        if (!enabled_ || generation_ != generation)
            return false;
        // Only the record is held back until here; the calls ParseLine made to the RF control and
        // the cHW have already gone out.
        record_ = rec;
    }
    DumpOverrides(rec);
    return true;
}

bool ConfigFile::ParseLine(std::string_view line, LineReader& reader, HwConfigOverrides& rec)
{
    // An over-long line is skipped as a whole rather than read in pieces.
    if (line.size() > kMaxLine || line.empty() || line.front() == '#')
        return true;
    std::array<std::string_view, 2> t;
    if (tokens(line, t) == 0 || t[0].size() > kMaxKeyword)
        return true;
    std::string key(t[0]);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    // Parsed before the keyword is known; keywords without a value do not look at it, so "NOREAD
    // 0" still counts as NOREAD.
    const std::optional<double> v = t[1].empty() ? std::nullopt : toDouble(t[1]);

    // Keywords without a value.
    if (key == "NOREAD") {
        // Stops the main loop only: overrides from the lines above stay in the record, and Update
        // still goes on to publish it.
        rec.NoRead = true;
        return false;
    }
    if (key == "RESET") {
        // Forgets the flags gathered from the lines above; settings and tables those lines sent to
        // the hardware are not undone.
        ClearFlags(rec, true);
        return true;
    }
    if (key == "FREQBANDTABLE") {
        ReadFreqBandTable(reader);
        return true;
    }
    if (key == "REFLEVELTABLE") {
        ReadRefLevelTable(reader);
        return true;
    }
    if (key == "CALCADCPOWER") {
        rec.CalcADCPower = true;
        return true;
    }
    if (key == "DUMPSETTINGS") {
        rec.DumpSettings = true;
        return true;
    }
    if (key == "DUMPGAINNORM") {
        rec.DumpGainNorm = true;
        return true;
    }

    // Keywords with a value: a missing or malformed value leaves the line unused.
    if (!v)
        return true;
    const double value = *v;
    // 1 and 1.9 switch on; 0.5, 2 and -1 switch off.
    const bool b = flag(value);
    // The pattern for the direct overrides: the hardware is set when there is an RF control, and
    // the override is recorded either way. MFC10DBATTEN differs.
    if (key == "20DBATTEN") {
        if (rf_)
            rf_->Set20dBAttenEnable(b);
        rec.Atten20dBSet = true;
        rec.Atten20dB = b;
    } else if (key == "PREAMP") {
        if (rf_)
            rf_->SetPreampSelect(b);
        rec.PreampSet = true;
        rec.Preamp = b;
    } else if (key == "MEAMP") {
        if (rf_)
            rf_->SetMEAmpSelect(b);
        rec.MEAmpSet = true;
        rec.MEAmp = b;
    } else if (key == "RFATTEN") {
        if (iAttenuator* att = rf_ ? rf_->GetRFAttenuator() : nullptr)
            att->SetAttenuation(value);
        rec.RFAttenSet = true;
        rec.RFAtten = value;
    } else if (key == "MFC10DBATTEN") {
        // Without the installed hardware the override is neither sent nor recorded, so the dump
        // does not list it.
        const HardwareCapabilities* caps = hw_ ? hw_->GetHardwareCapabilities() : nullptr;
        if (caps != nullptr && caps->MFCInstalled) {
            if (rf_)
                rf_->SetMFC10dBEnable(b, false);
            rec.MFC10dBAttenSet = true;
            rec.MFC10dBAtten = b;
        } else {
            rec.MFC10dBAttenSet = false;
            rec.MFC10dBAtten = false;
        }
    } else if (key == "FILTERBAND") {
        // 3.7 selects band 3; a value beyond 32 bits leaves the line unused, with nothing sent or
        // recorded.
        const auto band = truncated(value);
        if (!band)
            return true;
        // The 300 family selects its band by the field value; the others by band number.
        if (rf_ && rf_->GetProductFamily() == 0) {
            if (*band >= 0)
                rf_->SetFreqBandSelect(static_cast<FilterBandType>(*band));
        } else if (rf_) {
            rf_->SetFreqBandSelect(*band);
        }
        rec.FilterBandSet = true;
        rec.FilterBand = *band;
    } else if (key == "IFVGA") {
        if (iGain* g = rf_ ? rf_->GetIFGain() : nullptr)
            g->SetGain(value);
        rec.IFVGASet = true;
        rec.IFVGA = value;
    } else if (key == "LFVGA") {
        if (iGain* g = rf_ ? rf_->GetLFGain() : nullptr)
            g->SetGain(value);
        rec.LFVGASet = true;
        rec.LFVGA = value;
    } else if (key == "TOTALPATHGAIN") {
        // From here down the keywords only fill the record; nothing is sent to the hardware.
        rec.TotalPathGainSet = true;
        rec.TotalPathGain = value;
    } else if (key == "REFLEVELCONFIG") {
        const auto config = truncated(value);
        if (!config)
            return true;
        rec.RefLevelConfigSet = true;
        rec.RefLevelConfig = *config;
    } else if (key == "APPLYGAINALIGN") {
        rec.ApplyGainAlignSet = true;
        rec.ApplyGainAlign = b;
    } else if (key == "APPLYIFCRALIGN") {
        rec.ApplyIFCRAlignSet = true;
        rec.ApplyIFCRAlign = b;
    } else if (key == "APPLYCHANCORRCALIB") {
        rec.ApplyChanCorrCalibSet = true;
        rec.ApplyChanCorrCalib = b;
    } else if (key == "APPLYGAINNORM") {
        rec.ApplyGainNormSet = true;
        rec.ApplyGainNorm = b;
    }
    // Any other keyword is ignored.
    return true;
}

void ConfigFile::ReadFreqBandTable(LineReader& reader)
{
    // The rows live until this function returns, so the pointer handed on is good for the length
    // of the call only.
    const std::vector<BandPlanEntry> rows = readTable<BandPlanEntry>(reader, kMaxLine, kMaxBandPlanRows, parseBandRow);
    // The new plan replaces the back-end's, even when it has no rows.
    if (hw_)
        hw_->SetBandPlan(rows.empty() ? nullptr : rows.data(), static_cast<std::uint32_t>(rows.size()));
}

void ConfigFile::ReadRefLevelTable(LineReader& reader)
{
    const std::vector<RefLevelTableEntry> rows =
        readTable<RefLevelTableEntry>(reader, kMaxRefLevelLine, kMaxRefLevelRows, parseRefLevelRow);
    if (hw_)
        hw_->SetFrequencyTable(rows.empty() ? nullptr : rows.data(), static_cast<std::uint32_t>(rows.size()));
}

// Flags and values come from the record passed in, the two tables from the cHW as it stands now,
// so tables can appear even when the file had none. Keywords and column order must match ParseLine
// and the row parsers, or the dump cannot be read back.
void ConfigFile::DumpOverrides(const HwConfigOverrides& r)
{
    std::string s;
    auto intLine = [&](bool set, const char* key, std::int64_t v) {
        if (set) {
            s += '\n';
            s += key;
            s += ' ';
            appendD(s, v);
        }
    };
    auto realLine = [&](bool set, const char* key, double v) {
        if (set) {
            s += '\n';
            s += key;
            s += ' ';
            appendE(s, v);
        }
    };
    auto flagLine = [&](bool set, const char* key) {
        if (set) {
            s += '\n';
            s += key;
        }
    };
    intLine(r.Atten20dBSet, "20DBATTEN", r.Atten20dB);
    intLine(r.PreampSet, "PREAMP", r.Preamp);
    intLine(r.MEAmpSet, "MEAMP", r.MEAmp);
    realLine(r.RFAttenSet, "RFATTEN", r.RFAtten);
    intLine(r.MFC10dBAttenSet, "MFC10DBATTEN", r.MFC10dBAtten);
    intLine(r.FilterBandSet, "FILTERBAND", r.FilterBand);
    realLine(r.IFVGASet, "IFVGA", r.IFVGA);
    realLine(r.LFVGASet, "LFVGA", r.LFVGA);
    realLine(r.TotalPathGainSet, "TOTALPATHGAIN", r.TotalPathGain);
    flagLine(r.CalcADCPower, "CALCADCPOWER");
    flagLine(r.DumpSettings, "DUMPSETTINGS");
    intLine(r.RefLevelConfigSet, "REFLEVELCONFIG", r.RefLevelConfig);
    intLine(r.ApplyGainAlignSet, "APPLYGAINALIGN", r.ApplyGainAlign);
    intLine(r.ApplyIFCRAlignSet, "APPLYIFCRALIGN", r.ApplyIFCRAlign);
    intLine(r.ApplyChanCorrCalibSet, "APPLYCHANCORRCALIB", r.ApplyChanCorrCalib);
    intLine(r.ApplyGainNormSet, "APPLYGAINNORM", r.ApplyGainNorm);
    flagLine(r.DumpGainNorm, "DUMPGAINNORM");

    s += "\n";
    s += "\n#StartFreq EndFreq LFPath FilterBand FirstIFPath LO1HighSide SecondLOSetting SwapIQ";
    s += "\nFREQBANDTABLE";
    std::uint32_t count = 0;
    BandPlanEntry* plan = nullptr;
    if (hw_)
        hw_->GetBandPlan(&count, &plan);
    for (std::uint32_t i = 0; plan != nullptr && i < count; ++i) {
        const BandPlanEntry& e = plan[i];
        s += '\n';
        appendE(s, e.StartFreq);
        s += ' ';
        appendE(s, e.StopFreq);
        // The unsigned fields are printed as signed: 4294967295 in digits would be out of range
        // for toInt and cost the whole row on reading back.
        for (std::int64_t v : {std::int64_t {e.LFPath}, std::int64_t {static_cast<std::int32_t>(e.FilterBand)},
                               std::int64_t {static_cast<std::int32_t>(e.FirstIFPath)}, std::int64_t {e.LO1HighSide},
                               std::int64_t {static_cast<std::int32_t>(e.SecondLOSetting)}, std::int64_t {e.SwapIQ}}) {
            s += ' ';
            appendD(s, v);
        }
    }

    // With the newline that opens the next string this makes an empty line, which ends the band
    // plan on reading back; without it the reference-level rows would be read as band rows and
    // dropped.
    s += "\n";
    s += "\n#StartFreq FilterBand IF1Freq InputPathLoss TwentyDbLoss PreampGain RFAttenError MEAmpGain "
         "IFPathLossDelta IFGainError";
    s += "\nREFLEVELTABLE";
    // The 500/600 back-end keeps no table and leaves both outputs as they are.
    count = 0;
    void* table = nullptr;
    if (hw_)
        hw_->GetFrequencyTable(&count, &table);
    const auto* rows = static_cast<const RefLevelTableEntry*>(table);
    for (std::uint32_t i = 0; rows != nullptr && i < count; ++i) {
        const RefLevelTableEntry& e = rows[i];
        s += '\n';
        appendE(s, e.StartFreq);
        s += ' ';
        appendD(s, e.FilterBand);
        for (double v : {e.IF1Freq, e.InputPathLoss, e.TwentyDbLoss, e.PreampGain, e.RFAttenError, e.MEAmpGain,
                         e.IFPathLossDelta, e.IFGainError}) {
            s += ' ';
            appendE(s, v);
        }
    }

    // Written beside the dump and renamed over it: a reader never sees half a dump, and
    // a symlink in the dump's place is replaced, not followed.
    const std::filesystem::path target = DumpPath();
    kvx::platform::replaceFile(target, s);
}

}  // namespace KVX_API
