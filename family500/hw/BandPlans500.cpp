/*
 * Builds three frequency band plans at compile time and picks one by converter presence and
 * revision. Each plan is the eight common rows up to 7.5 GHz followed by its own converter rows.
 * Within a plan each row starts where the previous one stops, so an edit to one edge needs the
 * same edit in its neighbour. The spans returned refer to constants with static storage and stay
 * valid throughout.
 */
#include "family500/hw/BandPlans500.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace KVX500_API {

using KVX_API::BandPlanEntry;

namespace {

// Every row of every plan: first IF path 0, LO1 on the high side.
constexpr BandPlanEntry row(double startMHz, double stopMHz, std::uint8_t lfPath, std::uint32_t band,
                            std::uint32_t secondLO, std::uint32_t lo1Out, std::uint32_t rfPath, std::uint8_t swapIQ)
{
    // Edges are given in MHz and stored in Hz: 22 becomes 22e6.
    return BandPlanEntry {startMHz * 1e6, stopMHz * 1e6, lfPath, band, 0, secondLO, lo1Out, rfPath, 1, swapIQ};
}

// A band of the converter: no LF path, LO2 setting 1, primary RF path; the first
// converter row takes LO1 output 0, the later ones output 1.
constexpr BandPlanEntry mfc(double startMHz, double stopMHz, std::uint32_t band, std::uint8_t swapIQ,
                            bool first = false)
{
    return row(startMHz, stopMHz, 0, band, 1, first ? 0 : 1, 0, swapIQ);
}

// Rows up to 7.5 GHz, the same in every plan.
constexpr BandPlanEntry kCommonRows[] = {
    row(0, 22, 1, 0, 1, 0, 0, 0),      row(22, 2180, 0, 0, 1, 0, 0, 1),   row(2180, 4000, 0, 0, 1, 1, 0, 1),
    row(4000, 4900, 0, 1, 0, 0, 1, 1), row(4900, 5540, 0, 2, 0, 0, 1, 1), row(5540, 5800, 0, 2, 0, 1, 1, 1),
    row(5800, 6750, 0, 3, 0, 1, 1, 1), row(6750, 7500, 0, 4, 0, 1, 1, 1),
};
constexpr std::size_t kCommon = std::size(kCommonRows);

// N is deduced from the array passed in, so the plan's length follows the rows: 8 + 13 = 21 for
// kConverter21.
template <std::size_t N> constexpr std::array<BandPlanEntry, kCommon + N> plan(const BandPlanEntry (&converterRows)[N])
{
    std::array<BandPlanEntry, kCommon + N> out {};
    for (std::size_t i = 0; i < kCommon; ++i)
        out[i] = kCommonRows[i];
    for (std::size_t i = 0; i < N; ++i)
        out[kCommon + i] = converterRows[i];
    return out;
}

// Band 10 takes two rows because the LO1 output changes at 8980 MHz, from 0 to 1. The last
// argument before it, swapIQ, drops to 0 from 20 GHz up.
constexpr BandPlanEntry kConverter21[] = {
    mfc(7500, 8980, 10, 1, true), mfc(8980, 10000, 10, 1),  mfc(10000, 11100, 11, 1), mfc(11100, 13000, 12, 1),
    mfc(13000, 16100, 13, 1),     mfc(16100, 16500, 14, 1), mfc(16500, 20000, 15, 1), mfc(20000, 20400, 16, 0),
    mfc(20400, 23000, 17, 0),     mfc(23000, 25400, 18, 0), mfc(25400, 26000, 19, 0), mfc(26000, 29000, 20, 0),
    mfc(29000, 31800, 21, 0),
};

constexpr BandPlanEntry kConverter23[] = {
    mfc(7500, 8980, 22, 1, true), mfc(8980, 10000, 23, 1),  mfc(10000, 11880, 24, 1), mfc(11880, 12580, 25, 1),
    mfc(12580, 13000, 26, 1),     mfc(13000, 15380, 27, 1), mfc(15380, 16500, 28, 1), mfc(16500, 16980, 29, 1),
    mfc(16980, 20000, 30, 1),     mfc(20000, 21120, 31, 0), mfc(21120, 21820, 32, 0), mfc(21820, 23500, 33, 0),
    mfc(23500, 24620, 34, 0),     mfc(24620, 26220, 35, 0), mfc(26220, 31800, 36, 0),
};

// This plan ends at 18 GHz, where the other two reach 31.8 GHz, and swapIQ stays 1 throughout.
constexpr BandPlanEntry kConverter15[] = {
    mfc(7500, 8980, 39, 1, true), mfc(8980, 10380, 40, 1),  mfc(10380, 10700, 41, 1), mfc(10700, 12700, 42, 1),
    mfc(12700, 13780, 43, 1),     mfc(13780, 15200, 44, 1), mfc(15200, 18000, 45, 1),
};

constexpr auto kPlan21 = plan(kConverter21);
constexpr auto kPlan23 = plan(kConverter23);
constexpr auto kPlan15 = plan(kConverter15);
// Stops the build when a row is added or lost without the plan's name being changed to match.
static_assert(kPlan21.size() == 21 && kPlan23.size() == 23 && kPlan15.size() == 15);

}  // namespace

std::span<const BandPlanEntry> BandPlan21() { return kPlan21; }
std::span<const BandPlanEntry> BandPlan23() { return kPlan23; }
std::span<const BandPlanEntry> BandPlan15() { return kPlan15; }

std::span<const BandPlanEntry> BandPlanFor(bool converterInstalled, std::int32_t converterRevision)
{
    if (converterInstalled && converterRevision == 0)
        return kPlan23;
    if (converterInstalled && converterRevision == 10)
        return kPlan15;
    // Also the answer without a converter, whatever revision is passed, and for an installed one
    // whose revision is neither 0 nor 10.
    return kPlan21;
}

}  // namespace KVX500_API
