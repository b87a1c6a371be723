// The 500/600 source headrooms and gain-stage normalisations on the emulated instrument
// with its front-end model, connected through the C exports: the measured headrooms are
// the model's source levels, the IF steps its gain table, and an overrange at one setting
// fails the sweep without stopping it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "numa/FFT.hpp"
#include "platform/settings.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
using Model = kvx::emu::SignalModel500;

class CalMeasure500OnInstrument : public Emulated500 {
protected:
    CalMeasure500OnInstrument() { signalModel_ = true; }
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        Emulated500::SetUp();
        // Frames at a fraction of the instrument's rate that a checking build can generate:
        // each record then costs about its own length instead of the frames the host keeps
        // in flight (the calibration wait goes on while frames keep coming).
        emu().setRealTimePacing(true, 0.005);
        connect();
    }
    cCalibration500& cal() { return dynamic_cast<cCalibration500&>(*dataManager().GetCalibration()); }
    KVX500_API::CalibrationConstants500& constants() { return cal().Constants(); }

    // The headroom of one source as its own measurement leaves the model: full scale less
    // the source's level at the ADC for 0 dB RF attenuation.
    double modelHeadroom(int source, double freq)
    {
        dataManager().SetCalibrationInProgress(true);
        (void)cal().SelectNormalizationSource(source);
        double measured = 0.0;
        EXPECT_EQ(cal().MeasureCWHeadroom(freq, 40e6, 8000, 1, 20.0, &measured), noError);
        const double h = 10.0 - (frontEnd().sourceAdcDbm() + frontEnd().state().rfAttenDb);
        EXPECT_NEAR(measured, h, 0.2) << freq;
        (void)cal().SelectNormalizationSource(0);
        dataManager().SetCalibrationInProgress(false);
        return h;
    }
    static std::vector<float> levels(KVX_API::Status st, std::int32_t n, float* p)
    {
        EXPECT_EQ(st, noError);
        std::vector<float> v(p, p + (p != nullptr ? n : 0));
        delete[] p;
        return v;
    }
};

TEST_F(CalMeasure500OnInstrument, HeadroomsAreTheModelsSourceLevels)
{
    const double rf = modelHeadroom(2, 112e6);
    const double lf = modelHeadroom(1, 10e6);
    EXPECT_EQ(cal().MeasureADCHeadroom(), noError);
    EXPECT_NEAR(constants().GetPathHeadroom(false), rf, 0.2);
    EXPECT_NEAR(constants().GetPathHeadroom(true), lf, 0.2);
    EXPECT_EQ(frontEnd().state().source, Model::Source::None) << "the normal signal path again";
}

TEST_F(CalMeasure500OnInstrument, NormalisationsHandTheModelsStepGainsToTheConstants)
{
    ASSERT_EQ(cal().MeasureADCHeadroom(), noError);
    EXPECT_EQ(cal().CalRFSPIFVgaNorm_Normalize(), noError);
    EXPECT_EQ(cal().CalRFSPIFAttenNorm_Normalize(), noError);
    EXPECT_EQ(cal().CalRFSPGainNorm500_Normalize(), noError);

    const Model::Gains g = frontEnd().gains();
    std::int32_t n = 0;
    float* p = nullptr;
    const KVX_API::Status vgaSt = constants().GetRFPathIFVGA()->GetNormData(&n, &p);
    const std::vector<float> vga = levels(vgaSt, n, p);
    ASSERT_EQ(vga.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        const double expected = Model::ifVgaGainDb(g, i - 11.0) - Model::ifVgaGainDb(g, 12.0);
        EXPECT_NEAR(vga[i] - vga[23], expected, 0.1) << "VGA setting " << i - 11;
    }
    p = nullptr;
    const KVX_API::Status attenSt = constants().GetRFPathIFAtten()->GetNormData(&n, &p);
    const std::vector<float> atten = levels(attenSt, n, p);
    ASSERT_EQ(atten.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        const double expected = Model::ifAttenGainDb(g, i) - Model::ifAttenGainDb(g, 17.0);
        EXPECT_NEAR(atten[i] - atten[17], expected, 0.1) << "IF attenuator setting " << i;
    }
    EXPECT_TRUE(constants().GetRFPathIFVGA()->IsEnabled());
    EXPECT_TRUE(constants().GetRFPathIFAtten()->IsEnabled());
}

TEST_F(CalMeasure500OnInstrument, AnOverrangeAtOneVGASettingFailsTheSweepWithoutStoppingIt)
{
    ASSERT_EQ(cal().MeasureADCHeadroom(), noError);
    frontEnd().setStepFault(Model::Stage::IFVGA, 5.0, 40.0);
    // The engineering report shows what the step measured at every setting.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_DEBUG_FILES);
    EXPECT_EQ(cal().CalRFSPIFVgaNorm_Normalize(), errorADCOverrange);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    EXPECT_FALSE(constants().GetRFPathIFVGA()->IsEnabled()) << "nothing handed over";

    std::ifstream in(kvx::platform::nightjarDir() / "nj_ifVgaNorm.txt");
    std::vector<double> raw;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("Raw power reading:");
        if (at != std::string::npos)
            raw.push_back(std::stod(line.substr(at + 18)));
    }
    ASSERT_EQ(raw.size(), 32u);
    const Model::Gains g = frontEnd().gains();
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i - 11);
        if (i == 16) {
            EXPECT_DOUBLE_EQ(raw[16], -1006.0);
        } else {
            EXPECT_NEAR(raw[i] - raw[23], Model::ifVgaGainDb(g, i - 11.0) - Model::ifVgaGainDb(g, 12.0), 0.1);
        }
    }
}

}  // namespace
}  // namespace kvx::family500test
