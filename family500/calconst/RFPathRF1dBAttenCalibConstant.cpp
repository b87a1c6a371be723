/*
 * Answers the RF path gain at a requested attenuation and frequency from measured tables, and
 * collects, saves and loads those tables. A calibration starts with InitCalibData, which takes the
 * constant out of force and sizes the tables for the frequency grid; SetCalibData then fills
 * measured rows for the current preamplifier state. Storing or exporting derives the relative
 * tables that Gain_dB reads and enables the constant, so new rows have no effect on lookups before
 * that. A load derives them too, and its version decides whether a lookup sums rows per bit or
 * interpolates between settings.
 */
#include "family500/calconst/RFPathRF1dBAttenCalibConstant.hpp"

#include <cmath>
#include <utility>

#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

// One row per setting. tableFormGain draws a straight line between neighbours for the settings in
// between, so the values must stay in ascending order.
constexpr double kRF1dBCalibSettings[RFPathRF1dBAttenCalibConstant::kCalibRows] = {0.0, 7.0, 8.0, 31.0};
// Nine 32-bit words: version, row count, column count and the byte offsets of six blocks. The
// attenuator settings follow directly, so a further header word changes this size as well as the
// writer and the loader.
constexpr std::int32_t kRF1dBHeaderBytes = 36;
// Bits of the attenuator setting the bit form has rows for (1, 2, 4, 8, 16 dB).
constexpr int kRF1dBBits = 5;
// Reference levels of the preamp-on state lie this far below the preamp-off ones, dB.
constexpr float kRF1dBPreampRefOffset = 30.0f;

using KVX_API::Status;

// The straight line through (x0, y0) and (x1, y1) at x, extrapolated outside; y0 when the
// two x coincide.
double rf1dBLine(double x, double x0, double x1, double y0, double y1)
{
    // Guards the division when two neighbouring settings or grid points are equal.
    if (x1 == x0)
        return y0;
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// Row 0 stays absolute and the further rows become differences: measured gains of 20, 13 and 12 dB
// in one column give 20, -7 and -8. Both lookup forms rely on this when they add changes to row 0.
// The arguments must be different matrices, because derived is released before measured is read.
void rf1dBDeriveRelative(const Numa::MatReal32& measured, Numa::MatReal32& derived)
{
    const std::size_t rows = measured.GetRows(), cols = measured.GetCols();
    derived.Release();
    derived.Resize(rows, cols);
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < rows; ++r)
            derived(r, c) = r == 0 ? measured(0, c) : measured(r, c) - measured(0, c);
}

}  // namespace

RFPathRF1dBAttenCalibConstant::RFPathRF1dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager,
                                                             KVX_API::cHW& hw)
    : CalibConstantBase(dataManager, hw)
{
    // Written into new payloads and also the highest version a load accepts; version 0 is still
    // read, in the bit form.
    expectedVersion = 1;
    description = "RF signal path RF 1dB attenuator calibration constants";
    SetDebugPath("c:\\temp\\_nightjar\\nj_rfspRF1dBAttenCC.bin");
    SetRFAttenCalibSetup(info);
    attenSettings.Resize(kCalibRows);
    for (int i = 0; i < kCalibRows; ++i) {
        info.rfAttn[i] = kRF1dBCalibSettings[i];
        attenSettings[static_cast<std::size_t>(i)] = static_cast<float>(kRF1dBCalibSettings[i]);
    }
    freqs.Resize(1);
    freqs.SetZero();
    for (Numa::MatReal32* m : {&_ccPathGainPAOFF, &_ccPathGainPAON, &_ccGainPAOFF, &_ccGainPAON})
        m->Resize(kCalibRows, 1);
    _ccTempDataPAOFF.Resize(kCalibRows, 1);
    _ccTempDataPAON.Resize(kCalibRows, 1);
}

RFPathRF1dBAttenCalibConstant::~RFPathRF1dBAttenCalibConstant() = default;

