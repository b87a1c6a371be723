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
#include "common/hw_records.hpp"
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
    std::atomic<ChannelCorrection*> m_activeCorrection {nullptr};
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

    // ==== per-constant calibration operations (CalConstantOps500.cpp) ======================
    // The factory tools calibrate one constant at a time: start, hardware set-up of one
    // point, measured values in and out, store and reload. The starts that hold the
    // hardware for the tool set calibration in progress and clear it again when they fail;
    // the matching stores clear it before storing, also when the store fails. Bad indices
    // answer 302 before any hardware write. Arrays handed out are released with delete[];
    // the u32 settings arrays of the attenuator and LF gain slots carry f32 bit patterns.
public:
    KVX_API::Status SetRefOscCalValue(std::uint32_t dac) override;
    KVX_API::Status StoreRefOscCal() override;
    KVX_API::Status LoadRefOscCal() override;
    // Sweeps the synthesizer in 1 MHz steps, three tunings per point (each one transaction
    // with its lock wait), five attempts per point; the table goes to the constants (not
    // stored) only when every point locked, else 3009 and the previous table stays. 3004
    // when the synthesizer (or LO1's PLL) is missing, nothing touched. The LO1 sweep
    // writes a debug listing and ends tuned to 1 GHz; the TG sweep ends with the TG off.
    KVX_API::Status CAL_LO1VCO_DeriveTuningTable() override;
    KVX_API::Status CAL_TGVCO_DeriveTuningTable() override;
    // Core, band and bias of entry i at 3i .. 3i+2. *count receives N also with a null
    // buffer (302 then); 3307, nothing written, when a table value is no byte.
    KVX_API::Status GetLo1VcoTuningTable(std::uint32_t* count, std::uint8_t* settings) override;
    KVX_API::Status GetTgVcoTuningTable(std::uint32_t* count, std::uint8_t* settings) override;
    KVX_API::Status StoreLo1VcoCal() override;
    KVX_API::Status LoadLo1VcoCal() override;
    KVX_API::Status StoreTgVcoCal() override;
    KVX_API::Status LoadTgVcoCal() override;
    KVX_API::Status BeginLFPathGainCal(std::uint32_t table, bool preamp, std::uint32_t rows, std::int32_t count,
                                       double* freqs) override;
    KVX_API::Status SelectLFPathGainCalPoint(std::uint32_t table, std::uint32_t row) override;
    KVX_API::Status GetLFPathGainCalSetting(std::uint32_t table, std::uint32_t row, std::uint32_t* setting) override;
    KVX_API::Status SetLFPathGainCalData(std::uint32_t table, std::uint32_t row, std::uint32_t count,
                                         std::uint32_t* settings, double* values) override;
    KVX_API::Status GetLFPathGainCalData(std::uint32_t table, std::uint32_t row, std::uint32_t* count, float** first,
                                         double** freqs, double** second) override;
    KVX_API::Status StoreLFPathGainCal() override;
    KVX_API::Status LoadLFPathGainCal() override;
    // level minus the internal CW path's drift since calibration at the 10 MHz point.
    KVX_API::Status ApplyAlignmentDifference(bool preamp, float* level) override;
    KVX_API::Status SelectRF1dBAttenCalStep(std::uint32_t step) override;
    KVX_API::Status GetRF1dBAttenStepValue(std::uint32_t step, float* value) override;
    KVX_API::Status BeginRF1dBAttenCal(bool preamp, std::uint32_t count, double* freqs) override;
    KVX_API::Status SetRF1dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                         double* values) override;
    KVX_API::Status GetRF1dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                         std::uint32_t** settings, double** values, double** freqs) override;
    KVX_API::Status StoreRF1dBAttenCal() override;
    KVX_API::Status LoadRF1dBAttenCal() override;
    KVX_API::Status SelectRF20dBAttenCalStep(std::uint32_t step) override;
    KVX_API::Status GetRF20dBAttenStepValue(std::uint32_t step, float* value) override;
    KVX_API::Status BeginRF20dBAttenCal(bool preamp, std::uint32_t count, double* freqs) override;
    KVX_API::Status SetRF20dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                          double* values) override;
    KVX_API::Status GetRF20dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                          std::uint32_t** settings, double** values, double** freqs) override;
    KVX_API::Status StoreRF20dBAttenCal() override;
    KVX_API::Status LoadRF20dBAttenCal() override;
    KVX_API::Status SelectRF10dBAttenCalStep(std::uint32_t step) override;
    KVX_API::Status GetRF10dBAttenStepValue(std::uint32_t step, float* value) override;
    KVX_API::Status BeginRF10dBAttenCal(bool preamp, std::uint32_t count, double* freqs) override;
    KVX_API::Status SetRF10dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                          double* values) override;
    KVX_API::Status GetRF10dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                          std::uint32_t** settings, double** values, double** freqs) override;
    KVX_API::Status StoreRF10dBAttenCal() override;
    KVX_API::Status LoadRF10dBAttenCal() override;
    // Measure the 32 steps and hand them to the constants (the measurement's status when it fails).
    KVX_API::Status CalRFSPIFVgaNorm_Calibrate() override;
    KVX_API::Status GetRFSPIFVgaNormValues(std::int32_t* count, float** values) override;
    KVX_API::Status StoreRFSPIFVgaNorm() override;
    KVX_API::Status LoadRFSPIFVgaNorm() override;
    KVX_API::Status CalRFSPIFAttenNorm_Calibrate() override;
    KVX_API::Status GetRFSPIFAttenNormValues(std::int32_t* count, float** values) override;
    KVX_API::Status StoreRFSPIFAttenNorm() override;
    KVX_API::Status LoadRFSPIFAttenNorm() override;
    // Rows carry centre, first frequency and step (whole hertz); read back with the
    // tuning offset (whole hertz, two's complement) and the LO1 side.
    KVX_API::Status BeginIFChanRespCal(std::int32_t rows, std::uint32_t valuesPerRow) override;
    KVX_API::Status SelectIFChanRespCalRow(std::uint32_t row) override;
    KVX_API::Status SetIFChanRespCalData(std::uint32_t row, double span, double refFreq, std::uint64_t samples,
                                         std::int32_t count, float* values) override;
    KVX_API::Status GetIFChanRespCalData(std::uint32_t row, double* span, double* refFreq, std::uint64_t* samples,
                                         std::uint32_t* count, float** values, std::uint64_t* settings,
                                         std::uint8_t* valid) override;
    KVX_API::Status StoreIFChanRespCal() override;
    KVX_API::Status LoadIFChanRespCal() override;
    KVX_API::Status GetRFChanRespCalFreqCount(std::uint32_t* count) override;
    KVX_API::Status GetRFChanRespCalFreqs(double** freqs) override;
    KVX_API::Status BeginRFChanRespCal(bool preamp, std::uint32_t offsetCount, double* offsets,
                                       std::uint32_t centreCount, double* centres) override;
    KVX_API::Status SetRFChanRespCalData(std::uint32_t row, std::uint32_t count, float* values) override;
    KVX_API::Status StoreRFChanRespCal() override;
    KVX_API::Status LoadRFChanRespCal() override;
    // Exactly 2 points (302 before anything else); then the reference values, the
    // headrooms measured now, and calibration in progress once all of that succeeded.
    KVX_API::Status BeginRFPathGainNormCal(std::uint32_t points) override;
    KVX_API::Status SelectRFPathGainNormCalPoint(bool preamp, bool flag) override;
    KVX_API::Status GetRFPathGainNormCalLevel(float* level) override;
    KVX_API::Status GetRFPathGainNormCalData(std::uint32_t point, double* freq, float* ppmExtCw, float* padcExtCw,
                                             float* padcIntCw) override;
    KVX_API::Status SetRFPathGainNormCalData(std::uint32_t point, double freq, float ppmExtCw, float padcExtCw,
                                             float padcIntCw) override;
    KVX_API::Status StoreRFPathGainNormCal() override;
    KVX_API::Status LoadRFPathGainNormCal() override;
    // Measure the PRBS (source mode 3) or high-band phase (mode 4) response at the
    // record's frequency into a one-row table (not stored), back to the normal path after;
    // a failed measurement changes nothing and is the answer.
    KVX_API::Status CalPRBSNorm500_Calibrate() override;
    KVX_API::Status CalHighPhase_Calibrate() override;
    // 302 for a null pointer, 3004 while the table is not in force.
    KVX_API::Status GetPRBSNormCalData(std::uint32_t configuration, std::int32_t* count, double** freqs,
                                       float** magnitudes, float** phases) override;
    KVX_API::Status StorePRBSNormCal() override;
    KVX_API::Status LoadPRBSNormCal() override;
    KVX_API::Status GetHighPhaseCalData(std::uint32_t configuration, std::int32_t* count, double** freqs,
                                        float** magnitudes, float** phases) override;
    KVX_API::Status StoreHighPhaseCal() override;
    KVX_API::Status LoadHighPhaseCal() override;
    KVX_API::Status SetHighPhaseCalParameter(double value) override;
    // The band plan's first row, then the rows starting below the top frequency (up to the
    // first that does not). Edges: (start, stop - 1 Hz) per band, the very last the
    // last stop itself; shifted: the inner edges 500 kHz up; starts shifted: (start +
    // 1 MHz, stop). Nothing allocated without bands.
    KVX_API::Status GetCalBandCount(std::int32_t* count) override;
    KVX_API::Status GetCalBandEdges(double** edges) override;
    KVX_API::Status GetCalBandEdgesShifted(double** edges) override;
    KVX_API::Status GetCalBandStartsShifted(double** edges) override;

