#pragma once
// Hardware control of the 500/600 family: construction and initialisation, the model's
// frequency range, the board flags, the band plans and their lookups, the LO1 reference
// planning, centre-frequency tuning with its lock checks, the path delays and the small
// read-outs, the reference-level and gain planning, the tracking generator and the VNA
// frequency tables.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "common/if_override_file.hpp"
#include "common/lo_override_file.hpp"
#include "family500/hw/EngineeringFiles500.hpp"
#include "family500/hw/VnaFreqTable500.hpp"

#include "family500/FamilyContext500.hpp"

namespace KVX500_API {

class cHW500 : public KVX_API::cHW {
public:
    // Enters itself in the context, and leaves it when destroyed.
    cHW500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl);
    ~cHW500() override;

    KVX_API::Status Initialize() override;
    KVX_API::Status InitializeCalibrationData() override;
    void SetCalibrationConstants(KVX_API::CalibrationBaseConstants* constants) override;
    void GetHardwareLimits(KVX_API::HardwareLimits* limits) override;

    // Tuning. SetCenterFreq clamps to the limits, plans the hardware on whole megahertz,
    // switches only what changed (unless ForceUpdate) and arms the instrument's lock wait;
    // 302 outside the plan (or a cf that is no number), 3004 without a plan.
    KVX_API::Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF) override;
    KVX_API::Status SetLO1Freq(double lo1) override;
    KVX_API::Status SetLO1FreqEx(double lo1, double cf, bool writeAllRegisters) override;
    KVX_API::Status GetCenterFreqSettings(double cf, KVX_API::CenterFreqSettings* out) override;
    // LO1: the outcome of the instrument's lock wait (the time-out is not used). LO2 and
    // the LO1 clock: polled until locked or timeoutUsec has passed (0: one poll).
    KVX_API::Status CheckLo1LockStatus(bool* locked, std::uint32_t timeoutUsec) override;
    KVX_API::Status CheckLo2LockStatus(bool* locked, std::uint32_t timeoutUsec) override;
    KVX_API::Status CheckLo1ClockLockStatus(bool* locked, std::uint32_t timeoutUsec) override;

    KVX_API::Status GetCenterFreq(double* cf) override;
    KVX_API::Status GetTunedCenterFreq(double* cf) override;
    double GetFrequencyUnit() override;
    double GetCenterFreqOffset() override;
    double ReloadReferenceFreqOverride() override;
    void SetReferenceFreqOverride(double ref) override;
    double GetDigitalIFFreq() override;
    double GetLFPathUpperFreq() override;
    bool IsLFPathSelected() override;
    void GetBandPlan(std::uint32_t* count, KVX_API::BandPlanEntry** rows) override;
    void SetBandPlan(const KVX_API::BandPlanEntry* rows, std::uint32_t count) override;
    void SetPathSelectMode(std::uint32_t mode) override;
    std::uint32_t GetPathSelectMode() override;
    void SetFrameDescriptor(std::uint16_t id) override;
    bool IsPrimaryRFPath() override;
    bool IsMFCFilterBand(std::uint32_t band) override;
    void SetLockCheckEnable(bool enable) override;
    bool GetLockCheckEnable() override;
    bool GetNarrowFilterSelect() override;
    void SetNarrowFilterSelect(bool narrow) override;
    KVX_API::TgState* GetTgState() override;
    double GetVNAFreqResolution() override;
    void SetVNAFreqResolution(double resolution) override;
    KVX_API::Status GetTgBridgeEnable(bool* enabled) override;
    KVX_API::Status SetTgBridgeEnable(bool enable) override;
    KVX_API::Status SetTgBridgeSelect(KVX_API::TgBridgePath path) override;
    KVX_API::Status GetTgBridgeSelect(KVX_API::TgBridgePath* path) override;
    void SetTgFlatnessCorrection(bool enable) override;
    bool GetTgFlatnessCorrection() override;
    // Tracking generator and VNA frequency tables (TrackingGen500.cpp, VnaFreqTable500.cpp).
    KVX_API::Status SetTgEnable(bool on) override;
    bool GetTgEnable() override;
    // Clamps to -43..+7 dBm; with flatness correction the output stage follows the
    // flatness table at the generator's grid frequency.
    KVX_API::Status SetTgOutputLevel(double level) override;
    // Change-only; keeps the request unclamped as the stored level.
    KVX_API::Status SetTgOutputLevelInternal(double level) override;
    KVX_API::Status GetTgOutputLevel(double* level) override;
    KVX_API::Status SetTgFreq(double freq) override;
    KVX_API::Status GetTgFreq(double* freq) override;
    KVX_API::Status CheckTgLockStatus(bool* locked, std::uint32_t timeoutUsec) override;
    KVX_API::Status SetTgOutputAttenuation(double atten) override;
    KVX_API::Status GetTgOutputAttenuation(double* atten) override;
    void SetEnableVnaMode(bool enable) override;
    bool GetEnableVnaMode() override;
    // Rebuilds the VNA band table from the fixed edges, the generator's band thresholds and
    // its VCO core changes; 302 without constants (the table is still built).
    KVX_API::Status InitVNAFreqTable() override;
    KVX_API::Status GetVNAFreqBandRange(Numa::MatReal64* bands, Numa::VecReal64* freqs) override;
    KVX_API::Status GetVNAFreqBandRangeDefault(Numa::MatReal64* bands) override;
    std::uint32_t FindVNABandIndex(double freq) override;
    KVX_API::Status TuneVNA(double freq, std::uint32_t configuration) override;
    KVX_API::Status SetVNAConfiguration(std::uint32_t configuration) override;
    KVX_API::Status GetVNASourceLevels(std::uint32_t powerId, KVX_API::VNASourceLevelInfo* info) override;
    bool AdjustVNAFreqStep(double step, double* adjusted) override;
    KVX_API::Status BuildVNAFreqList(std::uint32_t count, const double* freqs, Numa::VecReal64* list) override;
    KVX_API::Status BuildVNAFreqGrid(double first, double last, Numa::VecReal64* list) override;
    double RoundToVNAFreqGrid(double freq) override;
    const std::vector<VNABand>& GetVNABands() const { return m_vnaBands; }
    bool IsTgDirect() const { return m_tgDirect; }

    static constexpr double kTgMixedUpTo = 3.7e9;  // Hz; above: the generator LO is the output
    static constexpr double kTgHighBandAbove = 6.8e9;  // Hz; above: the high source band

