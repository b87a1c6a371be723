// VNA exports: the instrument's VNA frequency range and resolution, the distance-to-fault
// set-up, the calibration objects with their file and accessors, the measurement and the
// one-port calibration run.
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "api/exports/ExportSupport.hpp"
#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNACalibration.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "toolbelt/StringConversions.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The public kit record is copied byte for byte to and from a calibration, and
// VNA_InitializeCalibration passes it on by cast. Both depend on the two declarations having the
// same size and field places, so a change to one must be made in the other.
static_assert(sizeof(::VNACalKitData) == sizeof(KVX_API::VNACalKitData));
static_assert(offsetof(::VNACalKitData, openOffsetDelay) == offsetof(KVX_API::VNACalKitData, openOffsetDelay));
static_assert(offsetof(::VNACalKitData, openC3) == offsetof(KVX_API::VNACalKitData, openC3));
static_assert(offsetof(::VNACalKitData, reserved) == offsetof(KVX_API::VNACalKitData, reserved));
static_assert(offsetof(::VNACalKitData, text) == offsetof(KVX_API::VNACalKitData, text));

namespace {

// The cut the accessors make: at most max characters and a NUL.
void copyText(char* out, const std::string& text, std::size_t max)
{
    // strnlen stops at a NUL inside the string, and min then applies the limit. With a text of 10
    // characters and max 4, n is 4 and the NUL goes to out[4], so out needs room for max + 1
    // characters.
    const std::size_t n = std::min(strnlen(text.c_str(), text.size()), max);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Runs f on the calibration behind the handle. There is no connection check here, so the accessors
// and VNA_WriteCalibration do not ask for a connected instrument; an error from WithVNACalibration
// becomes the export's status.
template <class F> ReturnStatus withCalibration(VNACalibrationHandle handle, F&& f) noexcept
{
    return guarded([&]() -> int { return WithVNACalibration(handle, std::forward<F>(f)); });
}

// The common path of the exports that need the measurement object: first the connection check,
// then the null test, then f with a reference.
template <class F> ReturnStatus withVnaMeas(F&& f) noexcept
{
    return withConnection([&](cDataManager& d) -> int {
        VNAMeas* m = d.GetVNAMeas();
        // A connection without a measurement object gives errorNotSupported, which a client can
        // tell apart from not being connected.
        return m == nullptr ? errorNotSupported : f(*m);
    });
}

}  // namespace

KVX_EXPORT ReturnStatus VNA_GetFreqResolution(double* resolution)
{
    return withConnection([&](cDataManager& d) { return d.GetVNAFreqResolution(resolution); });
}

KVX_EXPORT ReturnStatus VNA_GetMinMaxFreq(double* minFreq, double* maxFreq)
{
    return withConnection([&](cDataManager& d) { return d.GetVNAMinMaxFreq(minFreq, maxFreq); });
}

// ---- Distance-to-fault set-up -----------------------------------------------------------

KVX_EXPORT ReturnStatus VNA_DTFSetup_GetResultsByDistanceReq(double distance, double centerFreq, double velocityFactor,
                                                             double bandwidth, uint32_t optionIndex,
                                                             uint32_t* optionUsed, double* constant, double* resolution,
                                                             double* maxDistance, double* startFreq, double* stopFreq,
                                                             uint32_t* points, uint32_t* numOptions)
{
    // Five inputs are followed by eight outputs in the order of the export's own parameters. Many
    // neighbours share a type, so two swapped arguments would still compile.
    return withVnaMeas([&](VNAMeas& m) {
        return m.DTFSetup_GetResultsByDistanceReq(distance, centerFreq, velocityFactor, bandwidth, optionIndex,
                                                  optionUsed, constant, resolution, maxDistance, startFreq, stopFreq,
                                                  points, numOptions);
    });
}

KVX_EXPORT ReturnStatus VNA_DTFSetup_GetResultsByBandwidthLimit(
    double distance, double centerFreq, double velocityFactor, double bandwidth, uint32_t optionIndex,
    uint32_t* optionUsed, double* constant, double* resolution, double* maxDistance, double* startFreq,
    double* stopFreq, uint32_t* points, uint32_t* numOptions)
{
    // Takes the same thirteen arguments as VNA_DTFSetup_GetResultsByDistanceReq; the choice
    // between distance and bandwidth limit lies in the method called.
    return withVnaMeas([&](VNAMeas& m) {
        return m.DTFSetup_GetResultsByBandwidthLimit(distance, centerFreq, velocityFactor, bandwidth, optionIndex,
                                                     optionUsed, constant, resolution, maxDistance, startFreq, stopFreq,
                                                     points, numOptions);
    });
}

KVX_EXPORT ReturnStatus VNA_DTFSetup_GetMinMaxValuesReq(double* minDistance, double* maxDistance, double* minSpan,
                                                        double* maxSpan, double* minCenter, double* maxCenter)
{
    return withVnaMeas([&](VNAMeas& m) {
        return m.DTFSetup_GetMinMaxValuesReq(minDistance, maxDistance, minSpan, maxSpan, minCenter, maxCenter);
    });
}

KVX_EXPORT ReturnStatus VNA_DTFSetup_SetMinMaxDistValues(double minDistance, double maxDistance)
{
    // The limits go to a free function and not to a VNAMeas, so this needs the connection but no
    // measurement object, and does not give errorNotSupported for lack of one.
    return withConnection([&](cDataManager&) { return DTFSetupSetDistanceLimits(minDistance, maxDistance); });
}

KVX_EXPORT ReturnStatus VNA_DTFSetup_SetMinMaxBandwidthValues(double minFreq, double maxFreq)
{
    return withConnection([&](cDataManager&) { return DTFSetupSetBandwidthLimits(minFreq, maxFreq); });
}

KVX_EXPORT ReturnStatus VNA_GetCalDeltaTempLimit(double* limit)
{
    // Tested outside withConnection, so a null pointer gives errorParameter even without a
    // connection. The limit itself is a constant and is not asked of the instrument.
    if (limit == nullptr)
        return errorParameter;
    return withConnection([&](cDataManager&) {
        *limit = 5.0;
        return noError;
    });
}

// ---- Calibration objects ----------------------------------------------------------------

KVX_EXPORT ReturnStatus VNA_CreateCalibration(VNACalibrationHandle* handle)
{
    // The handle is read as well as written, so the caller must set it before the first call, for
    // example to null. A handle kept from an earlier call names a calibration that is destroyed
    // here.
    if (handle == nullptr)
        return errorParameter;
    return withConnection([&](cDataManager&) {
        // Only a calibration the registry holds is destroyed; any other value is replaced.
        auto* previous = reinterpret_cast<VNACalibration*>(*handle);
        // Works on a local copy of the pointer, so the caller's handle changes only with the
        // assignment below.
        DestroyVNACalibration(&previous);
        *handle = reinterpret_cast<VNACalibrationHandle>(CreateVNACalibration());
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_DestroyCalibration(VNACalibrationHandle* handle)
{
    if (handle == nullptr)
        return errorParameter;
    return withConnection([&](cDataManager&) {
        // The local has the pointer type that DestroyVNACalibration takes by address. The client's
        // handle is cleared separately, whatever it held, so a repeated call passes null and not
        // an old address.
        auto* cal = reinterpret_cast<VNACalibration*>(*handle);
        DestroyVNACalibration(&cal);
        *handle = nullptr;
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_ReadCalibration(VNACalibrationHandle* handle, const char* fileName)
{
    // Tested before *handle is cleared, so with a null file name the caller's handle stays as it
    // was.
    if (handle == nullptr || fileName == nullptr)
        return errorParameter;
    // Uses guarded alone, so a file can be read without a connected instrument. The old value of
    // *handle is overwritten without destroying what it names, unlike in VNA_CreateCalibration, so
    // a caller that still owns a calibration there has to destroy it first.
    return guarded([&]() -> int {
        *handle = nullptr;
        // Read apart, so that no disconnect can end the object while the file is read.
        VNACalibration read;
        // A failed read returns before an object is created, so there is nothing to take back and
        // *handle stays null.
        if (const Status st = read.Read(fileName); st != noError)
            return st;
        VNACalibration* cal = CreateVNACalibration();
        // The new object is reached through WithVNACalibration like one from a client, since a
        // disconnect may end it between its creation and this call. The move fills it in one step
        // once the whole file has been read.
        const Status st = WithVNACalibration(cal, [&](VNACalibration& c) {
            c = std::move(read);
            return noError;
        });
        // The handle is given out only after the contents are in place; on another status it stays
        // null.
        if (st == noError)
            *handle = reinterpret_cast<VNACalibrationHandle>(cal);
        return st;
    });
}

KVX_EXPORT ReturnStatus VNA_WriteCalibration(VNACalibrationHandle handle, const char* fileName)
{
    if (handle == nullptr || fileName == nullptr)
        return errorParameter;
    // Writes under withCalibration, so the status is either that of finding the calibration or
    // that of Write.
    return withCalibration(handle, [&](VNACalibration& c) { return c.Write(fileName); });
}

// ---- Accessors ----------------------------------------------------------------------------

namespace {

// `capacity` counts the terminator.
ReturnStatus getText(VNACalibrationHandle handle, char* text, const std::string VNACalibration::*member,
                     std::size_t capacity = VNA_CAL_INFO_MAX_STRLEN)
{
    // Both pointers are tested before the calibration is looked up, so errorParameter comes ahead
    // of an error about the handle.
    if (handle == nullptr || text == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // The client's buffer must hold capacity characters: with a capacity of 8, at most 7
        // characters and the NUL are written. Longer texts are cut without an error. The capacity
        // must be at least 1, as capacity - 1 is unsigned and would wrap.
        copyText(text, c.*member, capacity - 1);
        return noError;
    });
}

// Stores the text at full length; a cut happens on the way out, in getText. A client can therefore
// set a long text and read back a shorter one.
ReturnStatus setText(VNACalibrationHandle handle, const char* text, std::string VNACalibration::*member)
{
    if (handle == nullptr || text == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // The assignment copies the characters, so the caller may release its text after the call.
        c.*member = text;
        return noError;
    });
}

}  // namespace

// The member pointer selects the field, and getText does the checks and the copy. The buffer must
// hold VNA_CAL_INFO_MAX_STRLEN characters, the default capacity.
KVX_EXPORT ReturnStatus VNA_Calibration_GetSoftwareVersion(VNACalibrationHandle handle, char* text)
{
    return getText(handle, text, &VNACalibration::softwareVersion);
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetNomenclature(VNACalibrationHandle handle, char* text)
{
    return getText(handle, text, &VNACalibration::nomenclature);
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetSerialNumber(VNACalibrationHandle handle, char* text)
{
    return getText(handle, text, &VNACalibration::serialNumber);
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetUser(VNACalibrationHandle handle, char* text)
{
    // This field has its own capacity, so the client's buffer must be sized by
    // VNA_CAL_USER_MAX_STRLEN and not by the default.
    return getText(handle, text, &VNACalibration::user, VNA_CAL_USER_MAX_STRLEN);
}

KVX_EXPORT ReturnStatus VNA_Calibration_SetUser(VNACalibrationHandle handle, const char* text)
{
    // Changes the object in memory; the new user reaches a file through VNA_WriteCalibration.
    return setText(handle, text, &VNACalibration::user);
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetNotes(VNACalibrationHandle handle, char* text)
{
    // Sized by VNA_CAL_NOTES_MAX_STRLEN, again not the default capacity.
    return getText(handle, text, &VNACalibration::notes, VNA_CAL_NOTES_MAX_STRLEN);
}

KVX_EXPORT ReturnStatus VNA_Calibration_SetNotes(VNACalibrationHandle handle, const char* text)
{
    return setText(handle, text, &VNACalibration::notes);
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetType(VNACalibrationHandle handle, char* text)
{
    if (handle == nullptr || text == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // Type 0 gives Full, 1 gives Custom, and another value gives an empty text, still with
        // noError. The longest name has 6 characters, so 7 with the NUL are enough for the buffer.
        const char* name = c.calType == 0 ? "Full" : c.calType == 1 ? "Custom" : "";
        std::strcpy(text, name);
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetDateTime(VNACalibrationHandle handle, char* text)
{
    if (handle == nullptr || text == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // A time read from a file may lie beyond what the calendar functions show.
        char buf[64] = {};
        // Where time_t has 32 bits this cast can lose the upper part: 4294967301 would become 5.
        // The comparison below finds that by widening the result again.
        const auto t = static_cast<std::time_t>(c.creationTime);
        // Three tests in order: the value survived the cast, ctime_r could convert it, and the
        // text with its NUL fits the client's buffer. The last one is what allows the strcpy
        // below.
        if (static_cast<std::int64_t>(t) != c.creationTime || ::ctime_r(&t, buf) == nullptr ||
            std::strlen(buf) >= VNA_CAL_DATETIME_MAX_STRLEN) {
            // The text is emptied on failure, so a client that ignores the status does not show an
            // old date.
            text[0] = '\0';
            return errorFailed;
        }
        // ctime_r gives local time and ends its text with a newline, which is passed on to the
        // client.
        std::strcpy(text, buf);
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetTemperature(VNACalibrationHandle handle, double* temperature)
{
    if (handle == nullptr || temperature == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // Without a valid temperature the status is still noError and *temperature is left alone,
        // so the caller needs a starting value that it can recognise.
        if (c.record.temperatureValid)
            *temperature = c.record.temperature;
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetSourcePowerLevel(VNACalibrationHandle handle, uint32_t* level)
{
    if (handle == nullptr || level == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        *level = c.srcPowerLevelId;
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetFrequencyInfo(VNACalibrationHandle handle, double* firstFreq,
                                                         double* lastFreq, uint32_t* count)
{
    if (handle == nullptr || firstFreq == nullptr || lastFreq == nullptr || count == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // First and last are taken by position, not as minimum and maximum, and an empty list
        // gives 0.0 for both. The count does not come from this list: it is one less than
        // numCustomFreqs, so 5 gives 4, and the test keeps 0 from wrapping to a huge unsigned
        // number.
        const Numa::VecReal64& f = c.record.freqs;
        *firstFreq = f.GetSize() > 0 ? f[0] : 0.0;
        *lastFreq = f.GetSize() > 0 ? f[f.GetSize() - 1] : 0.0;
        *count = c.numCustomFreqs > 0 ? c.numCustomFreqs - 1 : 0;
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetCalKitData(VNACalibrationHandle handle, ::VNACalKitData* kit)
{
    if (handle == nullptr || kit == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // The size is that of the public type; the layout checks at the top make it match calKit.
        std::memcpy(kit, &c.record.calKit, sizeof *kit);
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_Calibration_SetCalKitData(VNACalibrationHandle handle, const ::VNACalKitData* kit)
{
    if (handle == nullptr || kit == nullptr)
        return errorParameter;
    return withCalibration(handle, [&](VNACalibration& c) {
        // Replaces the whole kit, reserved part included, so a client that wants to change one
        // value should get the kit first, edit it and set it back.
        std::memcpy(&c.record.calKit, kit, sizeof *kit);
        return noError;
    });
}

// ---- Measurement ------------------------------------------------------------------------

static_assert(sizeof(::VNAMeasRequest) == sizeof(KVX_API::VNAMeasRequest));
// The request and the settings are not copied but cast to the inner types, so the inner code reads
// and writes the client's own memory through these layouts.
static_assert(offsetof(::VNAMeasRequest, freqs) == offsetof(KVX_API::VNAMeasRequest, freqs));
static_assert(offsetof(::VNAMeasRequest, customFrequencies) == offsetof(KVX_API::VNAMeasRequest, customFrequencies));
static_assert(sizeof(::VNADTFSettings) == sizeof(KVX_API::VNADTFSettings));
static_assert(offsetof(::VNADTFSettings, windowType) == offsetof(KVX_API::VNADTFSettings, windowType));
static_assert(offsetof(::VNADTFSettings, calOutOfTemperature) ==
              offsetof(KVX_API::VNADTFSettings, calOutOfTemperature));
static_assert(offsetof(::VNADTFSettings, distanceStop) == offsetof(KVX_API::VNADTFSettings, distanceStop));
// The callbacks are passed on without a cast, so their types must be identical; equal size would
// not be enough.
static_assert(std::is_same_v<::VNAMeasurementFrequencyCallback, KVX_API::VNAMeasurementFrequencyCallback>);
static_assert(std::is_same_v<::VNAMeasurementDistanceCallback, KVX_API::VNAMeasurementDistanceCallback>);
static_assert(std::is_same_v<::VNAMeasurementCompleteCallback, KVX_API::VNAMeasurementCompleteCallback>);
static_assert(std::is_same_v<::VNACalibrationStatusCallback, KVX_API::VNACalibrationStatusCallback>);
static_assert(std::is_same_v<::VNACalibrationCompleteCallback, KVX_API::VNACalibrationCompleteCallback>);

// The callback is handed to the connection's measurement object, so it can be registered only once
// there is a connection that has one. The other four registrations follow the same path.
KVX_EXPORT ReturnStatus VNA_RegisterCalibrationStatusCallback(::VNACalibrationStatusCallback callback)
{
    return withVnaMeas([&](VNAMeas& m) {
        m.SetCalibrationStatusCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus VNA_RegisterCalibrationCompleteCallback(::VNACalibrationCompleteCallback callback)
{
    return withVnaMeas([&](VNAMeas& m) {
        m.SetCalibrationCompleteCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus VNA_RegisterMeasurementFrequencyCallback(::VNAMeasurementFrequencyCallback callback)
{
    return withVnaMeas([&](VNAMeas& m) {
        m.SetMeasurementFrequencyCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus VNA_RegisterMeasurementDistanceCallback(::VNAMeasurementDistanceCallback callback)
{
    return withVnaMeas([&](VNAMeas& m) {
        m.SetMeasurementDistanceCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus VNA_RegisterMeasurementCompleteCallback(::VNAMeasurementCompleteCallback callback)
{
    return withVnaMeas([&](VNAMeas& m) {
        m.SetMeasurementCompleteCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus VNA_InitializeMeasurement(::VNADTFSettings* dtf, ::VNAMeasRequest* request,
                                                  VNACalibrationHandle userCalibration)
{
    // The order matters: request is tested for null before its count and freqs are read. An empty
    // frequency list is refused here, ahead of the connection check.
    if (dtf == nullptr || request == nullptr || request->count == 0 || request->freqs == nullptr)
        return errorParameter;
    return withVnaMeas([&](VNAMeas& m) -> int {
        // An unbound measurement object gives the same errorNotSupported as a missing one, and the
        // client's request is not touched.
        if (!m.IsBound())
            return errorNotSupported;
        auto& req = *reinterpret_cast<KVX_API::VNAMeasRequest*>(request);
        // Must come before InitMeas, which is to see the clamped list. The reference is to the
        // client's own request and not to a copy, so changes made to the record show up on the
        // client's side.
        m.ClampFrequencyList(req);
        // The check above leaves userCalibration out, so a null handle is passed on to InitMeas.
        return m.InitMeas(*reinterpret_cast<KVX_API::VNADTFSettings*>(dtf), req, userCalibration);
    });
}

KVX_EXPORT ReturnStatus VNA_StartMeasureReflectionCoef(void)
{
    // Takes no settings, so VNA_InitializeMeasurement has to come first with the request.
    return withVnaMeas([&](VNAMeas& m) { return m.RunMeasurement(); });
}

KVX_EXPORT ReturnStatus VNA_StopMeasurement(void)
{
    return withVnaMeas([&](VNAMeas& m) { return m.StopMeasurement(); });
}

// ---- One-port calibration -------------------------------------------------------------------

KVX_EXPORT ReturnStatus VNA_InitializeCalibration(VNACalibrationHandle calibration, ::VNAMeasRequest* request,
                                                  const ::VNACalKitData* calKit, int32_t numStandards)
{
    // This is a count, so kMaxStandards itself is allowed; VNA_CalibrateStandard takes an index
    // and stops one below. If the constant were 3, counts 1 to 3 and indices 0 to 2 would pass.
    // The cast keeps the comparison signed.
    if (calibration == nullptr || request == nullptr || calKit == nullptr || numStandards < 1 ||
        numStandards > static_cast<int32_t>(VNACalibration::kMaxStandards))
        return errorParameter;
    return withVnaMeas([&](VNAMeas& m) {
        // The order differs from the export's: the number of standards comes second, ahead of the
        // request.
        return m.InitializeCalibration(calibration, numStandards, *reinterpret_cast<KVX_API::VNAMeasRequest*>(request),
                                       reinterpret_cast<const KVX_API::VNACalKitData*>(calKit));
    });
}

KVX_EXPORT ReturnStatus VNA_CalibrateStandard(VNACalibrationHandle calibration, int32_t standard)
{
    return withVnaMeas([&](VNAMeas& m) -> int {
        // These tests run inside withVnaMeas, so a missing connection or measurement object is
        // reported first, the other way round from VNA_InitializeCalibration.
        if (calibration == nullptr || standard < 0 || standard >= static_cast<int32_t>(VNACalibration::kMaxStandards))
            return errorParameter;
        // Only the index is passed on, so the calibration to fill has to be set beforehand with
        // VNA_InitializeCalibration.
        return m.CalibrateStandard(standard);
    });
}

KVX_EXPORT ReturnStatus VNA_CancelCalibration(void)
{
    // The same call as in VNA_StopMeasurement: at this level, cancelling a calibration and
    // stopping a measurement are one operation.
    return withVnaMeas([&](VNAMeas& m) { return m.StopMeasurement(); });
}

KVX_EXPORT ReturnStatus VNA_Calibration_GetCalFreqs(double** freqs, uint32_t* count)
{
    if (freqs == nullptr || count == nullptr)
        return errorParameter;
    return withVnaMeas([&](VNAMeas& m) -> int {
        if (!m.IsBound())
            return errorNotSupported;
        // One call supplies the list, so the bytes allocated, the bytes copied and the count
        // reported all agree.
        const Numa::VecReal64 f = m.CalibrationFrequencies();
        double* out = nullptr;
        // An empty list skips malloc and gives a null array with count 0 and noError. Otherwise
        // 201 frequencies, for example, take 201 * 8 = 1608 bytes.
        if (f.GetSize() > 0) {
            // Plain malloc: the client releases it with free().
            out = static_cast<double*>(std::malloc(f.GetSize() * sizeof(double)));
            // Returns before either output is written, so the caller's values stay as they were.
            if (out == nullptr)
                return errorBufferAllocFailed;
            std::memcpy(out, f.GetPtr(), f.GetSize() * sizeof(double));
        }
        *freqs = out;
        *count = static_cast<uint32_t>(f.GetSize());
        return noError;
    });
}

KVX_EXPORT ReturnStatus VNA_FactoryCalibration_Exists(uint32_t srcPowerLevelId, bool* exists)
{
    if (exists == nullptr)
        return errorParameter;
    return guarded([&]() -> int {
        // Uses withInstance and not withConnection, so a connection object is enough and the
        // connection check is left out.
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            // A missing measurement object is an answer here and not an error: *exists becomes
            // false with noError.
            VNAMeas* m = d->GetVNAMeas();
            *exists = m != nullptr && m->FactoryCalibrationExists(srcPowerLevelId);
            return noError;
        });
    });
}

KVX_EXPORT ReturnStatus VNA_FactoryCalibration_GetDateTime(uint32_t srcPowerLevelId, char* text)
{
    if (text == nullptr)
        return errorParameter;
    return guarded([&]() -> int {
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            // Answers as VNA_FactoryCalibration_Exists does: an instrument without the VNA
            // (or without the measurement) has no factory calibration.
            VNAMeas* m = d->GetVNAMeas();
            // Having no factory calibration is an error here, since there is no date to give.
            if (m == nullptr || !m->FactoryCalibrationExists(srcPowerLevelId))
                return errorParameter;
            // The date of the factory calibration is that of its file on the instrument's flash.
            wchar_t path[260] = {};
            // The length is given in characters, not bytes, and must match the size of path.
            if (d->RetrievePathToFlashFile(0, path, 260, "nj_vnaOnePortCC.bin") != noError)
                return errorParameter;
            struct stat st {};
            // stat takes a narrow path, hence the conversion; the temporary string lives until the
            // call has returned.
            if (::stat(wstring2string(path).c_str(), &st) != 0)
                return errorParameter;
            char buf[64] = {};
            // This is the time of the file's last change, so rewriting the file changes the date
            // reported.
            const std::time_t t = st.st_mtime;
            // The same length limit as in VNA_Calibration_GetDateTime, but a failure gives
            // errorParameter and leaves text as it was; it is written only on success.
            if (::ctime_r(&t, buf) == nullptr || std::strlen(buf) >= VNA_CAL_DATETIME_MAX_STRLEN)
                return errorParameter;
            std::strcpy(text, buf);
            return noError;
        });
    });
}
