// RF and acquisition settings of the connection object. Centre frequency and reference
// level belong to the signal path; the IQ bandwidth lives in a cache: a setter stores the
// value and reaches the hardware only when it changed (or later, when a run prepares). The
// other settings compare against the stored request, so a repeated equal value writes
// nothing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/GLWServices.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/gnss/GNSSHandler.hpp"

#include "api/connection/AudioService.hpp"
#include "consumers/correction/ExternalCorrection.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "platform/clock.hpp"
#include "common/product_interfaces.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {
constexpr std::uint64_t kSetterMask = LOG_TRACE | LOG_SETTINGS;
// Stands for "no value yet" in Preset: no real frequency, level or bandwidth equals it, so a cache
// holding it differs from whatever is stored next.
constexpr double kLowest = std::numeric_limits<double>::lowest();
// Board temperatures beyond this are no reading (the sensor-less value is -999.9).
constexpr double kTemperatureBound = 1000.0;

// Takes the time from the platform clock rather than from the system directly, so stamps follow
// whichever clock is current. localtime_r fills the caller's struct, so no static buffer is shared
// between threads.
std::tm localNow()
{
    const std::time_t t = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    std::tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

// Checksum of a "$FRU" text: XOR of every character from the "$" to the one before "*".
int fruChecksum(const char* begin, const char* star)
{
    // Worked example: "$FRU" gives 0x24 ^ 0x46 = 0x62, ^ 0x52 = 0x30, ^ 0x55 = 0x65, so 101. The
    // result lies in 0 to 255, and an empty range gives 0.
    unsigned sum = 0;
    for (const char* p = begin; p < star; ++p)
        sum ^= static_cast<unsigned char>(*p);
    return static_cast<int>(sum & 0xFF);
}

// Checks the shape, not the calendar: 19 characters, digits where the pattern has 'd' and the
// exact separator elsewhere. Month 13 has a valid shape and passes.
bool isDateTime(const std::string& s)
{
    // "%04d-%02d-%02dT%02d:%02d:%02d"
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    if (s.size() != sizeof(pattern) - 1)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (pattern[i] == 'd' ? !digit : s[i] != pattern[i])
            return false;
    }
    return true;
}

