// The 300-family calibration controller's constant operations: for each calibration
// constant the hardware set-up of one calibration point, the passing of data to and from
// the constant, its store (debug copy, then its cal-config block) and its load; the
// normalisation measurements; the export of a constant by type. The interface slots of
// the family forward here.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/config_file_base.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// SetupHwForLFPathPoint adds the point number to this, so point 0 runs at -11 dB, point 1 at -10
// dB, and each further point is 1 dB higher.
constexpr int kLFVGAFirstSetting = -11;  // dB at LF point 0
// The IF VGA setting is the same for every LF path point, so only the LF setting differs from one
// point to the next.
constexpr double kLFPointIFVGA = 20.0;
constexpr const char* kGainNormDump = "c:\\temp\\qm_gainNorm.txt";
constexpr std::int64_t kGainNormDumpMaxBytes = 1000000;
// Longest part of the serial number written to the gain normalisation dump; a longer one is cut, a
// shorter one goes in whole.
constexpr std::size_t kSerialChars = 100;

// A count or index of an unsigned slot as the constants take it.
bool toInt(std::uint32_t v, std::int32_t& out)
{
    if (v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

// ---- storage ------------------------------------------------------------------------------

Status cCalibration300::storeConstant(CalibConstantBase& constant)
{
    // The debug copy is for the engineer; a folder that cannot take it does not keep the
    // constant out of the instrument.
    if (const Status st = constant.ExportDebugFile(); st != noError)
        KVX_LOG(LOG_ERROR, "cCalibration300::storeConstant(block %d) - debug copy failed (%d)", constant.GetBlockId(),
                st);
    // The debug status above lives only inside its own if, so the caller gets the status of the
    // device store alone. Because the debug copy comes first, it is attempted even when the device
    // store then fails.
    const Status st = constant.StoreToDevice();
    KVX_LOG(LOG_CAL, "cCalibration300::storeConstant(block %d) = %d", constant.GetBlockId(), st);
    return st;
}

// Type is a 1-based index into the table below, so its order is part of the interface: 1 exports
// the reference oscillator, 5 the RF path gain, 8 the IF response normalisation. Reordering the
// entries would silently export another constant.
Status cCalibration300::ExportConstantsByType(std::int32_t type, const char* path)
{
    CalibConstantBase* constants[8] = {&m_constants.RefOsc(),         &m_constants.LFPathGain(),
                                       &m_constants.RFPathIFVGA(),    &m_constants.RFPathRFAtten(),
                                       &m_constants.RFPathGain(),     &m_constants.IFChanResp(),
                                       &m_constants.RFPathGainNorm(), &m_constants.IFChanRespNorm()};
    // The range must be checked before type - 1 is used as an index. A bad type is also reported
    // ahead of a bad path: type 9 with a null path gives errorParameter, not errorFileOpen.
    if (type < 1 || type > 8)
        return errorParameter;
    if (path == nullptr || *path == '\0')
        return errorFileOpen;
    // The path is mapped to its place on the present platform first. The string is kept in a local
    // because c_str() must stay valid for the whole export call.
    const std::string mapped = kvx::platform::mapFixedPath(path).string();
    return constants[type - 1]->ExportToFile(mapped.c_str());
}

// ---- reference oscillator -------------------------------------------------------------------

Status cCalibration300::SetRefOscCalValue(std::uint32_t dac)
{
    std::int32_t code = 0;
    if (!toInt(dac, code))
        return errorParameter;
    return m_constants.RefOsc().SetDACValue(code);
}

// The constant writes to a signed local, and the caller's value is set only on success, so a
// failed read leaves it unchanged.
Status cCalibration300::GetRefOscCalValue(std::uint32_t* dac)
{
    if (dac == nullptr)
        return errorParameter;
    std::int32_t code = 0;
    const Status st = m_constants.RefOsc().GetDACValue(&code);
    if (st == noError)
        *dac = static_cast<std::uint32_t>(code);
    return st;
}

Status cCalibration300::GetRefOscCalTemperature(double* degC) { return m_constants.RefOsc().GetCalTemperature(degC); }

// Untyped slot for the calibration temperature: the pointer must refer to a double, since the cast
// cannot check it.
Status cCalibration300::Reserved58(void* degC) { return GetRefOscCalTemperature(static_cast<double*>(degC)); }

Status cCalibration300::StoreRefOscConstants() { return storeConstant(m_constants.RefOsc()); }

Status cCalibration300::LoadRefOscConstants() { return m_constants.RefOsc().LoadFromDevice(); }

// Subtracts the LF VGA's relative gain from a measured level in place. The integer argument is
// ignored: the setting comes from the last point that SetupHwForLFPathPoint set up successfully,
// so select the point and measure it before calling this, and call it once per reading. With a
// relative gain of -11 dB, a reading of -31 dBm becomes -20 dBm.
Status cCalibration300::RemoveLFPathGain(std::int32_t, float* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    *dBm -= static_cast<float>(m_constants.LFPathGain().GetVGARelativeGain(m_lfCalSetting));
    return noError;
}

// ---- IF channel response ----------------------------------------------------------------------

Status cCalibration300::SetIFChanRespTableSize(std::int32_t rows, std::int32_t cols)
{
    return m_constants.IFChanResp().SetTableSize(rows, cols);
}

Status cCalibration300::SetIFChanRespRow(std::int32_t row, double centreFreq, double firstFreq, double freqStep,
                                         std::int32_t count, const float* values)
{
    return m_constants.IFChanResp().SetRow(row, centreFreq, firstFreq, freqStep, count, values);
}

Status cCalibration300::GetIFChanRespRow(std::int32_t row, double* centreFreq, double* firstFreq, double* freqStep,
                                         std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide)
{
    return m_constants.IFChanResp().GetRow(row, centreFreq, firstFreq, freqStep, count, values, tuningOffset,
                                           lo1HighSide);
}

Status cCalibration300::StoreIFChanRespConstants() { return storeConstant(m_constants.IFChanResp()); }

Status cCalibration300::BeginIFChanRespCal(std::int32_t rows, std::uint32_t cols)
{
    std::int32_t c = 0;
    if (!toInt(cols, c))
        return errorParameter;
    return SetIFChanRespTableSize(rows, c);
}

// Slot form of SetIFChanRespRow. The row is range-checked and the whole-hertz step becomes a
// double, which is exact up to 2^53 Hz.
Status cCalibration300::SetIFChanRespCalData(std::uint32_t row, double centreFreq, double firstFreq,
                                             std::uint64_t stepHz, std::int32_t count, float* values)
{
    std::int32_t r = 0;
    if (!toInt(row, r))
        return errorParameter;
    return SetIFChanRespRow(r, centreFreq, firstFreq, static_cast<double>(stepHz), count, values);
}

// Slot form of GetIFChanRespRow, which converts the step, count, offset and side flag to the
// slot's unsigned types. A negative tuning offset is passed as its two's complement bits: -5 Hz
// comes out as 2^64 - 5, and the caller gets -5 back by casting to a signed 64-bit integer. An
// offset that is not finite or is 9e18 or more in size is given as 0.
Status cCalibration300::GetIFChanRespCalData(std::uint32_t row, double* centreFreq, double* firstFreq,
                                             std::uint64_t* stepHz, std::uint32_t* count, float** values,
                                             std::uint64_t* tuningOffsetHz, std::uint8_t* lo1HighSide)
{
    std::int32_t r = 0;
    // Only the four outputs converted in this method are checked here, because they are
    // dereferenced here; the centre frequency, first frequency and values pointers go on to the
    // constant as they came.
    if (!toInt(row, r) || stepHz == nullptr || count == nullptr || tuningOffsetHz == nullptr || lo1HighSide == nullptr)
        return errorParameter;
    // Locals take the constant's own types, so the converted outputs are written only after the
    // row has been read successfully.
    double step = 0.0, offset = 0.0;
    std::int32_t n = 0;
    bool high = false;
    const Status st = GetIFChanRespRow(r, centreFreq, firstFreq, &step, &n, values, &offset, &high);
    if (st != noError)
        return st;
    *stepHz = step >= 0.0 && step < 1.8e19 ? static_cast<std::uint64_t>(std::llround(step)) : 0;
    *count = static_cast<std::uint32_t>(n);
    *tuningOffsetHz = std::isfinite(offset) && std::fabs(offset) < 9e18
        ? static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(offset)))
        : 0;
    *lo1HighSide = high ? 1 : 0;
    return noError;
}

