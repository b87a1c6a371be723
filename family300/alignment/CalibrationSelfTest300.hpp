#pragma once
// The 300 family's calibration self tests: eighteen numbered exercises of the calibration
// constants and their storage, run on a calibration controller and its core. They write
// and read back the flash product-information strings, erase the cal-config blocks, fill
// the constants with measured or synthetic tables, store, reload and compare them, and
// dump measurement series to files of the engineering folder. Tests 1 and 2 erase and
// overwrite the instrument's flash.
#include <cstdint>
#include <string>

#include "common/family_types.hpp"
#include "numa/Mat.hpp"

namespace KVX_API {
class DataManagerBase;
}

namespace KVX300_API {

class CalibrationConstants300;
class cCalibration300;
class cHW300;

class CalibrationSelfTest300 {
public:
    CalibrationSelfTest300(cCalibration300& calibration, KVX_API::DataManagerBase& core, cHW300& hw);

    // Runs test 1..18 and returns its status: the first failing operation's, 3004 for a
    // read-back that differs. Any other number returns 0 and touches nothing.
    KVX_API::Status Run(std::int32_t test);

    static constexpr std::int32_t kFirstTest = 1;
    static constexpr std::int32_t kLastTest = 18;
    static constexpr std::int32_t kDefaultRepetitions = 100;
    // Repetitions of the series of tests 12 and 14 (at least 1); tests shorten them.
    static void SetRepetitions(std::int32_t n);
    static std::int32_t Repetitions();
    // Frequencies of test 6's RF path gain tables, the first n of its 100 (1..100); tests
    // shorten them.
    static constexpr std::int32_t kRFPathFrequencies = 100;
    static void SetRFPathFrequencies(std::int32_t n);
    static std::int32_t RFPathFrequencies();

private:
    KVX_API::Status EraseCalConfigBlocks();  // 1
    KVX_API::Status ProductInfoRoundTrips();  // 2
    KVX_API::Status ExportAndStoreAll();  // 3
    KVX_API::Status ReloadStored();  // 4
    KVX_API::Status RefOscToExternal();  // 5
    KVX_API::Status RFPathGainMeasured();  // 6
    KVX_API::Status IFVGAMeasured();  // 7
    KVX_API::Status RFAttenSynthetic();  // 8
    KVX_API::Status IFChanRespSynthetic();  // 9
    KVX_API::Status LFPathMixed();  // 10
    KVX_API::Status RFPathGainNormCycle();  // 11
    KVX_API::Status RFPathGainNormSeries();  // 12
    KVX_API::Status IFResponseNormCycle();  // 13
    KVX_API::Status IFResponseNormSeries();  // 14
    KVX_API::Status AlignmentThroughCore();  // 15
    KVX_API::Status RFPathGainNormStored();  // 16
    KVX_API::Status IFResponseNormStored();  // 17
    KVX_API::Status RefLevelPlanTable();  // 18

    // Tune(f): the core's three-argument centre-frequency setter.
    KVX_API::Status Tune(double hz);

    CalibrationConstants300& constants();

    cCalibration300& m_cal;
    KVX_API::DataManagerBase& m_core;
    cHW300& m_hw;
};

// Writes a whole text file of the engineering folder in place of any earlier one, never
// through a symlink; false when it cannot be written. `fixedPath` is the system's fixed
// name ("c:\temp\...").
bool WriteEngineeringText(const char* fixedPath, const std::string& text);
// Writes a matrix as text (a row a line, values tab-separated) the same way.
bool DumpToEngineeringFile(const Numa::MatReal32& m, const char* fixedPath);

}  // namespace KVX300_API
