/*
 * Supplies fixed reference-frequency lists, tests whether a divide ratio falls near an awkward
 * fraction, and turns override text into rows. The lists are handed out as spans over static
 * arrays, so a caller may keep them. FractionalPart reduces a ratio to the value IsBadFraction
 * looks up. ParseRefOverrideTable cuts the text into lines, parseRefLine judges each and
 * scanNumber reads its numbers. Nothing here keeps state between calls.
 */
#include "family500/hw/RefPlanning500.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>

#include "common/units.hpp"

namespace KVX500_API::refplan {

using KVX_API::kHzPerMHz;

namespace {

constexpr double kIntegerMultiple[] = {
    123.2 * kHzPerMHz, 117.6 * kHzPerMHz, 112 * kHzPerMHz,     322 * kHzPerMHz / 3, 308 * kHzPerMHz / 3,
    98 * kHzPerMHz,    96 * kHzPerMHz,    280 * kHzPerMHz / 3, 92 * kHzPerMHz,      88 * kHzPerMHz,
    84 * kHzPerMHz,    80.5 * kHzPerMHz,  80 * kHzPerMHz,      77 * kHzPerMHz,      73.5 * kHzPerMHz,
    70 * kHzPerMHz,    128.8 * kHzPerMHz, 134.4 * kHzPerMHz,   140 * kHzPerMHz,
};
// These eight values and the eleven secondary ones together are exactly the nineteen
// integer-multiple candidates, with none in both lists.
constexpr double kPreferredFractional[] = {98 * kHzPerMHz,   88 * kHzPerMHz, 80.5 * kHzPerMHz, 77 * kHzPerMHz,
                                           73.5 * kHzPerMHz, 70 * kHzPerMHz, 96 * kHzPerMHz,   92 * kHzPerMHz};
constexpr double kSecondaryFractional[] = {112 * kHzPerMHz,   280 * kHzPerMHz / 3, 80 * kHzPerMHz, 308 * kHzPerMHz / 3,
                                           117.6 * kHzPerMHz, 322 * kHzPerMHz / 3, 84 * kHzPerMHz, 123.2 * kHzPerMHz,
                                           128.8 * kHzPerMHz, 134.4 * kHzPerMHz,   140 * kHzPerMHz};

// Fraction and half-width, sorted by fraction.
struct BadFraction {
    double fraction;
    double halfWidth;
};
// The spans are 0 to 0.02, 0.48 to 0.52 and 0.975 to 1. IsBadFraction looks at two neighbours
// only, so entries must stay sorted and their spans must not overlap.
constexpr BadFraction kBadFractions[] = {{0.01, 0.01}, {0.5, 0.02}, {0.9875, 0.0125}};

// One unsigned decimal number (digits, or digits '.' digits) at s[i]; moves i past it.
bool scanNumber(std::string_view s, std::size_t& i, double* value)
{
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    if (i == start)
        return false;
    // The point is consumed only when a digit follows. For "12." the scan stops before the point,
    // and the caller then sees a non-blank there.
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
    }
    const auto r = std::from_chars(s.data() + start, s.data() + i, *value);
    // A run of digits too large for a double fails here, which parseRefLine reports as
    // kUnconvertible.
    return r.ec == std::errc() && std::isfinite(*value);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

enum class RefLine { kSkip, kEntry, kUnconvertible };

// A line of the reference override table: blanks, then three unsigned decimal numbers
// separated by blanks, then anything. Each number is taken whole, fraction included.
RefLine parseRefLine(std::string_view line, double out[3])
{
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t blanks = i;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        // A line ending after its first or second number, such as "5000 98", arrives here with no
        // blanks left to pass and is skipped.
        if (k > 0 && i == blanks)
            return RefLine::kSkip;
        if (i >= line.size() || line[i] < '0' || line[i] > '9')
            return RefLine::kSkip;
        if (!scanNumber(line, i, &out[k]))
            return RefLine::kUnconvertible;
        // The first two numbers end at a blank ("12." or "12x" is no number of the table).
        if (k < 2 && i < line.size() && !isBlank(line[i]))
            return RefLine::kSkip;
    }
    return RefLine::kEntry;
}

bool within(const BadFraction& b, double f) { return f >= b.fraction - b.halfWidth && f <= b.fraction + b.halfWidth; }

}  // namespace

std::span<const double> IntegerMultipleCandidates() { return kIntegerMultiple; }
std::span<const double> PreferredFractionalCandidates() { return kPreferredFractional; }
std::span<const double> SecondaryFractionalCandidates() { return kSecondaryFractional; }

double FractionalPart(double vcoMHz, double halfMHz)
{
    const double q = vcoMHz / halfMHz;
    return q - std::floor(q);
}

bool IsBadFraction(double fraction)
{
    // The entry with the smallest fraction not below f, and the one with the largest below it.
    const auto above = std::lower_bound(std::begin(kBadFractions), std::end(kBadFractions), fraction,
                                        [](const BadFraction& b, double f) { return b.fraction < f; });
    // For 0.51 the search lands on 0.9875, whose span starts at 0.975, so the answer comes from
    // the entry before it, 0.5.
    if (above != std::end(kBadFractions) && within(*above, fraction))
        return true;
    return above != std::begin(kBadFractions) && within(*std::prev(above), fraction);
}

std::vector<RefOverrideRow> ParseRefOverrideTable(std::string_view text)
{
    std::vector<RefOverrideRow> rows;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        std::erase(line, '\r');
        double v[3] = {};
        const RefLine kind = parseRefLine(line, v);
        // Rows read before the bad number are kept and returned.
        if (kind == RefLine::kUnconvertible)
            break;
        if (kind == RefLine::kEntry)
            rows.push_back(RefOverrideRow {v[0], v[1], v[2]});
    }
    return rows;
}

}  // namespace KVX500_API::refplan