// ---- LF path gain -------------------------------------------------------------------------------

Status cCalibration300::SetLFPathTableLayout(std::int32_t steps, std::int32_t rows, const std::int32_t* keys,
                                             std::int32_t nFreq, const double* freqs)
{
    return m_constants.LFPathGain().SetTableLayout(steps, rows, keys, nFreq, freqs);
}

// Sets the hardware up for one LF path point: sample rate and record length come from the
// constant's plan, the first of the three path flags is on and the other two off, RF attenuation
// is 0, the IF VGA is fixed and only the LF setting follows the point.
Status cCalibration300::SetupHwForLFPathPoint(std::int32_t point)
{
    if (point < 0 || point >= kLFPathPoints)
        return errorParameter;
    LFPathCalibInfo info {};
    if (const Status st = m_constants.LFPathGain().GetCalibInfo(&info); st != noError)
        return st;
    const double setting = static_cast<double>(point + kLFVGAFirstSetting);
    const Status st =
        SetupHwForCalibration(info.sampleRate, info.recordLength, true, false, false, 0.0, kLFPointIFVGA, setting);
    // RemoveLFPathGain reads this later, so it is updated only when the hardware took the setting.
    // After a failure it still names the last point that was set up successfully.
    if (st == noError)
        m_lfCalSetting = setting;
    return st;
}