private:
    template <typename Init> KVX_API::Status beginWithCalInProgress(Init&& init);
    KVX_API::Status storeEndingCal(CalibConstantBase& constant);
    KVX_API::Status storeVcoTable(VcoCalibConstant& constant, const std::vector<double>& freqs,
                                  const std::vector<std::uint8_t>& settings);
    static bool lfPointOk(std::uint32_t table, std::uint32_t row);
    template <typename Constant> KVX_API::Status selectTwoRowStep(Constant& c, std::uint32_t step);
    template <typename Constant>
    KVX_API::Status beginStepCal(Constant& c, bool preamp, std::uint32_t count, double* freqs);
    template <typename Constant>
    KVX_API::Status setStepData(Constant& c, std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                double* values);
    template <typename Constant>
    KVX_API::Status getTwoRowStepData(Constant& c, std::uint32_t step, bool preamp, std::uint32_t* count,
                                      std::uint32_t** settings, double** values, double** freqs);
    std::vector<KVX_API::BandPlanEntry> calBands();

    // ==== PRBS and HDR PRBS normalisations, alignment run =================================
    // (PRBSNormalization500.cpp, AlignmentRun500.cpp)
public:
    // How one folded PRBS record is turned into its comb of lines.
    struct PRBSAnalysisPlan {
        double gridFrequency = 0.0;   // Hz; the line grid is placed from it
        double bandwidth = 0.0;       // Hz; width of the returned comb
        double clock = 0.0;           // chip rate (Hz); lines clock / length apart
        std::uint32_t length = 0;     // chips per period
        std::uint32_t periods = 0;    // periods folded
        std::uint32_t foldLength = 0; // ADC samples per period
        double sampleRate = 0.0;      // ADC samples per second
        double tuningOffset = 0.0;    // Hz, tuned minus requested centre frequency
        bool negateMixing = false;    // the mixing phase turns the other way
        bool subtractGridOffset = false;  // line frequencies take the grid offset off
    };
    // The comb: line frequencies relative to the tuning, the lines divided by the centre
    // line (index centre), the spacing and the grid frequency.
    struct PRBSComb {
        Numa::VecReal64 freqs;
        Numa::VecCplx64 lines;
        double spacing = 0.0;
        double grid = 0.0;
        std::int32_t centre = 0;
    };
    // Mix, fold and transform. 302 for a plan that does not fit the record (nothing
    // usable in it, fewer samples than periods x fold length, or a comb wider than the fold).
    static KVX_API::Status AnalysePRBS(const Numa::VecReal32& samples, const PRBSAnalysisPlan& plan, PRBSComb& comb);

    // Front-end settings of one PRBS acquisition; the attenuations are where the overrange
    // back-off left them.
    struct PRBSAcquisition {
        double span = 0.0;
        std::uint32_t samples = 0;
        bool mfc10dB = false, atten20dB = false, preamp = false, meAmp = false;
        double rfAtten = 0.0, ifVga = 0.0, ifAtten = 0.0;
        bool narrowFilter = false;       // HDR: narrow IF filter after set-up
        std::uint32_t settleMs = 0;      // high-band phase: wait after set-up
        std::int32_t attempts = 0;       // acquisitions made
    };
    // Levels of the PRBS measurement: the high ones for a plan mode other than 0 and 1 on a
    // board of revision 10 or later.
    static PRBSAcquisition PRBSLevels(std::int32_t planMode, std::uint32_t boardRevision);
    static PRBSAcquisition HighPhaseLevels(std::uint32_t boardRevision);
    static constexpr std::int32_t kPRBSMaxAttempts = 6;
    // Tunes to freq, sets up and acquires; on an ADC overrange the IF attenuation goes up
    // 3 dB (beyond 31 dB: 31 dB and 3 dB more RF attenuation), at most six times.
    KVX_API::Status AcquirePRBS(double freq, PRBSAcquisition& acq, Numa::VecReal32& samples, double* tuningOffset,
                                bool* lo1HighSide);

    KVX_API::Status MeasurePRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal32& levels,
                                        Numa::VecReal32& phases, bool* lo1HighSide);
    KVX_API::Status MeasureHighPhasePRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal32& levels,
                                                 Numa::VecReal32& phases, bool* lo1HighSide);
    KVX_API::Status MeasureHDRPRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal64& levelDiff,
                                           Numa::VecReal64& phaseDiff);
    // The comparison of an HDR comb with the built-in reference; 3004 when the comb does
    // not lie inside the reference table.
    static KVX_API::Status CompareHDR(const PRBSComb& comb, const Numa::VecReal64& refFreqs,
                                      const Numa::VecReal64& refLevels, const Numa::VecReal64& refPhases,
                                      Numa::VecReal64& levelDiff, Numa::VecReal64& phaseDiff);
    // Alignment steps. A failed measurement hands nothing over and changes no flag.
    KVX_API::Status CalPRBSNorm500_Normalize() override;
    KVX_API::Status NormHDR_PRBS500_Run() override;

    // The whole alignment: every step runs, the first failure is the answer, the state it
    // disturbs is put back on every path, and only a clean run writes the cache.
    KVX_API::Status RunAlignment() override;
    // Warm-up: a continuous tracking-generator sweep; the flag is process-wide.
    KVX_API::Status SetCalWarmup(bool on) override;
    KVX_API::Status GetCalWarmup(bool* on) override;
    // Sweep of the warm-up mode.
    static constexpr double kWarmupStartHz = 1e9;
    static constexpr double kWarmupStopHz = 6e9;
    static constexpr std::uint32_t kWarmupPoints = 1000;
    static constexpr std::uint32_t kWarmupDwellUs = 1;
    // ==== tracking-generator flatness, LO1 output power and converter calibration data ====
    // (TgFlatnessCal500.cpp, ConverterCalData500.cpp)
