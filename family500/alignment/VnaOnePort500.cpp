// One-port reflection measurement of the VNA port: the instrument set-up per source
// level, the bridge configurations, the timed acquisition whose reference and reflection
// windows the instrument's sequencer stamps inside one record, the phasor ratio, the list
// loops, the standards, the corrected device measurement and the ADC power estimates.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/calkit/adc_meter.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/cUSBControlBase.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "common/vna_records.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/VNAOnePortCalibConstant.hpp"
#include "numa/CWPhasorEstimator.hpp"
#include "numa/MLAccess.hpp"
#include "numa/NumaException.hpp"
#include "numa/VNACoaxCalKitCorrection.hpp"
#include "numa/VnaOnePortCorrection.hpp"
#include "numa/Window.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

constexpr double kVnaOnePortSeqRate = 112e6;  // sequencer time base, samples per second
constexpr std::uint32_t kVnaOnePortPauseReg = KVX_API::scratch::kPause;
constexpr std::uint32_t kVnaOnePortStampReg = KVX_API::scratch::kStampCapture;
// Extra wait in microseconds, added to the configured settling time for the first measurement
// after a state reset or when the generator's path has changed.
constexpr std::int32_t kVnaOnePortPathSettleUs = 10000;
constexpr std::int32_t kVnaOnePortMeasureSettleUs = 2000;
constexpr int kVnaOnePortWaitMs = 10000;
// Samples added on top of the computed shortfall when a record was too short, about 0.9 ms at
// 112e6 samples per second, so that small timing shifts do not cost another attempt.
constexpr std::int64_t kVnaOnePortRetryMargin = 100000;
// A record beyond this many samples is never asked for: stamps that would need it are bad.
constexpr std::int64_t kVnaOnePortMaxRecord = std::int64_t {1} << 28;
// Maps the 16-bit full-scale code 32767 to 1.0. The factor cancels in the reflection ratio.
constexpr float kVnaOnePortScale = 1.0f / 32767.0f;
// Marker stored in place of a power when the converter overranged, so the list keeps one entry per
// frequency.
constexpr double kVnaOnePortOverrangedBm = 999.999;
constexpr const char* kVnaOnePortDUTRaw = "c:\\temp\\_nightjar\\nj_unRcDUT.csv";
constexpr const char* kVnaOnePortDUTCorrected = "c:\\temp\\_nightjar\\nj_rcDUT.csv";

const char* vnaOnePortConfigName(std::uint32_t c)
{
    // The numbers are those taken by CAL_VNA_OnePort_SetMeasurementConfiguration. The text serves
    // log messages, so an unknown number gets a name instead of an error.
    switch (c) {
    case 0:
        return "initial";
    case 1:
        return "crossover";
    case 2:
        return "reference";
    case 3:
        return "reflection";
    default:
        return "unknown";
    }
}

// Closes a register transaction still open when the measurement leaves early, so later
// writes of the connection are not held back. It takes no lock: the run that may happen
// inside takes the tuning lock itself.
class VnaOnePortTransactionCloser {
public:
    // Holds a reference, so the control object must outlive the closer. Construction opens
    // nothing.
    explicit VnaOnePortTransactionCloser(KVX_API::RFControlBase& rf) : rf_(rf) {}
    ~VnaOnePortTransactionCloser()
    {
        if (open_)
            rf_.closeTransaction();
    }
    VnaOnePortTransactionCloser(const VnaOnePortTransactionCloser&) = delete;
    VnaOnePortTransactionCloser& operator=(const VnaOnePortTransactionCloser&) = delete;
    // The flag is not a counter: however often open is called, one closeTransaction follows.
    void open()
    {
        rf_.openTransaction();
        open_ = true;
    }
    // Clearing the flag makes a second close, or the destructor after it, do nothing.
    void close()
    {
        if (open_)
            rf_.closeTransaction();
        open_ = false;
    }

private:
    KVX_API::RFControlBase& rf_;
    bool open_ = false;
};

// Sends the frequencies and one result vector to MATLAB, then runs the plot commands. Callers pass
// either rc or power and leave the other null, since both would be stored under the same
// vectorName.
void vnaOnePortPlot(const Numa::VecReal64& freqs, const char* vectorName, const Numa::VecCplx64* rc,
                    const Numa::VecReal64* power, const std::vector<std::string>& commands)
{
    if (!KVX_API::LogOption(KVX_API::OPT_VNA_MATLAB))
        return;
    // Enabled here: the process default is off, and the option bit was just checked.
    Numa::MLAccess ml([] { return true; });
    ml.PutVector("freqHz", freqs);
    if (rc != nullptr)
        ml.PutVector(vectorName, *rc);
    if (power != nullptr)
        ml.PutVector(vectorName, *power);
    // The commands refer to the vectors by name, so they have to run after the vectors are put.
    for (const std::string& c : commands)
        ml.Execute(c);
}

}  // namespace

