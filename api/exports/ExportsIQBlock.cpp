// Run control and IQ block exports.
#include <climits>

#include "ExportSupport.hpp"
#include "numa/Vec.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

KVX_EXPORT ReturnStatus IQBLK_AcquireIQData(void)
{
    return withConnection([](cDataManager& d) { return d.Run(0); });
}
KVX_SECOND_NAME(ReturnStatus, DEVICE_Run, IQBLK_AcquireIQData, (void));
KVX_SECOND_NAME(ReturnStatus, Run, IQBLK_AcquireIQData, (void));

KVX_EXPORT ReturnStatus DEVICE_Stop(void)
{
    return withConnection([](cDataManager& d) { return d.Stop(); });
}
KVX_SECOND_NAME(ReturnStatus, Stop, DEVICE_Stop, (void));

KVX_EXPORT ReturnStatus DEVICE_PrepareForRun(void)
{
    return withConnection([](cDataManager& d) { return d.Run(1); });
}
KVX_SECOND_NAME(ReturnStatus, PrepareForRun, DEVICE_PrepareForRun, (void));

KVX_EXPORT ReturnStatus DEVICE_StartFrameTransfer(void)
{
    return withConnection([](cDataManager& d) { return d.StartFrameTransfer(); });
}
KVX_SECOND_NAME(ReturnStatus, StartFrameTransfer, DEVICE_StartFrameTransfer, (void));

KVX_EXPORT ReturnStatus IQBLK_GetMaxIQBandwidth(double* maxBandwidth)
{
    return withConnection([&](cDataManager& d) -> int {
        if (maxBandwidth == nullptr)
            return errorParameter;
        *maxBandwidth = d.Limits().MaxIQBandwidth;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMaxIQBandwidth, IQBLK_GetMaxIQBandwidth, (double*));

KVX_EXPORT ReturnStatus IQBLK_GetMinIQBandwidth(double* minBandwidth)
{
    return withConnection([&](cDataManager& d) -> int {
        if (minBandwidth == nullptr)
            return errorParameter;
        *minBandwidth = d.Limits().MinIQBandwidth;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMinIQBandwidth, IQBLK_GetMinIQBandwidth, (double*));

// Out of range: the nearest limit is set and 302 tells the caller it was clamped.
KVX_EXPORT ReturnStatus IQBLK_SetIQBandwidth(double iqBandwidth)
{
    return withConnection([&](cDataManager& d) -> int {
        const HardwareLimits& l = d.Limits();
        if (!(iqBandwidth == iqBandwidth))
            return errorParameter;
        double bw = iqBandwidth;
        bool clamped = false;
        if (bw > l.MaxIQBandwidth) {
            bw = l.MaxIQBandwidth;
            clamped = true;
        } else if (bw < l.MinIQBandwidth) {
            bw = l.MinIQBandwidth;
            clamped = true;
        }
        const Status st = d.SetIQBandwidth(bw);
        return st != 0 ? st : (clamped ? static_cast<int>(errorParameter) : 0);
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQBandwidth(double* iqBandwidth)
{
    return withConnection([&](cDataManager& d) { return d.GetIQBandwidth(iqBandwidth); });
}
KVX_SECOND_NAME(ReturnStatus, GetIQBandwidth, IQBLK_GetIQBandwidth, (double*));

KVX_EXPORT ReturnStatus IQBLK_SetIQRecordLength(int recordLength)
{
    return withConnection([&](cDataManager& d) -> int {
        if (recordLength < 2)
            return errorParameter;
        return d.SetIQRecordLength(static_cast<std::uint32_t>(recordLength));
    });
}
KVX_SECOND_NAME(ReturnStatus, SetIQRecordLength, IQBLK_SetIQRecordLength, (int));

KVX_EXPORT ReturnStatus IQBLK_GetIQRecordLength(int* recordLength)
{
    return withConnection([&](cDataManager& d) -> int {
        if (recordLength == nullptr)
            return errorParameter;
        *recordLength = static_cast<int>(d.IQRecordLength());
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetIQRecordLength, IQBLK_GetIQRecordLength, (int*));

KVX_EXPORT ReturnStatus IQBLK_WaitForIQDataReady(int timeoutMsec, bool* ready)
{
    if (ready != nullptr)
        *ready = false;
    return withConnection([&](cDataManager& d) -> int {
        if (ready == nullptr)
            return errorParameter;
        return d.WaitForIQDataReady(timeoutMsec, ready);
    });
}
KVX_SECOND_NAME(ReturnStatus, WaitForIQDataReady, IQBLK_WaitForIQDataReady, (int, bool*));

namespace {

// Reads at most reqLength samples of the completed record into `samples`.
int readBlock(cDataManager& d, Numa::VecCplx32& samples, int* outLength, int reqLength)
{
    if (outLength == nullptr || reqLength < 1)
        return errorParameter;
    const Status st = d.GetIQData(samples, reqLength);
    if (st != 0)
        return st;
    if (samples.size() > static_cast<std::size_t>(reqLength))
        return errorParameter;
    return 0;
}

}  // namespace

KVX_EXPORT ReturnStatus IQBLK_GetIQData(float* iqData, int* outLength, int reqLength)
{
    if (outLength != nullptr)
        *outLength = 0;
    return withConnection([&](cDataManager& d) -> int {
        if (iqData == nullptr)
            return errorParameter;
        Numa::VecCplx32 samples;
        if (const int st = readBlock(d, samples, outLength, reqLength); st != 0)
            return st;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            iqData[2 * i] = samples[i].real();
            iqData[2 * i + 1] = samples[i].imag();
        }
        *outLength = static_cast<int>(samples.size());
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQDataDeinterleaved(float* iData, float* qData, int* outLength, int reqLength)
{
    return withConnection([&](cDataManager& d) -> int {
        if (iData == nullptr || qData == nullptr)
            return errorParameter;
        Numa::VecCplx32 samples;
        if (const int st = readBlock(d, samples, outLength, reqLength); st != 0)
            return st;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            iData[i] = samples[i].real();
            qData[i] = samples[i].imag();
        }
        *outLength = static_cast<int>(samples.size());
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQBLK_FinishedIQData(void)
{
    return withConnection([](cDataManager& d) -> int {
        d.FinishedIQData();
        return 0;
    });
}
