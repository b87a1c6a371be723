/*
 * Holds what is known of the internal CW source in five 2 x 2 matrices, with a row for each
 * preamplifier state (0 off, 1 on) and a column for each frequency (0 for 10 MHz, 1 for 112 MHz).
 * A factory run goes through PrepareCalibration, then SetPreampState and SetCalibData for each
 * point. SetAlignmentData later replaces only the current ADC readings, and their distance from
 * the reference is the drift. SerializePayload and DeserializePayload carry the matrices as a
 * payload with offsets and put the table in force on success; without that, level queries answer
 * nominal values and the drift is 0.0.
 */
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"

#include <cmath>
#include <vector>

#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/calconst/RFPathPayload500.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

constexpr double kGainNormLfFreq = 10e6;
constexpr double kGainNormRfFreq = 112e6;
// Levels of the internal source (dBm) and ADC headrooms (dB) of payloads that do not
// carry them, and the source levels answered while the table is not in force.
constexpr float kGainNormLfLevel = RFPathGainNormCalibConstant::kNominalLfLevel_dBm;
constexpr float kGainNormRfLevel = RFPathGainNormCalibConstant::kNominalRfLevel_dBm;
constexpr float kGainNormLfHeadroom = 2.7f;
constexpr float kGainNormRfHeadroom = 3.9f;
// Largest distance of the ADC readings of the external and the internal CW, dB.
constexpr float kGainNormMaxCwDiff = 25.0f;
// The version, the column count and five matrix offsets: 7 words of 4 bytes, so the first matrix
// starts at byte 28.
constexpr std::int32_t kGainNormHeaderWords = 7;

using KVX_API::Status;

// The 2 x cols matrix stored at `at` (row by row), cut to the two normalisation columns.
bool readGainNormMatrix(const PayloadReader& rd, std::int32_t at, std::int32_t cols, Numa::MatReal32& out)
{
    std::vector<float> v;
    // cols comes from the payload, so it is doubled in 64 bits; a large value would overflow a
    // 32-bit product.
    if (!rd.Array(at, 2 * static_cast<std::int64_t>(cols), v))
        return false;
    // The import uses the stored column count to keep the second row in place: with cols = 3 it
    // begins at v[3], while an import as two columns would begin it at v[2].
    out.Import(v.data(), 2, static_cast<std::size_t>(cols));
    out.Resize(2, RFPathGainNormCalibConstant::kNormPoints);
    return true;
}

}  // namespace

RFPathGainNormCalibConstant::RFPathGainNormCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw)
    : CalibConstantBase(dataManager, hw)
{
    expectedVersion = 2;
    description = "RF signal path gain normalization calibration constants";
    SetDebugPath("c:\\temp\\_nightjar\\nj_rfspGainNormCC.bin");
    info.span = 40e6;
    info.samples = 100000;
    info.averages = 5;
    info.rfAttn = 20.0;
    info.ifvga = 12.0;
    info.ifAtten = 17.0;
    // GetNormTable and GetCalibData answer these fixed frequencies; the frequency handed to
    // SetCalibData goes to its log lines only.
    info.normFreq[0] = kGainNormLfFreq;
    info.normFreq[1] = kGainNormRfFreq;
    // Sized here because methods such as GetHeadroom index the matrices without asking whether a
    // calibration or a load has filled them.
    for (Numa::MatReal32* m : {&pmExtCw, &adcIntCwRef, &adcIntCw, &intCwLevel, &headroom})
        m->Resize(2, kNormPoints);
}

RFPathGainNormCalibConstant::~RFPathGainNormCalibConstant() = default;

float RFPathGainNormCalibConstant::GetNormValue(std::int32_t) { return 0.0f; }

float RFPathGainNormCalibConstant::GetInternalAlignmentAbsoluteLevel_dBm(bool lf, bool preamp)
{
    // Out of force only the path counts: the nominal level is the same with the preamplifier on or
    // off.
    if (!IsEnabled())
        return lf ? kGainNormLfLevel : kGainNormRfLevel;
    const float level = intCwLevel(preamp ? 1 : 0, lf ? 0 : 1);
    KVX_LOG(KVX_API::LOG_REF_CALC, "GetInternalAlignmentAbsoluteLevel_dBm() lf=%d, preamp=%d, level=%1.2f dBm",
            lf ? 1 : 0, preamp ? 1 : 0, static_cast<double>(level));
    return level;
}

