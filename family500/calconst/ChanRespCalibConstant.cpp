/*
 * Keeps two correction tables, the IF response and the RF response with preamp off and on, and
 * moves them between measured data, memory and a flat byte payload. A measurement first sizes its
 * table with SetTableSize or InitCalibData, then fills it row by row with SetRow or SetCalibData,
 * and SerializePayload turns the result into bytes. DeserializePayload goes the other way: it
 * parses into locals and replaces the members once all reads have succeeded. Starting a new table
 * or a load disables the constant, and the end of a successful load is where this code enables it
 * again. The IF table also answers, from a mutex-guarded cache, how far its peak lies above the
 * tuned centre.
 */
#include "family500/calconst/ChanRespCalibConstant.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// IF table payload: version, R, P, offset of the row set-ups, offset of the response.
constexpr std::uint32_t kIFChanRespHeadBytes = 20;
// RF table payload: version, N, C and four offsets.
constexpr std::uint32_t kRFChanRespHeadBytes = 28;
// Frequency at which SetTableSize looks up the alignment value that it stores in each row.
constexpr double kIFChanRespAlignmentFreq = 112e6;  // Hz
// Board revisions from this one on have the newer IF gain line-up.
constexpr std::uint32_t kIFChanRespNewBoardRevision = 10;

// Gain settings of one IF row as SetTableSize presets them, copied field by field into the row
// settings.
struct IFChanRespSetup {
    double rfAtten, ifVGA, ifAtten;
};

// Appends v with six significant digits, whatever the locale. Large frequencies come out rounded
// and in exponent form: -20e6 becomes "-2e+07" and 1234567890 becomes "1.23457e+09".
void rfChanRespAppendG(std::string& out, double v)
{
    // 64 characters hold any double at this precision, so the conversion's error code needs no
    // check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

// The dump of one response: a line of offsets, then per centre the centre and its values.
bool rfChanRespDump(const char* fixedPath, const std::vector<double>& offsets, const std::vector<double>& centres,
                    const std::vector<float>& values)
{
    // The leading comma leaves the first cell empty, because each later line starts with its
    // centre; the offsets then stand above their own columns.
    std::string text = ",";
    for (double o : offsets) {
        rfChanRespAppendG(text, o);
        text += ", ";
    }
    text += '\n';
    // The values are row-major, one row of offsets.size() numbers per centre, so value i of centre
    // c sits at c * offsets.size() + i. The caller must supply centres times offsets values, as
    // nothing is checked here.
    for (std::size_t c = 0; c < centres.size(); ++c) {
        rfChanRespAppendG(text, centres[c]);
        text += ", ";
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            rfChanRespAppendG(text, static_cast<double>(values[c * offsets.size() + i]));
            text += ", ";
        }
        text += '\n';
    }
    const auto path = kvx::platform::mapFixedPath(fixedPath);
    // The folder is not created: a missing dump folder fails the load.
    const int fd = kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // The result is kept rather than tested at once, so that the descriptor is closed on failure
    // as well as on success.
    const bool ok = kvx::platform::writeFully(fd, text.data(), text.size());
    ::close(fd);
    if (!ok)
        return false;
    std::printf("\n====%s saved", path.c_str());
    // The message starts with its newline instead of ending with one, so without the flush it
    // could stay in the stdout buffer.
    std::fflush(stdout);
    return true;
}

}  // namespace

// --- IF channel response ---------------------------------------------------------------

IFChanRespCalibConstant::IFChanRespCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware), response(1, 1)
{
    // SerializePayload writes this number and DeserializePayload refuses a payload that carries
    // another one.
    expectedVersion = 1;
    description = "IF channel response calibration constants";
    SetDebugPath(kDebugPath);
}

IFChanRespCalibConstant::~IFChanRespCalibConstant() = default;

