// Identity and versions, temperature, alignment bookkeeping, the log text with its status
// line, register and battery reads, and the battery status record.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rfcontrol/RFControl.hpp"
#include "common/calib_constant_interfaces.hpp"
#include "common/calkit/client_settings.hpp"
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/VersionInfo.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "api/flash/UsbFlashController.hpp"
#include "common/definitions.hpp"
#include "platform/clock.hpp"
#include "common/product_interfaces.hpp"
#include "common/register_pair.hpp"
#include "api/status/StatusText.hpp"
#include "toolbelt/StringConversions.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

// "V<major>.<minor>", or "V<major>" without a minor number.
std::string versionText(unsigned major, int minor = -1)
{
    // Sixteen bytes are ample for the callers here, which pass byte values: the longest text is
    // "V255.255", eight characters and the terminator.
    char text[16];
    // Any negative minor means "no minor number"; 0 is a real one. So (2, 0) gives "V2.0" and (3)
    // gives "V3".
    if (minor < 0)
        std::snprintf(text, sizeof text, "V%u", major);
    else
        std::snprintf(text, sizeof text, "V%u.%d", major, minor);
    return text;
}

std::uint64_t nowTicks()
{
    // Wall-clock time in ticks of 100 ns since the system clock's epoch, so one second is
    // 10,000,000 ticks. The clock comes from the platform layer, and a change of the system time
    // shows in these values.
    const auto d = kvx::platform::currentClock().systemNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// Reading of the RF board's temperature sensor; false without one.
bool boardTemperature(RFControl* rf, double* t)
{
    iTempSense* sensor = rf != nullptr ? rf->GetTempSensor() : nullptr;
    if (sensor == nullptr)
        return false;
    *t = sensor->GetTemperature();
    // True means that a sensor was asked, not that its value is plausible; callers that care test
    // the range themselves. Without a sensor *t is left alone, so callers choose their own
    // starting value.
    return true;
}

}  // namespace

// --- version record --------------------------------------------------------------------------

std::shared_ptr<AbstractRevisionInfo> cDataManager::VersionRecord()
{
    // The lock covers the check and the rebuild together, so two threads cannot both replace the
    // record.
    std::lock_guard lock(versionInfoMutex_);
    // The address of the replay header serves as the key of the cached record. It is null without
    // a replay, so starting, changing or ending a replay each leads to a new record on the next
    // call.
    const void* header = replayHeader_.get();
    if (versionInfo_ == nullptr || versionInfoHeader_ != header) {
        if (replayHeader_ != nullptr)
            versionInfo_ = MakeReplayVersionInfo(replayHeader_, this);
        else
            versionInfo_ = std::make_shared<KVXVersionInfo>(this);
        versionInfoHeader_ = header;
    }
    // Returned as a shared pointer, so a caller can go on using its record after another thread
    // has put a new one in the cache.
    return versionInfo_;
}

// Null when the current record is not a KVXVersionInfo. The pointer does not own the record: it is
// good only while the cache, or someone else, still holds it.
KVXVersionInfo* cDataManager::GetVersionInfo() { return dynamic_cast<KVXVersionInfo*>(VersionRecord().get()); }

// --- identity ------------------------------------------------------------------------------

Status cDataManager::GetDeviceFamily(std::uint32_t* family)
{
    // A connected, unsimulated instrument answers over USB. Otherwise the RF object's family is
    // used, and with neither the answer is kFamilyNotSet, still with status 0.
    if (family == nullptr)
        return errorParameter;
    *family = usb_ != nullptr && usb_->IsConnected() && simulation_ == 0 ? usb_->ProductFamily()
        : rf_ != nullptr                                                 ? rf_->GetProductFamily()
                                                                         : kFamilyNotSet;
    return 0;
}

