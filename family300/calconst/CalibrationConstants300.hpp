#pragma once
// The eight calibration constants of a 300-family instrument behind the family-neutral
// container interface: loaded after connect, reported when missing, and combined into
// the path gain normalisation that scales IQ data for the current tuning and gains.
#include <cstdint>

#include "common/calibration_base_constants.hpp"
#include "family300/FamilyContext300.hpp"
#include "family300/calconst/IFChanRespCalibConstant.hpp"
#include "family300/calconst/LFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathGainNormCalibConstant.hpp"
#include "family300/calconst/RFPathIFVGACalibConstant.hpp"
#include "family300/calconst/RFPathRFAttenCalibConstant.hpp"
#include "family300/calconst/RefOscCalibConstant.hpp"

namespace KVX300_API {

class CalibrationConstants300 : public KVX_API::CalibrationBaseConstants {
public:
    // Entries GetCalibConstantFileInfo writes, and the capacity of each text it writes.
    static constexpr std::int32_t kFileInfoEntries = 7;
    static constexpr std::int32_t kNameCapacity = 200;
    static constexpr std::int32_t kVersionCapacity = 100;
    // Capacity that holds the whole status report with its terminator.
    static constexpr std::int32_t kErrorTextCapacity = 321;

    // The constants work on the context's hardware object.
    CalibrationConstants300(FamilyContext300& context, KVX_API::DataManagerBase& dataManager,
                            KVX_API::cUSBControlBase* usb);
    ~CalibrationConstants300() override;

    Numa::iRFPathGainCalibConstant* GetRFPathGainCalibConstant() override { return &rfPathGain; }
    Numa::iRFPathIFVGACalibConstant* GetRFPathIFVGACalibConstant() override { return &rfPathIFVGA; }
    Numa::iRefOscCalibConstant* GetRefOscCalibConstant() override { return &refOsc; }
    Numa::iRFPathRFAttenCalibConstant* GetRFPathRFAttenCalibConstant() override { return &rfPathRFAtten; }
    Numa::iIFChanRespCalibConstant* GetIFChanRespCalibConstant() override { return &ifChanResp; }
    Numa::iLFPathGainCalibConstant* GetLFPathGainCalibConstant() override { return &lfPathGain; }
    Numa::iRFPathGainNormCalibConstant* GetRFPathGainNormCalibConstant() override { return &rfPathGainNorm; }
    Numa::iIFChanRespNormCalibConstant* GetIFChanRespNormCalibConstant() override { return &ifChanRespNorm; }
    // Descriptions of the constants not in use, one a line; in simulation or replay empty.
    // The text is cut to the capacity (terminator included); null or a capacity below 1: 302.
    KVX_API::Status GetCalibConstantFilesErrorString(char* text, std::int32_t capacity) override;
    // Seven entries: the description into names[i] (200 characters with the terminator)
    // and the version text into texts[i] (100).
    KVX_API::Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) override;
    // Negated gain from the input connector to the ADC for the current tuning and gains, dB.
    double GetPathGainNormalization() override;

    // Resets every constant, then reads blocks 1 to 6 and 8 (block 7 only on request);
    // a missing block leaves its constant at nominal contents. With importDebugFileWhenMissing
    // a missing block is taken from its debug file and written back into the block.
    KVX_API::Status LoadAll(bool importDebugFileWhenMissing);

    // Makes the status report list the RF path gain constants although they are loaded.
    void MarkRFPathGainReportedInvalid() { rfPathGainReportedInvalid = 1; }
    bool IsRFPathGainReportedInvalid() const { return rfPathGainReportedInvalid != 0; }

    // The constants themselves, for the operations their interfaces lack.
    RFPathGainCalibConstant& RFPathGain() { return rfPathGain; }
    RFPathIFVGACalibConstant& RFPathIFVGA() { return rfPathIFVGA; }
    RefOscCalibConstant& RefOsc() { return refOsc; }
    RFPathRFAttenCalibConstant& RFPathRFAtten() { return rfPathRFAtten; }
    IFChanRespCalibConstant& IFChanResp() { return ifChanResp; }
    LFPathGainCalibConstant& LFPathGain() { return lfPathGain; }
    RFPathGainNormCalibConstant& RFPathGainNorm() { return rfPathGainNorm; }
    IFChanRespNormCalibConstant& IFChanRespNorm() { return ifChanRespNorm; }
    const IFChanRespNormCalibInfo& IFChanRespNormInfo() const { return ifChanRespNorm.CalibInfo(); }

private:
    cHW300* hw;
    RFPathGainCalibConstant rfPathGain;
    RFPathIFVGACalibConstant rfPathIFVGA;
    RefOscCalibConstant refOsc;
    RFPathRFAttenCalibConstant rfPathRFAtten;
    IFChanRespCalibConstant ifChanResp;
    LFPathGainCalibConstant lfPathGain;
    RFPathGainNormCalibConstant rfPathGainNorm;
    IFChanRespNormCalibConstant ifChanRespNorm;
    std::uint8_t rfPathGainReportedInvalid = 0;
};

}  // namespace KVX300_API
