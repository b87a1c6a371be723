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
struct RF20dBAttenCalibInfo {
    double span;  // Hz
    std::int32_t samples;
    double rfAttn;   // dB, the 1 dB-step attenuator for both rows
    double ifvga;    // dB
    double ifAtten;  // dB
    std::uint8_t preamp;
    double refLevel[2];  // dBm per row, set by InitCalibData
};

class RFPathRF20dBAttenCalibConstant : public CalibConstantBase, public Numa::iRFPathRF20dBAttenCalibConstant {
public:
    RFPathRF20dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathRF20dBAttenCalibConstant() override;

    // Change of the path gain (dB) when the attenuator is in; 0.0 when it is out. The
    // nominal -19.9 (0.0 with the preamplifier on) while not in force or over a grid of
    // one point.
    double Gain_dB(bool preamp, bool attenOn, double freq) override;
    // Either preamplifier state, in any order: the grid and both states' tables anew.
    KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs) override;
    KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level) override;
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                 double** temps) override;
    // atten20dB exactly for row 1; meAmp with the preamplifier on the secondary RF path.
    KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    bool IsValidRow(std::int32_t row) override { return row >= 0 && row < RFTwoRowAttenTables::kRows; }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    void GetCalibInfo(RF20dBAttenCalibInfo* out);
    bool GetPreampState() const { return preampState != 0; }
    const RFTwoRowAttenTables& Tables() const { return tables; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::uint8_t preampState = 0;
    RFTwoRowAttenTables tables;
    RF20dBAttenCalibInfo info {};
};

}  // namespace KVX500_API
