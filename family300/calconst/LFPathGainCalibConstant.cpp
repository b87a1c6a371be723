/*
 * Keeps the LF path gain calibration and answers gain queries from it, falling back to the
 * realised setting or the board's nominal gain when no usable table is in force. A calibration
 * starts with SetTableLayout, which fixes all sizes; SetVGAGains and SetGainRow then fill the
 * arrays without changing the loaded state. A decoded payload replaces the arrays together and
 * marks them loaded. The relative gains are derived from the measured ones and are not stored, so
 * they are computed again after either path.
 */
#include "family300/calconst/LFPathGainCalibConstant.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "numa/Interpolation.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// 1 V peak into 150 ohm is 3.33 mW, or 5.23 dBm; adding 4.77 dB gives 10.
constexpr double kAdcFullScale = 10.0;  // dBm: 1 V peak into 150 ohm plus 10 log10(3) dB
constexpr int kLFPathGainIndex = 8;  // the LF path gain among the level constants
// Step i stands for a request of i - 11 dB, so step 0 is -11 dB and step 14 is 3 dB. kMinSteps is
// 12 so that this step exists.
constexpr std::size_t kZeroStep = 11;  // the step requested at 0 dB
// Stored settings are floats and the queried gain is a double, so an exact comparison could miss a
// matching step.
constexpr double kStepMatch = 0.001;  // dB within which a realised gain is a stored step
// Nine 32-bit words: version, three counts and five array offsets.
constexpr std::int32_t kLFGainHeaderBytes = 36;

}  // namespace

LFPathGainCalibConstant::LFPathGainCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(2);
    expectedVersion = 0;
    Reset();
}

LFPathGainCalibConstant::~LFPathGainCalibConstant() = default;

void LFPathGainCalibConstant::Reset()
{
    loaded = 0;
    vgaSettings.Release();
    vgaGains.Release();
    vgaRelGains.Release();
    freqs.Release();
    rowKeys.Release();
    gainTable.Release();
    // One row is not the two that usable() asks for, so queries use their fallbacks after a reset.
    gainTable.Resize(1, 1);
    info = LFPathCalibInfo {};
    info.sampleRate = 40e6;
    info.recordLength = 32768;
    // The level drops 10 dB after each ten steps, as i / 10 is an integer division. With a nominal
    // gain of 0 the start is trunc(10 - 12 - 0 + 2) = 0, giving 0 dBm for steps 0 to 9 and -40 dBm
    // for steps 40 to 45. Truncation goes towards zero, so -3.5 becomes -3.
    const double l0 = std::trunc(kAdcFullScale - 12.0 - nominalPathGain() + 2.0);
    for (int i = 0; i < kRefLevels; ++i)
        info.refLevels[i] = l0 - 10.0 * (i / 10);
}

// Null when there is no hardware or no RF control. Callers then take a requested gain as the
// realised one, and row 0 of the table.
iGain* LFPathGainCalibConstant::lfVga() const
{
    RFControlBase* rf = hw != nullptr ? hw->GetRFControl() : nullptr;
    return rf != nullptr ? rf->GetLFGain() : nullptr;
}

double LFPathGainCalibConstant::nominalPathGain() const
{
    return hw != nullptr ? hw->GetLevelConstants().Values[kLFPathGainIndex] : 0.0;
}

void LFPathGainCalibConstant::computeRelativeGains()
{
    vgaRelGains.Resize(vgaGains.GetSize());
    // Too few steps to hold the reference, so nothing is read from step 11. The sizes already
    // match, which usable() relies on.
    if (vgaGains.GetSize() <= kZeroStep)
        return;
    // Step 11 becomes 0 dB by definition. If it measured 20.1 and step 14 measured 23.0, step 14
    // has a relative gain of 2.9.
    const float ref = vgaGains[kZeroStep];
    for (std::size_t i = 0; i < vgaGains.GetSize(); ++i)
        vgaRelGains[i] = vgaGains[i] - ref;
}

