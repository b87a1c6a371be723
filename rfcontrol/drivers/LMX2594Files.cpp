#include "rfcontrol/drivers/LMX2594Files.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "toolbelt/Log.hpp"

namespace KVX_API::lmx2594 {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimFront(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

// Numbers are read as decimal text from the front of a field, the rest ignored; a field
// that does not start with one reads 0.
double realOf(std::string_view field)
{
    field = trimFront(field);
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    double v = 0.0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument)
        return 0.0;
    if (r.ec == std::errc::result_out_of_range)
        v = std::numeric_limits<double>::infinity();  // refused by the range checks
    return negative ? -v : v;
}

// The integer at the front of a field; false when it does not fit 64 bits.
bool integerOf(std::string_view field, std::int64_t& out)
{
    field = trimFront(field);
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    std::int64_t v = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), v, 10);
    if (r.ec == std::errc::invalid_argument) {
        out = 0;
        return true;
    }
    if (r.ec == std::errc::result_out_of_range)
        return false;
    out = v;
    return true;
}

// An integer field that must lie in [lo, hi].
bool integerIn(std::string_view field, std::int64_t lo, std::int64_t hi, std::int64_t& out)
{
    return integerOf(field, out) && out >= lo && out <= hi;
}

// Splits a line at commas into at most N fields; the count of fields found (may exceed N).
template <std::size_t N> std::size_t splitFields(std::string_view line, std::array<std::string_view, N>& fields)
{
    std::size_t count = 0;
    for (;;) {
        const std::size_t comma = line.find(',');
        if (count < N)
            fields[count] = line.substr(0, comma);
        ++count;
        if (comma == std::string_view::npos)
            break;
        line.remove_prefix(comma + 1);
    }
    return count;
}

// Calls take(lineNumber, line) for every data line (not empty, no '#'), counting every line
// from 1; stops when take returns false.
template <class Take> void forEachDataLine(std::string_view text, Take take)
{
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.find('#') != std::string_view::npos)
            continue;
        if (!take(number, line))
            return;
    }
}

}  // namespace

bool parseVcoCalibration(std::string_view text, VcoCalTable& table, int* dataLines)
{
    table.clear();
    int taken = 0;
    int syntaxError = 0;
    bool header = true;
    forEachDataLine(text, [&](int number, std::string_view line) {
        if (header && number == 1) {
            header = false;
            return true;  // the header is never interpreted
        }
        header = false;
        std::array<std::string_view, 7> f;
        if (splitFields(line, f) < f.size()) {
            syntaxError = number;
            return false;
        }
        const double mhz = realOf(f[0]);
        std::int64_t sel = 0, cap = 0, dac = 0;
        if (!std::isfinite(mhz) || !(mhz > 0.0) || !std::isfinite(mhz * 1e6) || !integerIn(f[4], 0, 255, sel) ||
            !integerIn(f[5], 0, 255, cap) || !integerIn(f[6], 0, 65535, dac)) {
            KVX_LOG(LOG_ERROR,
                    "LO_LMX2594::readVcoCalibrationFile(): line %d refused: a frequency above 0 MHz, VCO_SEL and "
                    "VCO_CAPCTRL of 0 to 255 and VCO_DACISET of 0 to 65535 expected",
                    number);
            return true;
        }
        table.emplace(mhz * 1e6,
                      VcoCalEntry {static_cast<std::uint8_t>(sel), static_cast<std::uint8_t>(cap),
                                   static_cast<std::uint16_t>(dac)});
        ++taken;
        return true;
    });
    // The header line may itself hold a '#' or be empty: it is skipped either way.
    if (syntaxError) {
        KVX_LOG(LOG_ERROR, "LO_LMX2594::readVcoCalibrationFile(): Syntax error at line %d", syntaxError);
        table.clear();
        if (dataLines)
            *dataLines = 0;
        return false;
    }
    if (dataLines)
        *dataLines = taken;
    return true;
}

bool parsePfdTableOverride(std::string_view text, PfdTable& primary, PfdTable& secondary)
{
    primary.clear();
    secondary.clear();
    int syntaxError = 0;
    forEachDataLine(text, [&](int number, std::string_view line) {
        std::array<std::string_view, 12> f;
        const std::size_t count = splitFields(line, f);
        if (count < 11) {
            syntaxError = number;
            return false;
        }
        std::int64_t id = 0, ref = 0, osc2x = 0, rPre = 0, mult = 0, r = 0, mode = 0, base = 0, offset = 0, adjust = 0;
        const double fPfd = realOf(f[2]) * 1e6;
        // A zero divider or denominator base makes no plan (a division by zero); ids are
        // handed out as 16-bit numbers; every value must fit what holds it.
        const bool ok = integerIn(f[0], 0, 65535, id) && integerOf(f[1], ref) && std::isfinite(fPfd) && fPfd > 0.0 &&
            fPfd <= 15e9 && integerIn(f[3], 0, 255, osc2x) && integerIn(f[4], 1, 255, rPre) &&
            integerIn(f[5], 1, 255, mult) && integerIn(f[6], 1, 255, r) && integerIn(f[7], 0, 0xFFFFFFFF, mode) &&
            integerIn(f[8], 1, 0xFFFFFFFF, base) && integerIn(f[10], 0, 0xFFFFFFFF, offset) &&
            (count < 12 || integerIn(f[11], -128, 127, adjust));
        if (!ok) {
            KVX_LOG(LOG_ERROR,
                    "LO_LMX2594::readPfdTableOverrideFile(): line %d refused: an id of 0 to 65535, an fPfd above 0 "
                    "and up to 15000 MHz, PLL_R_PRE, MULT and PLL_R of 1 to 255, a denominator base above 0 and "
                    "values that fit their fields expected",
                    number);
            return true;
        }
        PfdEntry e;
        e.fPfd = fPfd;
        e.refSelect = ref == 1120 ? 1 : 0;
        e.osc2x = static_cast<std::uint8_t>(osc2x);
        e.pllRPre = static_cast<std::uint8_t>(rPre);
        e.mult = static_cast<std::uint8_t>(mult);
        e.pllR = static_cast<std::uint8_t>(r);
        e.denMode = static_cast<std::uint32_t>(mode);
        e.denBase = static_cast<std::uint32_t>(base);
        e.spare = realOf(f[9]);
        e.numOffset = static_cast<std::uint32_t>(offset);
        e.pfdDelayAdjust = static_cast<std::int8_t>(adjust);
        (id < kSecondaryIdBase ? primary : secondary).emplace(static_cast<int>(id), e);
        return true;
    });
    if (syntaxError)
        KVX_LOG(LOG_ERROR, "LO_LMX2594::readPfdTableOverrideFile(): Syntax error at line %d", syntaxError);
    if (syntaxError || (primary.empty() && secondary.empty())) {
        primary.clear();
        secondary.clear();
        return false;
    }
    return true;
}

}  // namespace KVX_API::lmx2594
