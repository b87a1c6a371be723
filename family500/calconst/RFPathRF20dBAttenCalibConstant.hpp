#pragma once
// The RF path gain with the 20 dB attenuator out (row 0) and in (row 1), per frequency
// and preamplifier state, with the temperature of every measured point; its lookup
// answers the change of gain that switching the attenuator in causes.
#include <cstdint>

#include "common/rf_step_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/RFAttenTables500.hpp"

namespace KVX500_API {

// The measurement set-up of the factory calibration.
using RF20dBAttenCalibInfo = RFTwoRowAttenCalibInfo;

class RFPathRF20dBAttenCalibConstant : public RFTwoRowAttenCalibConstant<Numa::iRFPathRF20dBAttenCalibConstant> {
public:
    RFPathRF20dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathRF20dBAttenCalibConstant() override;

    // Change of the path gain (dB) when the attenuator is in; 0.0 when it is out. The
    // nominal -19.9 (0.0 with the preamplifier on) while not in force or over a grid of
    // one point.
    double Gain_dB(bool preamp, bool attenOn, double freq) override;
    // Either preamplifier state, in any order: the grid and both states' tables anew.
    KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs) override;
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    // atten20dB exactly for row 1; meAmp with the preamplifier on the secondary RF path.
    KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;
};

}  // namespace KVX500_API