// In force, and shaped as the accessors read it.
bool LFPathGainCalibConstant::usable() const
{
    // These tests let the queries index without further checks: both rows exist, each column has a
    // frequency, there is at least one point, and each stored setting has a relative gain.
    return IsValid() && gainTable.GetRows() == kRows && gainTable.GetCols() == freqs.GetSize() &&
        freqs.GetSize() >= 1 && vgaSettings.GetSize() == vgaRelGains.GetSize();
}

double LFPathGainCalibConstant::GetVGARelativeGain(double setting)
{
    iGain* vga = lfVga();
    // The same conversion SetVGAGains applied to the stored settings, so a request between steps
    // is looked up by the gain the VGA realises. With no matching step, that gain itself is
    // returned.
    const double q = vga != nullptr ? vga->GetActualGain(setting) : setting;
    if (usable()) {
        for (std::size_t i = 0; i < vgaSettings.GetSize(); ++i)
            if (std::fabs(vgaSettings[i] - q) <= kStepMatch)
                return vgaRelGains[i];
    }
    return q;
}

double LFPathGainCalibConstant::GetLFPathGain(double setting, double freq)
{
    if (!usable())
        return nominalPathGain();
    iGain* vga = lfVga();
    const std::size_t row = vga != nullptr && vga->GetHighGainModeFor(setting) ? 1 : 0;
    const float* g = gainTable[row];
    const std::size_t n = freqs.GetSize();
    // The negated test also catches a NaN frequency. Below the axis the first gain is held, not
    // extrapolated; a single point serves all frequencies and leaves at least two for the
    // interpolation below.
    if (!(freq >= freqs[0]) || n == 1)
        return g[0];
    std::size_t k = 0;
    // Finds the last point at or below freq. On an axis of 1, 2, 3, 4, 5 a query at 3.4 stops at k
    // = 2 and uses points 1 to 4; beyond the end k is 4 and points 3 and 4 are used.
    while (k + 1 < n && freqs[k + 1] <= freq)
        ++k;
    // Points k-1 to k+2, cut at the table's ends.
    const std::size_t lo = k == 0 ? 0 : k - 1, hi = std::min(n - 1, k + 2);
    Numa::VecReal64 x(hi - lo + 1), y(hi - lo + 1);
    for (std::size_t i = lo; i <= hi; ++i) {
        x[i - lo] = freqs[i];
        y[i - lo] = g[i];
    }
    double out = 0.0;
    Numa::CubicHermiteInterpolation hermite;
    if (hermite.Interpolate(out, x, y, freq) != 0)
        return g[k];  // a gain that is not a number: the nearest stored point
    return out;
}

Status LFPathGainCalibConstant::SetVGAGains(std::int32_t count, const float* gains)
{
    // The count must be the one given to SetTableLayout, so the layout has to come first.
    if (gains == nullptr || count < kMinSteps || static_cast<std::size_t>(count) != vgaSettings.GetSize())
        return errorParameter;
    iGain* vga = lfVga();
    for (std::int32_t i = 0; i < count; ++i) {
        // Converted to double before subtracting, because the steps below 11 request negative
        // gains.
        const double request = i - static_cast<double>(kZeroStep);
        vgaSettings[static_cast<std::size_t>(i)] =
            static_cast<float>(vga != nullptr ? vga->GetActualGain(request) : request);
    }
    vgaGains.Import(gains, static_cast<std::size_t>(count));
    // Must follow the import, or GetVGARelativeGain would go on using the differences of the
    // former gains.
    computeRelativeGains();
    return noError;
}

// Finds the row by its key, not its index. A count below the column count replaces only the
// leading points. If both keys were equal the first row would be taken, so the keys given to
// SetTableLayout need to differ.
Status LFPathGainCalibConstant::SetGainRow(std::int32_t key, std::int32_t count, const float* gains)
{
    if (gains == nullptr || count < 0 || static_cast<std::size_t>(count) > gainTable.GetCols())
        return errorParameter;
    for (std::size_t r = 0; r < rowKeys.GetSize() && r < gainTable.GetRows(); ++r) {
        if (rowKeys[r] == key) {
            std::copy(gains, gains + count, gainTable[r]);
            return noError;
        }
    }
    return errorParameter;
}