Status cDataManager::GetAPIVersion(char* text)
{
    if (text == nullptr)
        return errorParameter;
    // The caller's buffer must hold at least 100 bytes. strncpy fills the first 99, padding with
    // zeros after a short text, and the next line writes the last one, which also ends a text that
    // was cut.
    std::strncpy(text, kApiVersion, 99);
    text[99] = 0;
    return 0;
}

Status cDataManager::GuardedVersionRead(std::uint8_t* major, std::uint8_t* minor, bool fpga)
{
    // Both version calls share this body, and the flag picks the name shown in the trace as well
    // as the version that is read.
    KVX_LOG(LOG_TRACE, fpga ? "-cDataManager::GetFPGAVersion" : "-cDataManager::GetFirmwareVersion");
    if (major == nullptr || minor == nullptr)
        return errorParameter;
    try {
        const std::shared_ptr<AbstractRevisionInfo> info = VersionRecord();
        // The low byte comes first: bytes {3, 1} give major 1 and minor 3. Both outputs are
        // written after the read, so a read that throws leaves them untouched.
        const VersionBytes v = fpga ? info->GetFPGAVersion() : info->GetFX3Version();
        *minor = v[0];
        *major = v[1];
        return 0;
    } catch (...) {
        // No exception leaves the version and identity calls; whatever the record throws becomes
        // this one status.
        return errorVersionInfo;
    }
}

Status cDataManager::GetFirmwareVersion(std::uint8_t* major, std::uint8_t* minor)
{
    return GuardedVersionRead(major, minor, false);
}

Status cDataManager::GetFPGAVersion(std::uint8_t* major, std::uint8_t* minor)
{
    return GuardedVersionRead(major, minor, true);
}

Status cDataManager::GetHWVersion(std::uint8_t* version)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetHWVersion");
    if (version == nullptr)
        return errorParameter;
    try {
        *version = VersionRecord()->GetHWVersion();
        return 0;
    } catch (...) {
        return errorVersionInfo;
    }
}

Status cDataManager::GetDeviceSerialNumber(std::wstring& out)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetDeviceSerialNumber");
    try {
        // Read into a local first, so that out keeps its old contents if the record throws.
        std::wstring s = VersionRecord()->GetSerialNumber();
        out = std::move(s);
        return 0;
    } catch (...) {
        return errorVersionInfo;
    }
}

Status cDataManager::GetDeviceNomenclature(std::wstring& out)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetDeviceNomenclature");
    try {
        std::wstring s = VersionRecord()->GetNomenclature();
        out = std::move(s);
        return 0;
    } catch (...) {
        return errorVersionInfo;
    }
}

Status cDataManager::GetDeviceSerialNumberString(std::string& out)
{
    try {
        // Starts empty, so a serial number that cannot be read comes out as an empty text with
        // status 0.
        std::wstring wide;
        GetDeviceSerialNumber(wide);
        std::string s = wstring2string(wide);
        out = std::move(s);
        return 0;
    } catch (...) {
        return errorVersionInfo;
    }
}

Status cDataManager::GetDeviceNomenclatureString(std::string& out)
{
    try {
        std::wstring wide;
        GetDeviceNomenclature(wide);
        std::string s = wstring2string(wide);
        out = std::move(s);
        return 0;
    } catch (...) {
        return errorVersionInfo;
    }
}

Status cDataManager::GetInfoNomenclature(std::wstring& out)
{
    // The placeholder stays, with status 0, while there is no RF object or definitions record. It
    // also stays when the read below fails, but then with that call's error.
    out = L"Not Set";
    if (rf_ == nullptr || rf_->GetDefinitions() == nullptr)
        return 0;
    return GetDeviceNomenclature(out);
}

