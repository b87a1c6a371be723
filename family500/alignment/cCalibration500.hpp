#pragma once
// The 500/600 family's calibration controller. It builds the calibration-constant
// container (which loads every table from the instrument) and lends it to the hardware
// object; it owns the five live channel corrections, the replay correction, the IF and HDR
// normalisation holders and the normalisation cache, and before every acquisition picks
// and primes the correction that matches the tuning.
//
// Correction roles: 0 RF path with RFPathSelected non-zero, 1 RF path with it zero, 2 LF
// path with the preamplifier on, 3 LF path with it off, 4 the high-dynamic-range path.
//
// Threads: the connection object prepares runs on one thread, while the GLW, IF-stream and
// data-file-header code read the active correction and the exports set external gain and
// tables on others; the corrections lock themselves, and the active pointer and the replay
// switch are atomic.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/calibration_base.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/NormalizationCache500.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "family500/calconst/NormCorrection.hpp"

namespace KVX500_API {

class cCalibration500 : public KVX_API::CalibrationBase {
public:
    static constexpr double kAlignmentTempLimit = 3.0;  // degC, rise and fall alike
    static constexpr std::int32_t kMinutesForFirstAlignment = 30;
    static constexpr std::int32_t kMinutesForOtherAlignment = 120;
    static constexpr std::int32_t kCorrectionCount = 5;
    static constexpr std::int32_t kHDRCorrection = 4;
    static constexpr std::int32_t kIFNormCount = 2;
    static constexpr std::uint32_t kDefaultAdcSampleCount = 8192;

    // Enters itself in the context, and leaves it when destroyed. Missing or damaged
    // constants never fail construction: the corrections they feed stay disabled.
    cCalibration500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::cHW& hw, KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration500() override;

    // Loads the normalisation cache; a cache in force (status 0) enables correction 4.
    void InitializeAfterConnect() override;
    // The status of the last cache load at connect (3004 before it).
    KVX_API::Status LastCacheLoadStatus() const { return m_cacheLoadStatus; }

    // The container, the same for the object's whole life.
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override;
    CalibrationConstants500& Constants() { return *m_constants; }
    // The text every constant file written later carries (at most 49 characters); null: 302.
    KVX_API::Status SetTestStationVersion(const char* text) override;
    // The stored reference-oscillator DAC code, or the board's default while not in force.
    KVX_API::Status GetRefOscCalValue(std::uint32_t* dac) override;
    // The LO1 synthesizer's output level and current setting at an LO1 frequency (Hz).
    KVX_API::Status GetLo1OutputLevel(double freq, std::int32_t* level, std::int32_t* setting) override;
    KVX_API::Status GetLo1MFCOutputLevel(double freq, std::int32_t* level, std::int32_t* setting) override;
    // Limits against which the connection judges whether an alignment is still current.
    KVX_API::Status GetAlignmentTempRiseLimit(double* celsius) override;
    KVX_API::Status GetAlignmentTempFallLimit(double* celsius) override;
    KVX_API::Status GetMinutesForFirstAlignment(std::int32_t* minutes) override;
    KVX_API::Status GetMinutesForOtherAlignment(std::int32_t* minutes) override;

    // --- channel corrections -------------------------------------------------------------
    // Before every acquisition: selects the correction (or the replay one), pushes the
    // tuning into it and answers in *ready whether it may be applied. A correction that
    // is not ready receives nothing but its HDR-path flag.
    void PrepareChannelCorrection(bool* ready) override;
    // The active correction from the current tuning, with its IF normalisation switched.
    void SelectChannelCorrection() override;
    // Null until the first selection.
    KVX_API::ChannelCorrectionBase* GetActiveChannelCorrection() override;
    // The five live corrections only; the replay correction keeps its own state.
    void InvalidateChannelCorrections() override;
    void SetExternalGain(double dB) override;
    double GetExternalGain() const { return m_externalGain.load(); }
    // 1 with the planned preamplifier on, else 0.
    int GetGainStateForTraceCorrection() override;
    // The ten normalisation-source switches for a mode (1 10 MHz CW, 2 112 MHz CW, 3 PRBS,
    // 4 PRBS to the input, 5 high-resolution PRBS, anything else the normal signal path).
    KVX_API::Status SelectNormalizationSource(int mode) override;
    bool GetUseStoredCorrection() override;
    void SetUseStoredCorrection(bool use) override;

    // Fills correction 0 or 1 from the IF channel response, 2 or 3 from the LF path gain;
    // a correction is enabled only once its data were accepted. 302 for another index,
    // 3309 when the table is not in force, 3004 when it gives no usable data.
    KVX_API::Status InitChannelCorrection(std::int32_t index);
    // RF channel-response configurations into corrections 0 and 1 (3309 while not in force).
    KVX_API::Status InitRFChanRespCorrections();
    // High-band phase into corrections 0 and 1 (3309 while not in force).
    KVX_API::Status InitHighPhaseCorrections();
    // The factory PRBS row into the first IF normalisation holder.
    void InitIFNormCorrection();

    ChannelCorrection& GetCorrection(std::int32_t index) { return m_corrections.at(static_cast<std::size_t>(index)); }
    ChannelCorrection& GetStoredCorrection() { return *m_storedCorrection; }
    IFNormCorrection& GetIFNormCorrection(std::int32_t index) { return m_ifNorm.at(static_cast<std::size_t>(index)); }
    HDRNormCorrection& GetHDRNormCorrection() { return m_hdrNorm.at(0); }
    NormalizationCache& GetNormalizationCache() { return m_normCache; }
    NormalizationCacheHolders CacheHolders();
    std::uint32_t GetAdcSampleCount() const { return m_adcSampleCount; }

private:
    FamilyContext500& m_context;
    KVX_API::cHW& m_hw;
    std::uint32_t m_adcSampleCount = kDefaultAdcSampleCount;
    NormalizationCache m_normCache;
    std::unique_ptr<CalibrationConstants500> m_constants;
    // Each group in a container of its own type: nothing is deleted through a base pointer.
    std::array<ChannelCorrection, kCorrectionCount> m_corrections;
    std::unique_ptr<ChannelCorrection> m_storedCorrection;
    std::array<IFNormCorrection, kIFNormCount> m_ifNorm;
    std::array<HDRNormCorrection, 1> m_hdrNorm;
    std::atomic<KVX_API::ChannelCorrectionBase*> m_activeCorrection {nullptr};
    std::atomic<bool> m_useStoredCorrection {false};
    std::atomic<double> m_externalGain {0.0};
    KVX_API::Status m_cacheLoadStatus = 3004;
};

}  // namespace KVX500_API