double RFPathRF1dBAttenCalibConstant::Gain_dB(bool preamp, double atten, double freq)
{
    const double a = std::fabs(atten);
    // A NaN or infinite request leaves here too, since bitFormGain converts the value to an
    // integer, which is undefined for either.
    if (!IsValid() || !std::isfinite(a))
        return -a;
    const Numa::MatReal32& t = preamp ? _ccGainPAON : _ccGainPAOFF;
    std::size_t lo = 0, hi = 0;
    // Tables too small to bracket the point answer the nominal loss rather than read
    // outside them.
    if (t.GetCols() != freqs.GetSize() || !RFAttenFrequencyBracket(freqs, freq, lo, hi))
        return -a;
    // The highest bit reads row 5, so the bit form needs all six rows.
    if (bitForm != 0)
        return t.GetRows() >= kBitFormRows ? bitFormGain(t, lo, hi, a, freq) : -a;
    // Two settings are the least that make a segment; with one, rows - 2 in tableFormGain would
    // wrap around as an unsigned value.
    if (attenSettings.GetSize() < 2 || t.GetRows() < attenSettings.GetSize())
        return -a;
    return tableFormGain(t, lo, hi, a, freq);
}

// Treats the attenuation as a sum of five switched stages. A request of 13 dB is binary 01101, so
// the changes in rows 1, 3 and 4 (1, 4 and 8 dB) are added to the absolute gain in row 0; 33 dB
// wraps to 1 dB. The sum is formed at both bracketing frequencies and then interpolated.
double RFPathRF1dBAttenCalibConstant::bitFormGain(const Numa::MatReal32& t, std::size_t lo, std::size_t hi, double a,
                                                  double freq) const
{
    // Rounded half away from zero; bits above 16 dB have no row.
    const auto n = static_cast<int>(std::fmod(std::round(a), 32.0));
    double g[2] = {};
    const std::size_t cols[2] = {lo, hi};
    for (int k = 0; k < 2; ++k) {
        g[k] = t(0, cols[k]);
        for (int b = 0; b < kRF1dBBits; ++b)
            if ((n >> b) & 1)
                g[k] += t(static_cast<std::size_t>(b) + 1, cols[k]);
    }
    return InterpolateBetween(freqs[lo], freqs[hi], g[0], g[1], freq);
}

// Interpolates two neighbouring rows over frequency, then between the two results over
// attenuation. With settings 0, 7, 8 and 31, a request of 10 dB uses rows 2 and 3 and lies 2/23 of
// the way from the 8 dB gain to the 31 dB gain.
double RFPathRF1dBAttenCalibConstant::tableFormGain(const Numa::MatReal32& t, std::size_t lo, std::size_t hi, double a,
                                                    double freq)
{
    const std::size_t rows = attenSettings.GetSize();
    // The last segment is the default, so a request above the highest setting is extrapolated: 40
    // dB still uses the rows for 8 and 31 dB. A request below the first setting extends the first
    // segment in the same way.
    std::size_t rlo = rows - 2;
    if (static_cast<double>(attenSettings[0]) > a) {
        rlo = 0;
    } else {
        for (std::size_t i = 1; i < rows; ++i)
            if (static_cast<double>(attenSettings[i - 1]) <= a && a <= static_cast<double>(attenSettings[i])) {
                rlo = i - 1;
                break;
            }
    }
    const std::size_t rhi = rlo + 1;
    KVX_API::RFControlBase* rf = hw.GetRFControl();
    // With a converter the absolute path gain is the 10 dB table's; this one answers the
    // attenuator's change against its first setting.
    const bool converter = rf != nullptr && rf->IsMFCPresent();
    double alo[2] = {}, ahi[2] = {};
    const std::size_t cols[2] = {lo, hi};
    for (int k = 0; k < 2; ++k) {
        const std::size_t c = cols[k];
        const double base = converter ? 0.0 : static_cast<double>(t(0, c));
        // Row 0 already is the base, so adding it again would count the absolute gain twice, or
        // bring it back when a converter has set the base to zero.
        alo[k] = rlo == 0 ? base : base + static_cast<double>(t(rlo, c));
        ahi[k] = base + static_cast<double>(t(rhi, c));
    }
    const double glo = rf1dBLine(freq, freqs[lo], freqs[hi], alo[0], alo[1]);
    const double ghi = rf1dBLine(freq, freqs[lo], freqs[hi], ahi[0], ahi[1]);
    return rf1dBLine(a, attenSettings[rlo], attenSettings[rhi], glo, ghi);
}

