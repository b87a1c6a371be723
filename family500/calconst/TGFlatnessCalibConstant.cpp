/*
 * Turns a requested frequency and output power into a synthesizer setting, an attenuation and a
 * DAC value by interpolating calibrated columns that run parallel to one frequency grid. A
 * calibration starts with SetFrequencies, which sizes the columns and takes the table out of
 * force; SetCalibData and SetAttenDacTable then fill them, and SerializePayload puts the table in
 * force once it has been packed. DeserializePayload is the other way into force. Gain_dB picks two
 * neighbouring points whose needed columns are positive, then interpolates over frequency first
 * and over attenuation second.
 */
#include "family500/calconst/TGFlatnessCalibConstant.hpp"

#include <cmath>
#include <exception>
#include <vector>

#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Nine 32-bit words (version, point count, seven column offsets) take 36 bytes; the reference
// power follows as a float at offset 36.
constexpr std::uint32_t kTgHeaderBytes = 40;
constexpr std::uint32_t kTgRefPowerOffset = 36;
// Powers above this use the synthesizer's top setting and a DAC slope.
constexpr double kTgHighPower = -3.0;  // dBm
// Powers at or below this use the lower DAC range, 10 dB down.
constexpr double kTgLowRange = -22.0;  // dBm
constexpr std::int32_t kTgTopReg6 = 5;

// Straight line through two points, not clamped: an x outside x0..x1 extrapolates. Equal x values
// would divide by zero, so they give y0.
double tgLine(double x, double x0, double x1, double y0, double y1)
{
    if (x1 == x0)
        return y0;
    return y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
}

// Truncates toward zero into the i32 range (not a number gives 0).
std::int32_t tgTrunc(double v)
{
    // NaN is the only value unequal to itself. It and the range limits are handled first because
    // an out-of-range cast to an integer is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

}  // namespace

TGFlatnessCalibConstant::TGFlatnessCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw) : CalibConstantBase(dm, hw)
{
    expectedVersion = kVersion;
    description = "TG Flatness calibration constants";
    SetDebugPath(kDebugFile);
    // One point is too few for a bracket, so Gain_dB gives the entry values until a real grid is
    // set or loaded.
    freqs.Resize(1);
    for (Numa::VecInt32* v : {&pwr, &dac1, &dac2, &atten7, &atten8, &atten30})
        v->Resize(1);
}

TGFlatnessCalibConstant::~TGFlatnessCalibConstant() = default;

Status TGFlatnessCalibConstant::GetEnabled(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = IsEnabled();
    return noError;
}

Status TGFlatnessCalibConstant::SetEnabled(bool enabled)
{
    CalibConstantBase::SetEnabled(enabled);
    return noError;
}

// Tells whether both points of a pair have positive values in the columns this power calls for;
// zero or less counts as not calibrated. For -25 dBm the lower range applies: dac2 is tested, and
// q = -15 lies below -7, so atten8 and atten30 are tested too.
bool TGFlatnessCalibConstant::usable(std::size_t lo, std::size_t hi, double power) const
{
    const bool upper = power > kTgLowRange;
    const Numa::VecInt32& d = upper ? dac1 : dac2;
    const double q = upper ? power : power + 10.0;
    if (!(d[lo] > 0 && d[hi] > 0))
        return false;
    if (q >= -7.0)
        return atten7[lo] > 0 && atten7[hi] > 0;
    return atten8[lo] > 0 && atten8[hi] > 0 && atten30[lo] > 0 && atten30[hi] > 0;
}

