/*
 * Converts two calibration blocks between a shared byte layout and rows of tuning data held beside
 * a table of responses. IFRespBlock does the reading and writing; each class decodes into locals
 * and moves them into its members after the version and size checks pass. Block 6 is sized by
 * SetTableSize and then filled by SetRow, which takes the tuning offset from the hardware. Block 8
 * has exactly two rows, holds decoded responses reversed, and flags each such row so that
 * serialising can turn it back.
 */
#include "family300/calconst/IFChanRespCalibConstant.hpp"

#include <algorithm>

#include "common/chw.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// Whether a table of rows x cols fits a block.
bool tableFits(std::int32_t rows, std::int32_t cols)
{
    // Both counts must be positive before they enter the size sum, where a negative one could make
    // an oversized table look small.
    if (rows <= 0 || cols <= 0)
        return false;
    // Summed in 64 bits so that large counts cannot wrap below the limit. For 2 rows of 501 points
    // it is 20 + 40 * 2 + 4 * 2 * 501 = 4108 bytes.
    const std::int64_t bytes = IFRespBlock::kHeaderBytes + static_cast<std::int64_t>(IFRespBlock::kRowBytes) * rows +
        4 * static_cast<std::int64_t>(rows) * cols;
    return bytes <= kMaxCalPayloadBytes;
}

// NaN fails the first comparison. Infinity passes it but fails the second, because infinity minus
// infinity is NaN.
bool notNegative(double v) { return v >= 0.0 && v - v == 0.0; }

}  // namespace

// Reads the version before anything else that can fail, so a caller can still learn it from a
// refused block. On failure rows may already be resized and partly filled, while table is touched
// only once every check has passed; callers therefore pass locals.
Status IFRespBlock::Decode(const std::uint8_t* data, std::int32_t size, std::int32_t& version,
                           std::vector<IFRespRow>& rows, Numa::MatReal32& table)
{
    const PayloadReader rd(data, size);
    version = -1;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    std::int32_t R = 0, C = 0, offRows = 0, offTable = 0;
    if (!rd.Word(4, R) || !rd.Word(8, C) || !rd.Word(12, offRows) || !rd.Word(16, offTable))
        return errorInvalidCalibConstantFileFormat;
    if (R <= 0 || C <= 0 || !rd.Fits(offRows, R, kRowBytes))
        return errorInvalidCalibConstantFileFormat;
    std::vector<float> values;
    // The product is taken in 64 bits: 65536 rows of 65536 points would not fit in 32.
    if (!rd.Array(offTable, static_cast<std::int64_t>(R) * C, values))
        return errorInvalidCalibConstantFileFormat;
    rows.assign(static_cast<std::size_t>(R), IFRespRow {});
    for (std::int32_t i = 0; i < R; ++i) {
        // Record i starts 40 i bytes after the first: with rows at offset 20, record 1 starts at
        // 60 and its side flag is the byte at 92. The seven bytes after the flag are padding and
        // are not read.
        const std::int64_t at = offRows + static_cast<std::int64_t>(i) * kRowBytes;
        IFRespRow& r = rows[static_cast<std::size_t>(i)];
        if (!rd.Field(at, r.centreFreq) || !rd.Field(at + 8, r.firstFreq) || !rd.Field(at + 16, r.freqStep) ||
            !rd.Field(at + 24, r.tuningOffset) || !rd.Field(at + 32, r.lo1HighSide))
            return errorInvalidCalibConstantFileFormat;
    }
    table.Resize(static_cast<std::size_t>(R), static_cast<std::size_t>(C));
    // The responses lie row after row in the payload, in the same order as the matrix storage, so
    // one copy fills it.
    std::copy(values.begin(), values.end(), table.GetPtr());
    return noError;
}

Status IFRespBlock::Encode(std::int32_t version, const std::vector<IFRespRow>& rows, const Numa::MatReal32& table,
                           std::uint8_t** data, std::int32_t* size)
{
    // A header can describe only one row count, so the records and the table must agree on it.
    // Empty tables are refused too, as Decode would not accept them back.
    if (rows.empty() || rows.size() != table.GetRows() || table.GetCols() == 0)
        return errorMismatchedCalibConstantsSize;
    const auto R = static_cast<std::int32_t>(rows.size()), C = static_cast<std::int32_t>(table.GetCols());
    PayloadWriter w;
    w.Put<std::int32_t>(version);
    w.Put<std::int32_t>(R);
    w.Put<std::int32_t>(C);
    // The two offsets Decode follows: records straight after the header, responses after the
    // records. With 2 rows these are 20 and 20 + 40 * 2 = 100.
    w.Put<std::int32_t>(kHeaderBytes);
    w.Put<std::int32_t>(kHeaderBytes + kRowBytes * R);
    for (const IFRespRow& r : rows) {
        w.Put<double>(r.centreFreq);
        w.Put<double>(r.firstFreq);
        w.Put<double>(r.freqStep);
        w.Put<double>(r.tuningOffset);
        // Four doubles take 32 bytes; the flag and seven zeros bring the record to the 40 bytes of
        // kRowBytes. A new field must come out of this padding, or the record size and offsets
        // change.
        w.PutByte(r.lo1HighSide);
        w.PutZeros(7);
    }
    w.PutAll(table.GetPtr(), table.GetSize());
    return w.Release(data, size);
}