// Fills the texts in a fixed order and stops at the first error. The texts before it stay valid
// and filled counts them: if the firmware version cannot be read, filled is 3, for nomenclature,
// serial and API version. A new text must therefore be added together with its count, in reading
// order.
Status cDataManager::GetIdentityTexts(IdentityTexts* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = IdentityTexts {};
    std::wstring wide;
    if (const Status st = GetInfoNomenclature(wide); st != 0)
        return st;
    out->nomenclature = wstring2string(wide);
    ++out->filled;
    if (const Status st = GetDeviceSerialNumber(wide); st != 0)
        return st;
    out->serial = wstring2string(wide);
    ++out->filled;
    out->api = kApiVersion;
    ++out->filled;
    std::uint8_t major = 0, minor = 0, hw = 0;
    if (const Status st = GetFirmwareVersion(&major, &minor); st != 0)
        return st;
    out->firmware = versionText(major, minor);
    ++out->filled;
    if (const Status st = GetFPGAVersion(&major, &minor); st != 0)
        return st;
    out->fpga = versionText(major, minor);
    ++out->filled;
    if (const Status st = GetHWVersion(&hw); st != 0)
        return st;
    // The hardware version is a single number, so the text has no minor part: 4 gives "V4".
    out->hardware = versionText(hw);
    ++out->filled;
    return 0;
}

std::uint8_t cDataManager::GetSimulationMode() { return simulation_; }
VersionTriple cDataManager::GetDataFileVersion() { return KVXVersionedHeaderFile::kFormatVersion; }

double cDataManager::GetSampleGainScalingFactor(bool refresh) { return path_.SampleGainScalingFactor(refresh); }

Status cDataManager::SetMFCSerialNumber(std::string serial)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetMFCSerialNumber(%s)", serial.c_str());
    if (rf_ == nullptr || !rf_->IsMFCPresent())
        return errorMFCHWNotPresent;
    // An MFC board of revision 0 is accepted without writing anything, so success here does not
    // prove that the number was stored.
    if (rf_->GetMFCBoardRevision() == 0)
        return 0;
    if (usb_ == nullptr)
        return errorNotSupported;
    return UsbFlashController(*usb_).SetMFCSerialNumber(serial.c_str());
}

// --- temperature -------------------------------------------------------------------------

double& cDataManager::TemperatureTestValue()
{
    // Static, so the test value is shared by all connection objects of the process. The reference
    // lets a caller set it as well as read it.
    static double value = 40.0;
    return value;
}

double cDataManager::GetDeviceTemperature()
{
    if (tempTest_) {
        double& v = TemperatureTestValue();
        // Each call in test mode moves the value up by 5 degrees. From 40 it goes 45, 50 and on to
        // 85; being above 80, it then falls to 20 + 5 = 25 and climbs again.
        v = (v > 80.0 ? 20.0 : v) + 5.0;
        return v;
    }
    // Without a sensor the answer is 0.0, which cannot be told from a real 0 degrees.
    double t = 0.0;
    boardTemperature(rf_, &t);
    return t;
}

Status cDataManager::GetOverTemperatureStatus(bool* over)
{
    if (over == nullptr)
        return errorParameter;
    // The limit is tested before the temperature is asked for, so in test mode the value does not
    // move on when there is no limit. A temperature equal to the limit already counts as over.
    const cDefinitions* defs = rf_ != nullptr ? rf_->GetDefinitions() : nullptr;
    // A definitions record without a limit (0) never reports over-temperature.
    *over = defs != nullptr && defs->MaxTemperature > 0.0 && GetDeviceTemperature() >= defs->MaxTemperature;
    return 0;
}

// --- alignment bookkeeping -------------------------------------------------------------------

std::int32_t cDataManager::MinutesSince(std::uint64_t ticks)
{
    // Signed: a system clock set back before T gives 0 minutes, not a wrapped count.
    const std::int64_t elapsed = static_cast<std::int64_t>(nowTicks() - ticks);
    if (elapsed <= 0)
        return 0;
    // Rounds to the nearest minute. A minute is 600,000,000 ticks and half of one is added first:
    // 89 seconds give 1,190,000,000 / 600,000,000 = 1, and 90 seconds give 2.
    return static_cast<std::int32_t>((elapsed + 300000000) / 600000000);
}

