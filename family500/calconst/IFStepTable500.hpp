#pragma once
// The 32-step table the IF attenuator and IF VGA constants share: the nominal setting of
// each step, the level the alignment measured with the internal 112 MHz source at it, and
// from these the gain of each step relative to the reference step. IFStepCalibConstant
// is what the two constants do alike around it.
#include <cstddef>
#include <cstdint>

#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/RFPathPayload500.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// The measurement set-up of an IF step alignment.
struct IFStepCalibInfo {
    double span;  // Hz
    std::int32_t samples;
    std::int32_t averages;
    double rfAttn;   // dB
    double ifvga;    // dB, held while the attenuator is swept (the first VGA step for the VGA)
    double ifAtten;  // dB, held while the VGA is swept (the first attenuator step for the attenuator)
    double expectedLevel[32];  // level expected at each step, set by ApplyAlignment
    double stepSetting[32];    // the settings, dB
};

class IFStepTable {
public:
    static constexpr int kSteps = 32;

    // firstSetting: the setting of step 0; reference: the step the relative gains count
    // from; levelSign: +1 when the expected level rises with the setting (attenuator
    // steps hold back the source), -1 when it falls; gainSign: +1 when a higher setting
    // gives more gain (the VGA), -1 when less (the attenuator).
    IFStepTable(double firstSetting, double reference, double levelSign, double gainSign);

    // The largest step i in 1..31 whose setting is at or below x; 0 below step 1.
    std::size_t FindSettingIndex(double x) const;
    // Relative gains from the levels.
    void UpdateRelativeGain();
    // Relative gain at x on the line through the steps around it (extended at the ends).
    double RelativeGain(double x) const;
    // Relative gain of the step holding x, without interpolation.
    double StepRelativeGain(double x) const;
    // The nominal relative gain: the setting's distance from the reference, in the
    // direction the measured levels take.
    double NominalGain(double x) const { return gainSign_ * (x - reference_); }

    // New levels (exactly 32), with the settings of the set-up; 302 otherwise.
    KVX_API::Status SetLevels(std::int32_t count, const float* levels);
    KVX_API::Status CopyLevels(std::int32_t* count, float** levels) const;
    // Expected levels of a new alignment from the source's alignment value.
    void PrepareAlignment(float alignmentValue);

    KVX_API::Status Encode(std::int32_t version, std::uint8_t** data, std::int32_t* size) const;
    // Version 0 with 32 steps only; a refused payload leaves the table as it was.
    KVX_API::Status Decode(const PayloadReader& rd);

    const IFStepCalibInfo& Info() const { return info_; }
    // The VGA and attenuator settings of the set-up (dB).
    void SetHeldSettings(double ifvga, double ifAtten)
    {
        info_.ifvga = ifvga;
        info_.ifAtten = ifAtten;
    }
    const Numa::VecReal32& Settings() const { return settings_; }
    const Numa::VecReal32& Levels() const { return levels_; }

private:
    Numa::VecReal32 settings_;
    Numa::VecReal32 levels_;
    Numa::VecReal32 relativeGain_;
    IFStepCalibInfo info_ {};
    double reference_;
    double levelSign_;
    double gainSign_;
};

// An IF step constant behind the interface Iface: the table, its alignment, its payload
// (version 0) and the answers both constants give alike.
template <typename Iface> class IFStepCalibConstant : public CalibConstantBase, public Iface {
public:
    // The nominal gain while not in force.
    double GetRelativeGain(double setting) override
    {
        return IsValid() ? table.RelativeGain(setting) : table.NominalGain(setting);
    }
    // All four switches off, whatever the step.
    KVX_API::Status GetPathSettings(std::int32_t, bool* mfc10dB, bool* atten20dB, bool* preamp, bool* meAmp) override
    {
        if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
            return errorParameter;
        *mfc10dB = *atten20dB = *preamp = *meAmp = false;
        return noError;
    }

    void GetCalibInfo(IFStepCalibInfo* out) const
    {
        if (out != nullptr)
            *out = table.Info();
    }
    // Prepares a new alignment: out of force, expected levels from the 112 MHz alignment
    // value, until the measured levels come.
    KVX_API::Status ApplyAlignment()
    {
        SetEnabled(false);
        CaptureStartTemperature();
        float a = 0.0f;
        GetAlignmentValue(112e6, &a);
        table.PrepareAlignment(a);
        return noError;
    }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
    {
        return EnableOnSuccess(*this, table.Encode(expectedVersion, data, size));
    }
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override
    {
        return DecodeRFPathPayload(*this, loadedVersion, data, size,
                                   [this](const PayloadReader& rd, std::int32_t version) {
                                       return version != expectedVersion ? errorInvalidCalibConstantFileFormat
                                                                         : table.Decode(rd);
                                   });
    }

protected:
    // firstSetting, reference, levelSign, gainSign: as IFStepTable's; ifvga and ifAtten:
    // the settings held while the other one is swept.
    IFStepCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw, const char* what,
                        const char* debugPath, double firstSetting, double reference, double levelSign,
                        double gainSign, double ifvga, double ifAtten)
        : CalibConstantBase(dataManager, hw), table(firstSetting, reference, levelSign, gainSign)
    {
        expectedVersion = 0;
        description = what;
        SetDebugPath(debugPath);
        table.SetHeldSettings(ifvga, ifAtten);
    }

    // The 32 measured levels put the table in force; 302 for another count or no array,
    // nothing changed.
    KVX_API::Status StoreLevels(std::int32_t count, const float* levels)
    {
        if (count != IFStepTable::kSteps || levels == nullptr)
            return errorParameter;
        RefreshHeader();
        return EnableOnSuccess(*this, table.SetLevels(count, levels));
    }

    IFStepTable table;
};

}  // namespace KVX500_API