// Starts a calibration for one preamplifier state. The tables of both states are resized, because
// they share one grid and SerializePayload rejects a table whose shape differs from it.
Status RFPathRF1dBAttenCalibConstant::InitCalibData(bool preamp, std::int32_t count, const double* f)
{
    if (count < 1 || count > kRFAttenMaxGrid || f == nullptr)
        return errorParameter;
    SetEnabled(false);
    CaptureStartTemperature();
    preampState = preamp ? 1 : 0;
    const auto n = static_cast<std::size_t>(count);
    freqs.Import(f, n);
    // A load may have left other settings or another row count here, so the calibration settings
    // are put back to match the new table size.
    attenSettings.Resize(kCalibRows);
    for (std::size_t i = 0; i < kCalibRows; ++i)
        attenSettings[i] = static_cast<float>(info.rfAttn[i]);
    for (Numa::MatReal32* m : {&_ccPathGainPAOFF, &_ccPathGainPAON, &_ccGainPAOFF, &_ccGainPAON})
        m->Resize(kCalibRows, n);
    _ccTempDataPAOFF.Resize(kCalibRows, n);
    _ccTempDataPAON.Resize(kCalibRows, n);
    // The new four-row tables are in the table form whatever the last load was.
    bitForm = 0;
    float a = 0.0f;
    GetAlignmentValue(112e6, &a);
    // Each row's reference level rises with its attenuation: an alignment value of -20 gives -20,
    // -13, -12 and 11 dBm.
    for (int i = 0; i < kCalibRows; ++i)
        info.refLevel[i] = static_cast<double>(a) + info.rfAttn[i];
    return noError;
}

// info.refLevel holds the preamp-off levels; the preamp-on offset is applied only to the answer,
// so a kept 11 dBm is reported as -19 dBm.
Status RFPathRF1dBAttenCalibConstant::GetCalibRefLevel(std::int32_t row, float* level)
{
    if (!IsValidRow(row) || level == nullptr)
        return errorParameter;
    *level = static_cast<float>(info.refLevel[row]) - (preampState != 0 ? kRF1dBPreampRefOffset : 0.0f);
    return noError;
}

// Fills the measured tables of the state chosen by InitCalibData. The relative tables are left
// alone until BuildRelativeTables runs. The shape check comes before the header is refreshed and
// the row stored, so a rejected row changes neither.
Status RFPathRF1dBAttenCalibConstant::SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                                   const double* temps)
{
    Numa::MatReal32& g = preampState != 0 ? _ccPathGainPAON : _ccPathGainPAOFF;
    Numa::MatReal64& t = preampState != 0 ? _ccTempDataPAON : _ccTempDataPAOFF;
    if (!IsValidRow(row) || gains == nullptr || temps == nullptr || !RFAttenRowFits(g, t, row, count))
        return errorParameter;
    RefreshHeader();
    StoreRFAttenRow(g, t, row, count, gains, temps, false);
    return noError;
}

// Borrows GetCalibData by switching the state for the length of the call. The former state is put
// back on failure as well, so a calibration in progress goes on filling its own tables.
Status RFPathRF1dBAttenCalibConstant::GetCalibDataForPreamp(std::int32_t row, bool preamp, std::int32_t* count,
                                                            float** gains, double** f, double** temps)
{
    const std::uint8_t kept = preampState;
    preampState = preamp ? 1 : 0;
    const Status st = GetCalibData(row, count, gains, f, temps);
    preampState = kept;
    return st;
}

Status RFPathRF1dBAttenCalibConstant::GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** f,
                                                   double** temps)
{
    if (!IsValidRow(row))
        return errorParameter;
    const bool on = preampState != 0;
    return CopyRFAttenRow(GetMeasuredGains(on), GetTemperatures(on), freqs, row, count, gains, f, temps);
}

// preamp is also an input: the caller must set it before the call, and it is left unchanged. The
// row plays no part.
Status RFPathRF1dBAttenCalibConstant::GetPathSettings(std::int32_t, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                                      bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    *mfc10dB = false;
    *atten20dB = false;
    *meAmp = *preamp && !hw.IsPrimaryRFPath();
    return noError;
}

