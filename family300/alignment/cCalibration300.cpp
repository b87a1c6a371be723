/*
 * Runs calibration for the 300 family on top of the shared core. The controller publishes itself
 * and its constant container on construction; after connect it loads the constants and turns their
 * tables into four channel corrections and two IF normalisations. Before an acquisition,
 * PrepareChannelCorrection picks the correction that fits the current tuning and hands it that
 * tuning. Measurements set up the front end, take a record through AcquireCalRecord and evaluate
 * it, sharing m_record and m_recordLength, so two of them must not overlap. Alignment uses the
 * same path with the internal normalisation source switched on, feeds the results to the IF
 * normalisations, then puts the user's tuning back.
 */
#include "family300/alignment/cCalibration300.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/iq_consumer_interface.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "family300/alignment/CalibrationSelfTest300.hpp"
#include "family300/hw/cHW300.hpp"
#include "numa/Spectrum.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"
#include "numa/Window.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

constexpr int kRecordWaitMs = 1000;
constexpr std::uint32_t kTriggerFreeRun = 0;
constexpr double kTriggerPositionPercent = 50.0;
// The limit is inclusive: an RF-path tuning at exactly 30 MHz still gets the narrow window in
// MeasureIFPower.
constexpr double kDigitalIFWindowMaxCF = 30e6;
constexpr std::uint32_t kRefOscMonitorChannel = 6;
constexpr double kRefOscTolerance = 0.001;  // volts
constexpr double kRefOscCoarse = 0.04;  // volts: beyond this the search steps by 10 codes
constexpr int kRefOscPasses = 100;
constexpr int kRefOscTargetReadings = 10;
constexpr std::int32_t kRefOscDACMaxDefault = 1023;
// AlignIFResponse passes these two centre frequencies to ResetCachedValues before the user's own.
constexpr double kResetCF1 = 10e6;
constexpr double kResetCF2 = 112e6;

// The pointer does not own the controller. The constructor overwrites it, so with several
// connections the newest controller is the one found here.
std::atomic<KVX300_API::cCalibration300*> g_current {nullptr};

// Restores the core's calibration-in-progress flag on every path out.
class CalibrationFlag {
public:
    // The previous value is remembered rather than assumed false, so guards can nest:
    // MeasureIFResponse holds one while AcquireCalRecord makes another, and the inner one puts
    // back true, not false.
    explicit CalibrationFlag(DataManagerBase& dm) : dm_(dm), was_(dm.IsCalibrationInProgress())
    {
        dm_.SetCalibrationInProgress(true);
    }
    ~CalibrationFlag() { dm_.SetCalibrationInProgress(was_); }
    CalibrationFlag(const CalibrationFlag&) = delete;
    CalibrationFlag& operator=(const CalibrationFlag&) = delete;

private:
    DataManagerBase& dm_;
    bool was_;
};

}  // namespace

cCalibration300::cCalibration300(FamilyContext300& context, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 cHW& hw, cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer),
      m_context(context),
      m_hw(hw),
      m_constants(context, dataManager, &usbControl),
      m_meter(dataManager, iqConsumer)
{
    // From here on others hold raw pointers to this object and to m_constants; the destructor has
    // to withdraw each of them.
    m_context.calibration = this;
    m_context.constants = &m_constants;
    m_hw.SetCalibrationConstants(&m_constants);
    for (auto& c : m_corrections)
        c = std::make_unique<ChannelCorrection>();
    m_stored = std::make_unique<ChannelCorrection>();
    g_current.store(this);
}

cCalibration300::~cCalibration300()
{
    // Only this controller's own publication is withdrawn: a newer one may have replaced it.
    cCalibration300* self = this;
    // A failed exchange writes the newer controller's pointer into its first argument, which is
    // why a local copy of this is passed.
    g_current.compare_exchange_strong(self, nullptr);
    // The hardware object may outlive this one; it must not keep our container.
    m_hw.SetCalibrationConstants(nullptr);
    // The context follows the same rule as g_current: if another controller has entered itself
    // since, both of its pointers are left alone.
    if (m_context.calibration == this) {
        m_context.calibration = nullptr;
        m_context.constants = nullptr;
    }
}

cCalibration300* cCalibration300::Current() { return g_current.load(); }

void cCalibration300::InitializeAfterConnect()
{
    // What is missing stays nominal and shows in the status report.
    (void)m_constants.LoadAll(false);
    if (const Status st = BuildCorrectionsFromConstants(); st != noError)
        KVX_LOG(LOG_ERROR, "cCalibration300: LF path gain rows not read (%d), LF corrections left empty", st);
}

CalibrationBaseConstants* cCalibration300::GetCalibrationConstants() { return &m_constants; }

void cCalibration300::InvalidateChannelCorrections()
{
    for (auto& c : m_corrections)
        c->MarkExternalCorrectionChanged();
}

void cCalibration300::SetExternalGain(double dB)
{
    // The value is kept for GetExternalGain as well as passed on to the four corrections chosen by
    // tuning.
    m_externalGain = dB;
    for (auto& c : m_corrections)
        c->SetExternalGain(dB);
}

}  // namespace KVX300_API

