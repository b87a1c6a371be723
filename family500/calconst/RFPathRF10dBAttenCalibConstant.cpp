/*
 * Keeps the gain of the 10 dB attenuator path over frequency for both preamplifier states, with
 * row 0 for the attenuator out and row 1 for it in, and a matching table of measurement
 * temperatures. Calibration starts with InitCalibData for preamp off, which lays the frequency
 * grid, and the preamp-on pass reuses that grid. DeserializePayload fills the same tables from a
 * stored payload, and ApplyTemperatureCorrection then shifts the gains in place. Gain_dB
 * interpolates in the result or falls back to nominal gains.
 */
#include "family500/calconst/RFPathRF10dBAttenCalibConstant.hpp"

#include <algorithm>
#include <utility>

#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

// Above this frequency a positive preamp-on gain means the converter's preamp-on path was
// calibrated at the factory, Hz.
constexpr double kRF10dBConverterPreampFreq = 7.5e9;
// Below or at this alignment temperature the calibration recorded none, deg C.
constexpr double kRF10dBNoAlignmentTemp = 20.0;

using KVX_API::Status;

}  // namespace

RFPathRF10dBAttenCalibConstant::RFPathRF10dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager,
                                                               KVX_API::cHW& hw)
    : RFTwoRowAttenCalibConstant(dataManager, hw, "RF signal path RF 10dB attenuator calibration constants",
                                 "c:\\temp\\_nightjar\\nj_rfspRF10dBAttenCC.bin")
{
}

RFPathRF10dBAttenCalibConstant::~RFPathRF10dBAttenCalibConstant() = default;

double RFPathRF10dBAttenCalibConstant::Gain_dB(bool preamp, bool attenOn, double freq)
{
    std::size_t lo = 0, hi = 0;
    // The nominal answer adds -10 dB for the attenuator and +20 dB for the preamplifier, so with
    // both in it is +10 dB. It also serves a table that is valid but not readable for this state,
    // or a frequency that finds no bracket.
    if (!IsValid() || !tables.Readable(preamp) || !RFAttenFrequencyBracket(tables.freqs, freq, lo, hi))
        return (attenOn ? -10.0 : 0.0) + (preamp ? 20.0 : 0.0);
    const Numa::MatReal32& t = tables.Gains(preamp);
    const std::size_t row = attenOn ? 1 : 0;
    return InterpolateBetween(tables.freqs[lo], tables.freqs[hi], static_cast<double>(t(row, lo)),
                              static_cast<double>(t(row, hi)), freq);
}

// The preamp-off pass has to come first because it alone sets the grid; for preamp on, count and
// freqs are not looked at.
Status RFPathRF10dBAttenCalibConstant::InitCalibData(bool preamp, std::int32_t count, const double* freqs)
{
    if (!preamp && (count < 1 || count > kRFAttenMaxGrid || freqs == nullptr))
        return errorParameter;
    // Done ahead of the grid check, so a preamp-on request that is refused below still leaves the
    // table out of force. A parameter error above changes nothing.
    SetEnabled(false);
    if (preamp && tables.freqs.GetSize() < 2) {
        KVX_LOG(KVX_API::LOG_ERROR, "RFPathRF10dBAttenCalibConstant::InitCalibData() - Cannot initialize Preamp On "
                                    "calib data prior to having Preamp Off calib data");
        return errorCalConfigInvalid;
    }
    // SetCalibData reads this state later, so it changes only once the request is accepted.
    preampState = preamp ? 1 : 0;
    if (preamp)
        return noError;
    StartGrid(count, freqs, 10.0f);
    return noError;
}

Status RFPathRF10dBAttenCalibConstant::SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                                    const double* temps)
{
    // The preamp-on measurement may stop short of the grid; the rest of its row is 0.0.
    return StoreRow(row, count, gains, temps, preampState != 0);
}

// Only row 1 switches the 10 dB attenuator in. The preamplifier output is neither checked nor
// written, so the caller must not rely on it and may pass null.
Status RFPathRF10dBAttenCalibConstant::GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool*,
                                                       bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || meAmp == nullptr)
        return errorParameter;
    *mfc10dB = row == 1;
    *atten20dB = false;
    *meAmp = false;
    return noError;
}

