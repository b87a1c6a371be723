/*
 * Holds a gain normalisation table measured at band-plan midpoints and, separately, computes a
 * temperature-drift correction for the path gain. ResetToBandPlan takes the midpoints and board
 * variant from the hardware and loads the drift tables; the measurement plan and SetNormTable both
 * build on those midpoints. The correction stays at zero until an alignment temperature or a drift
 * table arrives, and does not read the normalisation table. Serialising and parsing cover the
 * axis, band rows and normalisation table, leaving the temperatures and drift state out of the
 * block.
 */
#include "family300/calconst/RFPathGainNormCalibConstant.hpp"

#include <algorithm>
#include <cmath>

#include "common/chw.hpp"
#include "common/config_file_base.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// Six 32-bit words: version, row count, column count and the offsets of axis, band rows and table.
constexpr std::int32_t kGainNormHeaderBytes = 24;
constexpr double kFirstBandStart = 22e6;
// Alignment temperatures outside this range, in degrees C, yield no correction.
constexpr double kLowestTemperature = -100.0, kHighestTemperature = 200.0;
constexpr double kOffsetVariantB = 0.47, kOffsetOther = -0.1;

// The field order differs from the band rows of block 5, so the two readers cannot be swapped. The
// last two flags share one word at 40 and 41, and padding fills the row to 48 bytes.
bool readGainNormBandRow(const PayloadReader& rd, std::int64_t at, BandPlanEntry& e)
{
    e = BandPlanEntry {};
    return rd.Field(at, e.StartFreq) && rd.Field(at + 8, e.StopFreq) && rd.Field(at + 16, e.LFPath) &&
        rd.Field(at + 20, e.FilterBand) && rd.Field(at + 24, e.FirstIFPath) && rd.Field(at + 28, e.SecondLOSetting) &&
        rd.Field(at + 32, e.Lo1RfOuputSelected) && rd.Field(at + 36, e.RFPathSelected) &&
        rd.Field(at + 40, e.LO1HighSide) && rd.Field(at + 41, e.SwapIQ);
}

void writeGainNormBandRow(PayloadWriter& w, const BandPlanEntry& e)
{
    w.Put<double>(e.StartFreq);
    w.Put<double>(e.StopFreq);
    w.PutByte(e.LFPath);
    w.PutZeros(3);
    w.Put<std::uint32_t>(e.FilterBand);
    w.Put<std::uint32_t>(e.FirstIFPath);
    w.Put<std::uint32_t>(e.SecondLOSetting);
    w.Put<std::uint32_t>(e.Lo1RfOuputSelected);
    w.Put<std::uint32_t>(e.RFPathSelected);
    w.PutByte(e.LO1HighSide);
    w.PutByte(e.SwapIQ);
    w.PutZeros(6);
}

// The drift of a table row at temperature t relative to its middle temperature.
double driftAt(const GainDriftTable& table, const std::array<double, 5>& row, double t)
{
    // Finds the segment i - 1..i that holds t. For temperatures 0, 10, 20, 30, 40 and t = 25 it
    // stops at i = 3, between 20 and 30; t = 50 runs to 5 and is brought back to the last segment.
    std::size_t i = 1;
    while (i < 5 && !(t < table.temps[i]))
        ++i;
    if (i == 5)
        i = 4;
    const double t0 = table.temps[i - 1];
    // Two equal table temperatures would make a segment of zero width and a division by zero in a
    // linear interpolation.
    double t1 = table.temps[i];
    if (t1 == t0)
        t1 = t0 + 0.001;
    return InterpolateTwoPoint(t0, t1, row[i - 1], row[i], t) - row[2];
}

}  // namespace

