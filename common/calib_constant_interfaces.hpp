#pragma once
// The read and fill interfaces of the calibration tables: the reference-oscillator
// tuning code, the LF path gain, the IF VGA steps, the RF step attenuator, the RF path
// gain and its normalisation, and the IF channel response and its normalisation. The
// container hands them out (CalibrationBaseConstants); the calibration runs fill the
// tables through them. One declaration serves both families: each operation a family
// does not have answers 9901, 0.0 or false here, and the four storage operations at the
// end are the constant's own.
//
// Arrays handed out through pointer arguments are allocated with new[] and released by
// the caller with delete[].
#include <cstdint>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iRefOscCalibConstant {
public:
    iRefOscCalibConstant() = default;
    iRefOscCalibConstant(const iRefOscCalibConstant&) = delete;
    iRefOscCalibConstant& operator=(const iRefOscCalibConstant&) = delete;
    virtual ~iRefOscCalibConstant();

    // Stores a new DAC code (measured now) and tunes the oscillator with it.
    virtual KVX_API::Status SetDACValue(std::int32_t code);
    // The stored code when the table is in force, else the board's default code.
    virtual KVX_API::Status GetDACValue(std::int32_t* code);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

class iLFPathGainCalibConstant {
public:
    iLFPathGainCalibConstant() = default;
    iLFPathGainCalibConstant(const iLFPathGainCalibConstant&) = delete;
    iLFPathGainCalibConstant& operator=(const iLFPathGainCalibConstant&) = delete;
    virtual ~iLFPathGainCalibConstant();

    virtual KVX_API::Status ReservedSlot1(std::int32_t, std::int32_t, double);
    // Gain of an LF VGA setting relative to its 0 dB step, dB.
    virtual double GetVGARelativeGain(double setting);
    // Path gain through the 1 dB attenuator at a setting, through the 10 dB step and the
    // 20 dB attenuator (the change of gain when in), dB.
    virtual double RFAttn1_dB(bool preamp, float atten, double freq);
    virtual double RFAttn10_dB(bool preamp, bool using10dB, double freq);
    virtual double RFAttn20_dB(bool preamp, bool using20dB, double freq);
    // LF path gain at an LF VGA setting and a frequency (Hz), dB.
    virtual double GetLFPathGain(double setting, double freq);
    virtual double ReservedSlot7(std::int32_t, double);
    virtual KVX_API::Status ReservedSlot8(void*);
    virtual KVX_API::Status GetCalibRefLevel(std::int32_t table, std::int32_t setting, float* level);
    // Measured gains of the LF VGA steps (count = number of steps).
    virtual KVX_API::Status SetVGAGains(std::int32_t count, const float* gains);
    virtual KVX_API::Status SetCalibData(std::int32_t table, std::int32_t row, std::int32_t count, const float* gains,
                                         const double* temps);
    virtual KVX_API::Status GetCalibDataForPreamp(std::int32_t table, bool preamp, std::int32_t row,
                                                  std::int32_t* count, float** gains, double** freqs, double** temps);
    virtual KVX_API::Status GetCalibData(std::int32_t table, std::int32_t row, std::int32_t* count, float** gains,
                                         double** freqs, double** temps);
    // The gain table's row with the given key receives count values.
    virtual KVX_API::Status SetGainRow(std::int32_t key, std::int32_t count, const float* gains);
    virtual KVX_API::Status GetRowKeys(std::int32_t* count, std::int32_t** keys);
    virtual KVX_API::Status GetGainRowByKey(std::int32_t key, std::int32_t* count, float** gains, double** freqs);
    // Row 0 (first) or row 1, with the whole frequency axis.
    virtual KVX_API::Status GetGainRow(bool first, std::int32_t* count, float** gains, double** freqs);
    virtual bool IsLoaded() const;
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

class iRFPathIFVGACalibConstant {
public:
    iRFPathIFVGACalibConstant() = default;
    iRFPathIFVGACalibConstant(const iRFPathIFVGACalibConstant&) = delete;
    iRFPathIFVGACalibConstant& operator=(const iRFPathIFVGACalibConstant&) = delete;
    virtual ~iRFPathIFVGACalibConstant();