// Starts a new measurement: drops all earlier row settings, presets the two IF set-ups and shapes
// the response matrix. Call it before SetRow, which accepts only rows inside this shape and
// exactly this number of points. The table stays disabled afterwards. Sizes whose records and
// values would exceed the payload limit are refused before anything changes.
Status IFChanRespCalibConstant::SetTableSize(std::int32_t rows, std::int32_t points)
{
    // Rows 0 and 1 are the two IF set-ups the channel correction picks from.
    if (rows < kCachedRows || points < 0 ||
        static_cast<std::int64_t>(rows) * (kRowSettingsBytes + 4 * static_cast<std::int64_t>(points)) >
            kMaxCalPayloadBytes)
        return errorParameter;
    // Disabled before the first change, so the constant does not count as enabled while its rows
    // are only partly filled.
    SetEnabled(false);
    CaptureStartTemperature();
    // Starts at zero so that the rows get a defined value even if the lookup writes nothing; its
    // status does not stop the set-up.
    float alignment = 0.0f;
    (void)GetAlignmentValue(kIFChanRespAlignmentFreq, &alignment);
    rowSettings.assign(static_cast<std::size_t>(rows), IFChanRespRowSettings {});
    for (IFChanRespRowSettings& r : rowSettings)
        r.alignmentValue = static_cast<double>(alignment);
    const KVX_API::HardwareCapabilities* caps = hw.GetHardwareCapabilities();
    // Without capabilities the revision counts as 0, which selects the older presets below.
    const std::uint32_t revision = caps != nullptr ? caps->BoardRevision : 0;
    IFChanRespSetup setup[2] = {{10, 12, 13}, {10, 12, 29}};
    // Revision 9 keeps 10/12/13 and 10/12/29 (RF attenuator, IF VGA, IF attenuator). Revision 10
    // without the MFC gets 17/20/11 and 15/20/21, and with it 13/20/11 and 10/20/21.
    if (revision >= kIFChanRespNewBoardRevision) {
        if (hw.IsMFCInstalled()) {
            setup[0] = {13, 20, 11};
            setup[1] = {10, 20, 21};
        } else {
            setup[0] = {17, 20, 11};
            setup[1] = {15, 20, 21};
        }
    }
    // Only the cached rows get a preset; further rows keep the defaults of IFChanRespRowSettings.
    // The check on rows above guarantees that these entries exist.
    for (int i = 0; i < kCachedRows; ++i) {
        rowSettings[static_cast<std::size_t>(i)].rfAtten = setup[i].rfAtten;
        rowSettings[static_cast<std::size_t>(i)].ifVGA = setup[i].ifVGA;
        rowSettings[static_cast<std::size_t>(i)].ifAtten = setup[i].ifAtten;
    }
    rowCount = static_cast<std::uint32_t>(rows);
    response.Resize(static_cast<std::size_t>(rows), static_cast<std::size_t>(points));
    return noError;
}

// Stores one measured row and, on the way, tunes the instrument to its centre. The table must
// already have been sized by SetTableSize with the same number of points.
Status IFChanRespCalibConstant::SetRow(std::int32_t row, double centre, double first, double step,
                                       std::int32_t points, const float* values)
{
    // The negated comparisons refuse NaN as well as negative frequencies, which a plain "centre <
    // 0.0" would let through.
    if (row < 0 || static_cast<std::size_t>(row) >= response.GetRows() ||
        static_cast<std::size_t>(row) >= rowSettings.size() || !(centre >= 0.0) || !(first >= 0.0) ||
        !(step >= 0.0) || points < 1 || static_cast<std::size_t>(points) != response.GetCols() || values == nullptr)
        return errorParameter;
    RefreshHeader();
    (void)hw.SetCenterFreq(centre, true, -1.0);
    IFChanRespRowSettings& r = rowSettings[static_cast<std::size_t>(row)];
    r.centreFreq = centre;
    r.firstFreq = first;
    r.freqStep = step;
    // Read after the tuning call above, so that the stored offset and LO side belong to this
    // centre. GetIFChRespCalDiffMaxToCenter later adds the offset to find the tuned point. With no
    // settings available both fields keep their previous values.
    if (const KVX_API::CenterFreqSettings* s = hw.GetCurrentFreqSettings()) {
        r.tuningOffset = s->CenterFreqOffset;
        r.LO1HighSide = s->LO1HighSide;
    }
    std::copy(values, values + points, response[static_cast<std::size_t>(row)]);
    return noError;
}