RFPathGainNormCalibConstant::RFPathGainNormCalibConstant(cHW* hw, cUSBControlBase* usb)
    : CalibConstantBase(hw, usb), drift(ZeroGainDriftTables())
{
    SetBlock(7);
    expectedVersion = 0;
    info.sampleRate = 40e6;
    info.recordLength = 100000;
    info.averages = 1;
    info.flag = 1;
    info.reserved = 0.0;
    info.span = 20.0;
    info.paths[0] = 1;
    info.paths[1] = 2;
    info.paths[2] = 3;
    // A single zero point stands in until a table is set or read. bandRows is still empty, so
    // SerializePayload refuses this state with a size mismatch.
    freqs.Resize(1);
    freqs.SetZero();
    normTable.Resize(1, 1);
    normTable(0, 0) = 0.0f;
    ResetToBandPlan();
}

RFPathGainNormCalibConstant::~RFPathGainNormCalibConstant() = default;

// Clears both the drift switch and the calibration temperature, so these must be set again
// afterwards. The normalisation table and its loaded state are left alone.
void RFPathGainNormCalibConstant::ResetToBandPlan()
{
    const HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
    boardRevisionAbove6 = caps != nullptr && caps->BoardRevision > 6 ? 1 : 0;
    std::uint32_t count = 0;
    BandPlanEntry* rows = nullptr;
    if (hw != nullptr)
        hw->GetBandPlan(&count, &rows);
    if (rows == nullptr)
        count = 0;
    std::fill(std::begin(info.midpoints), std::end(info.midpoints), 0.0);
    // Row 0 is left out, so 5 plan rows give 4 midpoints, the first from row 1. The test for zero
    // comes first because count - 1 is unsigned and would wrap.
    const std::uint32_t n = count > 0 ? std::min<std::uint32_t>(count - 1, kMaxMidpoints) : 0;
    for (std::uint32_t i = 0; i < n; ++i)
        info.midpoints[i] = (rows[i + 1].StartFreq + rows[i + 1].StopFreq) / 2.0;
    info.midpointCount = static_cast<std::int32_t>(n);
    splitBandPlan = 0;
    driftActive = 0;
    calTemperature = 0.0;
    hasCalTemperature = 0;
    drift = LoadGainDriftTables();
}

// Also switches the correction on; before this, or a drift table, GetGainNormalization returns 0.
void RFPathGainNormCalibConstant::SetAlignmentTemperature(double degC)
{
    alignmentTemperature = degC;
    driftActive = 1;
}

// Takes effect on boards above revision 6 alone; the other variants keep their fixed offset.
void RFPathGainNormCalibConstant::SetCalTemperature(double degC)
{
    calTemperature = degC;
    hasCalTemperature = 1;
}

Status RFPathGainNormCalibConstant::StoreToDevice()
{
    if (!IsNormStorageSupported())
        return errorIncompatibleFirmware;
    return CalibConstantBase::StoreToDevice();
}

