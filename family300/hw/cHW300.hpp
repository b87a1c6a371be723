#pragma once
// Hardware control of the 300 family: band plans and their choice, signal path, LO
// frequencies and I/Q inversion, the reference-level gain plan, LO1 lock check and
// path delays. Runs on the caller's thread; every hardware write goes through the RF
// control, and switches are written only when their value changes (or when forced).
#include <cstdint>
#include <optional>
#include <vector>

#include "family300/hw/band_plans300.hpp"
#include "common/chw.hpp"
#include "common/hw_records.hpp"

#include "family300/FamilyContext300.hpp"

namespace KVX300_API {

// Gains of the fixed gain model (dB; NormFreq in Hz), in the order of LevelConstants.
struct GainModel {
    double RFPathGain;
    double FrontEndGain;
    double IFPathGain;
    double InputAttenGain;
    double MEAmpGain;
    double PreampGain;
    double Spare;
    double FirstIFPath0Offset;
    double LFPathGain;
    double NormFreq;
};

// The gain settings the plan chooses, at full precision (the shared record keeps the
// LF VGA setting in one byte).
struct RefLevelSettings300 {
    double RefLevel = 0.0;
    std::uint8_t PreampEnable = 0;
    std::uint8_t InputAttenEnable = 0;
    std::uint8_t MEAmpEnable = 0;
    double RFAttenSetting = 0.0;
    double IFVGASetting = 0.0;
    double LFVGASetting = 0.0;
};

// Engineering overrides of the hardware configuration: an item takes effect only when set.
// Taken from the connection's override file when the cHW has one.
struct HwOverrides300 {
    std::optional<std::int32_t> RefLevelConfig;  // 0 selects the fixed gain model
    std::optional<std::uint32_t> FilterBand;
    std::optional<bool> Atten20dB;
    std::optional<bool> Preamp;
    std::optional<bool> MEAmp;
    std::optional<double> RFAtten;
    std::optional<double> IFVGA;
    std::optional<double> LFVGA;
    bool DumpSettings = false;
};

class cHW300 : public KVX_API::cHW {
public:
    // Enters itself in the context, and leaves it when destroyed.
    cHW300(FamilyContext300& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl);
    ~cHW300() override;

    KVX_API::Status Initialize() override;
    void SetCalibrationConstants(KVX_API::CalibrationBaseConstants* constants) override;
    void GetHardwareLimits(KVX_API::HardwareLimits* limits) override;
    KVX_API::Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF) override;
    KVX_API::Status CheckLo1LockStatus(bool* locked, std::uint32_t timeoutUsec) override;
    KVX_API::Status SetReferenceLevel(double refLevel) override;
    KVX_API::Status GetCenterFreq(double* cf) override;
    KVX_API::Status GetTunedCenterFreq(double* cf) override;
    double GetCenterFreqOffset() override;
    double GetDigitalIFFreq() override;
    double GetLFPathUpperFreq() override;
    bool IsLFPathSelected() override;
    void GetFrequencyTable(std::uint32_t* count, void** rows) override;
    void GetBandPlan(std::uint32_t* count, KVX_API::BandPlanEntry** rows) override;
    void SetFrequencyTable(const void* rows, std::uint32_t count) override;
    void SetBandPlan(const KVX_API::BandPlanEntry* rows, std::uint32_t count) override;
    KVX_API::Status GetCenterFreqSettings(double cf, KVX_API::CenterFreqSettings* out) override;
    void SetPathSelectMode(std::uint32_t mode) override;
    std::uint32_t GetPathSelectMode() override;
    void SetFrameDescriptor(std::uint16_t id) override;
    bool IsPrimaryRFPath() override;
    KVX_API::RFControlBase* GetRFControl() override;
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override;
    std::uint32_t FindBandIndex(double freq) override;
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override;
    KVX_API::LevelConstants GetLevelConstants() override;
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override;
    double GetSignalPathDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetTriggerPathDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetAcquisitionDelay(const KVX_API::CenterFreqSettings* settings) override;
    double GetIQAlignmentDelay(const KVX_API::CenterFreqSettings* settings) override;
    void SelectAlternateBandPlan() override;
    void SelectDefaultBandPlan() override;
    void SetForceUpdate(bool force) override;

    // Family-internal operations.
    void LoadAlternateBandPlan() { SelectAlternateBandPlan(); }
    void LoadDefaultBandPlan() { SelectDefaultBandPlan(); }
    KVX_API::Status GetRefLevelSettings(double refLevel, double cf, RefLevelSettings300* out);
    GainModel GetGainModel() const;
    bool GetBandPlanRow(KVX_API::BandPlanEntry* dst, std::uint32_t index) const;
    bool IsBoardRevision1Or2() const;
    bool IsBoardRevisionAbove6() const;
    const RefLevelSettings300& GetCurrentRefLevelSettings300() const { return m_gains; }
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() const { return m_constants; }

    // Engineering overrides (empty by default).
    void SetOverrides(const HwOverrides300& overrides) { m_overrides = overrides; }
    const HwOverrides300& GetOverrides() const { return m_overrides; }

    static constexpr double kSampleDelay = 25.75;
    static constexpr double kLFPathMaxFreq = 22e6;
    static constexpr double kADCRate = 112e6;
    static constexpr double kIF2Freq = 28e6;
    static constexpr double kRefLevelAtADC = -25.0;  // dBm the front end aims the signal at

private:
    bool changed(std::uint8_t value, std::uint8_t& prev);
    bool changed(std::uint32_t value, std::uint32_t& prev);
    bool changed(double value, double& prev);
    void applyLFPath(std::uint8_t lfPath);
    void applySecondLO(std::uint32_t setting);
    void writeSettingsDump();
    // Takes the override file's record into m_overrides (reread: refresh the file first).
    // Without an override file m_overrides stays as SetOverrides left it.
    void refreshOverrides(bool reread);
    double lfPathGain(double v, double cf, bool model) const;
    double rfSelectionGain(int state, double cf, std::uint32_t firstIFPath, bool model) const;
    double rfFinalGain(int state, double atten, double cf, std::uint32_t firstIFPath, bool model) const;
    double ifVgaGain(double v) const;

    double m_sampleDelay = kSampleDelay;
    std::vector<KVX_API::BandPlanEntry> m_bandPlan;
    std::vector<RefLevelTableRow> m_refTable;
    FamilyContext300& m_context;
    KVX_API::RFControlBase& m_rf;
    std::uint32_t m_pathSelectMode = 0;
    KVX_API::CenterFreqSettings m_tuning {};
    KVX_API::RefLevelSettings m_gainsShared {};
    RefLevelSettings300 m_gains {};
    KVX_API::HardwareCapabilities m_caps {};
    KVX_API::CalibrationBaseConstants* m_constants = nullptr;
    // Values last written, one per change-only setting.
    std::uint8_t m_prevLFPath = 0;
    std::uint32_t m_prevFilterBand = 0;
    std::uint32_t m_prevFirstIFPath = 0;
    std::uint32_t m_prevSecondLO = 0;
    std::uint8_t m_prevSwapIQ = 0;
    std::uint8_t m_prevPreamp = 0;
    std::uint8_t m_prevInputAtten = 0;
    std::uint8_t m_prevMEAmp = 0;
    double m_prevRFAtten = 0.0;
    double m_prevIFVGA = 0.0;
    double m_prevLFVGA = 0.0;
    double m_lfPathMaxFreq = kLFPathMaxFreq;
    bool m_force = false;
    HwOverrides300 m_overrides;
};

}  // namespace KVX300_API
