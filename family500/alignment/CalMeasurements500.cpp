// The measurement primitives every 500/600 calibration and alignment step is made of:
// the calibration state of the front end, one record of raw ADC samples with its
// overrange and unlock check, the power of the CW line or of the whole record, and the
// headroom of the internal sources that opens every alignment.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/calkit/adc_meter.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/notice.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

constexpr int kCalMeas500RecordWaitMs = 1000;
constexpr double kCalMeas500HalfSpectrumHz = 56e6;  // the ADC samples at 112 MHz
constexpr double kCalMeas500LowIFLimitHz = 25e6;  // at or below it the IF attenuator sits at 31 dB
constexpr double kCalMeas500LFNarrowBelowHz = 400e3;
constexpr double kCalMeas500LFNarrowBandHz = 4e3;
constexpr double kCalMeas500LFBandHz = 100e3;
// As fractions of 56 MHz, 0.48 and 0.04 give a window from 26.88 to 29.12 MHz, so it is centred on
// 28 MHz whatever the RF tuning.
constexpr float kCalMeas500RFWindowStart = 0.48f;  // about the 28 MHz digital IF
constexpr float kCalMeas500RFWindowWidth = 0.04f;
constexpr double kCalMeas500LFIFVga = -11.5;
constexpr double kCalMeas500MaxIFAtten = 31.0;
constexpr double kCalMeas500FullScaledBm = 10.0;  // a full-scale sine at the ADC
constexpr double kCalMeas500NoReadingdBm = -999.0;
constexpr double kCalMeas500HeadroomIFVga = 12.0;
constexpr double kCalMeas500HeadroomIFAtten = 17.0;
// Bits 1 to 3 of the acquisition status word. With LOType 1 the mask grows to 0x080E.
constexpr std::uint16_t kCalMeas500UnlockBits = 0x000E;
constexpr std::uint16_t kCalMeas500LOType1UnlockBit = 0x0800;
constexpr const char* kCalMeas500NoticeCaption = "Error";

// dBm of a sine of peak amplitude a; the no-reading level for nothing at all.
double calMeas500AmplitudedBm(double a)
{
    // The test also sends NaN to -999, because NaN > 0.0 is false, and it keeps zero away from the
    // logarithm.
    return a > 0.0 ? KVX_API::calkit::AdcMeter::AmplitudeToDBm(a) : kCalMeas500NoReadingdBm;
}

// Readings that the first one asks for: weak lines are averaged over more records.
std::int32_t calMeas500PeakReadings(double firstdBm)
{
    // Written as a negated comparison so that a NaN level takes a single reading. The limits below
    // are strict: -35 dBm gives 8 readings, exactly -30 dBm gives 4, and the -999 no-reading level
    // gives 32.
    if (!(firstdBm < -10.0))
        return 1;
    if (firstdBm < -50.0)
        return 32;
    if (firstdBm < -40.0)
        return 16;
    if (firstdBm < -30.0)
        return 8;
    if (firstdBm < -20.0)
        return 4;
    return 2;
}

KVX_API::CenterFreqSettings calMeas500Tuning(KVX_API::cHW& hw)
{
    // Returned by value, so a caller keeps one consistent set of settings for its whole
    // measurement. Without current settings the caller gets the value-initialised structure
    // instead of a null pointer to check.
    KVX_API::CenterFreqSettings t {};
    if (const KVX_API::CenterFreqSettings* p = hw.GetCurrentFreqSettings())
        t = *p;
    return t;
}

// The estimator window for a record of `samples` ADC samples, as fractions of the band
// from 0 Hz to half the sample rate. A window that would hold no bin, or reach outside
// the band, is moved into it with at least one bin (the bin nearest the line).
struct CalMeas500Window {
    float start;
    float width;
};

