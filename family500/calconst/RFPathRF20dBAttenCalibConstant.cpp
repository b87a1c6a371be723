/*
 * Answers how much the 20 dB attenuator changes the RF path gain, and handles its calibration
 * data. Row 0 of the shared two-row tables is measured with the attenuator out and row 1 with it
 * in; Gain_dB takes their difference at lookup time, so no derived tables have to be kept in step.
 * InitCalibData selects the preamplifier state and the grid before SetCalibData stores rows. A
 * load replaces the tables only after the whole payload has been read and checked.
 */
#include "family500/calconst/RFPathRF20dBAttenCalibConstant.hpp"

#include <utility>

#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

// The nominal change of gain of the 20 dB attenuator with the preamplifier off, dB.
constexpr double kRF20dBNominalGain = -19.9;

using KVX_API::Status;

}  // namespace

RFPathRF20dBAttenCalibConstant::RFPathRF20dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager,
                                                               KVX_API::cHW& hw)
    : RFTwoRowAttenCalibConstant(dataManager, hw, "RF signal path RF 20dB attenuator calibration constants",
                                 "c:\\temp\\_nightjar\\nj_rfspRF20dBAttenCC.bin")
{
}

RFPathRF20dBAttenCalibConstant::~RFPathRF20dBAttenCalibConstant() = default;

// The difference between the rows is formed at both bracketing frequencies and then interpolated.
// Gains of 12.0 dB in row 0 and -7.8 dB in row 1 give a change of -19.8 dB at that grid point.
double RFPathRF20dBAttenCalibConstant::Gain_dB(bool preamp, bool attenOn, double freq)
{
    if (!attenOn)
        return 0.0;
    std::size_t lo = 0, hi = 0;
    // Without usable tables the preamp-on state answers no change, the preamp-off state the
    // nominal one.
    if (!IsValid() || !tables.Readable(preamp) || !RFAttenFrequencyBracket(tables.freqs, freq, lo, hi))
        return preamp ? 0.0 : kRF20dBNominalGain;
    const Numa::MatReal32& t = tables.Gains(preamp);
    const float dlo = t(1, lo) - t(0, lo);
    const float dhi = t(1, hi) - t(0, hi);
    return InterpolateBetween(tables.freqs[lo], tables.freqs[hi], static_cast<double>(dlo), static_cast<double>(dhi),
                              freq);
}

// The arguments are checked before the constant is disabled, so a rejected call leaves the present
// table in force. After that Gain_dB falls back to its fixed answers while rows are replaced.
Status RFPathRF20dBAttenCalibConstant::InitCalibData(bool preamp, std::int32_t count, const double* freqs)
{
    if (count < 1 || count > kRFAttenMaxGrid || freqs == nullptr)
        return errorParameter;
    SetEnabled(false);
    preampState = preamp ? 1 : 0;
    StartGrid(count, freqs, 20.0f);
    return noError;
}

Status RFPathRF20dBAttenCalibConstant::SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                                    const double* temps)
{
    return StoreRow(row, count, gains, temps, false);
}

// Row 1 switches the attenuator in; any other row number counts as out. The caller must set preamp
// beforehand, as it is read to decide meAmp and not written.
Status RFPathRF20dBAttenCalibConstant::GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                                       bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    *mfc10dB = false;
    *atten20dB = row == 1;
    *meAmp = *preamp && !hw.IsPrimaryRFPath();
    return noError;
}

Status RFPathRF20dBAttenCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    return DecodeRFPathPayload(
        *this, loadedVersion, data, size, [&](const PayloadReader& rd, std::int32_t version) -> Status {
            RFTwoRowAttenHeader h;
            // The version must match exactly, whereas the 1 dB table also accepts older payloads.
            if (version != expectedVersion || !h.Read(rd))
                return errorInvalidCalibConstantFileFormat;
            RFTwoRowAttenTables next;
            if (!ReadRFAttenVector(rd, h.offFreqs, h.count, next.freqs) ||
                !ReadRFAttenMatrix(rd, h.offGainOff, h.rows, h.count, next.gainOff))
                return errorInvalidCalibConstantFileFormat;
            int errors = CheckRFAttenGains(next.freqs, next.gainOff, [](double mhz, int c, int r, float v, bool bad) {
                KVX_LOG(KVX_API::LOG_CAL_DATA, "20dB ccGainPAOFF data %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c,
                        r, static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected 20dB _ccGainPAOFF data at %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c, r,
                            static_cast<double>(v));
            });
            if (!ReadRFAttenMatrix(rd, h.offGainOn, h.rows, h.count, next.gainOn))
                return errorInvalidCalibConstantFileFormat;
            errors += CheckRFAttenGains(next.freqs, next.gainOn, [](double mhz, int c, int r, float v, bool bad) {
                KVX_LOG(KVX_API::LOG_CAL_DATA, "20dB ccGainPAON data %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c, r,
                        static_cast<double>(v));
                if (bad)
                    KVX_LOG(KVX_API::LOG_ERROR,
                            "Unexpected 20dB _ccGainPAON data at %1.0f MHz, col=%d, row=%d, value=%1.3f", mhz, c, r,
                            static_cast<double>(v));
            });
            // Temperatures are read for both states but do not pass through the gain check, so
            // they add nothing to the error count.
            if (!ReadRFAttenMatrix(rd, h.offTempOff, h.rows, h.count, next.tempOff) ||
                !ReadRFAttenMatrix(rd, h.offTempOn, h.rows, h.count, next.tempOn))
                return errorInvalidCalibConstantFileFormat;
            // With the option set, a payload with unexpected gains is logged but still loaded.
            if (errors > 0 && !KVX_API::LogOption(KVX_API::OPT_ALLOW_INVALID_CAL_DATA)) {
                KVX_LOG(KVX_API::LOG_ERROR, "Exiting RF 20dB calibration data load, %d errors", errors);
                return errorCalConfigInvalid;
            }
            tables = std::move(next);
            return noError;
        });
}

}  // namespace KVX500_API