// Moves each gain by its own distance from the alignment temperature. Measured at 35 degC with
// alignTemp = 30 and -0.02 dB per degree, a gain of -9.80 becomes -9.80 + 5 * -0.02 = -9.90 dB.
// The gains are overwritten, so every further call adds its correction on top of the earlier ones.
Status RFPathRF10dBAttenCalibConstant::ApplyTemperatureCorrection(double alignTemp, float dBPerDegC)
{
    // Being bypassed, out of force or without a valid table counts as nothing to do and not as a
    // failure.
    if (KVX_API::LogOption(KVX_API::OPT_BYPASS_CAL_TEMP_ADJUSTMENT) || !IsEnabled() || !IsValid())
        return noError;
    if (alignTemp <= kRF10dBNoAlignmentTemp) {
        KVX_LOG(KVX_API::LOG_ERROR, "Missing alignment temperature at calibration, %1.2f degC", alignTemp);
        return noError;
    }
    KVX_LOG(kCalProgressLogMask, "Alignment at calibration: %1.2f degC.   Applying correction: %1.2f dB/deg",
            alignTemp, static_cast<double>(dBPerDegC));
    for (const bool on : {false, true}) {
        Numa::MatReal32& g = tables.Gains(on);
        const Numa::MatReal64& t = tables.Temps(on);
        // Gains, temperatures and grid are separate containers, so the loops run only over the
        // part that all of them cover; an empty one means no correction for that state.
        const std::size_t rows = std::min<std::size_t>({g.GetRows(), t.GetRows(), RFTwoRowAttenTables::kRows});
        const std::size_t cols = std::min({g.GetCols(), t.GetCols(), tables.freqs.GetSize()});
        for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t r = 0; r < rows; ++r) {
                const double diff = t(r, c) - alignTemp;
                const float change = static_cast<float>(diff) * dBPerDegC;
                const float old = g(r, c);
                const float now = old + change;
                if (on)
                    KVX_LOG(KVX_API::LOG_CAL_DATA,
                            "10dB _ccGainPAON data at %7.1f MHz, col=%5d, row=%d, oldvalue=%7.3f  degC diff=%5.2f  "
                            "dB change=%6.2f   newvalue=%7.3f",
                            tables.freqs[c] / 1e6, static_cast<int>(c), static_cast<int>(r),
                            static_cast<double>(old), diff, static_cast<double>(change), static_cast<double>(now));
                else
                    KVX_LOG(KVX_API::LOG_CAL_DATA,
                            "10dB _ccGainPAOFF data at %7.1f MHz, col=%5d, row=%d, oldvalue=%7.3f  degC diff=%5.2f  "
                            "dB change=%6.2f   newvalue=%7.3f",
                            tables.freqs[c] / 1e6, static_cast<int>(c), static_cast<int>(r),
                            static_cast<double>(old), diff, static_cast<double>(change), static_cast<double>(now));
                g(r, c) = now;
            }
    }
    return noError;
}

// Builds a complete new set of tables and moves it in only after the last check. A load that fails
// leaves the old tables in memory, but out of force.
Status RFPathRF10dBAttenCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    return DecodeRFPathPayload(
        *this, loadedVersion, data, size, [&](const PayloadReader& rd, std::int32_t version) -> Status {
            RFTwoRowAttenHeader h;
            if (version != expectedVersion || !h.Read(rd))
                return errorInvalidCalibConstantFileFormat;
            const bool dump = KVX_API::LogOption(KVX_API::OPT_DUMP_CAL_DATA);
            RFTwoRowAttenTables next;
            // Starts from the present flag, so once it is set, a later load without such gains
            // does not clear it.
            bool converterPreampOn = mfcPreampOnCalibrated != 0;
            if (!ReadRFAttenVector(rd, h.offFreqs, h.count, next.freqs) ||
                !ReadRFAttenMatrix(rd, h.offGainOff, h.rows, h.count, next.gainOff))
                return errorInvalidCalibConstantFileFormat;
            // With dumping switched on, a dump that cannot be written ends the load, as the ones
            // further down do.
            if (dump && !DumpRFAttenTable("nj__rf10dB_preampOff.csv", nullptr, next.freqs, next.gainOff))
                return errorInvalidCalibConstantFileFormat;
            // Odd gains are counted and logged but do not stop the load here, so one pass reports
            // them for both preamplifier states.
            int errors = CheckRFAttenGains(next.freqs, next.gainOff, [](double mhz, int c, int r, float v, bool bad) {
                KVX_LOG(KVX_API::LOG_CAL_DATA, "10dB _ccGainPAOFF data %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c,
                        r, static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected 10dB _ccGainPAOFF data at %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c, r,
                            static_cast<double>(v));
            });
            if (!ReadRFAttenMatrix(rd, h.offGainOn, h.rows, h.count, next.gainOn))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__rf10dB_preampOn.csv", nullptr, next.freqs, next.gainOn))
                return errorInvalidCalibConstantFileFormat;
            errors += CheckRFAttenGains(next.freqs, next.gainOn, [&](double mhz, int c, int r, float v, bool bad) {
                KVX_LOG(KVX_API::LOG_CAL_DATA, "10dB _ccGainPAON data %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c,
                        r, static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected 10dB _ccGainPAON data at %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c, r,
                            static_cast<double>(v));
                // Both limits are strict: a gain of 12.5 dB at 8 GHz sets the flag, the same gain
                // at 7.5 GHz or below does not, and neither does 0.0 dB.
                if (next.freqs[static_cast<std::size_t>(c)] > kRF10dBConverterPreampFreq && v > 0.0f)
                    converterPreampOn = true;
            });
            if (converterPreampOn)
                KVX_LOG(kCalProgressLogMask, "MFG calibrated MFC PA ON");
            if (!ReadRFAttenMatrix(rd, h.offTempOff, h.rows, h.count, next.tempOff))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__rf10dB_tempPreampOff.csv", nullptr, next.freqs, next.tempOff))
                return errorInvalidCalibConstantFileFormat;
            if (!ReadRFAttenMatrix(rd, h.offTempOn, h.rows, h.count, next.tempOn))
                return errorInvalidCalibConstantFileFormat;
            if (dump && !DumpRFAttenTable("nj__rf10dB_tempPreampOn.csv", nullptr, next.freqs, next.tempOn))
                return errorInvalidCalibConstantFileFormat;
            // Decided only after all the tables are read. The option lets a payload with odd gains
            // through; a payload that could not be read has already been refused above.
            if (errors > 0 && !KVX_API::LogOption(KVX_API::OPT_ALLOW_INVALID_CAL_DATA)) {
                KVX_LOG(KVX_API::LOG_ERROR, "Exiting RF 10dB calibration data load, %d errors", errors);
                return errorCalConfigInvalid;
            }
            tables = std::move(next);
            // Written together with the tables, so a refused payload cannot change the flag.
            mfcPreampOnCalibrated = converterPreampOn ? 1 : 0;
            return noError;
        });
}

}  // namespace KVX500_API
