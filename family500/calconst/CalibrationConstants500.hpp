#pragma once
// Every calibration constant of a 500/600-family instrument behind the family-neutral
// container interface: built and loaded from the system flash once per connection,
// reported when missing, and combined into the path gain normalisation that scales IQ
// data for the current tuning and gains.
#include <cstdint>

#include "common/calibration_base_constants.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/calconst/ChanRespCalibConstant.hpp"
#include "family500/calconst/LFPathGainCalibConstant.hpp"
#include "family500/calconst/Lo1OutputPowerCalibConstant.hpp"
#include "family500/calconst/Lo1VcoFreqOverrideCalibConstant.hpp"
#include "family500/calconst/MfcAmplitudeCalibConstant.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "family500/calconst/RFPathRF10dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF1dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF20dBAttenCalibConstant.hpp"
#include "family500/calconst/RefOscCalibConstant.hpp"
#include "family500/calconst/TGFlatnessCalibConstant.hpp"
#include "family500/calconst/VNAOnePortCalibConstant.hpp"
#include "family500/calconst/VcoCalibConstant.hpp"

namespace KVX500_API {

class CalibrationConstants500 : public KVX_API::CalibrationBaseConstants {
public:
    // Entries GetCalibConstantFileInfo may write, and the capacity of each text it writes.
    static constexpr std::int32_t kFileInfoEntriesMax = 19;
    static constexpr std::int32_t kNameCapacity = 200;
    static constexpr std::int32_t kVersionCapacity = 100;
    // Headrooms (dB) until the gain-normalisation file supplies others.
    static constexpr double kDefaultRFHeadroom = 4.0;
    static constexpr double kDefaultLFHeadroom = 3.0;
    // Drift of the 10 dB step's gain per degree above the alignment temperature.
    static constexpr float kRF10dBTempCoefficient = 0.09f;

    // Builds every constant and loads it from the instrument; never fails on a table.
    CalibrationConstants500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~CalibrationConstants500() override;

    Numa::iRFPathIFVGACalibConstant* GetRFPathIFVGACalibConstant() override { return &rfPathIFVGA; }
    Numa::iRFPathIFAttenCalibConstant* GetRFPathIFAttenCalibConstant() override { return &rfPathIFAtten; }
    Numa::iRefOscCalibConstant* GetRefOscCalibConstant() override { return &refOsc; }
    Numa::iRFPathRF1dBAttenCalibConstant* GetRFPathRF1dBAttenCalibConstant() override { return &rf1dB; }
    Numa::iRFPathRF20dBAttenCalibConstant* GetRFPathRF20dBAttenCalibConstant() override { return &rf20dB; }
    Numa::iRFPathRF10dBAttenCalibConstant* GetRFPathRF10dBAttenCalibConstant() override { return &rf10dB; }
    Numa::iIFChanRespCalibConstant* GetIFChanRespCalibConstant() override { return &ifChanResp; }
    Numa::iRFChanRespCalibConstant* GetRFChanRespCalibConstant() override { return &rfChanResp; }
    Numa::iLFPathGainCalibConstant* GetLFPathGainCalibConstant() override { return &lfPathGain; }
    Numa::iRFPathGainNormCalibConstant* GetRFPathGainNormCalibConstant() override { return &rfPathGainNorm; }
    Numa::iPRBSNormCalibConstant* GetPRBSNormCalibConstant() override { return &prbsNorm; }
    Numa::iHDRNormConstant* GetHDRNormConstant() override { return &hdrNorm; }
    Numa::iHighPhaseCalibConstant* GetHighPhaseCalibConstant() override { return &highPhase; }
    Numa::iTGFlatnessCalibConstant* GetTGFlatnessCalibConstant() override { return &tgFlatness; }
    Numa::iVcoCalibConstant* GetLo1VcoCalibConstant() override { return &lo1Vco; }
    Numa::iVcoCalibConstant* GetTgVcoCalibConstant() override { return &tgVco; }
    Numa::iVNAOnePortCalibConstant* GetVNAOnePortCalibConstant() override { return &vnaOnePort; }
    Numa::iLo1OutputPowerCalibConstant* GetLo1OutputPowerCalibConstant() override { return &lo1OutputPower; }
    Numa::iLo1MFCOutputPowerCalibConstant* GetLo1MFCOutputPowerCalibConstant() override
    {
        return &lo1MFCOutputPower;
    }
    Numa::iLo1VcoFreqOverrideCalibConstant* GetLo1VcoFreqOverrideCalibConstant() override
    {
        return &lo1VcoFreqOverride;
    }

