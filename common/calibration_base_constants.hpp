#pragma once
// The family-neutral view of a family's factory calibration tables: getters that hand
// out the tables' read interfaces (null for a table the family does not have), a
// report of missing tables, the table versions, the path gain normalisation of the
// current tuning, the tracking-generator flatness gain and the path headroom.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

class CalibrationBaseConstants {
public:
    explicit CalibrationBaseConstants(DataManagerBase& dataManager) : dataManager(dataManager) {}
    CalibrationBaseConstants(const CalibrationBaseConstants&) = delete;
    CalibrationBaseConstants& operator=(const CalibrationBaseConstants&) = delete;

    virtual ~CalibrationBaseConstants();
    virtual Numa::iRFPathGainCalibConstant* GetRFPathGainCalibConstant();
    virtual Numa::iRFPathIFVGACalibConstant* GetRFPathIFVGACalibConstant();
    virtual Numa::iRFPathIFAttenCalibConstant* GetRFPathIFAttenCalibConstant();
    virtual Numa::iRefOscCalibConstant* GetRefOscCalibConstant();
    virtual Numa::iRFPathRFAttenCalibConstant* GetRFPathRFAttenCalibConstant();
    virtual Numa::iRFPathRF1dBAttenCalibConstant* GetRFPathRF1dBAttenCalibConstant();
    virtual Numa::iRFPathRF20dBAttenCalibConstant* GetRFPathRF20dBAttenCalibConstant();
    virtual Numa::iRFPathRF10dBAttenCalibConstant* GetRFPathRF10dBAttenCalibConstant();
    virtual Numa::iIFChanRespCalibConstant* GetIFChanRespCalibConstant();
    virtual Numa::iRFChanRespCalibConstant* GetRFChanRespCalibConstant();
    virtual Numa::iLFPathGainCalibConstant* GetLFPathGainCalibConstant();
    virtual Numa::iRFPathGainNormCalibConstant* GetRFPathGainNormCalibConstant();
    virtual Numa::iIFChanRespNormCalibConstant* GetIFChanRespNormCalibConstant();
    virtual Numa::iPRBSNormCalibConstant* GetPRBSNormCalibConstant();
    virtual Numa::iHDRNormConstant* GetHDRNormConstant();
    virtual Numa::iHighPhaseCalibConstant* GetHighPhaseCalibConstant();
    virtual Numa::iTGFlatnessCalibConstant* GetTGFlatnessCalibConstant();
    virtual Numa::iVcoCalibConstant* GetLo1VcoCalibConstant();
    virtual Numa::iVcoCalibConstant* GetTgVcoCalibConstant();
    virtual Numa::iVNAOnePortCalibConstant* GetVNAOnePortCalibConstant();
    virtual Numa::iLo1OutputPowerCalibConstant* GetLo1OutputPowerCalibConstant();
    virtual Numa::iLo1MFCOutputPowerCalibConstant* GetLo1MFCOutputPowerCalibConstant();
    virtual Numa::iLo1VcoFreqOverrideCalibConstant* GetLo1VcoFreqOverrideCalibConstant();
    // Description of every expected table that is not in force, one per line; size
    // is the capacity of text including the terminator.
    virtual Status GetCalibConstantFilesErrorString(char* text, std::int32_t size);
    // One name (200 characters) and version text (100 characters) per expected table.
    virtual Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) = 0;
    // Gain normalisation of the current tuning in dB.
    virtual double GetPathGainNormalization();
    // Synthesizer power setting, output attenuation and DAC value for a tracking
    // generator level at a frequency. Not supported by the base: outputs untouched.
    virtual Status GetTGFlatnessGain(double freq, double level, int* reg6, int* att, int* dac);
    virtual void SetRFPathHeadroom(double dB);
    virtual void SetLFPathHeadroom(double dB);
    virtual double GetPathHeadroom(bool lfPath);

protected:
    DataManagerBase& dataManager;
};

}  // namespace KVX_API