Status cCalibration300::GetLFPathRefLevel(std::int32_t point, float* dBm)
{
    return m_constants.LFPathGain().GetRefLevel(point, dBm);
}

Status cCalibration300::SetLFPathVGAGains(std::int32_t count, const float* gains)
{
    return m_constants.LFPathGain().SetVGAGains(count, gains);
}

Status cCalibration300::SetLFPathGainRow(std::int32_t key, std::int32_t count, const float* gains)
{
    return m_constants.LFPathGain().SetGainRow(key, count, gains);
}

Status cCalibration300::GetLFPathVGAGains(std::int32_t* count, float** gains)
{
    return m_constants.LFPathGain().GetVGAGains(count, gains);
}

Status cCalibration300::GetLFPathRowKeys(std::int32_t* count, std::int32_t** keys)
{
    return m_constants.LFPathGain().GetRowKeys(count, keys);
}

Status cCalibration300::GetLFPathGainRowByKey(std::int32_t key, std::int32_t* count, float** gains, double** freqs)
{
    return m_constants.LFPathGain().GetGainRowByKey(key, count, gains, freqs);
}

Status cCalibration300::StoreLFPathConstants() { return storeConstant(m_constants.LFPathGain()); }

Status cCalibration300::LoadLFPathConstants() { return m_constants.LFPathGain().LoadFromDevice(); }

Status cCalibration300::BeginLFPathGainCal300(std::int32_t steps, std::int32_t rows, std::int32_t* keys,
                                              std::int32_t nFreq, double* freqs)
{
    return SetLFPathTableLayout(steps, rows, keys, nFreq, freqs);
}

Status cCalibration300::SelectLFPathGainCalPoint300(std::int32_t point) { return SetupHwForLFPathPoint(point); }

Status cCalibration300::GetLFPathGainCalValue300(std::int32_t point, float* dBm)
{
    return GetLFPathRefLevel(point, dBm);
}

// Takes the VGA gains through an untyped slot; the pointer must refer to count floats. A count
// above the signed range is refused before the constant sees it.
Status cCalibration300::LFPathGainCalDataA300(std::uint32_t count, void* gains)
{
    std::int32_t n = 0;
    if (!toInt(count, n))
        return errorParameter;
    return SetLFPathVGAGains(n, static_cast<const float*>(gains));
}

// Takes one gain row, addressed by its key and not by its position in the table. Key and count
// must both fit a signed integer, otherwise nothing is passed on.
Status cCalibration300::LFPathGainCalDataB300(std::uint32_t key, std::uint32_t count, void* gains)
{
    std::int32_t k = 0, n = 0;
    if (!toInt(key, k) || !toInt(count, n))
        return errorParameter;
    return SetLFPathGainRow(k, n, static_cast<const float*>(gains));
}

Status cCalibration300::GetLFPathGainCalTable300(std::int32_t* count, float** gains)
{
    return GetLFPathVGAGains(count, gains);
}

