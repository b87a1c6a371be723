#pragma once
// The read and fill interfaces of four calibration tables: the reference-oscillator
// tuning code, the LF path gain, the IF VGA steps and the RF step attenuator. The
// container hands them out (CalibrationBaseConstants); the calibration runs fill the
// tables through them. One declaration serves both families: each operation a family
// does not have answers 9901, 0.0 or false here, and the four storage operations at the
// end are the constant's own.
//
// Arrays handed out through pointer arguments are allocated with new[] and released by
// the caller with delete[].
#include <cstdint>

#include "common/family_types.hpp"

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

}  // namespace Numa
