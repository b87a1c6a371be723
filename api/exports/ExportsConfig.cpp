// Configuration exports.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "consumers/gnss/GNSSHandler.hpp"
#include "api/exports/ExportSupport.hpp"
#include "consumers/correction/ExternalCorrection.hpp"
#include "consumers/measurement/MeasurementManager.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

KVX_EXPORT ReturnStatus CONFIG_Preset(void)
{
    // ConnectAndInitialize also calls this export after a successful initialising connect, unless
    // the minimal-connect option is set.
    return withConnection([](cDataManager& d) { return d.Preset(); });
}
KVX_SECOND_NAME(ReturnStatus, Preset, CONFIG_Preset, (void));

KVX_EXPORT ReturnStatus CONFIG_SetReferenceLevel(double refLevel)
{
    // The level is written through the signal path, while CONFIG_GetReferenceLevel reads it
    // through the data manager; a change to how the level is kept has to cover both routes.
    return withConnection([&](cDataManager& d) { return d.Path().SetReferenceLevel(refLevel); });
}
KVX_SECOND_NAME(ReturnStatus, SetReferenceLevel, CONFIG_SetReferenceLevel, (double));

KVX_EXPORT ReturnStatus CONFIG_GetReferenceLevel(double* refLevel)
{
    return withConnection([&](cDataManager& d) { return d.GetReferenceLevel(refLevel); });
}
KVX_SECOND_NAME(ReturnStatus, GetReferenceLevel, CONFIG_GetReferenceLevel, (double*));

