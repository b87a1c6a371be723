// Construction, destruction, the connection check, accessors and the reference time of
// the connection object.
#include "api/connection/cDataManager.hpp"
#include "consumers/vna/VNACalibration.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"

#include <cctype>
#include <chrono>
#include <fstream>

#include "rfcontrol/RFControl.hpp"
#include "rfcontrol/SimRFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/AudioService.hpp"
#include "api/connection/InactiveConsumer.hpp"
#include "api/connection/GLWServices.hpp"
#include "consumers/correction/ExternalCorrection.hpp"
#include "consumers/glw/GLWConsumer.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "common/diagnostics_base.hpp"
#include "api/flash/FlashServices.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/SimulatedFeed.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "api/connection/IFStreamService.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "platform/clock.hpp"
#include "platform/thread_priority.hpp"
#include "common/product_interfaces.hpp"
#include "api/usb/cSimUSBController.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

std::atomic<cDataManager*> gInstance {nullptr};

template <class T> void destroy(T*& p)
{
    delete p;
    p = nullptr;
}

}  // namespace

cDataManager* cDataManager::Instance() { return gInstance.load(); }

void cDataManager::SetInstance(cDataManager* dm) { gInstance.store(dm); }

std::atomic<int>& cDataManager::PostLevel()
{
    static std::atomic<int> level {0};
    return level;
}

std::atomic<bool>& cDataManager::AuxDataOnConnect()
{
    static std::atomic<bool> on {true};
    return on;
}

cDataManager::cDataManager()
{
    simulation_ = 0;
    Init();
}

cDataManager::cDataManager(const StreamingParameters* replay)
{
    simulation_ = 1;
    if (replay != nullptr) {
        streaming_ = *replay;
        streaming_.sourceKind = StreamingParameters::kReplayFile;
    } else {
        streaming_.sourceKind = StreamingParameters::kSimulation;
    }
    Init();
}

void cDataManager::ApplyCommandLine(const std::vector<std::string>& args)
{
    for (std::string a : args) {
        for (char& c : a)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (a == "/postnone")
            PostLevel() = 0;
        else if (a == "/postlow")
            PostLevel() = 1;
        else if (a == "/postmed" || a == "/postmedium")
            PostLevel() = 2;
        else if (a == "/posthigh")
            PostLevel() = 3;
        else if (a == "/temptest")
            tempTest_ = true;
    }
}

void cDataManager::ReadPOSTCommandLine()
{
    // The host process's arguments, program name included.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    ApplyCommandLine(args);
}

