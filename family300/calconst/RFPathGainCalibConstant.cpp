/*
 * Returns the gain of the four RF front-end states at a frequency, from the measured tables where
 * they match the frequency axis and from the gain model otherwise. Reset fills in the model's
 * gains and reference levels; a payload then brings band rows, axis and tables together, while the
 * setters replace the axis or single tables. A lookup turns the stage switches into a path index,
 * asks GetBandEdges for the stored band around the frequency and interpolates among the points of
 * that band. UpdateFirstIFPathOffset uses the same lookup, so it has to follow any change of rows,
 * axis or tables.
 */
#include "family300/calconst/RFPathGainCalibConstant.hpp"

#include <algorithm>
#include <cmath>

#include "common/chw.hpp"
#include "numa/Interpolation.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// Ten 32-bit words, the last two zero; the band rows start right behind them.
constexpr std::int32_t kPathGainHeaderBytes = 40;
// Gain model entries among the level constants.
constexpr int kRFPathGain = 0, kInputAttenGain = 3, kMEAmpGain = 4, kPreampGain = 5, kFirstIFPath0Offset = 7;

struct Stages {
    bool inputAtten, preamp, meAmp;
};
// The position in this array is the path index, so the order must stay in step with nominal and
// refs in Reset and with the order of the stored gain tables.
constexpr Stages kStages[4] = {{true, false, false}, {false, false, false}, {false, false, true}, {false, true, true}};

LevelConstants levels(cHW* hw) { return hw != nullptr ? hw->GetLevelConstants() : LevelConstants {}; }

// Flags take one byte followed by three of padding, which is why the fields after them sit at
// multiples of four. The offsets must mirror writePathGainBandRow, 40 bytes in all.
bool readPathGainBandRow(const PayloadReader& rd, std::int64_t at, BandPlanEntry& e)
{
    e = BandPlanEntry {};
    return rd.Field(at, e.StartFreq) && rd.Field(at + 8, e.StopFreq) && rd.Field(at + 16, e.LFPath) &&
        rd.Field(at + 20, e.FilterBand) && rd.Field(at + 24, e.FirstIFPath) && rd.Field(at + 28, e.LO1HighSide) &&
        rd.Field(at + 32, e.SecondLOSetting) && rd.Field(at + 36, e.SwapIQ);
}

void writePathGainBandRow(PayloadWriter& w, const BandPlanEntry& e, double start)
{
    w.Put<double>(start);
    w.Put<double>(e.StopFreq);
    w.PutByte(e.LFPath);
    w.PutZeros(3);
    w.Put<std::uint32_t>(e.FilterBand);
    w.Put<std::uint32_t>(e.FirstIFPath);
    w.PutByte(e.LO1HighSide);
    w.PutZeros(3);
    w.Put<std::uint32_t>(e.SecondLOSetting);
    w.PutByte(e.SwapIQ);
    w.PutZeros(3);
}

// The RF rows of the hardware's band plan as the block keeps them: the LF rows before
// them left out, the first starting at 0 Hz.
std::vector<BandPlanEntry> currentRFRows(cHW* hw)
{
    std::vector<BandPlanEntry> out;
    if (hw == nullptr)
        return out;
    std::uint32_t count = 0;
    BandPlanEntry* rows = nullptr;
    hw->GetBandPlan(&count, &rows);
    if (rows == nullptr)
        return out;
    // The skip stops at the first row that is not LF, so an LF row further up the plan would be
    // kept.
    std::uint32_t i = 0;
    while (i < count && rows[i].LFPath)
        ++i;
    out.assign(rows + i, rows + count);
    if (!out.empty())
        out.front().StartFreq = 0.0;
    return out;
}

}  // namespace

RFPathGainCalibConstant::RFPathGainCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(5);
    expectedVersion = 1;
    Reset();
}

RFPathGainCalibConstant::~RFPathGainCalibConstant() = default;