// ---- block 6 ---------------------------------------------------------------------------

IFChanRespCalibConstant::IFChanRespCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(6);
    expectedVersion = 1;
    // A placeholder table with no row records beside it, so SerializePayload refuses it until a
    // size is set or a block is decoded.
    table.Resize(1, 1);
    table(0, 0) = 0.0f;
    Reset();
}

IFChanRespCalibConstant::~IFChanRespCalibConstant() = default;

// The table keeps its old numbers but cannot be reached: with no rows, GetRow returns errorFailed
// and SetRow finds no valid index. SetTableSize or a decode must come next.
void IFChanRespCalibConstant::Reset()
{
    loaded = 0;
    rows.clear();
}

// Starts a new calibration and discards the old one. Rows can be filled in any order afterwards,
// and SetRow does not raise loaded again.
Status IFChanRespCalibConstant::SetTableSize(std::int32_t r, std::int32_t c)
{
    if (!tableFits(r, c))
        return errorParameter;
    loaded = 0;
    rows.assign(static_cast<std::size_t>(r), IFRespRow {});
    table.Resize(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
    table.SetZero();
    return noError;
}

// Checks everything before tuning, so a refused call leaves both the hardware and the stored row
// alone. The count must equal the column count, since a partial row is not accepted.
Status IFChanRespCalibConstant::SetRow(std::int32_t i, double cf, double first, double step, std::int32_t n,
                                       const float* p)
{
    if (i < 0 || static_cast<std::size_t>(i) >= rows.size() || !notNegative(cf) || !notNegative(first) ||
        !notNegative(step) || n <= 0 || static_cast<std::size_t>(n) != table.GetCols() || p == nullptr)
        return errorParameter;
    IFRespRow r;
    r.centreFreq = cf;
    r.firstFreq = first;
    r.freqStep = step;
    // With no hardware, or no current settings, the offset stays 0 and the side flag 0 from the
    // defaults of IFRespRow.
    if (hw != nullptr) {
        (void)hw->SetCenterFreq(cf, false, -1.0);
        // Read after the tuning request, because the offset is the tuned frequency less the
        // requested one: 1000000010 Hz tuned for 1000000000 Hz requested gives 10 Hz. Calling
        // SetRow therefore moves the hardware to cf.
        if (const CenterFreqSettings* s = hw->GetCurrentFreqSettings()) {
            r.tuningOffset = s->TunedCenterFreq - s->CenterFreq;
            r.lo1HighSide = s->LO1HighSide;
        }
    }
    rows[static_cast<std::size_t>(i)] = r;
    std::copy_n(p, n, table[static_cast<std::size_t>(i)]);
    return noError;
}

// Does not ask whether the block is loaded, so rows can be read back while a calibration is being
// filled. The values come as a new array that passes to the caller.
Status IFChanRespCalibConstant::GetRow(std::int32_t i, double* cf, double* first, double* step, std::int32_t* count,
                                       float** values, double* tuningOffset, bool* lo1HighSide)
{
    if (cf == nullptr || first == nullptr || step == nullptr || count == nullptr || values == nullptr ||
        tuningOffset == nullptr || lo1HighSide == nullptr)
        return errorParameter;
    // Having no rows is reported as errorFailed, a bad index into existing rows as errorParameter.
    if (rows.empty())
        return errorFailed;
    if (i < 0 || static_cast<std::size_t>(i) >= rows.size() || static_cast<std::size_t>(i) >= table.GetRows())
        return errorParameter;
    const IFRespRow& r = rows[static_cast<std::size_t>(i)];
    *cf = r.centreFreq;
    *first = r.firstFreq;
    *step = r.freqStep;
    *tuningOffset = r.tuningOffset;
    *lo1HighSide = r.lo1HighSide != 0;
    *values = NewArrayCopy(table[static_cast<std::size_t>(i)], table.GetCols());
    *count = static_cast<std::int32_t>(table.GetCols());
    return noError;
}

Status IFChanRespCalibConstant::GetRowBySide(bool second, double* cf, double* first, double* step, std::int32_t* count,
                                             float** values, double* tuningOffset, bool* lo1HighSide)
{
    // The side is simply the row index here, so asking for the second side of a one-row table
    // returns errorParameter.
    return GetRow(second ? 1 : 0, cf, first, step, count, values, tuningOffset, lo1HighSide);
}

Status IFChanRespCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    return IFRespBlock::Encode(expectedVersion, rows, table, data, size);
}

