/*
 * Gives the attenuator's gain at any setting and frequency by interpolating a table with a row per
 * setting and a column per frequency. A calibration calls SetFrequencies to shape the tables and
 * SetRow to fill gainTable; SerializePayload then derives relTable, the table GetAttenuatorGain
 * reads. DeserializePayload fills both tables from stored data and raises loaded. The lengths of
 * settings and freqs must match the table's rows and columns, and queries and serialization check
 * this before using them.
 */
#include "family300/calconst/RFPathRFAttenCalibConstant.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/chw.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

constexpr std::int32_t kRFAttenHeaderBytes = 24;
constexpr double kSettingsList[9] = {0, 2, 6, 10, 14, 18, 22, 26, 31};
constexpr double kRefLevels[9] = {-25, -25, -25, -15, -15, -7, -7, 1, 1};

}  // namespace

RFPathRFAttenCalibConstant::RFPathRFAttenCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(4);
    expectedVersion = 0;
    Reset();
}

RFPathRFAttenCalibConstant::~RFPathRFAttenCalibConstant() = default;

void RFPathRFAttenCalibConstant::Reset()
{
    loaded = 0;
    const HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
    // Boards with LowerCalDefaults equal to 1 are measured 6 dB lower, so a reference level of -25
    // becomes -31.
    const double h = caps != nullptr && caps->LowerCalDefaults == 1 ? 6.0 : 0.0;
    info = RFAttenCalibInfo {};
    info.sampleRate = 40e6;
    info.recordLength = 8000;
    info.reserved = 20.0;
    settings.Resize(kSettings);
    for (int i = 0; i < kSettings; ++i) {
        info.settingsList[i] = kSettingsList[i];
        info.refLevels[i] = kRefLevels[i] - h;
        settings[static_cast<std::size_t>(i)] = static_cast<float>(kSettingsList[i]);
    }
    // A single frequency of 0 goes with tables one column wide, which keeps axis and table shapes
    // in step from the start.
    freqs.Resize(1);
    freqs.SetZero();
    gainTable.Release();
    gainTable.Resize(kSettings, 1);
    relTable.Release();
    relTable.Resize(kSettings, 1);
}

