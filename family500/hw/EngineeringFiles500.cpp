/*
 * Reads two comma-separated engineering tables into memory, answers lookups against them, and
 * writes a text dump of the tuning and gain state. Both loaders go the same way: the file is cut
 * into lines without comments, each line into integers, and rows with an unsuitable column count
 * are dropped. Loading replaces the rows held before, so a lookup sees just the last file read.
 */
#include "family500/hw/EngineeringFiles500.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>

#include "common/override_text.hpp"
#include "platform/file_io.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::override_text::FileRead;
using KVX_API::override_text::readWhole;
using namespace KVX_API;

// The lines of a table file without their carriage returns; comment lines ('#' anywhere)
// left out. Nothing for an absent or unreadable file.
std::vector<std::string> tableLines(const std::filesystem::path& path, std::size_t limit)
{
    std::vector<std::string> out;
    FileRead read = readWhole(path, limit);
    // Only an unreadable file is logged; an absent one yields the empty list silently.
    if (read.result != FileRead::Read) {
        if (read.result == FileRead::Unreadable)
            KVX_LOG(LOG_ERROR, "Cannot read '%s'", path.string().c_str());
        return out;
    }
    std::string_view bytes = read.bytes;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find('#') != std::string_view::npos)
            continue;
        // Blank lines are kept here. They split into no cells, so the loaders drop them by their
        // column count.
        out.emplace_back(line);
    }
    return out;
}

}  // namespace

// Reading stops at the first character that does not fit: " -12dB" gives -12, "3.7" gives 3 and
// "abc" gives 0.
std::int32_t ParseTableInt(std::string_view cell)
{
    std::size_t i = 0;
    while (i < cell.size() && KVX_API::override_text::isSpace(cell[i]))
        ++i;
    bool negative = false;
    if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) {
        negative = cell[i] == '-';
        ++i;
    }
    std::int64_t v = 0;
    // The cap is one above the largest 32-bit value so that -2147483648 can still be reached.
    // Clamping after each digit keeps v * 10 within 64 bits however long the cell is.
    constexpr std::int64_t kCap = std::int64_t {std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < cell.size() && cell[i] >= '0' && cell[i] <= '9'; ++i)
        v = std::min<std::int64_t>(v * 10 + (cell[i] - '0'), kCap);
    v = negative ? -v : v;
    if (v > std::numeric_limits<std::int32_t>::max())
        v = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// "1,,3" gives 1, 0, 3, since an empty cell between commas counts as 0; an empty line gives no
// cells.
std::vector<std::int32_t> SplitTableLine(std::string_view line)
{
    std::vector<std::int32_t> cells;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t end = line.find(',', pos);
        if (end == std::string_view::npos)
            end = line.size();
        cells.push_back(ParseTableInt(line.substr(pos, end - pos)));
        pos = end + 1;
    }
    return cells;
}

void GainOverrideTable500::Load(const std::filesystem::path& path, std::uint32_t boardRevision)
{
    rows_.clear();
    loaded_ = false;
    for (const std::string& line : tableLines(path, kMaxFileBytes)) {
        const std::vector<std::int32_t> cells = SplitTableLine(line);
        // Lines of up to two cells, blank ones included, are passed over silently; other wrong
        // counts are logged below.
        if (cells.size() <= 2)
            continue;
        if (cells.size() != kColumns) {
            KVX_LOG(LOG_ERROR, "System IF settings override table %s, Bad column count(%d): [%s]",
                    path.string().c_str(), static_cast<int>(cells.size()), line.c_str());
            continue;
        }
        // The sign is tested before the cast, which would turn -1 into 4294967295.
        if (cells[10] < 0 || static_cast<std::uint32_t>(cells[10]) != boardRevision)
            continue;
        Row row {};
        std::copy(cells.begin(), cells.end(), row.begin());
        rows_.push_back(row);
        KVX_LOG(LOG_CONNECTION, "Loading Gain override: %s", line.c_str());
    }
    loaded_ = !rows_.empty();
    if (loaded_)
        KVX_LOG(LOG_CONNECTION, "Loaded %s", path.string().c_str());
}