// Has to precede the SetCalibData calls, since it clears what they store. It clears the rows of
// both preamplifier states, so a run over both calls it once and changes rows with SetPreampState.
// The temperature is captured ahead of the count check, so even a refused count has captured it.
Status RFPathGainNormCalibConstant::PrepareCalibration(std::int32_t count)
{
    CaptureStartTemperature();
    if (count != kNormPoints)
        return errorParameter;
    // A frequency without a stored value reads 0.0.
    const double points[kNormPoints] = {kGainNormLfFreq, kGainNormRfFreq};
    for (int i = 0; i < kNormPoints; ++i) {
        float v = 0.0f;
        GetAlignmentValue(points[i], &v);
        info.alignLevel[i] = v;
    }
    for (Numa::MatReal32* m : {&pmExtCw, &adcIntCwRef, &adcIntCw, &intCwLevel, &headroom}) {
        m->Resize(2, static_cast<std::size_t>(count));
        m->SetZero();
    }
    return noError;
}

// Reads the row chosen by SetPreampState and does not ask whether the table is in force, so a
// running calibration can read back its own values. A bad index or a null pointer leaves the
// outputs unwritten.
Status RFPathGainNormCalibConstant::GetCalibData(std::int32_t normIndex, double* normFreq, float* pm, float* ref,
                                                 float* cur)
{
    if (normIndex < 0 || normIndex >= kNormPoints || normFreq == nullptr || pm == nullptr || ref == nullptr ||
        cur == nullptr)
        return errorParameter;
    const std::size_t r = preampState, c = static_cast<std::size_t>(normIndex);
    *normFreq = info.normFreq[c];
    *pm = pmExtCw(r, c);
    *ref = adcIntCwRef(r, c);
    *cur = adcIntCw(r, c);
    return noError;
}

// normIndex picks the column and SetPreampState the row, so a full table takes four calls. An
// index out of range is refused before anything is stored.
Status RFPathGainNormCalibConstant::SetCalibData(std::int32_t normIndex, double normFreq, float PpmExtCw,
                                                 float PadcExtCw, float PadcIntCw)
{
    if (normIndex < 0 || normIndex >= kNormPoints)
        return errorParameter;
    KVX_LOG(kCalProgressLogMask,
            "RFPathGainNormCalibConstant::SetCalibData(normidx=%d, normFreq=%1.2f, PpmExtCw=%1.2f, PadcExtCw=%1.2f, "
            "PadcIntCw=%1.2f)",
            normIndex, normFreq / 1e6, static_cast<double>(PpmExtCw), static_cast<double>(PadcExtCw),
            static_cast<double>(PadcIntCw));
    Status result = noError;
    const float diff = std::fabs(PadcExtCw - PadcIntCw);
    // Exactly 25 dB still passes: readings of -5.0 and -30.0 are accepted, -5.0 and -31.0 are not.
    if (diff > kGainNormMaxCwDiff) {
        KVX_LOG(KVX_API::LOG_ERROR,
                "Freq: %1.0f MHz,  Measured ext siggen: %1.2f dB,  Internal normalization source: %1.2f dB,  Diff: "
                "%1.2f dB,  max allowed: %1.2f dB",
                normFreq / 1e6, static_cast<double>(PadcExtCw), static_cast<double>(PadcIntCw),
                static_cast<double>(diff), static_cast<double>(kGainNormMaxCwDiff));
        result = errorCalCWNormFailure;
    }
    RefreshHeader();
    const std::size_t r = preampState, c = static_cast<std::size_t>(normIndex);
    KVX_API::RFControlBase* rf = hw.GetRFControl();
    // With a microwave converter the power meter saw the converter's path, not this one.
    if (rf == nullptr || !rf->IsMFCPresent())
        pmExtCw(r, c) = PpmExtCw;
    // Reference and current reading start out equal, so the drift of this point is 0.0 until
    // SetAlignmentData brings a new reading.
    adcIntCwRef(r, c) = PadcIntCw;
    adcIntCw(r, c) = PadcIntCw;
    // The power meter gives the external CW in dBm and the ADC only compares the two sources, so
    // an offset common to both ADC readings cancels. With PpmExtCw = -10.0, PadcExtCw = -12.0 and
    // PadcIntCw = -13.5 the internal source lies at -10.0 + (-1.5) = -11.5 dBm.
    intCwLevel(r, c) = PpmExtCw + (PadcIntCw - PadcExtCw);
    if (c == 0)
        KVX_LOG(kCalProgressLogMask, "10 MHz internal CW signal, preamp: %d, measured %1.3f dBm",
                static_cast<int>(r), static_cast<double>(intCwLevel(r, c)));
    else
        KVX_LOG(kCalProgressLogMask, "112 MHz internal CW signal, preamp: %d, measured %1.3f dBm",
                static_cast<int>(r), static_cast<double>(intCwLevel(r, c)));
    return result;
}