// The two untyped pointers must refer to a 32-bit signed count and to a pointer to 32-bit signed
// keys. The keys read here are what LFPathGainCalDataD300 takes to fetch a row.
Status cCalibration300::LFPathGainCalDataC300(void* count, void* keys)
{
    return GetLFPathRowKeys(static_cast<std::int32_t*>(count), static_cast<std::int32_t**>(keys));
}

Status cCalibration300::LFPathGainCalDataD300(std::uint32_t key, void* count, void* gains, void* freqs)
{
    std::int32_t k = 0;
    if (!toInt(key, k))
        return errorParameter;
    return GetLFPathGainRowByKey(k, static_cast<std::int32_t*>(count), static_cast<float**>(gains),
                                 static_cast<double**>(freqs));
}

// ---- IF VGA -------------------------------------------------------------------------------------

Status cCalibration300::SetupHwForIFVGAPoint(std::int32_t point)
{
    // This check guards the index into the settings list below, so the limit must not exceed the
    // length of that list.
    if (point < 0 || point >= kIFVGAPoints)
        return errorParameter;
    IFVGACalibInfo info {};
    if (const Status st = m_constants.RFPathIFVGA().GetCalibInfo(&info); st != noError)
        return st;
    // The plan's double after its flags is the RF attenuation of the calibration point.
    return SetupHwForCalibration(info.sampleRate, info.recordLength, info.flags[0] != 0, info.flags[1] != 0,
                                 info.flags[2] != 0, info.reserved, info.settingsList[point], 0.0);
}

Status cCalibration300::GetIFVGARefLevel(std::int32_t point, float* dBm)
{
    return m_constants.RFPathIFVGA().GetRefLevel(point, dBm);
}

Status cCalibration300::InvalidateIFVGA(std::int32_t unused) { return m_constants.RFPathIFVGA().Invalidate(unused); }

Status cCalibration300::SetIFVGAGains(std::int32_t count, const float* gains)
{
    return m_constants.RFPathIFVGA().SetGains(count, gains);
}

Status cCalibration300::GetIFVGAGains(std::int32_t* count, float** gains)
{
    return m_constants.RFPathIFVGA().GetGains(count, gains);
}

Status cCalibration300::StoreIFVGAConstants() { return storeConstant(m_constants.RFPathIFVGA()); }

Status cCalibration300::LoadIFVGAConstants() { return m_constants.RFPathIFVGA().LoadFromDevice(); }

Status cCalibration300::GetRFPathIFVGAStepValue300(std::int32_t point, float* dBm)
{
    return GetIFVGARefLevel(point, dBm);
}

// Unlike the counts and indices of the other slots, this value is clamped and not refused:
// 0xFFFFFFFF is passed on as 0x7FFFFFFF, so the invalidation is requested whatever the caller
// gives.
Status cCalibration300::RFPathIFVGACalDataA300(std::uint32_t unused)
{
    return InvalidateIFVGA(static_cast<std::int32_t>(std::min<std::uint32_t>(unused, 0x7FFFFFFF)));
}

Status cCalibration300::RFPathIFVGACalDataB300(std::uint32_t count, void* gains)
{
    std::int32_t n = 0;
    if (!toInt(count, n))
        return errorParameter;
    return SetIFVGAGains(n, static_cast<const float*>(gains));
}

Status cCalibration300::RFPathIFVGACalDataC300(void* count, void* gains)
{
    return GetIFVGAGains(static_cast<std::int32_t*>(count), static_cast<float**>(gains));
}

// ---- RF step attenuator ------------------------------------------------------------------------

Status cCalibration300::SetupHwForRFAttenPoint(std::int32_t point)
{
    if (point < 0 || point >= kRFAttenPoints)
        return errorParameter;
    RFAttenCalibInfo info {};
    if (const Status st = m_constants.RFPathRFAtten().GetCalibInfo(&info); st != noError)
        return st;
    // The plan's double after its flags is the IF VGA setting of the calibration point.
    return SetupHwForCalibration(info.sampleRate, info.recordLength, info.flags[0] != 0, info.flags[1] != 0,
                                 info.flags[2] != 0, info.settingsList[point], info.reserved, 0.0);
}

Status cCalibration300::GetRFAttenRefLevel(std::int32_t point, float* dBm)
{
    return m_constants.RFPathRFAtten().GetRefLevel(point, dBm);
}

