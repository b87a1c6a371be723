#pragma once
// The LO1 output-power tables: per LO1 frequency band the synthesizer's output-power
// setting and output-current selection, one table for the RF board's LO1 path and one for
// the path that feeds the microwave converter. The LO1 drivers read a level at every
// tuning; the factory commands force a level, write, list and store the tables. The
// calibration-constant classes implement them; every operation defaults to "not
// supported", disabled or doing nothing.
#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iLo1OutputPowerCalibConstant {
public:
    iLo1OutputPowerCalibConstant() = default;
    iLo1OutputPowerCalibConstant(const iLo1OutputPowerCalibConstant&) = delete;
    iLo1OutputPowerCalibConstant& operator=(const iLo1OutputPowerCalibConstant&) = delete;
    virtual ~iLo1OutputPowerCalibConstant();
    virtual KVX_API::Status ReservedSlot1();
    // count entries of start frequency (Hz), power setting and (may be null) current selection.
    virtual KVX_API::Status SetCalibData(int count, const double* freq, const int* powerLevel, const int* outISel);
    virtual KVX_API::Status ReservedSlot3();
    virtual KVX_API::Status ReservedSlot4();
    virtual KVX_API::Status GetEnabled(bool* enabled);
    virtual KVX_API::Status SetEnabled(bool enabled);
    // The setting of the entry whose band holds freq (Hz), or the forced manufacturing level.
    virtual KVX_API::Status GetOutputLevel(double freq, int* powerLevel, int* outISel);
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
    virtual bool IsEnabled();
};

// The same operations for the converter's LO1 path.
class iLo1MFCOutputPowerCalibConstant {
public:
    iLo1MFCOutputPowerCalibConstant() = default;
    iLo1MFCOutputPowerCalibConstant(const iLo1MFCOutputPowerCalibConstant&) = delete;
    iLo1MFCOutputPowerCalibConstant& operator=(const iLo1MFCOutputPowerCalibConstant&) = delete;
    virtual ~iLo1MFCOutputPowerCalibConstant();
    virtual KVX_API::Status ReservedSlot1();
    virtual KVX_API::Status SetCalibData(int count, const double* freq, const int* powerLevel, const int* outISel);
    virtual KVX_API::Status ReservedSlot3();
    virtual KVX_API::Status ReservedSlot4();
    virtual KVX_API::Status GetEnabled(bool* enabled);
    virtual KVX_API::Status SetEnabled(bool enabled);
    virtual KVX_API::Status GetOutputLevel(double freq, int* powerLevel, int* outISel);
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
    virtual bool IsEnabled();
};

}  // namespace Numa