bool parseU32(const std::string& s, std::uint32_t* out)
{
    // Ten digits are enough for 4294967295 and keep the 64-bit sum below from overflowing. The
    // range test after the loop then separates 4294967295 (accepted) from 4294967296 (refused).
    if (s.empty() || s.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Like the other parsers here, writes the result only on success, so a refused text leaves the
// caller's value as it was.
bool parseDouble(const std::string& s, double* out)
{
    if (s.empty() || s.size() > 32)
        return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The end pointer must reach the end of the string, so "25.5C" is refused. strtod also reads
    // "nan" and "inf" and turns an overflow into infinity; the finite test refuses those.
    if (end != s.c_str() + s.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool parseInt(const std::string& s, int* out)
{
    // Eleven characters just hold "-2147483648". The limits below matter where long is wider than
    // int: "2147483648" parses as a long there but does not fit the result.
    if (s.empty() || s.size() > 11)
        return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    *out = static_cast<int>(v);
    return true;
}

std::string cut(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

// ---- centre frequency ----------------------------------------------------------------

Status cDataManager::SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF)
{
    KVX_LOG(kSetterMask | LOG_CAL_DETAIL, "-cDataManager::SetCenterFreq(cf = %f MHz, donotSwapIQ = %d, DigitalIF = %f)",
            cf / 1e6, donotSwapIQ ? 1 : 0, digitalIF);
    return path_.SetCenterFreq(cf, digitalIF);
}

Status cDataManager::SetCenterFreq(double cf)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetCenterFreq(cf = %f MHz)", cf / 1e6);
    return path_.SetCenterFreq(cf);
}

Status cDataManager::SetCenterFreqInternal(double cf)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetCenterFreqInternal(cf = %f MHz)", cf / 1e6);
    return path_.SetCenterFreqInternal(cf);
}

Status cDataManager::GetCenterFreq(double* cf)
{
    if (cf == nullptr)
        return errorParameter;
    *cf = path_.CenterFreq();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetCenterFreq()=%1.6f MHz", *cf / 1e6);
    return 0;
}

// Passes the digital IF of a new tuning on to the GLW services and then retunes the audio, since
// both depend on where the signal now sits in the digitised band.
void cDataManager::OnTuned()
{
    glw_->SetFcenter(path_.DigitalIF());
    SetAudioTuning();
}

// Returns true and fills cf only while a measurement has overridden the settings; then the
// client's centre is the one the manager cached. Otherwise cf is left untouched and the caller
// must use another source.
bool cDataManager::ClientCentreWhileMeasuring(double* cf)
{
    MeasurementManager* m = measurementManager_.get();
    if (m == nullptr || !m->SettingsOverridden())
        return false;
    *cf = m->CachedCenterFreq();
    return true;
}

// ---- reference level -----------------------------------------------------------------

Status cDataManager::SetReferenceLevel(double level) { return path_.SetReferenceLevel(level); }

Status cDataManager::GetReferenceLevel(double* level)
{
    if (level == nullptr)
        return errorParameter;
    *level = path_.ReferenceLevel();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetReferenceLevel()=%1.1f", *level);
    return 0;
}

// ---- IQ bandwidth and record length --------------------------------------------------

Status cDataManager::SetIQBandwidth(double bandwidth)
{
    // SetAudioTuning locks tuningMutex_ again while this guard is held, so the mutex has to stay
    // recursive; a plain one would deadlock here.
    std::lock_guard tuning(tuningMutex_);
    KVX_LOG(LOG_TRACE, "-cDataManager::SetIQBandwidth(%1.1f)", bandwidth);
    // The finite test is needed besides the sign test: NaN compares false with everything, so "<=
    // 0.0" alone would let it through.
    if (!std::isfinite(bandwidth) || bandwidth <= 0.0)
        return errorParameter;
    // A processing setting: the next run applies it; audio takes it at once.
    if (iqBandwidth_.Store(bandwidth)) {
        audio_->SetBandwidth(bandwidth);
        SetAudioTuning();
    }
    // Done even when the value did not change, so that a repeated request still marks the cache
    // valid. The stream is planned again as well, which picks up the current ADC sample rate.
    iqBandwidth_.SetValid();
    PlanIQStreamAtClientBandwidth();
    return 0;
}

// Starts from the cached bandwidth and lets the measurement manager replace it while a measurement
// has overridden the settings. Use this, not iqBandwidth_.value, wherever the client's own
// bandwidth is meant.
double cDataManager::ClientIQBandwidth()
{
    double bandwidth = iqBandwidth_.value;
    if (measurementManager_ != nullptr && measurementManager_->SettingsOverridden())
        measurementManager_->GetIQBandwidth(&bandwidth);
    return bandwidth;
}

void cDataManager::PlanIQStreamAtClientBandwidth()
{
    // One bandwidth for blocks and stream, the client's: a measurement's own bandwidth
    // (a spectrum trace's) is not the stream's. The client's read size is the client's
    // alone.
    if (IQStreamConsumer* stream = GetIQStreamConsumer()) {
        // Reads the whole acquisition, changes one field and writes it back, so the stream's other
        // acquisition settings, the read size among them, survive.
        IQStreamAcquisition acq = stream->Acquisition();
        acq.adcSampleRate = limits_.ADCSampleRate;
        stream->SetAcquisition(acq);
        stream->SetRunBandwidth(ClientIQBandwidth());
    }
}

void cDataManager::SetAudioTuning()
{
    // The audio's channel is the client's: a measurement's steps tuned elsewhere are not it,
    // nor are swept IQ's (the channel stays where the sweep found it).
    double cf = 0.0;
    const bool held = ClientCentreWhileMeasuring(&cf);
    const bool sweeping = HasSweptIQConfig();
    std::lock_guard tuning(tuningMutex_);
    const AudioConsumer* consumer = audio_->Consumer();
    const double listening = consumer != nullptr ? consumer->CenterFreq() : 0.0;
    // Order of choice: the client's centre held by a measurement, then the consumer's present
    // channel during a sweep, then the signal path. A sweep with the audio at 98 MHz keeps 98 MHz;
    // a listening value of 0 means no channel yet, so the path's centre is taken.
    if (!held)
        cf = sweeping && listening != 0.0 ? listening : path_.CenterFreq();
    double rate = 0.0;
    GetADCSampleRate(&rate);
    audio_->SetTuning(iqBandwidth_.value, path_.DigitalIF(), rate, cf);
}

Status cDataManager::GetIQBandwidth(double* bandwidth)
{
    if (bandwidth == nullptr)
        return errorParameter;
    *bandwidth = iqBandwidth_.value;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetIQBandwidth()=%1.1f", *bandwidth);
    return 0;
}

Status cDataManager::SetIQRecordLength(std::uint32_t samples)
{
    // Only the log line depends on a change. The length is stored and the simulated device is told
    // on each call, with any length above 0 meaning that a record is active.
    if (samples != recordLength_) {
        KVX_LOG(LOG_VNA_DETAIL | LOG_MEAS_MNGR, "-cDataManager::SetIQRecordLength(%ld to %ld)",
                static_cast<long>(recordLength_), static_cast<long>(samples));
    }
    recordLength_ = samples;
    if (simulation_ && usb_ != nullptr)
        usb_->SetIQRecordActive(samples != 0);
    return 0;
}

// ---- gain path -----------------------------------------------------------------------

Status cDataManager::SetPreampEnable(bool enable)
{
    std::lock_guard tuning(tuningMutex_);
    KVX_LOG(kSetterMask, "-cDataManager::SetPreampEnable(%d)", enable ? 1 : 0);
    // Compares with the last request, not with the hardware's answer, so the setting also works
    // and is remembered when there is no hardware object.
    if (enable == preampRequest_)
        return 0;
    if (hw_ != nullptr)
        hw_->SetPreampEnable(enable);
    // The preamplifier changes the gain, so the level set up for the old gain no longer holds. The
    // setters for attenuator, automatic mode and path optimisation invalidate it for the same
    // reason.
    path_.InvalidateReferenceLevel();
    preampRequest_ = enable;
    return 0;
}

// Prefers the hardware's state over the stored request. Reads without the tuning mutex; the
// request is loaded atomically.
Status cDataManager::GetPreampEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = hw_ != nullptr ? hw_->GetPreampEnable() : preampRequest_.load();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetPreampEnable()=%d", *enabled ? 1 : 0);
    return 0;
}

Status cDataManager::GetAttenuatorStepSize(float* step)
{
    if (step == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *step = hw_->GetRFAttenuatorStepSize();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetAttenuatorStepSize()=%f", static_cast<double>(*step));
    return 0;
}

Status cDataManager::GetRFAttenuator(double* atten)
{
    if (atten == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    // With automatic attenuation the value in effect, else the user's setting.
    *atten = hw_->GetAutoAttenuationMode() ? hw_->GetRFAttenuator() : hw_->GetRFAttenuatorSetting();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetRFAttenuator()=%1.1f", *atten);
    return 0;
}

Status cDataManager::SetRFAttenuator(double atten)
{
    std::lock_guard tuning(tuningMutex_);
    KVX_LOG(kSetterMask, "-cDataManager::SetRFAttenuator(%1.1f)", atten);
    if (!std::isfinite(atten))
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    // Compares with the user's setting, not the attenuation in effect. With a setting of 10 dB and
    // 20 dB chosen automatically, a request for 20 dB is still written, and it counts once
    // automatic mode is off.
    if (atten == hw_->GetRFAttenuatorSetting())
        return 0;
    hw_->SetRFAttenuatorSetting(atten);
    // In automatic mode the user's setting is only stored and does not act on the signal, so the
    // reference level stays valid. SetAutoAttenuationMode invalidates it when the mode is
    // switched.
    if (!hw_->GetAutoAttenuationMode())
        path_.InvalidateReferenceLevel();
    return 0;
}

Status cDataManager::GetAutoAttenuationMode(bool* on)
{
    if (on == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *on = hw_->GetAutoAttenuationMode();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetAutoAttenuationMode()=%d", *on ? 1 : 0);
    return 0;
}

Status cDataManager::SetAutoAttenuationMode(bool on)
{
    std::lock_guard tuning(tuningMutex_);
    KVX_LOG(kSetterMask, "-cDataManager::SetAutoAttenuationMode(%d)", on ? 1 : 0);
    if (hw_ == nullptr)
        return errorNotSupported;
    // The hardware object is the only holder of this mode, so it is compared with directly; there
    // is no stored request as for the preamplifier.
    if (on == hw_->GetAutoAttenuationMode())
        return 0;
    hw_->SetAutoAttenuationMode(on);
    path_.InvalidateReferenceLevel();
    return 0;
}

Status cDataManager::GetSignalPathOptimizationMode(std::uint32_t* mode)
{
    if (mode == nullptr)
        return errorParameter;
    *mode = hw_ != nullptr ? hw_->GetSignalPathOptimizationMode() : signalPathMode_;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetSignalPathOptimizationMode()=%d", static_cast<int>(*mode));
    return 0;
}

Status cDataManager::SetSignalPathOptimizationMode(std::uint32_t mode)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetSignalPathOptimizationMode(%d)", static_cast<int>(mode));
    // The stored mode is compared even when hardware is present, although the getter reads the
    // hardware. A mode changed there by another route is therefore not noticed here.
    if (mode == signalPathMode_)
        return 0;
    if (hw_ != nullptr)
        hw_->SetSignalPathOptimizationMode(mode);
    signalPathMode_ = mode;
    path_.InvalidateReferenceLevel();
    return 0;
}

// Writes on every call without comparing, and keeps no copy: the getter reads the hardware back,
// and neither works without it.
Status cDataManager::SetNarrowFilterSelect(bool narrow)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetNarrowFilterSelect(%d)", narrow ? 1 : 0);
    if (hw_ == nullptr)
        return errorNotSupported;
    hw_->SetNarrowFilterSelect(narrow);
    return 0;
}

Status cDataManager::GetNarrowFilterSelect(bool* narrow)
{
    if (narrow == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *narrow = hw_->GetNarrowFilterSelect();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetNarrowFilterSelect()=%d", *narrow ? 1 : 0);
    return 0;
}

// ---- RF input and reference --------------------------------------------------------

Status cDataManager::SetInputEnable(bool enable)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetInputEnable(%d)", enable ? 1 : 0);
    // The request is remembered with or without an RF object. The getter returns it in simulation
    // too, where the RF object's own answer is not used.
    if (enable == inputEnabled_)
        return 0;
    if (rf_ != nullptr)
        rf_->SetInputEnable(enable);
    inputEnabled_ = enable;
    return 0;
}

Status cDataManager::GetInputEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = rf_ != nullptr && !simulation_ ? rf_->GetInputEnable() : inputEnabled_;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetInputEnable()=%d", *enabled ? 1 : 0);
    return 0;
}

Status cDataManager::SetInternalReferenceOut(bool enable)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetInternalReferenceOut(%d)", enable ? 1 : 0);
    if (rf_ == nullptr)
        return errorNotSupported;
    rf_->SetInternalReferenceOut(enable);
    return 0;
}

