// IF stream exports: streaming the raw ADC samples to disk or to the client, the file
// settings, client block reads and the figures the client scales them with.
#include <cstddef>
#include <stdexcept>

#include "api/exports/ExportSupport.hpp"
#include "consumers/ifstream/FileConsumer.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The C record is the consumer's.
static_assert(sizeof(IFStreamDataInfo) == sizeof(IFStreamClientInfo));
// Size alone would not notice two fields of equal size changing places, so the offsets are
// compared too. IFSTREAM_GetIFData casts the caller's record to the consumer's type and relies on
// these checks; change both structures together.
static_assert(offsetof(IFStreamDataInfo, timestamp) == offsetof(IFStreamClientInfo, timestamp));
static_assert(offsetof(IFStreamDataInfo, triggerCount) == offsetof(IFStreamClientInfo, triggerCount));
static_assert(offsetof(IFStreamDataInfo, triggerIndices) == offsetof(IFStreamClientInfo, triggerIndices));
static_assert(offsetof(IFStreamDataInfo, acqStatus) == offsetof(IFStreamClientInfo, acqStatus));

namespace {

// The consumer after the connection check; f returns the status.
template <class F> ReturnStatus withFileConsumer(F&& f) noexcept
{
    return withConnection([&](cDataManager& d) -> int {
        FileConsumer* c = d.GetFileConsumer();
        // withFileConsumer is noexcept, so this exception has to be turned into a status inside
        // withConnection; if it escaped from there, the process would terminate.
        if (c == nullptr)
            throw std::logic_error("no IF stream consumer");
        return f(d, *c);
    });
}

}  // namespace

KVX_EXPORT ReturnStatus IFSTREAM_SetEnable(bool enable)
{
    return withFileConsumer([&](cDataManager& d, FileConsumer& c) -> int {
        // Stopping is handled before the simulation test, so a stop request succeeds in simulation
        // mode too, and stopping reports 0 without asking the consumer for a status.
        if (!enable) {
            c.Stop();
            return 0;
        }
        // A nonzero simulation mode refuses the start, and the consumer is left as it was.
        if (d.GetSimulationMode() != 0)
            return errorOperationNotSupportedInSimMode;
        return c.Start();
    });
}
// The older name is bound to the same function, so a change to IFSTREAM_SetEnable changes both.
// The parameter list given here has to stay in step with the function above.
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskEnabled, IFSTREAM_SetEnable, (bool));

KVX_EXPORT ReturnStatus IFSTREAM_GetActiveStatus(bool* active)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) -> int {
        if (active == nullptr)
            return errorParameter;
        *active = c.IsActive();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetStreamADCToDiskActive, IFSTREAM_GetActiveStatus, (bool*));

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFileMode(int32_t mode)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) {
        // Only 1 selects the framed single form. Other values, such as 0, 2 or -1, fall through to
        // the split form and are not refused, so the caller gets no hint of a mistyped mode from
        // this choice.
        return c.SetOutputConfiguration(mode == 1 ? FileConsumer::kNativeFramed : FileConsumer::kNativeSplit);
    });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskMode, IFSTREAM_SetDiskFileMode, (int32_t));

KVX_EXPORT ReturnStatus IFSTREAM_SetOutputConfiguration(uint32_t configuration)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) {
        // Values beyond the modes' range select client output and answer 302.
        const std::int32_t mode = configuration > 0x7FFFFFFFu ? -1 : static_cast<std::int32_t>(configuration);
        // Worked values: 3 stays 3 and 0x7FFFFFFF stays 2147483647, while 0x80000000 and
        // 0xFFFFFFFF both become -1. Mapping them to one fixed value keeps a large configuration
        // from turning into some arbitrary negative mode.
        return c.SetOutputConfiguration(mode);
    });
}

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFilePath(const char* path)
{
    // The path, the filename base, the suffix, the count and the length are separate settings held
    // by the consumer. Each setter passes its argument on unchanged and returns the consumer's own
    // status.
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetDiskFilePath(path); });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskPath, IFSTREAM_SetDiskFilePath, (const char*));

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFilenameBase(const char* base)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetDiskFilenameBase(base); });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskFilenameBase, IFSTREAM_SetDiskFilenameBase, (const char*));

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFilenameSuffix(int32_t suffixMode)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetSuffixRule(suffixMode); });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskFilenameSuffix, IFSTREAM_SetDiskFilenameSuffix, (int32_t));

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFileCount(uint32_t count)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetFileCount(count); });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskMaxFileCount, IFSTREAM_SetDiskFileCount, (uint32_t));