// ---------------------------------------------------------------- process-wide state

cCalibration500::VnaProcedureState& cCalibration500::VnaState()
{
    // One function-local object serves the whole process, so settling time, window kind, sample
    // count and the remembered generator path are shared by all instances of the class.
    static VnaProcedureState state;
    return state;
}

void cCalibration500::ResetVnaState() { VnaState() = VnaProcedureState {}; }

// ---------------------------------------------------------------- helpers

// Writes lines of text to a fixed-path file without following a symlink; 3003 on failure.
Status cCalibration500::VnaWriteText(const char* windowsPath, const std::string& text)
{
    const auto path = kvx::platform::mapFixedPath(windowsPath);
    std::error_code ec;
    // An error here is not evaluated by itself; a directory that is still absent shows up as a
    // failed open below.
    std::filesystem::create_directories(path.parent_path(), ec);
    const int fd = kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errorFileOpen;
    const bool written = kvx::platform::writeFully(fd, text.data(), text.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // write. A failing close also counts as a failed file, because buffered data may be lost at
    // that point.
    return ::close(fd) == 0 && written ? noError : errorFileOpen;
}

// Uses to_chars, so the decimal point does not depend on the locale and cannot collide with the
// commas of the CSV files. A number that does not fit the 64 characters, such as 1e60 in fixed
// notation with 16 decimals, appends nothing.
void cCalibration500::VnaAppendNumber(std::string& out, double v, bool fixed, int precision)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v,
                                 fixed ? std::chars_format::fixed : std::chars_format::general, precision);
    out.append(buf, r.ec == std::errc {} ? r.ptr : buf);
}

// Computes how many ADC samples one record needs to hold both windows, the settling time and some
// reserve. With n = 11200, settleUs = 2000 and extra = 0, a window lasts 100 us, plus 10 gives
// 110; (110 + 120) * 2 + 1000 + 2000 = 3460 us, which is 387520 samples.
std::int64_t cCalibration500::VnaRecordSamples(std::int32_t n, std::int32_t settleUs, std::int64_t extra)
{
    // The window time goes through 16 bits, like the pause register it is written to, so n has to
    // stay below about 7.3 million samples.
    const auto duration =
        static_cast<std::int64_t>(static_cast<std::uint16_t>(std::trunc(n * 1e6 / kVnaOnePortSeqRate + 0.5))) + 10;
    const std::int64_t total = (duration + 120) * 2 + 1000 + settleUs;
    std::int64_t samples =
        static_cast<std::int64_t>(std::trunc(static_cast<double>(total) * 1e-6 * kVnaOnePortSeqRate + 0.5)) + extra;
    // The count is made even because the record length is set as samples / 2 and must not lose a
    // sample.
    if (samples % 2 != 0)
        ++samples;
    return samples;
}

// Number of samples spanning one period of step: fs = 112e6 and step = 10000 give 11200. The step
// must not be zero; the caller checks that both values are positive.
std::int32_t cCalibration500::VnaSamplesForStep(double fs, double step)
{
    return static_cast<std::int32_t>(std::lround(fs / step));
}

// Multiplies by the conjugate of b and divides by its squared magnitude: (1+2i)/(3+4i) has m = 25
// and gives 0.44+0.08i. A zero b yields NaN in both parts for a finite a, not an error status.
Numa::Cplx64 cCalibration500::ComplexDivide(const Numa::Cplx64& a, const Numa::Cplx64& b)
{
    const double m = b.real() * b.real() + b.imag() * b.imag();
    return {(a.real() * b.real() + a.imag() * b.imag()) / m, (a.imag() * b.real() - a.real() * b.imag()) / m};
}

Status cCalibration500::MakeVnaWindow(Numa::VecReal32& w, std::int32_t samples, std::int32_t kind)
{
    // Translates the window kinds 0 to 3 into the factory's type numbers. Kind 0 returns before
    // the table is used.
    static constexpr int kTypes[] = {0, 1, 8, 3};
    if (kind < 0 || kind > 3 || samples < 0)
        return errorParameter;
    // An empty vector stands for no weighting; the measurement compares the window's size with its
    // sample count before applying it.
    if (kind == 0) {
        w.Resize(0);
        return noError;
    }
    // The factory and the coefficient calculation may throw; callers work with status codes, so
    // exceptions end here.
    try {
        const auto window = Numa::WindowFactory::Make(kTypes[kind], static_cast<std::size_t>(samples));
        window->GetCoefficients(w);
    } catch (const std::exception&) {
        return errorParameter;
    }
    return noError;
}