Status LFPathGainCalibConstant::GetRowKeys(std::int32_t* count, std::int32_t** keys)
{
    if (count == nullptr || keys == nullptr)
        return errorParameter;
    *keys = NewArrayCopy(rowKeys.GetPtr(), rowKeys.GetSize());
    *count = static_cast<std::int32_t>(rowKeys.GetSize());
    return noError;
}

// Shared by both row getters, and works whether or not the table is in force. Each copy is owned
// by a smart pointer until both exist, so a failed second allocation frees the first; the outputs
// are written last and the arrays pass to the caller.
Status LFPathGainCalibConstant::copyRow(std::size_t row, std::int32_t* count, float** gains, double** f) const
{
    if (count == nullptr || gains == nullptr || f == nullptr || row >= gainTable.GetRows())
        return errorParameter;
    const std::size_t n = gainTable.GetCols();
    std::unique_ptr<float[]> g(NewArrayCopy(gainTable[row], n));
    // The axis as long as the row, whatever the axis holds.
    std::unique_ptr<double[]> axis(new double[n == 0 ? 1 : n]());
    // The axis starts zeroed, so points without a frequency read as 0 and the copy never runs past
    // freqs.
    std::copy(freqs.GetPtr(), freqs.GetPtr() + std::min(n, freqs.GetSize()), axis.get());
    *gains = g.release();
    *f = axis.release();
    *count = static_cast<std::int32_t>(n);
    return noError;
}

Status LFPathGainCalibConstant::GetGainRowByKey(std::int32_t key, std::int32_t* count, float** gains, double** f)
{
    for (std::size_t r = 0; r < rowKeys.GetSize(); ++r)
        if (rowKeys[r] == key)
            return copyRow(r, count, gains, f);
    return errorParameter;
}

Status LFPathGainCalibConstant::GetGainRow(bool first, std::int32_t* count, float** gains, double** f)
{
    // Here true means row 0, which GetLFPathGain uses outside the high-gain range, and false means
    // row 1.
    return copyRow(first ? 0 : 1, count, gains, f);
}

Status LFPathGainCalibConstant::SetTableLayout(std::int32_t steps, std::int32_t rows, const std::int32_t* keys,
                                               std::int32_t nFreq, const double* f)
{
    // The axis must be strictly increasing, because GetLFPathGain searches it upwards and
    // interpolates between its points. All arguments are tested before the old table is discarded.
    if (steps < kMinSteps || rows != kRows || keys == nullptr || nFreq <= 0 || f == nullptr ||
        !StrictlyIncreasing(f, static_cast<std::size_t>(nFreq)))
        return errorParameter;
    loaded = 0;
    const auto n = static_cast<std::size_t>(steps);
    vgaSettings.Resize(n);
    vgaSettings.SetZero();
    vgaGains.Resize(n);
    vgaGains.SetZero();
    vgaRelGains.Resize(n);
    vgaRelGains.SetZero();
    freqs.Import(f, static_cast<std::size_t>(nFreq));
    gainTable.Release();
    gainTable.Resize(kRows, static_cast<std::size_t>(nFreq));
    rowKeys.Import(keys, kRows);
    return noError;
}

Status LFPathGainCalibConstant::GetVGAGains(std::int32_t* count, float** gains)
{
    // Hands out the measured gains as they were set, not those relative to step 11.
    if (count == nullptr || gains == nullptr)
        return errorParameter;
    *gains = NewArrayCopy(vgaGains.GetPtr(), vgaGains.GetSize());
    *count = static_cast<std::int32_t>(vgaGains.GetSize());
    return noError;
}

Status LFPathGainCalibConstant::GetRefLevel(std::int32_t step, float* dBm)
{
    // The levels come from the plan made by Reset, so they are available before any table exists.
    if (dBm == nullptr || step < 0 || step >= kRefLevels)
        return errorParameter;
    *dBm = static_cast<float>(info.refLevels[step]);
    return noError;
}