Status cDataManager::RunAlignment()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::RunAlignment");
    // Refused before anything is parked, so these early returns have nothing to restore.
    if (simulation_)
        return errorStreamingOperationNotSupported;
    if (calibration_ == nullptr)
        return errorNotSupported;
    // Swept IQ is parked before the calibration starts, and the result is kept because only what
    // was parked here may be restored at the end, whether the alignment succeeded or not.
    const bool parked = ParkSweptIQ();
    Status st = 0;
    {
        // The inner block ends this object's life right after the calibration, before the results
        // are recorded and before swept IQ is restored.
        const calkit::ClientSettingsKept kept(*this);
        st = calibration_->RunAlignment();
    }
    // Temperature and time change only on success. After a failure they still describe the last
    // good alignment, while the status below records the failure.
    if (st == 0) {
        double t = 0.0;
        if (boardTemperature(rf_, &t)) {
            alignmentTemperature_ = t;
            // The gain normalisation's temperature-drift term follows the last alignment.
            if (CalibrationBaseConstants* constants = calibration_->GetCalibrationConstants())
                if (Numa::iRFPathGainNormCalibConstant* norm = constants->GetRFPathGainNormCalibConstant())
                    norm->SetAlignmentTemperature(t);
        }
        // Taken after the calibration has finished, so the realignment interval counts from the
        // end of the alignment.
        lastAlignmentTime_ = nowTicks();
        // An alignment during warm-up does not set warmAlignment_. IsAlignmentNeeded then goes on
        // using the warm-up rule and asks for another alignment once the instrument is warm. The
        // flag is only ever set here, not cleared.
        bool warm = false;
        IsWarmedUp(&warm);
        if (warm)
            warmAlignment_ = true;
    }
    // Last, so a reader that sees the new status sees the record it belongs to.
    alignmentStatus_ = static_cast<std::uint32_t>(st);
    if (parked)
        RestoreSweptIQ();
    return st;
}

Status cDataManager::IsAlignmentNeeded(bool* needed)
{
    if (needed == nullptr)
        return errorParameter;
    if (simulation_) {
        *needed = false;
        return 0;
    }
    // The status first: a success seen here brings its temperature and time with it.
    const bool failed = alignmentStatus_ != 0;
    // Both start as false because the calls below may return without writing: a missing sensor or
    // calibration object then counts as "inside the window".
    bool outside = false, due = false;
    IsTemperatureOutsideAlignmentWindow(&outside);
    // Until an alignment has been made warm, the end of the warm-up is what makes one due. After
    // that, the interval since the last alignment decides.
    if (warmAlignment_)
        IsRealignmentDue(&due);
    else
        IsWarmedUp(&due);
    *needed = due || outside || failed;
    return 0;
}

Status cDataManager::IsAligned(bool* aligned)
{
    if (aligned == nullptr)
        return errorParameter;
    *aligned = alignmentStatus_ == 0;
    return 0;
}

Status cDataManager::SetAlignmentTemperature(double celsius)
{
    // Sets only the temperature that the window is measured from. Status, time and the warm flag
    // have their own calls, so a caller handing over an earlier alignment has to make each of
    // them.
    alignmentTemperature_ = celsius;
    return 0;
}

Status cDataManager::SetAlignmentStatus(std::uint32_t status)
{
    alignmentStatus_ = status;
    return 0;
}

Status cDataManager::SetAlignmentTime(const std::uint64_t* ticks)
{
    if (ticks == nullptr)
        return errorParameter;
    lastAlignmentTime_ = *ticks;
    // Only a warm alignment's time is handed over (the normalisation cache keeps no other),
    // so the next one is due by the interval between alignments, not by the warm-up.
    warmAlignment_ = true;
    return 0;
}

Status cDataManager::IsWarmedUp(bool* warm)
{
    if (warm == nullptr)
        return errorParameter;
    // Without a calibration object the limit stays 0, and as MinutesSince is never negative the
    // instrument then counts as warm at once. Because minutes are rounded, a limit of 20 is
    // reached after 19 minutes 30 seconds.
    std::int32_t m = 0;
    if (calibration_ != nullptr)
        calibration_->GetMinutesForFirstAlignment(&m);
    *warm = MinutesSince(connectTime_) >= m;
    return 0;
}