// Returns one row with its frequency axis: point k lies at first + k * step. The values are a new
// array that the caller must release with delete[]. The enabled state is not checked here.
Status IFChanRespCalibConstant::GetRow(std::int32_t row, double* centre, double* first, double* step,
                                       std::int32_t* points, float** values, double* tuningOffset, bool* lo1HighSide)
{
    if (row < 0 || static_cast<std::size_t>(row) >= response.GetRows() || centre == nullptr || first == nullptr ||
        step == nullptr || points == nullptr || values == nullptr || tuningOffset == nullptr || lo1HighSide == nullptr)
        return errorParameter;
    // The matrix can have a row without settings: after construction it is 1 by 1 while the
    // settings are empty, so row 0 passes the range check and fails here.
    if (rowSettings.empty() || static_cast<std::size_t>(row) >= rowSettings.size())
        return errorFailed;
    const IFChanRespRowSettings& r = rowSettings[static_cast<std::size_t>(row)];
    *centre = r.centreFreq;
    *first = r.firstFreq;
    *step = r.freqStep;
    *tuningOffset = r.tuningOffset;
    *lo1HighSide = r.LO1HighSide != 0;
    *points = static_cast<std::int32_t>(response.GetCols());
    *values = NewArrayCopy(response[static_cast<std::size_t>(row)], response.GetCols());
    return noError;
}

// Gives the dB by which the largest value of a cached row exceeds the value at the point nearest
// its tuned centre. The first call computes both rows under the lock, and later calls read the
// stored results.
Status IFChanRespCalibConstant::GetIFChRespCalDiffMaxToCenter(std::int32_t row, double* dB)
{
    if (row < 0 || row >= kCachedRows || dB == nullptr)
        return errorParameter;
    std::lock_guard lock(cacheMutex);
    if (cacheComputed == 0) {
        // The matrix may have fewer rows than the cache, as after construction, so the loop is
        // limited to those present.
        const std::int32_t rows = std::min<std::int32_t>(kCachedRows, static_cast<std::int32_t>(response.GetRows()));
        for (std::int32_t i = 0; i < rows; ++i) {
            if (IsLoaded()) {
                double centre = 0.0, first = 0.0, step = 0.0, offset = 0.0;
                std::int32_t n = 0;
                float* raw = nullptr;
                bool highSide = false;
                const Status st = GetRow(i, &centre, &first, &step, &n, &raw, &offset, &highSide);
                if (st != noError) {
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "IFChanRespCalibConstant::GetIFChRespCalDiffMaxToCenter GetCalibData(%d) failed code %d", i,
                            st);
                    return st;
                }
                // The values move into v before the raw array from GetRow is freed; everything
                // below reads v.
                const Numa::VecReal32 v(raw, static_cast<std::size_t>(n));
                delete[] raw;
                if (n > 0) {
                    std::size_t m = 0;
                    const float vMax = v.Max(&m);
                    // The centre is corrected by the tuning offset recorded in SetRow. With first
                    // 100 MHz, step 5 MHz, five points and a target of 111 MHz the distances are
                    // 11, 6, 1, 4 and 9 MHz, so c becomes 2. If the peak is 0.5 dB at index 3 and
                    // v[2] is 0.2 dB, the result is 0.3 dB at a logged offset of 5 MHz.
                    const double target = centre + offset;
                    std::size_t c = 0;
                    double best = std::fabs(first - target);
                    for (std::size_t k = 1; k < static_cast<std::size_t>(n); ++k) {
                        const double d = std::fabs(first + static_cast<double>(k) * step - target);
                        // The strict comparison keeps the lower frequency when two points are
                        // equally near.
                        if (d < best) {
                            best = d;
                            c = k;
                        }
                    }
                    maxToCenter[i] = static_cast<double>(vMax) - static_cast<double>(v[c]);
                    KVX_LOG(KVX_API::LOG_APPLY_CAL,
                            "IFChanRespCalibConstant::GetIFChRespCalDiffMaxToCenter(%d) computed -->> Freq Offset: "
                            "%1.2f MHz, %1.2f dB",
                            i, (static_cast<double>(m) - static_cast<double>(c)) * step / 1e6, maxToCenter[i]);
                }
            }
            cacheComputed = 1;
        }
    }
    *dB = maxToCenter[row];
    return noError;
}

