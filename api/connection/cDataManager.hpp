#pragma once
// The process-wide connection object: finds and connects an instrument, owns the USB
// controller, the RF control, the frame consumers and the family back-end objects
// (created through the back-ends' exported constructors), keeps the user-level settings
// and their caches, and applies data-changing settings in FrameDescriptor transactions.
// Three forms: hardware, simulation (no instrument, no back-end objects) and replay of
// a recorded data file.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rfcontrol/BackendTables.hpp"
#include "common/backend_factory.hpp"
#include "api/connection/FrameDescriptorTransaction.hpp"
#include "api/connection/GnssControl.hpp"
#include "api/connection/ReferenceTime.hpp"
#include "api/connection/SignalPath.hpp"
#include "api/connection/TrackingGenerator.hpp"
#include "api/connection/VnaControl.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "common/data_manager_base.hpp"
#include "api/frames/IConsumer.hpp"
#include "api/frames/ProducerHost.hpp"
#include "common/hw_records.hpp"
#include "api/connection/CachedValue.hpp"
#include "api/frames/StreamingParameters.hpp"
#include "kvx_api.h"
#include "numa/IQOut.hpp"

namespace KVX_API {

class cUSBController;
class RFControl;
class IQConsumer;
class MeasurementManager;
class ExternalCorrection;
class KVXVersionedHeaderFile;
class FlashServices;
class SimulatedFeed;
class IQStreamConsumer;
struct IQResult;  // swept IQ result
class AbstractRevisionInfo;
class ConfigFile;  // hardware-configuration override file
class GLWServices;
class AudioService;
class IFStreamService;
class FileConsumer;
class AuxMonitor;

// One entry of a device search.
struct DeviceSearchEntry {
    int deviceId = 0;
    std::wstring serialNumber;
    std::wstring deviceType;
};

class cDataManager : public DataManagerBase, public ProducerHost {
public:
    // Consumer slots in registration order.
    enum ConsumerSlot { kIQ = 0, kIQStream, kGLW, kAudio, kIFFile, kSwept, kConsumerCount };
    static constexpr const char* kApiVersion = "3.13.0087.0";

    // Hardware connection object.
    cDataManager();
    // Simulation (replay null) or replay of the given file.
    explicit cDataManager(const StreamingParameters* replay);
    ~cDataManager() override;

    // The process-wide connection object the exports use (not owned here).
    static cDataManager* Instance();
    static void SetInstance(cDataManager* dm);
    // 101 without an object or an open connection; 0 in simulation and replay.
    static Status CheckConnection();
    // Process-wide POST level: 0 none, 1 low, 2 medium, 3 high.
    static std::atomic<int>& PostLevel();
    // Process-wide: start the auxiliary monitor at connect.
    static std::atomic<bool>& AuxDataOnConnect();

    // POST level and temperature-test keywords of the host's command line.
    void ReadPOSTCommandLine();
    void ApplyCommandLine(const std::vector<std::string>& args);
    bool TemperatureTest() const { return tempTest_; }

    // Search, connect and disconnect.
    static Status Search(bool simulation, std::vector<DeviceSearchEntry>& out);
    Status Connect(int deviceId, bool initialise);
    Status Disconnect();
    Status CreateProductObjects(std::uint32_t family);
    void CreateCalibration(std::uint32_t family);
    Status PostConnectSetup(bool useStoredCorrection, bool initialise);
    // Replay: reads the file's header into the object's settings and reference time.
    Status ReadReplayFileHeader();
    // Replay open as the export runs it: product objects, post-connect setup, header.
    Status OpenReplay();

    // Constructor table of a family's back-end; by default the linked back-end's table.
    void UseBackendExports(std::uint32_t family, const BackendExports* exports);

