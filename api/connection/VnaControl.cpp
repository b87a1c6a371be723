/*
 * Forwards VNA requests along two paths. TunePoint and AcquireData drive the hardware object
 * directly, wrapping each change in the connection's FrameDescriptor transaction and, in
 * AcquireData, handing the records to the swept consumer. SetAcquisitionConfigs instead starts the
 * swept controller, whose results callers then collect with GetResult. Shutdown destroys that
 * controller for good, so the methods using it test for null first.
 */
#include "api/connection/VnaControl.hpp"

#include "common/scratch_cells.hpp"
#include "consumers/swept/SweptConsumer.hpp"
#include "consumers/swept/VNASweptController.hpp"
#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr std::uint32_t kResultWaitMs = 1000;

// Receiver path of a record's channel: reference, reflection, anything else.
std::uint32_t pathOf(std::uint16_t channel) { return channel == 0 ? 0 : channel == 1 ? 2 : 3; }

}  // namespace

// hw, rf and limits are bound as references to the connection's own variables, so a pointer
// replaced by a later connect is seen here without being told. Those variables must outlive this
// object.
VnaControl::VnaControl(DataManagerBase* dataManager, cHW* const& hw, RFControl* const& rf, const HardwareLimits& limits,
                       Host host)
    : hw_(hw),
      rf_(rf),
      limits_(limits),
      host_(std::move(host)),
      controller_(std::make_unique<VNASweptController>(dataManager))
{}

VnaControl::~VnaControl() { Shutdown(); }

void VnaControl::Stop()
{
    // Not idle rather than not stopped: after a stop request the threads may still be
    // preparing a sweep, which runs the instrument through the connection object.
    if (controller_ && !controller_->IsIdle())
        controller_->StopAcquisitions();
}

void VnaControl::RequestStop()
{
    if (controller_)
        controller_->RequestStop();
}

// Resetting the pointer makes a second call harmless, which matters because the destructor calls
// this again after an explicit Shutdown.
void VnaControl::Shutdown() { controller_.reset(); }

// Without a hardware object this changes nothing and still answers noError; GetEnableMode then
// reports false.
Status VnaControl::SetEnableMode(bool enable)
{
    if (hw_ != nullptr)
        hw_->SetEnableVnaMode(enable);
    return noError;
}

Status VnaControl::GetEnableMode(bool* enabled) const
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = hw_ != nullptr && hw_->GetEnableVnaMode();
    return noError;
}

Status VnaControl::TunePoint(double freq, std::uint32_t configuration)
{
    if (hw_ == nullptr)
        return errorNotSupported;
    // rf_ refers to the connection's slot, so one copy keeps the null tests and the calls below on
    // the same object.
    RFControl* rf = rf_;
    if (rf != nullptr)
        rf->openTransaction();
    host_.setupBeforeRun();
    if (rf != nullptr)
        rf->openTransaction();
    const Status st = host_.transaction([&] { return hw_->TuneVNA(freq, configuration); });
    if (rf != nullptr)
        rf->closeTransaction();
    prepared_.store(true);
    return st;
}

