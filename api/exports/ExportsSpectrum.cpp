// Spectrum trace exports: settings, limits, trace types, runs and traces of the spectrum
// measurement that the measurement manager owns.
#include <climits>
#include <cstddef>
#include <cstring>

#include "api/exports/ExportSupport.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "consumers/measurement/SpectrumMeas.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// Clients compile against their own declaration of these records, and the exports read and write
// them directly in client memory or take them by value. A changed size or a moved field would
// shift data silently, so the layout is pinned at compile time and a mismatch stops the build.
static_assert(sizeof(Spectrum_Settings) == 96, "clients declare a 96-byte settings record");
// The size alone would not notice fields that trade places or padding that moves, so selected
// offsets are pinned as well.
static_assert(offsetof(Spectrum_Settings, vbw) == 24 && offsetof(Spectrum_Settings, actualStartFreq) == 48 &&
              offsetof(Spectrum_Settings, actualNumIQSamples) == 88);
static_assert(sizeof(Spectrum_Limits) == 56);
static_assert(sizeof(Spectrum_TraceInfo) == 16);

namespace {

// Runs f on the measurement manager after the connection check.
template <class F> ReturnStatus withManager(F&& f) noexcept
{
    // The manager is looked up anew on each call and never stored here. Its absence gives
    // errorFailed, which lets a client tell it from a failed connection check. Argument checks sit
    // inside f, so they come after both.
    return withConnection([&](cDataManager& d) -> int {
        MeasurementManager* m = d.GetMeasurementManager();
        if (m == nullptr)
            return errorFailed;
        return f(*m);
    });
}

// Keeps large unsigned values from turning negative in the cast: 4294967295 becomes 2147483647
// instead of -1, while 5000 stays 5000.
int clampToInt(std::uint32_t v) { return v > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// Shared body of SPECTRUM_WaitForTraceReady and SPECTRUM_WaitForDataReady, so the two names can't
// drift apart. A timeout above INT_MAX is shortened to about 24.8 days.
ReturnStatus waitForTrace(std::uint32_t timeoutMsec, bool* ready)
{
    return withManager([&](MeasurementManager& m) -> int {
        if (ready == nullptr)
            return errorParameter;
        return m.SpectrumWaitForDataReady(clampToInt(timeoutMsec), ready);
    });
}

}  // namespace

KVX_EXPORT ReturnStatus SPECTRUM_SetEnable(bool enable)
{
    return withManager([&](MeasurementManager& m) {
        // Enabling belongs to the manager, not to the Spectrum() object that holds the settings
        // and traces.
        m.SetSpectrumEnable(enable);
        return 0;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_GetEnable(bool* enable)
{
    return withManager([&](MeasurementManager& m) -> int {
        if (enable == nullptr)
            return errorParameter;
        *enable = m.SpectrumEnabled();
        return 0;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_SetDefault(void)
{
    return withManager([](MeasurementManager& m) {
        m.Spectrum().SetDefault();
        return 0;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_SetSettings(Spectrum_Settings settings)
{
    // Only the requested values are carried over. The actual fields of the record are results, so
    // whatever a client leaves in them is ignored.
    return withManager([&](MeasurementManager& m) {
        SpectrumSettings s;
        s.span = settings.span;
        s.rbw = settings.rbw;
        // The flag is read as the byte the client stored: any non-zero value is on.
        std::uint8_t vbwOn = 0;
        // Copied as a raw byte because a client may store a value such as 2, and reading that
        // through a C++ bool is undefined behaviour. With the copy, 2 simply compares as non-zero
        // and turns the flag on.
        std::memcpy(&vbwOn, reinterpret_cast<const unsigned char*>(&settings) + offsetof(Spectrum_Settings, enableVBW),
                    1);
        s.enableVBW = vbwOn != 0;
        s.vbw = settings.vbw;
        s.traceLength = settings.traceLength;
        s.window = settings.window;
        s.verticalUnit = settings.verticalUnit;
        // The status comes straight from the measurement, so a refusal there reaches the client
        // unchanged.
        return m.Spectrum().SetSettings(s);
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_GetSettings(Spectrum_Settings* settings)
{
    return withManager([&](MeasurementManager& m) -> int {
        if (settings == nullptr)
            return errorParameter;
        SpectrumReportedSettings r;
        // The status is kept, not acted on: the record is filled and handed over even when st is
        // non-zero, and st is returned last. Clients must check the status before they rely on the
        // values.
        const Status st = m.Spectrum().GetSettings(&r);
        Spectrum_Settings out;
        // Clears the padding too, so that no leftover stack bytes are left in the record built for
        // the client.
        std::memset(&out, 0, sizeof out);
        out.span = r.settings.span;
        out.rbw = r.settings.rbw;
        out.enableVBW = r.settings.enableVBW;
        out.vbw = r.settings.vbw;
        out.traceLength = r.settings.traceLength;
        out.window = r.settings.window;
        out.verticalUnit = r.settings.verticalUnit;
        // From here on the fields report what the measurement actually uses, which may differ from
        // the values requested above.
        out.actualStartFreq = r.actualStartFreq;
        out.actualStopFreq = r.actualStopFreq;
        out.actualFreqStepSize = r.actualFreqStepSize;
        out.actualRBW = r.actualRBW;
        out.actualVBW = r.actualVBW;
        out.actualNumIQSamples = r.actualNumIQSamples;
        *settings = out;
        return st;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_SetTraceType(int32_t trace, bool enable, uint32_t detector)
{
    return withManager([&](MeasurementManager& m) { return m.Spectrum().SetTraceType(trace, enable, detector); });
}

KVX_EXPORT ReturnStatus SPECTRUM_GetTraceType(int32_t trace, bool* enable, uint32_t* detector)
{
    return withManager([&](MeasurementManager& m) { return m.Spectrum().GetTraceType(trace, enable, detector); });
}

KVX_EXPORT ReturnStatus SPECTRUM_GetLimits(Spectrum_Limits* limits)
{
    return withManager([&](MeasurementManager& m) -> int {
        if (limits == nullptr)
            return errorParameter;
        // Taken as one copy, so all limits in the answer come from a single GetLimits call.
        const SpectrumLimitsRecord l = m.Spectrum().GetLimits();
        Spectrum_Limits out;
        std::memset(&out, 0, sizeof out);
        out.maxSpan = l.maxSpan;
        out.minSpan = l.minSpan;
        out.maxRBW = l.maxRBW;
        out.minRBW = l.minRBW;
        out.maxVBW = l.maxVBW;
        out.minVBW = l.minVBW;
        out.maxTraceLength = l.maxTraceLength;
        out.minTraceLength = l.minTraceLength;
        *limits = out;
        return 0;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_AcquireTrace(void)
{
    // Starts through the manager's Run, not through Spectrum(); the matching wait also goes to the
    // manager.
    return withManager([](MeasurementManager& m) { return m.Run(); });
}

KVX_EXPORT ReturnStatus SPECTRUM_WaitForTraceReady(uint32_t timeoutMsec, bool* ready)
{
    return waitForTrace(timeoutMsec, ready);
}

KVX_EXPORT ReturnStatus SPECTRUM_WaitForDataReady(uint32_t timeoutMsec, bool* ready)
{
    return waitForTrace(timeoutMsec, ready);
}

KVX_EXPORT ReturnStatus SPECTRUM_GetTrace(uint32_t trace, uint32_t maxTracePoints, float* traceData,
                                          uint32_t* outTracePoints)
{
    return withManager([&](MeasurementManager& m) -> int {
        // The index is unsigned, so one upper bound is enough: a client's -1 arrives as 4294967295
        // and is refused. The check must precede the cast to int below.
        if (outTracePoints == nullptr || trace >= static_cast<std::uint32_t>(SpectrumMeas::kTraceCount))
            return errorParameter;
        int points = 0;
        // The capacity is clamped because the measurement takes an int; a huge unsigned value
        // would otherwise arrive as a negative one.
        const Status st =
            m.Spectrum().GetTrace(static_cast<int>(trace), clampToInt(maxTracePoints), traceData, &points);
        // Unlike the settings and trace info exports, this one leaves the caller's count untouched
        // on failure.
        if (st == 0)
            *outTracePoints = static_cast<std::uint32_t>(points);
        return st;
    });
}

KVX_EXPORT ReturnStatus SPECTRUM_GetTraceInfo(Spectrum_TraceInfo* traceInfo)
{
    return withManager([&](MeasurementManager& m) -> int {
        if (traceInfo == nullptr)
            return errorParameter;
        SpectrumTraceInfo info;
        // As in SPECTRUM_GetSettings, the record is delivered whatever the status, and the status
        // is returned after it.
        const Status st = m.Spectrum().GetTraceInfo(&info);
        Spectrum_TraceInfo out;
        std::memset(&out, 0, sizeof out);
        out.timestamp = info.timestamp;
        out.acqDataStatus = info.acqDataStatus;
        *traceInfo = out;
        return st;
    });
}
