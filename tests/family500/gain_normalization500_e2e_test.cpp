// The alignment's headroom and gain-stage normalisations on the emulated 500/600
// instrument with its front-end model, connected through the exports: the headrooms come
// out of the internal sources' levels, the IF VGA and IF attenuator steps out of the
// model's gain table, and a step that overranges fails the sweep without handing anything
// to the constants.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "family500/hw/board500.hpp"
#include "numa/FFT.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
using Model = kvx::emu::SignalModel500;

constexpr int kSteps = 32;
constexpr double kFullScaleDbm = 10.0;
constexpr double kVgaFirst = -11.0;  // settings -11 .. 20 dB
constexpr double kHeadroomVga = 12.0, kHeadroomIFAtten = 17.0;

std::vector<float> normData(auto& constant)
{
    std::int32_t n = 0;
    float* levels = nullptr;
    EXPECT_EQ(constant.GetNormData(&n, &levels), 0);
    const std::unique_ptr<float[]> own(levels);
    return std::vector<float>(levels, levels + n);
}

class GainNormalization500 : public Emulated500 {
protected:
    GainNormalization500() { signalModel_ = true; }
    void SetUp() override
    {
        Emulated500::SetUp();
        // Transforms of each length are planned once, quickly.
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        connect();
    }
    cCalibration500& cal() { return dynamic_cast<cCalibration500&>(*dataManager().GetCalibration()); }
};

TEST_F(GainNormalization500, HeadroomsAndIFStepsComeFromTheFrontEnd)
{
    const Model::Gains g = frontEnd().gains();
    const Model::Sources src = frontEnd().sources();
    ASSERT_EQ(cal().MeasureADCHeadroom(), 0);
    // Distance of each source's level from full scale with the RF attenuators at 0 dB.
    const double rfSource = src.cw112MHzDbm + g.rfPath + Model::ifAttenGainDb(g, kHeadroomIFAtten) +
        Model::ifVgaGainDb(g, kHeadroomVga);
    const double lfSource = src.cw10MHzDbm + g.lfPath;
    EXPECT_NEAR(cal().Constants().GetPathHeadroom(false), kFullScaleDbm - rfSource, 0.2);
    EXPECT_NEAR(cal().Constants().GetPathHeadroom(true), kFullScaleDbm - lfSource, 0.2);

    EXPECT_EQ(cal().CalRFSPIFVgaNorm_Normalize(), 0);
    EXPECT_EQ(cal().CalRFSPIFAttenNorm_Normalize(), 0);
    EXPECT_EQ(cal().CalRFSPGainNorm500_Normalize(), 0);

    struct Sweep {
        const char* name;
        std::vector<float> values;
        double (*gain)(const Model::Gains&, double);
        double first;
    } const sweeps[] = {
        {"IF VGA", normData(*cal().Constants().GetRFPathIFVGA()), &Model::ifVgaGainDb, kVgaFirst},
        {"IF attenuator", normData(*cal().Constants().GetRFPathIFAtten()), &Model::ifAttenGainDb, 0.0},
    };
    for (const Sweep& s : sweeps) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.values.size(), static_cast<std::size_t>(kSteps));
        for (int i = 1; i < kSteps; ++i) {
            const double setting = s.first + i;
            EXPECT_NEAR(s.values[i] - s.values[i - 1], s.gain(g, setting) - s.gain(g, setting - 1.0), 0.1)
                << "step " << setting;
        }
    }
}

TEST_F(GainNormalization500, OverrangeAtOneVgaSettingFailsTheSweepAndHandsNothingOver)
{
    ASSERT_EQ(cal().MeasureADCHeadroom(), 0);
    auto& vga = *cal().Constants().GetRFPathIFVGA();
    const std::vector<float> before = normData(vga);

    constexpr double kFaultySetting = 5.0;
    frontEnd().setStepFault(Model::Stage::IFVGA, kFaultySetting, 30.0);
    const std::uint16_t vgaSelect = 1u << KVX500_API::board::kIFGainChipSelectBit;
    const std::size_t wordsBefore = emu().spiWords()[vgaSelect].size();

    EXPECT_EQ(cal().CalRFSPIFVgaNorm_Normalize(), 9000);
    EXPECT_EQ(normData(vga), before) << "nothing handed over";
    EXPECT_FALSE(vga.IsEnabled());
    // Every setting went to the VGA, the faulty one included.
    std::set<double> settings;
    const std::vector<std::uint32_t> words = emu().spiWords()[vgaSelect];
    for (std::size_t k = wordsBefore; k < words.size(); ++k)
        settings.insert((40.0 - static_cast<double>(words[k] & 0xFF)) / 2.0);
    for (int i = 0; i < kSteps; ++i)
        EXPECT_EQ(settings.count(kVgaFirst + i), 1u) << kVgaFirst + i;
}

}  // namespace
}  // namespace kvx::family500test
