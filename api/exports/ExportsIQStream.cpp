// IQ stream exports: start and stop, bandwidth, equaliser, output configuration, client
// block size and reads, flags, status and statistics, and the process-wide buffer times.
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "api/exports/ExportSupport.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "toolbelt/StringConversions.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The C records are the consumer's.
static_assert(sizeof(IQSTREAM_CLIENTINFO) == sizeof(IQStreamClientInfo));
// IQSTREAM_GetIQData copies the consumer's record bytewise into the caller's, so equal size is not
// enough: the offsets must agree, or values would land in the wrong fields.
static_assert(offsetof(IQSTREAM_CLIENTINFO, timestamp) == offsetof(IQStreamClientInfo, timestamp));
static_assert(offsetof(IQSTREAM_CLIENTINFO, triggerCount) == offsetof(IQStreamClientInfo, triggerCount));
static_assert(offsetof(IQSTREAM_CLIENTINFO, triggerIndices) == offsetof(IQStreamClientInfo, triggerIndices));
static_assert(offsetof(IQSTREAM_CLIENTINFO, scaleFactor) == offsetof(IQStreamClientInfo, scaleFactor));
static_assert(offsetof(IQSTREAM_CLIENTINFO, acqStatus) == offsetof(IQStreamClientInfo, acqStatus));
static_assert(sizeof(IQSTREAM_ACQINFO) == sizeof(IQStreamAcqInfo));
// This record is handed out by address in IQSTREAM_GetAcqInfo, so the client reads the consumer's
// memory through its own declaration of the layout.
static_assert(offsetof(IQSTREAM_ACQINFO, overrangeBlocks) == offsetof(IQStreamAcqInfo, overrangeBlocks));

namespace {

IQStreamConsumer& stream(cDataManager& d)
{
    IQStreamConsumer* s = d.GetIQStreamConsumer();
    // A connection without a stream consumer is treated as an internal error, not as a client
    // mistake. The throw must be handled within withConnection, as withStream is noexcept.
    if (s == nullptr)
        throw std::logic_error("no IQ stream consumer");
    return *s;
}

// The stream after the connection check; f returns the status.
template <class F> ReturnStatus withStream(F&& f) noexcept
{
    return withConnection([&](cDataManager& d) -> int { return f(stream(d)); });
}

// Exports without a connection check: only a connection object is needed.
template <class F> ReturnStatus withStreamObject(F&& f) noexcept
{
    return guarded([&]() -> int {
        // The pointer d is obtained from hold, so it is used within hold's scope and must not be
        // kept beyond it.
        HeldConnection hold;
        cDataManager* d = hold.get();
        // A missing connection object and a missing consumer give the same errorNotConnected.
        // Nothing is thrown here, unlike in stream().
        if (d == nullptr || d->GetIQStreamConsumer() == nullptr)
            return errorNotConnected;
        return f(*d->GetIQStreamConsumer());
    });
}

}  // namespace

KVX_EXPORT ReturnStatus IQSTREAM_GetEnable(bool* enabled)
{
    return withConnection([&](cDataManager& d) { return d.GetIQStreamEnable(enabled); });
}
KVX_SECOND_NAME(ReturnStatus, IQSTREAM_GetEnabled, IQSTREAM_GetEnable, (bool*));

KVX_EXPORT ReturnStatus IQSTREAM_Start(void)
{
    // Starting goes through the data manager, which returns a status, while stopping goes straight
    // to the consumer and reports 0.
    return withConnection([](cDataManager& d) { return d.StartIQStream(); });
}

KVX_EXPORT ReturnStatus IQSTREAM_Stop(void)
{
    return withStream([](IQStreamConsumer& s) {
        s.Stop();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetMaxAcqBandwidth(double* maxBandwidthHz)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (maxBandwidthHz == nullptr)
            return errorParameter;
        *maxBandwidthHz = s.MaxBandwidth();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetMinAcqBandwidth(double* minBandwidthHz)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (minBandwidthHz == nullptr)
            return errorParameter;
        *minBandwidthHz = s.MinBandwidth();
        return 0;
    });
}

