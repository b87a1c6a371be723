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
    generatorOn_ = dataManager_.GetTgEnable(&generatorOn_) == 0 && generatorOn_;
    generatorOn_ = generatorOn_ && dataManager_.GetTgFreq(&generatorFreq_) == 0 &&
        dataManager_.GetTgOutputLevel(&generatorLevel_) == 0;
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
    // The generator follows the centre frequency when that is written: the client's own
    // frequency comes after it, the level first so its flatness is the frequency's.
    if (generatorOn_ && dataManager_.SetTgEnable(true) == 0) {
        dataManager_.SetTgOutputLevel(generatorLevel_);
        dataManager_.SetTgFreq(generatorFreq_);
    }
    bool on = false;
    if (!generatorOn_ && dataManager_.GetTgEnable(&on) == 0 && on)
        dataManager_.SetTgEnable(false);
}

}  // namespace KVX_API::calkit