Status cCalibration500::MakeVnaWindow(Numa::VecReal32& w, std::int32_t samples)
{
    return MakeVnaWindow(w, samples, VnaState().windowKind);
}

// ---------------------------------------------------------------- set-up

Status cCalibration500::CAL_VNA_OnePort_SetupHardware(std::uint32_t level)
{
    if (level > 1)
        return errorParameter;
    VNAOnePortCalibInfo s {};
    m_constants->GetVNAOnePort()->GetCalibInfo(&s);
    const KVX_API::VNASourceLevelInfo& L = s.sourceLevels[level];
    // The calibration constants count ADC samples, while the record length is given in IQ pairs,
    // hence the half.
    dataManager.SetIQRecordLength(s.samples / 2);
    dataManager.SetIQBandwidth(s.span);
    if (const Status st = dataManager.SetTgEnable(true); st != noError)
        return st;
    if (const Status st = dataManager.SetEnableVnaMode(true); st != noError)
        return st;
    rfControl.SetTGCrossover(true);
    rfControl.SetTGBridgeSelect(3);
    // The select line is driven for board revisions above 5; when no capabilities are reported it
    // is left alone.
    if (const KVX_API::HardwareCapabilities* caps = m_hw.GetHardwareCapabilities();
        caps != nullptr && caps->BoardRevision > 5)
        rfControl.SetTGVNASelect(true);
    m_hw.SetTgOutputLevel(L.SrcPwrLevel);
    vnaSpurAvoidance();
    rfControl.SetBridgeSwitchSelect(true);
    rfControl.SetInputSwitchSelect(false);
    dataManager.SetPreampEnable(L.PA != 0);
    dataManager.SetAutoAttenuationMode(L.AutoRF != 0);
    dataManager.SetRFAttenuator(L.RFAtten);
    dataManager.SetCalibrationInProgress(false);
    dataManager.SetReferenceLevel(L.RxRefLevel);
    m_hw.SetNarrowFilterSelect(true);
    return CAL_VNA_OnePort_SetFrequency(1e9);
}

void cCalibration500::vnaSpurAvoidance()
{
    // Spur avoidance is set for LO type 1; with other types the call does nothing.
    if (rfControl.GetLOType() != 1)
        return;
    // The option works inverted: setting it switches spur avoidance off.
    if (KVX_API::iLO* pll = rfControl.GetPLL())
        pll->SetSpurAvoidance(!KVX_API::LogOption(KVX_API::OPT_VNA_ENABLE_LO1_OFS));
}

Status cCalibration500::CAL_VNA_OnePort_SetFrequency(double freq) { return dataManager.SetCenterFreq(freq); }

Status cCalibration500::CAL_VNA_OnePort_SetMeasurementConfiguration(std::uint32_t configuration)
{
    KVX_LOG(KVX_API::LOG_VNA, "VNA measurement configuration: %s", vnaOnePortConfigName(configuration));
    switch (configuration) {
    case 0:
        // This is the full set-up at level 0, including its tuning to 1 GHz, unlike the other
        // cases, which just move switches.
        CAL_VNA_OnePort_SetupHardware(0);
        return noError;
    case 1:
        rfControl.SetTGCrossover(true);
        rfControl.SetTGBridgeSelect(1);
        return noError;
    case 2:
        rfControl.SetTGCrossover(false);
        rfControl.SetTGBridgeSelect(0);
        return noError;
    // Compared with the reference case, this one changes the bridge selection from 0 to 2 and also
    // sets the bridge enable and the input switch. During a measurement these writes are queued
    // between the two window stamps, so the switch-over happens inside the record.
    case 3:
        rfControl.SetTGCrossover(false);
        rfControl.SetTGBridgeSelect(2);
        rfControl.SetTGBridgeEnable(true);
        rfControl.SetInputSwitchSelect(false);
        return noError;
    default:
        return errorParameter;
    }
}

// The levels are stored in the constants first and the set-up is then repeated, because it is the
// set-up that passes power and reference level on to the hardware. It also leaves the instrument
// at 1 GHz.
Status cCalibration500::CAL_VNA_OnePort_SetSourceLevels(double srcPwrLevel, double rxRefLevel)
{
    m_constants->GetVNAOnePort()->SetSourceLevels(srcPwrLevel, rxRefLevel);
    return CAL_VNA_OnePort_SetupHardware(0);
}

// ---------------------------------------------------------------- one reflection coefficient

