#pragma once
// Fixed data of the LO1 reference planning: the three candidate lists (Hz, in the order
// they are tried) and the table of fractional divide ratios the LO1 synthesizer handles
// badly; and the parser of the engineers' reference override table.
#include <span>
#include <string_view>
#include <vector>

namespace KVX500_API::refplan {

std::span<const double> IntegerMultipleCandidates();
std::span<const double> PreferredFractionalCandidates();
std::span<const double> SecondaryFractionalCandidates();

// The fractional part of vco / half (both MHz).
double FractionalPart(double vcoMHz, double halfMHz);
// True when a fractional part lies within an entry of the bad-fraction table (both ends
// of each entry's span included).
bool IsBadFraction(double fraction);

// One line of the reference override table (MHz).
struct RefOverrideRow {
    double vcoMHz;
    double referenceMHz;
    double rangeMHz;
};
// The rows of the reference override table: lines of three unsigned decimal numbers
// (VCO, reference, range), each taken whole, separated by blanks and followed by anything;
// other lines are skipped. Carriage returns are ignored; numbers are read the same in
// every locale. A number that cannot be converted ends the reading.
std::vector<RefOverrideRow> ParseRefOverrideTable(std::string_view text);

}  // namespace KVX500_API::refplan