namespace KVX300_API {

using namespace KVX_API;

// ---- interface slots --------------------------------------------------------------------------

Status cCalibration300::CalGP_GetAdcPeakPower(float* dBm) { return MeasureIFPower(dBm); }

Status cCalibration300::CalGP_GetAdcPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest)
{
    return MeasureADCPowerAndRange(dBm, largest, smallest);
}

Status cCalibration300::CalGP_GetAdcPower(float* dBm) { return MeasureADCPower(dBm); }

Status cCalibration300::CalGP_SetAdcSampleCount(std::uint32_t samples)
{
    // The test has to come before the cast: 2147483648 samples, for example, would otherwise reach
    // SetCalRecordLength as a negative number.
    if (samples > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return errorParameter;
    return SetCalRecordLength(static_cast<std::int32_t>(samples));
}

Status cCalibration300::CalGP_SetPathSelectMode(std::uint32_t mode)
{
    // Mode 0 passes this test but is turned down by SetCalPathSelect with the same errorParameter,
    // so the modes that reach the hardware are 1 to 3.
    if (mode > 3)
        return errorParameter;
    return SetCalPathSelect(static_cast<std::int32_t>(mode));
}

Status cCalibration300::GetCalWarmup(bool* on)
{
    // The family has no warm-up sweep: it is always off.
    if (on == nullptr)
        return errorParameter;
    *on = false;
    return noError;
}

Status cCalibration300::SetCalWarmup(bool) { return noError; }

Status cCalibration300::GetAlignmentTempRiseLimit(double* celsius)
{
    if (celsius == nullptr)
        return errorParameter;
    *celsius = kAlignmentTempLimit;
    return noError;
}

Status cCalibration300::GetAlignmentTempFallLimit(double* celsius)
{
    if (celsius == nullptr)
        return errorParameter;
    *celsius = kAlignmentTempLimit;
    return noError;
}

Status cCalibration300::GetMinutesForFirstAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForFirstAlignment;
    return noError;
}

Status cCalibration300::GetMinutesForOtherAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForOtherAlignment;
    return noError;
}

// ---- measurement primitives -------------------------------------------------------------------

Status cCalibration300::AcquireCalRecord(Numa::VecReal32& record)
{
    // The run must not plan the reference level over the calibration point just set up.
    CalibrationFlag flag(dataManager);
    return m_meter.Acquire(record, m_recordLength, kRecordWaitMs);
}

Status cCalibration300::MeasureIFPower(float* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    if (const Status st = AcquireCalRecord(m_record); st != noError)
        return st;
    // Start and width of the search window as fractions of the band. The default covers 0.01 to
    // 0.99, leaving out both edges, and also applies when there are no current frequency settings.
    double start = 0.01, count = 0.98;
    if (const CenterFreqSettings* t = m_hw.GetCurrentFreqSettings()) {
        // The LF path is tested first because its tunings can also lie at or below 30 MHz; they
        // need the LF window from 0 to 0.9, not the narrow one from 0.49 to 0.51.
        if (t->LFPath) {
            start = 0.0;
            count = 0.9;
        } else if (t->CenterFreq <= kDigitalIFWindowMaxCF) {
            // Below 30 MHz the band also holds the input's own image: look about the
            // 28 MHz digital IF only.
            start = 0.49;
            count = 0.02;
        }
    }
    *dBm = static_cast<float>(m_meter.TonePower(m_record, start, count));
    KVX_LOG(LOG_CAL_DETAIL, "MeasureIFPower window %1.2f+%1.2f: %1.3f dBm", start, count, static_cast<double>(*dBm));
    return noError;
}

Status cCalibration300::MeasureADCPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest)
{
    if (dBm == nullptr)
        return errorParameter;
    if (const Status st = AcquireCalRecord(m_record); st != noError)
        return st;
    double p = 0.0;
    if (const Status st = m_meter.RecordPower(m_record, &p); st != noError)
        return st;
    *dBm = static_cast<float>(p);
    // Either extreme may be null: MeasureADCPower comes through here with both pointers null.
    calkit::AdcMeter::RecordRange(m_record, largest, smallest);
    return noError;
}

Status cCalibration300::SetCalRecordLength(std::int32_t samples)
{
    std::int32_t length = 0;
    // The length is worked out in a local, so a refused request leaves the previous record length
    // in force.
    if (const Status st = calkit::AdcMeter::RecordLength(samples, &length); st != noError)
        return st;
    m_recordLength = length;
    // For example, 5000 samples are rounded up to 8192 and the core is given 4096. m_recordLength
    // already holds the new value when the core's status comes back, so a failure here does not
    // undo it.
    return dataManager.SetIQRecordLength(static_cast<std::uint32_t>(m_recordLength / 2));
}

Status cCalibration300::SetCalPathSelect(std::int32_t mode)
{
    if (mode < 1 || mode > 3)
        return errorParameter;
    m_hw.SetPathSelectMode(static_cast<std::uint32_t>(mode));
    return noError;
}