Status cDataManager::GetInternalReferenceOut(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    if (rf_ == nullptr)
        return errorNotSupported;
    *enabled = rf_->GetInternalReferenceOut();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetInternalReferenceOut()=%d", *enabled ? 1 : 0);
    return 0;
}

Status cDataManager::SetExternalRefEnable(bool enable)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetExternalRefEnable(%d)", enable ? 1 : 0);
    // Switching the external reference off selects the user setting, which itself falls back to
    // the factory value when no valid user setting exists.
    return SetFrequencyReferenceSource(enable ? 1 : 3);
}

Status cDataManager::GetExternalRefEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = false;
    std::uint32_t source = 0;
    // The flag was cleared first, so it stays false when the query fails, and also when the query
    // succeeds without naming a known source.
    const Status st = GetFrequencyReferenceSource(&source);
    if (st == 0 && source == 1)
        *enabled = true;
    return st;
}

Status cDataManager::GetExternalRefFrequency(double* freq)
{
    if (freq == nullptr)
        return errorParameter;
    // -1.0 is both the value given without a clock generator and the mark for "not enabled". The
    // caller gets the error status in that case, with -1.0 still in the output.
    iCGen* cgen = rf_ != nullptr ? rf_->GetCGen() : nullptr;
    *freq = cgen != nullptr ? cgen->GetExternalRefFrequency() : -1.0;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetExternalRefFrequency()=%1.6f MHz", *freq);
    return *freq == -1.0 ? errorExternalReferenceNotEnabled : 0;
}

