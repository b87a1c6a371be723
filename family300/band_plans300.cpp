/*
 * Expands compact rows, written in MHz and small integers, into the three band plans, and derives
 * the nominal reference-level table from one of them. Everything is built once during static
 * initialisation, in the order of definition, so the early-board plan has to stand above the
 * reference table that reads it. The accessors at the end hand out bare pointers to the first row;
 * a caller takes the length from the row-count constants in the header, which must change together
 * with the rows here.
 */
#include "family300/band_plans300.hpp"

#include <array>
#include <cmath>

namespace KVX300_API {

namespace {

using KVX_API::BandPlanEntry;

// Start, end (MHz), LF path, filter band, first-IF path, second LO, LO1 high side, swap I/Q.
struct Row {
    // The integer columns stay plain int so that a row can be written as bare numbers; build()
    // narrows them to the record's field types.
    double start, end;
    int lf, band, firstIF, secondLO, highSide, swap;
};

// N comes from the initialiser list, so an added row enlarges the plan without a change here. The
// scaling turns a start of 22 into 22e6 Hz.
template <std::size_t N>
std::array<BandPlanEntry, N> build(const Row (&rows)[N])
{
    std::array<BandPlanEntry, N> out{};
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

// Rows ascend and touch: each end is the next row's start, and an edit has to move both. In all
// three tables the first-IF and second-LO columns agree row by row, and swap I/Q equals the
// high-side flag except in the LF row, which is high side without a swap.
const Row kDefault[] = {
    {0, 22, 1, 1, 1, 1, 1, 0},       {22, 700, 0, 1, 1, 1, 1, 1},     {700, 1850, 0, 2, 1, 1, 1, 1},
    {1850, 2700, 0, 3, 0, 0, 1, 1},  {2700, 3700, 0, 4, 0, 0, 1, 1},  {3700, 4175, 0, 5, 0, 0, 1, 1},
    {4175, 4225, 0, 5, 1, 1, 0, 0},  {4225, 4750, 0, 5, 0, 0, 1, 1},  {4750, 4960, 0, 5, 0, 0, 0, 0},
    {4960, 5700, 0, 6, 0, 0, 0, 0},  {5700, 6220, 0, 7, 0, 0, 0, 0},  {6220, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

const Row kAlternate[] = {
    {0, 22, 1, 1, 1, 1, 1, 0},       {22, 700, 0, 1, 1, 1, 1, 1},     {700, 1850, 0, 2, 1, 1, 1, 1},
    {1850, 2340, 0, 3, 0, 0, 1, 1},  {2340, 2420, 0, 3, 1, 1, 1, 1},  {2420, 2700, 0, 3, 0, 0, 1, 1},
    {2700, 3700, 0, 4, 0, 0, 1, 1},  {3700, 4570, 0, 5, 1, 1, 0, 0},  {4570, 4630, 0, 5, 0, 0, 1, 1},
    {4630, 4750, 0, 5, 1, 1, 0, 0},  {4750, 4960, 0, 5, 0, 0, 0, 0},  {4960, 5700, 0, 6, 1, 1, 0, 0},
    {5700, 5805, 0, 7, 1, 1, 0, 0},  {5805, 6220, 0, 7, 0, 0, 0, 0},  {6220, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

const Row kEarly[] = {
    {0, 21, 1, 1, 1, 1, 1, 0},       {21, 700, 0, 1, 1, 1, 1, 1},     {700, 1700, 0, 2, 1, 1, 1, 1},
    {1700, 2380, 0, 3, 1, 1, 1, 1},  {2380, 2470, 0, 3, 0, 0, 1, 1},  {2470, 2550, 0, 3, 1, 1, 1, 1},
    {2550, 2700, 0, 3, 0, 0, 1, 1},  {2700, 3000, 0, 4, 1, 1, 1, 1},  {3000, 3700, 0, 4, 0, 0, 1, 1},
    {3700, 3800, 0, 5, 1, 1, 0, 0},  {3800, 4570, 0, 5, 1, 1, 0, 0},  {4570, 4630, 0, 5, 0, 0, 0, 0},
    {4630, 4750, 0, 5, 1, 1, 0, 0},  {4750, 4960, 0, 5, 0, 0, 0, 0},  {4960, 5700, 0, 6, 1, 1, 0, 0},
    {5700, 6000, 0, 7, 1, 1, 0, 0},  {6000, 6200, 0, 7, 0, 0, 0, 0},  {6200, 7400, 0, 7, 1, 1, 0, 0},
    {7400, 8100, 0, 8, 1, 1, 0, 0},
};

const auto kDefaultPlan = build(kDefault);
const auto kAlternatePlan = build(kAlternate);
const auto kEarlyPlan = build(kEarly);

// Rounds to the nearest multiple of step, halves away from zero: 7.258 with step 0.01 gives 7.26,
// -0.484 with step 0.1 gives -0.5.
double roundTo(double v, double step) { return std::round(v / step) * step; }

// The nominal table follows the early-board plan's bands and first IFs (IF1 2442 MHz
// high, 1250 MHz low); losses and gains move smoothly with frequency.
std::array<RefLevelTableRow, kRefLevelTableRows> buildRefTable()
{
    std::array<RefLevelTableRow, kRefLevelTableRows> t{};
    // Row 0 is fixed by hand; the loop starts at 1, so no formula below touches it.
    t[0] = {20e6, 0, 20e6, 0, 20, 0, 0, 12.5, 2.0, 0};
    for (std::uint32_t i = 1; i < kRefLevelTableRows; ++i) {
        // Row 1 sits at 20 MHz, the later ones on a 40 MHz grid: row 2 is 40 MHz, row 76 is 3000
        // MHz and the last, row 156, is 6200 MHz.
        const double mhz = i == 1 ? 20.0 : 40.0 * (i - 1);
        const BandPlanEntry* row = &kEarlyPlan[0];
        // The last entry that starts at or below the frequency wins, which relies on the ascending
        // order. A frequency on a boundary belongs to the upper band: 3000 MHz takes the row 3000
        // to 3700, hence filter band 4 and the 1250 MHz first IF.
        for (const BandPlanEntry& e : kEarlyPlan)
            if (e.StartFreq <= mhz * 1e6)
                row = &e;
        const bool high = row->FirstIFPath == 1;
        // Two straight lines that meet at 3080 MHz: 12.5 at 20 MHz, 10.84 at 3080 MHz and 8.5 at
        // 6000 MHz. The next grid point, 6040 MHz, jumps to a constant 11.3.
        double me;
        if (mhz >= 6040)
            me = 11.3;
        else if (mhz <= 3080)
            me = 12.5 - (mhz - 20) * (12.5 - 10.84) / (3080 - 20);
        else
            me = 10.84 - (mhz - 3080) * (10.84 - 8.5) / (6000 - 3080);
        RefLevelTableRow& r = t[i];
        r.StartFreq = mhz * 1e6;
        r.FilterBand = static_cast<std::int32_t>(row->FilterBand);
        r.IF1Freq = high ? 2442e6 : 1250e6;
        r.InputPathLoss = i == 1 ? 0.0 : roundTo(15.0 * mhz / 6200.0, 0.01);
        r.TwentyDbLoss = 20;
        r.PreampGain = i == 1 ? 0.0 : roundTo(-mhz / 6200.0, 0.1);
        r.RFAttenError = 0;
        // The floor of 8.5 is the value the second line reaches at 6000 MHz, so rounding error
        // there cannot take it lower.
        r.MEAmpGain = roundTo(std::max(me, 8.5), 0.01);
        r.IFPathLossDelta = roundTo(2.0 + 0.6 * (mhz - 20) / 6180.0, 0.1);
        r.IFGainError = high ? 0.0 : 2.0;
    }
    return t;
}

const auto kRefTable = buildRefTable();

}  // namespace

// The tables have static storage, so the pointers stay valid while the program runs and must not
// be freed.
const KVX_API::BandPlanEntry* DefaultBandPlan() { return kDefaultPlan.data(); }
const KVX_API::BandPlanEntry* AlternateBandPlan() { return kAlternatePlan.data(); }
const KVX_API::BandPlanEntry* EarlyBoardBandPlan() { return kEarlyPlan.data(); }
const RefLevelTableRow* NominalRefLevelTable() { return kRefTable.data(); }

}  // namespace KVX300_API