Status cCalibration300::SetupHwForCalibration(double bandwidth, std::int32_t recordLength, bool inputAtten, bool preamp,
                                              bool meAmp, double rfAtten, double ifVga, double lfVga)
{
    // The two steps that can fail come first; on an error the gain stages and the trigger are
    // still as they were.
    if (const Status st = dataManager.SetIQBandwidth(bandwidth); st != noError)
        return st;
    if (const Status st = SetCalRecordLength(recordLength); st != noError)
        return st;
    {
        // The braces end the transaction before the trigger is set, so that it groups the gain
        // stages alone. An attenuator or gain chip that the board does not offer is skipped
        // without an error.
        ScopedTransaction burst(rfControl);
        rfControl.Set20dBAttenEnable(inputAtten);
        rfControl.SetPreampSelect(preamp);
        rfControl.SetMEAmpSelect(meAmp);
        if (iAttenuator* att = rfControl.GetRFAttenuator())
            att->SetAttenuation(rfAtten);
        if (iGain* g = rfControl.GetIFGain())
            g->SetGain(ifVga);
        if (iGain* g = rfControl.GetLFGain())
            g->SetGain(lfVga);
    }
    dataManager.SetTriggerMode(kTriggerFreeRun);
    dataManager.SetTriggerPositionPercent(kTriggerPositionPercent);
    return noError;
}

// ---- reference oscillator -----------------------------------------------------------------------

Status cCalibration300::TuneRefOscToExternal(std::int32_t startCode, std::int32_t* dac)
{
    if (dac == nullptr)
        return errorParameter;
    iVoltSense* monitor = rfControl.GetVoltageMonitor();
    iDAC* dacChip = rfControl.GetRefOscDAC();
    // Both chips are checked before the external reference is touched, so an unsupported board
    // leaves with its reference setting unchanged.
    if (monitor == nullptr || dacChip == nullptr)
        return errorNotSupported;
    std::int32_t limit = kRefOscDACMaxDefault;
    // A reported maximum of 0 counts as unknown and keeps the default of 1023. The cap at
    // 0x7FFFFFFF keeps the cast from turning a large unsigned value negative, which would break
    // the clamp's bounds.
    if (const HardwareCapabilities* caps = m_hw.GetHardwareCapabilities(); caps != nullptr && caps->RefOscDACMax > 0)
        limit = static_cast<std::int32_t>(std::min<std::uint32_t>(caps->RefOscDACMax, 0x7FFFFFFF));
    // The DAC wraps codes outside its range: nothing outside 0..limit may reach it.
    const auto write = [&](std::int32_t code) {
        dacChip->SetDAC(static_cast<std::uint32_t>(std::clamp(code, 0, limit)));
    };
    const auto read = [&] { return monitor->ReadVoltage(kRefOscMonitorChannel); };

    // The tuning voltage the external reference locks the oscillator to.
    if (const Status st = dataManager.SetExternalRefEnable(true); st != noError) {
        // The reference is switched off even though enabling it failed. The caller gets the
        // enabling error; the status of this call is dropped.
        dataManager.SetExternalRefEnable(false);
        return st;
    }
    double target = 0.0, previous = 0.0;
    // Reads until two successive values differ by less than 1 mV. Readings of 1.2000, 1.2300 and
    // 1.2305 V stop at the third, since 0.0005 is below 0.001, and 1.2305 V becomes the target. If
    // the voltage is still moving after ten readings, the last one is used.
    for (int i = 0; i < kRefOscTargetReadings; ++i) {
        rfControl.SynchronizedSleep(1000);
        target = read();
        if (std::fabs(target - previous) < kRefOscTolerance)
            break;
        previous = target;
    }
    // The search has to run with the external reference off, so that the monitor shows the voltage
    // the DAC code produces and not the one the lock imposes.
    if (const Status st = dataManager.SetExternalRefEnable(false); st != noError)
        return st;
    KVX_LOG(LOG_REFOSC, "Reference oscillator target %1.4f V, start code %d", target, startCode);

    std::int32_t code = std::clamp(startCode, 0, limit);
    write(code);
    rfControl.SynchronizedSleep(5000);
    // Holds the last code the search has tried. The variable code may step to -1 or limit + 1 and
    // end the loop, and such a value must not be reported.
    std::int32_t last = code;
    bool settledOnce = false;
    // Each pass tries one code, and the confirming measurement uses up a pass too. Stepping
    // outside 0..limit ends the loop, which leads to the failure exit below.
    for (int pass = 0; pass < kRefOscPasses && code >= 0 && code <= limit; ++pass) {
        last = code;
        write(code);
        rfControl.SynchronizedSleep(1000);
        const double diff = read() - target;
        KVX_LOG(LOG_REFOSC, "Reference oscillator code %d: %+1.4f V", code, diff);
        if (std::fabs(diff) >= kRefOscTolerance) {
            // The two readings within tolerance must follow each other directly; one outside
            // starts the confirmation over.
            settledOnce = false;
            const std::int32_t step = std::fabs(diff) > kRefOscCoarse ? 10 : 1;
            // The search relies on the voltage rising with the code. Starting at 512, a difference
            // of +0.06 V is beyond the coarse limit and gives 502; a difference of -0.01 V there
            // gives 503.
            code = diff > 0.0 ? code - step : code + step;
            continue;
        }
        if (!settledOnce) {
            // Once within tolerance: give it longer and measure again.
            settledOnce = true;
            rfControl.SynchronizedSleep(2000);
            continue;
        }
        // Settled twice: the neighbours inside the range compete with the code.
        const double here = std::fabs(diff);
        // Infinity stands for a neighbour outside the range, so at code 0 or at the limit the
        // missing side can never win the comparison.
        double below = std::numeric_limits<double>::infinity();
        double above = std::numeric_limits<double>::infinity();
        if (code - 1 >= 0) {
            write(code - 1);
            rfControl.SynchronizedSleep(2000);
            below = std::fabs(read() - target);
        }
        if (code + 1 <= limit) {
            write(code + 1);
            rfControl.SynchronizedSleep(2000);
            above = std::fabs(read() - target);
        }
        std::int32_t best = code;
        // The strict comparisons keep the settled code on a tie. When both neighbours are better,
        // the lower one wins only if it is closer still: with 0.0008 V here, 0.0005 V above and
        // 0.0003 V below, the result is code - 1.
        if (above < here)
            best = code + 1;
        if (below < here && below < above)
            best = code - 1;
        *dac = best;
        // The DAC still holds the neighbour tried last, so the chosen code has to be written again
        // even when it is the settled one.
        write(best);
        KVX_LOG(LOG_REFOSC, "Reference oscillator tuned to code %d", best);
        return noError;
    }
    *dac = last;
    // Leaves the DAC on the code that is reported, although the search failed.
    write(last);
    KVX_LOG(LOG_REFOSC, "Reference oscillator search did not settle, last code %d", last);
    return errorFailed;
}