Status cCalibration300::SetRFAttenFrequencies(std::int32_t count, const double* freqs)
{
    return m_constants.RFPathRFAtten().SetFrequencies(count, freqs);
}

Status cCalibration300::SetRFAttenRow(std::int32_t setting, std::int32_t count, const float* gains)
{
    return m_constants.RFPathRFAtten().SetRow(setting, count, gains);
}

Status cCalibration300::GetRFAttenRow(std::int32_t setting, std::int32_t* count, float** gains, double** freqs)
{
    return m_constants.RFPathRFAtten().GetRow(setting, count, gains, freqs);
}

Status cCalibration300::StoreRFAttenConstants() { return storeConstant(m_constants.RFPathRFAtten()); }

Status cCalibration300::LoadRFAttenConstants() { return m_constants.RFPathRFAtten().LoadFromDevice(); }

Status cCalibration300::GetRFPathRFAttenStepValue300(std::int32_t point, float* dBm)
{
    return GetRFAttenRefLevel(point, dBm);
}

Status cCalibration300::RFPathRFAttenCalDataA300(std::int32_t count, double* freqs)
{
    return SetRFAttenFrequencies(count, freqs);
}

// The slot is declared with integer pointers but carries floats. The cast reinterprets the bits
// and converts no numbers, so the caller must pass an array of count floats.
Status cCalibration300::RFPathRFAttenCalDataB300(std::int32_t setting, std::int32_t count, std::int32_t* gains)
{
    return SetRFAttenRow(setting, count, reinterpret_cast<const float*>(gains));
}

// Reads an attenuator row through the slot's integer and untyped pointers. The gains pointer must
// be read as a pointer to floats and the frequency pointer as one to doubles.
Status cCalibration300::RFPathRFAttenCalDataC300(std::int32_t setting, std::int32_t* count, std::int32_t** gains,
                                                 void** freqs)
{
    // These two are written in this method after the read, so they are checked first; the count
    // pointer is left to the constant.
    if (gains == nullptr || freqs == nullptr)
        return errorParameter;
    float* g = nullptr;
    double* f = nullptr;
    const Status st = GetRFAttenRow(setting, count, &g, &f);
    if (st != noError)
        return st;
    *gains = reinterpret_cast<std::int32_t*>(g);
    *freqs = f;
    return noError;
}

// ---- RF path gain ----------------------------------------------------------------------------------

Status cCalibration300::SetupHwForRFPathPoint(std::int32_t path)
{
    RFPathGainCalibConstant& c = m_constants.RFPathGain();
    bool inputAtten = false, preamp = false, meAmp = false;
    // There is no separate range check on the path; this lookup serves as one, and whatever status
    // it fails with is reported as errorParameter.
    if (const Status st = c.GetPathSettings(path, &inputAtten, &preamp, &meAmp); st != noError)
        return errorParameter;
    RFPathGainCalibInfo info {};
    if (const Status st = c.GetCalibInfo(&info); st != noError)
        return st;
    // The plan's two doubles after its record length: RF attenuation and IF VGA.
    return SetupHwForCalibration(info.sampleRate, info.recordLength, inputAtten, preamp, meAmp, info.reserved,
                                 info.span, 0.0);
}

Status cCalibration300::GetRFPathRefLevel(std::int32_t path, float* dBm)
{
    return m_constants.RFPathGain().GetRefLevel(path, dBm);
}

Status cCalibration300::SetRFPathFrequencies(std::int32_t count, const double* freqs)
{
    return m_constants.RFPathGain().SetFrequencies(count, freqs);
}

// Takes the IF VGA and attenuator contributions out of a reading, so that what remains belongs to
// the RF path. It uses the same plan settings as SetupHwForRFPathPoint, so the reading must come
// from that set-up, and the result depends on what the IF VGA and attenuator constants hold at the
// time. With an IF VGA gain of 1.5 dB and an attenuator gain of -10 dB the sum is -8.5 dB, and -30
// dBm becomes -21.5 dBm.
Status cCalibration300::RemoveIFAndAttenGain(float* dBm)
{
    if (dBm == nullptr)
        return errorParameter;
    RFPathGainCalibInfo info {};
    if (const Status st = m_constants.RFPathGain().GetCalibInfo(&info); st != noError)
        return st;
    double cf = 0.0;
    dataManager.GetCenterFreq(&cf);
    const double ifVga = m_constants.RFPathIFVGA().GetRelativeGain(info.span);
    // The attenuator gain depends on frequency as well as setting, so it is looked up at the
    // current centre frequency; the hardware must still be tuned where the reading was taken.
    const double atten = m_constants.RFPathRFAtten().GetAttenuatorGain(info.reserved, cf);
    *dBm -= static_cast<float>(ifVga + atten);
    return noError;
}