// One bandwidth for IQ blocks and the stream: through the measurement manager. The
// client's own bandwidth call puts its read size back to the new bandwidth's default.
KVX_EXPORT ReturnStatus IQSTREAM_SetAcqBandwidth(double bandwidthHz)
{
    return withConnection([&](cDataManager& d) -> int {
        IQStreamConsumer& s = stream(d);
        // NaN compares false with both limits and would be passed on as a bandwidth, so it is
        // refused before anything is changed.
        if (bandwidthHz != bandwidthHz)
            return errorParameter;
        double bw = bandwidthHz;
        bool clamped = false;
        if (bw > s.MaxBandwidth()) {
            bw = s.MaxBandwidth();
            clamped = true;
        } else if (bw < s.MinBandwidth()) {
            bw = s.MinBandwidth();
        }
        MeasurementManager* m = d.GetMeasurementManager();
        // The manager is preferred because it sets the one bandwidth that IQ blocks share; without
        // a manager the value goes directly to the data manager.
        const Status st = m != nullptr ? m->SetIQBandwidth(bw) : d.SetIQBandwidth(bw);
        // Must follow the bandwidth call, since the default read size is that of the new
        // bandwidth. It runs whatever st says, so a size chosen earlier with
        // IQSTREAM_SetIQDataBufferSize is lost and has to be set again after a bandwidth change.
        s.SetIQDataBufferSize(0, 0);
        // This answer replaces st and comes after the set call, so a request above the maximum has
        // still passed that maximum on.
        if (clamped)
            return errorIQStreamBandwidthOutOfRange;
        return st;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetAcqParameters(double* bandwidthHz, double* sampleRateSps)
{
    return withStream([&](IQStreamConsumer& s) {
        s.GetAcqParameters(bandwidthHz, sampleRateSps);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetEnableEQ(bool enable)
{
    return withStream([&](IQStreamConsumer& s) {
        s.SetEQEnabled(enable);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetEQCoefficients(uint32_t* length, float** coefficients)
{
    return withStream([&](IQStreamConsumer& s) {
        // Starts as null, so the caller gets a null pointer and not a stray one if the consumer
        // leaves it unset. The coefficients are not copied here: the caller receives the address,
        // and may pass null to ask for the length alone.
        void* taps = nullptr;
        s.GetEQCoefficients(length, &taps);
        if (coefficients != nullptr)
            *coefficients = static_cast<float*>(taps);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_ApplyEQ_ExternalData(uint32_t count, float* iqData, bool flush, double* delay)
{
    return withStream([&](IQStreamConsumer& s) {
        // iqData is not const: the caller's own array is handed over, not a copy. The status is 0
        // whatever the equaliser did with the data.
        s.ApplyEQExternalData(count, iqData, flush, delay);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetOutputConfiguration(uint32_t destination, uint32_t dataType)
{
    return withStream([&](IQStreamConsumer& s) { return s.SetOutputConfiguration(destination, dataType); });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetIQDataBufferSize(uint32_t samples)
{
    return withStream([&](IQStreamConsumer& s) {
        // Limits the count to what a signed 32-bit value holds: 3000000000 becomes 2147483647,
        // where a plain cast would give a negative size. A count of 0 makes the same call that
        // IQSTREAM_SetAcqBandwidth uses to return to the default.
        const auto v = static_cast<std::int32_t>(samples > 0x7FFFFFFFu ? 0x7FFFFFFFu : samples);
        s.SetIQDataBufferSize(v, v);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetIQDataBufferSize(uint32_t* samples)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        // The figure reported is the consumer's current maximum per read, not an echo of the last
        // size requested, so use this value to size the array for IQSTREAM_GetIQData.
        if (samples == nullptr)
            return errorParameter;
        *samples = static_cast<uint32_t>(s.ClientMaxSamples());
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetEnableProcessing(bool enable)
{
    return withStream([&](IQStreamConsumer& s) {
        s.SetProcessingEnabled(enable);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetEnableProcessing(bool* enabled)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (enabled == nullptr)
            return errorParameter;
        *enabled = s.ProcessingEnabled();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_ClearAllBuffers(void)
{
    return withStream([](IQStreamConsumer& s) {
        s.ClearAllBuffers();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetEnableOutput(bool enable)
{
    return withStream([&](IQStreamConsumer& s) {
        s.SetOutputEnabled(enable);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetEnableOutput(bool* enabled)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (enabled == nullptr)
            return errorParameter;
        *enabled = s.OutputEnabled();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_ClearOutputBuffer(void)
{
    return withStream([](IQStreamConsumer& s) {
        s.ClearOutputBuffer();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetClientOutputLength(int32_t milliseconds)
{
    return withStream([&](IQStreamConsumer& s) {
        // The conversion to double is exact for every 32-bit value, so no millisecond is lost.
        // IQSTREAM_SetClientOutputSamples sets the length as a sample count instead.
        s.SetClientOutputLength(static_cast<double>(milliseconds));
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetClientOutputSamples(uint64_t samples)
{
    return withStream([&](IQStreamConsumer& s) {
        s.SetClientOutputSamples(samples);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetInputBufferTimeLength(double seconds)
{
    // The buffer times belong to the class and not to one stream, so they can be set before a
    // device is connected.
    return guarded([&] { return IQStreamConsumer::SetInputBufferTime(seconds); });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetInputBufferTimeLength(double* seconds)
{
    // Just a pointer test and a static read: this works without a connection, as does the matching
    // call for the output buffer.
    if (seconds == nullptr)
        return errorParameter;
    *seconds = IQStreamConsumer::InputBufferTime();
    return noError;
}

KVX_EXPORT ReturnStatus IQSTREAM_SetOutputBufferTimeLength(double seconds)
{
    return guarded([&] { return IQStreamConsumer::SetOutputBufferTime(seconds); });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetOutputBufferTimeLength(double* seconds)
{
    if (seconds == nullptr)
        return errorParameter;
    *seconds = IQStreamConsumer::OutputBufferTime();
    return noError;
}

KVX_EXPORT ReturnStatus IQSTREAM_GetProcessingReady(bool* ready)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (ready == nullptr)
            return errorParameter;
        *ready = s.ProcessingReady();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_WaitForIQDataReady(uint32_t timeoutMsec, bool* ready)
{
    return withConnection([&](cDataManager& d) {
        // Time-outs above the signed range are cut to 2147483647 ms, about 24.8 days. Without
        // this, 0xFFFFFFFF would arrive as -1.
        const int ms = timeoutMsec > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMsec);
        return d.WaitForIQStreamDataReady(ms, ready);
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetIQData(void* iqData, int32_t* iqLength, IQSTREAM_CLIENTINFO* info)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        // The sample array and the length are required; info may be null for a client that does
        // not want the block's details.
        if (iqData == nullptr || iqLength == nullptr)
            return errorParameter;
        *iqLength = s.GetIQData(iqData);
        // The details are copied after the read, so they belong to the block just delivered. With
        // no samples delivered info keeps its earlier content, so test iqLength before using it.
        if (*iqLength >= 1 && info != nullptr)
            std::memcpy(static_cast<void*>(info), &s.ClientInfo(), sizeof(IQSTREAM_CLIENTINFO));
        return 0;
    });
}

KVX_EXPORT void IQSTREAM_ClearAcqStatus(void)
{
    // The export returns nothing, so the errorNotConnected from withStreamObject is dropped and a
    // call without a connection has no effect.
    withStreamObject([](IQStreamConsumer& s) {
        s.ClearAcqStatus();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetAcqInfo(uint32_t index, uint64_t* acqInfo)
{
    return withStreamObject([&](IQStreamConsumer& s) -> int {
        if (acqInfo == nullptr)
            return errorParameter;
        void* record = nullptr;
        // The consumer supplies the address of a record, which is passed to the client as a 64-bit
        // integer. Going through uintptr_t lets it widen correctly where pointers have 32 bits. If
        // no record is supplied, the result is 0.
        s.GetAcqInfo(index, &record);
        *acqInfo = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(record));
        return 0;
    });
}

KVX_EXPORT void IQSTREAM_SetThreadSleepControl(uint32_t value)
{
    withStreamObject([&](IQStreamConsumer& s) {
        // The value is reinterpreted as signed: 5 stays 5, while 0xFFFFFFFF becomes -1, the value
        // IQSTREAM_SetThreadSleepEnable(false) passes.
        s.SetThreadSleepMs(static_cast<std::int32_t>(value));
        return 0;
    });
}

KVX_EXPORT void IQSTREAM_SetThreadSleepEnable(bool enable)
{
    withStreamObject([&](IQStreamConsumer& s) {
        // This shares one setting with IQSTREAM_SetThreadSleepControl, so enabling here replaces a
        // value set there by 1, and disabling replaces it by -1.
        s.SetThreadSleepMs(enable ? 1 : -1);
        return 0;
    });
}

// --- files ----------------------------------------------------------------------------

static_assert(sizeof(IQSTREAM_File_Info) == sizeof(IQStreamFileInfo));
// IQSTREAM_GetFileInfo copies the whole structure bytewise, so a difference in size or position
// has to stop the build.
static_assert(offsetof(IQSTREAM_File_Info, acqStatus) == offsetof(IQStreamFileInfo, acqStatus));
static_assert(offsetof(IQSTREAM_File_Info, filenames) == offsetof(IQStreamFileInfo, fileNames));

namespace {
// The limit counts wide characters after conversion, and is applied to the narrow filename call
// but not to the wide one.
constexpr std::size_t kNarrowBaseChars = 500;
}

KVX_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameBaseW(const wchar_t* filenameBaseW)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (filenameBaseW == nullptr)
            return errorParameter;
        // The wide name is converted to a narrow string first, so both filename calls end in the
        // same SetFilenameBase. Its refusal is reported as errorParameter.
        return s.Files().SetFilenameBase(std::string(), wstring2string(std::wstring(filenameBaseW))) ? 0
                                                                                                     : errorParameter;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameBase(const char* filenameBase)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (filenameBase == nullptr)
            return errorParameter;
        const std::string base(filenameBase);
        // Counted after widening, so a name with multibyte characters is measured by its
        // characters and not its bytes. Exactly 500 passes and 501 is refused, leaving the earlier
        // base in place.
        if (string2wstring(base).size() > kNarrowBaseChars)
            return errorParameter;
        return s.Files().SetFilenameBase(std::string(), base) ? 0 : errorParameter;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetDiskFilenameSuffix(int32_t suffixCtl)
{
    return withStream([&](IQStreamConsumer& s) {
        s.Files().SetSuffix(suffixCtl);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetDiskFileLength(int32_t msec)
{
    return withStream([&](IQStreamConsumer& s) {
        s.Files().SetFileLengthMs(static_cast<double>(msec));
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_SetDiskFileWriteStatusCallback(IQSTREAM_FileWriteStatusCallback callback)
{
    return withStream([&](IQStreamConsumer& s) {
        // The callback is handed to the file writer, so the client's function must remain callable
        // while it is registered.
        s.Files().SetWriteStatusCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetDiskFileWriteStatus(bool* isComplete, bool* isWriting)
{
    return withStream([&](IQStreamConsumer& s) {
        s.Files().GetWriteStatus(isComplete, isWriting);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetFileInfo(IQSTREAM_File_Info* fileinfo)
{
    return withStream([&](IQStreamConsumer& s) -> int {
        if (fileinfo == nullptr)
            return errorParameter;
        // GetInfo returns by value, so the copy below works from one local record that cannot
        // change during the copy.
        const IQStreamFileInfo info = s.Files().GetInfo();
        // The size is that of the source. The size check above makes it fit the caller's structure
        // exactly.
        std::memcpy(static_cast<void*>(fileinfo), &info, sizeof info);
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQSTREAM_GetDiskFileInfo(IQSTREAM_File_Info* fileinfo)
{
    // A plain forward to the function above, so the null test, the errors and the content are the
    // same under both names.
    return IQSTREAM_GetFileInfo(fileinfo);
}

KVX_EXPORT void IQSTREAM_SetFileWriteFirstBlockSkip(bool skip)
{
    // As with the other void exports, the status is dropped, so the client gets no sign when there
    // is no stream to take the setting.
    withStreamObject([&](IQStreamConsumer& s) {
        s.Files().SetFirstBlockSkip(skip);
        return 0;
    });
}
