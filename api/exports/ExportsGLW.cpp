// GLW exports: the persistence processing the connection object owns and its consumer.
#include <algorithm>
#include <cstddef>

#include "api/exports/ExportSupport.hpp"
#include "api/exports/GLWRecords.hpp"
#include "api/connection/GLWServices.hpp"
#include "consumers/glw/GLWConsumer.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// Callers see these records as raw memory, so a moved or resized field must stop the build instead
// of shifting what they read. For example, a new 4-byte field placed before bitmapWidth would move
// it from 4 to 8 and fail here.
static_assert(sizeof(GLW_Settings) == 32 && offsetof(GLW_Settings, bitmapWidth) == 4 &&
              offsetof(GLW_Settings, coverage) == 16 && offsetof(GLW_Settings, actualRBW) == 24);
static_assert(sizeof(GLW_SogramSettings) == 24 && offsetof(GLW_SogramSettings, pointSpacing) == 8);
static_assert(sizeof(void*) == 8, "the frame-buffer record holds 64-bit addresses");
// The two flags sit in neighbouring bytes, 72 and 73, and bitmap starts at 80. Widening
// spectrumValid to 4 bytes would push spectrogramValid to 76 and break the build. bitmap and
// traces lie 8 bytes apart, which is why the pointer size is asserted first.
static_assert(offsetof(GLW_FrameBuffer, frameNumber) == 8 && offsetof(GLW_FrameBuffer, acqDataStatus) == 32 &&
              offsetof(GLW_FrameBuffer, timestamp) == 40 && offsetof(GLW_FrameBuffer, triggered) == 48 &&
              offsetof(GLW_FrameBuffer, bitmapWidth) == 52 && offsetof(GLW_FrameBuffer, backlogMicroseconds) == 68 &&
              offsetof(GLW_FrameBuffer, spectrumValid) == 72 && offsetof(GLW_FrameBuffer, spectrogramValid) == 73 &&
              offsetof(GLW_FrameBuffer, bitmap) == 80 && offsetof(GLW_FrameBuffer, traces) == 88 &&
              offsetof(GLW_FrameBuffer, sogramLineCount) == 96 &&
              offsetof(GLW_FrameBuffer, sogramFirstTimestamp) == 112 && sizeof(GLW_FrameBuffer) == 136);

namespace {

// Used by both GLW_SetParameters and GLW_FindRBWRange. The two must share one rate, or the range
// reported to a caller would not belong to the rate the processing is set up with.
constexpr double kAdcRate = 112e6;

// Runs f on the connection object's GLW part after the connection check.
template <class F> ReturnStatus withGLW(F&& f) noexcept
{
    return withConnection([&](cDataManager& d) -> int {
        GLWServices* g = d.GLW();
        // A connection without a GLW part gives errorFailed, which keeps it distinct from the
        // status of a failed connection check. Past this point f can rely on a valid reference.
        if (g == nullptr)
            return errorFailed;
        return f(*g);
    });
}

// An output's value for "none", written before the call so that every error leaves it.
template <class T> void setNone(T* out, T none) noexcept
{
    // A null output is skipped silently, so exports can call this before they have checked their
    // arguments. The null is reported later, by the test inside the lambda.
    if (out != nullptr)
        *out = none;
}

}  // namespace