Status RFPathGainNormCalibConstant::GetCalibInfo(RFPathGainNormCalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

// Checks the whole plan before changing anything, so a refused plan leaves the old one in force.
Status RFPathGainNormCalibConstant::SetCalibInfo(const RFPathGainNormCalibInfo& plan)
{
    const std::int32_t count = plan.midpointCount;
    bool valid = plan.sampleRate > 0.0 && plan.recordLength >= 2 && plan.recordLength <= (1 << 30) &&
        plan.averages >= 1 && count >= 1 && count <= kMaxMidpoints;
    for (const std::int32_t path : plan.paths)
        valid = valid && path >= 0 && path < GainDriftTable::kPaths;
    // Tests the midpoints in use, not those passed in. Entries beyond the band plan are 0, so with
    // 12 midpoints available a request for 13 fails at index 12. The valid test in the loop
    // condition also keeps a count above 40 from reading past the array.
    for (std::int32_t i = 0; valid && i < count; ++i)
        valid = info.midpoints[i] > 0.0;
    if (!valid)
        return errorParameter;
    // The assignment below overwrites the midpoints along with the rest, so they are kept aside
    // and put back.
    double midpoints[kMaxMidpoints];
    std::copy(std::begin(info.midpoints), std::end(info.midpoints), midpoints);
    info = plan;
    std::copy(std::begin(midpoints), std::end(midpoints), info.midpoints);
    return noError;
}

// Column i of the table belongs to midpoint i, so a table may have fewer columns than the plan has
// midpoints but not more.
Status RFPathGainNormCalibConstant::SetNormTable(const Numa::MatReal32& m)
{
    if (m.GetRows() == 0 || m.GetCols() == 0 || m.GetCols() > static_cast<std::size_t>(info.midpointCount))
        return errorParameter;
    const std::size_t cols = m.GetCols();
    std::uint32_t count = 0;
    BandPlanEntry* plan = nullptr;
    if (hw != nullptr)
        hw->GetBandPlan(&count, &plan);
    std::vector<BandPlanEntry> rows(cols);
    for (std::size_t i = 0; i < cols; ++i) {
        // The row is found again through its midpoint frequency; if there is no hardware or no
        // such band, a default row is stored so that bandRows keeps one entry per column.
        const std::uint32_t band = hw != nullptr ? hw->FindBandIndex(info.midpoints[i]) : cHW::kNoBand;
        rows[i] = plan != nullptr && band < count ? plan[band] : BandPlanEntry {};
    }
    freqs.Import(info.midpoints, cols);
    normTable = m;
    bandRows = std::move(rows);
    loaded = 1;
    return noError;
}

Status RFPathGainNormCalibConstant::GetNormRow(std::int32_t row, std::int32_t* count, double** f, float** values)
{
    if (row < 0 || static_cast<std::size_t>(row) >= normTable.GetRows() || count == nullptr || f == nullptr ||
        values == nullptr)
        return errorParameter;
    if (!IsLoaded())
        return errorFailed;
    // Table and axis could differ in length, so both copies are cut to the shorter one.
    const std::size_t n = std::min(freqs.GetSize(), normTable.GetCols());
    *f = NewArrayCopy(freqs.GetPtr(), n);
    *values = NewArrayCopy(normTable[static_cast<std::size_t>(row)], n);
    *count = static_cast<std::int32_t>(n);
    return noError;
}

Status RFPathGainNormCalibConstant::GetNormTable(Numa::VecReal64* f, Numa::MatReal32* table)
{
    if (f == nullptr || table == nullptr)
        return errorParameter;
    if (!IsLoaded())
        return errorFailed;
    *f = freqs;
    *table = normTable;
    return noError;
}

Status RFPathGainNormCalibConstant::SetDriftTable(const Numa::MatReal32& m)
{
    if (m.GetRows() == 0 || m.GetCols() == 0)
        return errorParameter;
    driftTable = m;
    driftActive = 1;
    return noError;
}

// The board revision takes precedence: the split band plan matters only on revisions up to 6.
DriftVariant RFPathGainNormCalibConstant::GetDriftVariant() const
{
    if (boardRevisionAbove6)
        return kDriftA;
    return splitBandPlan ? kDriftB : kDriftC;
}

// Reads the drift at the last alignment temperature from the row for this path and band, then adds
// an offset. Whenever a condition for the correction is missing it returns 0 dB, which leaves the
// gain unchanged.
double RFPathGainNormCalibConstant::GetGainNormalization(double f, std::int32_t path)
{
    if (path < 0 || path >= GainDriftTable::kPaths || !driftActive)
        return 0.0;
    ConfigFileBase* file = hw != nullptr ? hw->HwConfigFile : nullptr;
    if (file == nullptr)
        return 0.0;
    HwConfigOverrides o;
    file->GetOverrides(o);
    // Only an override that is present and false turns the correction off; an absent one leaves it
    // on.
    if (o.ApplyGainAlignSet && !o.ApplyGainAlign)
        return 0.0;
    const DriftVariant variant = GetDriftVariant();
    const GainDriftTable& table = drift[variant];
    // The comparisons are written in negated form so that a NaN temperature or frequency also ends
    // here.
    if (!(alignmentTemperature >= kLowestTemperature && alignmentTemperature <= kHighestTemperature) ||
        !(f >= kFirstBandStart) || table.bandTops.empty())
        return 0.0;
    // Takes the first band whose top lies above f, or the last band beyond all tops. With tops at
    // 100, 200 and 300 MHz, f = 200 MHz goes to band 2, as a top belongs to the band above it.
    std::size_t band = table.bandTops.size() - 1;
    for (std::size_t b = 0; b < table.bandTops.size(); ++b)
        if (table.bandTops[b] > f) {
            band = b;
            break;
        }
    const auto& row = table.Row(path, band);
    double c = variant == kDriftB ? kOffsetVariantB : kOffsetOther;
    // Subtracting the drift at calibration leaves the change since then: 0.8 dB at alignment and
    // 0.3 dB at calibration give 0.5 dB, and equal temperatures give 0.
    if (boardRevisionAbove6 && hasCalTemperature)
        c = -driftAt(table, row, calTemperature);
    return driftAt(table, row, alignmentTemperature) + c;
}

// Axis, band rows and table columns must agree in number, because one count F describes all three.
Status RFPathGainNormCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t nF = freqs.GetSize();
    if (normTable.GetCols() != nF || bandRows.size() != nF || normTable.GetRows() == 0)
        return errorMismatchedCalibConstantsSize;
    const auto F = static_cast<std::int32_t>(nF), R = static_cast<std::int32_t>(normTable.GetRows());
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(R);
    w.Put<std::int32_t>(F);
    w.Put<std::int32_t>(kGainNormHeaderBytes);
    // With F = 3 and R = 2 the axis starts at 24, the band rows at 48 and the table at 24 + 56 * 3
    // = 192, ending at 216.
    w.Put<std::int32_t>(kGainNormHeaderBytes + 8 * F);
    w.Put<std::int32_t>(kGainNormHeaderBytes + (8 + kBandRowBytes) * F);
    w.PutAll(freqs.GetPtr(), nF);
    for (const BandPlanEntry& e : bandRows)
        writeGainNormBandRow(w, e);
    w.PutAll(normTable.GetPtr(), normTable.GetSize());
    return w.Release(data, size);
}