// With a GNSS handler the GNSS source hands the DAC to the handler's disciplining; every
// other source switches the disciplining off. Without a handler the GNSS source falls back
// to the user setting and answers "not enabled", while internal, external and user-setting
// sources work as usual.
Status cDataManager::SetFrequencyReferenceSource(std::uint32_t source)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetFrequencyReferenceSource(%u)", source);
    // The sources are 0 factory DAC value, 1 external, 2 GNSS and 3 user setting.
    if (source > 3)
        return errorParameter;
    if (dmProduct_ == nullptr)
        return errorNotSupported;
    // Runs for every source, so choosing another one also switches the external input off before
    // the DAC is written.
    Status ext = dmProduct_->SetExternalRefEnable(source == 1);
    std::uint32_t effective = source;
    // If the external reference is refused, it is switched off again and the user setting takes
    // over, so the oscillator still has a defined DAC value. The caller nevertheless gets the
    // error at the end.
    if (source == 1 && ext != 0) {
        dmProduct_->SetExternalRefEnable(false);
        effective = 3;
    }
    Status g = 0;
    GNSSHandler* handler = gnss_.Handler();
    if (handler != nullptr)
        handler->SetFreqRefCorrectionMode(source == 2 ? 1 : 0);
    // Example: source 2 without a handler and with a valid user setting of 1200 writes 1200 to the
    // DAC, records source 3 and returns errorGNSSNotEnabled.
    if (source == 2 && handler == nullptr) {
        g = errorGNSSNotEnabled;
        effective = 3;
    }
    // Only the factory and user sources write the DAC. With external or GNSS in force the recorded
    // source keeps its old value, which is why the getter asks about those two first.
    if (effective == 0 || effective == 3) {
        std::uint32_t value = factoryRefOscDac_;
        frequencyReferenceSource_ = 0;
        // Without a valid user setting, source 3 ends up as factory value and recorded source 0,
        // and it reads back as 0.
        if (effective == 3 && userSetting_.valid) {
            value = userRefOscDac_;
            frequencyReferenceSource_ = 3;
        }
        if (iDAC* dac = rf_ != nullptr ? rf_->GetRefOscDAC() : nullptr)
            dac->SetDAC(value, 0);
        // Recorded even when there is no DAC object, because reading back the source compares
        // against this value.
        currentRefOscDac_ = value;
    }
    // An external-reference error takes precedence over the GNSS one. Either way the fallback
    // above has already been applied.
    if (ext != 0)
        return ext;
    return g;
}