    // Gain of an IF VGA setting relative to the reference step, interpolated, dB.
    virtual double GetRelativeGain(double setting);
    // Takes the table out of force.
    virtual KVX_API::Status Invalidate(std::int32_t);
    // Measured gains of the steps.
    virtual KVX_API::Status SetGains(std::int32_t count, const float* gains);
    virtual KVX_API::Status GetGains(std::int32_t* count, float** gains);
    virtual KVX_API::Status GetPathSettings(std::int32_t step, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot6(std::int32_t);
    virtual bool IsValidSetting(std::int32_t step);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

class iRFPathRFAttenCalibConstant {
public:
    iRFPathRFAttenCalibConstant() = default;
    iRFPathRFAttenCalibConstant(const iRFPathRFAttenCalibConstant&) = delete;
    iRFPathRFAttenCalibConstant& operator=(const iRFPathRFAttenCalibConstant&) = delete;
    virtual ~iRFPathRFAttenCalibConstant();

    // Gain of an attenuator setting (dB) at a frequency (Hz) relative to 0 dB, dB.
    virtual double GetAttenuatorGain(double setting, double freq);
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

// Gain from the input connector through one of the RF front-end states (path index 0:
// input attenuator, 1: bare, 2: ME amplifier, 3: preamplifier and ME amplifier) versus
// frequency.
class iRFPathGainCalibConstant {
public:
    iRFPathGainCalibConstant() = default;
    iRFPathGainCalibConstant(const iRFPathGainCalibConstant&) = delete;
    iRFPathGainCalibConstant& operator=(const iRFPathGainCalibConstant&) = delete;
    virtual ~iRFPathGainCalibConstant();

    // Gain of a path index at a frequency (Hz), dB.
    virtual double GetPathGainByIndex(std::int32_t path, double freq);
    virtual double GetPathGain(bool inputAtten, bool preamp, bool meAmp, double freq);
    // Gain step between the two first-IF paths, dB.
    virtual double GetFirstIFPathOffset();
    // The table last read was written in the older layout.
    virtual bool IsVersion0Payload();
    virtual void UpdateFirstIFPathOffset();
    virtual KVX_API::Status SetFrequencies(std::int32_t count, const double* freqs);
    virtual KVX_API::Status SetGainTable(std::int32_t path, std::int32_t count, const float* gains);
    virtual KVX_API::Status GetGainTable(std::int32_t path, std::int32_t* count, float** gains, double** freqs);
    virtual std::int32_t GetPathIndex(bool inputAtten, bool preamp, bool meAmp);
    virtual KVX_API::Status ReservedSlot10();
    virtual KVX_API::Status GetPathSettings(std::int32_t path, bool* inputAtten, bool* preamp, bool* meAmp);
    virtual bool ReservedSlot12();
    virtual KVX_API::Status GetRefLevel(std::int32_t path, float* dBm);
    virtual bool IsLoaded() const;
    // Edges of the calibrated band that holds a frequency.
    virtual bool GetBandEdges(double freq, double* low, double* high);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

// The normalisation of the RF path gain. The 500/600 family's table holds what the
// factory and the latest alignment measured of the internal CW source at the two
// normalisation points (10 MHz on the LF path, 112 MHz on the RF path); the 300 family's
// adds the temperature-drift term.
class iRFPathGainNormCalibConstant {
public:
    iRFPathGainNormCalibConstant() = default;
    iRFPathGainNormCalibConstant(const iRFPathGainNormCalibConstant&) = delete;
    iRFPathGainNormCalibConstant& operator=(const iRFPathGainNormCalibConstant&) = delete;
    virtual ~iRFPathGainNormCalibConstant();

    virtual float GetNormValue(std::int32_t index);
    // Absolute level of the internal source on the LF or RF path, dBm.
    virtual float GetInternalAlignmentAbsoluteLevel_dBm(bool lf, bool preamp);
    // Start of a factory calibration over `count` normalisation points.
    virtual KVX_API::Status PrepareCalibration(std::int32_t count);
    // Frequency (Hz), power-meter reading of the external CW (dBm), and the ADC readings
    // of the internal source at the factory calibration and at the latest alignment (dB)
    // of a normalisation point, for the selected preamplifier state.
    virtual KVX_API::Status GetCalibData(std::int32_t normIndex, double* normFreq, float* pmExtCw,
                                         float* adcIntCwRef, float* adcIntCw);
    // One factory measurement: power meter and ADC on the external CW, ADC on the
    // internal source.
    virtual KVX_API::Status SetCalibData(std::int32_t normIndex, double normFreq, float pmExtCw, float adcExtCw,
                                         float adcIntCw);
    virtual KVX_API::Status GetPathSettings(std::int32_t normIndex, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot7();
    // The latest alignment's ADC readings of the internal source, one per point.
    virtual KVX_API::Status SetAlignmentData(std::int32_t count, const float* values);
    // ADC headroom of the LF and RF paths, dB.
    virtual KVX_API::Status SetHeadroom(float lf, float rf);
    virtual KVX_API::Status GetHeadroom(float* lf, float* rf);
    virtual void SetAuxValue(double value);
    // Board temperature at the last successful alignment (deg C); turns the drift term on.
    virtual void SetAlignmentTemperature(double degC);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

// Frequency response of the IF chain, one row per tuning it was measured at.
class iIFChanRespCalibConstant {
public:
    iIFChanRespCalibConstant() = default;
    iIFChanRespCalibConstant(const iIFChanRespCalibConstant&) = delete;
    iIFChanRespCalibConstant& operator=(const iIFChanRespCalibConstant&) = delete;
    virtual ~iIFChanRespCalibConstant();

    virtual KVX_API::Status SetTableSize(std::int32_t rows, std::int32_t cols);
    // Tunes the hardware to centreFreq and keeps its offset and LO side with the row.
    virtual KVX_API::Status SetRow(std::int32_t row, double centreFreq, double firstFreq, double freqStep,
                                   std::int32_t count, const float* values);
    virtual KVX_API::Status GetRow(std::int32_t row, double* centreFreq, double* firstFreq, double* freqStep,
                                   std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide);
    virtual KVX_API::Status GetRowBySide(bool second, double* centreFreq, double* firstFreq, double* freqStep,
                                         std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide);
    // Largest level of a row minus its level at the tuned centre, dB (computed once).
    virtual KVX_API::Status GetIFChRespCalDiffMaxToCenter(std::int32_t row, double* dB);
    virtual bool IsLoaded() const;
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

// The IF response measured on the normalisation source, two rows.
class iIFChanRespNormCalibConstant {
public:
    iIFChanRespNormCalibConstant() = default;
    iIFChanRespNormCalibConstant(const iIFChanRespNormCalibConstant&) = delete;
    iIFChanRespNormCalibConstant& operator=(const iIFChanRespNormCalibConstant&) = delete;
    virtual ~iIFChanRespNormCalibConstant();

    virtual KVX_API::Status SetTableSize(std::int32_t rows, std::int32_t cols);
    virtual KVX_API::Status SetRow(std::int32_t row, const VecReal32& values, double centreFreq, double firstFreq,
                                   double freqStep, double tuningOffset, bool lo1HighSide);
    virtual KVX_API::Status ReservedSlot3();
    virtual KVX_API::Status GetRow(std::int32_t row, std::int32_t* count, double** freqs, float** values);
    virtual KVX_API::Status ReservedSlot5();
    virtual KVX_API::Status ReservedSlot6();
    virtual bool ReservedSlot7();
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

}  // namespace Numa