Status cCalibration500::CAL_VNA_OnePort_MeasureReflectionCoefficient(double* re, double* im, std::int32_t n,
                                                                     Numa::VecReal32& w)
{
    VnaProcedureState& state = VnaState();
    double fs = 0.0;
    dataManager.GetADCSampleRate(&fs);
    const KVX_API::CenterFreqSettings* tuning = m_hw.GetCurrentFreqSettings();
    const double digitalIF = tuning != nullptr ? tuning->DigitalIFFreq : 0.0;
    double tgFreq = 0.0;
    m_hw.GetTgFreq(&tgFreq);
    KVX_API::TgState tg {};
    if (const KVX_API::TgState* p = m_hw.GetTgState())
        tg = *p;
    // The generator may miss its requested frequency slightly, and the tone in the record moves by
    // the same amount. With a digital IF of 1 MHz and an actual frequency 5 Hz too high, the
    // estimator has to look at 1000005 Hz.
    const double fIF = digitalIF + (tg.ActualFreq - tg.ReqFreq);

    // A change of the generator's path needs time to settle before the first window.
    const std::uint8_t mixing = tg.MixedWithLO1 != 0 ? 1 : 0;
    const auto band = static_cast<std::int32_t>(tg.HighBand);
    std::int32_t extraSettle = 0;
    // The first measurement has no previous path to compare with, so it takes the long settling
    // time in any case.
    if (state.firstMeasurement) {
        extraSettle = kVnaOnePortPathSettleUs;
        state.firstMeasurement = false;
    } else if (state.previousMixing != mixing) {
        // Switching between mixed and unmixed generation changes the path whatever the band.
        extraSettle = kVnaOnePortPathSettleUs;
    } else if (mixing == 0 && state.previousBand != band) {
        // The band is compared for unmixed generation alone; a band change while mixing with LO1
        // adds no waiting time.
        extraSettle = kVnaOnePortPathSettleUs;
    }
    state.previousMixing = mixing;
    state.previousBand = band;

    // Unless bypassed by the option, the sample count may be changed to fit a frequency step
    // derived from the generator's spur offset. From here on n can differ from the caller's value.
    if (!KVX_API::LogOption(KVX_API::OPT_VNA_BYPASS_IBS_AVOIDANCE)) {
        double step = 0.0;
        if (m_hw.AdjustVNAFreqStep(tg.offsetIBS, &step) && step > 0.0 && fs > 0.0) {
            const std::int32_t adjusted = VnaSamplesForStep(fs, step);
            KVX_LOG(KVX_API::LOG_VNA, "IBS: ReqFreq = %.6f MHz, offsetIBS = %.2f Hz, Nsamples = %d (Default: %d)",
                    tg.ReqFreq / 1e6, tg.offsetIBS, static_cast<int>(adjusted), static_cast<int>(n));
            n = adjusted;
            // Window and sample count must agree, or the weighting is skipped further down. As w
            // belongs to the caller, a list run keeps the rebuilt window for following frequencies
            // with the same n.
            if (w.GetSize() != static_cast<std::size_t>(n))
                MakeVnaWindow(w, n);
        }
    }
    // The negated comparison also rejects a NaN sample rate.
    if (n < 1 || !(fs > 0.0))
        return errorParameter;
    // Built once, ahead of the attempts, since n, fIF and fs stay fixed; both windows then use the
    // same estimator.
    std::unique_ptr<Numa::CWPhasorEstimator> estimator;
    try {
        estimator = std::make_unique<Numa::CWPhasorEstimator>(static_cast<std::size_t>(n), fIF, fs);
    } catch (const std::exception&) {
        return errorParameter;
    }

    // Written to a 16-bit register below, so the sum has to stay within 65535 microseconds.
    const std::int32_t settle = state.settleMicroseconds + extraSettle;
    // Length of one window in microseconds plus 10 as a guard: n = 11200 gives 110.
    // VnaRecordSamples repeats this calculation, so a change has to be made in both places.
    const auto duration =
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(std::trunc(n * 1e6 / kVnaOnePortSeqRate + 0.5)) + 10);
    Numa::VecReal32 record;
    std::int64_t extra = 0, refIndex = 0, reflIndex = 0;
    Status status = noError;
    // Each attempt is a complete acquisition. Another one follows when the reflection window ran
    // past the end of the record, this time with a longer record; other failures return at once.
    for (std::int32_t attempt = 1; attempt <= kVnaMaxAttempts; ++attempt) {
        // The closer lives for one attempt, so every return in the body, and the step to the next
        // attempt, closes an open transaction.
        VnaOnePortTransactionCloser transaction(rfControl);
        transaction.open();
        // The reference path is selected before the run, because the first window of the record is
        // measured on it.
        if (const Status st = CAL_VNA_OnePort_SetMeasurementConfiguration(2); st != noError)
            return st;
        const std::int64_t samples = VnaRecordSamples(n, settle, extra);
        if (samples > kVnaOnePortMaxRecord)
            return errorFailed;
        m_vnaLastSamples = samples;
        dataManager.SetIQRecordLength(static_cast<std::uint32_t>(samples / 2));
        // Read before Run, as afterwards the count may already include samples of the new record.
        // The wait below takes it as its starting point.
        const std::uint64_t offeredAtRun = iqConsumer.SamplesOffered();
        if (const Status st = dataManager.Run(0); st != noError)
            return st;
        transaction.open();
        // From here the writes form a timed sequence inside the running record: settle, stamp the
        // reference window, hold, switch the path, stamp the reflection window, hold. Pause values
        // are in microseconds, and the order of the writes is the order of events, so none may be
        // moved.
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, static_cast<std::uint16_t>(settle));
        rfControl.WriteScratchPadU16(kVnaOnePortStampReg, 0);
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, 0);
        rfControl.WriteScratchPadU16(kVnaOnePortStampReg, 1);
        // Keeps the reference path connected until the whole reference window has been recorded;
        // switching sooner would mix both paths in one window.
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, duration);
        CAL_VNA_OnePort_SetMeasurementConfiguration(3);
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, 0);
        // Gives the bridge 20 us after the switch-over before the reflection window is stamped.
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, 20);
        rfControl.WriteScratchPadU16(kVnaOnePortStampReg, 2);
        rfControl.WriteScratchPadU16(kVnaOnePortPauseReg, duration);
        rfControl.WriteScratchPadU16(kVnaOnePortStampReg, 3);
        // Must come before the timestamps are read: while the transaction is open the writes that
        // produce them are held back.
        transaction.close();

        std::vector<std::uint64_t> stamps;
        if (const Status st = usbControl.ReadInlineTimestamps(stamps); st != noError)
            return st;
        bool ready = false;
        if (const Status st = KVX_API::calkit::WaitForRecord(dataManager, iqConsumer, kVnaOnePortWaitMs, offeredAtRun, &ready);
            st != noError) {
            KVX_LOG(KVX_API::LOG_ERROR, "failed VNA acq");
            return st;
        }
        // A wait can end without an error and still have no record, so the flag is checked
        // separately from the status.
        if (!ready) {
            KVX_LOG(KVX_API::LOG_ERROR, "failed VNA acq - data not ready");
            return errorDataNotReady;
        }
        dataManager.Stop();
        std::uint64_t t0 = 0;
        if (const Status st = iqConsumer.GetADCData(record, static_cast<int>(samples), kVnaOnePortScale, &t0);
            st != noError)
            return st;
        // Entries 1 and 2 mark the starts of the reference and reflection windows, so at least
        // three stamps are needed.
        if (stamps.size() < 3)
            return errorFailed;
        const std::uint64_t refr = stamps[1], refl = stamps[2];
        // Only stamps in order, inside what a record can hold, become sample indices.
        if (t0 > refr || refr > refl || refl - t0 > static_cast<std::uint64_t>(kVnaOnePortMaxRecord)) {
            KVX_LOG(KVX_API::LOG_ERROR, "Improper time placement, VNA acq timestamp: %lld, REFR: %lld, REFL: %lld",
                    static_cast<long long>(t0), static_cast<long long>(refr), static_cast<long long>(refl));
            return errorFailed;
        }
        // Stamps and t0 count in samples, so the difference is directly an index into the record.
        refIndex = static_cast<std::int64_t>(refr - t0);
        reflIndex = static_cast<std::int64_t>(refl - t0);
        // Index one past the last sample of the reflection window, which is the later of the two.
        const std::int64_t finalIndex = reflIndex + n;
        const auto have = static_cast<std::int64_t>(record.GetSize());
        // The window has to end inside both the requested length and the samples actually
        // delivered.
        if (finalIndex < samples && finalIndex <= have) {
            KVX_API::IQHeader info {};
            status = iqConsumer.GetAcqInfo(&info);
            // Overrange is checked for the accepted record and ends the loop without a retry,
            // since a longer record would not lower the level.
            if (status == noError && (info.statusWord & KVX_API::kIQStatusAdcOverrange) != 0)
                status = errorADCOverrange;
            break;
        }
        // For 387520 samples, a reflection index of 380000 and n = 11200, finalIndex is 391200 and
        // 3681 samples are missing. The added one comes from the strict comparison above.
        const std::int64_t needed = finalIndex - samples + 1;
        if (attempt == kVnaMaxAttempts) {
            KVX_LOG(KVX_API::LOG_ERROR,
                    "CAL_VNA_OnePort_MeasureReflectionCoefficient(nsamp=%d), finalIndex=%d, TOO FEW SAMPLES, needed %d "
                    "more samples -- MAX ATTEMPTED reached (%d)",
                    static_cast<int>(samples), static_cast<int>(finalIndex), static_cast<int>(needed),
                    static_cast<int>(kVnaMaxAttempts));
            return errorFailed;
        }
        // If the request was long enough but fewer samples arrived, needed can be zero or
        // negative; the lower bound of 1 keeps the next request from shrinking below the margin.
        extra = std::max<std::int64_t>(needed, 1) + kVnaOnePortRetryMargin;
    }
    if (status != noError)
        return status;

    const bool windowed = state.windowKind != 0 && w.GetSize() == static_cast<std::size_t>(n);
    // Cuts n samples starting at the given index, weights them if a matching window exists and
    // estimates the tone's phasor relative to the first of them.
    auto phasor = [&](std::int64_t from) {
        Numa::VecReal32 part(record.GetPtr() + from, static_cast<std::size_t>(n));
        if (windowed)
            for (std::size_t i = 0; i < part.GetSize(); ++i)
                part[i] *= w[i];
        return estimator->EstimatePhasor(part);
    };
    const Numa::Cplx64 reference = phasor(refIndex);
    const Numa::Cplx64 reflection = phasor(reflIndex);
    // The reflection window starts later, and meanwhile the IF tone has turned on by fIF / fs of a
    // cycle per sample. This is the opposite angle: with fIF / fs = 0.25 and 3 samples between the
    // starts it is -270 degrees.
    const double turn = -2.0 * std::numbers::pi * (fIF / fs) * static_cast<double>(reflIndex - refIndex);
    // Level and phase of the generator are common to both windows and drop out of the ratio.
    const Numa::Cplx64 rc = ComplexDivide(reflection, reference) * std::polar(1.0, turn);
    if (re != nullptr)
        *re = rc.real();
    if (im != nullptr)
        *im = rc.imag();
    return noError;
}