Status cDataManager::GetFrequencyReferenceSource(std::uint32_t* source)
{
    if (source == nullptr)
        return errorParameter;
    *source = 999;
    // Without a product object only a simulated connection can answer, and it returns the recorded
    // source unchecked.
    if (dmProduct_ == nullptr) {
        if (!simulation_)
            return errorNotSupported;
        *source = frequencyReferenceSource_;
        return 0;
    }
    bool on = false;
    if (const Status st = dmProduct_->GetExternalRefEnable(&on); st != 0)
        return st;
    if (on) {
        *source = 1;
        return 0;
    }
    // Without a handler the other sources still read back (no source 2 can be in force).
    GNSSHandler* handler = gnss_.Handler();
    if (handler != nullptr && handler->RequestedMode() != 0) {
        *source = 2;
        return 0;
    }
    // A recorded source counts only while the DAC still holds its value. With a factory value of
    // 1000, one IncDecValueRefOscDac step to 1001 matches neither case, and the caller gets 999
    // with status 0.
    if (frequencyReferenceSource_ == 3 && userSetting_.valid && currentRefOscDac_ == userRefOscDac_)
        *source = 3;
    else if (frequencyReferenceSource_ == 0 && currentRefOscDac_ == factoryRefOscDac_)
        *source = 0;
    return 0;
}