    // Reference time.
    ReferenceTime& RefTime() { return refTime_; }
    std::uint64_t GetCurrentTimestamp();
    void ResetReferenceTime();
    Status GetTimestampRate(std::uint64_t* rate) override;
    Status GetReferenceTimeSource(std::uint32_t* source) override;
    Status GetReferenceTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* timestamp) override;
    Status SetReferenceTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t timestamp,
                            std::uint32_t source);

    // A change of the frame data (the signal path runs it): one FrameDescriptor transaction
    // in one register burst.
    template <class Setter> Status RunTransaction(Setter&& setter) { return path_.Change(setter); }
    FrameDescriptorTransactionRecord& TransactionRecord() { return fdRecord_; }
    ConsumerContext& Context() { return context_; }

    // State read by the data-file header and the exports.
    bool IsConnected() override { return CheckConnection() == 0; }
    std::uint32_t TriggerMode() const override { return triggerMode_; }
    std::uint32_t TriggerSource() const override { return triggerSource_; }
    std::uint32_t TriggerTransition() const override { return triggerTransition_; }
    double IFPowerTriggerLevel() const override { return ifPowerTriggerLevel_; }
    double AcquisitionDelay() const override { return acquisitionDelay_; }
    double DigitalIFOfReplay() const override { return digitalIF_; }
    double ReplayReferenceLevel() const { return replayRefLevel_; }
    const HardwareLimits& Limits() const { return limits_; }
    const StreamingParameters& Streaming() const { return streaming_; }
    std::shared_ptr<KVXVersionedHeaderFile> ReplayHeader() const { return replayHeader_; }
    cUSBController* Controller() const { return usb_; }
    RFControl* RF() const { return rf_; }
    IConsumer* Consumer(ConsumerSlot slot) const { return consumers_[slot].get(); }
    FlashServices* Flash() const { return flash_.get(); }
    // The frame stream of the simulated instrument (null outside simulation): streaming
    // consumers listen to it while they run.
    SimulatedFeed* SimulationFeed() const { return simulatedFeed_.get(); }
    // The signal path: centre frequency, reference level and the sample scaling.
    SignalPath& Path() { return path_; }
    // The GLW processing, its consumer and the GLW operations.
    GLWServices* GLW() const { return glw_.get(); }

    // IF stream (the consumer in the IF file slot).
    FileConsumer* GetFileConsumer() const;
    // IQ stream (the consumer in the IQ stream slot; cDataManagerIQStream.cpp).
    IQStreamConsumer* GetIQStreamConsumer();
    // Starts the stream with the acquisition of the moment; 0 when it runs already.
    Status StartIQStream();
    Status GetIQStreamEnable(bool* enabled);
    // 1304 when not streaming; else polls each millisecond until data or a consumer status.
    Status WaitForIQStreamDataReady(int timeoutMs, bool* ready);
    bool IsDisconnecting() const { return disconnecting_.load(); }
    // Ends every wait on this object (they answer 303) ahead of its disconnect or deletion;
    // new waits end at once. Safe from any thread while the object lives.
    void WakeWaitsForDisconnect();
    // A reader holds the IQ-wait gate.
    bool IQWaitGateHeld()
    {
        std::lock_guard lock(gateMutex_);
        return gateHolder_ != 0;
    }
    std::uint32_t AlignmentStatus() const { return alignmentStatus_; }
    bool CachedIQBandwidthDirty() const { return !iqBandwidth_.IsValid(); }
    std::uint32_t IQRecordLength() const override { return recordLength_; }
    double TriggerPositionPercent() const override;
    // Whole minutes (rounded) from a time in 100-ns ticks since 1970 to now; 0 when the
    // system clock reads earlier than that time.
    static std::int32_t MinutesSince(std::uint64_t ticks);

    // --- Flash services (cDataManagerFlash.cpp) ----------------------------------------
    // Area 1 selects the MFC flash, every other value the system flash. Without flash
    // objects (simulation, replay) every service answers 9901.
    Status RetrieveFlashFile(std::uint32_t area, const wchar_t* destination, const char* name);
    // A name beginning with "*" removes by pattern.
    Status DeleteFlashFile(std::uint32_t area, const char* nameOrPattern);
    Status ExistFlashFile(std::uint32_t area, const char* name, bool* exists);
    Status GetFlashDirectory(std::uint32_t area, char* buffer, std::int32_t size);
    // Factory commands: 100 store the MFC calibration archive, 101 convert MFC data,
    // 102 store the LO1 output power constant, 200 archive the system flash; others 0.
    Status TestFlash(std::uint32_t code);
    // Zip of the system flash files and image into folder; missing lists the expected
    // calibration files not found. 9901 outside product family 1.
    Status ArchiveSystemFlash(const std::string& folder, std::string& missing);
    Status UpdateStrongbox(const std::uint8_t* data, std::int32_t length);
    Status ReadStrongbox(std::uint8_t* buffer, std::int32_t* length);
    Status UpdateStrongboxTimestamp(std::int64_t value);
    Status ReadStrongboxTimestamp(std::int64_t* value);
    Status ClearStrongbox();
    // Folder handed to the calibration object by factory command 100.
    static std::string FactoryWorkFolder();
    // --- end of flash services ---------------------------------------------------------

    // --- Identity, versions, diagnostics, log and power (cDataManagerIdentity.cpp) -----
    // The version record: the instrument's, or in replay the one of the file's header.
    std::shared_ptr<AbstractRevisionInfo> VersionRecord();
    // The shared log's newest text (at most size - 100 characters) and one status line,
    // always terminated within size. 302 when text is null or size is below 200.
    Status GetLog(char* text, int size);
    // One register through the controller; 3002 when the exchange fails.
    Status ReadRegister(std::uint32_t address, std::uint32_t* value);
    Status ReadBatteryChargerRegisterValue(int reg, std::uint32_t* value);
    Status ReadBatteryRegisterValue(int reg, std::uint32_t* value);
    // Battery status record {power flags, charge percent, smart-battery status word};
    // 3501 where the instrument has no auxiliary monitoring.
    Status ReadBatteryStatus(std::array<std::uint16_t, 3>& words);
    // The newest battery record of the auxiliary monitor (a failure is logged): 3501
    // without a monitor, 3502 when none waits.
    Status ReadBatteryAuxData(AUX_DATA_BatteryStatus* battery);
    // Battery first (its failure returned), then the GNSS text, time stamp, temperature
    // and ADC records, whose failures are not reported.
    Status ReadAllAuxItems(AUX_DATA_BatteryStatus* battery, AUX_DATA_GNSSMessage* message,
                           AUX_DATA_GNSSTimeStamp* stamp, AUX_DATA_Temperature* temperature,
                           AUX_DATA_ADCDataBlock* adc);
    // The auxiliary-data monitor (500/600 family; null otherwise) and the GNSS side.
    AuxMonitor* Monitor() const { return auxMonitor_.get(); }
    GnssControl& Gnss() { return gnss_; }
    // Process-wide value the temperature test steps through (40.0 at load).
    static double& TemperatureTestValue();
    // Sweep timing statistics of stepped acquisitions, written to the log; reset starts over.
    void LogSweepTiming(double centreFrequency, bool reset);
    // Replay: completion flag and the client's callbacks.
    bool ReplayComplete() const { return replayFinished_.load() != 0; }
    void SetReplayPositionCallback(void (*callback)(std::uint32_t)) { replayPositionCallback_ = callback; }
    void SetReplayCompletedCallback(void (*callback)()) { replayCompletedCallback_ = callback; }
    // --- end of identity ---------------------------------------------------------------

    // ProducerHost
    ConsumerContext* GetConsumerContext() override { return &context_; }
    bool ConnectionCheckPasses() override;
    bool InstrumentTimeNow(std::int64_t* seconds, std::uint64_t* nanoseconds) override;
    std::uint64_t TimeStampOf(std::int64_t seconds, std::uint64_t nanoseconds) override;
    void ReplayCompleted() override;
    void ReplayPosition(std::uint32_t percent) override;

    // DataManagerBase
    const char* GetErrorString(Status code) override;
    Status RetrievePathToFlashFile(std::uint32_t area, wchar_t* path, std::uint32_t capacity,
                                   const char* name) override;
    double GetDeviceTemperature() override;
    Status GetDeviceFamily(std::uint32_t* family) override;
    Status GetAPIVersion(char* text) override;
    Status GetFirmwareVersion(std::uint8_t* major, std::uint8_t* minor) override;
    Status GetFPGAVersion(std::uint8_t* major, std::uint8_t* minor) override;
    Status GetHWVersion(std::uint8_t* version) override;
    Status GetDeviceSerialNumberString(std::string& out) override;
    Status GetDeviceSerialNumber(std::wstring& out) override;
    Status GetDeviceNomenclatureString(std::string& out) override;
    Status GetDeviceNomenclature(std::wstring& out) override;
    // The nomenclature the device information answers: "Not Set" until a product's
    // definitions exist (simulation has none), else the instrument's.
    Status GetInfoNomenclature(std::wstring& out);
    // The six texts of the device information (nomenclature, serial number, library,
    // firmware, FPGA and hardware versions as "V%d.%d" and "V%d"): the one rule for the
    // export and every file header. 0 or the first failing read's status.
    struct IdentityTexts {
        std::string nomenclature, serial, api, firmware, fpga, hardware;
        int filled = 0;  // texts read, in the order above
    };
    Status GetIdentityTexts(IdentityTexts* out);
    double GetSampleGainScalingFactor(bool refresh) override;
    Status GetIQBandwidth(double* bandwidth) override;
    Status SetMFCSerialNumber(std::string serial) override;
    Status SetIQBandwidth(double bandwidth) override;
    Status SetTriggerMode(std::uint32_t mode) override;
    Status SetTriggerPositionPercent(double percent) override;
    Status SetIQRecordLength(std::uint32_t samples) override;
    Status Run(int prepareOnly) override;
    Status PrepareForRun() override;
    Status StartFrameTransfer() override;
    Status Stop() override;
    Status GetIQHeader(IQHeader* header) override;
    Status GetIQAcqInfo(IQAcquisitionInfo* info) override;
    // A vector sized to what the record gives, not to length.
    Status GetIQData(Numa::VecCplx32& out, int length) override;
    // The one read path: straight into the caller's arrays of length samples (or a vector
    // sized once the record is known); *got says how many were written.
    Status GetIQData(Numa::IQOut out, int length, int* got);
    Status WaitForIQDataReady(int timeoutMs, bool* ready) override;
    Status FinishedIQData() override;
    Status GetIFSamples(float* out, int start, int length) override;
    Status WaitForVNADataReady(std::uint32_t timeoutMs, bool* ready) override;
    Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF) override;
    Status GetCenterFreq(double* cf) override;
    Status SetCenterFreq(double cf) override;
    Status SetCenterFreqInternal(double cf) override;
    Status GetReferenceLevel(double* level) override;
    Status SetReferenceLevel(double level) override;
    Status GetExternalRefEnable(bool* enabled) override;
    Status SetFrequencyReferenceSource(std::uint32_t source) override;
    Status GetFrequencyReferenceSource(std::uint32_t* source) override;
    Status SetExternalRefEnable(bool enable) override;
    Status SetInternalReferenceOut(bool enable) override;
    Status GetInternalReferenceOut(bool* enabled) override;
    Status GetADCSampleRate(double* rate) override;
    Status SetPreampEnable(bool enable) override;
    Status GetInputEnable(bool* enabled) override;
    Status SetInputEnable(bool enable) override;
    Status GetPreampEnable(bool* enabled) override;
    Status GetAttenuatorStepSize(float* step) override;
    Status GetRFAttenuator(double* atten) override;
    Status SetRFAttenuator(double atten) override;
    Status GetAutoAttenuationMode(bool* on) override;
    Status SetAutoAttenuationMode(bool on) override;
    Status GetSignalPathOptimizationMode(std::uint32_t* mode) override;
    Status SetSignalPathOptimizationMode(std::uint32_t mode) override;
    Status GetOverTemperatureStatus(bool* over) override;
    Status RunAlignment() override;
    Status IsAlignmentNeeded(bool* needed) override;
    Status IsAligned(bool* aligned) override;
    Status SetAlignmentTemperature(double celsius) override;
    Status SetAlignmentStatus(std::uint32_t status) override;
    Status IsWarmedUp(bool* warm) override;
    Status IsRealignmentDue(bool* due) override;
    Status IsTemperatureOutsideAlignmentWindow(bool* outside) override;
    Status SetAlignmentTime(const std::uint64_t* ticks) override;
    Status EraseCalConfig(std::uint32_t block) override;
    Status SetFlashProductInfoData(const char* model, const char* productSerial, const char* boardSerial,
                                   const char* options) override;
    Status GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                   int length) override;
    Status SetFlashProductInfoItem(std::uint32_t index, const char* text) override;
    Status GetFlashProductInfoItem(std::uint32_t index, char* text, int size) override;
    Status AddFlashFile(std::uint32_t area, const wchar_t* path, const char* name, std::uint8_t flag) override;
    Status MountFlash(std::uint32_t area, bool format) override;
    Status GetTgBridgeEnable(bool* enabled) override;
    Status SetTgBridgeEnable(bool enable) override;
    Status SetTgBridgeSelect(std::uint32_t path) override;
    Status GetTgBridgeSelect(std::uint32_t* path) override;
    Status SetTgAttenuation(double atten) override;
    Status GetTgAttenuation(double* atten) override;
    Status GetTgEnable(bool* enabled) override;
    Status SetTgEnable(bool enable) override;
    Status SetTgEnableChangeCallback(TgEnableChangeCallback callback) override;
    Status GetTgOutputLevel(double* level) override;
    Status SetTgOutputLevel(double level) override;
    Status SetTgOutputLevelInternal(double level) override;
    Status GetTgFreq(double* freq) override;
    Status SetTgFreq(double freq) override;
    Status SetTgSweepParams(double start, double stop, std::uint32_t points, std::uint32_t dwellUs) override;
    Status TgSweepRun() override;
    Status TgSweepStop() override;
    Status SweptIQSetConfig(bool enable, SweptIQConfig* config) override;
    Status PrepareHwForSweptIQAcquisition(std::unique_ptr<MeasurementConfigBase>& config, std::int64_t* adcRecordLength,
                                          std::int64_t* preTriggerSamples, double centerFreq, double iqBandwidth,
                                          std::int64_t iqRecordLength, std::uint16_t retryStatusBits,
                                          bool* changed) override;
    Status SweptIQStartAcquisitions(const std::vector<double>& frequencies, std::uint64_t index) override;
    Status GetSweptIQResultCount(std::uint32_t* count) override;
    Status ResetSweptIQ() override;
    // A run whose sweep takes one pass of its list, from the step the readers expect next
    // to the list's last step, and then acquires nothing more (a continuous sweep goes on).
    Status RunSweptIQPass() override;
    Status RewindSweptIQ() override;
    Status TakeSweptIQResult(std::uint32_t argument) override;
    Status SetSweptIQMode(std::uint32_t mode) override;
    Status GetSweptIQMode(std::uint32_t* mode) override;
    Status SetEnableVnaMode(bool enable) override;
    Status GetEnableVnaMode(bool* enabled) override;
    Status TuneVNAPoint(double freq, std::uint32_t configuration) override;
    Status AcquireVNAData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs, std::uint16_t settle,
                          std::uint16_t pauseUs, std::uint32_t frames) override;
    Status SetVNAAcquisitionConfigs(const Numa::VecReal64& frequencies, std::uint32_t samplesPerPoint,
                                    std::uint16_t settleUs, std::uint32_t windowType) override;
    Status ResetVNAAcquisitions() override;
    Status GetVNAResult(std::uint16_t* statusBits, double* frequency, double* tgFrequency,
                        std::complex<double>* value) override;
    Status GetVNAResultCount(std::uint32_t* count) override;
    Status GetVNAMinMaxFreq(double* minFreq, double* maxFreq) override;
    Status GetVNAFreqResolution(double* resolution) override;
    Status SetTgFlatnessCorrection(bool enable) override;
    bool GetTgFlatnessCorrection() override;
    std::uint8_t GetSimulationMode() override;
    Status GetGNSSEnable(bool* enabled) override;
    Status SetGNSSEnable(bool enable) override;
    Status GetGNSSAntennaPower(bool* on) override;
    Status SetGNSSAntennaPower(bool on) override;
    Status SendGNSSControlMessage(const char* text, std::uint32_t timeoutUs) override;
    Status RetrieveGNSSDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs) override;
    Status ResetGNSSIO(bool reset) override;
    void ResetCachedValues(double centerFreq, double refLevel) override;
    void SetCalibrationInProgress(bool inProgress) override;
    bool IsCalibrationInProgress() override;
    VersionTriple GetDataFileVersion() override;
    void SetLO1FreqEx(double lo1, double cf, bool writeAllRegisters) override;
    void SetLO1Freq(double lo1) override;
    double GetLO1Freq() override;
    cHW* GetHW() override;
    const cHW* GetHW() const override;
    RFControlBase* GetRFControl() override;
    const RFControlBase* GetRFControl() const override;
    RFControlBase* GetRFControlBase() override;
    const RFControlBase* GetRFControlBase() const override;
    CalibrationBase* GetCalibration() override;
    const CalibrationBase* GetCalibration() const override;
    IQConsumer* GetIQConsumer() override;
    SweptConsumer* GetSweptConsumer() override;
    kvx::usb::Device* GetUSBDevice() override;
    cUSBControlBase* GetUSBControl() override;
    MeasurementManager* GetMeasurementManager() override;
    DiagnosticsBase* GetDiagnostics() override;
    DataManagerProduct* GetDataManagerProduct() override;
    KVXVersionInfo* GetVersionInfo() override;
    VNAMeas* GetVNAMeas() override;
    const VNAMeas* GetVNAMeas() const override;
    Status SetExternalGainIndB(double gain) override;
    Status SetExternalCorrectionTables(const ExternalCorrectionTable* table1, const ExternalCorrectionTable* table2,
                                       const ExternalCorrectionTable* table3) override;

    // The IQ stream consumer of the slot, wired to the feed and the identity texts.
    std::unique_ptr<IConsumer> MakeIQStreamConsumer();

    // --- Run control, trigger settings and the IQ block path (cDataManagerRun.cpp) ----
    // running = the controller transfers frames.
    Status GetRunState(std::uint32_t* running);
    // Inside the pre-run transaction: trigger, gain scaling, delays, channel correction.
    void SetupBeforeRun();
    // The trigger settings a run's preparation writes (IF power levels for the edge, the
    // external trigger's delay, the IF power computation), also while frames flow.
    void WriteRunTriggerSetup(double scaling);
    void SetupGLwBeforeRun();
    Status SetTriggerSource(std::uint32_t source);
    Status SetTriggerTransition(std::uint32_t transition);
    // Level in dBm, applied by the next run preparation.
    Status SetIFPowerTriggerLevel(double dBm);
    Status GetTriggerPositionPercent(double* percent);
    // seconds 0: the instrument's current second; 302 when the producer refuses the time.
    Status SetTriggerTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t repeat);
    // Null outputs are skipped.
    Status GetTriggerTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* repeat);
    Status ForceTrigger();
    // IF power trigger threshold register count of a level in dBm.
    std::int64_t GetIFPowerTriggerCount(double levelDbm, double gainScaling);
    // IQ sample rate of the current IQ bandwidth.
    Status GetIQSampleRate(double* rate);
    // The client's IQ bandwidth: while a measurement has the hardware the one it keeps for
    // the client, else the connection's. IQ blocks, the IQ stream and their rates use it.
    double ClientIQBandwidth();
    // The IQ stream plans its next start at the client's IQ bandwidth.
    void PlanIQStreamAtClientBandwidth();
    // Longest IQ record of the maximum record time at the current sample rate.
    Status GetMaxIQRecordLength(std::uint32_t* length);
    // Producer event records: ids 0..3 select slots 0, 3, 2, 1; other ids 302.
    Status GetEventStatus(std::uint32_t id, bool* occurred, std::uint64_t* timeStamp);
    double IQSampleRate() const { return iqSampleRate_; }
    bool ChannelCorrectionFilterFlag() const { return channelCorrectionFilter_ != 0; }
    void SetChannelCorrectionFilterFlag(bool on) { channelCorrectionFilter_ = on ? 1 : 0; }
    std::shared_ptr<ExternalCorrection> ExternalCorrectionObject() const { return externalCorrection_; }
    // --- end of run control ------------------------------------------------------------

    // ---- RF and acquisition settings (cDataManagerSettings.cpp) ----
    // The frequency-reference user setting: the reference-oscillator DAC value a user
    // chose, with the time and board temperature at which it was taken.
    struct FreqRefUserSetting {
        bool valid = false;
        std::uint32_t dac = 0;
        char dateTime[20] = "0000-00-00T00:00:00";
        double temperature = 0.0;
    };
    // Longest "$FRU" text the getter writes, terminator included: each identity field is
    // cut to 50 characters and the temperature lies within +-1000 degrees.
    static constexpr std::size_t kFreqRefUserSettingTextMax = 150;
    static constexpr std::size_t kFreqRefFieldMax = 50;
    // Presets the caches and the hardware; always 0.
    Status Preset();
    Status SetNarrowFilterSelect(bool narrow);
    Status GetNarrowFilterSelect(bool* narrow);
    Status GetExternalRefFrequency(double* freq);
    Status DecodeFreqRefUserSetting(const char* text, FreqRefUserSetting* out);
    Status SetFreqRefUserSetting(const char* text);
    // out: at least kFreqRefUserSettingTextMax bytes.
    Status GetFreqRefUserSetting(char* out);
    const FreqRefUserSetting& UserSetting() const { return userSetting_; }
    Status GetGnssFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value);
    // Reference-oscillator DAC as the configuration exports drive it.
    Status SetValueRefOscDac(std::uint32_t value);
    Status GetValueRefOscDac(std::uint32_t* value);
    Status IncDecValueRefOscDac(bool increment);
    // ---- end of RF and acquisition settings ----

    // --- Swept IQ (cDataManagerSwept.cpp) ---------------------------------------------
    // A swept IQ configuration with centre frequencies is in force.
    bool HasSweptIQConfig() const;
    // Centre frequency of the step whose result a reader expects next (0 without a list).
    double SweptIQExpectedFrequency() const;
    // The result taken by TakeSweptIQResult and not yet finished; null when none.
    const IQResult* SweptIQHeldResult() const;
    // Waits up to timeoutMs for a result: 0 with ready set or clear, or the consumer's
    // status (a disconnect code) with ready clear.
    Status SweptIQWaitForResult(std::uint32_t timeoutMs, bool* ready);
    // Releases the held result and moves the expected frequency on to the next step.
    void SweptIQFinishedResult();
    // A continuous swept acquisition has been started since its configuration: a run
    // only resumes it and a stop only pauses it.
    bool SweptIQContinuousRunning() const;
    // Stop of a continuous swept acquisition: the consumer pauses, the sweep stays set up.
    void PauseSweptIQ();
    // External gains or correction tables changed: cached step set-ups are rebuilt.
    void InvalidateSweptIQSteps();
    // The client ends swept IQ (UseAutoStepping off): the list's last centre and
    // bandwidth stay the client's settings.
    Status EndClientSweptIQ();
    // Takes the swept IQ configuration and its held result out of force (an alignment
    // tunes the instrument itself); true when one was parked. RestoreSweptIQ puts it back.
    bool ParkSweptIQ();
    void RestoreSweptIQ();
    // --- end of swept IQ ----------------------------------------------------------------

    // --- Audio ----------------------------------------------------------------------------
    // The audio engine and consumer; never null after construction.
    AudioService* Audio() const { return audio_.get(); }
    // Hands the current tuning (IQ bandwidth, digital IF, ADC rate and the client's centre
    // frequency, whatever a measurement's steps tuned) to the audio consumer.
    void SetAudioTuning();
    // --- end of audio ------------------------------------------------------------------

    // --- Hardware-configuration override file (cDataManagerConfigFile.cpp) -------------
    // The export's switch; nothing happens without an override file (no back-end).
    void SetHwConfigFileEnable(bool enable);
    // The connection's override file; null when none was made.
    ConfigFile* HwConfigFileObject();
    // --- end of override file ------------------------------------------------------------

    // The client's settings-changed callback: kept for the client, never invoked.
    using SettingsChangedCallback = void (*)();
    void SetSettingsChangedCallback(SettingsChangedCallback callback) { settingsChanged_.store(callback); }
    SettingsChangedCallback GetSettingsChangedCallback() const { return settingsChanged_.load(); }

