// Search, connect, the family back-end objects, the post-connect set-up, disconnect and
// the replay file's header.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/GLWServices.hpp"
#include "api/connection/AudioService.hpp"
#include "api/connection/InactiveConsumer.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "common/definitions.hpp"
#include "common/diagnostics_base.hpp"
#include "api/frames/DataFrame.hpp"
#include "api/flash/FlashServices.hpp"
#include "api/frames/SimulatedFeed.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "kvxusb/Usb.hpp"
#include "common/iq_consumer_interface.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "common/product_interfaces.hpp"
#include "api/status/StatusText.hpp"
#include "api/usb/cSimUSBController.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

// Counts in steps of 100 ns: the nanosecond count is divided by 100 and the rest dropped, so one
// second is 10,000,000 ticks. connectTime_ and lastAlignmentTime_ hold values in this unit.
std::uint64_t ticksSince1970()
{
    const auto d = kvx::platform::currentClock().systemNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// Deleter for a std::unique_ptr that owns a FILE. unique_ptr does not call its deleter on null, so
// fclose never gets a null pointer from it.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Opens a wide path for binary reading (paths are UTF-8 on this platform).
std::FILE* openForReading(const std::wstring& path)
{
    // Encodes by hand into UTF-8, taking each wchar_t as one whole code point. U+00E9 gives 0xC3
    // 0xA9 and U+20AC gives 0xE2 0x82 0xAC: the lead byte carries the top bits and each following
    // byte six more.
    std::string narrow;
    for (wchar_t c : path) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            narrow.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            narrow.push_back(static_cast<char>(0xC0 | (u >> 6)));
            narrow.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            narrow.push_back(static_cast<char>(0xE0 | (u >> 12)));
            narrow.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            // Four bytes from U+10000 up: U+1F600 becomes 0xF0 0x9F 0x98 0x80.
            narrow.push_back(static_cast<char>(0xF0 | (u >> 18)));
            narrow.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    // A replay file is a regular file: a FIFO or a device in its place is refused, never waited on.
    const int fd = kvx::platform::openRegularFile(narrow, O_RDONLY, 0, kvx::platform::Links::Followed);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // still belongs to this function, which must close it or it leaks.
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

}  // namespace

const BackendExports* cDataManager::ExportsFor(std::uint32_t family) const { return backends_.For(family); }

// Lists devices through a temporary controller, so the connection's own usb_ is not touched.
// Finding nothing is no error: the result is 0 with an empty list.
Status cDataManager::Search(bool simulation, std::vector<DeviceSearchEntry>& out)
{
    KVX_LOG(LOG_TRACE | LOG_CONNECTION, "**************************************************");
    KVX_LOG(LOG_TRACE | LOG_CONNECTION, "-cDataManager::Search");
    // Declared before the controller, which is given its address: locals are destroyed in reverse
    // order, so the parameters outlive it.
    StreamingParameters params;
    std::unique_ptr<cUSBController> controller;
    if (simulation) {
        params.sourceKind = StreamingParameters::kSimulation;
        controller = std::make_unique<cSimUSBController>(nullptr, &params);
    } else {
        controller = std::make_unique<cUSBController>(nullptr, &params);
    }
    out.clear();
    for (const USBDeviceRecord& r : controller->Search())
        out.push_back(DeviceSearchEntry {r.deviceIndex, r.serialNumber, r.nomenclature});
    controller.reset();
    KVX_LOG(LOG_TRACE | LOG_CONNECTION, "-cDataManager::Search (sim mode=%d) found %d devices", simulation ? 1 : 0,
            static_cast<int>(out.size()));
    return 0;
}

// Tears down the objects of the previous family, users before what they use, then builds those of
// the new one. Connect calls it once the family is known, and OpenReplay calls it with family 0.
// The build order matters too: the context goes into every back-end constructor, and the cHW into
// those of the calibration and the product object.
Status cDataManager::CreateProductObjects(std::uint32_t family)
{
    rf_->InitializeProduct(family);
    // The old handler reads the monitor and the back-end objects that go below.
    gnss_.DestroyHandler();
    auxMonitor_.reset();
    // The measurement holds the hardware object deleted below.
    vnaMeas_.Unbind();
    DeleteBackendObjects();
    // RemoveConfigFile reads through hw_ when it is not null, so DeleteBackendObjects must leave
    // hw_ null when it deletes the cHW.
    RemoveConfigFile();
    // A family out of range is not an error here: the old objects are gone, none are built and the
    // result is 0. That is why later steps test hw_, calibration_ and dmProduct_ for null.
    if (family >= kFamilyCount)
        return 0;
    const BackendExports* ex = ExportsFor(family);
    if (ex == nullptr) {
        KVX_LOG(LOG_ERROR, "-cDataManager::CreateProductObjects - no back-end library for product family %u", family);
        return errorNotSupported;
    }
    DataManagerBase& self = *this;
    RFControlBase& rf = *rf_;
    try {
        // A back end with no context constructor gets a plain FamilyContext, so the constructors
        // below can be handed a reference in either case.
        familyContext_ = ex->constructContext != nullptr
            ? CreateBackendObject<FamilyContext>(ex->contextLayout, ex->constructContext, rf)
            : new FamilyContext();
        FamilyContext& context = *familyContext_;
        hw_ = CreateBackendObject<cHW>(ex->hwLayout, ex->constructHW, context, self, rf);
        if (hw_ == nullptr) {
            KVX_LOG(LOG_ERROR, "-cDataManager::CreateProductObjects - the back-end of family %u has no cHW", family);
            return errorNotSupported;
        }
        // Null when the slot is empty or its consumer lacks this interface. The calibration and
        // diagnostics objects are then left out without an error.
        auto* iqc = dynamic_cast<IQConsumerInterface*>(consumers_[kIQ].get());
        // This family's product object takes the calibration pointer, so the calibration has to be
        // built first. The other families pass null here; family 500 gets its calibration later,
        // from CreateCalibration.
        if (family == kFamily300) {
            if (iqc != nullptr)
                calibration_ =
                    CreateBackendObject<CalibrationBase>(ex->calibrationLayout, ex->constructCalibration, context, self,
                                                         rf, *hw_, static_cast<cUSBControlBase&>(*usb_), *iqc);
            dmProduct_ = CreateBackendObject<DataManagerProduct>(
                ex->dataManagerProductLayout, ex->constructDataManagerProduct, context, rf, *hw_, calibration_);
            hw_->GetHardwareLimits(&limits_);
        } else {
            dmProduct_ =
                CreateBackendObject<DataManagerProduct>(ex->dataManagerProductLayout, ex->constructDataManagerProduct,
                                                        context, rf, *hw_, static_cast<CalibrationBase*>(nullptr));
            hw_->GetHardwareLimits(&limits_);
        }
        if (iqc != nullptr)
            diagnostics_ = CreateBackendObject<DiagnosticsBase>(ex->diagnosticsLayout, ex->constructDiagnostics,
                                                                context, self, rf, *iqc);
    } catch (...) {
        // No exception from a back-end constructor leaves this method. Whatever was built before
        // the throw is deleted, so no half-built set stays behind.
        KVX_LOG(LOG_ERROR, "-cDataManager::CreateProductObjects - a back-end constructor failed (family %u)", family);
        DeleteBackendObjects();
        return errorNotSupported;
    }
    // The 500/600 family reports auxiliary data.
    if (family == kFamily500)
        auxMonitor_ = std::make_unique<AuxMonitor>(usb_);
    // Every family: the connection's override file, lent to the cHW and the IQ consumer.
    InstallConfigFile();
    // Must follow the building of the monitor and the back-end objects, which the handler reads.
    gnss_.CreateHandler(*this);
    if (!LogOption(OPT_MINIMAL_CONNECT) && usb_ != nullptr)
        usb_->UpdateDeviceNomenclature();
    return 0;
}

// Builds the calibration of family 500 and does nothing for any other family. Connect calls it
// after CreateFlashObjects because the constructor needs the mounted file system. A failure is
// logged but not returned: the connect goes on with calibration_ null.
void cDataManager::CreateCalibration(std::uint32_t family)
{
    if (family != kFamily500 || hw_ == nullptr || familyContext_ == nullptr)
        return;
    const BackendExports* ex = ExportsFor(family);
    auto* iqc = dynamic_cast<IQConsumerInterface*>(consumers_[kIQ].get());
    if (ex == nullptr || iqc == nullptr)
        return;
    // The limits read with the product objects came before the flash: without the model
    // name the maximum frequency is wrong, and the calibration tables expected follow it.
    hw_->GetHardwareLimits(&limits_);
    // Deleted and set to null before the new one is built, so a throwing constructor leaves a null
    // pointer and not a dangling one.
    delete calibration_;
    calibration_ = nullptr;
    try {
        DataManagerBase& self = *this;
        RFControlBase& rf = *rf_;
        calibration_ =
            CreateBackendObject<CalibrationBase>(ex->calibrationLayout, ex->constructCalibration, *familyContext_, self,
                                                 rf, *hw_, static_cast<cUSBControlBase&>(*usb_), *iqc);
    } catch (...) {
        KVX_LOG(LOG_ERROR, "-cDataManager::CreateCalibration - the back-end constructor failed");
    }
}

// Works in stages: open the USB device, build the family's objects, read the power-on test codes,
// check the firmware versions, then hand over to PostConnectSetup. Each stage needs the one before
// it, and the first failure ends the connect with its own status.
Status cDataManager::Connect(int deviceId, bool initialise)
{
    // What was cached for an earlier device must not answer for the one about to be opened.
    productInfoCached_ = false;
    char version[100] = {};
    GetAPIVersion(version);
    KVX_LOG(LOG_TRACE | LOG_CONNECTION, "-cDataManager::Connect USBID: %d, Initializing: %d, API version: %s (%s)",
            deviceId, initialise ? 1 : 0, version, "x64");

    // 0 is a full success, 1 a failed open, and 2 an open that failed the USB3 requirement. Code 2
    // is accepted with the minimal-connect option alone; any other value ends as
    // errorNotConnected.
    const int opened = usb_->Connect(deviceId);
    if (opened == 1) {
        KVX_LOG(LOG_ERROR, "-cDataManager::Connect  Failed USB Connect, USBID: %d", deviceId);
        return errorNotConnected;
    }
    if (opened == 2 && !LogOption(OPT_MINIMAL_CONNECT)) {
        KVX_LOG(LOG_ERROR, "-cDataManager::Connect  Failed USB3 Connect, USBID: %d", deviceId);
        return errorPOSTFailureUsbSpeed;
    }
    if (opened != 0 && opened != 2)
        return errorNotConnected;

    const std::uint32_t family = usb_->ProductFamily();
    if (const Status st = CreateProductObjects(family); st != 0)
        return st;

    // Hardware only: the flash devices and Strongbox, and (500/600 family) the mounted
    // system file system, which the calibration object reads its constants from.
    if (simulation_ == 0)
        CreateFlashObjects(family);

    // A minimal connect ends here, with the product objects built but no power-on test, version
    // check or post-connect set-up. Disconnect tests the same option and leaves out the matching
    // shutdown.
    if (LogOption(OPT_MINIMAL_CONNECT))
        return 0;

    CreateCalibration(family);

    std::vector<std::uint32_t> codes(cUSBController::kMaxPostCodes, 0);
    int count = 0;
    if (!usb_->GetPOST(&count, codes.data(), static_cast<int>(codes.size()))) {
        KVX_LOG(LOG_ERROR, "ERROR: DataManager::Connect _usb->GetPOST failed");
        return errorTransfer;
    }
    if (count >= 1) {
        // The device may report more errors than the buffer holds. The full count is logged, but
        // the loop must stay within the codes stored.
        const int stored = std::min(count, static_cast<int>(codes.size()));
        KVX_LOG(LOG_ERROR, "ERROR: DataManager::Connect POST errors: %d", count);
        for (int i = 0; i < stored; ++i)
            KVX_LOG(LOG_ERROR, "ERROR: DataManager::Connect _usb->GetPOST POST error[%d]=%d", i,
                    static_cast<int>(codes[static_cast<std::size_t>(i)]));
        Status mapped;
        // The first code alone decides the returned status; the others are just logged. A code
        // outside 1 to 7 becomes errorParameter.
        switch (codes[0]) {
        case 1:
            mapped = errorPOSTFailureFPGALoad;
            break;
        case 2:
            mapped = errorPOSTFailureHiPower;
            break;
        case 3:
            mapped = errorPOSTFailureI2C;
            break;
        case 4:
            mapped = errorPOSTFailureGPIF;
            break;
        case 5:
            mapped = errorPOSTFailureUsbSpeed;
            break;
        case 6:
            mapped = errorPOSTFailure3P3VSense;
            break;
        case 7:
            mapped = errorPOSTLinkFailure;
            usb_->GetLog();
            break;
        default:
            mapped = errorParameter;
            break;
        }
        KVX_LOG(LOG_ERROR, "ERROR: DataManager::Connect, POST failure: %s (%d)", statusText(mapped), mapped);
        if (!LogOption(OPT_IGNORE_ERRORS_ON_CONNECT))
            return mapped;
        // Reached when errors are to be ignored: the connect goes on as if the test had passed.
        // PostLevel() is the level PostConnectSetup hands to the diagnostics object.
        KVX_LOG(LOG_ALL_BUT_ERROR, "Ignoring errors on connect, bypassing POST");
        PostLevel() = 0;
    }

    // The option that allows invalid calibration data also turns off this firmware check. Without
    // definitions the minimums are 0, so any version passes.
    if (!LogOption(OPT_ALLOW_INVALID_CAL_DATA)) {
        const cDefinitions* defs = rf_->GetDefinitions();
        const std::uint32_t fpgaMajorMin = defs ? defs->RequiredFPGAMajor : 0;
        const std::uint32_t fpgaMinorMin = defs ? defs->RequiredFPGAMinor : 0;
        const std::uint32_t fx3MajorMin = defs ? defs->RequiredFX3Major : 0;
        const std::uint32_t fx3MinorMin = defs ? defs->RequiredFX3Minor : 0;
        std::uint8_t major = 0, minor = 0;
        if (const Status st = GetFPGAVersion(&major, &minor); st != 0)
            return st;
        // The minor number counts only when the majors are equal. With a minimum of 3.5, version
        // 3.4 is refused while 3.5 and 4.0 pass.
        if (major < fpgaMajorMin || (major == fpgaMajorMin && minor < fpgaMinorMin)) {
            usb_->Disconnect();
            KVX_LOG(LOG_ERROR, "ERROR IncompatibleFirmware.   FPGA %d.%d, requires FPGA %d.%d", major, minor,
                    static_cast<int>(fpgaMajorMin), static_cast<int>(fpgaMinorMin));
            return errorIncompatibleFirmware;
        }
        if (const Status st = GetFirmwareVersion(&major, &minor); st != 0)
            return st;
        if (major < fx3MajorMin || (major == fx3MajorMin && minor < fx3MinorMin)) {
            usb_->Disconnect();
            KVX_LOG(LOG_ERROR, "ERROR IncompatibleFirmware.   FX3 %d.%d, requires FX3 %d.%d", major, minor,
                    static_cast<int>(fx3MajorMin), static_cast<int>(fx3MinorMin));
            return errorIncompatibleFirmware;
        }
    }

    // Lets a client join hardware that is already running. If the GPIF is busy, initialise is
    // forced to false, so PostConnectSetup leaves out the hardware initialisation, the preset and
    // the warm-up run, which would disturb the run in progress.
    if (LogOption(OPT_BYPASS_REBOOT_ON_CONNECT)) {
        hwInitBypassed_ = rf_->CheckIfBusyGPIF();
        if (hwInitBypassed_) {
            KVX_LOG(LOG_ERROR, "Extreme warning! - HW INITIALIZATION was bypassed, GPIF HW was already in use");
            PostLevel() = 0;
            initialise = false;
        }
    }
    return PostConnectSetup(false, initialise);
}

// Brings the connection to its starting state, for Connect and for OpenReplay, which asks for the
// stored correction. With initialise false the hardware is left as it is, but the software state
// is still reset.
Status cDataManager::PostConnectSetup(bool useStoredCorrection, bool initialise)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::PostConnectSetup");
    if (initialise) {
        rf_->InitializeHardware();
        if (hw_ != nullptr)
            hw_->Initialize();
        Preset();
    }
    glw_->ClearFlags();
    // 1e10 cannot be a real temperature and stands for no alignment yet, together with the failed
    // status.
    alignmentTemperature_ = 1e10;
    alignmentStatus_ = errorFailed;
    connectTime_ = ticksSince1970();
    lastAlignmentTime_ = connectTime_;
    warmAlignment_ = false;

    // The reference instant lies on a second boundary of the system clock.
    refTime_.SetReferenceTime(ReferenceTime::NextSystemSecond(), 0, GetCurrentTimestamp(), ReferenceTime::kSystemClock);

    if (calibration_ != nullptr) {
        calibration_->InitializeAfterConnect();
        calibration_->SetUseStoredCorrection(useStoredCorrection);
    }
    if (hw_ != nullptr)
        hw_->InitializeCalibrationData();
    if (dmProduct_ != nullptr)
        dmProduct_->Initialize();
    // The lambda reads recordLength_ at each call, so the manager sees later changes of the
    // length. It holds this, so it must not be called once the object is gone.
    measurementManager_->Initialize(this, [this] { return recordLength_.load(); });
    // Product family 1 alone has the VNA measurement. The binding keeps a raw hw_ pointer, which
    // is why CreateProductObjects unbinds before it deletes the cHW.
    if (rf_->GetProductFamily() == 1 && hw_ != nullptr)
        vnaMeas_.Bind(this, hw_);
    if (auxMonitor_ != nullptr && AuxDataOnConnect().load()) {
        auxMonitor_->StartMonitoring();
        // The receiver's serial path starts clean.
        ResetGNSSIO(true);
        // Ends the reset that the call with true began; without it the path would be left in
        // reset.
        ResetGNSSIO(false);
    }

    std::uint32_t dac = 0;
    // If there is no calibration object or the read fails, the factory value keeps what it had.
    // The current and user values are set to it either way, so a user setting does not survive a
    // connect.
    if (calibration_ != nullptr && calibration_->GetRefOscCalValue(&dac) == 0)
        factoryRefOscDac_ = dac;
    currentRefOscDac_ = userRefOscDac_ = factoryRefOscDac_;
    frequencyReferenceSource_ = 0;
    gnss_.StartHandler();

    // An earlier Disconnect leaves this flag set. It must be cleared before the warm-up run, or
    // that run's wait would end as if a disconnect were under way.
    disconnecting_.store(false);

    if (simulation_ == 0 && initialise && !LogOption(OPT_IGNORE_ERRORS_ON_CONNECT)) {
        // Warm-up acquisition; the client's record length survives it.
        const std::uint32_t length = recordLength_;
        SetIQRecordLength(122670);
        // A run that could not start has nothing to wait for.
        if (Run(0) == 0) {
            // The outcome is not looked at: a warm-up that gives no data in time does not fail the
            // connect.
            bool ready = false;
            WaitForIQDataReady(10000, &ready);
        }
        Stop();
        // The warm-up record is no block for the client.
        if (IQConsumer* iq = GetIQConsumer())
            iq->Reset(true);
        // Restored after the run has stopped and its record has been dropped, so the client finds
        // its own length again before the diagnostics run.
        SetIQRecordLength(length);
        if (diagnostics_ != nullptr)
            diagnostics_->POST(PostLevel().load());
    }
    disconnecting_.store(false);

    // The start value lies outside the range tested below, so a missing sensor and an absurd
    // reading take the same path. Either one is just logged; the connect still succeeds.
    double t = 1e10;
    if (iTempSense* sensor = rf_->GetTempSensor())
        t = sensor->GetTemperature();
    if (t > 1000.0 || t < -1000.0)
        KVX_LOG(LOG_ERROR, "Unable to retrieve system temperature");
    else
        KVX_LOG(LOG_CONNECTION, "Connect system temperature: %1.1f degC", t);
    return 0;
}