Status cDataManager::SetValueRefOscDac(std::uint32_t value)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetValueRefOscDac(%u)", value);
    if (iDAC* dac = rf_ != nullptr ? rf_->GetRefOscDAC() : nullptr)
        dac->SetDAC(value, 0);
    // The recorded reference source is left alone, so a value set here by hand can make
    // GetFrequencyReferenceSource answer 999.
    currentRefOscDac_ = value;
    return 0;
}

Status cDataManager::GetValueRefOscDac(std::uint32_t* value)
{
    if (value == nullptr)
        return errorParameter;
    *value = currentRefOscDac_;
    return 0;
}

Status cDataManager::IncDecValueRefOscDac(bool increment)
{
    // Continues from the value last written by anyone; stays within the code range.
    std::uint32_t v = currentRefOscDac_;
    // At either end the value stays put instead of wrapping between 0 and 4294967295; it is still
    // written to the DAC again.
    if (increment && v != 0xFFFFFFFFu)
        ++v;
    else if (!increment && v != 0)
        --v;
    return SetValueRefOscDac(v);
}

// ---- caches, preset and calibration flag ---------------------------------------------

void cDataManager::ResetCachedValues(double centerFreq, double refLevel)
{
    path_.ResetCachedValues(centerFreq, refLevel);
}

Status cDataManager::Preset()
{
    KVX_LOG(kSetterMask, "-cDataManager::Preset");
    triggerMode_ = 0;
    // Empties the three caches with a value no preset can equal, so nothing from the old settings
    // counts as already set.
    path_.StoreCenterFreq(kLowest);
    path_.StoreReferenceLevel(kLowest);
    iqBandwidth_.Store(kLowest);
    if (hw_ != nullptr) {
        ResetCachedValues(limits_.PresetCenterFreq, limits_.PresetRefLevel);
        // The limits are read again before the preset values are used, so the caches, the record
        // length and the setters below all work from the same figures.
        hw_->GetHardwareLimits(&limits_);
    }
    path_.StoreCenterFreq(limits_.PresetCenterFreq);
    iqBandwidth_.Store(limits_.PresetIQBandwidth);
    path_.StoreReferenceLevel(limits_.PresetRefLevel);
    // Record length 0 first ends any active record; the preset length follows.
    SetIQRecordLength(0);
    SetIQRecordLength(limits_.PresetRecordLength);
    SetCenterFreq(limits_.PresetCenterFreq, false, -1.0);
    SetIQBandwidth(limits_.PresetIQBandwidth);
    SetReferenceLevel(limits_.PresetRefLevel);
    return 0;
}

