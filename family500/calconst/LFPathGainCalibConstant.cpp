/*
 * Keeps measured gains and temperatures over frequency for three switchable stages of the LF path,
 * each with the preamplifier off and on, and answers gain queries by interpolating them. A new
 * calibration goes through InitCalibData, which takes the constant out of force and sizes a table,
 * then SetCalibData row by row, then SerializePayload, which puts it in force. DeserializePayload
 * is the other way in. The tables share one frequency axis, and preampState selects the half that
 * SetCalibData and GetCalibData work on. Out of force, the RFAttn lookups give nominal values.
 */
#include "family500/calconst/LFPathGainCalibConstant.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Fourteen 32-bit words: version, word 1, the column count, two row counts and nine block offsets.
constexpr std::uint32_t kLfHeaderBytesNoMfc = 56;
// Five words more than the short header: the 10 dB table's row count and the offsets of its four
// blocks.
constexpr std::uint32_t kLfHeaderBytesMfc = 76;
// Word 1 of every payload; not read.
constexpr std::uint32_t kLfWordOne = 2;
// Row counts beyond this are not a table of this constant.
constexpr std::uint32_t kLfMaxRows = 64;
// Magnitude limit that the load applies to each gain; the temperatures are not held against it.
constexpr float kLfMaxGain = 100.0f;  // dB
constexpr double kLfRefLevelFreq = 10e6;  // Hz: the alignment value the levels start from

// The straight line through (x0, y0) and (x1, y1) at x, not clamped.
double lfLine(double x, double x0, double x1, double y0, double y1)
{
    // Two equal abscissas would divide by zero below, so the first value stands for both.
    if (x1 == x0)
        return y0;
    return y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
}

// Columns lo and hi of the segment of `freqs` that holds f (n >= 2): the first segment
// below freqs[1], the last from the last point on.
void lfFreqBracket(const Numa::VecReal64& freqs, double f, std::size_t& lo, std::size_t& hi)
{
    // The frequencies must ascend. With points at 1, 2 and 5 MHz, 3 MHz stops the scan at i = 2
    // and gives columns 1 and 2.
    const std::size_t n = freqs.GetSize();
    std::size_t i = 1;
    while (i < n && freqs[i] <= f)
        ++i;
    const std::size_t k = i - 1;
    // At or above the last point there is no column to the right, so the last two are used and the
    // caller's line runs on past them. With fewer than two points n - 2 would wrap around, hence
    // the callers' n < 2 tests.
    if (k == n - 1) {
        lo = n - 2;
        hi = n - 1;
    } else {
        lo = k;
        hi = k + 1;
    }
}

// Rows of the attenuation settings that bracket a (>= 0).
void lfAttenBracket(const Numa::VecReal32& settings, double a, std::size_t& rlo, std::size_t& rhi)
{
    const std::size_t r = settings.GetSize();
    if (static_cast<double>(settings[0]) > a) {
        rlo = 0;
        rhi = 1;
        return;
    }
    // Both ends of a segment count as inside and the first match wins. With settings 0, 7, 8 and
    // 31, a value of 7 gives rows 0 and 1 with the full weight on row 1, and 7.5 gives rows 1 and
    // 2.
    for (std::size_t i = 1; i < r; ++i) {
        if (static_cast<double>(settings[i - 1]) <= a && a <= static_cast<double>(settings[i])) {
            rlo = i - 1;
            rhi = i;
            return;
        }
    }
    // Above the last setting the top two rows are used, so the caller extrapolates from them.
    rlo = r - 2;
    rhi = r - 1;
}

template <typename T> bool lfShape(const Numa::Mat<T>& m, std::size_t rows, std::size_t cols)
{
    return m.GetRows() == rows && m.GetCols() == cols;
}