// Before SetTableSize or a load there are no settings, so any row number is refused.
Status IFChanRespCalibConstant::GetRowSettings(IFChanRespRowSettings* out, std::int32_t row) const
{
    if (out == nullptr || row < 0 || static_cast<std::size_t>(row) >= rowSettings.size())
        return errorParameter;
    *out = rowSettings[static_cast<std::size_t>(row)];
    return noError;
}

// Writes a 20-byte head, one 88-byte record per row, then the response as 4-byte floats. For 2
// rows of 100 points the records start at 20, the response at 196, and the payload is 996 bytes
// long. Field order and padding must match the offsets read in DeserializePayload.
Status IFChanRespCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // Rows are counted by their settings, not by the matrix, so a table that was never sized gives
    // a payload with no rows.
    const auto r = static_cast<std::uint32_t>(rowSettings.size());
    const auto p = static_cast<std::uint32_t>(response.GetCols());
    PayloadWriter w;
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(expectedVersion));
    w.Put<std::uint32_t>(r);
    w.Put<std::uint32_t>(p);
    w.Put<std::uint32_t>(kIFChanRespHeadBytes);
    w.Put<std::uint32_t>(kIFChanRespHeadBytes + kRowSettingsBytes * r);
    for (const IFChanRespRowSettings& s : rowSettings) {
        w.Put(s.span);
        w.Put(s.samples);
        // Fills the gap after the sample count, so that rfAtten starts at byte 16 of the record,
        // where the reader expects it.
        w.PutZeros(4);
        w.Put(s.rfAtten);
        w.Put(s.ifVGA);
        w.Put(s.ifAtten);
        w.Put(s.alignmentValue);
        w.Put(s.centreFreq);
        w.Put(s.firstFreq);
        w.Put(s.freqStep);
        w.Put(s.tuningOffset);
        w.PutByte(s.LO1HighSide);
        // The flag is at byte 80; seven zeros bring the record to 88 bytes, the stride from one
        // row to the next.
        w.PutZeros(7);
    }
    // The response rows that have a set-up (the construction's 1 x 1 has none).
    for (std::uint32_t i = 0; i < r; ++i) {
        // A row with settings but no matrix row is written as zeros, which keeps the payload at
        // the length that its head announces.
        if (i < response.GetRows())
            w.PutAll(response[i], p);
        else
            w.PutZeros(4 * static_cast<std::size_t>(p));
    }
    return w.Release(data, size);
}