// Nothing stored is replaced until all sections have been read and checked; the version number is
// recorded even if the payload is then refused.
Status RFPathGainNormCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader rd(data, size);
    std::int32_t version = 0, R = 0, F = 0, offFreqs = 0, offBands = 0, offTable = 0;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    if (!rd.Word(4, R) || !rd.Word(8, F) || !rd.Word(12, offFreqs) || !rd.Word(16, offBands) || !rd.Word(20, offTable))
        return errorInvalidCalibConstantFileFormat;
    if (version != 0 || R <= 0 || F <= 0 || !rd.Fits(offBands, F, kBandRowBytes))
        return errorInvalidCalibConstantFileFormat;
    std::vector<double> f;
    std::vector<float> table;
    // R * F is computed in 64 bits so that large counts from the payload cannot overflow before
    // the bounds check.
    if (!rd.Array(offFreqs, F, f) || !rd.Array(offTable, static_cast<std::int64_t>(R) * F, table) ||
        !StrictlyIncreasing(f.data(), f.size()))
        return errorInvalidCalibConstantFileFormat;
    std::vector<BandPlanEntry> rows(static_cast<std::size_t>(F));
    for (std::int32_t i = 0; i < F; ++i)
        if (!readGainNormBandRow(rd, offBands + static_cast<std::int64_t>(i) * kBandRowBytes,
                                 rows[static_cast<std::size_t>(i)]))
            return errorInvalidCalibConstantFileFormat;
    loaded = 0;
    freqs.Import(f.data(), f.size());
    bandRows = std::move(rows);
    // The matrix must have its new shape before the copy, which fills it as one run of R * F
    // values in the order SerializePayload writes them.
    normTable.Resize(static_cast<std::size_t>(R), static_cast<std::size_t>(F));
    std::copy(table.begin(), table.end(), normTable.GetPtr());
    loaded = 1;
    return noError;
}

}  // namespace KVX300_API