void cDataManager::SetCalibrationInProgress(bool inProgress) { calibrationInProgress_ = inProgress; }
bool cDataManager::IsCalibrationInProgress() { return calibrationInProgress_; }

// ---- frequency-reference user setting ------------------------------------------------

Status cDataManager::DecodeFreqRefUserSetting(const char* text, FreqRefUserSetting* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = FreqRefUserSetting {};
    if (text == nullptr || std::strncmp(text, "$FRU,", 5) != 0)
        return 0;
    // Bounded: no field may run past its limit, and the whole text is short.
    const std::size_t len = ::strnlen(text, 512);
    // The length is bounded before strchr runs, so the search for the star cannot wander through
    // an unterminated buffer.
    if (len >= 512)
        return 0;
    const char* star = std::strchr(text, '*');
    if (star == nullptr)
        return 0;
    std::string fields[5];
    int n = 0;
    const char* p = text + 5;
    // Cuts the text between the prefix and the star at its commas. For "A,B,C,D,E*" the fifth
    // field ends at the star, which leaves n = 5 and p == star. Four fields leave n at 4, and more
    // text after a fifth comma leaves p short of the star; both are refused.
    while (p < star && n < 5) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(star - p)));
        const char* end = comma != nullptr ? comma : star;
        fields[n++].assign(p, end);
        p = comma != nullptr ? comma + 1 : star;
    }
    if (n != 5 || p != star)
        return 0;
    int checksum = 0;
    std::uint32_t dacValue = 0;
    double temperature = 0.0;
    // The fields are device name, serial number, DAC value, local time and temperature. The
    // decimal number after the star must be the end of the text, as parseInt accepts nothing
    // behind it.
    if (fields[0].empty() || fields[0].size() > kFreqRefFieldMax || fields[1].empty() ||
        fields[1].size() > kFreqRefFieldMax || !parseU32(fields[2], &dacValue) || !isDateTime(fields[3]) ||
        !parseDouble(fields[4], &temperature) || std::fabs(temperature) > kTemperatureBound ||
        !parseInt(std::string(star + 1), &checksum))
        return 0;
    // A negative number after the star skips the comparison with this device and its checksum.
    // Otherwise name, serial number and checksum must all match, so a setting saved on another
    // unit is refused.
    if (checksum >= 0) {
        std::string nomenclature, serial;
        GetDeviceNomenclatureString(nomenclature);
        GetDeviceSerialNumberString(serial);
        // Both sides use the shortened names because GetFreqRefUserSetting writes them shortened;
        // comparing full names would refuse its own text for a long name.
        if (fields[0] != cut(nomenclature, kFreqRefFieldMax) || fields[1] != cut(serial, kFreqRefFieldMax) ||
            checksum != fruChecksum(text, star))
            return 0;
    }
    out->dac = dacValue;
    // Copies the terminator along with the 19 characters, so the destination has to be exactly 20
    // bytes.
    std::memcpy(out->dateTime, fields[3].c_str(), sizeof(out->dateTime));
    out->temperature = temperature;
    out->valid = true;
    return 0;
}

Status cDataManager::SetFreqRefUserSetting(const char* text)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetFreqRefUserSetting");
    const auto now = kvx::platform::currentClock().systemNow();
    FreqRefUserSetting s;
    // A text is decoded and must be valid. A null or empty text instead captures the present
    // state: current DAC value, local time and board temperature.
    if (text != nullptr && text[0] != '\0') {
        DecodeFreqRefUserSetting(text, &s);
        if (!s.valid)
            return errorParameter;
    } else {
        s.dac = currentRefOscDac_;
        const std::tm tm = localNow();
        char date[32] = {};
        // Copies only if the result fills the field exactly; any other length would leave the text
        // cut short or read stale bytes.
        if (std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) == sizeof(s.dateTime) - 1)
            std::memcpy(s.dateTime, date, sizeof(s.dateTime));
        const double t = GetDeviceTemperature();
        // A missing or absurd reading becomes -999.9, which is still inside kTemperatureBound, so
        // the text written from this setting can be decoded again.
        s.temperature = std::isfinite(t) && std::fabs(t) <= kTemperatureBound ? t : -999.9;
        s.valid = true;
    }
    // Only stores the setting. The DAC changes when SetFrequencyReferenceSource selects source 3,
    // which takes its value from userRefOscDac_.
    userSetting_ = s;
    userRefOscDac_ = s.dac;
    userSettingTime_ = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return 0;
}