CalMeas500Window calMeas500PeakWindow(const KVX_API::CenterFreqSettings& t, std::uint32_t samples)
{
    if (!t.LFPath)
        return {kCalMeas500RFWindowStart, kCalMeas500RFWindowWidth};
    const double f = t.CenterFreq;
    // The narrow band keeps the window above 0 Hz at low tunings: at 20 kHz a 100 kHz band would
    // begin at -30 kHz, while the 4 kHz band begins at 18 kHz.
    const double b = f < kCalMeas500LFNarrowBelowHz ? kCalMeas500LFNarrowBandHz : kCalMeas500LFBandHz;
    const auto start = static_cast<float>((f - b / 2.0) / kCalMeas500HalfSpectrumHz);
    const auto width = static_cast<float>(b / kCalMeas500HalfSpectrumHz);
    const auto m = static_cast<float>(samples / 2);
    // First bin and bin count, rounded down. With 8000 samples there are 4000 bins, so at 1 MHz
    // the start is 67.86 and the width 7.14, giving bin 67 and 7 bins; that window passes the test
    // below and is returned unchanged.
    double first = std::floor(static_cast<double>(start * m));
    double kept = std::floor(static_cast<double>(width * m));
    const double bins = static_cast<double>(m);
    // The bins < 1.0 case covers records of 0 or 1 samples and must leave here, since the code
    // below divides by bins.
    if (bins < 1.0 || (kept >= 1.0 && first >= 0.0 && first + kept <= bins))
        return {start, width};
    if (kept < 1.0) {
        // At 100 kHz with 8000 samples the 4 kHz band is only 0.29 bins wide. The line sits at
        // 7.14 bins, so the window becomes bin 7 alone, returned as 7/4000 and 1/4000.
        kept = 1.0;
        first = std::nearbyint(f / kCalMeas500HalfSpectrumHz * bins);
    }
    // Limiting kept to bins first keeps the upper bound bins - kept from going negative, which
    // std::clamp requires. A non-finite first bin falls back to 0 because clamping would let NaN
    // through.
    kept = std::min(kept, bins);
    first = std::clamp(std::isfinite(first) ? first : 0.0, 0.0, bins - kept);
    return {static_cast<float>(first / bins), static_cast<float>(kept / bins)};
}

}  // namespace

using KVX_API::iAttenuator;
using KVX_API::iGain;
using KVX_API::IQHeader;

// Puts the front end into a known state for the readings that follow. Tune first: the path and
// centre frequency are read from the current settings and decide which of the caller's IF values
// are honoured. A refused bandwidth returns before the sample count, the RF control or the trigger
// is touched.
Status cCalibration500::SetupHwForCalibration(double span, std::uint32_t samples, bool mfc10dB, bool atten20dB,
                                              bool preamp, bool meAmp, double rfAtten, double ifVga, double ifAtten,
                                              bool forceLF)
{
    if (const Status st = dataManager.SetIQBandwidth(span); st != noError)
        return st;
    (void)CalGP_SetAdcSampleCount(samples);
    const KVX_API::CenterFreqSettings t = calMeas500Tuning(m_hw);
    // Forcing LF selects the ME amplifier path without enabling the amplifier; the enable further
    // down follows meAmp alone.
    const bool meSelect = forceLF || meAmp;
    // Logged before the overrides below, so ifvga and ifAtten show what the caller asked for, not
    // what is finally set.
    KVX_LOG(KVX_API::LOG_CAL,
            "SetupHwForCalibration(LF=%d  span=%f, samples=%d, 20dBAttn=%d preamp=%d meamp=%d rfAttn=%1.0f ifvga=%1.0f "
            "ifAtten=%1.0f meSelect=%d forceLF=%d)",
            static_cast<int>(t.LFPath), span, static_cast<int>(samples), static_cast<int>(atten20dB),
            static_cast<int>(preamp), static_cast<int>(meAmp), rfAtten, ifVga, ifAtten, static_cast<int>(meSelect),
            static_cast<int>(forceLF));
    // Below 25 MHz the RF path's own input leaks to the IF: the IF attenuator holds it off.
    if (!t.LFPath && t.CenterFreq <= kCalMeas500LowIFLimitHz)
        ifAtten = kCalMeas500MaxIFAtten;
    // Comes after the 25 MHz rule and wins over it. On LF both IF values from the caller are
    // replaced by -11.5 and 31, whereas the RF rule above replaces only the attenuation and keeps
    // ifVga.
    if (forceLF || t.LFPath) {
        ifVga = kCalMeas500LFIFVga;
        ifAtten = kCalMeas500MaxIFAtten;
    }
    {
        // The inner braces end the transaction object's life after the last gain and attenuator
        // setting, before the trigger is configured.
        KVX_API::ScopedTransaction burst(rfControl);
        rfControl.SetMFC10dBEnable(mfc10dB, false);
        rfControl.Set20dBAttenSelect(atten20dB);
        rfControl.SetPreampSelect(preamp);
        rfControl.SetPreampEnable(preamp);
        // The preamp takes precedence over the 20 dB pad: 0 with the preamp on whatever atten20dB
        // says, otherwise 2 with the pad and 1 without.
        rfControl.SetMFC20dBThruPreampPath(preamp ? 0u : (atten20dB ? 2u : 1u));
        rfControl.SetMEAmpSelect(meSelect);
        rfControl.SetMEAmpEnable(meAmp);
        // Each of these stages may be absent, in which case its getter returns null and the
        // setting is skipped without an error.
        if (iAttenuator* a = rfControl.GetRFAttenuator())
            a->SetAttenuation(rfAtten, 0);
        if (iAttenuator* a = rfControl.GetRF1dBAttenuator())
            a->SetAttenuation(rfAtten);
        if (iGain* g = rfControl.GetIFGain())
            g->SetGain(ifVga);
        if (iAttenuator* a = rfControl.GetIFAttenuator())
            a->SetAttenuation(ifAtten);
    }
    dataManager.SetTriggerMode(0);
    dataManager.SetTriggerPositionPercent(50.0);
    return noError;
}