KVX_EXPORT ReturnStatus IFSTREAM_SetDiskFileLength(uint32_t milliseconds)
{
    // The value is handed over in the caller's unit without conversion, and no limit is applied at
    // this level.
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetFileLength(milliseconds); });
}
KVX_SECOND_NAME(ReturnStatus, SetStreamADCToDiskMaxTime, IFSTREAM_SetDiskFileLength, (uint32_t));

KVX_EXPORT ReturnStatus RegisterStreamADCStateChangeCallback(IFSTREAM_StateChangeCallback callback)
{
    // The function pointer is passed to the consumer, so the client's function has to stay loaded
    // for as long as it is registered there.
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.SetStateCallback(callback); });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetIFDataBufferSize(uint32_t* bufferSize, uint32_t* numSamples)
{
    return withFileConsumer([&](cDataManager&, FileConsumer&) {
        // Either pointer may be null when the caller wants just one figure. Both figures are
        // constants of the consumer, so they do not depend on settings, yet the connection and the
        // consumer must still be present for the call to succeed.
        if (bufferSize != nullptr)
            *bufferSize = FileConsumer::kClientSampleBytes;
        if (numSamples != nullptr)
            *numSamples = FileConsumer::kClientSamples;
        return 0;
    });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetIFData(int16_t* data, uint32_t* numSamples, IFStreamDataInfo* info)
{
    return withFileConsumer([&](cDataManager&, FileConsumer& c) {
        // The cast changes the type and not the address: the consumer writes straight into the
        // caller's record, and a null info arrives as null. The layout checks at the top are what
        // make the two types interchangeable.
        return c.GetIFData(data, numSamples, reinterpret_cast<IFStreamClientInfo*>(info));
    });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetIFFrames(uint8_t** data, uint32_t* numBytes, uint32_t* numFrames)
{
    // Unlike IFSTREAM_GetIFData, which fills an array of the caller's, this hands back a pointer
    // to the frame bytes through data, with the byte and frame counts beside it.
    return withFileConsumer([&](cDataManager&, FileConsumer& c) { return c.GetIFFrames(data, numBytes, numFrames); });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetAcqParameters(double* bandwidthHz, double* sampleRateSps, double* ifFrequencyHz)
{
    // withConnection is enough, since bandwidth and sample rate are class constants and the IF
    // comes from the signal path. The call therefore works without a consumer object.
    return withConnection([&](cDataManager& d) -> int {
        // The three outputs are tested together before the first write, so a single null pointer
        // leaves the other two unchanged.
        if (bandwidthHz == nullptr || sampleRateSps == nullptr || ifFrequencyHz == nullptr)
            return errorParameter;
        *bandwidthHz = FileConsumer::kBandwidth;
        *sampleRateSps = FileConsumer::kSampleRate;
        *ifFrequencyHz = d.Path().SampledIF();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetScalingParameters(double* scaleFactor, double* scaleFreq)
{
    return withFileConsumer(
        [&](cDataManager&, FileConsumer& c) { return c.GetScalingParameters(scaleFactor, scaleFreq); });
}

KVX_EXPORT ReturnStatus IFSTREAM_GetEQParameters(uint32_t* numPoints, float** freq, float** ampl, float** phase)
{
    // The three curves come back as pointers, not as copies into arrays of the caller's, with
    // numPoints giving their common length.
    return withFileConsumer(
        [&](cDataManager&, FileConsumer& c) { return c.GetEQParameters(numPoints, freq, ampl, phase); });
}
