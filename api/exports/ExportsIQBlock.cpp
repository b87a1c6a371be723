// IQ block exports (the IQ acquisition also answers as DEVICE_Run).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <stdexcept>

#include "api/exports/ExportSupport.hpp"
#include "api/frames/Producer.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "numa/IQOut.hpp"
#include "numa/Vec.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The C records are copies of the connection object's.
static_assert(sizeof(IQBLK_HEADER) == sizeof(IQHeader));
// The records are filled field by field below, so these checks guard the published layout and not
// a cast. A field added to one structure alone stops the build here or at the size check.
static_assert(offsetof(IQBLK_HEADER, statusWord) == offsetof(IQHeader, statusWord));
static_assert(offsetof(IQBLK_HEADER, firstSampleTimestamp) == offsetof(IQHeader, firstSampleTimestamp));
static_assert(offsetof(IQBLK_HEADER, firstFrameCounter) == offsetof(IQHeader, firstFrameCounter));
// The two sides name this field differently, so the pair has to be matched by hand when either
// structure changes.
static_assert(offsetof(IQBLK_HEADER, event6Index) == offsetof(IQHeader, event6Index16));
static_assert(sizeof(IQBLK_ACQINFO) == sizeof(IQAcquisitionInfo));
static_assert(offsetof(IQBLK_ACQINFO, acqStatus) == offsetof(IQAcquisitionInfo, acqStatus));

KVX_EXPORT ReturnStatus IQBLK_AcquireIQData(void)
{
    // The acquisition is started through the measurement manager, and its status is the result.
    // DEVICE_Run and Run below are further names for this same function.
    return withConnection([](cDataManager& d) { return measurements(d).Run(); });
}
KVX_SECOND_NAME(ReturnStatus, DEVICE_Run, IQBLK_AcquireIQData, (void));
KVX_SECOND_NAME(ReturnStatus, Run, IQBLK_AcquireIQData, (void));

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
        // NaN is the one value that differs from itself. It has to be caught before the clamp: it
        // compares false with the maximum, so it would otherwise end up as the minimum bandwidth.
        if (!(iqBandwidth == iqBandwidth))
            return errorParameter;
        const bool clamped = !IQBandwidthWithinLimits(l, iqBandwidth);
        // With limits of, say, 100 and 1000, a request of 2000 sets 1000, 50 sets 100 and 400 is
        // passed on as it is.
        const double bw = !clamped ? iqBandwidth : iqBandwidth > l.MaxIQBandwidth ? l.MaxIQBandwidth : l.MinIQBandwidth;
        const Status st = measurements(d).SetIQBandwidth(bw);
        // After a clamp the answer is errorParameter whatever st holds, so the status of the set
        // call is seen only for requests within the limits.
        return clamped ? static_cast<int>(errorParameter) : st;
    });
}