// Loads a payload written in the layout of SerializePayload, following the offsets in the head
// instead of assuming fixed positions. On any failure the constant stays disabled, while its
// former rows remain in memory.
Status IFChanRespCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    SetEnabled(false);
    const PayloadReader in(data, size);
    std::int32_t version = 0, r = 0, p = 0, settingsAt = 0, responseAt = 0;
    if (!in.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    // Recorded before the comparison, so after a mismatch loadedVersion holds the refused version.
    loadedVersion = version;
    if (version != expectedVersion || !in.Word(4, r) || !in.Word(8, p) || !in.Word(12, settingsAt) ||
        !in.Word(16, responseAt) || p < 0 || !in.Fits(settingsAt, r, kRowSettingsBytes))
        return errorInvalidCalibConstantFileFormat;
    // Sized from the payload's own row count, hence only after Fits has checked that many records
    // against the payload.
    std::vector<IFChanRespRowSettings> settings(static_cast<std::size_t>(r));
    for (std::int32_t i = 0; i < r; ++i) {
        const std::int64_t at = settingsAt + static_cast<std::int64_t>(i) * kRowSettingsBytes;
        IFChanRespRowSettings& s = settings[static_cast<std::size_t>(i)];
        if (!in.Field(at, s.span) || !in.Field(at + 8, s.samples) || !in.Field(at + 16, s.rfAtten) ||
            !in.Field(at + 24, s.ifVGA) || !in.Field(at + 32, s.ifAtten) || !in.Field(at + 40, s.alignmentValue) ||
            !in.Field(at + 48, s.centreFreq) || !in.Field(at + 56, s.firstFreq) || !in.Field(at + 64, s.freqStep) ||
            !in.Field(at + 72, s.tuningOffset) || !in.Field(at + 80, s.LO1HighSide))
            return errorInvalidCalibConstantFileFormat;
    }
    std::vector<float> values;
    if (!in.Array(responseAt, static_cast<std::int64_t>(r) * p, values))
        return errorInvalidCalibConstantFileFormat;
    // Members change only from here on, when all reads have succeeded, and enabling comes last.
    rowSettings = std::move(settings);
    rowCount = static_cast<std::uint32_t>(r);
    response.Import(values.data(), static_cast<std::size_t>(r), static_cast<std::size_t>(p));
    SetEnabled(true);
    return noError;
}

// --- RF channel response ---------------------------------------------------------------

RFChanRespCalibConstant::RFChanRespCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware),
      offsets({-20e6, -10e6, 0.0, 10e6, 20e6}),
      preampOffResp(1, 1),
      preampOnResp(1, 1)
{
    // Version 0 is the valid one for this table, unlike the IF table's 1.
    expectedVersion = 0;
    description = "RF channel response calibration constants";
    SetDebugPath(kDebugPath);
}

RFChanRespCalibConstant::~RFChanRespCalibConstant() = default;

// Starts an RF measurement on the given grid. The preamp argument only selects the matrix that the
// following SetCalibData calls fill; both matrices are resized. A null array is accepted when its
// count is 0. The size check counts 8 bytes per axis value and 8 per grid point, one float for
// each preamp state: 5 offsets and 100 centres need 840 + 4000 = 4840 bytes.
Status RFChanRespCalibConstant::InitCalibData(std::uint8_t preampOn, std::uint32_t offsetCount, const double* offs,
                                              std::uint32_t centreCount, const double* ctrs)
{
    if ((offsetCount > 0 && offs == nullptr) || (centreCount > 0 && ctrs == nullptr) ||
        8 * (static_cast<std::int64_t>(offsetCount) + centreCount) +
                8 * static_cast<std::int64_t>(offsetCount) * centreCount >
            kMaxCalPayloadBytes)
        return errorParameter;
    SetEnabled(false);
    preampSelector = preampOn;
    offsets.Import(offs, offsetCount);
    centres.Import(ctrs, centreCount);
    preampOffResp.Resize(centreCount, offsetCount);
    preampOnResp.Resize(centreCount, offsetCount);
    return noError;
}