Status cDataManager::IsRealignmentDue(bool* due)
{
    if (due == nullptr)
        return errorParameter;
    // The same scheme as the warm-up, counted from the last alignment: with no calibration object
    // the limit is 0 and an alignment is due at once.
    std::int32_t m = 0;
    if (calibration_ != nullptr)
        calibration_->GetMinutesForOtherAlignment(&m);
    *due = MinutesSince(lastAlignmentTime_) >= m;
    return 0;
}

Status cDataManager::IsTemperatureOutsideAlignmentWindow(bool* outside)
{
    if (outside == nullptr)
        return errorParameter;
    if (calibration_ == nullptr)
        return errorNotSupported;
    // Without a sensor nothing is known: the answer stays unwritten.
    double t = 0.0;
    if (!boardTemperature(rf_, &t))
        return errorNotSupported;
    // A reading beyond 1000 degrees either way is not believed and the sensor is asked once more.
    // The second reading is used as it comes.
    if (t > 1000.0 || t < -1000.0)
        boardTemperature(rf_, &t);
    double rise = 0.0, fall = 0.0;
    if (const Status st = calibration_->GetAlignmentTempRiseLimit(&rise); st != 0)
        return st;
    const Status st = calibration_->GetAlignmentTempFallLimit(&fall);
    // Read once, so that both limits are measured from the same value. With an alignment at 40, a
    // rise limit of 5 and a fall limit of 3, the window is 37 to 45, both ends included.
    const double aligned = alignmentTemperature_;
    *outside = t > aligned + rise || t < aligned - fall;
    return st;
}

// --- back-end forwarders -----------------------------------------------------------------------

void cDataManager::SetLO1FreqEx(double lo1, double cf, bool writeAllRegisters)
{
    // Without a product back end the three LO1 calls do nothing, and the getter answers 0.0.
    if (dmProduct_ != nullptr)
        dmProduct_->SetLO1FreqEx(lo1, cf, writeAllRegisters);
}

void cDataManager::SetLO1Freq(double lo1)
{
    if (dmProduct_ != nullptr)
        dmProduct_->SetLO1Freq(lo1);
}

double cDataManager::GetLO1Freq() { return dmProduct_ != nullptr ? dmProduct_->GetLO1Freq() : 0.0; }

// --- log text ----------------------------------------------------------------------------------

Status cDataManager::GetLog(char* text, int size)
{
    // At least 200 bytes are needed, because 100 are kept back for the status line at the end.
    if (text == nullptr || size < 200)
        return errorParameter;
    // The dump leaves the buffer untouched when it has too little room for log text: clear
    // it so that the status line never lands behind the caller's old contents.
    text[0] = '\0';
    GLOGGER().dumpLogData(text, size - 100);
    // Bounds the log text whatever the dump wrote, so the strlen below stays inside the buffer.
    // With a size of 200 the dump gets 100 bytes and the terminator sits at index 99, leaving at
    // least 101 bytes for the status line.
    text[size - 101] = '\0';

    // The answer unless something better is found: it stands when the register cannot be read or
    // the board value is neither of the two accepted ones.
    const char* line = "[Error reading system temperature]";
    // Declared at this level and not in the branch that fills it, because line may point to it
    // until the final snprintf.
    char temperature[64];
    // In simulation the status line is settled without touching the USB registers.
    if (simulation_) {
        line = "[Playback mode]";
    } else {
        RegisterPair id {0, 0};
        const bool read = usb_ != nullptr && usb_->ReadRegisters(&id, 1);
        // Only the low 16 bits of register 0 are compared; the upper half may hold anything.
        const std::uint32_t board = id.value & 0xFFFF;
        if (read && (board == 0xA306 || board == 0xA506)) {
            // Deliberately out of range: if there is no sensor, the value stays at 1e10 and the
            // test below picks the "Unable to retrieve" text.
            double t = 1e10;
            boardTemperature(rf_, &t);
            if (t > 1000.0 || t < -1000.0) {
                line = "[Unable to retrieve system temperature]";
            } else {
                std::snprintf(temperature, sizeof temperature, "[System temperature: %1.1f degC]", t);
                line = temperature;
            }
        }
    }
    // The status line goes over the terminator of the log text, and the remaining size is worked
    // out from the same place.
    const std::size_t used = std::strlen(text);
    std::snprintf(text + used, static_cast<std::size_t>(size) - used, "%s", line);
    return 0;
}