// The older name takes the value as given; a value the IQ path cannot make fails at the run.
KVX_EXPORT ReturnStatus SetIQBandwidth(double iqBandwidth)
{
    return withConnection([&](cDataManager& d) -> int {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values; iqBandwidth <= 0.0 would let NaN through.
        if (!(iqBandwidth > 0.0))
            return errorParameter;
        return measurements(d).SetIQBandwidth(iqBandwidth);
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQBandwidth(double* iqBandwidth)
{
    return withConnection([&](cDataManager& d) -> int {
        if (iqBandwidth == nullptr)
            return errorParameter;
        return measurements(d).GetIQBandwidth(iqBandwidth);
    });
}
KVX_SECOND_NAME(ReturnStatus, GetIQBandwidth, IQBLK_GetIQBandwidth, (double*));

KVX_EXPORT ReturnStatus IQBLK_GetIQSampleRate(double* iqSampleRate)
{
    return withConnection([&](cDataManager& d) -> int {
        if (iqSampleRate == nullptr)
            return errorParameter;
        return d.GetIQSampleRate(iqSampleRate);
    });
}
KVX_SECOND_NAME(ReturnStatus, GetIQSampleRate, IQBLK_GetIQSampleRate, (double*));

KVX_EXPORT ReturnStatus IQBLK_GetMaxIQRecordLength(uint32_t* maxSamples)
{
    return withConnection([&](cDataManager& d) -> int {
        if (maxSamples == nullptr)
            return errorParameter;
        return d.GetMaxIQRecordLength(maxSamples);
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMaxAcquisitionSamples, IQBLK_GetMaxIQRecordLength, (uint32_t*));

// Process-wide: no connection needed.
KVX_EXPORT ReturnStatus IQBLK_SetIQRecordMaximumTimeLength(double seconds)
{
    return guarded([&]() -> int {
        // NaN would fail both range tests below and be stored as the record time, so it is refused
        // first and the current setting stays.
        if (seconds != seconds)
            return errorParameter;
        // Out-of-range values still change the setting: 0.5 stores 1.0 and 12 stores 9.0, both
        // with errorParameter. Exactly 1.0 and 9.0 are in range and return the status of the set
        // call.
        if (seconds < 1.0) {
            IQConsumer::SetMaxRecordTime(1.0);
            return errorParameter;
        }
        if (seconds > 9.0) {
            IQConsumer::SetMaxRecordTime(9.0);
            return errorParameter;
        }
        return IQConsumer::SetMaxRecordTime(seconds);
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQRecordMaximumTimeLength(double* seconds)
{
    // The value is a process-wide one read from a static method, so a null test is the whole
    // precondition and no connection is taken.
    if (seconds == nullptr)
        return errorParameter;
    *seconds = IQConsumer::GetMaxRecordTime();
    return noError;
}

KVX_EXPORT ReturnStatus IQBLK_SetIQRecordLength(uint32_t recordLength)
{
    return withConnection([&](cDataManager& d) -> int {
        // A record needs at least 2 samples. The upper bound makes the cast to int below lossless;
        // a larger value would turn into a negative length.
        if (recordLength < 2 || recordLength > static_cast<uint32_t>(INT_MAX))
            return errorParameter;
        return measurements(d).SetIQRecordLength(static_cast<int>(recordLength));
    });
}
KVX_SECOND_NAME(ReturnStatus, SetIQRecordLength, IQBLK_SetIQRecordLength, (uint32_t));

namespace {
ReturnStatus getRecordLength(uint32_t* recordLength)
{
    return withConnection([&](cDataManager& d) -> int {
        if (recordLength == nullptr)
            return errorParameter;
        long n = 0;
        const Status st = measurements(d).GetIQRecordLength(&n);
        *recordLength = static_cast<uint32_t>(n < 0 ? 0 : (n > static_cast<long>(UINT32_MAX) ? UINT32_MAX : n));
        // The output has been written by now, so the caller's variable changes on a failing read
        // too; the status must be checked before the value is used.
        return st;
    });
}
}  // namespace

KVX_EXPORT ReturnStatus IQBLK_GetIQRecordLength(uint32_t* recordLength) { return getRecordLength(recordLength); }
KVX_EXPORT ReturnStatus GetIQRecordLength(uint32_t* recordLength) { return getRecordLength(recordLength); }

KVX_EXPORT ReturnStatus IQBLK_WaitForIQDataReady(uint32_t timeoutMsec, bool* ready)
{
    // Cleared ahead of the connection check, so a caller polling this flag reads false even when
    // there is no connection. A null pointer is skipped here and reported inside, once the
    // connection check has passed.
    if (ready != nullptr)
        *ready = false;
    return withConnection([&](cDataManager& d) -> int {
        if (ready == nullptr)
            return errorParameter;
        // Time-outs beyond what the connection object counts wait as long as it can.
        return d.WaitForIQDataReady(static_cast<int>(std::min<uint32_t>(timeoutMsec, INT_MAX)), ready);
    });
}
KVX_SECOND_NAME(ReturnStatus, WaitForIQDataReady, IQBLK_WaitForIQDataReady, (uint32_t, bool*));

KVX_EXPORT ReturnStatus GetIQHeader(IQBLK_HEADER* header)
{
    return withConnection([&](cDataManager& d) -> int {
        if (header == nullptr)
            return errorParameter;
        // The record is read into a zeroed local and copied after success, so a failed read leaves
        // the caller's header exactly as it was.
        IQHeader h {};
        const Status st = d.GetIQHeader(&h);
        if (st == 0) {
            header->centerFrequency = h.centreFrequency;
            header->iqBandwidth = h.iqBandwidth;
            header->statusWord = h.statusWord;
            header->firstSampleTimestamp = h.firstSampleTimestamp;
            header->firstFrameCounter = h.firstFrameCounter;
            // The three indices are taken from the fields ending in 16 on the connection side; the
            // names differ, so keep the pairs in step when adding an event.
            header->triggerIndex = h.triggerIndex16;
            header->event8Index = h.event8Index16;
            header->event6Index = h.event6Index16;
        }
        return st;
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQAcqInfo(IQBLK_ACQINFO* acqInfo)
{
    return withConnection([&](cDataManager& d) -> int {
        if (acqInfo == nullptr)
            return errorParameter;
        IQAcquisitionInfo info {};
        const Status st = d.GetIQAcqInfo(&info);
        // Same rule as in GetIQHeader: the caller's record is written on success and left alone
        // otherwise.
        if (st == 0) {
            acqInfo->sample0Timestamp = info.sample0Timestamp;
            acqInfo->triggerSampleIndex = info.triggerSampleIndex;
            acqInfo->triggerTimestamp = info.triggerTimestamp;
            acqInfo->acqStatus = info.acqStatus;
        }
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetIQAcqInfo, IQBLK_GetIQAcqInfo, (IQBLK_ACQINFO*));

namespace {

// At most reqLength samples of the held record, converted straight into the caller's
// arrays; *got says how many. Nothing is sized or written before a record is ready.
int readRecord(cDataManager& d, Numa::IQOut out, int reqLength, int* got)
{
    // These tests stand before the read, so a bad buffer, a missing count pointer or a length
    // below 1 does not reach the connection object. The callers below rely on this and do not
    // repeat the tests.
    if (!out.Valid() || got == nullptr || reqLength < 1)
        return errorParameter;
    return d.GetIQData(out, reqLength, got);
}

// The count only on success.
ReturnStatus readCountingSuccess(Numa::IQOut out, int* outLength, int reqLength)
{
    return withConnection([&](cDataManager& d) -> int {
        int got = 0;
        // A null outLength is turned into a null count pointer, which readRecord answers with
        // errorParameter. That early return is what keeps the write through outLength below from
        // being reached with a null pointer.
        if (const int st = readRecord(d, out, reqLength, outLength != nullptr ? &got : nullptr); st != 0)
            return st;
        *outLength = got;
        return 0;
    });
}

// The older forms: a start index that must be 0, and a short block is an error.
template <typename Read> ReturnStatus readWholeLength(int startIndex, int length, Read read)
{
    // Tested before the read, so a nonzero start index returns without a sample being copied, and
    // without the connection being looked at.
    if (startIndex != 0)
        return errorParameter;
    int got = 0;
    // read is one of the IQBLK_ reads bound to the caller's arrays. It gets the address of a local
    // count, so the null-count error cannot arise on this path.
    const ReturnStatus st = read(&got);
    if (st != noError)
        return st;
    // Asking for 1000 samples and getting 800 returns errorParameter, although those 800 are
    // already in the caller's array. These older forms have no count output, so the error is how a
    // short block shows.
    return got < length ? errorParameter : noError;
}

}  // namespace

// Written straight into the caller's array (interleaved I and Q, the layout of complex
// floats): a long record then needs no copy of its own. Says what was delivered, whatever
// the status.
KVX_EXPORT ReturnStatus IQBLK_GetIQData(float* iqData, int* outLength, int reqLength)
{
    // Zeroed before the connection check, so the count reads 0 when the call fails early.
    if (outLength != nullptr)
        *outLength = 0;
    return withConnection([&](cDataManager& d) -> int {
        // outLength itself is the count pointer here, so what the read stores in it stays visible
        // even with an error status. The other two IQBLK_ reads go through a local instead.
        return readRecord(d, Numa::IQOut(reinterpret_cast<Numa::Cplx32*>(iqData)), reqLength, outLength);
    });
}

KVX_EXPORT ReturnStatus IQBLK_GetIQDataCplx(float* iqData, int* outLength, int reqLength)
{
    // The samples are laid out as in IQBLK_GetIQData. The difference is the count: on failure
    // outLength keeps its old value instead of being reset to 0, so callers should test the status
    // first.
    return readCountingSuccess(Numa::IQOut(reinterpret_cast<Numa::Cplx32*>(iqData)), outLength, reqLength);
}

// I and Q straight from the same conversion into the caller's two arrays.
KVX_EXPORT ReturnStatus IQBLK_GetIQDataDeinterleaved(float* iData, float* qData, int* outLength, int reqLength)
{
    return readCountingSuccess(Numa::IQOut(iData, qData), outLength, reqLength);
}

KVX_EXPORT ReturnStatus GetIQData(float* iqData, int startIndex, int length)
{
    // The lambda fits the export to the form readWholeLength expects: it fixes the array and the
    // length and leaves the count pointer open.
    return readWholeLength(startIndex, length, [&](int* got) { return IQBLK_GetIQData(iqData, got, length); });
}

KVX_EXPORT ReturnStatus GetIQDataCplx(float* iqData, int startIndex, int length)
{
    return readWholeLength(startIndex, length, [&](int* got) { return IQBLK_GetIQDataCplx(iqData, got, length); });
}

KVX_EXPORT ReturnStatus GetIQDataDeinterleaved(float* iData, float* qData, int startIndex, int length)
{
    return readWholeLength(startIndex, length,
                           [&](int* got) { return IQBLK_GetIQDataDeinterleaved(iData, qData, got, length); });
}

KVX_EXPORT ReturnStatus IQBLK_FinishedIQData(void)
{
    return withConnection([](cDataManager& d) -> int {
        d.FinishedIQData();
        return 0;
    });
}

KVX_EXPORT ReturnStatus IQBLK_IQStreamEnable(bool enable)
{
    return withConnection([&](cDataManager& d) -> int {
        IQConsumer* iq = d.GetIQConsumer();
        // No IQ consumer means that this connection cannot stream this way, which is reported as
        // errorNotSupported; the enable flag is then dropped.
        return iq != nullptr ? iq->IQStreamEnable(enable) : errorNotSupported;
    });
}

KVX_EXPORT ReturnStatus SetDataTransferEventCallbacks(const DataTransferEventCallbacks* callbacks)
{
    return withConnection([&](cDataManager& d) -> int {
        cUSBController* usb = d.Controller();
        // Only the function pointer inside callbacks is passed on, so the caller's structure need
        // not outlive this call. A null structure unregisters. With no controller or producer
        // nothing is registered, and the call still returns 0.
        if (Producer* producer = usb != nullptr ? usb->GetProducer() : nullptr)
            producer->SetDataTransferEventCallback(callbacks != nullptr ? callbacks->onDataTransfer : nullptr);
        return 0;
    });
}

KVX_EXPORT ReturnStatus ClearDataTransferEventCallbacks(void)
{
    return withConnection([](cDataManager& d) -> int {
        cUSBController* usb = d.Controller();
        // Has the same effect as SetDataTransferEventCallbacks with a null structure, and also
        // succeeds when there is no producer to clear.
        if (Producer* producer = usb != nullptr ? usb->GetProducer() : nullptr)
            producer->SetDataTransferEventCallback(nullptr);
        return 0;
    });
}