private:
    void applyTgFlatness(double level, KVX_API::Status* status);
    double tgLO1Freq();
    std::vector<VNABand> m_vnaBands;
    bool m_tgDirect = false;
    bool m_tgNoConstantsLogged = false;

public:
    KVX_API::RFControlBase* GetRFControl() override;
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override;
    std::uint32_t FindBandIndex(double freq) override;
    void GetBandEdges(double freq, double* low, double* high) override;
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override;
    KVX_API::LevelConstants GetLevelConstants() override;
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override;
    bool IsHighBandInstalled() override;
    bool IsTgInstalled() override;
    bool IsMFCInstalled() override;
    bool IsMFC18GHzModule() override;
    bool IsGNSSInstalled() override;
    double GetSignalPathDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetTriggerPathDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetAcquisitionDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetIQAlignmentDelay(const KVX_API::CenterFreqSettings* settings) override;
    void SetForceUpdate(bool force) override;
    bool GetForceUpdate() const { return m_forceUpdate; }

    // Change-only setter: applies value and records it as applied when it differs from the
    // applied value or ForceUpdate is set.
    template <class T, class Apply> void SetIfChanged(T value, T& applied, Apply apply)
    {
        if (value == applied && !m_forceUpdate)
            return;
        apply(value);
        applied = value;
    }

    // LO1 reference planning: the reference clock (Hz) for an LO1 frequency and the
    // centre frequency it serves (0: a direct LO1 setting).
    double FindReferenceFrequency(double lo1, double cf);
    // Applies a reference to the LO1 clock synthesizer (LO type 1 only); on return ref
    // holds what the synthesizer reached. Queues the override for the next tuning packet.
    void SetLO1ReferenceFrequency(double& ref, bool writeAllRegisters);
    // Replaces the working LO1 map from "refOverrideTable.txt" of the nightjar folder
    // (after a copy of the built-in map); false when the file cannot be read.
    bool ReadRefOverrideFile();
    // Resets the gain state, switches the override record off (or on) and chooses the
    // band plan for the converter fitted.
    void ResetGainState(bool configFileEnable);
    // LO2 frequency (Hz) of a band row's second-LO setting; 0 for a setting this board lacks.
    double GetSecondLOFreq(std::uint32_t setting) const;

    // The object's own LO override file; tuning reloads it.
    KVX_API::OverrideLOSettingsFile& LoOverrides() { return m_loOverrides; }
    KVX_API::OverrideIFSettingsFile& IfOverrides() { return m_ifOverrides; }
    const GainOverrideTable500& GainOverrides() const { return m_gainOverrides; }
    const MfcAttenTable500& MfcAttenOverrides() const { return m_mfcAtten; }
    // Reads the gain and converter-attenuation tables of the engineering folder anew (an
    // absent file leaves its table empty); run by Initialize.
    void LoadEngineeringTables();
    // Re-reads the watched LO and IF override files, each while its option is set.
    void ReloadWatchedOverrides();
    // Writes the settings dump when the hardware-configuration override record asks for
    // it; true when a dump was written.
    bool DumpSettingsIfRequested();
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() const { return m_calConstants; }
    double GetReferenceFreqOverride() const { return m_referenceFreqOverride; }
    double GetExternalLO1CalOffset() const { return m_externalLO1CalOffset; }

    // Where the platform settings keep the serial number of the one unit that runs the
    // production LO1 clock rates below board revision 11 (empty: no such unit).
    static constexpr const char* kSettingsKey = "SOFTWARE\\Corvane\\KVX";
    static constexpr const char* kLO1ClockRateSerialValue = "LO1ClockRateSerial";
    static constexpr const char* kRefOverrideFileName = "refOverrideTable.txt";
    static constexpr std::size_t kMaxRefOverrideFileBytes = 4u << 20;

    // Reference planning constants (Hz).
    static constexpr double kDefaultReferenceFreq = 98e6;
    static constexpr double kMinResidualDistance = 22e6;
    static constexpr double kIntegerSearchMaxCF = 2.2e9;
    static constexpr double kMinIntegerDistance = 7e6;
    // LO1 above this is planned on half its frequency.
    static constexpr double kLO1DoubledAbove = 6.8e9;