// Asks waits and sweeps to end but joins no thread and frees nothing; that is left to Disconnect.
// It exists because a call still waiting would hold up the disconnect.
void cDataManager::WakeWaitsForDisconnect()
{
    disconnecting_.store(true);
    {
        // Under the gate lock: a waiter between its flag check and its wait sees the flag.
        std::lock_guard lock(gateMutex_);
    }
    gateCv_.notify_all();
    if (IConsumer* iq = consumers_[kIQ].get())
        iq->SignalReady();
    // A swept start under way would hold its call (and so the disconnect) until its
    // threads switched: end its waits.
    RequestSweptIQStop();
    vna_.RequestStop();
}

// Stops producers and workers first, then the sweeps, then the USB transfer, and closes the device
// last, so no thread is left using what the next step removes. Calling it when not connected does
// nothing and returns 0.
Status cDataManager::Disconnect()
{
    KVX_LOG(LOG_TRACE | LOG_CONNECTION, "-cDataManager::Disconnect");
    if (usb_ == nullptr || !usb_->IsConnected())
        return 0;
    bool gateTaken = false;
    {
        std::lock_guard lock(gateMutex_);
        // 0 means the gate is free, and -1 marks it as held by the disconnect. If another call
        // holds it, the teardown does not block here: it wakes that call through the flag and
        // waits for it further down.
        if (gateHolder_ == 0) {
            gateHolder_ = -1;
            gateTaken = true;
        }
    }
    disconnecting_.exchange(true);
    gateCv_.notify_all();
    // A waiting reader re-checks the flag within one slice; wake it now.
    if (IConsumer* iq = consumers_[kIQ].get())
        iq->SignalReady();

    // GLW first: its worker feeds the processing until it is stopped.
    glw_->StopConsumer();
    audio_->Stop();
    if (IQStreamConsumer* stream = GetIQStreamConsumer())
        stream->Stop();
    if (FileConsumer* file = GetFileConsumer())
        file->Stop();
    measurementManager_->JoinThread();
    // The VNA measurement's worker waits on the VNA swept controller stopped below.
    vnaMeas_.JoinMeasurementThread();

    // The generator sweep tunes through the objects that go below; the swept controllers
    // stop before frame transfer ends, the VNA one first.
    tg_.SweepStop();
    vna_.Stop();
    // A reader woken above may still be reading the swept state that goes next: let it
    // leave first (bounded; it re-checks the flag at least every slice of its wait).
    {
        std::unique_lock lock(gateMutex_);
        // At most 500 waits of 10 ms, about 5 s, after which the teardown goes on regardless. The
        // holder is tested only when the gate was not taken above: otherwise gateHolder_ is this
        // call's own -1 and the loop would run to its limit.
        for (int i = 0; i < 500 && (waitersInside_.load() != 0 || (!gateTaken && gateHolder_ != 0)); ++i)
            gateCv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    ShutdownSwept();
    if (auxMonitor_ != nullptr)
        auxMonitor_->StopMonitoring();
    gnss_.StopHandler();
    if (LogOption(OPT_MINIMAL_CONNECT)) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "Minimal connect - bypassing shutdown logic");
    } else {
        usb_->Stop();
        // This option skips the RF shutdown alone; the USB transfer has been stopped by then.
        if (!LogOption(OPT_BYPASS_SHUTDOWN))
            rf_->Shutdown();
    }
    if (simulatedFeed_)
        simulatedFeed_->Stop();
    // True means the device is still open. The clean-up below runs in any case, and the failure
    // shows up in the returned status.
    const bool stillOpen = usb_->Disconnect();
    // The cHW stays until the next CreateProductObjects, so its pointer to the file must be
    // cleared here.
    RemoveConfigFile();
    Status result = 0;
    if (stillOpen) {
        KVX_LOG(LOG_ERROR, "ERROR: unexpected failure at disconnect");
        result = errorPlaceholder;
    }
    // Given back only if taken above; clearing it otherwise would free a gate that another call
    // still holds.
    if (gateTaken) {
        std::lock_guard lock(gateMutex_);
        gateHolder_ = 0;
    }
    gateCv_.notify_all();
    return result;
}