Status cCalibration300::SetRFPathGainTable(std::int32_t path, std::int32_t count, const float* gains)
{
    return m_constants.RFPathGain().SetGainTable(path, count, gains);
}

Status cCalibration300::GetRFPathGainTable(std::int32_t path, std::int32_t* count, float** gains, double** freqs)
{
    return m_constants.RFPathGain().GetGainTable(path, count, gains, freqs);
}

Status cCalibration300::StoreRFPathConstants() { return storeConstant(m_constants.RFPathGain()); }

Status cCalibration300::LoadRFPathConstants() { return m_constants.RFPathGain().LoadFromDevice(); }

Status cCalibration300::SelectRFPathGainCalPoint300(std::uint32_t path)
{
    std::int32_t p = 0;
    if (!toInt(path, p))
        return errorParameter;
    return SetupHwForRFPathPoint(p);
}

Status cCalibration300::RFPathGainCalDataA300(std::uint32_t path, void* dBm)
{
    std::int32_t p = 0;
    if (!toInt(path, p))
        return errorParameter;
    return GetRFPathRefLevel(p, static_cast<float*>(dBm));
}

Status cCalibration300::RFPathGainCalDataB300(std::uint32_t count, void* freqs)
{
    std::int32_t n = 0;
    if (!toInt(count, n))
        return errorParameter;
    return SetRFPathFrequencies(n, static_cast<const double*>(freqs));
}

Status cCalibration300::RFPathGainCalDataC300(std::uint32_t path, std::uint32_t count, void* gains)
{
    std::int32_t p = 0, n = 0;
    if (!toInt(path, p) || !toInt(count, n))
        return errorParameter;
    return SetRFPathGainTable(p, n, static_cast<const float*>(gains));
}

Status cCalibration300::RFPathGainCalDataD300(std::uint32_t path, void* count, void* gains, void* freqs)
{
    std::int32_t p = 0;
    if (!toInt(path, p))
        return errorParameter;
    return GetRFPathGainTable(p, static_cast<std::int32_t*>(count), static_cast<float**>(gains),
                              static_cast<double**>(freqs));
}

// ---- RF path gain normalisation -------------------------------------------------------------------

Status cCalibration300::MeasureRFPathGainNorm(Numa::MatReal32& table)
{
    RFPathGainNormCalibInfo info {};
    if (const Status st = m_constants.RFPathGainNorm().GetCalibInfo(&info); st != noError)
        return st;
    // The count is held within the constant's maximum because it indexes the midpoint list; a
    // negative count becomes 0 and gives a table without columns.
    const int count = std::clamp(info.midpointCount, 0, RFPathGainNormCalibConstant::kMaxMidpoints);
    // At least one reading is taken per cell, which also keeps the division by this number away
    // from zero.
    const int averages = std::max(info.averages, 1);
    table.Resize(3, static_cast<std::size_t>(count));
    table.SetZero();
    {
        // The inner block ends the transaction object before the first measurement, so the source
        // switching is not held open across the run.
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(true);
        rfControl.SetNrmSourceEnable(true);
    }
    // A failed measurement ends the run: a table of partial averages is no normalisation.
    Status first = noError;
    for (int row = 0; row < 3 && first == noError; ++row) {
        bool inputAtten = false, preamp = false, meAmp = false;
        // Only the preamplifier and the third amplifier follow the path's own settings; the input
        // attenuator is taken from the plan's flag for all three rows.
        first = m_constants.RFPathGain().GetPathSettings(info.paths[row], &inputAtten, &preamp, &meAmp);
        if (first == noError)
            first = SetupHwForCalibration(info.sampleRate, info.recordLength, info.flag != 0, preamp, meAmp,
                                          info.reserved, info.span, 0.0);
        for (int k = 0; k < count && first == noError; ++k) {
            // The path is set up once per row, and within the row only the centre frequency moves.
            // The tuning has to come after the set-up and before the readings of its cell.
            first = m_hw.SetCenterFreq(info.midpoints[k], true, -1.0);
            double watts = 0.0;
            for (int a = 0; a < averages && first == noError; ++a) {
                float dBm = 0.0f;
                first = MeasureADCPower(&dBm);
                // Readings are averaged as power, not as dB. For 0 dBm and -10 dBm that is 1 mW
                // and 0.1 mW, a mean of 0.55 mW or about -2.6 dBm, where averaging the dB values
                // would give -5 dBm.
                watts += Numa::UnitConversion::dBm2Watt(static_cast<double>(dBm));
            }
            // After a failed reading the sum is incomplete, so the cell keeps its zero and the
            // status tells the caller to discard the table.
            if (first == noError)
                table(static_cast<std::size_t>(row), static_cast<std::size_t>(k)) =
                    static_cast<float>(Numa::UnitConversion::Watt2dBm(watts / averages));
        }
    }
    {
        // The loops above end through their conditions and do not return, so a failed run also
        // gets here and the source is switched off again. An early return inside them would leave
        // it selected and enabled.
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(false);
        rfControl.SetNrmSourceEnable(false);
    }
    KVX_LOG(LOG_CAL, "cCalibration300::MeasureRFPathGainNorm(%d frequencies) = %d", count, first);
    return first;
}

