#pragma once
// The tracking generator's output flatness: per calibration frequency the synthesizer
// power setting and the level-control DAC values that give the calibrated output levels
// at attenuation 0 (two ranges), -7, -8 and -30 dB.
#include <cstdint>

#include "common/tg_flatness_calib_constant.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// The settings of the factory flatness measurement.
struct TGFlatnessCalibInfo {
    double span;  // Hz
    std::uint32_t samples;
    double rfAttn;  // dB
    std::uint8_t mfc10dB;
    std::uint8_t atten20dB;
    double ifvga;  // dB
    double ifAtten;  // dB
    std::uint8_t preamp;
    std::uint8_t meAmp;
};

class TGFlatnessCalibConstant : public CalibConstantBase, public Numa::iTGFlatnessCalibConstant {
public:
    static constexpr std::uint32_t kVersion = 0;
    static constexpr const char* kDebugFile = "c:\\temp\\_nightjar\\nj_tgFlatnessCC.bin";
    // The answers when no calibrated point serves a request.
    static constexpr std::int32_t kEntryReg6 = -4;
    static constexpr std::int32_t kEntryAtt = 0;
    static constexpr std::int32_t kEntryDac = 2000;

    TGFlatnessCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw);
    ~TGFlatnessCalibConstant() override;

    // Synthesizer power setting, output attenuation (dB) and DAC value for `power` dBm at
    // `freq` Hz; the entry values -4, 0 and 2000 when the table is not in force or holds no
    // usable pair of points.
    KVX_API::Status Gain_dB(double freq, double power, std::int32_t* reg6, std::int32_t* att,
                            std::int32_t* dac) override;
    KVX_API::Status GetAttenDacTable(std::int32_t column, std::int32_t* count, std::int32_t** values) override;
    KVX_API::Status SetAttenDacTable(std::int32_t column, std::int32_t count, const std::int32_t* values) override;
    KVX_API::Status GetEnabled(bool* enabled) override;
    KVX_API::Status SetEnabled(bool enabled) override;

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    TGFlatnessCalibInfo* GetCalibInfo(TGFlatnessCalibInfo* out) const;
    // Starts a calibration over count frequencies (Hz); the table is out of force.
    KVX_API::Status SetFrequencies(std::int32_t count, const double* freqs);
    // Copies of the frequencies and the power and DAC columns (released with delete[]).
    KVX_API::Status GetTable(std::int32_t* count, double** freqs, std::int32_t** pwr, std::int32_t** dac1,
                             std::int32_t** dac2, float* refPower) const;
    // The measured power setting and DAC columns of the frequencies set before.
    KVX_API::Status SetCalibData(std::int32_t count, const double* freqs, const std::int32_t* pwr,
                                 const std::int32_t* dac1, const std::int32_t* dac2, float refPower);

    float GetRefPower() const { return refPower; }

private:
    bool usable(std::size_t lo, std::size_t hi, double power) const;
    Numa::VecInt32* attenColumn(std::int32_t column);

    Numa::VecReal64 freqs;
    Numa::VecInt32 pwr;
    Numa::VecInt32 dac1;
    Numa::VecInt32 dac2;
    Numa::VecInt32 atten7;
    Numa::VecInt32 atten8;
    Numa::VecInt32 atten30;
    float refPower = 0.0f;
    TGFlatnessCalibInfo info {40e6, 8192, 10.0, 0, 0, 12.0, 17.0, 0, 0};
};

}  // namespace KVX500_API
