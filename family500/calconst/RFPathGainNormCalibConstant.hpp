#pragma once
// The RF path gain normalisation: what the factory measured of the internal CW alignment
// source at 10 MHz (LF path) and 112 MHz (RF path) for both preamplifier states, and what
// the latest field alignment measured of it. From these come the drift of the path gain
// since the factory calibration, the absolute level of the internal source and the ADC
// headroom of the two paths.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"

namespace KVX500_API {

// The measurement set-up of the normalisation runs.
struct GainNormCalibInfo {
    double span;          // Hz
    std::int32_t samples;
    std::int32_t averages;
    double rfAttn;        // dB
    double ifvga;         // dB
    double ifAtten;       // dB
    double normFreq[2];   // Hz: 0 the LF path's point, 1 the RF path's
    double alignLevel[2]; // the alignment values at the two points, taken by PrepareCalibration
};

class RFPathGainNormCalibConstant : public CalibConstantBase, public Numa::iRFPathGainNormCalibConstant {
public:
    static constexpr int kNormPoints = 2;
    static constexpr std::int32_t kPayloadBytes = 108;
    // Levels of the internal source (dBm) answered while the table is not in force.
    static constexpr float kNominalLfLevel_dBm = -10.8f;
    static constexpr float kNominalRfLevel_dBm = -11.2f;

    RFPathGainNormCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathGainNormCalibConstant() override;

    // Slots of the interface, in its order.
    float GetNormValue(std::int32_t index) override;
    // Level of the internal source on the LF (10 MHz) or RF (112 MHz) path, dBm.
    float GetInternalAlignmentAbsoluteLevel_dBm(bool lf, bool preamp) override;
    // Start of a factory calibration: count must be 2; every matrix is zeroed.
    KVX_API::Status PrepareCalibration(std::int32_t count) override;
    KVX_API::Status GetCalibData(std::int32_t normIndex, double* normFreq, float* pmExtCw, float* adcIntCwRef,
                                 float* adcIntCw) override;
    // One factory measurement: power meter on the external CW, ADC on the external CW and
    // on the internal source. 3202 (values stored all the same) when the two ADC readings
    // lie more than 25 dB apart.
    KVX_API::Status SetCalibData(std::int32_t normIndex, double normFreq, float PpmExtCw, float PadcExtCw,
                                 float PadcIntCw) override;
    KVX_API::Status GetPathSettings(std::int32_t normIndex, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    // The field alignment's two levels for the selected preamplifier state.
    KVX_API::Status SetAlignmentData(std::int32_t count, const float* values) override;
    KVX_API::Status SetHeadroom(float lf, float rf) override;
    KVX_API::Status GetHeadroom(float* lf, float* rf) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    void GetCalibInfo(GainNormCalibInfo* out) const;
    // Selects the row (preamplifier state) of the calibration and alignment operations.
    KVX_API::Status SetPreampState(bool on);
    bool GetPreampState() const { return preampState != 0; }
    // The two normalisation frequencies and the selected state's alignment row; the
    // pointers stay valid until the next change of the table.
    KVX_API::Status GetNormTable(std::int32_t* count, const double** freqs) const;
    KVX_API::Status GetNormRow(std::int32_t* count, const float** values) const;
    // Gain drift since the factory calibration (reference minus latest alignment), dB;
    // 0.0 when not in force or for an index other than 0 (10 MHz) and 1 (112 MHz).
    double GetAlignmentDifference(bool preamp, std::int32_t normIndex);

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    GainNormCalibInfo info {};
    Numa::MatReal32 pmExtCw;
    Numa::MatReal32 adcIntCwRef;
    Numa::MatReal32 adcIntCw;
    Numa::MatReal32 intCwLevel;
    Numa::MatReal32 headroom;
    std::uint8_t preampState = 0;
};

}  // namespace KVX500_API
