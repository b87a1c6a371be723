/*
 * Builds gain drift tables for the hardware variants from a text data file, with tables of zeros
 * as the fallback. The temperature and band axes are fixed in the code, and the file supplies the
 * row values. LoadGainDriftTables reads the file within a size limit and passes the text to
 * ParseGainDriftTables, which starts from ZeroGainDriftTables and fills its rows. The file is
 * taken whole or not at all: one bad, repeated or absent row leaves zeros throughout.
 */
#include "family300/calconst/gain_drift300.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/data_files.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

namespace {

struct Axes {
    std::array<double, 5> temps;
    std::vector<double> topsMHz;
};

// The tables are built on the first call and shared afterwards. variant indexes the array
// unchecked, so it must lie in 0..kDriftVariants - 1.
const Axes& axes(int variant)
{
    static const std::vector<double> plain = {700,  1850, 2700, 3100, 3700, 4175, 4225,
                                              4750, 4960, 5100, 5695, 5700, 5900, 6220};
    static const std::vector<double> split = {700,  1850, 2340, 2420, 2700, 3700, 4570,
                                              4630, 4750, 4960, 5700, 5805, 6220};
    static const Axes a[kDriftVariants] = {
        {{-5.05, 14.91, 32.24, 43.78, 58.74}, plain},
        {{-5.7, 15.5, 28.5, 44.0, 58.0}, split},
        {{-3.672, 16.93, 34.282, 45.85, 61.3}, plain},
    };
    return a[variant];
}

// Carriage return counts as space, so lines ending in CR LF parse like those ending in LF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A leading plus is removed because std::from_chars does not accept one. The whole token must be
// consumed, so "1.5x" fails, and infinities and NaN are refused.
bool number(std::string_view t, double& out)
{
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(out);
}

bool integer(std::string_view t, int& out)
{
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out, 10);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

}  // namespace

GainDriftTables ZeroGainDriftTables()
{
    GainDriftTables t;
    for (int v = 0; v < kDriftVariants; ++v) {
        const Axes& a = axes(v);
        t[static_cast<std::size_t>(v)].temps = a.temps;
        t[static_cast<std::size_t>(v)].bandTops.clear();
        for (double mhz : a.topsMHz)
            t[static_cast<std::size_t>(v)].bandTops.push_back(mhz * 1e6);
        // Rows lie path by path, with one row per band in each path, and start as zeros.
        t[static_cast<std::size_t>(v)].rows.assign(GainDriftTable::kPaths * a.topsMHz.size(), {});
    }
    return t;
}

bool ParseGainDriftTables(std::string_view text, GainDriftTables& out, std::size_t* badLine)
{
    // The caller's tables are zeroed first, and parsing fills a separate copy, so a failure part
    // way through leaves no half-filled correction behind.
    out = ZeroGainDriftTables();
    GainDriftTables t = ZeroGainDriftTables();
    std::array<std::vector<bool>, kDriftVariants> seen;
    for (int v = 0; v < kDriftVariants; ++v)
        seen[static_cast<std::size_t>(v)].assign(t[static_cast<std::size_t>(v)].rows.size(), false);
    std::size_t lineNumber = 0;
    auto fail = [&](std::size_t line) {
        if (badLine)
            *badLine = line;
        return false;
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // One slot more than the eight tokens of a valid line, so that an extra token is noticed
        // and the line refused.
        std::string_view tokens[9];
        std::size_t n = 0, i = 0;
        while (n < 9) {
            while (i < line.size() && isSpace(line[i]))
                ++i;
            if (i >= line.size())
                break;
            const std::size_t from = i;
            while (i < line.size() && !isSpace(line[i]))
                ++i;
            tokens[n++] = line.substr(from, i - from);
        }
        if (n == 0 || tokens[0].front() == '#')
            continue;
        while (i < line.size() && isSpace(line[i]))
            ++i;
        // A row is a variant letter, a path, a band and five values, one for each temperature. The
        // letters A to C map to tables 0 to 2.
        if (n != 8 || i != line.size() || tokens[0].size() != 1 || tokens[0][0] < 'A' || tokens[0][0] > 'C')
            return fail(lineNumber);
        const int v = tokens[0][0] - 'A';
        GainDriftTable& table = t[static_cast<std::size_t>(v)];
        int path = 0, band = 0;
        if (!integer(tokens[1], path) || !integer(tokens[2], band) || path < 0 || path >= GainDriftTable::kPaths ||
            band < 0 || static_cast<std::size_t>(band) >= table.bandTops.size())
            return fail(lineNumber);
        // Variant A has 14 bands, so path 1, band 3 would land in row 14 + 3 = 17.
        const std::size_t at = static_cast<std::size_t>(path) * table.bandTops.size() + static_cast<std::size_t>(band);
        // A second row for the same place is an error; otherwise the later one would silently win.
        if (seen[static_cast<std::size_t>(v)][at])
            return fail(lineNumber);
        seen[static_cast<std::size_t>(v)][at] = true;
        for (std::size_t k = 0; k < 5; ++k)
            if (!number(tokens[3 + k], table.rows[at][k]))
                return fail(lineNumber);
    }
    for (const auto& s : seen)
        for (bool b : s)
            if (!b)
                return fail(0);
    out = std::move(t);
    return true;
}

GainDriftTables LoadGainDriftTables()
{
    const std::filesystem::path path = kvx::platform::dataFile(kGainDriftFile);
    if (path.empty()) {
        KVX_LOG(KVX_API::LOG_ERROR, "Gain drift table \"%s\" not found; no drift correction", kGainDriftFile);
        return ZeroGainDriftTables();
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        // Asking for one byte more than the limit tells the cases apart: an acceptable file runs
        // into its end during the read, while a larger one fills the buffer.
        text.resize(kMaxGainDriftFileBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    GainDriftTables t;
    std::size_t badLine = 0;
    // A file that could not be opened also lands here, because its end was never reached.
    if (!in.eof() || text.size() > kMaxGainDriftFileBytes) {
        KVX_LOG(KVX_API::LOG_ERROR, "Gain drift table \"%s\" unreadable or too large; no drift correction",
                path.c_str());
        return ZeroGainDriftTables();
    }
    // No separate return is needed on failure, since the parser has already left t as zero tables.
    if (!ParseGainDriftTables(text, t, &badLine))
        KVX_LOG(KVX_API::LOG_ERROR, "Gain drift table \"%s\" malformed at line %u; no drift correction", path.c_str(),
                static_cast<unsigned>(badLine));
    return t;
}

}  // namespace KVX300_API