Status RFPathGainNormCalibConstant::GetPathSettings(std::int32_t, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                                    bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    // The 20 dB attenuator goes in exactly when the preamplifier does.
    *mfc10dB = false;
    *atten20dB = preampState != 0;
    *preamp = preampState != 0;
    *meAmp = false;
    return noError;
}

// Takes the 10 MHz reading first, then the 112 MHz one. adcIntCwRef must stay untouched here, or
// the drift since the factory calibration would be lost.
Status RFPathGainNormCalibConstant::SetAlignmentData(std::int32_t count, const float* values)
{
    if (count != kNormPoints || values == nullptr)
        return errorParameter;
    adcIntCw(preampState, 0) = values[0];
    adcIntCw(preampState, 1) = values[1];
    return noError;
}

// Headroom belongs to the path and not to the preamplifier state: row 0 serves both states, and
// row 1 is not written here nor read by GetHeadroom.
Status RFPathGainNormCalibConstant::SetHeadroom(float lf, float rf)
{
    headroom(0, 0) = lf;
    headroom(0, 1) = rf;
    return noError;
}

Status RFPathGainNormCalibConstant::GetHeadroom(float* lf, float* rf)
{
    if (lf == nullptr || rf == nullptr)
        return errorParameter;
    *lf = headroom(0, 0);
    *rf = headroom(0, 1);
    return noError;
}

void RFPathGainNormCalibConstant::GetCalibInfo(GainNormCalibInfo* out) const
{
    if (out != nullptr)
        *out = info;
}

// Governs GetCalibData, SetCalibData, SetAlignmentData, GetNormRow and GetPathSettings. The level
// and drift queries take the state as an argument and ignore this one.
Status RFPathGainNormCalibConstant::SetPreampState(bool on)
{
    preampState = on ? 1 : 0;
    return noError;
}

Status RFPathGainNormCalibConstant::GetNormTable(std::int32_t* count, const double** freqs) const
{
    if (count == nullptr || freqs == nullptr)
        return errorParameter;
    *count = kNormPoints;
    *freqs = info.normFreq;
    return noError;
}

// The answer points into adcIntCw itself. A later SetPreampState does not move a pointer already
// handed out, so the row has to be asked for again after a change of state.
Status RFPathGainNormCalibConstant::GetNormRow(std::int32_t* count, const float** values) const
{
    if (count == nullptr || values == nullptr)
        return errorParameter;
    *count = kNormPoints;
    *values = adcIntCw[preampState];
    return noError;
}

double RFPathGainNormCalibConstant::GetAlignmentDifference(bool preamp, std::int32_t normIndex)
{
    if (normIndex < 0 || normIndex >= kNormPoints || !IsEnabled())
        return 0.0;
    const std::size_t r = preamp ? 1 : 0, c = static_cast<std::size_t>(normIndex);
    // A reading that has dropped gives a positive drift: reference -12.0 and latest -12.5 make
    // +0.5 dB.
    const float diff = adcIntCwRef(r, c) - adcIntCw(r, c);
    KVX_LOG(KVX_API::LOG_APPLY_CAL, "Align CW(preamp=%d, LF=%d):  CAL=%1.3f  ALIGN=%1.3f, diff = %1.3f dB",
            preamp ? 1 : 0, normIndex == 0 ? 1 : 0, static_cast<double>(adcIntCw(r, c)),
            static_cast<double>(adcIntCwRef(r, c)), static_cast<double>(diff));
    return diff;
}