void cDataManager::Init()
{
    tempTest_ = false;
    ReadPOSTCommandLine();
    if (GLOGGER().isSetCurrentOptionMask(OPT_BYPASS_POST))
        PostLevel() = 0;
    if (simulation_ == 0)
        streaming_.sourceKind = StreamingParameters::kUsb;

    if (simulation_) {
        usb_ = new cSimUSBController(this, &streaming_);
        rf_ = new SimRFControl(this, usb_);
    } else {
        usb_ = new cUSBController(this, &streaming_);
        rf_ = new RFControl(this, usb_);
    }
    fdRecord_.context = &context_;
    if (streaming_.sourceKind == StreamingParameters::kSimulation)
        simulatedFeed_ = std::make_unique<SimulatedFeed>(&context_);

    // The IQ block, IQ stream and audio consumers; slots whose consumer is not part of this build
    // hold the inactive one.
    audio_ = std::make_unique<AudioService>();
    ifStream_ = std::make_unique<IFStreamService>(*this);
    audio_->SetFeed(simulatedFeed_.get());
    for (std::size_t i = 0; i < consumers_.size(); ++i) {
        auto& c = consumers_[i];
        if (i == kIQ)
            c = std::make_unique<IQConsumer>(&context_);
        else if (i == kGLW)
            c = std::make_unique<GLWConsumer>(&context_, simulation_ != 0);
        else if (i == kAudio)
            c = audio_->MakeConsumer(&context_);
        else if (i == kIQStream)
            c = MakeIQStreamConsumer();
        else if (i == kIFFile)
            c = ifStream_->MakeConsumer(&context_, kvx::platform::processIsRealTime());
        else
            c = std::make_unique<InactiveConsumer>(&context_);
        if (simulation_)
            c->SetFrameIdCheck(false);
    }
    glw_ = std::make_unique<GLWServices>(*this, static_cast<GLWConsumer*>(consumers_[kGLW].get()));
    if (IQConsumer* iq = GetIQConsumer())
        iq->SetStreamSource(
            GetIQStreamConsumer(), [this] { return StartIQStream(); }, [this] { return !disconnecting_.load(); });
    InitSwept();
    Producer* producer = usb_->GetProducer();
    if (producer != nullptr) {
        producer->SetHost(this);
        for (auto& c : consumers_) {
            KVX_LOG(LOG_TRACE, "-cUSBController::RegisterConsumer");
            producer->RegisterConsumer(c.get());
        }
    }

    ResetReferenceTime();
    // The simulated instrument's count is the process's time: tied to the wall clock at
    // once, so that its stamps read as the wall clock's time.
    if (streaming_.sourceKind == StreamingParameters::kSimulation) {
        const auto now = kvx::platform::currentClock().systemNow().time_since_epoch();
        const std::uint64_t ts = GetCurrentTimestamp();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        refTime_.SetReferenceTime(ns / 1000000000, static_cast<std::uint64_t>(ns % 1000000000), ts,
                                  ReferenceTime::kSystemClock);
    }
    limits_ = kDefaultHardwareLimits;
    iqBandwidth_.value = -1.7976931348623157e308;
    ResetCachedValues(limits_.PresetCenterFreq, limits_.PresetRefLevel);
    iqBandwidth_.Store(limits_.PresetIQBandwidth);
    recordLength_ = limits_.PresetRecordLength;

    externalCorrection_ = std::make_shared<ExternalCorrection>(this, limits_.MaxCenterFreq);
    measurementManager_ = std::make_unique<MeasurementManager>();
    // Simulation and replay runs need the manager before any connect.
    measurementManager_->Initialize(this, [this] { return recordLength_.load(); });
    measurementManager_->SetRecordedCentre([this](double* cf) { return path_.RecordedCenterFreq(cf); });
}

void cDataManager::DeleteBackendObjects()
{
    destroy(calibration_);
    destroy(diagnostics_);
    destroy(dmProduct_);
    destroy(hw_);
    destroy(familyContext_);
}

cDataManager::~cDataManager()
{
    cDataManager* self = this;
    gInstance.compare_exchange_strong(self, nullptr);
    // A reader still inside a wait leaves at its next check of the disconnecting flag.
    disconnecting_.store(true);
    // The GLW worker feeds the processing object owned here.
    if (glw_)
        glw_->StopConsumer();
    // IQ-over-block streaming gathers from the stream: it ends first.
    if (IQConsumer* iq = GetIQConsumer())
        iq->IQStreamEnable(false);
    // The stream's workers and its status dump read this object.
    if (IQStreamConsumer* stream = GetIQStreamConsumer())
        stream->Stop();
    // The IF stream's writer asks this object for the headers of its last file.
    if (FileConsumer* file = GetFileConsumer())
        file->Stop();
    // The measurement worker calls into this object: it ends first.
    if (measurementManager_)
        measurementManager_->JoinThread();
    // So does the VNA measurement's, which also waits on the VNA swept controller below.
    vnaMeas_.JoinMeasurementThread();
    // The generator sweep and the swept controllers' threads use the objects deleted below.
    tg_.SweepStop();
    vna_.Shutdown();
    ShutdownSwept();
    if (audio_)
        audio_->Stop();
    AwaitGateIdle();
    // The handler's thread reads the monitor, the RF control and the producer.
    gnss_.DestroyHandler();
    // The monitor's thread reads through the controller deleted below.
    auxMonitor_.reset();
    // Clients' VNA calibrations end with the connection (their handles then answer 302).
    DestroyAllVNACalibrations();
    vnaMeas_.Unbind();
    // Back-end objects hold references to the RF control and the controller: they go first.
    DeleteBackendObjects();
    flash_.reset();
    destroy(rf_);
    // The controller joins the producer thread, which hands frames to the consumers.
    destroy(usb_);
    measurementManager_.reset();
    glw_.reset();
    for (auto& c : consumers_)
        c.reset();
    simulatedFeed_.reset();
}

FileConsumer* cDataManager::GetFileConsumer() const { return dynamic_cast<FileConsumer*>(consumers_[kIFFile].get()); }

