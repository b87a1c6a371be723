/*
 * Splits the VNA's frequency range into bands at the edges where the hardware changes paths, and
 * answers band, tuning and frequency-list requests. InitVNAFreqTable joins the VCO core changes
 * with the fixed edges and thresholds and stores the bands in m_vnaBands, so it must run before
 * the band and list operations. BuildVNAFreqList adds grid points on both sides of the edges to a
 * requested list; GetVNAFreqBandRange recognises such pairs at VCO core changes and joins the
 * bands there. These steps compare doubles exactly, so they need the grid the table was built
 * with.
 */
#include "family500/hw/VnaFreqTable500.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/vco_calib_constant.hpp"
#include "family500/hw/cHW500.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

// The table starts one hertz below the first fixed band; edges at or below it are not added.
constexpr double kVnaTableLowest = 10e6;
// EdgeGrid adds one hertz to a start that is off the grid, so the lowest point it offers is
// 10,000,000 Hz.
constexpr double kVnaTableFirstEdge = 9'999'999.0;
// A fixed edge is stored one hertz below the grid point 500 kHz above it.
constexpr double kVnaFixedEdgeLift = 499'999.0;

// Even entries are band starts, odd entries are stops, and each start repeats the stop before it.
// BuildBands relies on this: it reads only the odd entries and takes the last one as the end of
// the fixed range.
constexpr std::array<VNAEdgePoint, 16> kVnaFixedBandEdges {{
    {10e6, vnatable::kFixedEdge},
    {22e6, vnatable::kFixedEdge},  //
    {22e6, vnatable::kFixedEdge},
    {2.18e9, vnatable::kFixedEdge},  //
    {2.18e9, vnatable::kFixedEdge},
    {4e9, vnatable::kFixedEdge},  //
    {4e9, vnatable::kFixedEdge},
    {4.9e9, vnatable::kFixedEdge},  //
    {4.9e9, vnatable::kFixedEdge},
    {5.54e9, vnatable::kFixedEdge},  //
    {5.54e9, vnatable::kFixedEdge},
    {5.8e9, vnatable::kFixedEdge},  //
    {5.8e9, vnatable::kFixedEdge},
    {6.75e9, vnatable::kFixedEdge},  //
    {6.75e9, vnatable::kFixedEdge},
    {7.5e9, vnatable::kFixedEdge},  //
}};

// Receiver and source settings of the two VNA source levels.
constexpr KVX_API::VNASourceLevelInfo kVnaSourceLevels[2] = {
    {-20.0, -10.0, 1, -10.0, 0},
    {-44.0, -30.0, 0, 0.0, 0},
};

// The VNA measurement's step choices for an offset from the integer boundary (Hz).
constexpr double kVnaStepFine = 100.0, kVnaStepMedium = 200.0, kVnaStepCoarse = 1000.0;
// The limits are inclusive: an offset of exactly 1000 Hz still gets the 100 Hz step.
constexpr double kVnaStepFineUpTo = 1000.0, kVnaStepMediumUpTo = 2000.0, kVnaStepCoarseUpTo = 10000.0;

bool isVnaGridMultiple(double f, double grid) { return grid > 0.0 && std::fmod(f, grid) == 0.0; }

}  // namespace