// --- registers and battery -----------------------------------------------------------------------

Status cDataManager::ReadRegister(std::uint32_t address, std::uint32_t* value)
{
    if (value == nullptr)
        return errorParameter;
    RegisterPair pair {address, 0};
    // A failed exchange is reported, not answered with a value that was never read.
    if (usb_ == nullptr || !usb_->ReadRegisters(&pair, 1))
        return errorTransfer;
    *value = pair.value;
    return 0;
}

namespace {
// Returns the status it was given, so the battery reads can log and return in one statement. The
// value is printed only on success; an error prints its text and number.
Status logBatteryRead(const char* name, int reg, Status st, std::uint32_t value)
{
    if (st == 0)
        KVX_LOG(LOG_BATT_ADC, "cDataManager::%s(0x%x)=0x%x (%d)", name, static_cast<unsigned>(reg), value,
                static_cast<int>(value));
    else
        KVX_LOG(LOG_BATT_ADC, "cDataManager::%s(0x%x) returned error '%s' (%d)", name, static_cast<unsigned>(reg),
                statusText(st), st);
    return st;
}
}  // namespace

Status cDataManager::ReadBatteryChargerRegisterValue(int reg, std::uint32_t* value)
{
    if (value == nullptr)
        return errorParameter;
    // Charger registers lie at 0x2500 plus the low 8 bits of reg: 19 (0x13) reads 0x2513. Higher
    // bits of reg are dropped and cannot reach another block.
    Status st = ReadRegister(0x2500u | (static_cast<std::uint32_t>(reg) & 0xFFu), value);
    // All 16 bits set is taken as a failed exchange with the charger, although the USB read itself
    // worked. *value then still holds 65535, so the status has to be checked first.
    if (st == 0 && *value == 65535)
        st = errorBatteryCommFailure;
    return logBatteryRead("ReadBatteryChargerRegisterValue", reg, st, *value);
}

Status cDataManager::ReadBatteryRegisterValue(int reg, std::uint32_t* value)
{
    if (value == nullptr)
        return errorParameter;
    std::uint32_t charger = 0;
    // Charger register 19 is read first, and its bit 0x4000 has to be set before the battery is
    // asked for anything.
    const Status present = ReadBatteryChargerRegisterValue(19, &charger);
    // A failed USB transfer is kept apart from a missing battery, since it says nothing about the
    // battery. In both cases *value is not written.
    if (present == errorTransfer)
        return logBatteryRead("ReadBatteryRegisterValue", reg, errorTransfer, 0);
    // Any other charger error, a 65535 answer included, is reported as "not present", just as a
    // cleared bit is.
    if (present != 0 || (charger & 0x4000) == 0)
        return logBatteryRead("ReadBatteryRegisterValue", reg, errorBatteryNotPresent, 0);
    // The same address scheme as for the charger, in the block at 0x2400: register 13 (0x0D) reads
    // 0x240D.
    Status st = ReadRegister(0x2400u | (static_cast<std::uint32_t>(reg) & 0xFFu), value);
    if (st == 0 && *value == 65535)
        st = errorBatteryCommFailure;
    return logBatteryRead("ReadBatteryRegisterValue", reg, st, *value);
}