KVX_EXPORT ReturnStatus GLW_SetEnable(bool enable)
{
    return withGLW([&](GLWServices& g) { return g.SetGLWEnabled(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetGLWEnabled, GLW_SetEnable, (bool enable));

KVX_EXPORT ReturnStatus GetGLWEnabled(bool* enable)
{
    // Has to stay outside withGLW: when the connection check fails, the lambda never runs, and
    // false must still be in place.
    setNone(enable, false);
    return withGLW([&](GLWServices& g) -> int {
        if (enable == nullptr)
            return errorParameter;
        return g.GetGLWEnabled(enable);
    });
}

KVX_EXPORT ReturnStatus GLW_GetEnable(bool* enable) { return GetGLWEnabled(enable); }

KVX_EXPORT ReturnStatus GLW_Reset(void)
{
    // The processing call gives no status to pass on, so 0 means that the GLW part was found and
    // the reset was called.
    return withGLW([&](GLWServices& g) {
        g.Processing().ResetGLw();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GLW_ResetGLw, GLW_Reset, (void));

// The arguments are handed on without a range check, and 0 says only that they were delivered.
// GLW_GetSettings reads from the same processing object, so it is the way to see what is in
// effect.
KVX_EXPORT ReturnStatus GLW_SetParameters(double span, double rbw, int32_t bitmapWidth, int32_t bitmapHeight,
                                          uint32_t verticalUnit, double topLevel, double bottomLevel,
                                          bool infinitePersistence, double persistenceTime, bool triggeredOnly)
{
    return withGLW([&](GLWServices& g) {
        g.Processing().SetParameters(kAdcRate, span, rbw, bitmapWidth, bitmapHeight, verticalUnit, topLevel,
                                     bottomLevel, infinitePersistence, persistenceTime, triggeredOnly);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_SetSpectrumTraceType(int32_t trace, uint32_t traceType)
{
    return withGLW([&](GLWServices& g) -> int {
        // trace must be an index from 0 to GLW_TRACE_COUNT - 1. traceType is unsigned and needs
        // only an upper bound; a type below GLW_TRACE_NORMAL passes here, while
        // GLW_SetSogramTraceType refuses it.
        if (trace < 0 || trace >= GLW_TRACE_COUNT || traceType > GLW_TRACE_MIN)
            return errorParameter;
        g.Processing().SetSpectrumTraceType(trace, traceType);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_Configure(bool enableSpectrum, bool enableSpectrogram)
{
    // Goes through the services object, not straight to the processing, and returns its status; a
    // failure to configure therefore reaches the caller.
    return withGLW([&](GLWServices& g) { return g.ConfigureGLw(enableSpectrum, enableSpectrogram); });
}

KVX_EXPORT ReturnStatus GLW_GetSettings(GLW_Settings* settings)
{
    // Puts a default-initialised record in place first, so a caller that ignores an error reads no
    // leftovers from an earlier call.
    setNone(settings, GLW_Settings {});
    return withGLW([&](GLWServices& g) -> int {
        if (settings == nullptr)
            return errorParameter;
        CopyGLWSettings(g.Processing(), settings);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_FindRBWRange(double span, double* minRBW, double* maxRBW)
{
    setNone(minRBW, 0.0);
    setNone(maxRBW, 0.0);
    // The GLW part is left unnamed because the range depends only on the rate and the span.
    // withGLW still applies, so the call fails without a connection.
    return withGLW([&](GLWServices&) -> int {
        if (minRBW == nullptr || maxRBW == nullptr)
            return errorParameter;
        double lo = 0.0, hi = 0.0;
        // Fills lo and hi by reference. Only hi is then capped: a computed upper limit of twice
        // kMaxRBW is reported as kMaxRBW, while one below it is reported unchanged.
        Numa::GLwProcessing::FindRBWRange(kAdcRate, span, lo, hi);
        *minRBW = lo;
        *maxRBW = std::min(hi, GLWServices::kMaxRBW);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetRBWRange(double span, double* minRBW, double* maxRBW)
{
    return GLW_FindRBWRange(span, minRBW, maxRBW);
}

KVX_EXPORT ReturnStatus GLW_GetFrameInfo(uint64_t* frameCount, uint64_t* passCount)
{
    // The explicit type is needed. setNone deduces T from both arguments, and a plain 0 would make
    // it int for one and a 64-bit type for the other, which does not compile.
    setNone(frameCount, std::uint64_t {0});
    setNone(passCount, std::uint64_t {0});
    return withGLW([&](GLWServices& g) -> int {
        if (frameCount == nullptr || passCount == nullptr)
            return errorParameter;
        // The values arrive in locals of the type the processing call takes by reference, and are
        // copied out together afterwards.
        std::uint64_t frames = 0, passes = 0;
        g.Processing().GetFrameInfo(frames, passes);
        *frameCount = frames;
        *passCount = passes;
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_SetSogramParameters(double lineInterval, double lineCount, double lowOffset,
                                                double highOffset)
{
    return withGLW([&](GLWServices& g) {
        g.Processing().SetSogramParameters(lineInterval, lineCount, lowOffset, highOffset);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_SetSogramTraceType(uint32_t traceType)
{
    return withGLW([&](GLWServices& g) -> int {
        // Bounded on both sides: types below GLW_TRACE_NORMAL are refused as well as those above
        // GLW_TRACE_MIN.
        if (traceType < GLW_TRACE_NORMAL || traceType > GLW_TRACE_MIN)
            return errorParameter;
        g.Processing().SetSogramTraceType(traceType);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetSogramSettings(GLW_SogramSettings* settings)
{
    setNone(settings, GLW_SogramSettings {});
    return withGLW([&](GLWServices& g) -> int {
        if (settings == nullptr)
            return errorParameter;
        // The processing call hands back seven values at once, but the record has places filled
        // for four. first, type and enabled exist only to complete the call and are dropped.
        std::int32_t points = 0, lines = 0;
        double spacing = 0.0, interval = 0.0, first = 0.0;
        std::uint32_t type = 0;
        bool enabled = false;
        g.Processing().GetSogramSettings(points, lines, spacing, interval, first, type, enabled);
        settings->linePoints = points;
        settings->lineCount = lines;
        settings->pointSpacing = spacing;
        settings->lineInterval = interval;
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetSogramHiResLineCountLatest(int32_t* count)
{
    setNone(count, std::int32_t {0});
    return withGLW([&](GLWServices& g) -> int {
        if (count == nullptr)
            return errorParameter;
        *count = g.Processing().GetSogramHiResLineCountWithLatestFrame();
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetSogramHiResLineTriggered(bool* triggered, int32_t line)
{
    // A false result alone is ambiguous, since it is also what an error leaves behind. The status
    // tells the two apart.
    setNone(triggered, false);
    return withGLW([&](GLWServices& g) -> int {
        if (triggered == nullptr)
            return errorParameter;
        *triggered = g.Processing().GetSogramHiResLineTriggered(line);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetSogramHiResLineTimestamp(double* timestamp, int32_t line)
{
    setNone(timestamp, 0.0);
    return withGLW([&](GLWServices& g) -> int {
        if (timestamp == nullptr)
            return errorParameter;
        *timestamp = g.Processing().GetSogramHiResLineTimestamp(line);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetSogramHiResLine(int16_t* samples, int32_t* count, int32_t line, double* timestamp,
                                               int32_t firstPoint, int32_t pointCount)
{
    // Only count and timestamp are preset; samples is left alone. After an error the count of 0
    // tells the caller that nothing in samples belongs to this call.
    setNone(count, std::int32_t {0});
    setNone(timestamp, 0.0);
    return withGLW([&](GLWServices& g) -> int {
        // samples may be null only for a length query, that is with pointCount at 0 or below.
        // count and timestamp are needed in both cases.
        if (count == nullptr || timestamp == nullptr || (samples == nullptr && pointCount > 0))
            return errorParameter;
        // Never more than the caller's room: a count of 0 or less only asks the length.
        Numa::VecInt16 values;
        double ts = 0.0;
        // A negative pointCount is passed on as 0, so -5 and 0 make the same request.
        g.Processing().GetSogramHiResLine(values, line, ts, firstPoint, pointCount > 0 ? pointCount : 0);
        // n is the number of values returned, not the number asked for. If pointCount is 100 and
        // the line yields 60, then 60 samples are copied and count becomes 60; the rest of the
        // buffer keeps its old content. In a length query the copy is skipped but count is still
        // set.
        const auto n = static_cast<std::int32_t>(values.GetSize());
        if (pointCount > 0)
            std::copy_n(values.GetPtr(), n, samples);
        *count = n;
        *timestamp = ts;
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_GetFrameBuffer(GLW_FrameBuffer* frameBuffer)
{
    // Unlike the other getters, nothing is preset here: on any error the caller's record keeps its
    // previous content, so it must not be read unless the status is 0.
    return withGLW([&](GLWServices& g) -> int {
        if (frameBuffer == nullptr)
            return errorParameter;
        Numa::GLwProcessing::FrameBuffer fb;
        const float* const* traces = nullptr;
        // A false return means there is no frame to hand out, and errorDataNotReady is the answer.
        // It leaves before CopyGLWFrameBuffer, so fb and traces are used only after they have been
        // filled.
        if (!g.CopyFrameBuffer(fb, &traces))
            return errorDataNotReady;
        CopyGLWFrameBuffer(fb, traces, frameBuffer);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_FinishFrameBuffer(void)
{
    return withGLW([&](GLWServices& g) {
        // Acts on the processing object directly and needs nothing from the record that
        // GLW_GetFrameBuffer filled.
        g.Processing().FinishFrameBuffer();
        return 0;
    });
}

KVX_EXPORT ReturnStatus GLW_IsFrameBufferAvailable(bool* available)
{
    setNone(available, false);
    return withGLW([&](GLWServices& g) -> int {
        if (available == nullptr)
            return errorParameter;
        // Availability comes back through the pointer and the status separately, so "no frame" and
        // "the query failed" can be told apart.
        return g.IsFrameBufferAvailable(available);
    });
}

KVX_EXPORT ReturnStatus GLW_WaitForDataReady(int32_t timeoutMsec, bool* ready)
{
    setNone(ready, false);
    return withGLW([&](GLWServices& g) -> int {
        if (ready == nullptr)
            return errorParameter;
        // The timeout is passed on as given, with no special values handled here. ready was preset
        // to false, so it turns true only if the service sets it.
        return g.WaitForDataReady(timeoutMsec, ready);
    });
}
// The parameter list repeats that of GLW_WaitForDataReady, so a change to one signature has to be
// made in the other as well.
KVX_SECOND_NAME(ReturnStatus, WaitForGLWDataReady, GLW_WaitForDataReady, (int32_t timeoutMsec, bool* ready));