Status cCalibration500::CAL_VNA_OnePort_MeasureReflection(double* re, double* im)
{
    // Written to the shared state, so this settling time also applies to later list measurements
    // until it is changed or reset.
    VnaState().settleMicroseconds = kVnaOnePortMeasureSettleUs;
    VNAOnePortCalibInfo s {};
    m_constants->GetVNAOnePort()->GetCalibInfo(&s);
    // Passed in empty: the samples stay unweighted unless the step adjustment builds a window.
    Numa::VecReal32 window;
    return CAL_VNA_OnePort_MeasureReflectionCoefficient(re, im, static_cast<std::int32_t>(s.samples), window);
}

// ---------------------------------------------------------------- lists

Status cCalibration500::CAL_VNA_OnePort_MeasureFrequencyList(std::uint32_t count, const double* freqs, double* re,
                                                             double* im, double* temperature)
{
    // Null arrays are accepted for an empty list, which then succeeds without measuring.
    if (count > 0 && (freqs == nullptr || re == nullptr || im == nullptr || temperature == nullptr))
        return errorParameter;
    const std::int32_t n = VnaState().sampleCount;
    Numa::VecReal32 window;
    // One window serves the whole list, so its coefficients are not computed again for each
    // frequency.
    MakeVnaWindow(window, n);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const Status st = CAL_VNA_OnePort_SetFrequency(freqs[i]); st != noError)
            return st;
        // The first failure, an ADC overrange included, ends the list; results of earlier
        // frequencies remain in the arrays.
        if (const Status st = CAL_VNA_OnePort_MeasureReflectionCoefficient(&re[i], &im[i], n, window); st != noError)
            return st;
        temperature[i] = dataManager.GetDeviceTemperature();
    }
    return noError;
}