Status cCalibration300::CalibrateRFPathGainNorm()
{
    Numa::MatReal32 table;
    // The constant is touched only after a complete run, so a failed measurement keeps the
    // previous normalisation. Writing the new table to the device is a separate call to
    // StoreRFPathGainNormConstants.
    if (const Status st = MeasureRFPathGainNorm(table); st != noError)
        return st;
    return m_constants.RFPathGainNorm().SetNormTable(table);
}

// Repeats the normalisation measurement and keeps it as the drift table, leaving the normalisation
// table to CalibrateRFPathGainNorm. If the configuration asks for it, the result is also added to
// a text report; by then the drift table is already set, so a report that cannot be written is
// logged and the method still succeeds.
Status cCalibration300::CalibrateRFPathGainDrift()
{
    Numa::MatReal32 table;
    if (const Status st = MeasureRFPathGainNorm(table); st != noError)
        return st;
    if (const Status st = m_constants.RFPathGainNorm().SetDriftTable(table); st != noError)
        return st;
    HwConfigOverrides o;
    // Without a configuration file the overrides keep their defaults, and those decide whether the
    // report is written.
    if (m_hw.HwConfigFile != nullptr)
        m_hw.HwConfigFile->GetOverrides(o);
    if (!o.DumpGainNorm)
        return noError;

    std::string text = "\n";
    char line[128];
    const std::time_t now = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    // ctime_r needs room for at least 26 characters. If it fails, the report simply has no time
    // line.
    char when[64] = {};
    if (::ctime_r(&now, when) != nullptr)
        text += when;  // ends in its line feed
    std::string serial;
    dataManager.GetDeviceSerialNumberString(serial);
    text += serial.substr(0, kSerialChars) + "\n";
    // Without a temperature sensor the report shows 0.000000 degC, so a zero there can also mean
    // that no sensor was found.
    double temperature = 0.0;
    if (iTempSense* sensor = rfControl.GetTempSensor())
        temperature = sensor->GetTemperature();
    std::snprintf(line, sizeof line, "%f degC\n", temperature);
    text += line;
    RFPathGainNormCalibInfo info {};
    m_constants.RFPathGainNorm().GetCalibInfo(&info);
    // The report is the table turned round: one line per frequency, holding the frequency and then
    // the three path levels, for example 1000.000000,-20.100000,-20.200000,-20.300000. The second
    // bound keeps the index inside the midpoint list, which is read again from the plan here.
    for (std::size_t k = 0; k < table.GetCols() && k < std::size(info.midpoints); ++k) {
        std::snprintf(line, sizeof line, "%f", info.midpoints[k]);
        text += line;
        for (std::size_t r = 0; r < table.GetRows(); ++r) {
            std::snprintf(line, sizeof line, ",%f", static_cast<double>(table(r, k)));
            text += line;
        }
        text += "\n";
    }
    // Appended while the file stays small; a larger one starts again empty.
    const auto path = kvx::platform::mapFixedPath(kGainNormDump);
    kvx::platform::ensurePrivateDir(path.parent_path());
    if (!kvx::platform::appendReport(path, text, kGainNormDumpMaxBytes))
        KVX_LOG(LOG_ERROR, "cCalibration300::CalibrateRFPathGainDrift - cannot write %s", path.c_str());
    return noError;
}