Status TGFlatnessCalibConstant::Gain_dB(double freq, double power, std::int32_t* reg6, std::int32_t* att,
                                        std::int32_t* dac)
{
    if (reg6 == nullptr || att == nullptr || dac == nullptr)
        return errorParameter;
    *reg6 = kEntryReg6;
    *att = kEntryAtt;
    *dac = kEntryDac;
    // Tested after the outputs are set, so a caller that gets this error still finds the entry
    // values in them.
    if (!std::isfinite(power) || !std::isfinite(freq))
        return errorParameter;
    const std::size_t n = freqs.GetSize();
    // Out of force, or too few points for a bracket: the entry values.
    if (!IsValid() || n < 2)
        return noError;

    // Finds the last point at or below freq, expecting ascending frequencies, and returns it with
    // its upper neighbour. With points at 10, 20 and 30 MHz, 25 MHz gives the pair 1 and 2. A
    // frequency of 35 MHz gives the same pair, as the top point has no upper neighbour; 5 MHz
    // gives 0 and 1.
    auto bracket = [&](std::size_t& lo, std::size_t& hi) {
        std::size_t i = 1;
        while (i < n && freqs[i] <= freq)
            ++i;
        const std::size_t k = i - 1;
        lo = k == n - 1 ? n - 2 : k;
        hi = lo + 1;
    };
    std::size_t lo = 0, hi = 0;
    bracket(lo, hi);
    // An unusable pair is replaced by the nearest usable one below. The two indices move together,
    // so they stay neighbours, and the later interpolation becomes an extrapolation from that
    // pair.
    while (!usable(lo, hi, power) && lo > 0) {
        --lo;
        --hi;
    }
    if (!usable(lo, hi, power)) {
        // Nothing usable below: start again from the original bracket and search upward.
        bracket(lo, hi);
        while (!usable(lo, hi, power) && hi < n - 1) {
            ++lo;
            ++hi;
        }
    }
    if (!usable(lo, hi, power)) {
        KVX_LOG(KVX_API::LOG_ERROR, "TGFlatnessCalibConstant::Gain_dB(freq=%f, power=%f) lowerFreqIndex=%d  upperFreqIndex=%d",
                freq, power, static_cast<int>(lo), static_cast<int>(hi));
        return noError;
    }

    // The power setting is a discrete register value, so it is taken from the nearer point rather
    // than interpolated; at equal distance the upper point wins.
    if (power > kTgHighPower)
        *reg6 = kTgTopReg6;
    else
        *reg6 = std::fabs(freq - freqs[hi]) <= std::fabs(freq - freqs[lo]) ? pwr[hi] : pwr[lo];

    // The lower range already sits 10 dB down, so that part is not asked of the attenuator: -25
    // dBm with a reference power of 0 needs -15 dB here, not -25.
    double x = power > kTgLowRange ? power - refPower : power + 10.0 - refPower;
    if (x < -1e6)
        x = -1e6;
    // Whole dB only, truncated toward zero, so -5.7 gives -5. A positive result becomes 0, as the
    // attenuator cannot amplify.
    std::int32_t a = tgTrunc(x);
    if (a > 0)
        a = 0;
    *att = a;

    // Value of one column at freq, on the line through the chosen pair.
    auto lf = [&](const Numa::VecInt32& v) { return tgLine(freq, freqs[lo], freqs[hi], v[lo], v[hi]); };
    // Two separate lines over attenuation, 0 to -7 dB and -8 to -30 dB, each between its own
    // measured columns; below -30 the second one is extrapolated. With dac1 = 2000 and atten7 =
    // 1300, an attenuation of -3 gives 2000 - 700 * 3/7 = 1700.
    double v = a >= -7 ? tgLine(a, 0.0, -7.0, lf(dac1), lf(atten7)) : tgLine(a, -8.0, -30.0, lf(atten8), lf(atten30));
    if (power <= kTgLowRange || power > kTgHighPower) {
        // The DAC distance between the two ranges, which lie 10 dB apart. The lower range shifts
        // by all of it; above -3 dBm each dB shifts by a tenth the other way. With delta = -500, 0
        // dBm adds 150.
        const double delta = lf(dac2) - lf(dac1);
        if (power > kTgHighPower)
            v += (kTgHighPower - power) * (delta / 10.0);
        else
            v += delta;
    }
    *dac = tgTrunc(v);
    KVX_LOG(KVX_API::LOG_APPLY_CAL, "TGFlatnessCalibConstant::Gain_dB(freq=%1.6f MHz, power=%1.1f dBm) reg6=%d, att=%d, dac=%d",
            freq / 1e6, power, *reg6, *att, *dac);
    return noError;
}

// Maps 0, 1 and 2 to the -7, -8 and -30 dB columns. For another number the getter reports an
// error, while the setter does nothing and returns noError.
Numa::VecInt32* TGFlatnessCalibConstant::attenColumn(std::int32_t column)
{
    switch (column) {
    case 0:
        return &atten7;
    case 1:
        return &atten8;
    case 2:
        return &atten30;
    default:
        return nullptr;
    }
}