Status cCalibration500::CAL_VNA_OnePort_MeasureFrequencyListSwept(std::uint32_t count, const double* freqs, double* re,
                                                                  double* im, double* temperature)
{
    if (count > 0 && (freqs == nullptr || re == nullptr || im == nullptr || temperature == nullptr))
        return errorParameter;
    const VnaProcedureState& state = VnaState();
    Numa::VecReal64 list(freqs, count);
    // Hands over the whole list at once with the shared sample count, settling time and window
    // kind, whereas the plain list tunes and measures point by point.
    Status status = dataManager.SetVNAAcquisitionConfigs(list, static_cast<std::uint32_t>(state.sampleCount),
                                                         static_cast<std::uint16_t>(state.settleMicroseconds),
                                                         static_cast<std::uint32_t>(state.windowKind));
    for (std::uint32_t i = 0; status == noError && i < count; ++i) {
        std::uint16_t bits = 0;
        double f = 0.0, tgf = 0.0;
        std::complex<double> value;
        status = dataManager.GetVNAResult(&bits, &f, &tgf, &value);
        if (status != noError)
            break;
        // Results are filed in order of arrival, so they have to come in the order of the list.
        re[i] = value.real();
        im[i] = value.imag();
        temperature[i] = dataManager.GetDeviceTemperature();
    }
    // Reached after success and failure alike, because the loop breaks instead of returning; no
    // pending acquisitions are left for the next user.
    dataManager.ResetVNAAcquisitions();
    return status;
}

