#include "common/calkit/client_settings.hpp"

#include "common/data_manager_base.hpp"

namespace KVX_API::calkit {

ClientSettingsKept::ClientSettingsKept(DataManagerBase& dataManager) : dataManager_(dataManager)
{
    dataManager_.GetCenterFreq(&centreFreq_);
    dataManager_.GetReferenceLevel(&refLevel_);
    dataManager_.GetIQBandwidth(&iqBandwidth_);
    triggerPercent_ = dataManager_.TriggerPositionPercent();
    recordLength_ = dataManager_.IQRecordLength();
    triggerMode_ = dataManager_.TriggerMode();
}

ClientSettingsKept::~ClientSettingsKept()
{
    // One bandwidth for blocks and the stream: the stream's next start takes it too.
    dataManager_.SetIQBandwidth(iqBandwidth_);
    dataManager_.SetIQRecordLength(recordLength_);
    dataManager_.SetTriggerMode(triggerMode_);
    dataManager_.SetTriggerPositionPercent(triggerPercent_);
    // Forgets what the back-end believes it wrote: every tuning and gain goes out again.
    dataManager_.ResetCachedValues(centreFreq_, refLevel_);
}

}  // namespace KVX_API::calkit
