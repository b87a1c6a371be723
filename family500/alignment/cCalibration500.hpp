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
#include <string>
#include <string_view>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/calkit/adc_meter.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/NormalizationCache500.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "numa/Vec.hpp"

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

    // ==== calibration measurements and gain-stage normalisations ==========================
    // (CalMeasurements500.cpp, GainNormalization500.cpp)
public:
    // Bandwidth, ADC sample count, then the front end in one burst: the MFC 10 dB and 20 dB
    // attenuators, preamplifier, ME amplifier, RF step and 1 dB attenuators, IF VGA and IF
    // attenuator, then free run with the trigger at 50 %. Below 25 MHz on the RF path the
    // IF attenuator goes to 31 dB; on the LF path (or forced to it) the IF VGA goes to
    // -11.5 dB and the IF attenuator to 31 dB. The bandwidth's status, else 0.
    KVX_API::Status SetupHwForCalibration(double span, std::uint32_t samples, bool mfc10dB, bool atten20dB, bool preamp,
                                          bool meAmp, double rfAtten, double ifVga, double ifAtten, bool forceLF);
    // ADC samples per acquisition: the power of two at or above samples; the IQ record
    // length is half of it. 302 below 2 or above 2^30, nothing changed.
    KVX_API::Status CalGP_SetAdcSampleCount(std::uint32_t samples) override;
    // 1 LF path, 2 RF path, 3 by the band plan; 302 otherwise.
    KVX_API::Status CalGP_SetPathSelectMode(std::uint32_t mode) override;
    // One record of the ADC sample count in full-scale units. 9000 for an ADC overrange,
    // 9001 for an oscillator out of lock (bit 11 only on boards with LO type 1), 303 when
    // no record came within a second; the instrument is stopped on every path.
    KVX_API::Status CalGP_AcquireADcData(Numa::VecReal32& samples);
    // The same with the first frame's time stamp, without log lines or notices.
    KVX_API::Status CalGP_AcquireADcDataTimestamped(Numa::VecReal32& samples, std::uint64_t* firstFrameTime);
    // Power (dBm at the ADC) of the CW line at the current tuning: about the centre
    // frequency on the LF path, about the 28 MHz digital IF on the RF path. Weak lines are
    // averaged over more records. The value is written also with a failure status.
    KVX_API::Status CalGP_GetAdcPeakPower(float* dBm) override;
    // The same plus the path gain normalisation of the current tuning.
    KVX_API::Status CalGP_GetNormalizedAdcPeakPower(float* dBm) override;
    // Mean power of one record and its largest and smallest ADC code (either may be null).
    KVX_API::Status CalGP_GetAdcPowerAndRange(float* dBm, std::int32_t* largest, std::int32_t* smallest) override;
    KVX_API::Status CalGP_GetAdcPower(float* dBm) override;
    // The process-wide alignment-value table; 3004 when it is full.
    KVX_API::Status SetAlignmentValue(double freq, float value) override;
    KVX_API::Status GetAlignmentValue(double freq, float* value) override;
    // Distance (dB) of the CW line at freq from ADC full scale at 0 dB RF attenuation.
    // With a failure *headroom is computed from -999 dBm.
    KVX_API::Status MeasureCWHeadroom(double freq, double span, std::uint32_t samples, std::int32_t averages,
                                      double rfAtten, double* headroom);
    // Headrooms of the RF (112 MHz source) and LF (10 MHz source) paths into the
    // constants. A failed reading keeps the previous headroom; above 50 dB: 3901 / 3902,
    // the value still stored.
    KVX_API::Status MeasureADCHeadroom() override;

    // The 32 IF VGA and IF attenuator steps and the RF path gain at the two internal
    // source points (preamplifier off or on). A failed setting reads -999 dBm (less the
    // step's offset) and the sweep goes on; the first failure is answered.
    KVX_API::Status MeasureIFVgaSteps(Numa::VecReal32& values);
    KVX_API::Status MeasureIFAttenSteps(Numa::VecReal32& values);
    KVX_API::Status MeasureGainNorm(bool preamp, Numa::VecReal32& values);
    // Measure and hand the values to the constants, only when every reading succeeded.
    KVX_API::Status CalRFSPIFVgaNorm_Normalize() override;
    KVX_API::Status CalRFSPIFAttenNorm_Normalize() override;
    KVX_API::Status CalRFSPGainNorm500_Normalize() override;
    // The engineering reports' text appended per run (see GainNormalization500.cpp).
    void WriteIFVgaNormReport(std::string& report, const Numa::VecReal32& values, const Numa::VecReal32& prior,
                              KVX_API::Status status);
    void WriteIFAttenNormReport(std::string& report, const Numa::VecReal32& values, const Numa::VecReal32& prior,
                                KVX_API::Status status);
    void WriteGainNormReport(std::string& report, const Numa::VecReal32& off, const Numa::VecReal32& on,
                             KVX_API::Status status);

    // The normalisation source measuring a gain point: 1 (10 MHz CW) and 2 (112 MHz CW) at
    // their frequencies (whole hertz), else 0.
    static int NormalizationSourceFor(double freq);

    static constexpr double kMaxHeadroom = 50.0;  // dB; beyond it the source is too weak
    static constexpr std::int64_t kReportMaxBytes = 3000000;  // a larger report starts afresh