// The plan is not part of the payload: decoding a block or setting a new layout leaves it
// unchanged.
Status LFPathGainCalibConstant::GetCalibInfo(LFPathCalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

Status LFPathGainCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // The arrays are sized separately, so their lengths are compared before one set of counts is
    // written for them all.
    const std::size_t nA = vgaSettings.GetSize(), nR = gainTable.GetRows(), nF = freqs.GetSize();
    if (vgaGains.GetSize() != nA || gainTable.GetCols() != nF || rowKeys.GetSize() != nR || nR != kRows ||
        nA < static_cast<std::size_t>(kMinSteps) || nF == 0)
        return errorMismatchedCalibConstantsSize;
    // Bounds both counts before they are narrowed to 32 bits.
    if (nA > static_cast<std::size_t>(kMaxCalPayloadBytes) || nF > static_cast<std::size_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    const auto a = static_cast<std::int32_t>(nA), r = static_cast<std::int32_t>(nR), f = static_cast<std::int32_t>(nF);
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(a);
    w.Put<std::int32_t>(r);
    w.Put<std::int32_t>(f);
    // Each offset is the previous one plus that array's bytes. With 12 steps, 2 rows and 5
    // frequencies they are 36, 84, 132, 140 and 180, and the table ends at 220.
    w.Put<std::int32_t>(kLFGainHeaderBytes);
    w.Put<std::int32_t>(kLFGainHeaderBytes + 4 * a);
    w.Put<std::int32_t>(kLFGainHeaderBytes + 8 * a);
    w.Put<std::int32_t>(kLFGainHeaderBytes + 8 * a + 4 * r);
    w.Put<std::int32_t>(kLFGainHeaderBytes + 8 * a + 4 * r + 8 * f);
    // The write order has to follow the offsets above, as nothing else ties an array to its place.
    w.PutAll(vgaSettings.GetPtr(), nA);
    w.PutAll(vgaGains.GetPtr(), nA);
    w.PutAll(rowKeys.GetPtr(), nR);
    w.PutAll(freqs.GetPtr(), nF);
    w.PutAll(gainTable.GetPtr(), nR * nF);
    return w.Release(data, size);
}

Status LFPathGainCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader rd(data, size);
    std::int32_t h[9];
    if (!rd.Word(0, h[0]))
        return errorInvalidCalibConstantFileFormat;
    // Recorded before the other checks, so the version of a refused block is still known.
    loadedVersion = h[0];
    for (int i = 1; i < 9; ++i)
        if (!rd.Word(4 * i, h[i]))
            return errorInvalidCalibConstantFileFormat;
    const std::int32_t version = h[0], nA = h[1], nR = h[2], nF = h[3];
    if (version != 0 || nR != kRows || nA < kMinSteps || nF < 1)
        return errorInvalidCalibConstantFileFormat;
    std::vector<float> settings, gains, table;
    std::vector<std::int32_t> keys;
    std::vector<double> axis;
    // Arrays are found through the header's offsets, so their order in the payload does not
    // matter. They are read into locals first.
    if (!rd.Array(h[4], nA, settings) || !rd.Array(h[5], nA, gains) || !rd.Array(h[6], nR, keys) ||
        !rd.Array(h[7], nF, axis) || !rd.Array(h[8], static_cast<std::int64_t>(nR) * nF, table))
        return errorInvalidCalibConstantFileFormat;
    if (!StrictlyIncreasing(axis.data(), axis.size()))
        return errorInvalidCalibConstantFileFormat;
    // Members change from here on, after the last check, so a refused payload leaves the former
    // table in force.
    loaded = 0;
    vgaSettings.Import(settings.data(), settings.size());
    vgaGains.Import(gains.data(), gains.size());
    rowKeys.Import(keys.data(), keys.size());
    freqs.Import(axis.data(), axis.size());
    gainTable.Release();
    gainTable.Import(table.data(), static_cast<std::size_t>(nR), static_cast<std::size_t>(nF));
    // Done before loaded is set, so the block is not marked as in force with relative gains from
    // the former table.
    computeRelativeGains();
    loaded = 1;
    return noError;
}

}  // namespace KVX300_API