Status TGFlatnessCalibConstant::GetAttenDacTable(std::int32_t column, std::int32_t* count, std::int32_t** values)
{
    const Numa::VecInt32* v = attenColumn(column);
    if (v == nullptr || count == nullptr || values == nullptr)
        return errorParameter;
    *values = NewArrayCopy(v->GetPtr(), v->GetSize());
    *count = static_cast<std::int32_t>(v->GetSize());
    return noError;
}

Status TGFlatnessCalibConstant::SetAttenDacTable(std::int32_t column, std::int32_t count, const std::int32_t* values)
{
    // The count must match the grid, which keeps the columns parallel to it; SetFrequencies
    // therefore has to come first.
    if (values == nullptr || count < 0 || static_cast<std::size_t>(count) != freqs.GetSize())
        return errorParameter;
    // A column other than the three changes nothing.
    if (Numa::VecInt32* v = attenColumn(column))
        v->Import(values, static_cast<std::size_t>(count));
    return noError;
}

TGFlatnessCalibInfo* TGFlatnessCalibConstant::GetCalibInfo(TGFlatnessCalibInfo* out) const
{
    if (out != nullptr)
        *out = info;
    return out;
}

Status TGFlatnessCalibConstant::SetFrequencies(std::int32_t count, const double* newFreqs)
{
    if (count < 0 || (count > 0 && newFreqs == nullptr))
        return errorParameter;
    // The old columns do not belong to the new grid, so the table leaves force before anything is
    // changed.
    SetEnabled(false);
    CaptureStartTemperature();
    const auto n = static_cast<std::size_t>(count);
    try {
        freqs.Import(newFreqs, n);
        for (Numa::VecInt32* v : {&pwr, &dac1, &dac2, &atten7, &atten8, &atten30})
            v->Resize(n);
    } catch (const std::exception&) {
        // An exception may leave the columns with different lengths. The table is already out of
        // force, and SerializePayload refuses unequal lengths.
        return errorParameter;
    }
    return noError;
}

Status TGFlatnessCalibConstant::GetTable(std::int32_t* count, double** outFreqs, std::int32_t** outPwr,
                                         std::int32_t** outDac1, std::int32_t** outDac2, float* outRefPower) const
{
    if (count == nullptr || outFreqs == nullptr || outPwr == nullptr || outDac1 == nullptr || outDac2 == nullptr ||
        outRefPower == nullptr)
        return errorParameter;
    const std::size_t n = freqs.GetSize();
    *count = static_cast<std::int32_t>(n);
    *outFreqs = NewArrayCopy(freqs.GetPtr(), n);
    *outPwr = NewArrayCopy(pwr.GetPtr(), n);
    *outDac1 = NewArrayCopy(dac1.GetPtr(), n);
    *outDac2 = NewArrayCopy(dac2.GetPtr(), n);
    *outRefPower = refPower;
    return noError;
}

// Fills the power and DAC columns of the grid that SetFrequencies laid down; the attenuation
// columns come separately through SetAttenDacTable. The grid itself is not replaced, and the table
// is not put in force here.
Status TGFlatnessCalibConstant::SetCalibData(std::int32_t count, const double* newFreqs, const std::int32_t* newPwr,
                                             const std::int32_t* newDac1, const std::int32_t* newDac2,
                                             float newRefPower)
{
    const std::size_t n = freqs.GetSize();
    if (count < 0 || static_cast<std::size_t>(count) != n || newFreqs == nullptr || newPwr == nullptr ||
        newDac1 == nullptr || newDac2 == nullptr)
        return errorParameter;
    KVX_LOG(kCalProgressLogMask, "TGFlatnessCalibConstant::SetCalibData %d %d", count, static_cast<int>(n));
    RefreshHeader();
    refPower = newRefPower;
    pwr.Import(newPwr, n);
    dac1.Import(newDac1, n);
    dac2.Import(newDac2, n);
    return noError;
}

