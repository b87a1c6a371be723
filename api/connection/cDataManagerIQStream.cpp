// The connection object's IQ stream operations: start with the acquisition of the moment,
// the enabled read and the wait for data. The stream itself is the consumer in the IQ
// stream slot.
#include <chrono>

#include "common/chw.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "kvx_status.h"
#include "toolbelt/Log.hpp"
#include "platform/poll.hpp"
#include "platform/thread_priority.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

IQStreamConsumer* cDataManager::GetIQStreamConsumer()
{
    return dynamic_cast<IQStreamConsumer*>(consumers_[kIQStream].get());
}

Status cDataManager::StartIQStream()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::StartIQStream");
    IQStreamConsumer* stream = GetIQStreamConsumer();
    if (stream == nullptr)
        return errorNotSupported;
    if (stream->Running())
        return 0;
    // A spectrum trace's settings give way to the client's, as for the next IQ block.
    if (measurementManager_ != nullptr) {
        if (const Status st = measurementManager_->RestoreClientSettings(); st != 0)
            return st;
    }
    IQStreamAcquisition acq;
    {
        // One tuning and gain: not a run's re-tune or new scaling half-way through (a run
        // on another client thread sets them under this lock). The stream's own locks are
        // taken after it, as a run starting the stream for IQ blocks takes them.
        std::lock_guard tuning(tuningMutex_);
        path_.TakeRecordedSetup();
        acq.referenceLevel = path_.ReferenceLevel();
        if (hw_ != nullptr)
            hw_->GetCenterFreq(&acq.centerFrequency);
        else
            acq.centerFrequency = path_.CenterFreq();
        acq.centerFreqAtIF = path_.DigitalIF();
        // The scaling of the frames the stream will take first, not of the last run: the
        // gains may have changed since, while the instrument ran on.
        acq.pathGain = path_.ScalingOfFramesInForce();
    }
    acq.adcSampleRate = limits_.ADCSampleRate;
    if (!(acq.pathGain > 0.0))
        acq.pathGain = 1.0;
    stream->SetAcquisition(acq);
    PlanIQStreamAtClientBandwidth();
    // A client-paced replay holds its frames until the IQ block reader has its record: a
    // stream following IQ blocks without a stop would wait for a reader that no longer
    // comes. The stream paces the replay from here on, as the next block wait does for it.
    if (context_.deliveryMode.load() == ConsumerContext::kReplayClientPaced) {
        if (IQConsumer* iq = GetIQConsumer())
            iq->SetActive(false);
    }
    return stream->Configure();
}

Status cDataManager::GetIQStreamEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    IQStreamConsumer* stream = GetIQStreamConsumer();
    *enabled = stream != nullptr && stream->Running();
    return 0;
}

Status cDataManager::WaitForIQStreamDataReady(int timeoutMs, bool* ready)
{
    bool dummy = false;
    bool& isReady = ready != nullptr ? *ready : dummy;
    isReady = false;
    IQStreamConsumer* stream = GetIQStreamConsumer();
    if (stream == nullptr || !stream->Running())
        return errorIQStreamNotEnabled;
    bool available = false;
    int status = 0;
    // Ends on data, on a status of the stream, or on a disconnect (a wait that would never
    // end); a time-out of 0 or less looks once.
    kvx::platform::pollUntil(
        [&] {
            available = stream->GetIQData(nullptr) > 0;
            status = stream->GetStatus();
            if (available || status != 0 || timeoutMs < 1)
                return true;
            if (!disconnecting_.load())
                return false;
            status = errorDataNotReady;
            return true;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(1));
    isReady = available;
    return status;
}

std::unique_ptr<IConsumer> cDataManager::MakeIQStreamConsumer()
{
    // The process's scheduling is read once, here.
    auto stream = std::make_unique<IQStreamConsumer>(&context_, kvx::platform::processIsRealTime());
    stream->SetSimulationFeed(simulatedFeed_.get());
    stream->SetDeviceTextSource([this] {
        IQStreamConsumer::DeviceText t;
        if (usb_ == nullptr || !usb_->IsConnected())
            return t;
        // The texts of the device information export, by its rule, as the file headers.
        IdentityTexts texts;
        GetIdentityTexts(&texts);
        t.nomenclature = texts.nomenclature;
        t.serial = texts.serial;
        t.firmware = texts.firmware;
        t.fpga = texts.fpga;
        t.hardware = texts.hardware;
        t.timestampRate = refTime_.Rate();
        refTime_.GetReferenceTime(&t.refSeconds, &t.refNanoseconds, &t.refTimestamp);
        refTime_.GetIntervalSinceRefTimeSet(&t.sinceRefSet);
        return t;
    });
    IQStreamFileServices files;
    files.identity = [this] {
        IQStreamFileIdentity id;
        GetReferenceLevel(&id.referenceLevel);
        if (MeasurementManager* m = GetMeasurementManager(); m == nullptr || m->GetCenterFreq(&id.centerFrequency) != 0)
            GetCenterFreq(&id.centerFrequency);
        GetReferenceTimeSource(&id.refTimeSource);
        GetFrequencyReferenceSource(&id.freqRefSource);
        if (usb_ == nullptr || !usb_->IsConnected())
            return id;
        // The texts of the device information export, by its rule.
        IdentityTexts texts;
        GetIdentityTexts(&texts);
        id.nomenclature = texts.nomenclature;
        id.serial = texts.serial;
        id.api = texts.api;
        id.firmware = texts.firmware;
        id.fpga = texts.fpga;
        id.hardware = texts.hardware;
        return id;
    };
    files.currentTimestamp = [this] { return GetCurrentTimestamp(); };
    files.timeFromTimestamp = [this](std::uint64_t ts, std::int64_t* s, std::uint64_t* ns) {
        refTime_.GetTimeFromTimestamp(ts, s, ns);
    };
    files.referenceTime = [this](std::int64_t* s, std::uint64_t* ns) { refTime_.GetReferenceTime(s, ns, nullptr); };
    stream->Files().SetServices(std::move(files));
    return stream;
}

}  // namespace KVX_API