// Past the two early checks the call uses up configs: entries are moved to the consumer and the
// vector comes back empty. On an early error return it is left as it was.
Status VnaControl::AcquireData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs, std::uint16_t settle,
                               std::uint16_t pauseUs, std::uint32_t frames)
{
    const int n = static_cast<int>(configs.size());
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::AcquireVNAData() : Preparing Acquisition for %d acquisition configs.", n);
    if (configs.empty())
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    SweptConsumer* consumer = host_.sweptConsumer();
    RFControl* rf = rf_;
    if (rf != nullptr)
        rf->openTransaction();
    host_.setupBeforeRun();
    if (rf != nullptr) {
        rf->openTransaction();
        // Written before the loop, which reuses the same cell for the pause after each
        // configuration. A settle of 0 leaves the cell as it stands.
        if (settle != 0)
            rf->WriteScratchPadU16(scratch::kPause, settle);
    }
    Status st = 0;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const bool last = i + 1 == configs.size();
        // Read before the configuration is moved away below. A null entry gets path 3 and
        // schedules no record.
        const std::uint32_t path = configs[i] ? pathOf(configs[i]->channel) : 3;
        st = host_.transaction([&] { return hw_->SetVNAConfiguration(path); });
        if (consumer != nullptr && configs[i])
            consumer->SetCurrentFrameInfo(frames, std::move(configs[i]));
        if (rf == nullptr)
            continue;
        // With two configurations and pauseUs 250, the first writes 250, the last writes 150 and
        // resets the sync scratch pad. The test also guards the subtraction: 60 - 100 would wrap
        // to 65496 in 16 bits. A last pause of 100 or less is written unreduced, without the
        // reset.
        if (last && pauseUs > 100) {
            rf->WriteScratchPadU16(scratch::kPause, static_cast<std::uint16_t>(pauseUs - 100));
            rf->ResetSyncScratchPad();
        } else {
            rf->WriteScratchPadU16(scratch::kPause, pauseUs);
        }
    }
    configs.clear();
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::AcquireVNAData() : Closing transaction.");
    if (rf != nullptr)
        rf->closeTransaction();
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::AcquireVNAData() : Finished Acquisition for %d acquisition configs.", n);
    return st;
}

// The frequencies are copied into the config, so it does not depend on the caller's array
// afterwards. A missing generator is reported before bad arguments, and those before a missing
// controller.
Status VnaControl::SetAcquisitionConfigs(const Numa::VecReal64& frequencies, std::uint32_t samplesPerPoint,
                                         std::uint16_t settleUs, std::uint32_t windowType)
{
    if (hw_ == nullptr || !hw_->IsTgInstalled())
        return errorNotSupported;
    if (frequencies.GetSize() == 0 || samplesPerPoint == 0)
        return errorParameter;
    VNAControllerAcquisitionConfig config;
    config.frequencies.assign(frequencies.begin(), frequencies.end());
    config.samplesPerPoint = samplesPerPoint;
    config.settleTimeUs = settleUs;
    config.windowType = windowType;
    if (!controller_)
        return errorNotConnected;
    return controller_->StartAcquisitions(config);
}

Status VnaControl::ResetAcquisitions()
{
    // After Shutdown there is no controller left to stop.
    if (controller_)
        controller_->StopAcquisitions();
    return noError;
}

Status VnaControl::GetResult(std::uint16_t* statusBits, double* frequency, double* tgFrequency,
                             std::complex<double>* value)
{
    if (statusBits == nullptr || frequency == nullptr || tgFrequency == nullptr || value == nullptr)
        return errorParameter;
    if (!controller_)
        return errorNotConnected;
    std::unique_ptr<VNAResult> result;
    const Status st = controller_->GetResult(result, kResultWaitMs);
    // The presence of a result decides, not st: without one, a zero st becomes errorFailed so that
    // the caller never takes unset outputs for data. With one, the outputs are filled even if the
    // status returned is an error, and frameStatus keeps its low 16 bits, 0x12003 giving 0x2003.
    if (!result)
        return st != 0 ? st : errorFailed;
    *statusBits = static_cast<std::uint16_t>(result->frameStatus & 0xFFFF);
    *frequency = result->frequency;
    *tgFrequency = result->tgFrequency;
    *value = result->value;
    return result->status;
}

Status VnaControl::GetResultCount(std::uint32_t* count) const
{
    if (count == nullptr)
        return errorParameter;
    *count = controller_ ? static_cast<std::uint32_t>(controller_->ResultQueue().Size()) : 0;
    return noError;
}

// Reads the connection's limits at the time of the call and needs no hardware object, unlike
// GetFreqResolution.
Status VnaControl::GetMinMaxFreq(double* minFreq, double* maxFreq) const
{
    if (minFreq == nullptr || maxFreq == nullptr)
        return errorParameter;
    *minFreq = limits_.VNAMinFreq;
    *maxFreq = limits_.VNAMaxFreq;
    return noError;
}

Status VnaControl::GetFreqResolution(double* resolution)
{
    if (resolution == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *resolution = hw_->GetVNAFreqResolution();
    return noError;
}

}  // namespace KVX_API