Status TGFlatnessCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t n = freqs.GetSize();
    for (const Numa::VecInt32* v : {&pwr, &dac1, &dac2, &atten7, &atten8, &atten30})
        if (v->GetSize() != n)
            return errorCalConfigFileSize;
    // Each point takes 32 bytes: one double and six 32-bit integers. The sum is made in 64 bits so
    // that a large count cannot wrap below the limit, and the 32-bit offsets that follow rely on
    // this check.
    if (kTgHeaderBytes + 32 * static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    const auto n32 = static_cast<std::uint32_t>(n);
    PayloadWriter w;
    // The version, the count and the start of each column, in the order the columns are written
    // below. For 10 points the offsets are 40, 120, 160, 200, 240, 280 and 320, and the payload
    // ends at 360.
    for (std::uint32_t v : {kVersion, n32, kTgHeaderBytes, kTgHeaderBytes + 8 * n32, kTgHeaderBytes + 12 * n32,
                            kTgHeaderBytes + 16 * n32, kTgHeaderBytes + 20 * n32, kTgHeaderBytes + 24 * n32,
                            kTgHeaderBytes + 28 * n32})
        w.Put(v);
    w.Put(refPower);
    w.PutAll(freqs.GetPtr(), n);
    for (const Numa::VecInt32* v : {&pwr, &dac1, &dac2, &atten7, &atten8, &atten30})
        w.PutAll(v->GetPtr(), n);
    if (const Status st = w.Release(data, size); st != noError)
        return st;
    // Packing succeeded, so a freshly measured table comes into force at this point.
    CalibConstantBase::SetEnabled(true);
    return noError;
}

Status TGFlatnessCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Stays off on every early return below, so a refused payload also disables the table that was
    // in force before.
    CalibConstantBase::SetEnabled(false);
    const PayloadReader in(data, size);
    std::uint32_t word[9] = {};
    float newRefPower = 0.0f;
    if (!in.Field(0, word[0]))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = static_cast<std::int32_t>(word[0]);
    if (word[0] != kVersion)
        return errorInvalidCalibConstantFileFormat;
    for (int i = 1; i < 9; ++i)
        if (!in.Field(4 * i, word[i]))
            return errorInvalidCalibConstantFileFormat;
    if (!in.Field(kTgRefPowerOffset, newRefPower))
        return errorInvalidCalibConstantFileFormat;
    const std::uint32_t n = word[1];
    // Everything is read into locals first; the members change only once all seven columns have
    // been read, so old and new columns never mix.
    Numa::VecReal64 f;
    Numa::VecInt32 cols[6];
    try {
        std::vector<double> d;
        std::vector<std::int32_t> iv;
        // Columns are found by the offsets stored in the payload, not by recomputing the layout.
        if (!in.Array(word[2], n, d))
            return errorInvalidCalibConstantFileFormat;
        f.Import(d.data(), n);
        for (int c = 0; c < 6; ++c) {
            if (!in.Array(word[3 + c], n, iv))
                return errorInvalidCalibConstantFileFormat;
            cols[c].Import(iv.data(), n);
        }
    } catch (const std::exception&) {
        return errorInvalidCalibConstantFileFormat;
    }
    freqs = std::move(f);
    pwr = std::move(cols[0]);
    dac1 = std::move(cols[1]);
    dac2 = std::move(cols[2]);
    atten7 = std::move(cols[3]);
    atten8 = std::move(cols[4]);
    atten30 = std::move(cols[5]);
    refPower = newRefPower;

    // The dump writes one line per point, so it runs only when calibration data logging is
    // switched on. Each bracketed figure is the step from the previous point, which makes an
    // outlier stand out.
    if (KVX_API::GLOGGER().isSetCurrentLogMask(KVX_API::LOG_CAL_DATA)) {
        KVX_LOG(kCalProgressLogMask, "tgFlatness         FREQ            PWR      DAC 1(diff)       DAC 2(diff)     "
                                   "ATTEN 7(diff)     ATTEN 8(diff)    ATTEN 30(diff)");
        for (std::size_t i = 0; i < n; ++i) {
            // Wrapping difference: the values are outside data.
            auto diff = [i](const Numa::VecInt32& v) {
                return i == 0 ? 0
                              : static_cast<int>(static_cast<std::uint32_t>(v[i]) - static_cast<std::uint32_t>(v[i - 1]));
            };
            KVX_LOG(kCalProgressLogMask, "tgFlatness %12.6f MHz:%10d,%10d(%5d),%10d(%5d),%10d(%5d),%10d(%5d),%10d(%5d)",
                    freqs[i] / 1e6, pwr[i], dac1[i], diff(dac1), dac2[i], diff(dac2), atten7[i], diff(atten7),
                    atten8[i], diff(atten8), atten30[i], diff(atten30));
        }
    }
    CalibConstantBase::SetEnabled(true);
    return noError;
}

}  // namespace KVX500_API
