#pragma once
// The read and fill interfaces of the 500/600 family's step tables: the IF attenuator's
// 32 steps and the three RF attenuators (1 dB steps, the converter's 10 dB step, the
// 20 dB attenuator). The container hands them out; the gain planning, the path-gain
// normalisation and the calibration runs use them. What a table does not implement
// answers 9901, 0.0 or false here; the four storage operations at the end are the
// constant's own.
//
// Arrays handed out through pointer arguments are allocated with new[] and released by
// the caller with delete[].
#include <cstdint>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iRFPathIFAttenCalibConstant {
public:
    iRFPathIFAttenCalibConstant() = default;
    iRFPathIFAttenCalibConstant(const iRFPathIFAttenCalibConstant&) = delete;
    iRFPathIFAttenCalibConstant& operator=(const iRFPathIFAttenCalibConstant&) = delete;
    virtual ~iRFPathIFAttenCalibConstant();

    // Gain of an attenuator setting (dB) relative to the reference step, interpolated, dB.
    virtual double GetRelativeGain(double setting);
    // The same taken from the step that holds the setting, without interpolation.
    virtual double GetStepRelativeGain(double setting);
    // Measured levels of the 32 steps.
    virtual KVX_API::Status SetNormData(std::int32_t count, const float* levels);
    virtual KVX_API::Status GetNormData(std::int32_t* count, float** levels);
    virtual KVX_API::Status GetPathSettings(std::int32_t step, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot6(std::int32_t);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

// Path gain through the 1 dB-step RF attenuator: rows are attenuator settings, columns
// frequencies, one table per preamplifier state.
class iRFPathRF1dBAttenCalibConstant {
public:
    iRFPathRF1dBAttenCalibConstant() = default;
    iRFPathRF1dBAttenCalibConstant(const iRFPathRF1dBAttenCalibConstant&) = delete;
    iRFPathRF1dBAttenCalibConstant& operator=(const iRFPathRF1dBAttenCalibConstant&) = delete;
    virtual ~iRFPathRF1dBAttenCalibConstant();

    // Path gain for a preamplifier state, an attenuation (dB) and a frequency (Hz), dB.
    virtual double Gain_dB(bool preamp, double atten, double freq);
    // Starts a calibration of `count` frequencies for the selected preamplifier state.
    virtual KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs);
    // Reference level for measuring a calibration row, dBm.
    virtual KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level);
    // Measured gains (dB) and temperatures (deg C) of one row of the selected state.
    virtual KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                         const double* temps);
    virtual KVX_API::Status GetCalibDataForPreamp(std::int32_t row, bool preamp, std::int32_t* count, float** gains,
                                                  double** freqs, double** temps);
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                         double** temps);
    // Switches for measuring a row; the preamp flag is read, the three others written.
    virtual KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot8();
    virtual bool IsValidRow(std::int32_t row);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
    // The table is in force.
    virtual bool IsEnabled();
};

// The two-row RF attenuator tables (row 0 attenuator out, row 1 in), one per preamplifier
// state. The converter's 10 dB step answers the absolute path gain, the 20 dB attenuator
// the change of gain that switching it in causes.
class iRFPathRF10dBAttenCalibConstant {
public:
    iRFPathRF10dBAttenCalibConstant() = default;
    iRFPathRF10dBAttenCalibConstant(const iRFPathRF10dBAttenCalibConstant&) = delete;
    iRFPathRF10dBAttenCalibConstant& operator=(const iRFPathRF10dBAttenCalibConstant&) = delete;
    virtual ~iRFPathRF10dBAttenCalibConstant();

    virtual double Gain_dB(bool preamp, bool attenOn, double freq);
    virtual KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs);
    virtual KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level);
    virtual KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                         const double* temps);
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                         double** temps);
    virtual KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot7();
    virtual bool IsValidRow(std::int32_t row);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

class iRFPathRF20dBAttenCalibConstant {
public:
    iRFPathRF20dBAttenCalibConstant() = default;
    iRFPathRF20dBAttenCalibConstant(const iRFPathRF20dBAttenCalibConstant&) = delete;
    iRFPathRF20dBAttenCalibConstant& operator=(const iRFPathRF20dBAttenCalibConstant&) = delete;
    virtual ~iRFPathRF20dBAttenCalibConstant();

    virtual double Gain_dB(bool preamp, bool attenOn, double freq);
    virtual KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs);
    virtual KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level);
    virtual KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                         const double* temps);
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                         double** temps);
    virtual KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                            bool* meAmp);
    virtual KVX_API::Status ReservedSlot7();
    virtual bool IsValidRow(std::int32_t row);
    virtual KVX_API::Status LoadFromDevice() = 0;
    virtual KVX_API::Status StoreToDevice() = 0;
    virtual KVX_API::Status ImportFromFile(const char* path) = 0;
    virtual KVX_API::Status ExportToFile(const char* path) = 0;
};

}  // namespace Numa
