/*
 * Lets the IF stream consumer work without knowing the connection object: it builds the consumer
 * and its file header, then answers the consumer's questions by forwarding them to the connection.
 * Statuses of time queries are reduced to true or false, and a missing hardware or calibration
 * object becomes false or null.
 */
#include "api/connection/IFStreamService.hpp"

#include <string>

#include "api/connection/cDataManager.hpp"
#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "consumers/measurement/MeasurementManager.hpp"

namespace KVX_API {

std::unique_ptr<IConsumer> IFStreamService::MakeConsumer(ConsumerContext* context, bool processRealTime)
{
    FileConsumer::Options options;
    options.processRealTime = processRealTime;
    auto consumer = std::make_unique<FileConsumer>(context, this, MakeDataFileHeader(), std::move(options));
    // The caller gets the ownership; consumer_ is only a view and is valid as long as the slot
    // keeps the consumer.
    consumer_ = consumer.get();
    return consumer;
}

std::unique_ptr<KVXVersionedHeaderFile> IFStreamService::MakeDataFileHeader()
{
    auto header = std::make_unique<KVXVersionedHeaderFile>(&dm_);
    // The callback captures this object, so the service must outlive the header.
    header->SetNomenclatureSource([this](std::wstring& out) { return dm_.GetInfoNomenclature(out); });
    return header;
}

// CheckConnection is static and takes no object, so the instance is compared first; another
// connection's state must not answer for this one.
bool IFStreamService::Connected() { return cDataManager::Instance() == &dm_ && cDataManager::CheckConnection() == 0; }

bool IFStreamService::TimeOfTimestamp(std::uint64_t timestamp, std::int64_t* seconds, std::uint64_t* nanoseconds)
{
    return dm_.RefTime().GetTimeFromTimestamp(timestamp, seconds, nanoseconds) == 0;
}

bool IFStreamService::CurrentTime(std::int64_t* seconds, std::uint64_t* nanoseconds)
{
    // When not connected, the outputs are left untouched. TimeOfTimestamp itself makes no such
    // check.
    if (!Connected())
        return false;
    return TimeOfTimestamp(dm_.GetCurrentTimestamp(), seconds, nanoseconds);
}

Status IFStreamService::ReferenceLevel(double* dBm) { return dm_.GetReferenceLevel(dBm); }

Status IFStreamService::CenterFrequency(double* hz)
{
    // While a measurement has replaced the client's centre frequency, the client's is recorded.
    MeasurementManager* m = dm_.GetMeasurementManager();
    if (m != nullptr && m->SettingsOverridden()) {
        *hz = m->CachedCenterFreq();
        return 0;
    }
    return dm_.GetCenterFreq(hz);
}

double IFStreamService::DigitalIF() { return dm_.Path().SampledIF(); }

bool IFStreamService::LFPathSelected()
{
    cHW* hw = dm_.GetHW();
    return hw != nullptr && hw->IsLFPathSelected();
}

double IFStreamService::SampleGainScalingFactor() { return dm_.GetSampleGainScalingFactor(false); }

ChannelCorrectionBase* IFStreamService::ActiveChannelCorrection()
{
    // The correction stays owned by the calibration side; callers must expect null.
    CalibrationBase* cal = dm_.GetCalibration();
    return cal != nullptr ? cal->GetActiveChannelCorrection() : nullptr;
}

IFStreamHost::DeviceText IFStreamService::Device()
{
    DeviceText t;
    char api[100] = {};
    // The API version is read before the connection check, so it is present even when the
    // instrument's own texts stay at their defaults.
    if (dm_.GetAPIVersion(api) == 0)
        t.api = api;
    if (!Connected())
        return t;
    // The texts of the device information export, by its rule.
    cDataManager::IdentityTexts id;
    dm_.GetIdentityTexts(&id);
    t.nomenclature = id.nomenclature;
    t.serial = id.serial;
    t.firmware = id.firmware;
    t.fpga = id.fpga;
    t.hardware = id.hardware;
    return t;
}

}  // namespace KVX_API