// RecordLength may refuse the count or turn it into another length; on refusal the previous
// m_adcSampleCount stays in force. Later records and peak windows are sized from the stored
// length, not from the number passed in.
Status cCalibration500::CalGP_SetAdcSampleCount(std::uint32_t samples)
{
    // Above 2^31 the count is negative as the interface's signed number.
    std::int32_t length = 0;
    if (const Status st =
            KVX_API::calkit::AdcMeter::RecordLength(static_cast<std::int32_t>(samples), &length);
        st != noError)
        return st;
    m_adcSampleCount = static_cast<std::uint32_t>(length);
    // The IQ length is half the ADC length, so 8000 ADC samples are requested as 4000 IQ samples.
    return dataManager.SetIQRecordLength(m_adcSampleCount / 2);
}

Status cCalibration500::CalGP_SetPathSelectMode(std::uint32_t mode)
{
    if (mode < 1 || mode > 3)
        return errorParameter;
    m_hw.SetPathSelectMode(mode);
    return noError;
}

// Takes one record of m_adcSampleCount samples, then judges it by the status word. Overrange and
// unlock are detected after the samples have been delivered, so with those two errors the caller
// still holds the new record. The report flag affects only logging and user notices, never the
// returned status.
Status cCalibration500::acquire(Numa::VecReal32& samples, std::uint64_t* firstFrameTime, bool report)
{
    Status st = m_meter.Acquire(samples, static_cast<std::int32_t>(m_adcSampleCount), kCalMeas500RecordWaitMs,
                                std::chrono::milliseconds(0), firstFrameTime);
    if (st != noError)
        return st;
    IQHeader info {};
    st = iqConsumer.GetAcqInfo(&info);
    if (st != noError)
        return st;
    std::uint16_t unlockMask = kCalMeas500UnlockBits;
    if (const KVX_API::HardwareCapabilities* caps = m_hw.GetHardwareCapabilities(); caps != nullptr && caps->LOType == 1)
        unlockMask |= kCalMeas500LOType1UnlockBit;
    // Overrange is tested first and hides an unlock present in the same status word.
    if (info.statusWord & KVX_API::kIQStatusAdcOverrange) {
        st = errorADCOverrange;
        if (report && KVX_API::LogOption(KVX_API::OPT_PAUSE_ADC_OVERRANGE)) {
            KVX_LOG(KVX_API::LOG_ERROR, "CalGP_AcquireADcData(pts=%d)  *** ERROR %s (%d)",
                    static_cast<int>(m_adcSampleCount), dataManager.GetErrorString(st), st);
            kvx::platform::userNotice(kCalMeas500NoticeCaption, "ADC Overrange detected.");
        }
    } else if (info.statusWord & unlockMask) {
        st = errorOscUnlock;
        if (report) {
            KVX_LOG(KVX_API::LOG_ERROR, "CalGP_AcquireADcData(pts=%d) UNLOCK, mask=0x%x  *** ERROR %s (%d)",
                    static_cast<int>(m_adcSampleCount), static_cast<unsigned>(info.statusWord),
                    dataManager.GetErrorString(st), st);
            if (KVX_API::LogOption(KVX_API::OPT_PAUSE_OSC_UNLOCK))
                kvx::platform::userNotice(kCalMeas500NoticeCaption, "Oscillator Unlock detected.");
        }
    }
    return st;
}

Status cCalibration500::CalGP_AcquireADcData(Numa::VecReal32& samples) { return acquire(samples, nullptr, true); }

Status cCalibration500::CalGP_AcquireADcDataTimestamped(Numa::VecReal32& samples, std::uint64_t* firstFrameTime)
{
    // Passes report as false, so an overrange or unlock comes back only as a status, with no log
    // entry or notice to hold up the caller.
    return acquire(samples, firstFrameTime, false);
}