private:
    void Init();
    void DeleteBackendObjects();
    const BackendExports* ExportsFor(std::uint32_t family) const;
    Status GuardedVersionRead(std::uint8_t* major, std::uint8_t* minor, bool fpga);
    // Waits for the holder of the IQ-wait gate and every caller inside a wait to leave.
    void AwaitGateIdle();

    // Replay callbacks and state.
    void (*replayPositionCallback_)(std::uint32_t) = nullptr;
    void (*replayCompletedCallback_)() = nullptr;
    std::atomic<std::uint32_t> replayFinished_ {0};
    std::atomic<SettingsChangedCallback> settingsChanged_ {nullptr};

    cUSBController* usb_ = nullptr;
    RFControl* rf_ = nullptr;
    cHW* hw_ = nullptr;
    DataManagerProduct* dmProduct_ = nullptr;
    DiagnosticsBase* diagnostics_ = nullptr;
    CalibrationBase* calibration_ = nullptr;
    // Made by the back-end before its objects, handed to them, deleted after them.
    FamilyContext* familyContext_ = nullptr;
    std::unique_ptr<FlashServices> flash_;
    std::unique_ptr<GLWServices> glw_;
    // Builds the flash objects of a hardware connection (cDataManagerFlash.cpp).
    void CreateFlashObjects(std::uint32_t family);
    Status RunFactoryFlashCommand(std::uint32_t code);
    ConsumerContext context_;
    std::array<std::unique_ptr<IConsumer>, kConsumerCount> consumers_;
    std::unique_ptr<SimulatedFeed> simulatedFeed_;  // outlives the consumers, which listen to it
    BackendTables backends_;
    // Owns the audio engine; its consumer sits in the audio slot.
    std::unique_ptr<AudioService> audio_;
    std::unique_ptr<IFStreamService> ifStream_;  // outlives the consumers: the IF one asks it

    // Set by run preparation, read by API callers on other threads (as are the other
    // atomics below).
    std::atomic<double> acquisitionDelay_ {0.0};
    HardwareLimits limits_ {};
    // Features the connection forwards to; each sees the hardware-object slot above.
    TrackingGenerator tg_ {hw_,
                           rf_,
                           {[this](double f) { return path_.TuneReceiverForSweep(f); },
                            [this](bool* locked, double f) { return path_.WaitForLo1LockForSweep(locked, f); }}};
    VnaControl vna_ {this,
                     hw_,
                     rf_,
                     limits_,
                     {[this](const std::function<Status()>& change) { return RunTransaction(change); },
                      [this] { SetupBeforeRun(); }, [this] { return GetSweptConsumer(); }}};
    // The VNA measurement, bound at the post-connect setup of a 500/600 instrument.
    VNAMeas vnaMeas_;
    // Created at connect for the 500/600 family; stopped at disconnect.
    std::unique_ptr<AuxMonitor> auxMonitor_;
    GnssControl gnss_ {rf_, hw_, auxMonitor_};
    std::atomic<bool> preampRequest_ {false};
    bool inputEnabled_ = true;
    std::uint32_t signalPathMode_ = 0;
    std::atomic<bool> calibrationInProgress_ {false};
    std::atomic<std::uint32_t> recordLength_ {1024};
    FrameDescriptorTransactionRecord fdRecord_;
    std::uint32_t sweptIQMode_ = 0;
    std::atomic<std::uint32_t> triggerMode_ {0};
    std::atomic<std::uint32_t> triggerSource_ {0};
    std::atomic<std::uint32_t> triggerTransition_ {1};
    std::atomic<double> ifPowerTriggerLevel_ {0.0};
    // A trigger setting the run preparation writes changed since it last wrote them.
    std::atomic<bool> runTriggerChanged_ {true};
    double triggerPositionPercent_ = 0.0;
    // The alignment record: written by an alignment, read by alignment queries on other
    // threads.
    std::atomic<double> alignmentTemperature_ {1e10};
    std::atomic<std::uint32_t> alignmentStatus_ {static_cast<std::uint32_t>(errorFailed)};
    std::atomic<std::uint64_t> lastAlignmentTime_ {0};
    std::atomic<bool> warmAlignment_ {false};
    // Written only while the connection is set up, when no export holds the object.
    std::uint64_t connectTime_ = 0;
    StreamingParameters streaming_;
    ReferenceTime refTime_;
    std::shared_ptr<KVXVersionedHeaderFile> replayHeader_;
    std::uint8_t simulation_ = 0;
    double digitalIF_ = -1.0;
    double replayRefLevel_ = 0.0;
    CachedValue<double> iqBandwidth_;
    bool tempTest_ = false;
    // IQ-wait gate: one reader at a time; Disconnect takes it too.
    std::mutex gateMutex_;
    std::condition_variable gateCv_;
    std::int32_t gateHolder_ = 0;
    // The measurement worker waits for the gate: clients' readers are refused meanwhile.
    bool gateWorkerWaiting_ = false;
    std::atomic<int> waitersInside_ {0};
    std::atomic<bool> disconnecting_ {false};
    bool hwInitBypassed_ = false;
    bool productInfoCached_ = false;
    std::uint32_t factoryRefOscDac_ = 0;
    std::uint32_t userRefOscDac_ = 0;
    // Written by the GNSS handler's thread too.
    std::atomic<std::uint32_t> currentRefOscDac_ {0};
    std::uint32_t frequencyReferenceSource_ = 0;

    // --- Swept IQ (cDataManagerSwept.cpp) ---------------------------------------------
    struct SweptIQState;
    struct SweptIQStateDeleter {
        void operator()(SweptIQState* state) const;
    };
    // The swept consumer in its slot and the IQ swept controller (construction).
    void InitSwept();
    // Stops the swept controller; before the objects its threads use go away.
    void ShutdownSwept();
    // Ends the waits of a swept IQ start under way (a disconnect begins).
    void RequestSweptIQStop();
    std::unique_ptr<SweptIQState, SweptIQStateDeleter> swept_;
    // The instrument runs the steps of a swept acquisition by itself.
    bool InstrumentStepsItself();
    // Such a sweep has been started since its configuration: runs and stops leave the
    // hardware set-up alone.
    bool SweptIQAutoStepUnderWay();
    void StopSweptIQAutoStepQueue();
    Status runImpl(int prepareOnly, bool onePass);
    // Starts the sweep from the step the readers expect next; onePass: up to the list's end.
    Status StartSweptIQFromRun(bool onePass);
    Status startSweptIQ(const std::vector<double>& frequencies, std::uint64_t index, bool onePass);
    // The swept branches of the IQ block readers; the caller holds the IQ-wait gate.
    Status SweptIQWaitForData(int timeoutMs, bool* ready);
    // Takes the next result when none is held; present tells whether one is held after.
    Status SweptIQFetchResult(const char* reader, bool* present);
    Status SweptIQReadHeader(IQHeader* header);
    Status SweptIQReadAcqInfo(IQAcquisitionInfo* info);
    Status SweptIQReadData(Numa::IQOut& out, int length, int* got);
    void SweptIQFinishedData();
    // --- end of swept IQ ----------------------------------------------------------------

    // ---- RF and acquisition settings (cDataManagerSettings.cpp) ----
    FreqRefUserSetting userSetting_;
    std::int64_t userSettingTime_ = 0;
    // ---- end of RF and acquisition settings ----

    // --- Run control, trigger settings and the IQ block path (cDataManagerRun.cpp) ----
    // Sizes and arms the IQ consumer for the record.
    Status PrepareIQRecord();
    class GateHold;
    std::unique_ptr<MeasurementManager> measurementManager_;
    std::shared_ptr<ExternalCorrection> externalCorrection_;
    std::atomic<double> iqSampleRate_ {0.0};
    // IF and bandwidth the prepared record is mixed with.
    std::atomic<double> runDigitalIF_ {28e6};
    std::atomic<double> runBandwidth_ {40e6};
    std::atomic<std::uint8_t> channelCorrectionFilter_ {0};
    // The instrument's tuning and gain plan (the hardware object's state) and the run
    // preparation that reads it, one thread at a time: API callers and the spectrum worker
    // tune and run concurrently. Taken before the RF-control and FrameDescriptor
    // transactions; recursive, as a run preparation re-applies settings through the setters.
    std::recursive_mutex tuningMutex_;
    // Centre frequency, reference level, their pending step and LO1 lock wait, and the
    // sample scaling.
    SignalPath path_ {{hw_, rf_, calibration_, simulation_, digitalIF_, replayHeader_, limits_, calibrationInProgress_,
                       tuningMutex_, fdRecord_},
                      {[this] { OnTuned(); }, [this](double* cf) { return ClientCentreWhileMeasuring(cf); }}};
    // The GLW centre and the audio tuning follow a new tuning.
    void OnTuned();
    // True with the client's centre while a measurement's steps hold the hardware.
    bool ClientCentreWhileMeasuring(double* cf);
    std::int64_t triggerTimeSeconds_ = 0;
    std::uint64_t triggerTimeNanoseconds_ = 0;
    std::uint64_t triggerTimeRepeat_ = 0;
    // --- end of run control ------------------------------------------------------------

    // --- Identity, versions, diagnostics, log and power (cDataManagerIdentity.cpp) -----
    // Readers on several threads (API callers, data-file writers) share the record.
    std::mutex versionInfoMutex_;
    std::shared_ptr<AbstractRevisionInfo> versionInfo_;
    // The replay header the record was made for (a new header makes a new record).
    const void* versionInfoHeader_ = nullptr;
    // --- end of identity ---------------------------------------------------------------

    // --- Hardware-configuration override file (cDataManagerConfigFile.cpp) -------------
    // A new override file for the back-end just created: stored in its cHW and handed to
    // the IQ consumer.
    void InstallConfigFile();
    // Takes the override file away from the IQ consumer and the cHW and deletes it.
    void RemoveConfigFile();
    struct ConfigFileDeleter {
        void operator()(ConfigFile* file) const;
    };
    // Guards the pointer against the export running beside connect or disconnect.
    std::mutex configFileMutex_;
    // Declared last: released after the back-end objects that use it.
    std::unique_ptr<ConfigFile, ConfigFileDeleter> configFile_;
    // --- end of override file ------------------------------------------------------------
};

}  // namespace KVX_API
