#pragma once
// The interfaces of the PRBS-comb tables and of the RF channel response: the factory IF
// normalisation (PRBS lines near 43 MHz), the high-dynamic-range normalisation set, the
// high-band phase table and the RF channel response around the tuned frequency. The
// constant classes implement them; slots a table does not have answer 9901 (or false).
//
// Arrays handed out through pointer arguments are allocated with new[] and released by
// the caller with delete[].
#include <cstdint>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

// Level and phase of the PRBS lines, one row per measurement.
class iPRBSNormCalibConstant {
public:
    iPRBSNormCalibConstant() = default;
    iPRBSNormCalibConstant(const iPRBSNormCalibConstant&) = delete;
    iPRBSNormCalibConstant& operator=(const iPRBSNormCalibConstant&) = delete;
    virtual ~iPRBSNormCalibConstant();

    // Resizes the table to rows x points.
    virtual KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points);
    // Stores one measured row and puts the table in force.
    virtual KVX_API::Status SetCalibData(std::uint32_t row, const VecReal32& levels, const VecReal32& phases,
                                         double measurementFreq, double firstFreq, double freqStep,
                                         double fourthValue, std::uint8_t lo1HighSide);
    virtual KVX_API::Status ReservedSlot4();
    // The row's point frequencies, levels (dB) and phases (rad): 302 on a row outside the
    // table or a null pointer, 3004 when the table is not in force.
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                         float** phases);
    virtual KVX_API::Status ReservedSlot6();
    virtual bool OkToUse();
    virtual KVX_API::Status ReservedSlot8();
    virtual KVX_API::Status ReservedSlot9();
    virtual bool ReservedSlot10();
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
};

// The high-dynamic-range PRBS normalisation set (no file of its own).
class iHDRNormConstant {
public:
    iHDRNormConstant() = default;
    iHDRNormConstant(const iHDRNormConstant&) = delete;
    iHDRNormConstant& operator=(const iHDRNormConstant&) = delete;
    virtual ~iHDRNormConstant();

    virtual KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points);
    virtual KVX_API::Status SetCalibData(std::uint32_t row, const VecReal32& levels, const VecReal32& phases,
                                         double measurementFreq, double firstFreq, double freqStep,
                                         double fourthValue, std::uint8_t lo1HighSide);
    virtual KVX_API::Status ReservedSlot4();
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                         float** phases);
    virtual KVX_API::Status ReservedSlot6();
    virtual bool OkToUse();
    virtual bool ReservedSlot8();
};

// Level and phase of the 112 MHz PRBS lines measured in the high band.
class iHighPhaseCalibConstant {
public:
    iHighPhaseCalibConstant() = default;
    iHighPhaseCalibConstant(const iHighPhaseCalibConstant&) = delete;
    iHighPhaseCalibConstant& operator=(const iHighPhaseCalibConstant&) = delete;
    virtual ~iHighPhaseCalibConstant();

    virtual KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points);
    virtual KVX_API::Status SetCalibData(std::uint32_t row, const VecReal32& levels, const VecReal32& phases,
                                         double measurementFreq, double firstFreq, double freqStep,
                                         double fourthValue, std::uint8_t lo1HighSide);
    virtual KVX_API::Status ReservedSlot4();
    virtual KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                         float** phases);
    virtual KVX_API::Status ReservedSlot6();
    // The frequency (Hz) the next measurement is made at.
    virtual KVX_API::Status SetMeasurementFrequency(double freq);
    virtual bool OkToUse();
    virtual KVX_API::Status ReservedSlot9();
    virtual KVX_API::Status ReservedSlot10();
    virtual bool ReservedSlot11();
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
};

// Level relative to the centre at a few offsets from the tuned frequency, for a list of
// centre frequencies, with the preamplifier off and on.
class iRFChanRespCalibConstant {
public:
    iRFChanRespCalibConstant() = default;
    iRFChanRespCalibConstant(const iRFChanRespCalibConstant&) = delete;
    iRFChanRespCalibConstant& operator=(const iRFChanRespCalibConstant&) = delete;
    virtual ~iRFChanRespCalibConstant();

    // Starts a calibration of one preamplifier state: the offsets (Hz) and centres (Hz).
    virtual KVX_API::Status InitCalibData(std::uint8_t preampOn, std::uint32_t offsetCount, const double* offsets,
                                          std::uint32_t centreCount, const double* centres);
    // count values of the centre row `row` of the response being calibrated.
    virtual KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* values);
    virtual KVX_API::Status GetCalibData(VecReal64& offsets, VecReal64& centres, MatReal32& preampOff,
                                         MatReal32& preampOn);
    virtual bool OkToUse();
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
    // The centre frequencies (Hz) a calibration of this board measures at.
    virtual KVX_API::Status GetCalibFrequencies(VecReal64& centres);
};

}  // namespace Numa