// Drops all measured data, so lookups fall back to the model until a payload is read.
void RFPathGainCalibConstant::Reset()
{
    loaded = 0;
    payloadWasVersion0 = 0;
    bandRows.clear();
    freqs.Release();
    for (auto& t : gainTables)
        t.Release();
    const LevelConstants g = levels(hw);
    info = RFPathGainCalibInfo {};
    info.sampleRate = 40e6;
    info.recordLength = 8000;
    info.reserved = 0.0;
    info.span = 20.0;
    const double rf = g.Values[kRFPathGain], att = g.Values[kInputAttenGain], me = g.Values[kMEAmpGain],
                 pre = g.Values[kPreampGain];
    const double nominal[4] = {rf + att, rf, rf + me, rf + me + pre};
    // One input level shared by the four paths; each path then subtracts the gain of its own
    // stages, so a path with an amplifier is measured at a lower level. Truncation goes toward
    // zero: x = -25 with an attenuator gain of -10.5 gives -14.5, stored as -14.
    const double x = -25.0 - LowerDefaults(hw);
    const double refs[4] = {std::trunc(x - att), x, std::trunc(x - me), std::trunc(x - me - pre)};
    for (int i = 0; i < kPaths; ++i) {
        info.nominalGains[i] = nominal[i];
        info.refLevels[i] = refs[i];
    }
    firstIFPathOffset = g.Values[kFirstIFPath0Offset];
}

// GetPathIndex answers kPaths for a stage combination that does not exist, and that index ends up
// here as path 1, the one with no stage switched in.
double RFPathGainCalibConstant::NominalGain(std::int32_t path) const
{
    return info.nominalGains[path >= 0 && path < kPaths ? path : 1];
}

// The gain model's gain, with the first IF path's step where the plan takes path 0.
double RFPathGainCalibConstant::nominalAt(std::int32_t path, double freq) const
{
    double g = NominalGain(path);
    if (hw != nullptr) {
        CenterFreqSettings s {};
        (void)hw->GetCenterFreqSettings(freq, &s);
        if (s.FirstIFPath == 0)
            g += levels(hw).Values[kFirstIFPath0Offset];
    }
    return g;
}

// In force with a table of the axis' length for the path (a calibration that replaced the
// axis but not every table is read as nominal).
bool RFPathGainCalibConstant::usable(std::int32_t path) const
{
    // The size test on the axis comes before the table comparison because an empty axis and an
    // empty table would otherwise count as a match, and the lookup indexes n - 1.
    return IsValid() && path >= 0 && path < kPaths && freqs.GetSize() >= 1 &&
        gainTables[static_cast<std::size_t>(path)].GetSize() == freqs.GetSize();
}