// Fills the row of one centre in the matrix chosen by InitCalibData. Fewer values than offsets are
// accepted, and the rest of the row is then left as it was.
Status RFChanRespCalibConstant::SetCalibData(std::int32_t row, std::int32_t count, const float* values)
{
    Numa::MatReal32& m = preampSelector != 0 ? preampOnResp : preampOffResp;
    if (row < 0 || count < 1 || values == nullptr || static_cast<std::size_t>(row) >= centres.GetSize() ||
        static_cast<std::size_t>(row) >= m.GetRows() || static_cast<std::size_t>(count) > offsets.GetSize() ||
        static_cast<std::size_t>(count) > m.GetCols())
        return errorParameter;
    RefreshHeader();
    std::copy(values, values + count, m[static_cast<std::size_t>(row)]);
    return noError;
}

Status RFChanRespCalibConstant::GetCalibData(Numa::VecReal64& offs, Numa::VecReal64& ctrs, Numa::MatReal32& off,
                                             Numa::MatReal32& on)
{
    // Handed out whether or not the constant is enabled; after construction both matrices are
    // still 1 by 1.
    offs = offsets;
    ctrs = centres;
    off = preampOffResp;
    on = preampOnResp;
    return noError;
}

// Derives the centre frequencies to measure from the band plan: a dense grid near the band edges
// and a coarser one between them in wide bands. Entry 0 of the plan is skipped, so a plan with one
// entry succeeds with an empty list.
Status RFChanRespCalibConstant::GetCalibFrequencies(Numa::VecReal64& out)
{
    std::uint32_t count = 0;
    KVX_API::BandPlanEntry* plan = nullptr;
    hw.GetBandPlan(&count, &plan);
    const KVX_API::HardwareCapabilities* caps = hw.GetHardwareCapabilities();
    if (plan == nullptr || count == 0 || caps == nullptr) {
        out.Resize(0);
        return errorFailed;
    }
    const double fMax = caps->MaxFreq;
    std::uint32_t n = 1;
    // Counts the bands that start at least 1 Hz below the instrument's maximum. It stops at the
    // first that does not, so it relies on start frequencies in rising order.
    while (n < count && fMax >= plan[n].StartFreq + 1.0)
        ++n;
    std::vector<double> points;
    for (std::uint32_t i = 1; i < n; ++i) {
        const double lo = plan[i].StartFreq + 1e6;
        double hi = plan[i].StopFreq;
        // The last band used is stretched to the instrument's maximum when that lies above its
        // stop; a lower maximum does not shorten it.
        if (i == n - 1 && fMax > hi)
            hi = fMax;
        const double width = hi - lo + 1.0;
        // A band no plan could hold (not finite, or wider than any instrument) adds nothing.
        if (!std::isfinite(lo) || !std::isfinite(hi) || width > 1e12)
            continue;
        // Narrow bands get 10 MHz steps and then the stop itself. For 101 to 200 MHz k is 9,
        // giving 101 to 181 MHz and then 200, so the last gap can approach 20 MHz. Below 10 MHz of
        // width only the stop is added.
        if (width <= 120e6) {
            const auto k = static_cast<std::int64_t>(width / 10e6);
            for (std::int64_t j = 0; j < k; ++j)
                points.push_back(lo + static_cast<double>(j) * 10e6);
            points.push_back(hi);
        } else {
            const double coarse = lo < 7.5e9 ? 15e6 : 30e6;
            for (int j = 0; j < 4; ++j)
                points.push_back(lo + j * 10e6);
            // The coarse part lies one coarse step inside the two 30 MHz edge zones. The 120 MHz
            // threshold is twice 30 MHz plus twice the largest coarse step, so b cannot fall
            // noticeably below a; change these numbers together.
            const double a = lo + 30e6 + coarse, b = hi - 30e6 - coarse;
            // Rounded up so that no gap exceeds the coarse step, with the last point set to b
            // exactly. For 1001 to 1200 MHz a is 1046, b is 1155 and m is 9: 1046 to 1151 in 15
            // MHz steps, then 1155.
            const auto m = static_cast<std::int64_t>(std::ceil((b - a) / coarse)) + 1;
            for (std::int64_t j = 0; j < m; ++j)
                points.push_back(j == m - 1 ? b : a + static_cast<double>(j) * coarse);
            for (double back : {30e6, 20e6, 10e6})
                points.push_back(hi - back);
            points.push_back(hi);
        }
    }
    out.Import(points.data(), points.size());
    return noError;
}