    // Descriptions of the expected tables not in force, one a line; empty in simulation
    // or replay. Cut to size (terminator included); null or a size below 1: 302.
    KVX_API::Status GetCalibConstantFilesErrorString(char* text, std::int32_t size) override;
    // One entry per expected table (at most 19): the description into names[i] (200
    // characters) and the version text into texts[i] (100). A null pointer: 302, nothing written.
    KVX_API::Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) override;
    // Negated gain from the input connector to the ADC for the current tuning and gains, dB.
    double GetPathGainNormalization() override;
    KVX_API::Status GetTGFlatnessGain(double freq, double level, int* reg6, int* att, int* dac) override;
    void SetRFPathHeadroom(double dB) override;
    void SetLFPathHeadroom(double dB) override;
    double GetPathHeadroom(bool lfPath) override;

    KVX_API::cHW& GetHW() { return hw; }

    // The members themselves, for the family operations their interfaces lack.
    RFPathIFVGACalibConstant* GetRFPathIFVGA() { return &rfPathIFVGA; }
    RFPathIFAttenCalibConstant* GetRFPathIFAtten() { return &rfPathIFAtten; }
    RefOscCalibConstant* GetRefOsc() { return &refOsc; }
    RFPathRF1dBAttenCalibConstant* GetRFPathRF1dBAtten() { return &rf1dB; }
    RFPathRF20dBAttenCalibConstant* GetRFPathRF20dBAtten() { return &rf20dB; }
    RFPathRF10dBAttenCalibConstant* GetRFPathRF10dBAtten() { return &rf10dB; }
    IFChanRespCalibConstant* GetIFChanResp() { return &ifChanResp; }
    RFChanRespCalibConstant* GetRFChanResp() { return &rfChanResp; }
    LFPathGainCalibConstant* GetLFPathGain() { return &lfPathGain; }
    RFPathGainNormCalibConstant* GetRFPathGainNorm() { return &rfPathGainNorm; }
    PRBSNormCalibConstant* GetPRBSNorm() { return &prbsNorm; }
    HDRNormConstant* GetHDRNorm() { return &hdrNorm; }
    HighPhaseCalibConstant* GetHighPhase() { return &highPhase; }
    TGFlatnessCalibConstant* GetTGFlatness() { return &tgFlatness; }
    Lo1VcoCalibConstant* GetLo1Vco() { return &lo1Vco; }
    TgVcoCalibConstant* GetTgVco() { return &tgVco; }
    VNAOnePortCalibConstant* GetVNAOnePort() { return &vnaOnePort; }
    Lo1OutputPowerCalibConstant* GetLo1OutputPower() { return &lo1OutputPower; }
    Lo1MFCOutputPowerCalibConstant* GetLo1MFCOutputPower() { return &lo1MFCOutputPower; }
    Lo1VcoFreqOverrideCalibConstant* GetLo1VcoFreqOverride() { return &lo1VcoFreqOverride; }
    MfcAmplitudeCalibConstant* GetMfcAmplitude() { return &mfcAmplitude; }

private:
    // Every table of the reports, a position in the report order.
    enum class Table : std::uint8_t {
        Lo1OutputPower, Lo1MFCOutputPower, Lo1VcoFreqOverride, Lo1Vco, RefOsc, RF1dB, RF20dB, RF10dB,
        MfcAmplitude, IFVGA, IFAtten, IFChanResp, RFChanResp, LFPathGain, RFPathGainNorm, PRBSNorm,
        HighPhase, TGFlatness, TgVco, VNAOnePort
    };
    bool isExpected(Table t);
    // The table's constant object; null for the converter's amplitude tables.
    CalibConstantBase* constantOf(Table t);
    bool inForce(Table t);

    FamilyContext500& context;
    KVX_API::cHW& hw;
    RFPathIFVGACalibConstant rfPathIFVGA;
    RFPathIFAttenCalibConstant rfPathIFAtten;
    RefOscCalibConstant refOsc;
    RFPathRF1dBAttenCalibConstant rf1dB;
    RFPathRF20dBAttenCalibConstant rf20dB;
    RFPathRF10dBAttenCalibConstant rf10dB;
    IFChanRespCalibConstant ifChanResp;
    RFChanRespCalibConstant rfChanResp;
    LFPathGainCalibConstant lfPathGain;
    RFPathGainNormCalibConstant rfPathGainNorm;
    PRBSNormCalibConstant prbsNorm;
    HDRNormConstant hdrNorm;
    HighPhaseCalibConstant highPhase;
    TGFlatnessCalibConstant tgFlatness;
    Lo1VcoCalibConstant lo1Vco;
    TgVcoCalibConstant tgVco;
    VNAOnePortCalibConstant vnaOnePort;
    Lo1OutputPowerCalibConstant lo1OutputPower;
    Lo1MFCOutputPowerCalibConstant lo1MFCOutputPower;
    Lo1VcoFreqOverrideCalibConstant lo1VcoFreqOverride;
    MfcAmplitudeCalibConstant mfcAmplitude;
    double rfHeadroom = kDefaultRFHeadroom;
    double lfHeadroom = kDefaultLFHeadroom;
};

}  // namespace KVX500_API