// Narrows the axis to the points lo..hi of the band around f, picks at most four of them as a..b,
// and runs a cubic Hermite through those. Points of a neighbouring band stay out because the gain
// may jump at the edge.
double RFPathGainCalibConstant::GetPathGainByIndex(std::int32_t path, double f)
{
    if (!usable(path))
        return nominalAt(path, f);
    const std::int64_t n = static_cast<std::int64_t>(freqs.GetSize());
    const float* g = gainTables[static_cast<std::size_t>(path)].GetPtr();
    double low = 0.0, high = 0.0;
    GetBandEdges(f, &low, &high);
    // Ends as the last point at or below f, or 0 when f lies below the whole axis.
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < n; ++i)
        if (freqs[static_cast<std::size_t>(i)] <= f)
            k = i;
    std::int64_t lo = n - 1;
    for (std::int64_t i = 1; i < n; ++i)
        if (freqs[static_cast<std::size_t>(i)] >= low) {
            lo = i;
            break;
        }
    // The last point below the upper edge. The edge itself belongs to the next band, matching the
    // half-open test in GetBandEdges.
    std::int64_t hi = n - 1;
    for (std::int64_t i = lo; i < n; ++i)
        if (freqs[static_cast<std::size_t>(i)] >= high) {
            hi = i - 1;
            break;
        }
    // A band without a point of its own leaves hi one below lo; this reduces it to the single
    // point lo, which is then returned as a flat gain.
    hi = std::max(hi, lo);
    std::int64_t a = 0, b = 0;
    if (f >= low && f < high) {
        // One point before k and two after, cut at the band limits. With lo = 3 and hi = 9, k = 5
        // gives points 4 to 7, k = 3 gives 3 to 5 and k = 9 gives 8 to 9.
        a = std::max(lo, k - 1);
        b = std::min(k + 2, hi);
    } else if (f < low) {
        // Below the band the curve is carried on from its first two points; the branch for f at or
        // above the upper edge does the same with the last two.
        a = lo;
        b = std::min(lo + 1, hi);
    } else {
        a = std::max(lo, hi - 1);
        b = hi;
    }
    // Keeps a..b inside the axis and b no smaller than a, so the vector length b - a + 1 is at
    // least 1.
    a = std::clamp<std::int64_t>(a, 0, n - 1);
    b = std::clamp<std::int64_t>(b, a, n - 1);
    // One point: the flat curve through it (taken directly, since a Hermite step of
    // 0.01 Hz evaluated far away loses every digit).
    if (a == b)
        return g[a];
    Numa::VecReal64 x(static_cast<std::size_t>(b - a + 1)), y(static_cast<std::size_t>(b - a + 1));
    for (std::int64_t i = a; i <= b; ++i) {
        x[static_cast<std::size_t>(i - a)] = freqs[static_cast<std::size_t>(i)];
        y[static_cast<std::size_t>(i - a)] = g[i];
    }
    double out = 0.0;
    Numa::CubicHermiteInterpolation hermite;
    if (hermite.Interpolate(out, x, y, f) != 0)
        return g[k];  // a gain that is not a number: the nearest stored point
    return out;
}

double RFPathGainCalibConstant::GetPathGain(bool inputAtten, bool preamp, bool meAmp, double freq)
{
    return GetPathGainByIndex(GetPathIndex(inputAtten, preamp, meAmp), freq);
}

// Looks for the stored row that holds f and agrees with the hardware's present settings there;
// failing that, it takes the row with the closest edge. Without rows both edges are 0. Either
// output pointer may be null.
bool RFPathGainCalibConstant::GetBandEdges(double f, double* low, double* high)
{
    double lo = 0.0, hi = 0.0;
    if (!bandRows.empty()) {
        CenterFreqSettings s {};
        if (hw != nullptr)
            (void)hw->GetCenterFreqSettings(f, &s);
        const BandPlanEntry* hit = nullptr;
        for (const BandPlanEntry& r : bandRows)
            if (r.FilterBand == s.FilterBand && r.FirstIFPath == s.FirstIFPath && r.LO1HighSide == s.LO1HighSide &&
                r.StartFreq <= f && f < r.StopFreq) {
                hit = &r;
                break;
            }
        if (hit == nullptr) {
            // For f = 50 MHz and rows of 10-20 and 60-80 MHz the distances are 30 and 10, so the
            // second row is taken. On a tie the earlier row stays, since the comparison is strict.
            double best = 1e50;
            for (const BandPlanEntry& r : bandRows) {
                const double d = std::min(std::fabs(r.StartFreq - f), std::fabs(r.StopFreq - f));
                if (d < best) {
                    best = d;
                    hit = &r;
                }
            }
        }
        if (hit != nullptr) {
            lo = hit->StartFreq;
            hi = hit->StopFreq;
        }
    }
    if (low != nullptr)
        *low = lo;
    if (high != nullptr)
        *high = hi;
    return true;
}