// Stands in for Connect when the source is a recorded file. The header is read last, so its
// settings replace those made by the preset.
Status cDataManager::OpenReplay()
{
    CreateProductObjects(0);
    PostConnectSetup(true, true);
    if (calibration_ != nullptr)
        calibration_->SetUseStoredCorrection(true);
    return ReadReplayFileHeader();
}

// Takes the recorded set-up into the connection: trigger, correction tables, time base, tuning and
// reference level. The file identity and completeness are checked before any of these change, so a
// refused header leaves the settings alone, though replayHeader_ already points to it.
Status cDataManager::ReadReplayFileHeader()
{
    Stop();
    std::unique_ptr<std::FILE, FileCloser> file(openForReading(streaming_.replayFile));
    if (!file)
        return errorStreamedFileOpenFailure;
    replayFinished_.store(0);
    // A header alone holds nothing to replay: the replay is complete from the start, so a
    // client waiting for the end is not left waiting.
    bool noFrames = true;
    // If the seek fails, noFrames stays true, while a size that cannot be read counts as having
    // frames. Exactly 2 * kFrameBytes is enough; one byte less is not.
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long size = std::ftell(file.get());
        noFrames = size >= 0 && static_cast<std::uint64_t>(size) < 2 * kFrameBytes;
    }
    // The size test left the position at the end, and the header has to be read from the start.
    std::rewind(file.get());

    auto header = std::make_shared<KVXVersionedHeaderFile>(this);
    header->Read(file.get());
    replayHeader_ = header;

    std::string id;
    if (!header->Get("FileID", "File_ID", id) || id != KVXVersionedHeaderFile::kFileId)
        return errorStreamedFileInvalidHeader;
    // A header cut short would replay with the writer's defaults for what is missing.
    if (!header->Complete()) {
        KVX_LOG(LOG_ERROR, "-cDataManager::ReadReplayFileHeader - header shorter than its format %u.%u.%u needs",
                static_cast<unsigned>(header->FormatVersion().major),
                static_cast<unsigned>(header->FormatVersion().minor),
                static_cast<unsigned>(header->FormatVersion().build));
        return errorStreamedFileInvalidHeader;
    }

    double cf = 0.0, temperature = 0.0;
    header->Get("InstrumentSetup", "Reference_Level", replayRefLevel_);
    header->Get("InstrumentSetup", "RF_Center_Frequency", cf);
    header->Get("InstrumentSetup", "Device_Temperature", temperature);
    std::uint32_t u = 0;
    // A trigger field is taken over only if the header has it; otherwise the current setting
    // stays.
    if (header->Get("InstrumentSetup", "Trigger_Mode", u))
        triggerMode_ = u;
    if (header->Get("InstrumentSetup", "Trigger_Source", u))
        triggerSource_ = u;
    if (header->Get("InstrumentSetup", "Trigger_Transition", u))
        triggerTransition_ = u;
    if (double level = 0.0; header->Get("InstrumentSetup", "Trigger_Level", level))
        ifPowerTriggerLevel_ = level;
    runTriggerChanged_ = true;

    std::uint32_t type = 0, entries = 0;
    header->Get("Channel_Correction", "Channel_Correction_Type", type);
    header->Get("Channel_Correction", "Number_Table_Entries", entries);
    // The count comes from the file and later marks the end of the range copied from each table.
    // Without this limit a larger number would read past the arrays.
    if (entries > ChannelCorrectionTable::kValues) {
        KVX_LOG(LOG_ERROR, "-cDataManager::ReadReplayFileHeader - %u table entries, only %u kept", entries,
                static_cast<unsigned>(ChannelCorrectionTable::kValues));
        entries = ChannelCorrectionTable::kValues;
    }
    ChannelCorrectionTable ft, at, pt;
    header->Get("Channel_Correction", "Frequency_Table", ft);
    header->Get("Channel_Correction", "Amplitude_Table", at);
    header->Get("Channel_Correction", "Phase_Table", pt);

    double digitalIF = 0.0, bandwidth = 0.0, sampleRate = 0.0;
    header->Get("DataFormat", "Center_IF_Frequency", digitalIF);
    header->Get("DataFormat", "Bandwidth", bandwidth);
    header->Get("DataFormat", "Sample_Rate", sampleRate);
    digitalIF_ = digitalIF;
    WallTime wall = WallTime::Now();
    header->Get("DataFormat", "Wall_Time", wall);
    if (!wall.Plausible()) {
        KVX_LOG(LOG_ERROR,
                "-cDataManager::ReadReplayFileHeader - Wall_Time %d-%d-%d %d:%d:%d refused, current time used",
                wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second);
        wall = WallTime::Now();
    }
    std::uint64_t sampleCount = 0, ticks = 0;
    header->Get("DataFormat", "Sample_Count", sampleCount);
    header->Get("DataFormat", "Ticks_Per_Second", ticks);
    std::uint32_t refSource = 0;
    header->Get("DataFormat", "RefTime_Source", refSource);

    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. With
    // tm_isdst at -1, mktime works out daylight saving itself.
    std::tm tm {};
    tm.tm_year = wall.year - 1900;
    tm.tm_mon = wall.month - 1;
    tm.tm_mday = wall.day;
    tm.tm_hour = wall.hour;
    tm.tm_min = wall.minute;
    tm.tm_sec = wall.second;
    tm.tm_isdst = -1;
    // The fields are read as local time. A result of -1 means they could not be converted, and the
    // reference then gets second 0; nanoseconds outside 0 to 999,999,999 become 0 as well.
    const std::time_t seconds = std::mktime(&tm);
    const std::uint64_t ns =
        wall.nanoseconds >= 0 && wall.nanoseconds < 1000000000 ? static_cast<std::uint64_t>(wall.nanoseconds) : 0;
    // Ties the recorded sample count to the recorded wall time. Sources 2 and 3 are kept; any
    // other value falls back to the system clock.
    refTime_.SetReferenceTime(seconds == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(seconds), ns,
                              sampleCount,
                              (refSource == 2 || refSource == 3) ? refSource : ReferenceTime::kSystemClock);
    // A rate of 0 or far outside any instrument's clock would break every conversion.
    constexpr std::uint64_t kMinRate = 1000, kMaxRate = 100000000000ull;
    // Both limits are allowed: 1000 passes, 999 is refused. A refused rate does not stop the
    // replay, which goes on with the rate already in refTime_.
    if (ticks < kMinRate || ticks > kMaxRate) {
        KVX_LOG(LOG_ERROR, "-cDataManager::ReadReplayFileHeader - Ticks_Per_Second %llu refused, %llu kept",
                static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(refTime_.Rate()));
    } else {
        refTime_.SetRate(ticks);
    }

    if (calibration_ != nullptr) {
        if (StoredCorrectionTable* stored = calibration_->GetStoredCorrectionTable()) {
            // With type 0 the offset is 0 and the tuned centre is cf itself. Otherwise a digitalIF
            // of 28.5e6 gives an offset of 0.5e6, and a cf of 1e9 a tuned centre of 999.5e6.
            const double ifOffset = type != 0 ? digitalIF - 28e6 : 0.0;
            stored->pathFlag = type == 0 ? 1 : 0;
            stored->tuningOffset = ifOffset;
            stored->tunedCenterFreq = cf - ifOffset;
            stored->value1 = sampleRate / 2.0;
            stored->value2 = bandwidth;
            // The three lists get the same length, so an index means the same table entry in each.
            // With 0 entries they end up empty.
            stored->frequencies.assign(ft.values.begin(), ft.values.begin() + entries);
            stored->magnitudes.assign(at.values.begin(), at.values.begin() + entries);
            stored->phases.assign(pt.values.begin(), pt.values.begin() + entries);
        }
    }
    SetCenterFreq(cf, false, digitalIF);
    SetReferenceLevel(replayRefLevel_);
    // Set after all the settings are in place, so a client that sees the end finds the recorded
    // set-up applied. A file without frames still returns 0.
    if (noFrames)
        replayFinished_.store(1);
    return 0;
}

}  // namespace KVX_API