private:
    KVX_API::Status acquire(Numa::VecReal32& samples, std::uint64_t* firstFrameTime, bool report);
    // k readings of CalGP_GetAdcPeakPower averaged in watts; -999 dBm when the last failed.
    double averagedPeakPower(std::int32_t readings, KVX_API::Status& status);
    // One IF step sweep (VGA when vga, else attenuator).
    KVX_API::Status measureIFSteps(bool vga, Numa::VecReal32& values);
    // Whether the engineering reports (and the attenuator check) are on.
    bool gainNormReportsOn();
    // Date and time, serial number and (IF reports) temperature that open each report.
    std::string reportHeader(bool withTemperature);
    double boardTemperature();

    KVX_API::calkit::AdcMeter m_meter {dataManager, iqConsumer};

    // ==== VNA one-port factory calibration and reflection measurement ===================
    // (VnaFactoryCal500.cpp, VnaOnePort500.cpp)
public:
    // Acquisition settings and frequency lists of the factory procedure: one set per
    // process, shared by every calibration object.
    struct VnaProcedureState {
        std::vector<double> requested;  // frequencies as asked for
        std::vector<double> grid;  // the list the standards are measured on
        std::uint32_t reportedRequested = 0xFFFFFFFFu;
        std::uint32_t reportedGrid = 0xFFFFFFFFu;
        std::int32_t settleMicroseconds = 0;
        std::int32_t sampleCount = 112000;
        std::int32_t windowKind = 0;
        // Path-change bookkeeping of the tracking generator.
        std::uint8_t previousMixing = 1;
        std::int32_t previousBand = 0;
        bool firstMeasurement = true;
    };
    static VnaProcedureState& VnaState();
    // Back to the state at load (tests).
    static void ResetVnaState();

    static constexpr std::uint32_t kVnaMaxListPoints = 100000;
    static constexpr double kVnaMinStepHz = 1.0;
    static constexpr std::int32_t kVnaMaxAttempts = 10;
    // ADC samples one timed acquisition asks for: n samples per window at 112 MS/s, the
    // settle time (us) and the extra samples of a retry.
    static std::int64_t VnaRecordSamples(std::int32_t n, std::int32_t settleUs, std::int64_t extra);
    // Samples per window for an accepted IBS step (Hz) at fs.
    static std::int32_t VnaSamplesForStep(double fs, double step);
    static Numa::Cplx64 ComplexDivide(const Numa::Cplx64& a, const Numa::Cplx64& b);
    // Kind 0 no window (empty), 1..3 the DSP windows; 302 otherwise, w unchanged.
    static KVX_API::Status MakeVnaWindow(Numa::VecReal32& w, std::int32_t samples, std::int32_t kind);
    KVX_API::Status MakeVnaWindow(Numa::VecReal32& w, std::int32_t samples);
    // Text files of the procedure ("%.16g", C locale). 302 for vectors of unequal length
    // before anything is opened, 3003 when the file cannot be created.
    static KVX_API::Status WriteReflectionFile(const char* path, const Numa::VecReal64& freqs,
                                               const Numa::VecReal64& re, const Numa::VecReal64& im,
                                               const Numa::VecReal64& temperature);
    static KVX_API::Status WriteCalKitFile(const char* path, const double* kit);
    // The frequency-list file: one decimal number (Hz) a line, blank lines skipped. 302 for
    // anything else or more than kVnaMaxListPoints, the list then empty.
    static KVX_API::Status VnaParseFrequencyList(std::string_view text, std::vector<double>& list);
    // Creates a fixed-path file of the procedure (never through a symlink); 3003 on failure.
    static KVX_API::Status VnaWriteText(const char* windowsPath, const std::string& text);
    // printf's "%.<p>g" (or "%.<p>f" when fixed), always in the C locale.
    static void VnaAppendNumber(std::string& out, double v, bool fixed, int precision);

    KVX_API::Status CAL_VNA_OnePort_InitCalData(std::uint32_t standards, std::uint32_t count, const double* freqs,
                                                const double* calKit) override;
    KVX_API::Status CAL_VNA_OnePort_MeasureStandardSwept(std::uint32_t level, std::uint32_t standard) override;
    KVX_API::Status CAL_VNA_OnePort_SetStandardData(std::uint32_t level, std::uint32_t standard, std::uint32_t count,
                                                    const double* re, const double* im,
                                                    const double* temperature) override;
    KVX_API::Status GetVnaFactoryCalData(std::uint32_t level, Numa::VecReal64& freqs, Numa::MatReal64& re,
                                         Numa::MatReal64& im, Numa::MatReal64& info) override;
    KVX_API::Status CAL_VNA_OnePort_GetStandardRows(std::uint32_t level, std::uint32_t standard, std::uint32_t unused,
                                                    double** re, double** im, double** temperature) override;
    KVX_API::Status CAL_VNA_OnePort_GetFrequencies(std::uint32_t* count, double** freqs) override;
    KVX_API::Status CAL_VNA_OnePort_GetStandardData(std::uint32_t level, std::uint32_t standard, std::uint32_t* count,
                                                    double** freqs, double** re, double** im,
                                                    double** temperature) override;
    KVX_API::Status CAL_VNA_OnePort_SetupHardware(std::uint32_t level) override;
    KVX_API::Status GetVnaFactoryCalInfo(KVX_API::VnaFactoryCalInfo* info, std::uint32_t level) override;
    KVX_API::Status CAL_VNA_OnePort_Command(std::int32_t command, double p1, double p2, double p3, double p4) override;
    KVX_API::Status CAL_VNA_OnePort_GetNumFreqs(bool grid, std::uint32_t* count) override;
    KVX_API::Status CAL_VNA_OnePort_StoreToDevice() override;
    KVX_API::Status CAL_VNA_OnePort_LoadFromDevice() override;
    KVX_API::Status CAL_VNA_OnePort_SetFrequency(double freq) override;
    KVX_API::Status CAL_VNA_OnePort_MeasureReflection(double* re, double* im) override;
    KVX_API::Status GetVnaCalKitInfo(KVX_API::VNACalKitData* kit) override;
    KVX_API::Status IsVnaFactoryCalValid(std::uint8_t* valid, std::uint32_t level) override;

    // 0 initial, 1 crossover, 2 reference, 3 reflection; 302 otherwise.
    KVX_API::Status CAL_VNA_OnePort_SetMeasurementConfiguration(std::uint32_t configuration);
    KVX_API::Status CAL_VNA_OnePort_SetSourceLevels(double srcPwrLevel, double rxRefLevel);
    KVX_API::Status CAL_VNA_OnePort_MeasureReflectionCoefficient(double* re, double* im, std::int32_t samples,
                                                                 Numa::VecReal32& window);
    KVX_API::Status CAL_VNA_OnePort_MeasureFrequencyList(std::uint32_t count, const double* freqs, double* re,
                                                         double* im, double* temperature);
    KVX_API::Status CAL_VNA_OnePort_MeasureFrequencyListSwept(std::uint32_t count, const double* freqs, double* re,
                                                              double* im, double* temperature);
    KVX_API::Status CAL_VNA_OnePort_MeasureStandard(std::uint32_t level, std::uint32_t standard, std::uint32_t count,
                                                    const double* freqs);
    KVX_API::Status CAL_VNA_OnePort_MeasureDUT(std::uint32_t level, std::uint32_t count, const double* freqs,
                                               bool useCalibration, bool otherFrequencies, bool modelStandards);
    KVX_API::Status CAL_VNA_OnePort_EstimateAmplitudes(std::uint32_t configuration, std::uint32_t count,
                                                       const double* freqs);
    KVX_API::Status CAL_VNA_OnePort_WriteStandardFile(std::uint32_t standard);
    // ADC samples the last timed acquisition asked for (0 before any).
    std::int64_t LastVnaRecordSamples() const { return m_vnaLastSamples; }

private:
    KVX_API::Status vnaBuildLists(double start, double stop, double step);
    KVX_API::Status vnaReadListFile(double number);
    KVX_API::Status vnaAdoptLists(std::vector<double>&& requested, std::vector<double>&& grid);
    KVX_API::Status vnaSaveTest();
    KVX_API::Status vnaExportConstants();
    KVX_API::Status vnaImportConstants();
    KVX_API::Status vnaCommandDUT(double p1, double p2, double p3, double p4);
    void vnaSpurAvoidance();
    std::int64_t m_vnaLastSamples = 0;
};

}  // namespace KVX500_API