// Deriving comes before enabling, as Gain_dB reads the relative tables once the constant is in
// force, while SetCalibData has filled only the measured ones.
Status RFPathRF1dBAttenCalibConstant::StoreToDevice()
{
    BuildRelativeTables();
    SetEnabled(true);
    return CalibConstantBase::StoreToDevice();
}

Status RFPathRF1dBAttenCalibConstant::ExportToFile(const char* path)
{
    BuildRelativeTables();
    SetEnabled(true);
    return CalibConstantBase::ExportToFile(path);
}

Status RFPathRF1dBAttenCalibConstant::ExportDebugFile()
{
    BuildRelativeTables();
    SetEnabled(true);
    return CalibConstantBase::ExportDebugFile();
}

// info.preamp is brought up to date here, even when out is null.
void RFPathRF1dBAttenCalibConstant::GetCalibInfo(RF1dBAttenCalibInfo* out)
{
    info.preamp = preampState;
    if (out != nullptr)
        *out = info;
}

void RFPathRF1dBAttenCalibConstant::BuildRelativeTables()
{
    rf1dBDeriveRelative(_ccPathGainPAOFF, _ccGainPAOFF);
    rf1dBDeriveRelative(_ccPathGainPAON, _ccGainPAON);
}

// Writes the measured tables and temperatures, not the relative tables, which a load derives
// again. With 4 rows and 3 frequencies the grid starts at byte 52, the preamp-on gains at 76, the
// preamp-off gains at 124 and the temperatures at 172 and 268, and the payload ends at 364.
Status RFPathRF1dBAttenCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const std::size_t rows = attenSettings.GetSize(), n = freqs.GetSize();
    for (const Numa::MatReal32* m : {&_ccPathGainPAOFF, &_ccPathGainPAON})
        if (m->GetRows() != rows || m->GetCols() != n)
            return errorMismatchedCalibConstantsSize;
    for (const Numa::MatReal64* m : {&_ccTempDataPAOFF, &_ccTempDataPAON})
        if (m->GetRows() != rows || m->GetCols() != n)
            return errorMismatchedCalibConstantsSize;
    // Offsets are computed in 64 bits and held against the limit before they are narrowed to
    // header words. A table cell costs 24 bytes: two 4-byte gains and two 8-byte temperatures.
    const std::int64_t r = static_cast<std::int64_t>(rows), rn = r * static_cast<std::int64_t>(n);
    const std::int64_t grid = kRF1dBHeaderBytes + 4 * r, tables = grid + 8 * static_cast<std::int64_t>(n);
    if (tables + 24 * rn > kMaxCalPayloadBytes)
        return errorMismatchedCalibConstantsSize;
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(static_cast<std::int32_t>(rows));
    w.Put<std::int32_t>(static_cast<std::int32_t>(n));
    w.Put<std::int32_t>(kRF1dBHeaderBytes);
    w.Put<std::int32_t>(static_cast<std::int32_t>(grid));
    // The header lists preamp-off first; the blocks lie preamp-on first.
    w.Put<std::int32_t>(static_cast<std::int32_t>(tables + 4 * rn));
    w.Put<std::int32_t>(static_cast<std::int32_t>(tables));
    w.Put<std::int32_t>(static_cast<std::int32_t>(tables + 16 * rn));
    w.Put<std::int32_t>(static_cast<std::int32_t>(tables + 8 * rn));
    w.PutAll(attenSettings.GetPtr(), rows);
    w.PutAll(freqs.GetPtr(), n);
    // The four blocks must be written in the order the offsets were computed for.
    WriteRFAttenMatrix(w, _ccPathGainPAON);
    WriteRFAttenMatrix(w, _ccPathGainPAOFF);
    WriteRFAttenMatrix(w, _ccTempDataPAON);
    WriteRFAttenMatrix(w, _ccTempDataPAOFF);
    return EnableOnSuccess(*this, w.Release(data, size));
}