// ---------------------------------------------------------------- standards and devices

Status cCalibration500::CAL_VNA_OnePort_MeasureStandard(std::uint32_t level, std::uint32_t standard,
                                                        std::uint32_t count, const double* freqs)
{
    if (level > 1 || standard > 2)
        return errorParameter;
    // Unlike the swept variant, this one does not run the set-up, so the caller must already have
    // set the hardware for this level. The level here just decides where the data is stored.
    vnaSpurAvoidance();
    std::vector<double> re(count), im(count), temp(count);
    if (const Status st = CAL_VNA_OnePort_MeasureFrequencyList(count, freqs, re.data(), im.data(), temp.data());
        st != noError)
        return st;
    // Reached after a complete list, so an aborted run does not replace stored data of this
    // standard.
    return CAL_VNA_OnePort_SetStandardData(level, standard, count, re.data(), im.data(), temp.data());
}

Status cCalibration500::CAL_VNA_OnePort_MeasureStandardSwept(std::uint32_t level, std::uint32_t standard)
{
    if (level > 1 || standard > 2)
        return errorParameter;
    if (const Status st = CAL_VNA_OnePort_SetupHardware(level); st != noError)
        return st;
    std::uint32_t count = 0;
    double* list = nullptr;
    if (const Status st = CAL_VNA_OnePort_GetFrequencies(&count, &list); st != noError)
        return st;
    // The list is copied so that the measurement does not depend on the storage behind the
    // returned pointer.
    const std::vector<double> freqs(list, list + count);
    std::vector<double> re(count), im(count), temp(count);
    if (const Status st =
            CAL_VNA_OnePort_MeasureFrequencyListSwept(count, freqs.data(), re.data(), im.data(), temp.data());
        st != noError)
        return st;
    return CAL_VNA_OnePort_SetStandardData(level, standard, count, re.data(), im.data(), temp.data());
}

Status cCalibration500::CAL_VNA_OnePort_MeasureDUT(std::uint32_t level, std::uint32_t count, const double* freqs,
                                                   bool useCalibration, bool otherFrequencies, bool modelStandards)
{
    if (level > 1 || (count > 0 && freqs == nullptr))
        return errorParameter;
    vnaSpurAvoidance();
    Numa::VecReal64 calFreqs;
    Numa::MatReal64 calRe, calIm, calTemp;
    // Calibration data is fetched ahead of the measurement, so that a failure to get it shows
    // before time is spent on the device.
    if (useCalibration)
        if (const Status st = GetVnaFactoryCalData(level, calFreqs, calRe, calIm, calTemp); st != noError)
            return st;
    Numa::VecReal64 f(freqs, count), re(count), im(count), temp(count);
    if (const Status st = CAL_VNA_OnePort_MeasureFrequencyList(count, freqs, re.GetPtr(), im.GetPtr(), temp.GetPtr());
        st != noError)
        return st;
    // A failed write of the raw file does not stop the correction; its status is kept and returned
    // at the end.
    Status status = WriteReflectionFile(kVnaOnePortDUTRaw, f, re, im, temp);

    Numa::VecCplx64 rc(count);
    for (std::uint32_t i = 0; i < count; ++i)
        rc[i] = {re[i], im[i]};
    if (useCalibration) {
        double kit[VNAOnePortCalibConstant::kCalKitValues] {};
        m_constants->GetVNAOnePort()->GetCalKitParameters(kit);
        // Kits written with the short's offset Z0 and loss exchanged are read the right way.
        if (kit[1] < 49.99999 || kit[1] > 50.00001)
            std::swap(kit[1], kit[2]);
        Numa::VNACoaxCalKitCorrection::VNACoaxCalKitInfo info;
        // The order of these pointers is the order of the stored kit values, with the short's Z0
        // at 1 and its loss at 2. There are fourteen entries, and kCalKitValues must not exceed
        // that.
        double* fields[] = {&info.shortOffsetDelay, &info.shortOffsetZ0,  &info.shortOffsetLoss, &info.shortL0,
                            &info.shortL1,          &info.shortL2,        &info.shortL3,         &info.openOffsetDelay,
                            &info.openOffsetZ0,     &info.openOffsetLoss, &info.openC0,          &info.openC1,
                            &info.openC2,           &info.openC3};
        for (int k = 0; k < VNAOnePortCalibConstant::kCalKitValues; ++k)
            *fields[k] = kit[k];
        try {
            const Numa::VNACoaxCalKitCorrection model(info);
            Numa::VecCplx64 openModel, shortModel;
            // The models are evaluated at the calibration frequencies, where the standards were
            // measured, not at those of the device.
            model.ComputeOpenReflectionCoefficient(openModel, calFreqs);
            model.ComputeShortReflectionCoefficient(shortModel, calFreqs);
            Numa::MatReal64 bands;
            m_hw.GetVNAFreqBandRangeDefault(&bands);
            Numa::VnaOnePortCorrection correction;
            // With modelStandards the computed open and short responses go into the correction;
            // otherwise it is set up from the measured data and the bands alone.
            if (modelStandards)
                correction.Init(calFreqs, calRe, calIm, bands, openModel, shortModel);
            else
                correction.Init(calFreqs, calRe, calIm, bands);
            // The measurement frequencies have to be known before ApplyCorrection works on values
            // taken at them.
            correction.SetMeasurementFrequencies(f);
            Numa::VecCplx64 corrected;
            correction.ApplyCorrection(corrected, rc, otherFrequencies);
            rc = corrected;
        } catch (const std::exception& e) {
            KVX_LOG(KVX_API::LOG_ERROR, "VNA DUT correction failed: %s", e.what());
            return errorCalConfigInvalid;
        }
        Numa::VecReal64 cre(count), cim(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            cre[i] = rc[i].real();
            cim[i] = rc[i].imag();
        }
        WriteReflectionFile(kVnaOnePortDUTCorrected, f, cre, cim, temp);
    }
    // Plots the corrected values when calibration was used, otherwise the raw ones, as both are
    // held in rc by now.
    vnaOnePortPlot(f, "rc", &rc, nullptr,
                   {"figure(4)", "subplot(211), plot(freqHz/1e6, 20*log10(abs(rc))); hold on; grid on;",
                    "xlabel('Freq (MHz)'); ylabel('Mag (dB)');", "title('DUT, RC Response: Magnitude');",
                    "subplot(212), plot(freqHz/1e6, angle(rc)*180/pi); hold on; grid on;",
                    "xlabel('Freq (MHz)'); ylabel('Phase (Deg)');", "title('DUT, RC Response: Phase');"});
    return status;
}