void cDataManager::AwaitGateIdle()
{
    std::unique_lock lock(gateMutex_);
    // Bounded: a waiter re-checks the flag at least every 10 ms.
    for (int i = 0; i < 500 && (gateHolder_ != 0 || waitersInside_.load() != 0); ++i)
        gateCv_.wait_for(lock, std::chrono::milliseconds(10));
}

Status cDataManager::CheckConnection()
{
    cDataManager* dm = Instance();
    if (dm == nullptr) {
        KVX_LOG(LOG_CONNECTION_ISSUES, "cDataManager::CheckConnection() Error - dataManager invalid");
        return errorNotConnected;
    }
    if (dm->simulation_)
        return 0;
    if (dm->usb_ != nullptr && dm->usb_->IsConnected())
        return 0;
    KVX_LOG(LOG_ERROR, "cDataManager::CheckConnection() Error - USB device not connected");
    return errorNotConnected;
}

void cDataManager::UseBackendExports(std::uint32_t family, const BackendExports* exports)
{
    backends_.Use(family, exports);
    if (rf_ != nullptr)
        rf_->UseBackendExports(family, exports);
}

// --- ProducerHost ----------------------------------------------------------------------

bool cDataManager::ConnectionCheckPasses() { return simulation_ != 0 || (usb_ != nullptr && usb_->IsConnected()); }

bool cDataManager::InstrumentTimeNow(std::int64_t* seconds, std::uint64_t* nanoseconds)
{
    refTime_.GetTimeFromTimestamp(GetCurrentTimestamp(), seconds, nanoseconds);
    return true;
}

std::uint64_t cDataManager::TimeStampOf(std::int64_t seconds, std::uint64_t nanoseconds)
{
    std::uint64_t ts = 0;
    refTime_.GetTimestampFromTime(seconds, nanoseconds, &ts);
    return ts;
}

void cDataManager::ReplayCompleted()
{
    replayFinished_.store(1);
    if (auto cb = replayCompletedCallback_)
        cb();
}

void cDataManager::ReplayPosition(std::uint32_t percent)
{
    if (auto cb = replayPositionCallback_)
        cb(percent);
}

// --- reference time -------------------------------------------------------------------

std::uint64_t cDataManager::GetCurrentTimestamp()
{
    // The simulated instrument's clock stamps its frames too: real time since the process
    // started (not processor time, which stands still while it sleeps).
    if (streaming_.sourceKind == StreamingParameters::kSimulation)
        return context_.simulatedClock.Now();
    std::uint64_t ts = 0;
    Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr;
    // A replay's present is its position in the recording: the recorded stamp of the last
    // frame replayed, before the first the recording's reference stamp.
    if (simulation_) {
        if (producer != nullptr && producer->LastFrameStamp(&ts))
            return ts;
        refTime_.GetReferenceTime(nullptr, nullptr, &ts);
        return ts;
    }
    if (producer != nullptr && producer->GetEventStatus(4, &ts))
        return ts;
    return rf_ != nullptr ? rf_->GetFPGaTimeStamp() : 0;
}

void cDataManager::ResetReferenceTime()
{
    refTime_.SetRate(ReferenceTime::kDefaultRate);
    refTime_.SetReferenceTime(1, 1, 1, ReferenceTime::kReset);
}

Status cDataManager::GetTimestampRate(std::uint64_t* rate)
{
    if (rate)
        *rate = refTime_.Rate();
    return 0;
}

Status cDataManager::GetReferenceTimeSource(std::uint32_t* source)
{
    if (source)
        *source = refTime_.Source();
    return 0;
}

Status cDataManager::GetReferenceTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* timestamp)
{
    return refTime_.GetReferenceTime(seconds, nanoseconds, timestamp);
}

Status cDataManager::SetReferenceTime(std::int64_t s, std::uint64_t ns, std::uint64_t ts, std::uint32_t source)
{
    if (s == 0) {
        s = (ns == 0 && ts == 0) ? ReferenceTime::NextSystemSecond() : ReferenceTime::SystemSeconds();
        source = ReferenceTime::kSystemClock;
    }
    if (ts == 0)
        ts = GetCurrentTimestamp();
    if (ns >= 1000000000ull) {
        s += static_cast<std::int64_t>(ns / 1000000000ull);
        ns %= 1000000000ull;
    }
    return refTime_.SetReferenceTime(s, ns, ts, source);
}

}  // namespace KVX_API