// ---- IF channel response --------------------------------------------------------------------------

void cCalibration300::AverageBlockSpectra(const Numa::VecReal32& record, const IFResponseSetup& setup,
                                          std::vector<double>& valuesDb)
{
    const auto n = static_cast<std::size_t>(setup.transformLength);
    const auto blockLength = static_cast<std::size_t>(setup.blockLength);
    const auto blocks = static_cast<std::size_t>(setup.blockCount);
    // The last test keeps the highest bin inside the centred spectrum. With the default setup n /
    // 2 is 560 and bin 530 lands at index 1090, below the length of 1121.
    if (n < 2 || blockLength < 1 || blocks < 1 || setup.firstBin < 0 || setup.lastBin < setup.firstBin ||
        n / 2 + static_cast<std::size_t>(setup.lastBin) >= n)
        throw std::invalid_argument("IF response: bins outside the transform");
    // Dividing the record size avoids a product of block length and count that could overflow. A
    // record may be longer than its blocks, as its length is rounded up to a power of two; the
    // remainder is not used.
    if (record.GetSize() / blockLength < blocks)
        throw std::invalid_argument("IF response: record shorter than its blocks");
    // Hann window: the normalisation comb falls close to, not on, the transform's bins.
    Numa::Spectrum spectrum(n, Numa::WINDOW_HANN);
    spectrum.SetUnit(Numa::SPECTRUM_UNIT_AMPLITUDE);
    const std::size_t kept = static_cast<std::size_t>(setup.lastBin - setup.firstBin) + 1;
    // Bin numbers count from 0 Hz, which the centred spectrum holds at n / 2.
    const std::size_t offset = n / 2 + static_cast<std::size_t>(setup.firstBin);
    std::vector<double> sum(kept, 0.0);
    Numa::VecReal32 block(blockLength), magnitude;
    for (std::size_t b = 0; b < blocks; ++b) {
        // The blocks lie end to end without overlap, starting at the first sample.
        std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(b * blockLength), blockLength, block.begin());
        spectrum.Apply(magnitude, block);
        for (std::size_t k = 0; k < kept; ++k)
            sum[k] += magnitude[offset + k];
    }
    // The magnitudes are averaged as linear values and converted to dB afterwards; averaging dB
    // values would give a different, lower result wherever the blocks differ.
    valuesDb.resize(kept);
    for (std::size_t k = 0; k < kept; ++k)
        valuesDb[k] = Numa::UnitConversion::VoltageRatio2dB(sum[k] / static_cast<double>(blocks));
}