private:
    void resetTgState();
    void writeLO1ClockRates();
    void writeHardwareDefaults();
    KVX_API::Status setLO1Freq(double lo1, double cf, std::uint32_t secondLOSetting, bool writeAllRegisters);
    void switchPath();
    double actualLO1Freq(double planned);
    void updateTunedFrequencies(double requested, double hardware);
    void armLockWait();
    bool pollLock(bool (KVX_API::RFControlBase::*indicator)(), std::uint32_t timeoutUsec, const char* waitingText);
    void applyTgBridgeSelect(KVX_API::TgBridgePath path);
    double modelMaxFrequency();
    const KVX_API::CenterFreqSettings& settingsOrCurrent(const KVX_API::CenterFreqSettings* settings) const;

    FamilyContext500& m_context;
    KVX_API::RFControlBase& m_rf;

    // Reference planning.
    double m_defaultReferenceFreq = kDefaultReferenceFreq;
    double m_minResidualDistance = kMinResidualDistance;
    double m_integerSearchMaxCF = kIntegerSearchMaxCF;
    double m_minIntegerDistance = kMinIntegerDistance;
    double m_referenceFreqOverride = 0.0;  // Hz; 0 = automatic choice

    std::vector<KVX_API::BandPlanEntry> m_bandPlan;
    double m_vnaFreqResolution = 500.0;
    std::uint32_t m_pathSelectMode = 0;
    KVX_API::CenterFreqSettings m_freqSettings {};
    KVX_API::TgState m_tgState {};
    KVX_API::RefLevelSettings m_refLevelSettings {};
    KVX_API::HardwareCapabilities m_hwLimits {};
    KVX_API::CalibrationBaseConstants* m_calConstants = nullptr;

    // Switch states last written to the hardware.
    struct AppliedSwitches {
        bool lfPath = false;
        std::uint32_t filterBand = 0;
        std::uint32_t rfPathSelected = 0;
        bool swapIQ = false;
        std::uint32_t lo1RfOutputSelected = 0;
    } m_applied;
    // Gain state last written to the hardware.
    KVX_API::RefLevelSettings m_appliedGain {};

    bool m_narrowFilterSelect = false;
    bool m_tgFlatnessCorrection = false;
    bool m_forceUpdate = false;
    double m_acquisitionDelayOffset = 0.0;  // s
    bool m_vnaMode = false;
    bool m_lockCheckEnable = true;
    KVX_API::OverrideLOSettingsFile m_loOverrides;
    KVX_API::OverrideIFSettingsFile m_ifOverrides;
    GainOverrideTable500 m_gainOverrides;
    MfcAttenTable500 m_mfcAtten;
    double m_externalLO1CalOffset = 0.0;  // dB

    // ---- Reference-level and gain planning (GainPlan500.cpp) ----