Status cCalibration300::GetRFPathGainNormRow(std::int32_t row, std::int32_t* count, double** freqs, float** values)
{
    return m_constants.RFPathGainNorm().GetNormRow(row, count, freqs, values);
}

Status cCalibration300::StoreRFPathGainNormConstants()
{
    // This block has no debug copy.
    return m_constants.RFPathGainNorm().StoreToDevice();
}

Status cCalibration300::LoadRFPathGainNormConstants() { return m_constants.RFPathGainNorm().LoadFromDevice(); }

// The slot's type is a character pointer, but the data are floats and must be read as such. The
// output is written only when the row was read.
Status cCalibration300::GetRFPathGainNormTable300(std::int32_t row, std::int32_t* count, double** freqs, char** values)
{
    if (values == nullptr)
        return errorParameter;
    float* v = nullptr;
    const Status st = GetRFPathGainNormRow(row, count, freqs, &v);
    if (st == noError)
        *values = reinterpret_cast<char*>(v);
    return st;
}

// ---- IF channel response normalisation --------------------------------------------------------------

Status cCalibration300::CalibrateIFResponseNorm()
{
    IFChanRespNormCalibConstant& norm = m_constants.IFChanRespNorm();
    const AlignmentPlan plan = alignmentPlan();
    // The table is sized before the source is switched on, so this early return has nothing to
    // undo.
    if (const Status st = norm.SetTableSize(IFChanRespNormCalibConstant::kRows, plan.setup.pointCount); st != noError)
        return st;
    {
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(true);
        rfControl.SetNrmSourceEnable(true);
    }
    Status first = noError;
    for (std::int32_t row = 0; row < IFChanRespNormCalibConstant::kRows && first == noError; ++row) {
        const double f = plan.frequencies[row];
        IFResponse r;
        first = MeasureIFResponse(f, plan.setup, &r);
        // Leaving the loop, and not the method, skips the row that was not measured but still
        // reaches the block that switches the source off.
        if (first != noError)
            break;
        // The response is measured in doubles while the constant takes single precision, so the
        // row is copied value by value at the length actually measured.
        Numa::VecReal32 values(r.valuesDb.size());
        for (std::size_t k = 0; k < r.valuesDb.size(); ++k)
            values[k] = static_cast<float>(r.valuesDb[k]);
        first = norm.SetRow(row, values, f, r.firstFreq, r.step, r.tuningOffset, r.lo1HighSide != 0);
    }
    {
        ScopedTransaction burst(rfControl);
        rfControl.SetNrmSourceSelect(false);
        rfControl.SetNrmSourceEnable(false);
    }
    KVX_LOG(LOG_CAL, "cCalibration300::CalibrateIFResponseNorm = %d", first);
    return first;
}

Status cCalibration300::GetIFResponseNormRow(std::int32_t row, std::int32_t* count, double** freqs, float** values)
{
    return m_constants.IFChanRespNorm().GetRow(row, count, freqs, values);
}

Status cCalibration300::StoreIFResponseNormConstants() { return storeConstant(m_constants.IFChanRespNorm()); }

Status cCalibration300::LoadIFResponseNormConstants() { return m_constants.IFChanRespNorm().LoadFromDevice(); }

// Untyped slot for a normalisation row: count must refer to a 32-bit signed integer, freqs to a
// pointer to doubles and values to a pointer to floats.
Status cCalibration300::IFChanRespNormCalData300(std::uint32_t row, void* count, void* freqs, void* values)
{
    std::int32_t r = 0;
    if (!toInt(row, r))
        return errorParameter;
    return GetIFResponseNormRow(r, static_cast<std::int32_t*>(count), static_cast<double**>(freqs),
                                static_cast<float**>(values));
}

}  // namespace KVX300_API