// Decodes into local tables and moves them into the members as the last step, so a truncated
// payload, a failed dump or refused gains leave the former tables in place.
Status RFPathRF1dBAttenCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    return DecodeRFPathPayload(
        *this, loadedVersion, data, size, [&](const PayloadReader& rd, std::int32_t version) -> Status {
            std::int32_t w[9] = {};
            for (int i = 1; i < 9; ++i)
                if (!rd.Word(4 * i, w[i]))
                    return errorInvalidCalibConstantFileFormat;
            if (version > expectedVersion)
                return errorInvalidCalibConstantFileFormat;
            const std::int32_t rows = w[1], n = w[2];
            const bool dump = KVX_API::LogOption(KVX_API::OPT_DUMP_CAL_DATA);
            Numa::VecReal32 settings;
            Numa::VecReal64 grid;
            Numa::MatReal32 off, on, relOff, relOn;
            Numa::MatReal64 tempOff, tempOn;
            if (!ReadRFAttenVector(rd, w[3], rows, settings) || !ReadRFAttenVector(rd, w[4], n, grid) ||
                !ReadRFAttenMatrix(rd, w[5], rows, n, off))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__rf_Atten1dBPAOFF.csv", &settings, grid, off))
                return errorInvalidCalibConstantFileFormat;
            int errors = CheckRFAttenGains(grid, off, [&](double mhz, int c, int r, float v, bool bad) {
                const double s = settings[static_cast<std::size_t>(r)];
                KVX_LOG(KVX_API::LOG_CAL_DATA,
                        "nj__rf_Atten1dBPAOFF data %1.0f MHz, atten=%1.0f, col=%d, row=%d, value=%1.3f", mhz, s, c, r,
                        static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected _ccPathGainPAOFF data at %1.0f MHz, atten=%1.0f, col=%d, row=%d, value=%1.3f",
                            mhz, s, c, r, static_cast<double>(v));
            });
            if (!ReadRFAttenMatrix(rd, w[6], rows, n, on))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj_rf_Atten1dBPAON.csv", &settings, grid, on))
                return errorInvalidCalibConstantFileFormat;
            errors += CheckRFAttenGains(grid, on, [&](double mhz, int c, int r, float v, bool bad) {
                const double s = settings[static_cast<std::size_t>(r)];
                KVX_LOG(KVX_API::LOG_CAL_DATA,
                        "nj_rf_Atten1dBPAON data %1.0f MHz, atten=%1.0f, col=%d, row=%d, value=%1.3f", mhz, s, c, r,
                        static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected _ccPathGainPAON data at %1.0f MHz, atten=%1.0f, col=%d, row=%d, value=%1.3f",
                            mhz, s, c, r, static_cast<double>(v));
            });
            // Word 8 locates the preamp-on temperatures and word 7 the preamp-off ones, as
            // SerializePayload lays out the header.
            if (!ReadRFAttenMatrix(rd, w[8], rows, n, tempOn))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__ccTempDataPAON.csv", &settings, grid, tempOn))
                return errorInvalidCalibConstantFileFormat;
            if (!ReadRFAttenMatrix(rd, w[7], rows, n, tempOff))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__ccTempDataPAOFF.csv", &settings, grid, tempOff))
                return errorInvalidCalibConstantFileFormat;
            rf1dBDeriveRelative(off, relOff);
            rf1dBDeriveRelative(on, relOn);
            if (dump &&
                (!DumpRFAttenTable("nj__ccGainPAOFF.csv", &settings, grid, relOff) ||
                 !DumpRFAttenTable("nj__ccGainPAON.csv", &settings, grid, relOn)))
                return errorInvalidCalibConstantFileFormat;
            // The decision waits until both states are checked, so the log shows the bad values of
            // both before the load is refused.
            if (errors > 0 && !KVX_API::LogOption(KVX_API::OPT_ALLOW_INVALID_CAL_DATA)) {
                KVX_LOG(KVX_API::LOG_ERROR, "Exiting RF 1dB calibration data load, %d errors", errors);
                return errorCalConfigInvalid;
            }
            attenSettings = std::move(settings);
            freqs = std::move(grid);
            _ccPathGainPAOFF = std::move(off);
            _ccPathGainPAON = std::move(on);
            _ccGainPAOFF = std::move(relOff);
            _ccGainPAON = std::move(relOn);
            _ccTempDataPAOFF = std::move(tempOff);
            _ccTempDataPAON = std::move(tempOn);
            // Version 0 rows stand for single bits, not for whole settings, so the flag has to
            // change together with the tables.
            bitForm = version == 0 ? 1 : 0;
            return noError;
        });
}

}  // namespace KVX500_API