// Estimates the line's amplitude in the window for the current path, averaging more records when
// the first reading is weak. A result is written even when the returned status is an error, so
// callers must check the status before using it.
Status cCalibration500::CalGP_GetAdcPeakPower(float* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    const KVX_API::CenterFreqSettings t = calMeas500Tuning(m_hw);
    const char* path = t.LFPath ? "LF" : "RF";
    const double cfMHz = t.CenterFreq / 1e6;
    KVX_LOG(KVX_API::LOG_CAL_DETAIL, "CalGP_GetAdcPeakPower %s CF=%1.3f MHz", path, cfMHz);
    const CalMeas500Window w = calMeas500PeakWindow(t, m_adcSampleCount);

    // A failed acquisition leaves the record as it was (zeros before the first one).
    Numa::VecReal32 record(m_adcSampleCount);
    Status status = noError;
    std::int32_t planned = 1;
    double sum = 0.0;
    // The first pass runs with planned at 1 and then sets the real count. After a failure no more
    // records are taken; the remaining passes reuse the last record, so dividing the sum by
    // planned still gives a proper mean.
    for (std::int32_t done = 0; done < planned; ++done) {
        if (status == noError)
            status = CalGP_AcquireADcData(record);
        const double a = m_meter.ToneAmplitude(record, w.start, w.width);
        // Amplitudes are averaged linearly and converted to dBm once at the end, not averaged as
        // dB values.
        sum += a;
        if (done == 0) {
            const double p = calMeas500AmplitudedBm(a);
            planned = calMeas500PeakReadings(p);
            if (planned > 1)
                KVX_LOG(KVX_API::LOG_CAL_DETAIL, "CalGP_GetAdcPeakPower(samp=%d), power read=%1.3f dBm, taking %d averages",
                        static_cast<int>(m_adcSampleCount), p, static_cast<int>(planned));
        }
    }
    // Below 25 MHz on the RF path the calibration set-up held the IF attenuator at 31 dB.
    double offset = 0.0;
    // This condition must stay the same as the one in SetupHwForCalibration, or the correction
    // would be applied without the attenuation, or the reverse. The sign is inverted to undo the
    // loss: a relative gain of -30 dB adds 30 dB.
    if (!t.LFPath && t.CenterFreq <= kCalMeas500LowIFLimitHz)
        offset = -m_constants->GetRFPathIFAtten()->GetStepRelativeGain(kCalMeas500MaxIFAtten);
    *dBm = static_cast<float>(calMeas500AmplitudedBm(sum / planned) + offset);
    const double result = static_cast<double>(*dBm);
    KVX_LOG(KVX_API::LOG_CAL_DETAIL, "CalGP_GetAdcPeakPower(nAvg=%d) %s CF=%1.3f MHz pwr=%1.3f ifGainOffset=%1.2f dB",
            static_cast<int>(planned), path, cfMHz, result, offset);
    if (status == errorADCOverrange)
        KVX_LOG(KVX_API::LOG_EVENT, "CalGP_GetAdcPeakPower(nAvg=%d)=%1.2f  %s (%d)", static_cast<int>(planned), result,
                dataManager.GetErrorString(status), status);
    else if (status != noError)
        KVX_LOG(KVX_API::LOG_ERROR, "CalGP_GetAdcPeakPower(nAvg=%d)=%1.2f  *** ERROR %s (%d)",
                static_cast<int>(planned), result, dataManager.GetErrorString(status), status);
    return status;
}

Status cCalibration500::CalGP_GetNormalizedAdcPeakPower(float* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    // The normalization is added whatever the status, since the peak reading is written on failure
    // too.
    const Status st = CalGP_GetAdcPeakPower(dBm);
    *dBm = static_cast<float>(static_cast<double>(*dBm) + m_constants->GetPathGainNormalization());
    return st;
}

// Measures the whole record rather than one line, so no window or IF attenuator correction
// applies. CalGP_GetAdcPower passes null for both range outputs when only the power is wanted.
Status cCalibration500::CalGP_GetAdcPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest)
{
    if (dBm == nullptr)
        return errorParameter;
    Numa::VecReal32 record(m_adcSampleCount);
    const Status st = CalGP_AcquireADcData(record);
    double p = 0.0;
    (void)m_meter.RecordPower(record, &p);
    KVX_API::calkit::AdcMeter::RecordRange(record, largest, smallest);
    *dBm = static_cast<float>(p);
    return st;
}

Status cCalibration500::CalGP_GetAdcPower(float* dBm) { return CalGP_GetAdcPowerAndRange(dBm, nullptr, nullptr); }