public:
    KVX_API::Status BeginTgFlatnessCal(std::uint32_t count, double* freqs) override;
    // Measurement set-up of the flatness constants, the generator on at 0 dB into bridge
    // setting 3 and the level DAC at 200; the set-up's status.
    KVX_API::Status SelectTgFlatnessCalSetup() override;
    // The frequencies, power-setting and two DAC columns; *value carries the reference
    // power's bits (a float).
    KVX_API::Status GetTgFlatnessTable(std::int32_t* count, double** freqs, std::uint32_t** column0,
                                       std::uint32_t** column1, std::uint32_t** column2, std::uint32_t* value) override;
    // points settings: levels[points] power settings, dacs[2 * points] the two DAC ranges
    // one after the other; dacCount must be 2 * points. The two 64-bit words are not kept.
    KVX_API::Status SetTgFlatnessCalData(std::uint32_t points, std::uint64_t first, std::uint64_t second, float* levels,
                                         float* dacs, std::uint32_t dacCount) override;
    KVX_API::Status GetTgFlatnessCalColumn(std::uint32_t column, std::int32_t* count, std::uint32_t** values) override;
    KVX_API::Status SetTgFlatnessCalColumn(std::uint32_t column, std::uint32_t count, std::uint32_t* values) override;
    KVX_API::Status StoreTgFlatnessCal() override;
    KVX_API::Status LoadTgFlatnessCal() override;
    KVX_API::Status SetTgLevelDAC(std::uint16_t code) override;
    KVX_API::Status SetTgLoOutputPower(std::int32_t setting) override;
    KVX_API::Status SetTgOutputAttenuation(std::uint32_t dB) override;
    KVX_API::Status ExtendLo1OutputPowerTable() override;
    // Forces (freq, power, current) and tunes LO1 there until it locks, six tries at most;
    // 9001 (the forced level kept) when it never locks.
    KVX_API::Status CalLO1Level_SetOutputPower(double freq, std::int32_t power, std::int32_t current) override;
    KVX_API::Status StoreLo1OutputPowerCal(std::uint32_t count, double* freqs, std::int32_t* levels,
                                           std::int32_t* settings) override;
    // New arrays (delete[]); every out pointer given is set on every path: null (count 0)
    // on a failure, settings null for a table without the current column.
    KVX_API::Status GetLo1OutputPowerEntries(std::uint32_t* count, double** freqs, std::int32_t** levels,
                                             std::int32_t** settings) override;
    KVX_API::Status SetLo1MFCManufacturingOutputLevel(double freq, std::int32_t level, std::int32_t setting) override;
    KVX_API::Status StoreLo1MFCOutputPowerCal(std::uint32_t count, double* freqs, std::int32_t* levels,
                                              std::int32_t* settings) override;
    KVX_API::Status GetLo1MFCOutputPowerEntries(std::uint32_t* count, double** freqs, std::int32_t** levels,
                                                std::int32_t** settings) override;
    KVX_API::Status ImportLo1VcoFreqOverrideCsv(std::string path) override;
    KVX_API::Status ExportLo1VcoFreqOverrideCsv(std::string path) override;
    KVX_API::Status GetLo1VcoFreqOverrideCount(std::uint32_t* count) override;
    KVX_API::Status GetLo1VcoFreqOverrideEntry(std::uint32_t index, double* coreMHz, double* refMHz, double* rangeMHz,
                                               std::uint32_t* offsetHz) override;

    // Converter calibration data. The folder of the archive store ends in a separator.
    KVX_API::Status StoreMfcCalibrationArchive(const char* folder) override;
    KVX_API::Status AssembleCSOVNAData(const char* folder, const char* configuration, std::int32_t bandCount,
                                       std::int32_t attenCount, bool final) override;
    KVX_API::Status ConvertMfcGainConfigs(const char* folder, std::int32_t bandCount) override;
    // Extracts the converter's archive into a fresh folder of its own (removed afterwards)
    // and converts it into the five gain-configuration tables of the system flash.
    KVX_API::Status CalGP_MFC_CSOConvertCalData() override;

    // The value of "key=" in a text file (lines trimmed); empty when there is none.
    static std::string ReadMfcConfigValue(const std::string& file, const std::string& key);
    // A converter serial number that may name a file: letters, digits, '.', '_' and '-',
    // not starting with '.'.
    static bool IsAcceptableMfcSerial(const std::string& serial);
    // Whether an archive entry is a file of the converter's measurement format.
    static bool IsMfcArchiveEntry(std::string_view name);
    // Logs text and appends "<%c local time>: text" to the log file.
    static void AppendMfcLog(const std::string& logFile, const std::string& text);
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