Status RFPathGainNormCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(kNormPoints);
    std::int32_t at = 4 * kGainNormHeaderWords;
    // Each block is 2 x 2 floats, 16 bytes, which gives the offsets 28, 44, 60, 76 and 92 and an
    // end at 108, the value of kPayloadBytes.
    for (int block = 0; block < 5; ++block, at += 4 * 2 * kNormPoints)
        w.Put<std::int32_t>(at);
    // This order has to match the offset words, because DeserializePayload tells the matrices
    // apart only by the word that points to them.
    for (const Numa::MatReal32* m : {&pmExtCw, &adcIntCwRef, &adcIntCw, &intCwLevel, &headroom})
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t c = 0; c < kNormPoints; ++c)
                w.Put<float>((*m)(r, c));
    return EnableOnSuccess(*this, w.Release(data, size));
}

// Decodes into local matrices and assigns the members only at the end, so a payload that fails
// halfway leaves the old values in place, though out of force.
Status RFPathGainNormCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    return DecodeRFPathPayload(
        *this, loadedVersion, data, size, [&](const PayloadReader& rd, std::int32_t version) -> Status {
            if (version < 1 || version > 2)
                return errorInvalidCalibConstantFileFormat;
            std::int32_t words[kGainNormHeaderWords] = {};
            // Version 1 has offsets for the first three matrices only, so its header ends after
            // word 4.
            const int headerWords = version == 2 ? 7 : 5;
            // Starts at 1 because word 0 is the version, which DecodeRFPathPayload has read
            // already.
            for (int i = 1; i < headerWords; ++i)
                if (!rd.Word(4 * i, words[i]))
                    return errorInvalidCalibConstantFileFormat;
            // Every reader indexes the two normalisation columns.
            const std::int32_t cols = words[1];
            if (cols < kNormPoints)
                return errorInvalidCalibConstantFileFormat;
            Numa::MatReal32 pm, ref, cur, level, room;
            if (!readGainNormMatrix(rd, words[2], cols, pm) || !readGainNormMatrix(rd, words[3], cols, ref) ||
                !readGainNormMatrix(rd, words[4], cols, cur))
                return errorInvalidCalibConstantFileFormat;
            if (version == 2) {
                if (!readGainNormMatrix(rd, words[5], cols, level) || !readGainNormMatrix(rd, words[6], cols, room))
                    return errorInvalidCalibConstantFileFormat;
            } else {
                // Row by row: both preamplifier states get the same nominal levels, while the
                // headrooms fill row 0 only, as SetHeadroom does.
                const float levels[4] = {kGainNormLfLevel, kGainNormRfLevel, kGainNormLfLevel, kGainNormRfLevel};
                const float rooms[4] = {kGainNormLfHeadroom, kGainNormRfHeadroom, 0.0f, 0.0f};
                level.Import(levels, 2, 2);
                room.Import(rooms, 2, 2);
            }
            pmExtCw = pm;
            adcIntCwRef = ref;
            adcIntCw = cur;
            intCwLevel = level;
            headroom = room;
            for (std::size_t c = 0; c < kNormPoints; ++c) {
                const char* mhz = c == 0 ? " 10" : "112";
                for (std::size_t r = 0; r < 2; ++r)
                    KVX_LOG(KVX_API::LOG_CAL_DATA,
                            "%s MHz internal CW signal, preamp %s: PM = %1.3f dBm,  EXT = %1.3f dBm, "
                            "INT = %1.3f dBm",
                            mhz, r == 0 ? "OFF" : "ON", static_cast<double>(pmExtCw(r, c)),
                            static_cast<double>(adcIntCwRef(r, c)), static_cast<double>(adcIntCw(r, c)));
                for (std::size_t r = 0; r < 2; ++r)
                    KVX_LOG(KVX_API::LOG_CAL_DATA, "%s MHz internal CW signal, preamp %s, %1.3f dBm", mhz,
                            r == 0 ? "OFF" : " ON", static_cast<double>(intCwLevel(r, c)));
                KVX_LOG(KVX_API::LOG_CAL_DATA, "%s MHz headroom CW signal, %1.3f dB", mhz,
                        static_cast<double>(headroom(0, c)));
            }
            return noError;
        });
}

}  // namespace KVX500_API