// Starts from the model's step and replaces it by a measured one when path 1 has a usable table
// and the rows contain a suitable boundary.
void RFPathGainCalibConstant::UpdateFirstIFPathOffset()
{
    firstIFPathOffset = levels(hw).Values[kFirstIFPath0Offset];
    if (!usable(1))
        return;
    // The first boundary where the IF path changes inside one filter band is used; a change of
    // filter band would mix its own gain step into the result.
    for (std::size_t i = 1; i < bandRows.size(); ++i) {
        if (bandRows[i].FilterBand != bandRows[i - 1].FilterBand ||
            bandRows[i].FirstIFPath == bandRows[i - 1].FirstIFPath)
            continue;
        const double fs = bandRows[i].StartFreq;
        // 10 Hz below the boundary falls in the lower row and the boundary itself in the upper
        // one, so each gain is interpolated from its own side.
        const double g1 = GetPathGainByIndex(1, fs - 10.0), g2 = GetPathGainByIndex(1, fs);
        // The sign is arranged so that the result is path 0 minus the other path: g1 = 10 and g2 =
        // 12 give +2 if the upper row uses path 0, and -2 if the lower one does.
        firstIFPathOffset = bandRows[i].FirstIFPath == 0 ? g2 - g1 : g1 - g2;
        return;
    }
}

// The order is checked because the index searches and the interpolation rely on a rising axis. An
// axis of another length makes usable refuse the old tables until each is replaced.
Status RFPathGainCalibConstant::SetFrequencies(std::int32_t count, const double* p)
{
    if (count <= 0 || p == nullptr || !StrictlyIncreasing(p, static_cast<std::size_t>(count)))
        return errorParameter;
    freqs.Import(p, static_cast<std::size_t>(count));
    return noError;
}

// The count is not compared with the axis here, so axis and tables can be set in either order;
// usable and SerializePayload compare the lengths later.
Status RFPathGainCalibConstant::SetGainTable(std::int32_t path, std::int32_t count, const float* p)
{
    if (path < 0 || path >= kPaths || count <= 0 || p == nullptr)
        return errorParameter;
    gainTables[static_cast<std::size_t>(path)].Import(p, static_cast<std::size_t>(count));
    return noError;
}

Status RFPathGainCalibConstant::GetGainTable(std::int32_t path, std::int32_t* count, float** gains, double** f)
{
    if (path < 0 || path >= kPaths || count == nullptr || gains == nullptr)
        return errorParameter;
    const Numa::VecReal32& t = gainTables[static_cast<std::size_t>(path)];
    *gains = NewArrayCopy(t.GetPtr(), t.GetSize());
    *count = static_cast<std::int32_t>(t.GetSize());
    if (f != nullptr) {
        // As many frequencies as gains, whatever the axis holds.
        double* out = new double[t.GetSize() == 0 ? 1 : t.GetSize()]();
        std::copy_n(freqs.GetPtr(), std::min(t.GetSize(), freqs.GetSize()), out);
        *f = out;
    }
    return noError;
}

// No match gives kPaths, one past the last index. Callers that index with the result must check it
// first; GetPathGain may pass it on because usable rejects it.
std::int32_t RFPathGainCalibConstant::GetPathIndex(bool inputAtten, bool preamp, bool meAmp)
{
    for (std::int32_t i = 0; i < kPaths; ++i)
        if (kStages[i].inputAtten == inputAtten && kStages[i].preamp == preamp && kStages[i].meAmp == meAmp)
            return i;
    return kPaths;
}