Status IFChanRespCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Out of force from the first byte: a refused block leaves no table in use.
    loaded = 0;
    std::int32_t version = -1;
    std::vector<IFRespRow> r;
    Numa::MatReal32 t;
    const Status st = IFRespBlock::Decode(data, size, version, r, t);
    // The version is recorded even when the block is refused later. The value -1 means that no
    // version word was read.
    if (version != -1)
        loadedVersion = version;
    if (st != noError)
        return st;
    if (version != 1)
        return errorInvalidCalibConstantFileFormat;
    // Reached once all checks have passed. A refused block leaves the former rows in place, though
    // loaded stays 0.
    rows = std::move(r);
    table = std::move(t);
    loaded = 1;
    return noError;
}

// ---- block 8 ---------------------------------------------------------------------------

IFChanRespNormCalibConstant::IFChanRespNormCalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(8);
    expectedVersion = 1;
    // Sized here so that SetRow works at once with 501 points, without a SetTableSize call first.
    rows.assign(kRows, IFRespRow {});
    reversedByDecode.assign(kRows, 0);
    table.Resize(kRows, kPoints);
    table.SetZero();
    info.sampleRate = 40e6;
    // In the order SetCalibInfo reads them: block length, transform, first bin, last bin, points,
    // blocks. They satisfy its checks: bins 30 to 530 are 501 points, and 1121 / 2 + 530 = 1090
    // lies below 1121.
    const std::int32_t values[6] = {1121, 1121, 30, 530, 501, 20000};
    std::copy(std::begin(values), std::end(values), info.values);
    info.flags[0] = info.flags[1] = info.flags[2] = 1;
    info.reserved = 0.0;
    info.span = 20.0;
    SetSplitBandPlan(false);
}

IFChanRespNormCalibConstant::~IFChanRespNormCalibConstant() = default;

// Leaves the rows, the table, the loaded state and the rest of the measurement plan as they are.
void IFChanRespNormCalibConstant::Reset() { SetSplitBandPlan(false); }

// The flag and the two band frequencies change together here; setting one without the others would
// make them disagree.
void IFChanRespNormCalibConstant::SetSplitBandPlan(bool split)
{
    splitBandPlan = split ? 1 : 0;
    info.bandFreqA = split ? 1.88e9 : 2.16e9;
    info.bandFreqB = split ? 4.2e9 : 1.28e9;
}

Status IFChanRespNormCalibConstant::SetTableSize(std::int32_t r, std::int32_t c)
{
    // The row count is fixed at two, but the column count may vary within the payload limit.
    if (r != kRows || !tableFits(r, c))
        return errorParameter;
    loaded = 0;
    rows.assign(kRows, IFRespRow {});
    reversedByDecode.assign(kRows, 0);
    table.Resize(kRows, static_cast<std::size_t>(c));
    table.SetZero();
    return noError;
}

// Takes the values in the order they are to be written, unlike a decoded row. The index is also
// tested against the table, which is sized apart from the rows.
Status IFChanRespNormCalibConstant::SetRow(std::int32_t i, const Numa::VecReal32& values, double cf, double first,
                                           double step, double tuningOffset, bool lo1HighSide)
{
    if (i < 0 || i >= kRows || static_cast<std::size_t>(i) >= table.GetRows() || values.GetSize() != table.GetCols())
        return errorParameter;
    IFRespRow& r = rows[static_cast<std::size_t>(i)];
    r.centreFreq = cf;
    r.firstFreq = first;
    r.freqStep = step;
    r.tuningOffset = tuningOffset;
    r.lo1HighSide = lo1HighSide ? 1 : 0;
    std::copy_n(values.GetPtr(), values.GetSize(), table[static_cast<std::size_t>(i)]);
    // Without this, a row replaced after a load would be reversed when serialised.
    reversedByDecode[static_cast<std::size_t>(i)] = 0;
    // One accepted row is enough to mark the block loaded; the other row keeps what it held.
    loaded = 1;
    return noError;
}

