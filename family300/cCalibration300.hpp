#pragma once
// The 300 family's calibration controller. It owns the constant container, loads it
// after connect and lends it to the hardware object. It offers the measurement
// primitives at the ADC, the calibration setup of the front end, the reference-oscillator
// search against an external reference, the IF response measurement and the
// alignment-policy answers. Runs on the caller's thread and holds the instrument for each
// measurement.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/calibration_base.hpp"
#include "family300/CalibrationConstants300.hpp"
#include "family300/ChannelCorrection300.hpp"
#include "numa/Vec.hpp"

namespace Numa {
class CWSignalAmplitudeEstimator;
}

namespace KVX300_API {

class cCalibration300 : public KVX_API::CalibrationBase {
public:
    cCalibration300(KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw,
                    KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration300() override;

    void InitializeAfterConnect() override;
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override;
    void InvalidateChannelCorrections() override;
    void SetExternalGain(double dB) override;
    double GetExternalGain() const { return m_externalGain; }

    // The controller of the newest 300-family connection (null without one): the
    // calibration self tests reach it here. Cleared by that controller's destruction.
    static cCalibration300* Current();

    // --- channel corrections -----------------------------------------------------------------
    // The active correction follows the tuning: 0 RF path with FirstIFPath 1, 1 RF path with
    // FirstIFPath 0, 2 LF path with the LF gain chip in high-gain mode, 3 LF path otherwise;
    // with the use-stored flag, the correction fed from a replayed file's table.
    static constexpr int kCorrectionCount = 4;
    ChannelCorrection& GetCorrection(int index) { return *m_corrections.at(static_cast<std::size_t>(index)); }
    ChannelCorrection& GetStoredCorrection() { return *m_stored; }
    // 0 for FirstIFPath 1, 1 for FirstIFPath 0.
    IFNormCorrection& GetIFNormalization(int index) { return m_ifNorm.at(static_cast<std::size_t>(index)); }

    // Before every acquisition: selects the correction and passes it the tuning. The slot
    // returns nothing; the preparation's status is kept for LastPrepareStatus.
    void PrepareChannelCorrection(bool* ready) override;
    KVX_API::Status LastPrepareStatus() const { return m_prepareStatus; }
    KVX_API::ChannelCorrectionBase* GetActiveChannelCorrection() override;
    void SelectChannelCorrection() override;
    void SetChannelCorrectionOption(bool option) override;
    bool GetUseStoredCorrection() override;
    void SetUseStoredCorrection(bool use) override;

    // --- alignment -----------------------------------------------------------------------
    // Measures the IF response at the two normalisation frequencies with the internal
    // normalisation source and updates the IF normalisations. Always switches the source
    // off and restores the centre frequency and reference level; returns the first failure.
    KVX_API::Status AlignIFResponse();
    KVX_API::Status RunAlignment() override;
    KVX_API::Status RunAlignment300() override { return AlignIFResponse(); }

    // --- calibration self tests ------------------------------------------------------------
    // Test 1..18 on the current controller and its core; any other number returns 0 and
    // touches nothing. The last three arguments are not used.
    KVX_API::Status RunCalibrationSelfTest300(std::int32_t test, std::int32_t option, double a, double b) override;

    // --- interface slots -----------------------------------------------------------------
    KVX_API::Status CalGP_GetAdcPeakPower(float* dBm) override;  // MeasureIFPower
    KVX_API::Status CalGP_GetAdcPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest) override;
    KVX_API::Status CalGP_GetAdcPower(float* dBm) override;
    KVX_API::Status CalGP_SetAdcSampleCount(std::uint32_t samples) override;  // SetCalRecordLength
    KVX_API::Status CalGP_SetPathSelectMode(std::uint32_t mode) override;  // SetCalPathSelect
    KVX_API::Status GetCalWarmup(bool* on) override;
    KVX_API::Status SetCalWarmup(bool on) override;
    KVX_API::Status GetAlignmentTempRiseLimit(double* celsius) override;
    KVX_API::Status GetAlignmentTempFallLimit(double* celsius) override;
    KVX_API::Status GetMinutesForFirstAlignment(std::int32_t* minutes) override;
    KVX_API::Status GetMinutesForOtherAlignment(std::int32_t* minutes) override;