Status RFPathGainCalibConstant::GetPathSettings(std::int32_t path, bool* inputAtten, bool* preamp, bool* meAmp)
{
    if (path < 0 || path >= kPaths || inputAtten == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    *inputAtten = kStages[path].inputAtten;
    *preamp = kStages[path].preamp;
    *meAmp = kStages[path].meAmp;
    return noError;
}

Status RFPathGainCalibConstant::GetRefLevel(std::int32_t path, float* dBm)
{
    if (path < 0 || path >= kPaths || dBm == nullptr)
        return errorParameter;
    *dBm = static_cast<float>(info.refLevels[path]);
    return noError;
}

Status RFPathGainCalibConstant::GetCalibInfo(RFPathGainCalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

// The band rows are read from the hardware's current plan and not from bandRows, so the block
// describes the plan in force when it is written.
Status RFPathGainCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t nF = freqs.GetSize();
    for (const auto& t : gainTables)
        if (t.GetSize() != nF)
            return errorMismatchedCalibConstantsSize;
    const std::vector<BandPlanEntry> rows = currentRFRows(hw);
    // A block without band rows could not be read back.
    if (rows.empty())
        return errorMismatchedCalibConstantsSize;
    const auto nB = static_cast<std::int32_t>(rows.size()), n = static_cast<std::int32_t>(nF);
    PayloadWriter w;
    // Each offset is the end of the section before it. With 2 rows and 3 frequencies the axis
    // starts at 40 + 80 = 120, the tables at 120 + 24 = 144, and the block ends at 144 + 4 * 3 * 4
    // = 192.
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(kPathGainHeaderBytes);
    w.Put<std::int32_t>(nB);
    w.Put<std::int32_t>(kPathGainHeaderBytes + kBandRowBytes * nB);
    w.Put<std::int32_t>(n);
    w.Put<std::int32_t>(kPathGainHeaderBytes + kBandRowBytes * nB + 8 * n);
    w.Put<std::int32_t>(kPaths);
    w.Put<std::int32_t>(n);
    w.Put<std::int32_t>(0);
    w.Put<std::int32_t>(0);
    for (const BandPlanEntry& r : rows)
        writePathGainBandRow(w, r, r.StartFreq);
    w.PutAll(freqs.GetPtr(), nF);
    for (const auto& t : gainTables)
        w.PutAll(t.GetPtr(), nF);
    return w.Release(data, size);
}

// Everything is parsed into locals and checked first, so a rejected payload leaves the rows, axis
// and tables in use as they were; loadedVersion alone is already updated by then.
Status RFPathGainCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader rd(data, size);
    std::int32_t version = 0;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    std::int32_t offBands = 0, nB = 0, offFreqs = 0, nF = 0, offTables = 0, nTables = 0, nP = 0;
    if (!rd.Word(4, offBands) || !rd.Word(8, nB) || !rd.Word(12, offFreqs) || !rd.Word(16, nF) ||
        !rd.Word(20, offTables) || !rd.Word(24, nTables) || !rd.Word(28, nP) || !rd.Fits(32, 2, 4))
        return errorInvalidCalibConstantFileFormat;
    if ((version != 0 && version != 1) || nTables != kPaths || nP != nF || nB <= 0 ||
        !rd.Fits(offBands, nB, kBandRowBytes))
        return errorInvalidCalibConstantFileFormat;
    std::vector<BandPlanEntry> rows(static_cast<std::size_t>(nB));
    for (std::int32_t i = 0; i < nB; ++i)
        if (!readPathGainBandRow(rd, offBands + static_cast<std::int64_t>(i) * kBandRowBytes,
                                 rows[static_cast<std::size_t>(i)]))
            return errorInvalidCalibConstantFileFormat;
    std::vector<double> f;
    std::vector<float> all;
    if (!rd.Array(offFreqs, nF, f) || !rd.Array(offTables, static_cast<std::int64_t>(kPaths) * nP, all))
        return errorInvalidCalibConstantFileFormat;
    if (!StrictlyIncreasing(f.data(), f.size()))
        return errorInvalidCalibConstantFileFormat;
    loaded = 0;
    bandRows = std::move(rows);
    freqs.Import(f.data(), f.size());
    // The gains lie path after path: with 3 points, path 2 starts at element 6.
    for (std::size_t p = 0; p < kPaths; ++p)
        gainTables[p].Import(all.data() + p * static_cast<std::size_t>(nP), static_cast<std::size_t>(nP));
    payloadWasVersion0 = version == 0 ? 1 : 0;
    loaded = 1;
    // Has to come last, since it interpolates in the rows, axis and tables just stored.
    UpdateFirstIFPathOffset();
    return noError;
}

}  // namespace KVX300_API