Status IFChanRespNormCalibConstant::GetRowDetails(std::int32_t i, std::int32_t* count, double** freqs, float** values,
                                                  double* cf, double* first, double* step, double* tuningOffset,
                                                  bool* lo1HighSide, bool* isSecondRow)
{
    // Tested before GetRow allocates its two arrays, because returning an error afterwards would
    // leak them.
    if (cf == nullptr || first == nullptr || step == nullptr || tuningOffset == nullptr || lo1HighSide == nullptr ||
        isSecondRow == nullptr)
        return errorParameter;
    if (const Status st = GetRow(i, count, freqs, values); st != noError)
        return st;
    const IFRespRow& r = rows[static_cast<std::size_t>(i)];
    *cf = r.centreFreq;
    *first = r.firstFreq;
    *step = r.freqStep;
    *tuningOffset = r.tuningOffset;
    *lo1HighSide = r.lo1HighSide != 0;
    *isSecondRow = i != 0;
    return noError;
}

Status IFChanRespNormCalibConstant::GetRow(std::int32_t i, std::int32_t* count, double** freqs, float** values)
{
    if (i < 0 || static_cast<std::size_t>(i) >= rows.size() || static_cast<std::size_t>(i) >= table.GetRows() ||
        count == nullptr || freqs == nullptr || values == nullptr)
        return errorParameter;
    if (!IsLoaded())
        return errorFailed;
    const IFRespRow& r = rows[static_cast<std::size_t>(i)];
    const std::size_t n = table.GetCols();
    double* f = new double[n == 0 ? 1 : n];
    // Builds the axis from the row's tuning: a first frequency of 10 and a step of 0.5 put point 2
    // at 11.
    for (std::size_t k = 0; k < n; ++k)
        f[k] = r.firstFreq + static_cast<double>(k) * r.freqStep;
    *freqs = f;
    *values = NewArrayCopy(table[static_cast<std::size_t>(i)], n);
    *count = static_cast<std::int32_t>(n);
    return noError;
}

Status IFChanRespNormCalibConstant::GetCalibInfo(IFChanRespNormCalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

Status IFChanRespNormCalibConstant::SetCalibInfo(const IFChanRespNormCalibInfo& plan)
{
    const std::int32_t blockLength = plan.values[0], transform = plan.values[1], first = plan.values[2],
                       last = plan.values[3], points = plan.values[4], blocks = plan.values[5];
    // The negated comparison also refuses a NaN sample rate. Kept bins count from the middle of
    // the transform and must end inside it, and there may be no more points than bins. The total
    // length is formed in 64 bits and limited to 2^30; the default plan gives 1121 * 20000 =
    // 22420000.
    if (!(plan.sampleRate > 0.0) || blockLength < 1 || transform < 2 || first < 0 || last < first ||
        transform / 2 + last >= transform || points < 1 || points > last - first + 1 || blocks < 1 ||
        static_cast<std::int64_t>(blockLength) * blocks > (std::int64_t {1} << 30))
        return errorParameter;
    // The caller's band frequencies are dropped, since these two belong to the flag set by
    // SetSplitBandPlan.
    const double a = info.bandFreqA, b = info.bandFreqB;
    info = plan;
    info.bandFreqA = a;
    info.bandFreqB = b;
    return noError;
}

Status IFChanRespNormCalibConstant::StoreToDevice()
{
    // Tested before the base class starts a store. Loading and file import or export do not pass
    // through this test.
    if (!IsNormStorageSupported())
        return errorIncompatibleFirmware;
    return CalibConstantBase::StoreToDevice();
}

Status IFChanRespNormCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // Rows held reversed since their decode go back in their stored order, so a load then
    // a store writes the block unchanged.
    Numa::MatReal32 out = table;
    // Works on a copy, so the table in use keeps its order. Flags are per row: after a load and
    // one SetRow, the untouched row is turned back and the new one is written as given.
    for (std::size_t i = 0; i < out.GetRows() && i < reversedByDecode.size(); ++i)
        if (reversedByDecode[i])
            std::reverse(out[i], out[i] + out.GetCols());
    return IFRespBlock::Encode(expectedVersion, rows, out, data, size);
}

Status IFChanRespNormCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    std::int32_t version = -1;
    std::vector<IFRespRow> r;
    Numa::MatReal32 t;
    const Status st = IFRespBlock::Decode(data, size, version, r, t);
    if (version != -1)
        loadedVersion = version;
    if (st != noError)
        return st;
    if (version != 1 || r.size() != static_cast<std::size_t>(kRows))
        return errorInvalidCalibConstantFileFormat;
    // Cleared after the checks, so unlike block 6 a refused block leaves the former table in
    // force, though loadedVersion may have changed.
    loaded = 0;
    // Stored responses 1, 2, 3 are held as 3, 2, 1, while firstFreq and freqStep stay as decoded.
    // The flags set below must go with this reversal.
    for (std::size_t i = 0; i < t.GetRows(); ++i)
        std::reverse(t[i], t[i] + t.GetCols());
    rows = std::move(r);
    table = std::move(t);
    reversedByDecode.assign(kRows, 1);
    loaded = 1;
    return noError;
}

}  // namespace KVX300_API
