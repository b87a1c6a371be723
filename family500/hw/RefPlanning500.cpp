#include "family500/hw/RefPlanning500.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace KVX500_API::refplan {

namespace {

constexpr double MHz = 1e6;

constexpr double kIntegerMultiple[] = {
    123.2 * MHz,   117.6 * MHz, 112 * MHz,   322 * MHz / 3, 308 * MHz / 3, 98 * MHz, 96 * MHz,
    280 * MHz / 3, 92 * MHz,    88 * MHz,    84 * MHz,      80.5 * MHz,    80 * MHz, 77 * MHz,
    73.5 * MHz,    70 * MHz,    128.8 * MHz, 134.4 * MHz,   140 * MHz,
};
constexpr double kPreferredFractional[] = {98 * MHz,   88 * MHz, 80.5 * MHz, 77 * MHz,
                                           73.5 * MHz, 70 * MHz, 96 * MHz,   92 * MHz};
constexpr double kSecondaryFractional[] = {112 * MHz,   280 * MHz / 3, 80 * MHz, 308 * MHz / 3,
                                           117.6 * MHz, 322 * MHz / 3, 84 * MHz, 123.2 * MHz,
                                           128.8 * MHz, 134.4 * MHz,   140 * MHz};

// Fraction and half-width, sorted by fraction.
struct BadFraction {
    double fraction;
    double halfWidth;
};
constexpr BadFraction kBadFractions[] = {{0.01, 0.01}, {0.5, 0.02}, {0.9875, 0.0125}};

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
    if (above != std::end(kBadFractions) && within(*above, fraction))
        return true;
    return above != std::begin(kBadFractions) && within(*std::prev(above), fraction);
}

}  // namespace KVX500_API::refplan