    // --- measurement primitives ----------------------------------------------------------
    // One record of the calibration record length, in full-scale units (ADC counts / 32767).
    // Runs, waits up to 1 s and stops the instrument on every path; 303 when no record
    // is ready.
    KVX_API::Status AcquireCalRecord(Numa::VecReal32& record);
    // Power (dBm at the ADC) of the CW tone in the window the current tuning gives: the
    // whole LF band, about the 28 MHz digital IF at centre frequencies up to 30 MHz, else
    // the whole RF band. 302 for null.
    KVX_API::Status MeasureIFPower(float* dBm);
    // Mean power of a record (dBm) and, when asked for, its extremes in ADC counts.
    KVX_API::Status MeasureADCPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest);
    KVX_API::Status MeasureADCPower(float* dBm) { return MeasureADCPowerAndRange(dBm, nullptr, nullptr); }
    // Record length: the power of two at or above samples (302 below 2); the core's IQ
    // record length becomes half of it.
    KVX_API::Status SetCalRecordLength(std::int32_t samples);
    std::int32_t GetCalRecordLength() const { return m_recordLength; }
    // 302 outside 1..3; else the hardware's path-select mode.
    KVX_API::Status SetCalPathSelect(std::int32_t mode);
    // Bandwidth and record length, then the gain stages in one transaction, then free run
    // with the trigger at 50 %.
    KVX_API::Status SetupHwForCalibration(double bandwidth, std::int32_t recordLength, bool inputAtten, bool preamp,
                                          bool meAmp, double rfAtten, double ifVga, double lfVga);

    // --- reference oscillator --------------------------------------------------------------
    // Locks to the external reference to learn the target tuning voltage, then walks the
    // DAC from startCode to it and confirms the best of the code and its neighbours. Every
    // written code stays within 0..the DAC maximum. 3004 when the search leaves the range
    // or does not settle within 100 passes (*dac: the last code tried).
    KVX_API::Status TuneRefOscToExternal(std::int32_t startCode, std::int32_t* dac);

    // --- IF channel response -----------------------------------------------------------------
    struct IFResponseSetup {
        double bandwidth = 40e6;
        std::int32_t blockLength = 1121;
        std::int32_t transformLength = 1121;
        std::int32_t firstBin = 30;
        std::int32_t lastBin = 530;
        std::int32_t pointCount = 501;
        std::int32_t blockCount = 20000;
        bool inputAtten = true;
        bool preamp = true;
        bool meAmp = true;
        double rfAtten = 0.0;
        double ifVga = 20.0;
    };
    struct IFResponse {
        std::vector<double> freqs;  // Hz, ascending
        std::vector<double> valuesDb;
        double firstFreq = 0.0;
        double step = 0.0;
        double tuningOffset = 0.0;
        std::uint8_t lo1HighSide = 0;
        std::uint32_t firstIFPath = 0;
    };
    // Measures the channel response about f with the instrument's current input (the
    // normalisation source during alignment).
    KVX_API::Status MeasureIFResponse(double f, const IFResponseSetup& setup, IFResponse* out);
    // The processing of one record: the mean magnitude spectrum of blockCount blocks,
    // bins firstBin..lastBin, in dB. Throws std::invalid_argument for a record shorter
    // than the blocks.
    static void AverageBlockSpectra(const Numa::VecReal32& record, const IFResponseSetup& setup,
                                    std::vector<double>& valuesDb);

    static constexpr std::int32_t kMinutesForFirstAlignment = 30;
    static constexpr std::int32_t kMinutesForOtherAlignment = 60;
    static constexpr double kAlignmentTempLimit = 3.0;  // degrees C either way

protected:
    // What the alignment measures: the two normalisation frequencies and the measurement.
    struct AlignmentPlan {
        double frequencies[2];
        IFResponseSetup setup;
    };
    virtual AlignmentPlan alignmentPlan() const;

private:
    KVX_API::cHW& m_hw;
    CalibrationConstants300 m_constants;
    double m_externalGain = 0.0;
    std::int32_t m_recordLength = 8192;
    std::unique_ptr<Numa::CWSignalAmplitudeEstimator> m_estimator;
    Numa::VecReal32 m_record;
    std::array<std::unique_ptr<ChannelCorrection>, kCorrectionCount> m_corrections;
    std::unique_ptr<ChannelCorrection> m_stored;
    ChannelCorrection* m_active = nullptr;
    std::array<IFNormCorrection, 2> m_ifNorm;
    bool m_useStored = false;
    KVX_API::Status m_prepareStatus = 0;
};

}  // namespace KVX300_API