// "%g" of a value, whatever the process locale.
void lfAppendG(std::string& out, double v)
{
    // Six significant digits with sign and exponent fit easily in 64 characters, so r.ptr can be
    // used without testing the error code. 123456789 becomes 1.23457e+08.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

// Writes one table as text: a line per frequency column with the frequency and the value
// of each row. False when the file cannot be created.
template <typename T> bool lfDump(const char* fixedPath, const Numa::VecReal64& freqs, const Numa::Mat<T>& m)
{
    // The frequency is looked up by column number, so both must have the same count.
    if (m.GetCols() != freqs.GetSize())
        return false;
    // The whole text is built before the file is opened, so a table that does not fit the
    // frequencies leaves an earlier dump untouched.
    std::string text;
    for (std::size_t c = 0; c < m.GetCols(); ++c) {
        lfAppendG(text, freqs[c]);
        text += ", ";
        for (std::size_t r = 0; r < m.GetRows(); ++r) {
            lfAppendG(text, static_cast<double>(m[r][c]));
            text += ", ";
        }
        text += '\n';
    }
    const auto path = kvx::platform::mapFixedPath(fixedPath);
    // The folder is not created: a missing dump folder fails the load.
    const int fd = kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // The result is kept until the descriptor is closed, so a failed write does not leak it.
    const bool ok = kvx::platform::writeFully(fd, text.data(), text.size());
    ::close(fd);
    if (!ok)
        return false;
    std::printf("\n====%s saved", path.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

// A payload's tables while it is decoded; [0] preamplifier off, [1] on.
struct LFPathGainCalibConstant::Tables {
    // Decoding into these locals means that a payload with a bad offset or a short block is
    // refused before any member table is replaced.
    Numa::VecReal64 freqs;
    Numa::MatReal32 atten1[2], atten20[2], atten10[2];
    Numa::MatReal64 temp1[2], temp20[2], temp10[2];
};

LFPathGainCalibConstant::LFPathGainCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw) : CalibConstantBase(dm, hw)
{
    expectedVersion = kVersionMfc;
    description = "LF signal path gain calibration constants";
    SetDebugPath(kDebugFile);
    // The 1 x 1 placeholders do not match a frequency axis of two or more points, and the lookups
    // test for that. A table that was never filled therefore answers its nominal value even when
    // the constant is in force.
    for (Numa::MatReal32* m : {&_Atten1DbPAOFF, &_Atten1DbPAON, &_Atten10DbPAOFF, &_Atten10DbPAON,
                               &_Atten20DbPAOFF, &_Atten20DbPAON})
        m->Resize(1, 1);
    for (Numa::MatReal64* m :
         {&_Temp1DbPAOFF, &_Temp1DbPAON, &_Temp10DbPAOFF, &_Temp10DbPAON, &_Temp20DbPAOFF, &_Temp20DbPAON})
        m->Resize(1, 1);
    // Attenuation in dB of rows 0 to 3 of table 0. GetCalibRefLevel and GetHWSettings use the same
    // list, so a setting number and a row number mean the same thing.
    attenSettings = {0.0f, 7.0f, 8.0f, 31.0f};
    // GetHWSettings rewrites rfAttn and the three switch fields on each call, so their start
    // values here last only until then.
    for (LFPathHWSettings& s : hwSettings)
        s = LFPathHWSettings {40e6, 262144, 0.0f, 0, 0, 0};
}

LFPathGainCalibConstant::~LFPathGainCalibConstant() = default;

// Table 0 is the 1 dB attenuator and 1 the 20 dB step. Every other number falls through to the 10
// dB step, so callers check tableOk first.
Numa::MatReal32& LFPathGainCalibConstant::gainTable(std::int32_t table, bool preamp)
{
    if (table == 0)
        return preamp ? _Atten1DbPAON : _Atten1DbPAOFF;
    if (table == 1)
        return preamp ? _Atten20DbPAON : _Atten20DbPAOFF;
    return preamp ? _Atten10DbPAON : _Atten10DbPAOFF;
}

// The numbering must stay the same as in gainTable, because SetCalibData and GetCalibData use one
// index for a gain and its temperature.
Numa::MatReal64& LFPathGainCalibConstant::tempTable(std::int32_t table, bool preamp)
{
    if (table == 0)
        return preamp ? _Temp1DbPAON : _Temp1DbPAOFF;
    if (table == 1)
        return preamp ? _Temp20DbPAON : _Temp20DbPAOFF;
    return preamp ? _Temp10DbPAON : _Temp10DbPAOFF;
}

bool LFPathGainCalibConstant::tableOk(std::int32_t table) const { return table >= 0 && table < kTables; }

bool LFPathGainCalibConstant::settingOk(std::int32_t table, std::int32_t setting) const
{
    // Table 0 has one setting per entry of attenSettings; the other two are switches, 0 for off
    // and 1 for on.
    return tableOk(table) && setting >= 0 && setting <= (table == 0 ? 3 : 1);
}

// No RF control object counts as no MFC. The answer decides which format SerializePayload writes
// and whether DeserializePayload accepts one without the 10 dB tables.
bool LFPathGainCalibConstant::mfcPresent()
{
    KVX_API::RFControlBase* rf = hw.GetRFControl();
    return rf != nullptr && rf->IsMFCPresent();
}

// The sign of atten is dropped, so -10 and 10 ask for the same loss. The result is the stored gain
// itself, not a difference from row 0, and it comes from one of two table layouts chosen by
// bitForm.
double LFPathGainCalibConstant::RFAttn1_dB(bool preamp, float atten, double freq)
{
    const float a = std::fabs(atten);
    const std::size_t n = freqs.GetSize();
    const Numa::MatReal32& t = preamp ? _Atten1DbPAON : _Atten1DbPAOFF;
    // Out of force, or a table the lookup cannot bracket: the attenuator's nominal loss.
    if (!IsValid() || n < 2 || t.GetCols() != n)
        return -a;
    std::size_t lo = 0, hi = 0;
    lfFreqBracket(freqs, freq, lo, hi);
    if (bitForm) {
        // Row 0 all bits off, row b + 1 bit b (1, 2, 4, 8, 16 dB) on.
        const long bits = static_cast<double>(a) < 1e6 ? std::lround(a) & 31 : 0;
        // The highest bit set decides how many rows must exist: 5 dB has bits 0 and 2, so rows 0
        // to 3 are needed. A shorter table falls back to the nominal loss instead of being read
        // past its end.
        std::size_t rowsNeeded = 1;
        for (std::size_t b = 0; b < 5; ++b)
            if (bits & (1L << b))
                rowsNeeded = b + 2;
        if (t.GetRows() < rowsNeeded)
            return -a;
        // Each bit adds its row's change against row 0, so the base gain is counted once. For 5 dB
        // the sum is t0 + (t1 - t0) + (t3 - t0).
        auto g = [&](std::size_t c) {
            double sum = t[0][c];
            for (std::size_t b = 0; b < 5; ++b)
                if (bits & (1L << b))
                    sum += static_cast<double>(t[b + 1][c]) - static_cast<double>(t[0][c]);
            return sum;
        };
        return InterpolateBetween(freqs[lo], freqs[hi], g(lo), g(hi), freq);
    }
    std::size_t rlo = 0, rhi = 0;
    lfAttenBracket(attenSettings, a, rlo, rhi);
    // InitCalibData accepts fewer than four rows for this table, so the upper row of the bracket
    // may not exist.
    if (t.GetRows() <= rhi)
        return -a;
    // Both rows are first interpolated in frequency, then the two results in attenuation. An
    // attenuation of 19.5 lies halfway between 8 and 31, so gains of -8 and -30 there give -19.
    const double glo = lfLine(freq, freqs[lo], freqs[hi], t[rlo][lo], t[rlo][hi]);
    const double ghi = lfLine(freq, freqs[lo], freqs[hi], t[rhi][lo], t[rhi][hi]);
    return lfLine(a, attenSettings[rlo], attenSettings[rhi], glo, ghi);
}

// Gives the gain change from switching a step in, row 1 minus row 0, at both bracketing columns
// and then on the line between them. It checks no sizes: the caller must have made sure of two
// frequencies, two rows and matching columns.
double LFPathGainCalibConstant::switchDelta(const Numa::MatReal32& on, const Numa::MatReal32& off, bool preamp,
                                            double freq) const
{
    const Numa::MatReal32& t = preamp ? on : off;
    std::size_t lo = 0, hi = 0;
    lfFreqBracket(freqs, freq, lo, hi);
    const double dlo = static_cast<float>(t[1][lo] - t[0][lo]);
    const double dhi = static_cast<float>(t[1][hi] - t[0][hi]);
    return InterpolateBetween(freqs[lo], freqs[hi], dlo, dhi, freq);
}

double LFPathGainCalibConstant::RFAttn10_dB(bool preamp, bool using10dB, double freq)
{
    // A step that is not switched in changes nothing, so no table is consulted and the validity of
    // the constant does not matter.
    if (!using10dB)
        return 0.0;
    const std::size_t n = freqs.GetSize();
    // A table 2 never sized (its tables 1 x 1) answers the nominal step.
    if (!IsValid() || n < 2 || !lfShape(_Atten10DbPAON, _Atten10DbPAON.GetRows(), n) ||
        !lfShape(_Atten10DbPAOFF, _Atten10DbPAOFF.GetRows(), n) || (preamp ? _Atten10DbPAON : _Atten10DbPAOFF).GetRows() < 2)
        return preamp ? 10.0 : -10.0;
    return switchDelta(_Atten10DbPAON, _Atten10DbPAOFF, preamp, freq);
}

double LFPathGainCalibConstant::RFAttn20_dB(bool preamp, bool using20dB, double freq)
{
    if (!using20dB)
        return 0.0;
    const std::size_t n = freqs.GetSize();
    // Only the half asked for has to fit here, while RFAttn10_dB wants matching columns in both
    // halves.
    const Numa::MatReal32& t = preamp ? _Atten20DbPAON : _Atten20DbPAOFF;
    if (!IsValid() || n < 2 || t.GetCols() != n || t.GetRows() < 2)
        return preamp ? 0.0 : -20.0;
    return switchDelta(_Atten20DbPAON, _Atten20DbPAOFF, preamp, freq);
}

// The attenuation of the setting is added to the source level, so the level behind the attenuator
// is the same for every setting of a table. With an alignment value of -25, the preamplifier on
// and table 0 at setting 3, the level is -25 - 10 - 20 + 31 = -24.
Status LFPathGainCalibConstant::GetCalibRefLevel(std::int32_t table, std::int32_t setting, float* level)
{
    if (!settingOk(table, setting) || level == nullptr)
        return errorParameter;
    float a = 0.0f;
    GetAlignmentValue(kLfRefLevelFreq, &a);
    float x = a - 10.0f;
    if (preampState)
        x += -20.0f;
    if (table == 0)
        *level = x + attenSettings[static_cast<std::size_t>(setting)];
    else if (table == 1)
        *level = x + (setting == 1 ? 20.0f : 0.0f);
    else
        *level = x + (setting == 1 ? 10.0f : 0.0f);
    return noError;
}

LFPathHWSettings* LFPathGainCalibConstant::GetHWSettings(LFPathHWSettings* out, std::int32_t table,
                                                         std::int32_t setting)
{
    if (!settingOk(table, setting)) {
        KVX_LOG(KVX_API::LOG_ERROR, "LFPathGainCalibConstant::GetHWSettings(%d, %d)  - Invalid parameter", table, setting);
        // The table is corrected first because the range of the setting depends on it. (5, 1)
        // becomes table 1 with setting 1, (5, 3) becomes table 1 with setting 0, and (0, 4)
        // becomes table 0 with setting 0.
        if (!tableOk(table))
            table = 1;
        if (!settingOk(table, setting))
            setting = 0;
    }
    // The stored entry is updated even when out is null; the return value is then null as well.
    LFPathHWSettings& s = hwSettings[table];
    // Everything is cleared first so that only the stage being measured can be switched in,
    // whatever the previous call left.
    s.rfAttn = 0.0f;
    s.mfc10dB = 0;
    s.atten20dB = 0;
    s.preamp = preampState;
    if (table == 0)
        s.rfAttn = attenSettings[static_cast<std::size_t>(setting)];
    else if (table == 1)
        s.atten20dB = setting != 0 ? 1 : 0;
    else
        s.mfc10dB = setting != 0 ? 1 : 0;
    if (out != nullptr)
        *out = s;
    return out;
}

Status LFPathGainCalibConstant::InitCalibData(std::int32_t table, bool preamp, std::int32_t rows, std::int32_t count,
                                              const double* newFreqs)
{
    if (!tableOk(table) || newFreqs == nullptr)
        return errorParameter;
    CaptureStartTemperature();
    // Selects the half that the following SetCalibData calls fill. It takes effect even when the
    // row or count check below refuses the call.
    preampState = preamp ? 1 : 0;
    if (rows < 1 || rows > (table == 0 ? 4 : 2) || count < 0)
        return errorParameter;
    // From here on the lookups answer nominal values. SetCalibData does not put the constant back
    // in force; that is left to SerializePayload or a load.
    SetEnabled(false);
    const auto r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(count);
    // Both preamplifier halves and their temperatures get one shape, which SerializePayload
    // insists on. The frequencies are shared by all tables, so a new count leaves the tables not
    // yet sized for it out of step until they have had their own call. A count of 0 keeps the old
    // frequencies.
    try {
        gainTable(table, false).Resize(r, c);
        gainTable(table, true).Resize(r, c);
        tempTable(table, false).Resize(r, c);
        tempTable(table, true).Resize(r, c);
        if (count >= 1)
            freqs.Import(newFreqs, c);
    } catch (const std::exception&) {
        return errorParameter;
    }
    // The new tables are in the table form whatever was loaded before.
    if (table == 0)
        bitForm = false;
    return noError;
}

Status LFPathGainCalibConstant::SetCalibData(std::int32_t table, std::int32_t row, std::int32_t count,
                                             const float* gains, const double* temps)
{
    if (!tableOk(table) || row < 0 || gains == nullptr)
        return errorParameter;
    Numa::MatReal32& g = gainTable(table, preampState != 0);
    Numa::MatReal64& t = tempTable(table, preampState != 0);
    const auto r = static_cast<std::size_t>(row);
    // A count below the column count is accepted and leaves the remaining columns as they were.
    // With a count of 0 temps may be null, and nothing is stored.
    if (count < 0 || (count > 0 && temps == nullptr) || r >= g.GetRows() || r >= t.GetRows() ||
        static_cast<std::size_t>(count) > g.GetCols() || static_cast<std::size_t>(count) > t.GetCols())
        return errorParameter;
    RefreshHeader();
    for (std::int32_t i = 0; i < count; ++i) {
        g[r][i] = gains[i];
        t[r][i] = temps[i];
    }
    return noError;
}

Status LFPathGainCalibConstant::GetCalibDataForPreamp(std::int32_t table, bool preamp, std::int32_t row,
                                                      std::int32_t* count, float** gains, double** outFreqs,
                                                      double** temps)
{
    // GetCalibData reads the half from preampState, so the state is switched for the call and put
    // back afterwards, also when the call returns an error.
    const std::uint8_t saved = preampState;
    preampState = preamp ? 1 : 0;
    const Status st = GetCalibData(table, row, count, gains, outFreqs, temps);
    preampState = saved;
    return st;
}

Status LFPathGainCalibConstant::GetCalibData(std::int32_t table, std::int32_t row, std::int32_t* count,
                                             float** gains, double** outFreqs, double** temps)
{
    if (!tableOk(table) || count == nullptr || gains == nullptr || outFreqs == nullptr || temps == nullptr ||
        row < 0)
        return errorParameter;
    const Numa::MatReal32& g = gainTable(table, preampState != 0);
    const Numa::MatReal64& t = tempTable(table, preampState != 0);
    const auto r = static_cast<std::size_t>(row);
    const std::size_t n = freqs.GetSize();
    // The row is checked before validity, so a bad row is refused even when the constant is out of
    // force.
    if (r >= g.GetRows() || r >= t.GetRows())
        return errorParameter;
    // Out of force the caller still gets success and three arrays of one zero, allocated with
    // new[] and the caller's to release.
    if (!IsValid()) {
        *gains = new float[1] {0.0f};
        *outFreqs = new double[1] {0.0};
        *temps = new double[1] {0.0};
        *count = 1;
        return noError;
    }
    // The copies below take n values from each row, so a table with another column count must be
    // refused first.
    if (g.GetCols() != n || t.GetCols() != n)
        return errorParameter;
    *gains = NewArrayCopy(g[r], n);
    *outFreqs = NewArrayCopy(freqs.GetPtr(), n);
    *temps = NewArrayCopy(t[r], n);
    *count = static_cast<std::int32_t>(n);
    return noError;
}

Status LFPathGainCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t n = freqs.GetSize();
    // A table that does not match the frequencies cannot be written; the flash copy stays.
    if (_Atten1DbPAOFF.GetCols() != n)
        return errorCalConfigFileSize;
    // The format follows the hardware present now, not the version that was loaded.
    const bool mfc = mfcPresent();
    const std::uint32_t version = mfc ? kVersionMfc : kVersionNoMfc;
    if (mfc)
        KVX_LOG(KVX_API::LOG_CAL_DATA, "LF Path Gain Cal Data: Writing MFC NVRam data format version %d", version);
    else
        KVX_LOG(KVX_API::LOG_CAL_DATA, "LF Path Gain Cal Data: Writing Non-MFC NVRam data format version %d", version);

    // The row counts come from the preamplifier-off tables; groupOk then requires the other three
    // of each group to match, since the header has one count per group.
    const std::size_t r1 = _Atten1DbPAOFF.GetRows(), r20 = _Atten20DbPAOFF.GetRows(), r10 = _Atten10DbPAOFF.GetRows();
    auto groupOk = [n](const Numa::MatReal32& a, const Numa::MatReal32& b, const Numa::MatReal64& c,
                       const Numa::MatReal64& d, std::size_t rows) {
        return lfShape(a, rows, n) && lfShape(b, rows, n) && lfShape(c, rows, n) && lfShape(d, rows, n);
    };
    // The 10 dB group is tested only when it will be written, so its placeholders do not block the
    // short format.
    if (!groupOk(_Atten1DbPAOFF, _Atten1DbPAON, _Temp1DbPAOFF, _Temp1DbPAON, r1) ||
        !groupOk(_Atten20DbPAOFF, _Atten20DbPAON, _Temp20DbPAOFF, _Temp20DbPAON, r20) ||
        (mfc && !groupOk(_Atten10DbPAOFF, _Atten10DbPAON, _Temp10DbPAOFF, _Temp10DbPAON, r10)))
        return errorCalConfigFileSize;

    // Block offsets in the order the blocks follow the header.
    const std::uint64_t f32n = 4 * n, f64n = 8 * n;
    // The running offset has 64 bits, so the size check below sees the true total even where an
    // offset was cut to 32 bits. Nothing is written before that check.
    std::uint64_t at = mfc ? kLfHeaderBytesMfc : kLfHeaderBytesNoMfc;
    auto next = [&at](std::uint64_t bytes) {
        const std::uint64_t here = at;
        at += bytes;
        return static_cast<std::uint32_t>(here);
    };
    // The calls run in the order written, which fixes the layout. With n = 3, r1 = 4, r20 = 2 and
    // no MFC the gain blocks start at 56, 104, 152 and 176, the temperatures at 200, 296, 392 and
    // 440, and the frequencies at 488, ending at 512.
    const std::uint32_t oA1off = next(r1 * f32n), oA1on = next(r1 * f32n);
    const std::uint32_t oA20off = next(r20 * f32n), oA20on = next(r20 * f32n);
    const std::uint32_t oT1off = next(r1 * f64n), oT1on = next(r1 * f64n);
    const std::uint32_t oT20off = next(r20 * f64n), oT20on = next(r20 * f64n);
    std::uint32_t oA10off = 0, oA10on = 0, oT10off = 0, oT10on = 0;
    if (mfc) {
        oA10off = next(r10 * f32n);
        oA10on = next(r10 * f32n);
        oT10off = next(r10 * f64n);
        oT10on = next(r10 * f64n);
    }
    const std::uint32_t oFreqs = next(f64n);
    if (at > static_cast<std::uint64_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;

    PayloadWriter w;
    // DeserializePayload finds these words by position, so the order here and the indexes there
    // must change together.
    for (std::uint32_t v : {version, kLfWordOne, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(r1),
                            static_cast<std::uint32_t>(r20), oA1off, oA1on, oA20off, oA20on, oT1off, oT1on, oT20off,
                            oT20on, oFreqs})
        w.Put(v);
    if (mfc)
        for (std::uint32_t v : {static_cast<std::uint32_t>(r10), oA10off, oA10on, oT10off, oT10on})
            w.Put(v);
    // The blocks must go out in the order of the next() calls above, because the offsets in the
    // header were computed from it.
    for (const Numa::MatReal32* m : {&_Atten1DbPAOFF, &_Atten1DbPAON, &_Atten20DbPAOFF, &_Atten20DbPAON})
        w.PutAll(m->GetPtr(), m->GetSize());
    for (const Numa::MatReal64* m : {&_Temp1DbPAOFF, &_Temp1DbPAON, &_Temp20DbPAOFF, &_Temp20DbPAON})
        w.PutAll(m->GetPtr(), m->GetSize());
    if (mfc) {
        for (const Numa::MatReal32* m : {&_Atten10DbPAOFF, &_Atten10DbPAON})
            w.PutAll(m->GetPtr(), m->GetSize());
        for (const Numa::MatReal64* m : {&_Temp10DbPAOFF, &_Temp10DbPAON})
            w.PutAll(m->GetPtr(), m->GetSize());
    }
    w.PutAll(freqs.GetPtr(), n);
    // A failed release returns before SetEnabled, so the constant is in force only once the
    // payload has been handed over.
    if (const Status st = w.Release(data, size); st != noError)
        return st;
    SetEnabled(true);
    return noError;
}

Status LFPathGainCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Taken out of force first, so each refusal below leaves the lookups on their nominal values.
    SetEnabled(false);
    const PayloadReader in(data, size);
    std::uint32_t version = 0;
    if (!in.Field(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = static_cast<std::int32_t>(version);
    // The test needs the signed view: 0xFFFFFFFF is -1 here, but as an unsigned number it would
    // pass the comparison with kVersionMfc.
    if (static_cast<std::int32_t>(version) < 0) {
        KVX_LOG(KVX_API::LOG_ERROR, "LF Path Gain Cal Data: Invalid NVRam data format version - %d",
                static_cast<std::int32_t>(version));
        return errorInvalidCalibConstantFileFormat;
    }
    const bool withMfc = version >= kVersionMfc;
    // Only this combination is refused; hardware without the MFC accepts both formats.
    if (mfcPresent() && !withMfc) {
        KVX_LOG(KVX_API::LOG_ERROR, "LF Path Gain Cal Data: MFC HW installed but loading non-MFC NVRam data format");
        return errorInvalidCalibConstantFileFormat;
    }
    if (withMfc)
        KVX_LOG(KVX_API::LOG_CAL_DATA, "LF Path Gain Cal Data: Reading MFC NVRam data format version %d", version);
    else
        KVX_LOG(KVX_API::LOG_CAL_DATA, "LF Path Gain Cal Data: Reading Non-MFC NVRam data format version %d", version);

    std::uint32_t word[19] = {};
    const int words = withMfc ? 19 : 14;
    for (int i = 0; i < words; ++i)
        if (!in.Field(4 * i, word[i]))
            return errorInvalidCalibConstantFileFormat;
    // The short format has no row count for the 10 dB tables, so they borrow that of the 20 dB
    // tables.
    const std::uint32_t n = word[2], r1 = word[3], r20 = word[4], r10 = withMfc ? word[14] : r20;
    // Bounding the counts first keeps rows times columns small before anything is allocated. A
    // payload cannot hold more columns than it has bytes.
    if (r1 > kLfMaxRows || r20 > kLfMaxRows || r10 > kLfMaxRows || n > in.Size())
        return errorInvalidCalibConstantFileFormat;
    const bool dump = KVX_API::LogOption(KVX_API::OPT_DUMP_CAL_DATA);

    Tables t;
    // A failed allocation or an exception from the matrix code is reported as a format error
    // instead of leaving the function.
    try {
        std::vector<double> f64;
        std::vector<float> f32;
        // The frequencies sit last in the payload but are read first, because the dumps of the
        // other tables print them.
        if (!in.Array(word[13], n, f64))
            return errorInvalidCalibConstantFileFormat;
        t.freqs.Import(f64.data(), n);
        // Reads R x N values at the offset in word w into m, then dumps it when asked.
        auto gains = [&](Numa::MatReal32& m, std::uint32_t rows, int w, const char* dumpPath) {
            // Both factors have 32 bits, so the product is formed in 64. f32 is reused by each
            // call and holds only the block last read.
            if (!in.Array(word[w], static_cast<std::int64_t>(rows) * n, f32))
                return false;
            m.Import(f32.data(), rows, n);
            // With dumping switched on, a dump that cannot be written fails the load as well.
            return !dump || lfDump(dumpPath, t.freqs, m);
        };
        auto temps = [&](Numa::MatReal64& m, std::uint32_t rows, int w, const char* dumpPath) {
            if (!in.Array(word[w], static_cast<std::int64_t>(rows) * n, f64))
                return false;
            m.Import(f64.data(), rows, n);
            return !dump || lfDump(dumpPath, t.freqs, m);
        };
        // The numbers are indexes into word, which holds the block offsets. The chain stops at the
        // first block that fails, so later ones are neither read nor dumped.
        const bool ok = gains(t.atten1[0], r1, 5, "c:\\temp\\_nightjar\\nj__lf_Atten1dBPAOFF.csv") &&
            gains(t.atten1[1], r1, 6, "c:\\temp\\_nightjar\\nj__lf_Atten1dBPAON.csv") &&
            gains(t.atten20[0], r20, 7, "c:\\temp\\_nightjar\\nj__lf_Atten20dBPAOFF.csv") &&
            gains(t.atten20[1], r20, 8, "c:\\temp\\_nightjar\\nj__lf_Atten20dBPAON.csv") &&
            temps(t.temp1[0], r1, 9, "c:\\temp\\_nightjar\\nj__lf_Temp1dBPAOFF.csv") &&
            temps(t.temp1[1], r1, 10, "c:\\temp\\_nightjar\\nj__lf_Temp1dBPAON.csv") &&
            temps(t.temp20[0], r20, 11, "c:\\temp\\_nightjar\\nj__lf_Temp20dBPAOFF.csv") &&
            temps(t.temp20[1], r20, 12, "c:\\temp\\_nightjar\\nj__lf_Temp20dBPAON.csv") &&
            (!withMfc ||
             (gains(t.atten10[0], r10, 15, "c:\\temp\\_nightjar\\nj__lf_Atten10dBPAOFF.csv") &&
              gains(t.atten10[1], r10, 16, "c:\\temp\\_nightjar\\nj__lf_Atten10dBPAON.csv") &&
              temps(t.temp10[0], r10, 17, "c:\\temp\\_nightjar\\nj__lf_Temp10dBPAOFF.csv") &&
              temps(t.temp10[1], r10, 18, "c:\\temp\\_nightjar\\nj__lf_Temp10dBPAON.csv")));
        if (!ok)
            return errorInvalidCalibConstantFileFormat;
        if (!withMfc) {
            // A format without the 10 dB step's tables: shaped like table 1, never read.
            for (int p = 0; p < 2; ++p) {
                t.atten10[p].Resize(r20, n);
                t.temp10[p].Resize(r20, n);
            }
        }
    } catch (const std::exception&) {
        return errorInvalidCalibConstantFileFormat;
    }

    // Value check of the gain tables.
    int errors = 0;
    // Counts errors instead of stopping, so the log names each bad value of a payload before the
    // verdict is reached.
    auto check = [&](const Numa::MatReal32& m, std::uint32_t rows, const char* name) {
        if (m.GetRows() != rows || m.GetCols() != n) {
            ++errors;
            KVX_LOG(KVX_API::LOG_ERROR, "Unexpected LF %s data - rows: %d == %d, cols: %d == %d", name, rows,
                    static_cast<int>(m.GetRows()), n, static_cast<int>(m.GetCols()));
            return;
        }
        for (std::size_t c = 0; c < n; ++c) {
            for (std::size_t r = 0; r < rows; ++r) {
                const float v = m[r][c];
                KVX_LOG(KVX_API::LOG_CAL_DATA, "LF %s data %1.3f MHz, col=%d, row=%d, value=%1.3f", name, t.freqs[c] / 1e6,
                        static_cast<int>(c), static_cast<int>(r), static_cast<double>(v));
                // Not a number counts as well as a magnitude above the limit.
                if (!(std::fabs(v) <= kLfMaxGain)) {
                    ++errors;
                    KVX_LOG(KVX_API::LOG_ERROR, "Unexpected LF %s data at %1.3f MHz, col=%d, row=%d, value=%1.3f", name,
                            t.freqs[c] / 1e6, static_cast<int>(c), static_cast<int>(r), static_cast<double>(v));
                }
            }
        }
    };
    check(t.atten1[0], r1, "_Atten1DbPAOFF");
    check(t.atten1[1], r1, "_Atten1DbPAON");
    check(t.atten20[0], r20, "_Atten20DbPAOFF");
    check(t.atten20[1], r20, "_Atten20DbPAON");
    if (withMfc) {
        check(t.atten10[0], r10, "_Atten10DbPAOFF");
        check(t.atten10[1], r10, "_Atten10DbPAON");
    }

    // The tables are taken over before the verdict on their values. A payload refused below for
    // bad values therefore leaves its tables here, with the constant still out of force.
    freqs = std::move(t.freqs);
    _Atten1DbPAOFF = std::move(t.atten1[0]);
    _Atten1DbPAON = std::move(t.atten1[1]);
    _Atten20DbPAOFF = std::move(t.atten20[0]);
    _Atten20DbPAON = std::move(t.atten20[1]);
    _Atten10DbPAOFF = std::move(t.atten10[0]);
    _Atten10DbPAON = std::move(t.atten10[1]);
    _Temp1DbPAOFF = std::move(t.temp1[0]);
    _Temp1DbPAON = std::move(t.temp1[1]);
    _Temp20DbPAOFF = std::move(t.temp20[0]);
    _Temp20DbPAON = std::move(t.temp20[1]);
    _Temp10DbPAOFF = std::move(t.temp10[0]);
    _Temp10DbPAON = std::move(t.temp10[1]);
    // Version 0 stores one row per attenuator bit, later versions one row per entry of
    // attenSettings. RFAttn1_dB reads the rows by this flag, so it must change together with the
    // tables.
    bitForm = version == 0;

    // The option lets values above the limit through to the tables; the errors have been logged
    // either way.
    if (errors > 0 && !KVX_API::LogOption(KVX_API::OPT_ALLOW_INVALID_CAL_DATA)) {
        KVX_LOG(KVX_API::LOG_ERROR, "Exiting LF calibration data load, %d errors", errors);
        return errorCalConfigInvalid;
    }
    SetEnabled(true);
    return noError;
}

}  // namespace KVX500_API