KVX_EXPORT ReturnStatus CONFIG_GetMaxCenterFreq(double* maxCF)
{
    return withConnection([&](cDataManager& d) -> int {
        // The pointer is tested inside the connection check, so without a connection even a null
        // pointer answers with the connection error. Most checks in these exports keep that order.
        if (maxCF == nullptr)
            return errorParameter;
        *maxCF = d.Limits().MaxCenterFreq;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMaxCenterFreq, CONFIG_GetMaxCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_GetMinCenterFreq(double* minCF)
{
    return withConnection([&](cDataManager& d) -> int {
        // The limit belongs to the connection, so the tuning range can be asked for only once an
        // instrument or its simulation is connected.
        if (minCF == nullptr)
            return errorParameter;
        *minCF = d.Limits().MinCenterFreq;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMinCenterFreq, CONFIG_GetMinCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetCenterFreq(double cf)
{
    return withConnection([&](cDataManager& d) -> int {
        // NaN and the infinities are stopped here, since a NaN compares false with every limit and
        // could slip through a range test. The range itself is not checked at this level.
        if (!std::isfinite(cf))
            return errorParameter;
        // The status is kept rather than returned at once, because the audio tuning has to follow
        // first.
        const int st = d.GetMeasurementManager()->SetCenterFreq(cf);
        // While a trace holds the instrument the client's centre is known only now: the
        // audio's channel follows it.
        d.SetAudioTuning();
        // The audio tuning runs whether or not the new centre was accepted, and the client gets
        // the status of the centre change alone.
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, SetCenterFreq, CONFIG_SetCenterFreq, (double));

// While a measurement holds the hardware, the client's value from the manager's cache.
KVX_EXPORT ReturnStatus CONFIG_GetCenterFreq(double* cf)
{
    return withConnection([&](cDataManager& d) -> int {
        if (cf == nullptr)
            return errorParameter;
        // The manager is asked first because the hardware may be tuned elsewhere during a
        // measurement; the data manager's own value serves only when there is no measurement
        // manager.
        if (MeasurementManager* m = d.GetMeasurementManager())
            return m->GetCenterFreq(cf);
        return d.GetCenterFreq(cf);
    });
}
KVX_SECOND_NAME(ReturnStatus, GetCenterFreq, CONFIG_GetCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetExternalRefEnable(bool exRefEn)
{
    return withConnection([&](cDataManager& d) { return d.SetExternalRefEnable(exRefEn); });
}
KVX_SECOND_NAME(ReturnStatus, SetExternalRefEnable, CONFIG_SetExternalRefEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetExternalRefEnable(bool* exRefEn)
{
    return withConnection([&](cDataManager& d) { return d.GetExternalRefEnable(exRefEn); });
}
KVX_SECOND_NAME(ReturnStatus, GetExternalRefEnable, CONFIG_GetExternalRefEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_GetAutoAttenuationEnable(bool* enable)
{
    // The pointer goes on unchecked at this level, as in the other plain forwarders for on/off
    // settings.
    return withConnection([&](cDataManager& d) { return d.GetAutoAttenuationMode(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetAutoAttenuationMode, CONFIG_GetAutoAttenuationEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetAutoAttenuationEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetAutoAttenuationMode(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetAutoAttenuationMode, CONFIG_SetAutoAttenuationEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFPreampEnable(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetPreampEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetPreampEnable, CONFIG_GetRFPreampEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetRFPreampEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetPreampEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetPreampEnable, CONFIG_SetRFPreampEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFInputEnable(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetInputEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetInputEnable, CONFIG_GetRFInputEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetRFInputEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetInputEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetInputEnable, CONFIG_SetRFInputEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFAttenuator(double* value)
{
    return withConnection([&](cDataManager& d) { return d.GetRFAttenuator(value); });
}
KVX_SECOND_NAME(ReturnStatus, GetRFAttenuator, CONFIG_GetRFAttenuator, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetRFAttenuator(double value)
{
    return withConnection([&](cDataManager& d) { return d.SetRFAttenuator(value); });
}
KVX_SECOND_NAME(ReturnStatus, SetRFAttenuator, CONFIG_SetRFAttenuator, (double));

// ---- Further configuration exports ----------------------------------------------------

KVX_EXPORT ReturnStatus SetCenterFreqInternal(double cf)
{
    return withConnection([&](cDataManager& d) -> int {
        if (!std::isfinite(cf))
            return errorParameter;
        // Apart from the different manager call, this differs from CONFIG_SetCenterFreq in not
        // calling SetAudioTuning afterwards.
        return d.GetMeasurementManager()->SetCenterFreqInternal(cf);
    });
}

KVX_EXPORT ReturnStatus GetTunedCenterFreq(double* cf)
{
    // Asks the signal path, not the measurement manager, so the answer need not equal
    // CONFIG_GetCenterFreq while a measurement holds the hardware.
    return withConnection([&](cDataManager& d) { return d.Path().GetTunedCenterFreq(cf); });
}

KVX_EXPORT ReturnStatus GetCenterFrequencyAtSampledIF(double* cf)
{
    return withConnection([&](cDataManager& d) { return d.Path().GetCenterFreqAtSampledIF(cf); });
}

KVX_EXPORT ReturnStatus CONFIG_GetExternalRefFrequency(double* extFreq)
{
    return withConnection([&](cDataManager& d) { return d.GetExternalRefFrequency(extFreq); });
}
KVX_SECOND_NAME(ReturnStatus, GetExternalRefFrequency, CONFIG_GetExternalRefFrequency, (double*));

KVX_EXPORT ReturnStatus GetNarrowFilterSelect(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetNarrowFilterSelect(enable); });
}

// Here the CONFIG name is a real function calling the older one, so a change to the read belongs
// in GetNarrowFilterSelect.
KVX_EXPORT ReturnStatus CONFIG_GetNarrowFilterEnable(bool* enable) { return GetNarrowFilterSelect(enable); }

KVX_EXPORT ReturnStatus CONFIG_SetNarrowFilterEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetNarrowFilterSelect(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetNarrowFilterSelect, CONFIG_SetNarrowFilterEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFAttenuatorStepSize(double* step)
{
    return withConnection([&](cDataManager& d) -> int {
        if (step == nullptr)
            return errorParameter;
        // The manager works in float and the export in double, so a local takes the value and the
        // caller's step is written only on success. Widening keeps the float exactly: 0.5 stays
        // 0.5, but a float 0.1 shows up as about 0.10000000149, so callers should not compare
        // steps with decimal constants for equality.
        float f = 0.0f;
        const Status st = d.GetAttenuatorStepSize(&f);
        if (st == 0)
            *step = static_cast<double>(f);
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetRFAttenuatorStepSize, CONFIG_GetRFAttenuatorStepSize, (double*));

KVX_EXPORT ReturnStatus SetInternalReferenceOut(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetInternalReferenceOut(enable); });
}

KVX_EXPORT ReturnStatus GetInternalReferenceOut(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetInternalReferenceOut(enable); });
}

KVX_EXPORT ReturnStatus GetSignalPathOptimizationMode(uint32_t* mode)
{
    return withConnection([&](cDataManager& d) { return d.GetSignalPathOptimizationMode(mode); });
}

KVX_EXPORT ReturnStatus SetSignalPathOptimizationMode(uint32_t mode)
{
    return withConnection([&](cDataManager& d) { return d.SetSignalPathOptimizationMode(mode); });
}

KVX_EXPORT ReturnStatus GetRunState(uint32_t* running)
{
    // Hands out the state as a number; DEVICE_GetEnable reads the same state and reduces it to a
    // bool.
    return withConnection([&](cDataManager& d) { return d.GetRunState(running); });
}

KVX_EXPORT ReturnStatus CONFIG_SetFrequencyReferenceSource(uint32_t source)
{
    return withConnection([&](cDataManager& d) { return d.SetFrequencyReferenceSource(source); });
}

KVX_EXPORT ReturnStatus CONFIG_GetFrequencyReferenceSource(uint32_t* source)
{
    return withConnection([&](cDataManager& d) { return d.GetFrequencyReferenceSource(source); });
}

KVX_EXPORT ReturnStatus CONFIG_DecodeFreqRefUserSettingString(const char* text, FreqRefUserSetting* decoded)
{
    // Decoding works on the given text but still runs as a call on the manager, so it needs a
    // connection like the rest.
    return withConnection([&](cDataManager& d) -> int {
        if (decoded == nullptr)
            return errorParameter;
        // The public record and the manager's own are separate types with different member names,
        // so the text is decoded into the manager's and carried over member by member. A member
        // added to one has to be added to the other and copied here.
        cDataManager::FreqRefUserSetting s;
        const Status st = d.DecodeFreqRefUserSetting(text, &s);
        // The members are copied whatever the status, so a failed decode also overwrites the
        // caller's record; the returned status tells the two cases apart.
        decoded->valid = s.valid;
        decoded->dacValue = s.dac;
        // The copy below takes its length from the source, so a date field that grew on one side
        // only would run past the other. Unequal sizes stop the build instead.
        static_assert(sizeof(decoded->dateTime) == sizeof(s.dateTime));
        std::memcpy(decoded->dateTime, s.dateTime, sizeof(s.dateTime));
        decoded->temperature = s.temperature;
        return st;
    });
}

KVX_EXPORT ReturnStatus CONFIG_SetFreqRefUserSetting(const char* text)
{
    return withConnection([&](cDataManager& d) { return d.SetFreqRefUserSetting(text); });
}

// CONFIG_GetFreqRefUserSetting receives no buffer size, so the public constant is what tells a
// caller how much room to provide. It has to equal the manager's own maximum, and a change to
// either one alone stops the build.
static_assert(FREQREF_USER_SETTING_STRLEN == cDataManager::kFreqRefUserSettingTextMax);

KVX_EXPORT ReturnStatus CONFIG_GetFreqRefUserSetting(char* text)
{
    return withConnection([&](cDataManager& d) { return d.GetFreqRefUserSetting(text); });
}

// GNSS disciplining: the client's modes 2, 3 and 4 are the handler's 1, 2 and 3. The
// checks run in the documented order; without a GNSS handler every export answers 107.
KVX_EXPORT ReturnStatus CONFIG_SetModeGnssFreqRefCorrection(uint32_t mode)
{
    return withConnection([&](cDataManager& d) -> int {
        // Mode 0 is refused before the handler is looked up, while other bad modes are refused
        // after it. Without a handler, 0 therefore answers errorParameter but 1 or 5 answers
        // errorGNSSNotEnabled; moving the range check up would change that.
        if (mode == 0)
            return errorParameter;
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        // Only while GNSS is the frequency reference.
        if (h->RequestedMode() == 0)
            return errorParameter;
        // Mode 1 has no counterpart in the handler and is refused like anything above 4.
        if (mode < 2 || mode > 4)
            return errorParameter;
        // The cast comes before the subtraction so the arithmetic is signed. Client mode 2 reaches
        // the handler as 1, 3 as 2 and 4 as 3.
        h->SetFreqRefCorrectionMode(static_cast<std::int32_t>(mode) - 1);
        return 0;
    });
}

KVX_EXPORT ReturnStatus CONFIG_GetModeGnssFreqRefCorrection(uint32_t* mode)
{
    return withConnection([&](cDataManager& d) -> int {
        if (mode == nullptr)
            return errorParameter;
        *mode = 0;
        // The caller's mode is already 0 at this point, so both refusals below leave a defined
        // value behind.
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        // The reverse of the setter's shift, with 0 kept apart: handler 0 reads as 0, 1 as 2, 2 as
        // 3 and 3 as 4. A client thus never reads 1, and it can read 0 but not set it.
        const std::int32_t m = h->RequestedMode();
        // A handler mode outside 0 to 3 has no client number, so it is refused rather than shifted
        // into a value the setter would not accept.
        if (m < 0 || m > 3)
            return errorParameter;
        *mode = m == 0 ? 0u : static_cast<uint32_t>(m) + 1;
        return 0;
    });
}

KVX_EXPORT ReturnStatus CONFIG_GetStatusGnssFreqRefCorrection(uint32_t* state, uint32_t* value)
{
    return withConnection([&](cDataManager& d) { return d.GetGnssFreqRefCorrectionStatus(state, value); });
}

KVX_EXPORT ReturnStatus CONFIG_GetStatusGnssFreqRefCorrectionOffset(double* offset1, double* offset2)
{
    return withConnection([&](cDataManager& d) -> int {
        // Both offsets start as kNoError, so a caller that ignores the missing-handler error still
        // reads a defined value. Either pointer may be null here. A failed connection check comes
        // earlier and leaves both untouched.
        if (offset1 != nullptr)
            *offset1 = GNSSHandler::kNoError;
        if (offset2 != nullptr)
            *offset2 = GNSSHandler::kNoError;
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        // The handler's call yields no status, so 0 means only that a handler was there to ask.
        h->GetFreqRefCorrectionOffset(offset1, offset2);
        return 0;
    });
}

KVX_EXPORT ReturnStatus CONFIG_SetValueRefOscDac(uint32_t value)
{
    return withConnection([&](cDataManager& d) { return d.SetValueRefOscDac(value); });
}

KVX_EXPORT ReturnStatus CONFIG_GetValueRefOscDac(uint32_t* value)
{
    return withConnection([&](cDataManager& d) { return d.GetValueRefOscDac(value); });
}

KVX_EXPORT ReturnStatus CONFIG_IncDecValueRefOscDac(bool increment)
{
    return withConnection([&](cDataManager& d) { return d.IncDecValueRefOscDac(increment); });
}

KVX_EXPORT ReturnStatus CONFIG_SetEnableGnssTimeRefAlign(bool enable)
{
    return withConnection([&](cDataManager& d) -> int {
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        // Only the handler's presence is reported; whether alignment has been reached is asked
        // with CONFIG_GetStatusGnssTimeRefAlign.
        h->SetEnableTimeRefAlign(enable);
        return 0;
    });
}

KVX_EXPORT ReturnStatus CONFIG_GetEnableGnssTimeRefAlign(bool* enable)
{
    return withConnection([&](cDataManager& d) -> int {
        // A null pointer is reported ahead of a missing handler. The value is then set to false
        // before the lookup, so errorGNSSNotEnabled comes with a defined answer.
        if (enable == nullptr)
            return errorParameter;
        *enable = false;
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        *enable = h->TimeRefAlignEnabled();
        return 0;
    });
}

KVX_EXPORT ReturnStatus CONFIG_GetStatusGnssTimeRefAlign(bool* aligned)
{
    return withConnection([&](cDataManager& d) -> int {
        // False accompanies both a missing handler and a reference that is not aligned, so the
        // caller needs the status to tell them apart.
        if (aligned == nullptr)
            return errorParameter;
        *aligned = false;
        GNSSHandler* h = d.Gnss().Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        *aligned = h->TimeRefAligned();
        return 0;
    });
}

// The C record is the correction component's own.
static_assert(sizeof(::ExternalCorrectionTable) == sizeof(KVX_API::ExternalCorrectionTable));
// The casts in SetExternalCorrectionTables read one struct through the other's type. Equal size
// alone would still let two members change places, so each offset is pinned as well, and a change
// to one struct must be repeated in the other.
static_assert(offsetof(::ExternalCorrectionTable, count) == offsetof(KVX_API::ExternalCorrectionTable, count));
static_assert(offsetof(::ExternalCorrectionTable, frequencies) ==
              offsetof(KVX_API::ExternalCorrectionTable, frequencies));
static_assert(offsetof(::ExternalCorrectionTable, magnitudes) ==
              offsetof(KVX_API::ExternalCorrectionTable, magnitudes));

KVX_EXPORT ReturnStatus SetExternalCorrectionTables(const ::ExternalCorrectionTable* table1,
                                                    const ::ExternalCorrectionTable* table2,
                                                    const ::ExternalCorrectionTable* table3)
{
    // The tables are not copied here, only their pointers are retyped, and a null table stays null
    // through the cast.
    return withConnection([&](cDataManager& d) {
        return d.SetExternalCorrectionTables(reinterpret_cast<const KVX_API::ExternalCorrectionTable*>(table1),
                                             reinterpret_cast<const KVX_API::ExternalCorrectionTable*>(table2),
                                             reinterpret_cast<const KVX_API::ExternalCorrectionTable*>(table3));
    });
}

KVX_EXPORT ReturnStatus SetExternalGainIndB(double gain)
{
    return withConnection([&](cDataManager& d) { return d.SetExternalGainIndB(gain); });
}