// ---------------------------------------------------------------- ADC power estimates

Status cCalibration500::CAL_VNA_OnePort_EstimateAmplitudes(std::uint32_t configuration, std::uint32_t count,
                                                           const double* freqs)
{
    // Indexed directly by configuration; entry 0 is a filler, since configuration 0 is rejected.
    static constexpr const char* kFiles[] = {"", "c:\\temp\\_nightjar\\nj_estAmpCrossover.csv",
                                             "c:\\temp\\_nightjar\\nj_estAmpReference.csv",
                                             "c:\\temp\\_nightjar\\nj_estAmpReflection.csv"};
    static constexpr const char* kNames[] = {"", "Crossover", "Reference", "Reflection"};
    if (configuration < 1 || configuration > 3 || (count > 0 && freqs == nullptr))
        return errorParameter;
    CAL_VNA_OnePort_SetMeasurementConfiguration(configuration);
    // A fixed length in IQ pairs, which corresponds to 112000 ADC samples.
    dataManager.SetIQRecordLength(56000);
    Numa::VecReal64 f(freqs, count), power(count);
    Numa::VecReal32 samples;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const Status st = CAL_VNA_OnePort_SetFrequency(freqs[i]); st != noError)
            return st;
        std::uint64_t t0 = 0;
        const Status st = CalGP_AcquireADcDataTimestamped(samples, &t0);
        // Overrange is no reason to stop here, unlike in the reflection lists: the frequency gets
        // the marker value and the sweep goes on.
        if (st == errorADCOverrange) {
            KVX_LOG(KVX_API::LOG_VNA, "Error: KVX_API::errorADCOverrange, Path: %s, Freq %1.3f MHz",
                    vnaOnePortConfigName(configuration), freqs[i] / 1e6);
            power[i] = kVnaOnePortOverrangedBm;
            continue;
        }
        if (st != noError)
            return st;
        double p = 0.0;
        iqConsumer.GetPowerdBm(&p, samples);
        // The normalization is a gain in dB, so it is added to the power.
        power[i] = p + m_constants->GetPathGainNormalization();
    }
    // The text is built after the last frequency, so a sweep that fails leaves an existing file
    // untouched.
    std::string text;
    for (std::uint32_t i = 0; i < count; ++i) {
        VnaAppendNumber(text, f[i], false, 16);
        text += ',';
        VnaAppendNumber(text, power[i], false, 16);
        text += '\n';
    }
    if (const Status st = VnaWriteText(kFiles[configuration], text); st != noError)
        return st;
    const std::string name = kNames[configuration];
    vnaOnePortPlot(f, "adcPwr", nullptr, &power,
                   {"figure", "plot(211), plot(freqHz/1e6, adcPwr); hold on; grid on;",
                    "xlabel('Freq (MHz)'); ylabel('dBxxx');", "title('" + name + ", ADC Power');"});
    return noError;
}

}  // namespace KVX500_API