Status cCalibration500::SetAlignmentValue(double freq, float value)
{
    // The explicit base class name is needed; an unqualified call would recurse into this method.
    return CalibConstantBase::SetAlignmentValue(freq, value);
}

Status cCalibration500::GetAlignmentValue(double freq, float* value)
{
    if (value == nullptr)
        return errorParameter;
    return CalibConstantBase::GetAlignmentValue(freq, value);
}

// Averages power in watts: readings of 0 and -10 dBm give 0.55 mW, or -2.6 dBm, not -5 dBm. Zero
// or negative counts still take one reading. The first failed reading ends the average with -999
// and is stored in status only if no earlier error is there.
double cCalibration500::averagedPeakPower(std::int32_t readings, Status& status)
{
    double watts = 0.0;
    std::int32_t taken = 0;
    for (; taken < std::max<std::int32_t>(readings, 1); ++taken) {
        float p = 0.0f;
        if (const Status st = CalGP_GetAdcPeakPower(&p); st != noError) {
            if (status == noError)
                status = st;
            return kCalMeas500NoReadingdBm;
        }
        watts += Numa::UnitConversion::dBm2Watt(static_cast<double>(p));
    }
    return Numa::UnitConversion::Watt2dBm(watts / taken);
}

Status cCalibration500::MeasureCWHeadroom(double freq, double span, std::uint32_t samples, std::int32_t averages,
                                          double rfAtten, double* headroom)
{
    (void)dataManager.SetCenterFreq(freq, false, -1.0);
    // Read after tuning, because the new frequency decides the path. Passed on as forceLF, it
    // makes the set-up replace the headroom IF values with the LF ones.
    const bool lf = calMeas500Tuning(m_hw).LFPath != 0;
    Status status = SetupHwForCalibration(span, samples, false, false, false, false, rfAtten, kCalMeas500HeadroomIFVga,
                                          kCalMeas500HeadroomIFAtten, lf);
    const double p = averagedPeakPower(averages, status);
    // With 20 dB of RF attenuation, a reading of -20 dBm gives 10 + 20 - 20 = 10 dB. A failed
    // reading of -999 gives 989 dB, which is still written, so the status must be checked before
    // the headroom is used.
    const double h = kCalMeas500FullScaledBm - p - rfAtten;
    if (headroom != nullptr)
        *headroom = h;
    KVX_LOG(KVX_API::LOG_REF_CALC, "*** MeasureCWHeadroom(freq=%1.0f MHz, ifAtt=%1.0f, ifVGA=%1.0f, rfAtt=%1.0f) = %1.2f dB",
            freq / 1e6, kCalMeas500HeadroomIFAtten, kCalMeas500HeadroomIFVga, rfAtten, h);
    return status;
}

// Measures both internal sources even if the first fails, and returns the first error met. The
// loop has no early return, so the source selection is always set back to 0 and the in-progress
// flag cleared.
Status cCalibration500::MeasureADCHeadroom()
{
    constexpr double kSpan = 40e6;
    constexpr std::uint32_t kSamples = 8000;
    constexpr double kRFAtten = 20.0;
    struct Source {
        int mode;
        double freq;
        Status tooWeak;
        // A pointer to the setter lets one loop store each result in the headroom of its own path.
        void (KVX_API::CalibrationBaseConstants::*store)(double);
    };
    static constexpr Source kSources[] = {
        {2, 112e6, error112MHzAlignmentSignalLevelTooLow, &KVX_API::CalibrationBaseConstants::SetRFPathHeadroom},
        {1, 10e6, error10MHzAlignmentSignalLevelTooLow, &KVX_API::CalibrationBaseConstants::SetLFPathHeadroom},
    };
    dataManager.SetCalibrationInProgress(true);
    Status status = noError;
    for (const Source& s : kSources) {
        (void)SelectNormalizationSource(s.mode);
        double h = 0.0;
        const Status st = MeasureCWHeadroom(s.freq, kSpan, kSamples, 1, kRFAtten, &h);
        if (st != noError) {
            // Nothing measured: the headroom the gain planning uses stays as it was.
            if (status == noError)
                status = st;
            continue;
        }
        // A large headroom means a weak source. It is reported as such, but unlike a failed
        // measurement its value is still stored.
        if (h > kMaxHeadroom && status == noError)
            status = s.tooWeak;
        (m_constants.get()->*s.store)(h);
    }
    (void)SelectNormalizationSource(0);
    dataManager.SetCalibrationInProgress(false);
    return status;
}

}  // namespace KVX500_API
