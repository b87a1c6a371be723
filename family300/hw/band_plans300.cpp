/*
 * Expands compact rows in MHz into band-plan entries in Hz during static initialization, and reads
 * the reference-level table from a text file at run time. The plan accessors return a bare pointer
 * to the first entry, so a caller must pair each with the matching row count from the header.
 * LoadRefLevelTable reads a bounded amount of text and passes it to ParseRefLevelTable, which
 * checks each line through parseRow and number. A fault anywhere gives an empty table, never a
 * partial one.
 */
#include "family300/hw/band_plans300.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <type_traits>

#include "platform/data_files.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

namespace {

using KVX_API::BandPlanEntry;

// Start, end (MHz), LF path, filter band, first-IF path, second LO, LO1 high side, swap I/Q.
struct Row {
    double start, end;
    int lf, band, firstIF, secondLO, highSide, swap;
};

// N follows the row table, but the row-count constants in the header do not and must be changed by
// hand with it. The row {22, 700, ...} becomes StartFreq 2.2e7 and StopFreq 7e8.
template <std::size_t N> std::array<BandPlanEntry, N> build(const Row (&rows)[N])
{
    std::array<BandPlanEntry, N> out {};
    for (std::size_t i = 0; i < N; ++i) {
        const Row& r = rows[i];
        BandPlanEntry& e = out[i];
        e.StartFreq = r.start * 1e6;
        e.StopFreq = r.end * 1e6;
        e.LFPath = static_cast<std::uint8_t>(r.lf);
        e.FilterBand = static_cast<std::uint32_t>(r.band);
        e.FirstIFPath = static_cast<std::uint32_t>(r.firstIF);
        e.SecondLOSetting = static_cast<std::uint32_t>(r.secondLO);
        e.Lo1RfOuputSelected = 1;  // set in every row, read by no one here
        e.RFPathSelected = 0;
        e.LO1HighSide = static_cast<std::uint8_t>(r.highSide);
        e.SwapIQ = static_cast<std::uint8_t>(r.swap);
    }
    return out;
}

// In all three plans each row starts where the previous one ends, and the first-IF and second-LO
// columns are equal. Swap I/Q follows LO1 high side except in the first row, the only one on the
// LF path.
const Row kDefault[] = {
    {0, 22, 1, 1, 1, 1, 1, 0},      {22, 700, 0, 1, 1, 1, 1, 1},    {700, 1850, 0, 2, 1, 1, 1, 1},
    {1850, 2700, 0, 3, 0, 0, 1, 1}, {2700, 3700, 0, 4, 0, 0, 1, 1}, {3700, 4175, 0, 5, 0, 0, 1, 1},
    {4175, 4225, 0, 5, 1, 1, 0, 0}, {4225, 4750, 0, 5, 0, 0, 1, 1}, {4750, 4960, 0, 5, 0, 0, 0, 0},
    {4960, 5700, 0, 6, 0, 0, 0, 0}, {5700, 6220, 0, 7, 0, 0, 0, 0}, {6220, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

// Cuts 2340 to 2420 MHz out of filter band 3 and moves it to first-IF path 1. At 2400 MHz the
// default plan gives path 0 and this one path 1.
const Row kAlternate[] = {
    {0, 22, 1, 1, 1, 1, 1, 0},      {22, 700, 0, 1, 1, 1, 1, 1},    {700, 1850, 0, 2, 1, 1, 1, 1},
    {1850, 2340, 0, 3, 0, 0, 1, 1}, {2340, 2420, 0, 3, 1, 1, 1, 1}, {2420, 2700, 0, 3, 0, 0, 1, 1},
    {2700, 3700, 0, 4, 0, 0, 1, 1}, {3700, 4570, 0, 5, 1, 1, 0, 0}, {4570, 4630, 0, 5, 0, 0, 1, 1},
    {4630, 4750, 0, 5, 1, 1, 0, 0}, {4750, 4960, 0, 5, 0, 0, 0, 0}, {4960, 5700, 0, 6, 1, 1, 0, 0},
    {5700, 5805, 0, 7, 1, 1, 0, 0}, {5805, 6220, 0, 7, 0, 0, 0, 0}, {6220, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

// The LF path ends at 21 MHz here, not 22. The rows 3700 to 3800 and 3800 to 4570 carry equal
// settings; merging them would shift the index of each later row and change the count of 19.
const Row kEarly[] = {
    {0, 21, 1, 1, 1, 1, 1, 0},      {21, 700, 0, 1, 1, 1, 1, 1},    {700, 1700, 0, 2, 1, 1, 1, 1},
    {1700, 2380, 0, 3, 1, 1, 1, 1}, {2380, 2470, 0, 3, 0, 0, 1, 1}, {2470, 2550, 0, 3, 1, 1, 1, 1},
    {2550, 2700, 0, 3, 0, 0, 1, 1}, {2700, 3000, 0, 4, 1, 1, 1, 1}, {3000, 3700, 0, 4, 0, 0, 1, 1},
    {3700, 3800, 0, 5, 1, 1, 0, 0}, {3800, 4570, 0, 5, 1, 1, 0, 0}, {4570, 4630, 0, 5, 0, 0, 0, 0},
    {4630, 4750, 0, 5, 1, 1, 0, 0}, {4750, 4960, 0, 5, 0, 0, 0, 0}, {4960, 5700, 0, 6, 1, 1, 0, 0},
    {5700, 6000, 0, 7, 1, 1, 0, 0}, {6000, 6200, 0, 7, 0, 0, 0, 0}, {6200, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

// The language sets no initialization order between source files, so static initializers elsewhere
// must not rely on these arrays being filled.
const auto kDefaultPlan = build(kDefault);
const auto kAlternatePlan = build(kAlternate);
const auto kEarlyPlan = build(kEarly);

}  // namespace

const KVX_API::BandPlanEntry* DefaultBandPlan() { return kDefaultPlan.data(); }
const KVX_API::BandPlanEntry* AlternateBandPlan() { return kAlternatePlan.data(); }
const KVX_API::BandPlanEntry* EarlyBoardBandPlan() { return kEarlyPlan.data(); }

namespace {

// Newline is absent because lines are already split. Carriage return counts as space, so files
// with CRLF line ends parse too.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

template <class T> bool number(std::string_view token, T& out)
{
    // from_chars does not accept a leading plus sign, so one is removed first.
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    const char* end = token.data() + token.size();
    std::from_chars_result r {};
    if constexpr (std::is_floating_point_v<T>)
        r = std::from_chars(token.data(), end, out, std::chars_format::general);
    else
        r = std::from_chars(token.data(), end, out, 10);
    // The whole token must be consumed: "1.5x" fails although its start is a number, and so does a
    // lone "+".
    if (r.ec != std::errc() || r.ptr != end)
        return false;
    // The general format also accepts "inf" and "nan", which are refused here.
    if constexpr (std::is_floating_point_v<T>)
        return std::isfinite(out);
    return true;
}

bool parseRow(std::string_view line, RefLevelTableRow& row)
{
    // One slot more than the ten columns, so a line with too many numbers ends with n at 11 and is
    // rejected.
    std::string_view tokens[11];
    std::size_t n = 0, i = 0;
    while (n < 11) {
        while (i < line.size() && isSpace(line[i]))
            ++i;
        if (i >= line.size())
            break;
        const std::size_t from = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        tokens[n++] = line.substr(from, i - from);
    }
    if (n != 10)
        return false;
    // The order here is the column order of the file: token 2 goes to IF1Freq and token 9 to
    // IFGainError.
    double* const doubles[] = {&row.IF1Freq,      &row.InputPathLoss, &row.TwentyDbLoss,    &row.PreampGain,
                               &row.RFAttenError, &row.MEAmpGain,     &row.IFPathLossDelta, &row.IFGainError};
    if (!number(tokens[0], row.StartFreq) || !number(tokens[1], row.FilterBand))
        return false;
    for (std::size_t k = 0; k < 8; ++k)
        if (!number(tokens[2 + k], *doubles[k]))
            return false;
    return true;
}

}  // namespace

bool ParseRefLevelTable(std::string_view text, std::vector<RefLevelTableRow>& rows, std::size_t* badLine)
{
    rows.clear();
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline is taken whole. For "a\nb" the first pass leaves "b" and
        // the second leaves nothing, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        std::size_t first = 0;
        while (first < line.size() && isSpace(line[first]))
            ++first;
        if (first == line.size() || line[first] == '#')
            continue;
        RefLevelTableRow row {};
        // The limit is tested first, so row 1001 fails even if well formed. The reported number
        // counts blank and comment lines as well.
        if (rows.size() >= kMaxRefLevelTableRows || !parseRow(line, row)) {
            if (badLine)
                *badLine = lineNumber;
            rows.clear();
            return false;
        }
        rows.push_back(row);
    }
    return true;
}

std::vector<RefLevelTableRow> LoadRefLevelTable()
{
    std::vector<RefLevelTableRow> rows;
    const std::filesystem::path path = kvx::platform::dataFile(kRefLevelTableFile);
    if (path.empty()) {
        KVX_LOG(KVX_API::LOG_ERROR, "Reference-level table \"%s\" not found; the table stays empty",
                kRefLevelTableFile);
        return rows;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        // Asks for one byte above the limit. A file of exactly 1048576 bytes hits the end and
        // passes; one byte more fills the buffer without reaching the end and is refused below.
        text.resize(kMaxRefLevelTableFileBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    std::size_t badLine = 0;
    // A file that failed to open has not reached its end either, so it is reported by this same
    // branch.
    if (!in.eof() || text.size() > kMaxRefLevelTableFileBytes) {
        KVX_LOG(KVX_API::LOG_ERROR, "Reference-level table \"%s\" unreadable or too large; the table stays empty",
                path.c_str());
    } else if (!ParseRefLevelTable(text, rows, &badLine)) {
        KVX_LOG(KVX_API::LOG_ERROR, "Reference-level table \"%s\" malformed at line %u; the table stays empty",
                path.c_str(), static_cast<unsigned>(badLine));
    }
    return rows;
}

}  // namespace KVX300_API