Status cCalibration300::MeasureIFResponse(double f, const IFResponseSetup& setup, IFResponse* out)
{
    // pointCount may not exceed the number of kept bins, so the resize at the end can only shorten
    // the values and never pads them with zeros.
    if (out == nullptr || setup.transformLength < 2 || setup.pointCount < 1 ||
        setup.pointCount > setup.lastBin - setup.firstBin + 1)
        return errorParameter;
    // Held from the setup to the record, so the core also sees calibration in progress while the
    // gains and the centre frequency are being set.
    CalibrationFlag flag(dataManager);
    // The product is formed in 64 bits because two 32-bit factors can overflow. The bound of 2^30
    // leaves room for rounding up to a power of two within an int32. The default setup asks for
    // 1121 * 20000 = 22420000 samples, which becomes a record of 33554432.
    const std::int64_t samples = static_cast<std::int64_t>(setup.blockLength) * setup.blockCount;
    if (samples > (1 << 30))
        return errorParameter;
    if (const Status st = SetupHwForCalibration(setup.bandwidth, static_cast<std::int32_t>(samples), setup.inputAtten,
                                                setup.preamp, setup.meAmp, setup.rfAtten, setup.ifVga, 0.0);
        st != noError)
        return st;
    if (const Status st = dataManager.SetCenterFreqInternal(f); st != noError)
        return st;
    double fs = 0.0;
    // The rate is read after the bandwidth has been set, because the frequency axis must belong to
    // the record about to be taken.
    if (const Status st = dataManager.GetADCSampleRate(&fs); st != noError)
        return st;
    const double step = fs / static_cast<double>(setup.transformLength - 1);
    // Places f on the middle kept bin. For bins 30 to 530 that is index 250, so a sample rate of
    // 112 MHz would give a step of 100 kHz and a first frequency 25 MHz below f.
    const double first = f - static_cast<double>((setup.lastBin - setup.firstBin) / 2) * step;
    out->firstFreq = first;
    out->step = step;
    out->freqs.resize(static_cast<std::size_t>(setup.pointCount));
    for (std::size_t k = 0; k < out->freqs.size(); ++k)
        out->freqs[k] = first + static_cast<double>(k) * step;
    if (const Status st = AcquireCalRecord(m_record); st != noError)
        return st;
    // Taken after the acquisition, so the offset and the paths describe the tuning the record was
    // made with. Without settings these fields keep what the caller had in them.
    if (const CenterFreqSettings* t = m_hw.GetCurrentFreqSettings()) {
        out->tuningOffset = t->TunedCenterFreq - t->CenterFreq;
        out->lo1HighSide = t->LO1HighSide;
        out->firstIFPath = t->FirstIFPath;
    }
    try {
        // AverageBlockSpectra reports a bad setup by throwing; it is turned into a status here so
        // that callers of this method deal with one kind of error.
        AverageBlockSpectra(m_record, setup, out->valuesDb);
    } catch (const std::invalid_argument&) {
        return errorParameter;
    }
    // Drops the bins above pointCount so that values and frequencies pair up one to one.
    out->valuesDb.resize(out->freqs.size());
    return noError;
}

}  // namespace KVX300_API