bool GainOverrideTable500::Lookup(double cfHz, double refLevel, double rfAtten, bool preamp, double* ifAtten,
                                  double* ifVga) const
{
    if (!loaded_ || ifAtten == nullptr || ifVga == nullptr)
        return false;
    // The centre frequency in whole MHz; a value outside 32 bits matches no row.
    const double mhz = std::trunc(cfHz / 1e6);
    // Written as a negated range test so that NaN fails it too. It must come before the cast,
    // because converting a double outside the 32-bit range is undefined.
    if (!(mhz >= std::numeric_limits<std::int32_t>::min() && mhz <= std::numeric_limits<std::int32_t>::max()))
        return false;
    const auto m = static_cast<std::int32_t>(mhz);
    const Row* hit = nullptr;
    for (const Row& r : rows_) {
        // Ranges exclude their lower and include their upper end: a row from 1000 to 2000 takes
        // 1001 through 2000 MHz, so rows that share an edge do not both match. The scan does not
        // stop at a hit, and a later matching row replaces an earlier one.
        if (r[1] < m && m <= r[2] && r[3] < refLevel && refLevel <= r[4] && r[5] < rfAtten && rfAtten <= r[6] &&
            r[7] == (preamp ? 1 : 0)) {
            hit = &r;
            KVX_LOG(LOG_ALL_BUT_ERROR, "CF %d MHz - matched IFGain rule %d: ifattn=%1.0f, ifvga=%1.0f", m, r[0],
                    static_cast<double>(r[8]), static_cast<double>(r[9]));
        }
    }
    if (hit == nullptr)
        return false;
    *ifAtten = (*hit)[8];
    *ifVga = (*hit)[9];
    return true;
}

void MfcAttenTable500::Load(const std::filesystem::path& path)
{
    rows_.clear();
    for (const std::string& line : tableLines(path, kMaxFileBytes)) {
        const std::vector<std::int32_t> cells = SplitTableLine(line);
        // Exactly two cells are needed; other lines are dropped without a log entry.
        if (cells.size() != 2)
            continue;
        rows_.push_back({cells[0], cells[1]});
        KVX_LOG(LOG_CONNECTION, "Loading MFC attenuation override: %s", line.c_str());
    }
    if (!rows_.empty())
        KVX_LOG(LOG_CONNECTION, "Loaded %s", path.string().c_str());
}

bool MfcAttenTable500::Lookup(std::uint32_t bandIndex, std::uint32_t* atten) const
{
    if (atten == nullptr)
        return false;
    for (const Row& r : rows_) {
        // A row whose value lies outside 0..9 is passed over, so a later row for the same band can
        // still answer. The index is tested for its sign before the unsigned comparison.
        if (r[0] >= 0 && static_cast<std::uint32_t>(r[0]) == bandIndex && r[1] >= 0 && r[1] <= 9) {
            *atten = static_cast<std::uint32_t>(r[1]);
            return true;
        }
    }
    return false;
}

std::string FormatSettingsDump(const KVX_API::CenterFreqSettings& f, const KVX_API::RefLevelSettings& l)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    auto item = [&out](const char* label, auto value) {
        // Pads the label to 20 characters. The longest labels below have 19, so at least one blank
        // stands before the value; a longer label would run into it.
        out.width(20);
        out << std::left << label;
        out.width(0);
        // One-byte values would be printed as characters; the cast prints a flag of 1 as "1".
        if constexpr (sizeof(value) == 1)
            out << static_cast<int>(value);
        else
            out << value;
        out << '\n';
    };
    item("CenterFreq:", f.CenterFreq);
    item("TunedCenterFreq:", f.TunedCenterFreq);
    item("LFPath:", f.LFPath);
    item("FilterBand:", f.FilterBand);
    item("Lo1RfOuputSelected:", f.Lo1RfOuputSelected);
    item("LO1HighSide:", f.LO1HighSide);
    item("RFPathSelected:", f.RFPathSelected);
    item("LO1Freq:", f.LO1Freq);
    item("IF1Freq:", f.IF1Freq);
    item("DigitalIFFreq:", f.DigitalIFFreq);
    out << '\n';
    item("RefLevel:", l.RefLevel);
    item("20dBAttenEnable:", l.RF20dBAttenSetting);
    item("PreampEnable:", l.PreampEnable);
    item("MEAmpEnable:", l.MEAmpEnable);
    item("RFAttenSetting:", l.RF1dBAttenSetting);
    item("MFC10dBAttenEnable:", l.MFC10dBAttenSetting);
    item("IFVGASetting:", l.IFVGASetting);
    item("LFVGASetting:", l.LFVGASetting);
    return out.str();
}

bool WriteSettingsDump(const std::filesystem::path& dir, const KVX_API::CenterFreqSettings& freq,
                       const KVX_API::RefLevelSettings& level)
{
    const std::string text = FormatSettingsDump(freq, level);
    // A fresh temporary renamed over the fixed name: a symlink in its place is replaced,
    // not followed.
    return kvx::platform::replaceFile(dir / kSettingsDumpFileName, text);
}

}  // namespace KVX500_API