// The caller's buffer must hold kFreqRefUserSettingTextMax bytes. Without a valid setting it
// receives a plain message and status 0, so the status alone does not tell whether a setting
// exists.
Status cDataManager::GetFreqRefUserSetting(char* out)
{
    if (out == nullptr)
        return errorParameter;
    if (!userSetting_.valid) {
        std::snprintf(out, kFreqRefUserSettingTextMax, "%s", "Invalid User Setting");
        return 0;
    }
    std::string nomenclature, serial;
    // The names are asked for only while connected. Otherwise both fields stay empty, and the
    // decoder refuses a text with empty names.
    if (CheckConnection() == 0) {
        GetDeviceNomenclatureString(nomenclature);
        GetDeviceSerialNumberString(serial);
    }
    nomenclature = cut(nomenclature, kFreqRefFieldMax);
    serial = cut(serial, kFreqRefFieldMax);
    char body[kFreqRefUserSettingTextMax];
    const int n = std::snprintf(body, sizeof(body), "$FRU,%s,%s,%u,%s,%.2f*", nomenclature.c_str(), serial.c_str(),
                                userSetting_.dac, userSetting_.dateTime, userSetting_.temperature);
    char sum[12];
    // body ends with the star, so n - 1 stops just before it, the same range the decoder sums.
    const int m = std::snprintf(sum, sizeof(sum), "%d", fruChecksum(body, body + (n > 0 ? n - 1 : 0)));
    // Cannot happen with the bounded fields; kept so that no caller buffer is overrun.
    if (n <= 0 || m <= 0 || static_cast<std::size_t>(n + m) >= kFreqRefUserSettingTextMax)
        return errorParameter;
    std::memcpy(out, body, static_cast<std::size_t>(n));
    // The extra byte is the terminator; the length test above guarantees room for it.
    std::memcpy(out + n, sum, static_cast<std::size_t>(m) + 1);
    return 0;
}

Status cDataManager::GetGnssFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value)
{
    return gnss_.GetFreqRefCorrectionStatus(state, value);
}

// ---- external corrections ------------------------------------------------------------

// A refused table set (null pointer, bad points) is reported rather than answered with 0:
// the previous tables stay in force.
Status cDataManager::SetExternalCorrectionTables(const ExternalCorrectionTable* table1,
                                                 const ExternalCorrectionTable* table2,
                                                 const ExternalCorrectionTable* table3)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetExternalCorrectionTables");
    // Without a correction object there is nothing to hold the tables, and the swept IQ steps are
    // left alone.
    if (!externalCorrection_)
        return errorNotSupported;
    const Status st = externalCorrection_->SetTables(table1, table2, table3);
    // Cached swept IQ steps hold the old corrections.
    if (st == 0)
        InvalidateSweptIQSteps();
    return st;
}

Status cDataManager::SetExternalGainIndB(double gain)
{
    KVX_LOG(kSetterMask, "-cDataManager::SetExternalGainIndB(%1.2f)", gain);
    if (!std::isfinite(gain))
        return errorParameter;
    // A simulated connection has no calibration object to correct.
    if (calibration_ == nullptr)
        return errorNotSupported;
    calibration_->SetExternalGain(gain);
    // Swept IQ steps cached before this call were made with the old gain, so they are dropped just
    // as after new correction tables.
    InvalidateSweptIQSteps();
    return 0;
}

}  // namespace KVX_API