namespace KVX300_API {

using namespace KVX_API;

// ---- channel corrections ------------------------------------------------------------------------

ChannelCorrectionBase* cCalibration300::GetActiveChannelCorrection() { return m_active; }

void cCalibration300::SelectChannelCorrection()
{
    // Without frequency settings the previous selection stays active, which is null before the
    // first one.
    const CenterFreqSettings* t = m_hw.GetCurrentFreqSettings();
    if (t == nullptr)
        return;
    int index = 0;
    if (t->LFPath) {
        iGain* lf = rfControl.GetLFGain();
        // A missing LF gain chip counts as not being in high-gain mode and selects correction 3.
        index = lf != nullptr && lf->GetHighGainMode() ? 2 : 3;
    } else {
        index = t->FirstIFPath == IF1FreqHigh ? 0 : 1;
    }
    // m_active only borrows the object; m_corrections or m_stored owns it.
    m_active = m_corrections[static_cast<std::size_t>(index)].get();
}

void cCalibration300::SetChannelCorrectionOption(bool option)
{
    for (auto& c : m_corrections)
        c->SetGainSlopeEnable(option);
}

bool cCalibration300::GetUseStoredCorrection() { return m_useStored; }
void cCalibration300::SetUseStoredCorrection(bool use) { m_useStored = use; }

void cCalibration300::PrepareChannelCorrection(bool* ready)
{
    // Cleared on entry, so the status speaks for this call alone. Only the playback response below
    // can set it to something else.
    m_prepareStatus = noError;
    const CenterFreqSettings* current = m_hw.GetCurrentFreqSettings();
    // Works on a copy, with default values when there are no settings, so the code below needs no
    // further null checks.
    const CenterFreqSettings tuning = current != nullptr ? *current : CenterFreqSettings {};
    const int pathIndex = GetGainStateForTraceCorrection();
    if (m_useStored) {
        // The stored correction is enabled explicitly, so the check that follows lets it through
        // whatever an earlier call left behind.
        m_active = m_stored.get();
        m_active->SetCorrectionEnabled(true);
    } else {
        SelectChannelCorrection();
    }
    const bool enabled = m_active != nullptr && m_active->IsCorrectionEnabled();
    if (ready != nullptr)
        *ready = enabled;
    // A disabled correction is left untouched: ready is false and no tuning is passed to it.
    if (!enabled)
        return;
    bool enable = true;
    bool ifNorm = m_active->GetIFNormEnable();
    if (m_useStored) {
        const StoredCorrectionTable& t = storedCorrectionTable;
        // The three columns of a replayed table may differ in length; using the shortest keeps the
        // copies inside all of them.
        const auto n = std::min({t.frequencies.size(), t.magnitudes.size(), t.phases.size()});
        Numa::VecReal32 f(n), m(n), p(n);
        std::copy_n(t.frequencies.begin(), n, f.begin());
        std::copy_n(t.magnitudes.begin(), n, m.begin());
        std::copy_n(t.phases.begin(), n, p.begin());
        m_prepareStatus = m_active->SetPlaybackResponse(
            t.pathFlag != 0 ? ChannelCorrection::kModeLF : ChannelCorrection::kModeIF, f, m, p);
    }
    // The sign is the reverse of IFResponse::tuningOffset. With a centre of 1000 MHz tuned at
    // 1000.5 MHz, -0.5 MHz is passed here, while the measurement reports +0.5 MHz.
    m_active->SetTuningOffset(tuning.CenterFreq - tuning.TunedCenterFreq);
    m_active->SetLO1HighSide(tuning.LO1HighSide);
    m_active->SetTunedCenterFreq(tuning.TunedCenterFreq);
    // What is passed is the RF path index, 0 to 4, and not just an on/off value for the
    // preamplifier.
    m_active->SetPreampEnable(static_cast<std::uint32_t>(pathIndex));
    // The correction is given a pointer into m_ifNorm, so later updates reach it without another
    // copy. Index 0 is first IF high, matching the order of corrections 0 and 1.
    m_active->SetIFNormCorrection(&m_ifNorm[tuning.FirstIFPath == IF1FreqHigh ? 0 : 1]);
    if (ConfigFileBase* file = m_hw.HwConfigFile) {
        HwConfigOverrides o;
        file->GetOverrides(o);
        // An override counts only if its Set flag says it was given. Both overrides can only
        // switch something off here; a value of true changes nothing.
        if (o.ApplyIFCRAlignSet && !o.ApplyIFCRAlign)
            ifNorm = false;
        if (o.ApplyChanCorrCalibSet && !o.ApplyChanCorrCalib)
            enable = false;
    }
    m_active->SetCorrectionEnabled(enable);
    m_active->SetIFNormEnable(ifNorm);
    // The first answer may be out of date by now, because an override can have switched the
    // correction off.
    if (ready != nullptr)
        *ready = enable;
    // The gain-slope fit uses the gain-table points of the band the centre lies in.
    RFPathGainCalibConstant& gain = m_constants.RFPathGain();
    if (gain.IsLoaded()) {
        double low = 0.0, high = 0.0;
        gain.GetBandEdges(tuning.CenterFreq, &low, &high);
        const Numa::VecReal64& f = gain.GetFrequencies();
        const auto position = [&](double edge) {
            return static_cast<std::int32_t>(std::lower_bound(f.begin(), f.end(), edge) - f.begin());
        };
        // position gives the first point at or above an edge, and the -1 leaves out the upper edge
        // itself. With points at 1, 2, 3 and 4 GHz and a band from 2 to 4 GHz, the range is 1 to
        // 2, that is the points at 2 and 3 GHz.
        m_active->SetGainSlopePointRange(position(low), position(high) - 1);
    }
}

// ---- alignment ------------------------------------------------------------------------------------

cCalibration300::IFResponseSetup cCalibration300::IFResponseSetupFrom(const IFChanRespNormCalibInfo& info)
{
    IFResponseSetup s;
    s.bandwidth = info.sampleRate;
    s.blockLength = info.values[0];
    s.transformLength = info.values[1];
    s.firstBin = info.values[2];
    s.lastBin = info.values[3];
    s.pointCount = info.values[4];
    s.blockCount = info.values[5];
    s.inputAtten = info.flags[0] != 0;
    s.preamp = info.flags[1] != 0;
    s.meAmp = info.flags[2] != 0;
    // The field called reserved carries the RF attenuation and the one called span the IF VGA
    // gain; the plan's field names do not show this.
    s.rfAtten = info.reserved;
    s.ifVga = info.span;
    return s;
}

cCalibration300::AlignmentPlan cCalibration300::alignmentPlan() const
{
    const IFChanRespNormCalibInfo& info = m_constants.IFChanRespNormInfo();
    return AlignmentPlan {{info.bandFreqA, info.bandFreqB}, IFResponseSetupFrom(info)};
}

Status cCalibration300::AlignIFResponse()
{
    double cf = 0.0, refLevel = 0.0;
    // Must be read before the measurements, which retune the instrument; the end of this method
    // needs both values to go back.
    dataManager.GetCenterFreq(&cf);
    dataManager.GetReferenceLevel(&refLevel);
    const AlignmentPlan plan = alignmentPlan();
    {
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(true);
        rfControl.SetNrmSourceEnable(true);
    }
    Status first = noError;
    for (const double f : plan.frequencies) {
        IFResponse r;
        if (const Status st = MeasureIFResponse(f, plan.setup, &r); st != noError) {
            first = st;
            // Leaves the loop rather than the method, so the source is still switched off and the
            // tuning restored. A frequency measured before the failure keeps its update.
            break;
        }
        const std::size_t n = r.freqs.size();
        Numa::VecReal64 freqs(n), response(n);
        std::copy_n(r.freqs.begin(), n, freqs.begin());
        std::copy_n(r.valuesDb.begin(), n, response.begin());
        // Only the response is flipped; the frequencies keep their ascending order.
        Numa::VecUtils::Flip(response);
        // The normalisation is chosen by the first IF the measurement actually used, not by the
        // position of f in the plan.
        m_ifNorm[r.firstIFPath != IF1FreqHigh ? 1 : 0].Update(freqs, response, f);
    }
    // Both RF-path corrections are marked even after a failure, because the first frequency may
    // already have changed its normalisation.
    m_corrections[0]->MarkIFNormUpdated();
    m_corrections[1]->MarkIFNormUpdated();
    {
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(false);
        rfControl.SetNrmSourceEnable(false);
    }
    // The order matters: the user's centre frequency comes last, after the two fixed ones, so that
    // it is the one left in force.
    dataManager.ResetCachedValues(kResetCF1, refLevel);
    dataManager.ResetCachedValues(kResetCF2, refLevel);
    dataManager.ResetCachedValues(cf, refLevel);
    double temperature = 0.0;
    // The temperature serves the log line only and reads 0.0 on a board without a sensor.
    if (iTempSense* sensor = rfControl.GetTempSensor())
        temperature = sensor->GetTemperature();
    KVX_LOG(LOG_CAL, "Alignment complete %1.1f degC, returned to CF: %1.6f MHz, RLEV: %1.0f dBm", temperature, cf / 1e6,
            refLevel);
    return first;
}

Status cCalibration300::RunAlignment()
{
    KVX_LOG(LOG_CAL, "Alignment started");
    const Status st = AlignIFResponse();
    KVX_LOG(LOG_CAL, "Alignment finished, return code %d", st);
    return st;
}

// ---- calibration self tests ------------------------------------------------------------------

Status cCalibration300::RunCalibrationSelfTest300(std::int32_t test, std::int32_t, double, double)
{
    if (test < CalibrationSelfTest300::kFirstTest || test > CalibrationSelfTest300::kLastTest)
        return noError;
    cCalibration300* current = Current();
    // The core and the hardware object must come from the same controller as ctl. Taking them from
    // this object could mix two connections when a newer one is current.
    cCalibration300& ctl = current != nullptr ? *current : *this;
    cHW300* hw300 = ctl.m_context.hw;
    if (hw300 == nullptr)
        return errorNotSupported;
    return CalibrationSelfTest300(ctl, ctl.dataManager, *hw300).Run(test);
}

}  // namespace KVX300_API