public:
    // Plans for the current tuning on whole megahertz and writes, one by one, only the gain
    // elements that differ from the last applied ones (all of them under ForceUpdate).
    KVX_API::Status SetReferenceLevel(double refLevel) override;
    // The requests: plain stores, safe from any thread; SetReferenceLevel applies them.
    bool GetPreampEnable() override;
    void SetPreampEnable(bool enable) override;
    double GetRFAttenuatorSetting() override;
    // Stores the value rounded half away from zero and clipped to -51..0 dB.
    void SetRFAttenuatorSetting(double atten) override;
    bool GetAutoAttenuationMode() override;
    void SetAutoAttenuationMode(bool on) override;
    std::uint32_t GetSignalPathOptimizationMode() override;
    void SetSignalPathOptimizationMode(std::uint32_t mode) override;
    // The RF attenuation (as a gain) the planner would choose now for the connection's
    // reference level and centre frequency. Plans without writing anything: safe beside a
    // SetReferenceLevel on another thread.
    double GetRFAttenuator() override;

    // Apply: the planner may write the converter band attenuation (scratch word) and remember
    // it. PlanOnly: the same answer, nothing shared is written.
    enum class PlanMode { Apply, PlanOnly };
    // The planner: fills every member of out but RefLevel and LFVGASetting. Answers 0.
    KVX_API::Status GetRefLevelSettings(double refLevel, KVX_API::CenterFreqSettings freqSettings,
                                        KVX_API::RefLevelSettings& out, PlanMode mode = PlanMode::Apply);
    // Looks the tuning of centerFreq up, plans, then lays the override record over the plan.
    // The lookup's status when centerFreq lies outside the band plan (out untouched).
    KVX_API::Status ComputeRefLevelSettings(double refLevel, double centerFreq, KVX_API::RefLevelSettings& out,
                                            PlanMode mode = PlanMode::Apply);
    // What SetReferenceLevel last wrote, and the converter band attenuation last written.
    const KVX_API::RefLevelSettings& GetAppliedRefLevelSettings() const { return m_appliedGain; }
    std::uint8_t GetMfcBandAttenuation() const { return m_mfcBandAtten; }

private:
    std::atomic<bool> m_preampRequest {false};
    std::atomic<double> m_userRFAtten {0.0};  // dB as a gain, -51..0
    std::atomic<bool> m_autoAtten {true};
    std::atomic<std::uint32_t> m_pathOptimization {0};  // 1: ACPR mode
    std::uint8_t m_mfcBandAtten = 0;  // dB, last written to the instrument
    // ---- end of reference-level and gain planning ----
};

}  // namespace KVX500_API
