#pragma once
// Fixed data of the LO1 reference planning: the three candidate lists (Hz, in the order
// they are tried) and the table of fractional divide ratios the LO1 synthesizer handles
// badly.
#include <span>

namespace KVX500_API::refplan {

std::span<const double> IntegerMultipleCandidates();
std::span<const double> PreferredFractionalCandidates();
std::span<const double> SecondaryFractionalCandidates();

// The fractional part of vco / half (both MHz).
double FractionalPart(double vcoMHz, double halfMHz);
// True when a fractional part lies within an entry of the bad-fraction table (both ends
// of each entry's span included).
bool IsBadFraction(double fraction);

}  // namespace KVX500_API::refplan