namespace KVX300_API {

using namespace KVX_API;

// ---- wiring to the constants ------------------------------------------------------------------------

namespace {

// Centre frequency passed along with empty vectors when a correction has no response row.
constexpr double kNoRowCentreFreq = 1.8e9;

// Arrays the constants hand out with new[].
template <typename T> struct Owned {
    // Filled through its address by one getter call and freed at the end of the scope, also when a
    // loop is left early. Use one object per call and do not copy it: a second fill would lose the
    // first array, and a copy would free it twice.
    T* p = nullptr;
    ~Owned() { delete[] p; }
};

template <typename T> Numa::VecReal64 toVec(const T* p, std::int32_t n)
{
    // A count of zero or less gives an empty vector, and p is then not read, so it may be null.
    Numa::VecReal64 v(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::size_t k = 0; k < v.GetSize(); ++k)
        v[k] = static_cast<double>(p[k]);
    return v;
}

}  // namespace

Status cCalibration300::BuildCorrectionsFromConstants()
{
    // RF path gain tables: a row per path index over their frequency axis.
    Numa::VecReal64 gainFreqs;
    Numa::MatReal64 gainMatrix;
    RFPathGainCalibConstant& gain = m_constants.RFPathGain();
    if (gain.IsLoaded()) {
        bool complete = true;
        // The tables are taken over all together or not at all. If path 2 had 90 points where path
        // 0 has 100, the loop would stop there and the corrections would get no gain tables.
        for (std::int32_t p = 0; p < RFPathGainCalibConstant::kPaths && complete; ++p) {
            std::int32_t n = 0;
            Owned<float> g;
            Owned<double> f;
            // The read must stay first in this chain, because it fills n for the tests after it.
            // All rows need the same length, since they share one matrix and one axis.
            complete = gain.GetGainTable(p, &n, &g.p, &f.p) == noError && n > 0 &&
                (p == 0 || static_cast<std::size_t>(n) == gainFreqs.GetSize());
            if (!complete)
                break;
            if (p == 0) {
                // The axis of path 0 is used for every path; the other paths are checked for their
                // point count, not for their frequencies.
                gainFreqs = toVec(f.p, n);
                gainMatrix.Resize(RFPathGainCalibConstant::kPaths, static_cast<std::size_t>(n));
            }
            for (std::int32_t k = 0; k < n; ++k)
                gainMatrix(static_cast<std::size_t>(p), static_cast<std::size_t>(k)) = g.p[k];
        }
        if (!complete) {
            // Also drops the rows already copied, so that no correction works with a partly filled
            // matrix.
            gainFreqs = Numa::VecReal64();
            gainMatrix = Numa::MatReal64();
        }
    }

    // Corrections 0 and 1: response rows 1 and 0 (first IF high and low).
    IFChanRespCalibConstant& resp = m_constants.IFChanResp();
    for (int c = 0; c < 2; ++c) {
        Numa::VecReal64 freqs, values;
        double cf = kNoRowCentreFreq, offset = 0.0;
        std::int32_t side = 1;
        if (resp.IsLoaded()) {
            // Depends on the constant being loaded, not on the row: if the row cannot be read, the
            // correction is enabled with empty data.
            m_corrections[static_cast<std::size_t>(c)]->SetCorrectionEnabled(true);
            double rowCf = 0.0, first = 0.0, step = 0.0, rowOffset = 0.0;
            std::int32_t n = 0;
            bool highSide = false;
            Owned<float> v;
            if (resp.GetRowBySide(c == 0, &rowCf, &first, &step, &n, &v.p, &rowOffset, &highSide) == noError && n > 0) {
                freqs = Numa::VecReal64(static_cast<std::size_t>(n));
                // The row holds only its first frequency and step, so the axis is rebuilt from
                // them, one point per value.
                for (std::int32_t k = 0; k < n; ++k)
                    freqs[static_cast<std::size_t>(k)] = first + static_cast<double>(k) * step;
                values = toVec(v.p, n);
                cf = rowCf;
                offset = rowOffset;
                side = highSide ? 1 : 0;
            }
        }
        (void)m_corrections[static_cast<std::size_t>(c)]->SetIFResponseData(ChannelCorrection::kModeIF, freqs, values,
                                                                            cf, offset, side, gainFreqs, gainMatrix);
    }

    // Corrections 2 and 3: LF path gain rows 1 (high-gain mode) and 0.
    Status status = noError;
    LFPathGainCalibConstant& lf = m_constants.LFPathGain();
    for (int c = 2; c < 4; ++c) {
        Numa::VecReal64 freqs, gains;
        if (lf.IsLoaded()) {
            m_corrections[static_cast<std::size_t>(c)]->SetCorrectionEnabled(true);
            std::int32_t n = 0;
            Owned<float> g;
            Owned<double> f;
            // A row that cannot be read leaves its vectors empty, and the loop still goes on to
            // the other correction. If both reads fail, the status of the second one is returned.
            if (const Status st = lf.GetGainRow(c == 3, &n, &g.p, &f.p); st != noError) {
                status = st;
            } else {
                freqs = toVec(f.p, n);
                gains = toVec(g.p, n);
            }
        }
        (void)m_corrections[static_cast<std::size_t>(c)]->SetResponseData(ChannelCorrection::kModeLF, freqs, gains, 0.0,
                                                                          0.0, 1);
    }

    // The IF normalisations' factory reference rows: row 1 for first IF high, row 0 for low.
    IFChanRespNormCalibConstant& norm = m_constants.IFChanRespNorm();
    if (norm.IsValid()) {
        for (std::int32_t row = 0; row < IFChanRespNormCalibConstant::kRows; ++row) {
            std::int32_t n = 0;
            Owned<double> f;
            Owned<float> v;
            double cf = 0.0, first = 0.0, step = 0.0, offset = 0.0;
            bool highSide = false, second = false;
            if (norm.GetRowDetails(row, &n, &f.p, &v.p, &cf, &first, &step, &offset, &highSide, &second) != noError)
                break;
            (void)m_ifNorm[second ? 0 : 1].SetReference(toVec(f.p, n), toVec(v.p, n), cf, offset, highSide ? 1 : 0);
        }
    } else {
        // Replaces any references from an earlier build with empty ones, so that a rebuild without
        // valid constants does not keep old rows.
        for (IFNormCorrection& n : m_ifNorm)
            (void)n.SetReference(Numa::VecReal64(), Numa::VecReal64(), 0.0, 0.0, 1);
    }
    return status;
}

Status cCalibration300::LoadIFChanRespConstants() { return m_constants.IFChanResp().LoadFromDevice(); }

int cCalibration300::GetGainStateForTraceCorrection()
{
    const RefLevelSettings* s = m_hw.GetCurrentRefLevelSettings();
    // Gives 4, one past the last path index, so callers can treat missing settings like a switch
    // combination without a path.
    if (s == nullptr)
        return RFPathGainCalibConstant::kPaths;
    return m_constants.RFPathGain().GetPathIndex(s->InputAttenEnable != 0, s->PreampEnable != 0, s->MEAmpEnable != 0);
}

Status cCalibration300::CalibrateRefOscToExternal(std::int32_t* dac)
{
    if (dac == nullptr)
        return errorParameter;
    std::int32_t start = 0;
    // The search needs a starting code, so a failed read ends here, before the oscillator or the
    // external reference is touched.
    if (const Status st = m_constants.RefOsc().GetDACValue(&start); st != noError)
        return st;
    return TuneRefOscToExternal(start, dac);
}

Status cCalibration300::CalRefOsc300(void* data) { return CalibrateRefOscToExternal(static_cast<std::int32_t*>(data)); }

}  // namespace KVX300_API