Status cDataManager::ReadBatteryStatus(std::array<std::uint16_t, 3>& words)
{
    AUX_DATA_BatteryStatus battery {};
    const Status st = ReadBatteryAuxData(&battery);
    // The caller's words change only after a good read; on an error they keep their earlier
    // contents.
    if (st == 0)
        words = {battery.words[0], battery.words[1], battery.words[2]};
    return st;
}

Status cDataManager::ReadBatteryAuxData(AUX_DATA_BatteryStatus* battery)
{
    if (auxMonitor_ == nullptr)
        return errorMonitoringNotSupported;
    // Failures are logged here, so ReadBatteryStatus and ReadAllAuxItems can hand the status on
    // without logging it again.
    const Status st = ReadAuxData(*auxMonitor_, kAuxBattery, battery);
    if (st != 0)
        KVX_LOG(LOG_BATT_ADC,
                "-cDataManager::ReadBatteryAuxData: attempt to read battery status aux data failed (code: %d).", st);
    return st;
}

Status cDataManager::ReadAllAuxItems(AUX_DATA_BatteryStatus* battery, AUX_DATA_GNSSMessage* message,
                                     AUX_DATA_GNSSTimeStamp* stamp, AUX_DATA_Temperature* temperature,
                                     AUX_DATA_ADCDataBlock* adc)
{
    if (auxMonitor_ == nullptr)
        return errorMonitoringNotSupported;
    if (battery == nullptr || message == nullptr || stamp == nullptr || temperature == nullptr || adc == nullptr)
        return errorParameter;
    // The battery item decides the status: if it fails, the other four records are not read. Their
    // own results are not passed on, so a 0 vouches for the battery record only.
    if (const Status st = ReadBatteryAuxData(battery); st != 0)
        return st;
    ReadAuxData(*auxMonitor_, kAuxGnssMessage, message);
    ReadAuxData(*auxMonitor_, kAuxGnssTimeStamp, stamp);
    ReadAuxData(*auxMonitor_, kAuxTemperature, temperature);
    ReadAuxData(*auxMonitor_, kAuxADC, adc);
    return 0;
}

// --- sweep timing statistics ----------------------------------------------------------------

namespace {

std::int64_t steadyNs()
{
    // Sweep times use the steady clock, so a change of the system time does not distort them.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               kvx::platform::currentClock().steadyNow().time_since_epoch())
        .count();
}

// One record for the process; fed by the one thread that finishes acquisitions.
struct SweepTiming {
    // Below any real frequency, so the first acquisition counts as a step up.
    double lastCf = -1.0;
    // A value of -1 means that no acquisition has been seen yet; LogSweepTiming then starts the
    // clock.
    std::int32_t points = -1;
    std::int32_t previousPoints = -1;
    // Position in the sweep at which the step width is measured: half the length of the sweep
    // before.
    std::int32_t halfIndex = 0;
    std::int64_t count = 0;
    double spanSumMHz = 0.0;
    double timeSumMs = 0.0;
    double stepHz = 0.0;
    std::int64_t startNs = 0;
};

SweepTiming& sweepTiming()
{
    static SweepTiming t = [] {
        SweepTiming first;
        first.startNs = steadyNs();
        return first;
    }();
    return t;
}

}  // namespace