// Writes the head, both axes, then the preamp-off and preamp-on matrices. With 5 offsets and 2
// centres the parts start at 28, 68, 84 and 124, and the payload ends at 164.
Status RFChanRespCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const auto n = static_cast<std::uint32_t>(offsets.GetSize());
    const auto c = static_cast<std::uint32_t>(centres.GetSize());
    const std::uint32_t offsetsAt = kRFChanRespHeadBytes, centresAt = offsetsAt + 8 * n, offAt = centresAt + 8 * c,
                        onAt = offAt + 4 * n * c;
    PayloadWriter w;
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(expectedVersion));
    w.Put<std::uint32_t>(n);
    w.Put<std::uint32_t>(c);
    w.Put<std::uint32_t>(offsetsAt);
    w.Put<std::uint32_t>(centresAt);
    w.Put<std::uint32_t>(offAt);
    w.Put<std::uint32_t>(onAt);
    w.PutAll(offsets.GetPtr(), n);
    w.PutAll(centres.GetPtr(), c);
    // C rows of N values each; a response not shaped so (the construction's 1 x 1) as zeros.
    for (const Numa::MatReal32* m : {&preampOffResp, &preampOnResp}) {
        if (m->GetRows() == c && m->GetCols() == n)
            w.PutAll(m->GetPtr(), static_cast<std::size_t>(n) * c);
        else
            w.PutZeros(4 * static_cast<std::size_t>(n) * c);
    }
    return w.Release(data, size);
}

// Loads both matrices and their axes, optionally dumping each as text. A failed dump rejects the
// load with the format error even if the payload itself is well formed.
Status RFChanRespCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    SetEnabled(false);
    const PayloadReader in(data, size);
    std::int32_t version = 0, n = 0, c = 0, offsetsAt = 0, centresAt = 0, offAt = 0, onAt = 0;
    if (!in.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    std::vector<double> o, ctr;
    std::vector<float> off, on;
    if (version != expectedVersion || !in.Word(4, n) || !in.Word(8, c) || !in.Word(12, offsetsAt) ||
        !in.Word(16, centresAt) || !in.Word(20, offAt) || !in.Word(24, onAt) || !in.Array(offsetsAt, n, o) ||
        !in.Array(centresAt, c, ctr) || !in.Array(offAt, static_cast<std::int64_t>(n) * c, off))
        return errorInvalidCalibConstantFileFormat;
    const bool dump = KVX_API::LogOption(KVX_API::OPT_DUMP_CAL_DATA);
    // Dumped before the preamp-on values are read, so a payload that breaks off there still leaves
    // the preamp-off dump behind.
    if (dump && !rfChanRespDump(kDumpPreampOff, o, ctr, off))
        return errorInvalidCalibConstantFileFormat;
    if (!in.Array(onAt, static_cast<std::int64_t>(n) * c, on))
        return errorInvalidCalibConstantFileFormat;
    if (dump && !rfChanRespDump(kDumpPreampOn, o, ctr, on))
        return errorInvalidCalibConstantFileFormat;
    // Nothing has been replaced up to this point; the axes and both matrices now change together,
    // so their shapes agree when the constant is enabled.
    offsets.Import(o.data(), o.size());
    centres.Import(ctr.data(), ctr.size());
    preampOffResp.Import(off.data(), static_cast<std::size_t>(c), static_cast<std::size_t>(n));
    preampOnResp.Import(on.data(), static_cast<std::size_t>(c), static_cast<std::size_t>(n));
    SetEnabled(true);
    return noError;
}

}  // namespace KVX500_API