namespace vnatable {

std::span<const VNAEdgePoint> FixedBandEdges() { return kVnaFixedBandEdges; }

double RoundToGrid(double freq, double grid)
{
    // Written as a negation so that a NaN grid is caught too; grid <= 0.0 would let it through.
    if (!(grid > 0.0) || !std::isfinite(grid))
        return freq;
    // Halves go up for positive frequencies: on a 100 Hz grid 22,499,950 is 224,999.5 steps, plus
    // 0.5 makes 225,000, so the result is 22,500,000.
    return grid * std::trunc(freq / grid + 0.5);
}

KVX_API::Status TgVcoCoreChanges(KVX_API::CalibrationBaseConstants* constants, double grid, std::vector<double>* points)
{
    // Cleared before the first check, so an error return leaves no points of an earlier call
    // behind.
    points->clear();
    Numa::iVcoCalibConstant* table = constants != nullptr ? constants->GetTgVcoCalibConstant() : nullptr;
    if (table == nullptr)
        return errorParameter;
    const int n = table->GetCount();
    const int rows = table->GetValuesPerEntry();
    // An empty table is not an error; there are simply no changes to report.
    if (n <= 0)
        return 0;
    // Must come before the allocation: a negative row count cast to size_t would ask for an
    // enormous buffer.
    if (rows <= 0)
        return errorParameter;
    std::vector<double> freqs(static_cast<std::size_t>(n));
    std::vector<float> values(static_cast<std::size_t>(n) * static_cast<std::size_t>(rows));
    int count = n;
    if (const KVX_API::Status st = table->GetTable(&count, values.data(), freqs.data()); st != 0)
        return st;
    // The read gets count by pointer and may change it; the clamp keeps the loop inside the n
    // entries allocated.
    count = std::clamp(count, 0, n);
    // Row 0 holds the cores, whole numbers stored as floats.
    for (int i = 1; i < count; ++i) {
        // The point taken is the last frequency with the old core: cores 1, 1, 2 at 3.0, 3.1 and
        // 3.2 GHz give one point at 3.1 GHz.
        if (static_cast<long>(values[static_cast<std::size_t>(i)]) !=
            static_cast<long>(values[static_cast<std::size_t>(i - 1)]))
            points->push_back(RoundToGrid(freqs[static_cast<std::size_t>(i - 1)], grid));
    }
    return 0;
}

std::vector<VNABand> BuildBands(std::span<const double> thresholds, std::span<const double> vcoChanges, double grid)
{
    std::vector<VNAEdgePoint> edges;
    edges.push_back({kVnaTableFirstEdge, kFixedEdge});
    const std::span<const VNAEdgePoint> fixed = FixedBandEdges();
    for (std::size_t i = 1; i < fixed.size(); i += 2) {
        const bool last = i + 1 == fixed.size();
        const double f = fixed[i].Freq;
        // The last fixed edge is not lifted and stays at exactly 7.5 GHz, whereas 22 MHz becomes
        // 22,499,999 Hz.
        if (last)
            edges.push_back({f, kFixedEdge});
        else if (f > kVnaTableLowest)
            edges.push_back({f + kVnaFixedEdgeLift, kFixedEdge});
    }
    for (double t : thresholds)
        if (t > kVnaTableLowest)
            edges.push_back({t, kTgThreshold});
    for (double f : vcoChanges) {
        if (!(f > kVnaTableLowest))
            continue;
        // Edges are rounded first because fixed ones lie one hertz below a grid point. On a 100 Hz
        // grid 22,499,999 rounds to 22,500,000, so a change at 22,500,100 is dropped and one at
        // 22,500,200 is kept. Changes accepted earlier are in edges as well, so of two close
        // changes only the first stays.
        const bool nearEdge = std::any_of(edges.begin(), edges.end(), [&](const VNAEdgePoint& e) {
            return std::fabs(RoundToGrid(e.Freq, grid) - f) < 2.0 * grid;
        });
        if (!nearEdge)
            edges.push_back({f, kTgVcoCoreChange});
    }
    // The three sources were appended one after another, and the pairing below needs neighbours in
    // frequency order.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const VNAEdgePoint& a, const VNAEdgePoint& b) { return a.Freq < b.Freq; });
    std::vector<VNABand> bands;
    for (std::size_t k = 0; k + 1 < edges.size(); ++k)
        bands.push_back({edges[k], edges[k + 1]});
    return bands;
}

std::vector<double> EdgeGrid(const std::vector<VNABand>& bands, double first, double last, double grid)
{
    std::vector<double> out;
    for (const VNABand& b : bands) {
        // An edge belongs to the band it stops, so the next band's first point lies above it: one
        // grid step for an edge on the grid, one hertz for a fixed edge. On a 100 Hz grid
        // 22,499,999 gives 22,500,000.
        const double s = isVnaGridMultiple(b.Start.Freq, grid) ? b.Start.Freq + grid : b.Start.Freq + 1.0;
        // The counterpart below the edge: 22,499,999 - 99 = 22,499,900, exactly one grid step
        // under the next band's first point. A stop on the grid is used unchanged.
        const double e = isVnaGridMultiple(b.Stop.Freq, grid) ? b.Stop.Freq : b.Stop.Freq - (grid - 1.0);
        if (first < s && s < last)
            out.push_back(s);
        if (first < e && e <= last)
            out.push_back(e);
    }
    return out;
}

std::vector<double> Merge(std::span<const double> a, std::span<const double> b)
{
    std::vector<double> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0;
    // Both lists must ascend. With a = {22.0, 22.5} and b = {21, 22, 23}, 21 goes out first, 22
    // drops its twin in a, 22.5 is let through before 23, and the result is 21, 22, 22.5, 23.
    for (double v : b) {
        while (i < a.size() && a[i] < v)
            out.push_back(a[i++]);
        if (i < a.size() && a[i] == v)
            ++i;
        out.push_back(v);
    }
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    return out;
}

std::vector<VNABand> MergedBands(const std::vector<VNABand>& bands, std::span<const double> freqs, double grid)
{
    // Frequencies followed by another within one grid step: the pairs placed around an edge.
    std::set<double> straddled;
    // The bound is written as i + 1 < size() because size() is unsigned: size() - 1 would wrap
    // around for an empty list.
    for (std::size_t i = 0; i + 1 < freqs.size(); ++i)
        if (std::fabs(freqs[i + 1] - freqs[i]) <= grid)
            straddled.insert(freqs[i]);
    // Only a VCO core change is removed; a fixed edge or threshold always stays.
    const auto removed = [&](const VNAEdgePoint& e) {
        // A core change lies on the grid, and EdgeGrid offers it unchanged with the next point one
        // grid step later. Its own frequency is therefore the lower one of the pair, which is what
        // the set holds.
        return e.Kind == kTgVcoCoreChange && straddled.count(e.Freq) != 0;
    };
    std::vector<VNABand> rows;
    for (std::size_t j = 0; j < bands.size(); ++j) {
        VNABand row {bands[j].Start, bands[j].Stop};
        // The test runs again on each newly reached stop, so several bands in a row can collapse
        // into one. The last band has no follower to join.
        while (removed(bands[j].Stop) && j + 1 < bands.size())
            row.Stop = bands[++j].Stop;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace vnatable

// ---------------------------------------------------------------------------------------
// The hardware object's VNA operations

void cHW500::SetEnableVnaMode(bool enable)
{
    // Stored before the chips are reached, so GetEnableVnaMode reports the requested mode even
    // when there is no LO1 object.
    m_vnaMode = enable;
    if (KVX_API::iLO* lo1 = m_rf.GetLO1(); lo1 != nullptr)
        lo1->SetVnaMode(enable);
    if (m_hwLimits.LOType == 1)
        if (KVX_API::iLO* pll = m_rf.GetPLL(); pll != nullptr)
            pll->SetVnaMode(enable);
}

bool cHW500::GetEnableVnaMode() { return m_vnaMode; }

KVX_API::Status cHW500::InitVNAFreqTable()
{
    const double grid = GetVNAFreqResolution();
    std::vector<double> changes;
    const KVX_API::Status st = vnatable::TgVcoCoreChanges(m_calConstants, grid, &changes);
    if (st == 0)
        KVX_LOG(KVX_API::LOG_VNA,
                "HW500::InitVNAFreqTable() Added %d calibration points due to TG VCO core value change",
                static_cast<int>(changes.size()));
    else
        KVX_LOG(KVX_API::LOG_ERROR, "HW500::InitVNAFreqTable() error retrieving VNA core band edges.");
    const double thresholds[] = {kTgMixedUpTo, kTgHighBandAbove};
    // Built even when the core read failed: changes is then empty and the table holds just the
    // fixed edges and thresholds. A non-zero status therefore does not mean that there are no
    // bands.
    m_vnaBands = vnatable::BuildBands(thresholds, changes, grid);
    return st;
}

KVX_API::Status cHW500::GetVNAFreqBandRange(Numa::MatReal64* bands, Numa::VecReal64* freqs)
{
    if (bands == nullptr)
        return errorParameter;
    if (m_vnaBands.empty())
        return errorFailed;
    std::span<const double> list;
    // Without frequencies nothing is straddled, and each band keeps its own row.
    if (freqs != nullptr && freqs->GetSize() > 0)
        list = std::span<const double>(freqs->GetPtr(), freqs->GetSize());
    const std::vector<VNABand> rows = vnatable::MergedBands(m_vnaBands, list, GetVNAFreqResolution());
    bands->Resize(rows.size(), 2);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        (*bands)(r, 0) = rows[r].Start.Freq;
        (*bands)(r, 1) = rows[r].Stop.Freq;
    }
    return 0;
}

KVX_API::Status cHW500::GetVNAFreqBandRangeDefault(Numa::MatReal64* bands)
{
    return GetVNAFreqBandRange(bands, nullptr);
}

std::uint32_t cHW500::FindVNABandIndex(double freq)
{
    if (m_vnaBands.empty())
        return kNoBand;
    // Also takes in frequencies below the table's start, which count as band 0.
    if (freq <= m_vnaBands[0].Stop.Freq)
        return 0;
    // The start is excluded and the stop included, so a frequency exactly on an edge belongs to
    // the lower band, in line with EdgeGrid. Above the last stop no band matches.
    for (std::size_t i = 1; i < m_vnaBands.size(); ++i)
        if (m_vnaBands[i].Start.Freq < freq && freq <= m_vnaBands[i].Stop.Freq)
            return static_cast<std::uint32_t>(i);
    return kNoBand;
}

KVX_API::Status cHW500::TuneVNA(double freq, std::uint32_t configuration)
{
    // A failed tune returns before the bridge is touched.
    if (const KVX_API::Status st = SetCenterFreq(freq, false, -1.0); st != 0)
        return st;
    return SetVNAConfiguration(configuration);
}

KVX_API::Status cHW500::SetVNAConfiguration(std::uint32_t configuration)
{
    // The bridge select has four paths; another value would write into the next field.
    if (configuration > KVX_API::TgBridgeOff)
        return errorParameter;
    // Nothing is rolled back: if a bridge step below fails, the crossover stays off and the input
    // switch keeps its setting.
    m_rf.SetTGCrossover(false);
    KVX_API::Status st = SetTgBridgeSelect(static_cast<KVX_API::TgBridgePath>(configuration));
    if (st == 0)
        st = SetTgBridgeEnable(true);
    if (st != 0)
        return st;
    m_rf.SetInputSwitchSelect(false);
    return 0;
}

KVX_API::Status cHW500::GetVNASourceLevels(std::uint32_t powerId, KVX_API::VNASourceLevelInfo* info)
{
    if (info == nullptr || powerId >= std::size(kVnaSourceLevels))
        return errorParameter;
    *info = kVnaSourceLevels[powerId];
    return 0;
}

bool cHW500::AdjustVNAFreqStep(double step, double* adjusted)
{
    if (adjusted == nullptr)
        return false;
    const double a = std::fabs(step);
    const double half = GetVNAFreqResolution() / 2.0;
    // -1 with a false return means that no step fits. With a resolution of 100 Hz, an offset of 40
    // Hz is within half a step and gives -1, -1500 Hz gives 200, and 20,000 Hz is beyond the
    // coarse limit and gives -1 again.
    double value = -1.0;
    if (a <= half)
        value = -1.0;
    else if (a <= kVnaStepFineUpTo)
        value = kVnaStepFine;
    else if (a <= kVnaStepMediumUpTo)
        value = kVnaStepMedium;
    else if (a <= kVnaStepCoarseUpTo)
        value = kVnaStepCoarse;
    *adjusted = value;
    return value > 0.0;
}

KVX_API::Status cHW500::BuildVNAFreqList(std::uint32_t count, const double* freqs, Numa::VecReal64* list)
{
    // Succeeds before the pointers are checked and leaves list as it was.
    if (count == 0)
        return 0;
    if (freqs == nullptr || list == nullptr)
        return errorParameter;
    if (count == 1) {
        list->Resize(1);
        (*list)[0] = freqs[0];
        return 0;
    }
    // freqs must ascend: its first and last entries serve as the range limits, and Merge walks
    // both lists in order.
    const std::vector<double> edges =
        vnatable::EdgeGrid(m_vnaBands, freqs[0], freqs[count - 1], GetVNAFreqResolution());
    const std::vector<double> merged = vnatable::Merge(edges, std::span<const double>(freqs, count));
    list->Resize(merged.size());
    std::copy(merged.begin(), merged.end(), list->GetPtr());
    return 0;
}

KVX_API::Status cHW500::BuildVNAFreqGrid(double first, double last, Numa::VecReal64* list)
{
    if (list == nullptr)
        return errorParameter;
    // Holds edge points alone: first is not among them, and last only when it is itself the point
    // below an edge.
    const std::vector<double> points = vnatable::EdgeGrid(m_vnaBands, first, last, GetVNAFreqResolution());
    list->Resize(points.size());
    std::copy(points.begin(), points.end(), list->GetPtr());
    return 0;
}

double cHW500::RoundToVNAFreqGrid(double freq) { return vnatable::RoundToGrid(freq, GetVNAFreqResolution()); }

}  // namespace KVX500_API
