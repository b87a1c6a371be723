#pragma once
// The VNA band table of the 500/600 family: the edges where the hardware changes paths
// (fixed band edges, the tracking generator's band thresholds, its VCO core changes), the
// bands between them, the grid points placed around every edge and the merge of those
// points into a requested frequency list. Pure functions of their inputs; cHW500 keeps the
// table and answers the VNA operations with them.
#include <cstdint>
#include <span>
#include <vector>

#include "common/family_types.hpp"

namespace KVX500_API {

struct VNAEdgePoint {
    double Freq = -1.0;  // Hz
    std::uint32_t Kind = 0;  // one of the kinds below
};

struct VNABand {
    VNAEdgePoint Start;
    VNAEdgePoint Stop;
};

namespace vnatable {

inline constexpr std::uint32_t kFixedEdge = 1;
inline constexpr std::uint32_t kTgThreshold = 2;
inline constexpr std::uint32_t kTgVcoCoreChange = 3;

// The eight fixed VNA bands as (start, stop) pairs, 10 MHz to 7.5 GHz.
std::span<const VNAEdgePoint> FixedBandEdges();

// grid x the whole part (toward zero) of freq / grid + 0.5; freq itself for a grid that is
// not a positive number.
double RoundToGrid(double freq, double grid);

// Grid-rounded frequencies of the entries after which the generator's VCO core changes.
// 302 without constants or without the table, a failing table read's status; no points then.
KVX_API::Status TgVcoCoreChanges(KVX_API::CalibrationBaseConstants* constants, double grid,
                                 std::vector<double>* points);

// The band table: fixed edges, thresholds above 10 MHz and each VCO core change above
// 10 MHz that lies two grid steps or more from every edge before it, sorted.
std::vector<VNABand> BuildBands(std::span<const double> thresholds, std::span<const double> vcoChanges, double grid);

// Grid points around every band edge within (first, last], in band order.
std::vector<double> EdgeGrid(const std::vector<VNABand>& bands, double first, double last, double grid);

// The ascending lists a and b interleaved; a point of a equal to one of b is listed once.
std::vector<double> Merge(std::span<const double> a, std::span<const double> b);

// (start, stop) rows of the bands, two bands joined wherever the generator's VCO core
// change between them is straddled by two frequencies of freqs one grid step apart or less.
std::vector<VNABand> MergedBands(const std::vector<VNABand>& bands, std::span<const double> freqs, double grid);

}  // namespace vnatable

}  // namespace KVX500_API