// Finds sweeps in the stream of centre frequencies. With five rising frequencies repeated, the
// first sweep counts up to 4, because points starts at -1, and the following ones up to 5. The
// step down after the second compares 5 with 4 and clears the sums; the one after the third
// compares 5 with 5 and gives the first statistics.
void cDataManager::LogSweepTiming(double cf, bool reset)
{
    SweepTiming& s = sweepTiming();
    if (reset) {
        // The start time survives the reset but is replaced on the next acquisition, as points is
        // back at -1.
        const std::int64_t start = s.startNs;
        s = SweepTiming {};
        s.startNs = start;
        return;
    }
    const std::int64_t now = steadyNs();
    if (s.points < 0)
        s.startNs = now;
    // Tested before points is raised: after a sweep of 5, halfIndex is 2, so the step is taken
    // between the second and the third frequency. That keeps it away from the jump back at the
    // start of a sweep.
    if (s.points == s.halfIndex)
        s.stepHz = cf - s.lastCf;
    // A repeated frequency does not count as a step up, so it ends the sweep just as a lower one
    // does.
    if (cf > s.lastCf) {
        s.points += 1;
    } else {
        // A step down starts a new sweep; statistics need two equal sweeps in a row.
        if (s.points < 2 || s.points != s.previousPoints) {
            s.count = 0;
            s.spanSumMHz = 0.0;
            s.timeSumMs = 0.0;
        } else {
            // cf is already the first frequency of the new sweep and lastCf the last of the old
            // one. Their difference is the span, provided the sweep starts again at the same
            // place.
            double span = (s.lastCf - cf) / 1e6;
            // Spans from 100 MHz up get 40 MHz added and are cut to a multiple of 10: 6165 becomes
            // 6205 and then 6200. Smaller spans are used as they are.
            if (span >= 100.0)
                span = std::trunc((span + 40.0) / 10.0) * 10.0;
            s.count += 1;
            // Two equal clock readings would give 0 and lead to a division by zero in the rates
            // below.
            const double timeMs = std::max(1e-6, static_cast<double>(now - s.startNs) / 1e6);
            s.spanSumMHz += span;
            s.timeSumMs += timeMs;
            // The sums are kept even when the category is off, so the averages are complete when
            // it is switched on. Only the tracking generator query and the formatting are skipped.
            if (GLOGGER().isSetCurrentLogMask(LOG_SWEEP_TIME)) {
                const double points = s.points;
                // Sweeps per second over all counted sweeps: 10 sweeps in 500 ms give 10 / 0.5 =
                // 20. The span rates in the message need no factor, since MHz per ms equals GHz
                // per second.
                const double perSecond = static_cast<double>(s.count) / (s.timeSumMs / 1000.0);
                const double avgPerPoint = s.timeSumMs / (static_cast<double>(s.count) * points);
                bool tg = false;
                // If the query fails, the message is the one used without a tracking generator.
                if (GetTgEnable(&tg) == 0 && tg)
                    GLOGGER().logMessage(LOG_SWEEP_TIME,
                                         "%5d points, %9.6f MHz step,%6.0f ms,%6.3f ms/point, [%5.3f ms/point,%5.1f "
                                         "sweeps/s  avg %d]",
                                         s.points, s.stepHz / 1e6, timeMs, timeMs / points, avgPerPoint, perSecond,
                                         static_cast<int>(s.count));
                else
                    GLOGGER().logMessage(LOG_SWEEP_TIME,
                                         "%5d steps,%6.2f MHz,%5.0f ms,%6.3f ms/step,%5.1f GHz,%5.1f GHz/s [%4.1f Hz, "
                                         "%4.1f GHz/s %6.3f ms/step avg %d]",
                                         s.points, s.stepHz / 1e6, timeMs, timeMs / points, span / 1000.0,
                                         span / timeMs, perSecond, s.spanSumMHz / s.timeSumMs, avgPerPoint,
                                         static_cast<int>(s.count));
            }
        }
        // Remembered for every finished sweep, including one that cleared the sums, since the next
        // sweep is compared with it.
        s.previousPoints = s.points;
        s.halfIndex = s.points / 2;
        // Starts at 1 and not 0, because the acquisition that ended the old sweep is the first
        // point of the new one.
        s.points = 1;
        s.startNs = now;
    }
    KVX_LOG(LOG_CF, "CF:%13.6f MHz    Delta CF:%13.6f MHz", cf / 1e6, (cf - s.lastCf) / 1e6);
    // Has to come last: the step, the direction test, the span and the logged difference all need
    // the previous frequency.
    s.lastCf = cf;
}

}  // namespace KVX_API