// Subtracts the first row from each row, column by column, so row 0 becomes zero and frequency
// response common to the settings drops out. For gains of -1 in row 0 and -11.5 in row 3 the
// relative gain is -10.5. It must run after gainTable changes, as SetRow does not update relTable.
void RFPathRFAttenCalibConstant::computeRelativeTable()
{
    const std::size_t rows = gainTable.GetRows(), cols = gainTable.GetCols();
    relTable.Release();
    relTable.Resize(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            relTable(r, c) = gainTable(r, c) - gainTable(0, c);
}

// Falls back to -s, the gain of an ideal attenuator, when there is no valid table or its shape
// does not fit the axes. Otherwise it interpolates along frequency in two neighbouring rows, then
// along the setting between those two results. With the nominal settings, s = 12 uses rows 3 and 4
// (10 and 14 dB).
double RFPathRFAttenCalibConstant::GetAttenuatorGain(double s, double f)
{
    const std::size_t nS = settings.GetSize(), nF = freqs.GetSize();
    if (!IsValid() || nS < 2 || nF < 1 || relTable.GetRows() != nS || relTable.GetCols() != nF)
        return -s;
    // Setting pair: the interval holding s, the end intervals outside.
    std::size_t r0 = nS - 2;
    if (s < settings[0]) {
        r0 = 0;
    } else {
        for (std::size_t i = 1; i < nS; ++i) {
            // Both ends are inclusive, so a setting on a shared point takes the lower interval: s
            // = 6 selects the pair 2 and 6. When no interval matches, r0 keeps the last pair.
            if (settings[i - 1] <= s && s <= settings[i]) {
                r0 = i - 1;
                break;
            }
        }
    }
    const std::size_t r1 = r0 + 1;
    // Frequency pair: the interval holding f, the end intervals outside; one frequency
    // makes the table constant in frequency.
    std::size_t k = 0;
    // k ends at the last frequency not above f, and stays 0 when f lies below the whole axis.
    for (std::size_t i = 0; i < nF; ++i)
        if (freqs[i] <= f)
            k = i;
    std::size_t c0 = k, c1 = k + 1;
    if (nF == 1) {
        // Equal column indices tell atFreq to read the value directly, since one column offers no
        // second point to interpolate with.
        c0 = c1 = 0;
    } else if (k == nF - 1) {
        // At or above the last frequency there is no column k + 1, so the last two columns are
        // used.
        c0 = k - 1;
        c1 = k;
    }
    const auto atFreq = [&](std::size_t row) {
        if (c0 == c1)
            return static_cast<double>(relTable(row, c0));
        return InterpolateTwoPoint(freqs[c0], freqs[c1], static_cast<double>(relTable(row, c0)),
                                   static_cast<double>(relTable(row, c1)), f);
    };
    return InterpolateTwoPoint(static_cast<double>(settings[r0]), static_cast<double>(settings[r1]), atFreq(r0),
                               atFreq(r1), s);
}

Status RFPathRFAttenCalibConstant::GetRefLevel(std::int32_t index, float* dBm)
{
    if (dBm == nullptr || index < 0 || index >= kSettings)
        return errorParameter;
    *dBm = static_cast<float>(info.refLevels[index]);
    return noError;
}

Status RFPathRFAttenCalibConstant::SetFrequencies(std::int32_t count, const double* f)
{
    // The axis is checked before any member changes, so a refused call leaves the current table in
    // force.
    if (count <= 0 || f == nullptr || !StrictlyIncreasing(f, static_cast<std::size_t>(count)))
        return errorParameter;
    // Taken out of force before the tables are reshaped, because relTable no longer holds results
    // for the new axis.
    loaded = 0;
    freqs.Import(f, static_cast<std::size_t>(count));
    // A loaded payload may have had a different number of settings; this returns to the nine of
    // the plan.
    settings.Resize(kSettings);
    for (int i = 0; i < kSettings; ++i)
        settings[static_cast<std::size_t>(i)] = static_cast<float>(info.settingsList[i]);
    gainTable.Release();
    gainTable.Resize(kSettings, static_cast<std::size_t>(count));
    relTable.Release();
    relTable.Resize(kSettings, static_cast<std::size_t>(count));
    return noError;
}

// Copies gains into the first count columns of the row; a shorter count leaves the other columns
// as they were. The count is held to both the table width and the axis length. The new values
// reach queries once the relative table is recomputed.
Status RFPathRFAttenCalibConstant::SetRow(std::int32_t setting, std::int32_t count, const float* gains)
{
    if (setting < 0 || static_cast<std::size_t>(setting) >= gainTable.GetRows() || count <= 0 ||
        static_cast<std::size_t>(count) > std::min(gainTable.GetCols(), freqs.GetSize()) || gains == nullptr)
        return errorParameter;
    std::copy(gains, gains + count, gainTable[static_cast<std::size_t>(setting)]);
    return noError;
}

// Returns two arrays of equal length, the row's gains and the frequencies, which the caller then
// owns. The outputs are assigned after both allocations have succeeded, so an exception leaks
// nothing and leaves them unchanged.
Status RFPathRFAttenCalibConstant::GetRow(std::int32_t setting, std::int32_t* count, float** gains, double** f)
{
    if (setting < 0 || static_cast<std::size_t>(setting) >= gainTable.GetRows() || count == nullptr ||
        gains == nullptr || f == nullptr)
        return errorParameter;
    const std::size_t n = gainTable.GetCols();
    std::unique_ptr<float[]> g(NewArrayCopy(gainTable[static_cast<std::size_t>(setting)], n));
    // At least one element is allocated even for an empty row, and the entries start at zero in
    // case the axis is shorter than the row.
    std::unique_ptr<double[]> axis(new double[n == 0 ? 1 : n]());
    std::copy(freqs.GetPtr(), freqs.GetPtr() + std::min(n, freqs.GetSize()), axis.get());
    *gains = g.release();
    *f = axis.release();
    *count = static_cast<std::int32_t>(n);
    return noError;
}

Status RFPathRFAttenCalibConstant::GetCalibInfo(RFAttenCalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

Status RFPathRFAttenCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t nS = settings.GetSize(), nF = freqs.GetSize();
    if (gainTable.GetRows() != nS || gainTable.GetCols() != nF || nS < 2 || nF < 1)
        return errorMismatchedCalibConstantsSize;
    // Bounds the number of table entries before the sizes are narrowed to 32 bits for the header.
    if (nS * nF > static_cast<std::size_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    computeRelativeTable();
    const auto s = static_cast<std::int32_t>(nS), f = static_cast<std::int32_t>(nF);
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(s);
    w.Put<std::int32_t>(f);
    w.Put<std::int32_t>(kRFAttenHeaderBytes);
    w.Put<std::int32_t>(kRFAttenHeaderBytes + 4 * s);
    // With 9 settings and 5 frequencies the three arrays start at 24, 60 and 100: settings take 4
    // bytes each and frequencies 8.
    w.Put<std::int32_t>(kRFAttenHeaderBytes + 4 * s + 8 * f);
    w.PutAll(settings.GetPtr(), nS);
    w.PutAll(freqs.GetPtr(), nF);
    w.PutAll(gainTable.GetPtr(), nS * nF);
    return w.Release(data, size);
}

// Reads into locals and checks them before touching the table, so a refused payload changes
// loadedVersion and nothing else. Unlike SetFrequencies it accepts a number of settings other than
// nine.
Status RFPathRFAttenCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader rd(data, size);
    std::int32_t h[6];
    if (!rd.Word(0, h[0]))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = h[0];
    for (int i = 1; i < 6; ++i)
        if (!rd.Word(4 * i, h[i]))
            return errorInvalidCalibConstantFileFormat;
    const std::int32_t version = h[0], nS = h[1], nF = h[2];
    // Two settings are the least that form an interpolation pair; one frequency is enough.
    if (version != 0 || nS < 2 || nF < 1)
        return errorInvalidCalibConstantFileFormat;
    std::vector<float> s, table;
    std::vector<double> axis;
    // The product is widened to 64 bits because two counts that each fit 32 bits can overflow
    // together, as 65536 * 65536 does.
    if (!rd.Array(h[3], nS, s) || !rd.Array(h[4], nF, axis) ||
        !rd.Array(h[5], static_cast<std::int64_t>(nS) * nF, table))
        return errorInvalidCalibConstantFileFormat;
    // The interval searches in GetAttenuatorGain depend on rising axes, and equal neighbours would
    // give an interval of zero width.
    if (!StrictlyIncreasing(s.data(), s.size()) || !StrictlyIncreasing(axis.data(), axis.size()))
        return errorInvalidCalibConstantFileFormat;
    loaded = 0;
    settings.Import(s.data(), s.size());
    freqs.Import(axis.data(), axis.size());
    gainTable.Release();
    gainTable.Import(table.data(), static_cast<std::size_t>(nS), static_cast<std::size_t>(nF));
    // Must follow the import of gainTable and precede loaded, or queries would read relative gains
    // of the previous table.
    computeRelativeTable();
    loaded = 1;
    return noError;
}

}  // namespace KVX300_API
