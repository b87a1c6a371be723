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
#include "common/calkit/adc_meter.hpp"
#include "family300/calconst/CalibrationConstants300.hpp"
#include "family300/calconst/ChannelCorrection300.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

class cCalibration300 : public KVX_API::CalibrationBase {
public:
    // Enters itself and its container in the context, and leaves it when destroyed.
    cCalibration300(FamilyContext300& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::cHW& hw, KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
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

    // --- the corrections fed from the constants ------------------------------------------
    // Rebuilds the four main corrections (IF response rows with the RF path gain tables;
    // LF path gain rows) and the two IF normalisations' reference rows from the constants.
    // Answers the status of the LF row reads; IF rows that cannot be read leave their
    // correction empty (transparent).
    KVX_API::Status BuildCorrectionsFromConstants();
    // Reads block 6 again (slot LoadIFChanRespCal). The corrections keep the rows they were
    // built from: the calibration self tests store synthetic rows that must not reach
    // acquisitions; BuildCorrectionsFromConstants takes them up.
    KVX_API::Status LoadIFChanRespConstants();
    KVX_API::Status LoadIFChanRespCal() override { return LoadIFChanRespConstants(); }
    // The RF path index (0..3, 4 for any other switch combination) of the current gains.
    int GetGainStateForTraceCorrection() override;
    // The reference-oscillator search from the stored DAC code (or the default one).
    KVX_API::Status CalibrateRefOscToExternal(std::int32_t* dac);
    // Slot of CalibrateRefOscToExternal: data is the std::int32_t* that receives the code.
    KVX_API::Status CalRefOsc300(void* data) override;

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
    // is ready. The core's calibration flag is set meanwhile: the run keeps the gain
    // stages as set up instead of planning the reference level again.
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
    // The measurement block 8's plan describes (bandwidth, block and transform lengths,
    // kept bins, block count, gain stages).
    static IFResponseSetup IFResponseSetupFrom(const IFChanRespNormCalibInfo& info);
    // Measures the channel response about f with the instrument's current input (the
    // normalisation source during alignment). tuningOffset is TunedCenterFreq - CenterFreq,
    // as response rows keep it.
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
    // What the alignment measures: the two normalisation frequencies and the measurement,
    // from block 8's plan.
    struct AlignmentPlan {
        double frequencies[2];
        IFResponseSetup setup;
    };
    virtual AlignmentPlan alignmentPlan() const;

private:
    FamilyContext300& m_context;
    KVX_API::cHW& m_hw;
    CalibrationConstants300 m_constants;
    double m_externalGain = 0.0;
    std::int32_t m_recordLength = 8192;
    KVX_API::calkit::AdcMeter m_meter;
    Numa::VecReal32 m_record;
    std::array<std::unique_ptr<ChannelCorrection>, kCorrectionCount> m_corrections;
    std::unique_ptr<ChannelCorrection> m_stored;
    ChannelCorrection* m_active = nullptr;
    std::array<IFNormCorrection, 2> m_ifNorm;
    bool m_useStored = false;
    KVX_API::Status m_prepareStatus = 0;

    // ==== constant operations (cCalibration300ConstantOps.cpp) ===============================
    // Each constant has the same four kinds of operation: set the hardware to one of its
    // calibration points, pass data to or from it, store it (a copy to its debug file in the
    // engineering folder first, then its cal-config block) and load it. The named
    // operations carry the constants' own types; the interface slots below them forward to
    // them, their loose arguments documented one by one. Arrays handed out are allocated
    // with new[] and freed by the caller with delete[].
public:
    // Reference oscillator (block 1).
    KVX_API::Status SetRefOscCalValue(std::uint32_t dac) override;  // 302 above the DAC range
    KVX_API::Status GetRefOscCalValue(std::uint32_t* dac) override;
    KVX_API::Status GetRefOscCalTemperature(double* degC);
    KVX_API::Status Reserved58(void* degC) override;  // double*: GetRefOscCalTemperature
    KVX_API::Status StoreRefOscConstants();
    KVX_API::Status LoadRefOscConstants();
    KVX_API::Status StoreRefOscCal() override { return StoreRefOscConstants(); }
    KVX_API::Status LoadRefOscCal() override { return LoadRefOscConstants(); }

    // Takes the LF VGA's relative gain at the last LF calibration point off a level (dBm).
    KVX_API::Status RemoveLFPathGain(std::int32_t unused, float* dBm);
    KVX_API::Status ApplyAlignmentDifference(bool unused, float* dBm) override { return RemoveLFPathGain(unused, dBm); }

    // IF channel response (block 6). SetIFChanRespRow tunes the hardware to centreFreq.
    KVX_API::Status SetIFChanRespTableSize(std::int32_t rows, std::int32_t cols);
    KVX_API::Status SetIFChanRespRow(std::int32_t row, double centreFreq, double firstFreq, double freqStep,
                                     std::int32_t count, const float* values);
    KVX_API::Status GetIFChanRespRow(std::int32_t row, double* centreFreq, double* firstFreq, double* freqStep,
                                     std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide);
    KVX_API::Status StoreIFChanRespConstants();
    KVX_API::Status BeginIFChanRespCal(std::int32_t rows, std::uint32_t cols) override;
    // centreFreq, firstFreq, the step in whole Hz, count, values.
    KVX_API::Status SetIFChanRespCalData(std::uint32_t row, double centreFreq, double firstFreq, std::uint64_t stepHz,
                                         std::int32_t count, float* values) override;
    // centreFreq, firstFreq, step (whole Hz), count, values, tuning offset (whole Hz, two's
    // complement: read it as int64), LO1 high side (0 or 1).
    KVX_API::Status GetIFChanRespCalData(std::uint32_t row, double* centreFreq, double* firstFreq,
                                         std::uint64_t* stepHz, std::uint32_t* count, float** values,
                                         std::uint64_t* tuningOffsetHz, std::uint8_t* lo1HighSide) override;
    KVX_API::Status StoreIFChanRespCal() override { return StoreIFChanRespConstants(); }

    // LF path gain (block 2). A point i (0..45) is the LF VGA at i - 11 dB.
    KVX_API::Status SetLFPathTableLayout(std::int32_t steps, std::int32_t rows, const std::int32_t* keys,
                                         std::int32_t nFreq, const double* freqs);
    KVX_API::Status SetupHwForLFPathPoint(std::int32_t point);
    KVX_API::Status GetLFPathRefLevel(std::int32_t point, float* dBm);
    KVX_API::Status SetLFPathVGAGains(std::int32_t count, const float* gains);
    KVX_API::Status SetLFPathGainRow(std::int32_t key, std::int32_t count, const float* gains);
    KVX_API::Status GetLFPathVGAGains(std::int32_t* count, float** gains);
    KVX_API::Status GetLFPathRowKeys(std::int32_t* count, std::int32_t** keys);
    KVX_API::Status GetLFPathGainRowByKey(std::int32_t key, std::int32_t* count, float** gains, double** freqs);
    KVX_API::Status StoreLFPathConstants();
    KVX_API::Status LoadLFPathConstants();
    KVX_API::Status BeginLFPathGainCal300(std::int32_t steps, std::int32_t rows, std::int32_t* keys, std::int32_t nFreq,
                                          double* freqs) override;
    KVX_API::Status SelectLFPathGainCalPoint300(std::int32_t point) override;
    KVX_API::Status GetLFPathGainCalValue300(std::int32_t point, float* dBm) override;
    KVX_API::Status LFPathGainCalDataA300(std::uint32_t count, void* gains) override;  // const float*
    KVX_API::Status LFPathGainCalDataB300(std::uint32_t key, std::uint32_t count,
                                          void* gains) override;  // const float*
    KVX_API::Status GetLFPathGainCalTable300(std::int32_t* count, float** gains) override;
    KVX_API::Status LFPathGainCalDataC300(void* count, void* keys) override;  // int32_t*, int32_t**
    // int32_t* count, float** gains, double** freqs.
    KVX_API::Status LFPathGainCalDataD300(std::uint32_t key, void* count, void* gains, void* freqs) override;
    KVX_API::Status StoreLFPathGainCal300() override { return StoreLFPathConstants(); }
    KVX_API::Status LoadLFPathGainCal300() override { return LoadLFPathConstants(); }

    // IF VGA (block 3). A point i (0..31) is setting i of the constants' settings list.
    KVX_API::Status SetupHwForIFVGAPoint(std::int32_t point);
    KVX_API::Status GetIFVGARefLevel(std::int32_t point, float* dBm);
    KVX_API::Status InvalidateIFVGA(std::int32_t unused);
    KVX_API::Status SetIFVGAGains(std::int32_t count, const float* gains);
    KVX_API::Status GetIFVGAGains(std::int32_t* count, float** gains);
    KVX_API::Status StoreIFVGAConstants();
    KVX_API::Status LoadIFVGAConstants();
    KVX_API::Status SelectRFPathIFVGACalStep300(std::int32_t point) override { return SetupHwForIFVGAPoint(point); }
    KVX_API::Status GetRFPathIFVGAStepValue300(std::int32_t point, float* dBm) override;
    KVX_API::Status RFPathIFVGACalDataA300(std::uint32_t unused) override;
    KVX_API::Status RFPathIFVGACalDataB300(std::uint32_t count, void* gains) override;  // const float*
    KVX_API::Status RFPathIFVGACalDataC300(void* count, void* gains) override;  // int32_t*, float**
    KVX_API::Status StoreRFPathIFVGACal300() override { return StoreIFVGAConstants(); }
    KVX_API::Status LoadRFPathIFVGACal300() override { return LoadIFVGAConstants(); }

    // RF step attenuator (block 4). A point i (0..8) is setting i of its settings list.
    KVX_API::Status SetupHwForRFAttenPoint(std::int32_t point);
    KVX_API::Status GetRFAttenRefLevel(std::int32_t point, float* dBm);
    KVX_API::Status SetRFAttenFrequencies(std::int32_t count, const double* freqs);
    KVX_API::Status SetRFAttenRow(std::int32_t setting, std::int32_t count, const float* gains);
    KVX_API::Status GetRFAttenRow(std::int32_t setting, std::int32_t* count, float** gains, double** freqs);
    KVX_API::Status StoreRFAttenConstants();
    KVX_API::Status LoadRFAttenConstants();
    KVX_API::Status SelectRFPathRFAttenCalStep300(std::int32_t point) override { return SetupHwForRFAttenPoint(point); }
    KVX_API::Status GetRFPathRFAttenStepValue300(std::int32_t point, float* dBm) override;
    KVX_API::Status RFPathRFAttenCalDataA300(std::int32_t count, double* freqs) override;
    // gains points at float gains.
    KVX_API::Status RFPathRFAttenCalDataB300(std::int32_t setting, std::int32_t count, std::int32_t* gains) override;
    // gains receives a float array, freqs (double**) a double array.
    KVX_API::Status RFPathRFAttenCalDataC300(std::int32_t setting, std::int32_t* count, std::int32_t** gains,
                                             void** freqs) override;
    KVX_API::Status StoreRFPathRFAttenCal300() override { return StoreRFAttenConstants(); }
    KVX_API::Status LoadRFPathRFAttenCal300() override { return LoadRFAttenConstants(); }

    // RF path gain (block 5). A path is a path index 0..3 of the RF front-end states.
    KVX_API::Status SetupHwForRFPathPoint(std::int32_t path);
    KVX_API::Status GetRFPathRefLevel(std::int32_t path, float* dBm);
    KVX_API::Status SetRFPathFrequencies(std::int32_t count, const double* freqs);
    // Takes the IF VGA's and the RF attenuator's part of the calibration point off a level.
    KVX_API::Status RemoveIFAndAttenGain(float* dBm);
    KVX_API::Status SetRFPathGainTable(std::int32_t path, std::int32_t count, const float* gains);
    KVX_API::Status GetRFPathGainTable(std::int32_t path, std::int32_t* count, float** gains, double** freqs);
    KVX_API::Status StoreRFPathConstants();
    KVX_API::Status LoadRFPathConstants();
    KVX_API::Status SelectRFPathGainCalPoint300(std::uint32_t path) override;
    KVX_API::Status RFPathGainCalDataA300(std::uint32_t path, void* dBm) override;  // float*
    KVX_API::Status RFPathGainCalDataB300(std::uint32_t count, void* freqs) override;  // const double*
    KVX_API::Status ApplyRFPathGainCorrection300(float* dBm) override { return RemoveIFAndAttenGain(dBm); }
    KVX_API::Status RFPathGainCalDataC300(std::uint32_t path, std::uint32_t count, void* gains) override;  // float*
    // int32_t* count, float** gains, double** freqs (may be null).
    KVX_API::Status RFPathGainCalDataD300(std::uint32_t path, void* count, void* gains, void* freqs) override;
    KVX_API::Status StoreRFPathGainCal300() override { return StoreRFPathConstants(); }
    KVX_API::Status LoadRFPathGainCal300() override { return LoadRFPathConstants(); }

    // RF path gain normalisation (block 7): the ADC power of the normalisation source for
    // the three path indices of the constants' plan (rows) at its band midpoints (columns).
    KVX_API::Status MeasureRFPathGainNorm(Numa::MatReal32& table);
    KVX_API::Status CalibrateRFPathGainNorm();
    // The same measurement as the drift table; appended to the gain-norm dump file when the
    // override file asks for it (DUMPGAINNORM).
    KVX_API::Status CalibrateRFPathGainDrift();
    KVX_API::Status GetRFPathGainNormRow(std::int32_t row, std::int32_t* count, double** freqs, float** values);
    KVX_API::Status StoreRFPathGainNormConstants();
    KVX_API::Status LoadRFPathGainNormConstants();
    KVX_API::Status CalRFPathGainNorm300() override { return CalibrateRFPathGainNorm(); }
    KVX_API::Status ReportRFPathGainNorm300() override { return CalibrateRFPathGainDrift(); }
    // values receives a float array.
    KVX_API::Status GetRFPathGainNormTable300(std::int32_t row, std::int32_t* count, double** freqs,
                                              char** values) override;
    KVX_API::Status StoreRFPathGainNormCal300() override { return StoreRFPathGainNormConstants(); }
    KVX_API::Status LoadRFPathGainNormCal300() override { return LoadRFPathGainNormConstants(); }

    // IF channel response normalisation (block 8): the response on the normalisation source
    // at the alignment's two frequencies, as the alignment measures it.
    KVX_API::Status CalibrateIFResponseNorm();
    KVX_API::Status GetIFResponseNormRow(std::int32_t row, std::int32_t* count, double** freqs, float** values);
    KVX_API::Status StoreIFResponseNormConstants();
    KVX_API::Status LoadIFResponseNormConstants();
    KVX_API::Status CalIFChanRespNorm300() override { return CalibrateIFResponseNorm(); }
    // int32_t* count, double** freqs, float** values.
    KVX_API::Status IFChanRespNormCalData300(std::uint32_t row, void* count, void* freqs, void* values) override;
    KVX_API::Status StoreIFChanRespNormCal300() override { return StoreIFResponseNormConstants(); }
    KVX_API::Status LoadIFChanRespNormCal300() override { return LoadIFResponseNormConstants(); }

    // Writes one constant to a file: 1 reference oscillator, 2 LF path, 3 IF VGA, 4 RF
    // attenuator, 5 RF path gain, 6 IF response, 7 RF path gain normalisation, 8 IF
    // response normalisation (302 otherwise). Fixed engineering paths ("c:\temp\...") land
    // under the root.
    KVX_API::Status ExportConstantsByType(std::int32_t type, const char* path);

    // The container with its concrete constants (their plans, tables and extra operations).
    CalibrationConstants300& GetCalibrationConstants300() { return m_constants; }

    static constexpr int kLFPathPoints = 46;
    static constexpr int kIFVGAPoints = 32;
    static constexpr int kRFAttenPoints = 9;

private:
    KVX_API::Status storeConstant(CalibConstantBase& constant);
    // LF VGA setting of the last LF-path calibration point, dB.
    double m_lfCalSetting = 0.0;
    // ==== end of constant operations ==========================================================
};

}  // namespace KVX300_API
