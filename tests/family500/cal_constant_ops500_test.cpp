// The VCO tuning-table derivations against the recording fakes: what a missing synthesizer
// leaves untouched, and the order in which the tracking-generator sweep switches the
// generator and which LO1-only steps it leaves out.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/null_usb.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;

// The normalisation sources a calibration selects, recorded.
class SourceRecordingCal : public cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    KVX_API::Status SelectNormalizationSource(int mode) override
    {
        sources.push_back(mode);
        return cCalibration500::SelectNormalizationSource(mode);
    }
    std::vector<int> sources;
};

class CalConstantOpsFakes500 : public CalConst500 {
protected:
    void SetUp() override
    {
        CalConst500::SetUp();
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        cal = std::make_unique<SourceRecordingCal>(context, dm, rf, hw, usb, iq);
        rf.recorder().clear();
        hw.recorder().clear();
        dm.recorder().clear();
    }
    void TearDown() override
    {
        cal.reset();
        CalConst500::TearDown();
    }

    kvx::fakes::NullUSB500 usb;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<SourceRecordingCal> cal;
};

TEST_F(CalConstantOpsFakes500, MissingSynthesizerChangesNothing)
{
    kvx::fakes::FakeLO lo1(rf.recorder(), "lo1");
    const struct {
        const char* name;
        KVX_API::iLO* lo1;
        std::int32_t loType;
        std::function<KVX_API::Status(cCalibration500&)> derive;
    } cases[] = {
        {"no LO1", nullptr, 0, [](cCalibration500& c) { return c.CAL_LO1VCO_DeriveTuningTable(); }},
        {"LO1 with a clock but no PLL", &lo1, 1, [](cCalibration500& c) { return c.CAL_LO1VCO_DeriveTuningTable(); }},
        {"no TG LO", &lo1, 1, [](cCalibration500& c) { return c.CAL_TGVCO_DeriveTuningTable(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf.recorder().clear();
        hw.recorder().clear();
        dm.recorder().clear();
        rf.recorder().answer<KVX_API::iLO*>("GetLO1", c.lo1);
        hw.capabilities.LOType = c.loType;
        EXPECT_EQ(c.derive(*cal), errorFailed);
        for (const char* call : {"SetTgEnable", "SetCenterFreq"})
            EXPECT_EQ(hw.recorder().count(call), 0u) << call;
        EXPECT_EQ(dm.recorder().count("SetTgEnable"), 0u);
        EXPECT_EQ(rf.recorder().count("SetLO1ClockBypass"), 0u);
        EXPECT_EQ(rf.recorder().count("lo1.SetLOFreq"), 0u);
    }
}

TEST_F(CalConstantOpsFakes500, TgSweepSwitchesTheGeneratorOnFirstAndOffAfter)
{
    kvx::fakes::FakeLO tg(rf.recorder(), "tg");
    rf.recorder().answer<KVX_API::iLO*>("GetTGLO", &tg);
    hw.recorder().answer<bool>("GetTgEnable", false);
    hw.recorder().output<bool>("CheckTgLockStatus", 0, true);
    hw.recorder().answer<KVX_API::Status>("CheckTgLockStatus", noError);
    ASSERT_EQ(cal->CAL_TGVCO_DeriveTuningTable(), noError);

    std::vector<std::string> order;
    for (const auto& call : hw.recorder().calls())
        if (call.name == "SetTgEnable" || call.name == "CheckTgLockStatus")
            order.push_back(call.name + (call.name == "SetTgEnable" ? call.args.at(0) : ""));
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "SetTgEnable" + kvx::fakes::formatArg(true));
    EXPECT_EQ(order.back(), "SetTgEnable" + kvx::fakes::formatArg(false));
    EXPECT_EQ(std::count(order.begin(), order.end(), "CheckTgLockStatus"), 3 * 3801 - 1);
    for (const char* call : {"GetPLL", "SetLO1ClockBypass", "SetDisableRefToLO1"})
        EXPECT_EQ(rf.recorder().count(call), 0u) << call;
    EXPECT_EQ(hw.recorder().count("SetCenterFreq"), 0u) << "the TG sweep does not retune";
    EXPECT_EQ(cal->Constants().GetTgVco()->GetCount(), 3801);
}

TEST_F(CalConstantOpsFakes500, FailedPhaseMeasurementKeepsTheTableAndRestoresTheSource)
{
    const struct {
        const char* name;
        std::function<KVX_API::Status()> calibrate;
        int source;
        std::function<bool()> inForce;
    } cases[] = {
        {"PRBS", [&] { return cal->CalPRBSNorm500_Calibrate(); }, 3,
         [&] { return cal->Constants().GetPRBSNorm()->OkToUse(); }},
        {"high-band phase", [&] { return cal->CalHighPhase_Calibrate(); }, 4,
         [&] { return cal->Constants().GetHighPhase()->OkToUse(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cal->sources.clear();
        const bool before = c.inForce();
        dm.recorder().answerOnce<KVX_API::Status>("GetADCSampleRate", errorFailed);
        EXPECT_EQ(c.calibrate(), errorFailed) << "the measurement's failure is the answer";
        EXPECT_EQ(cal->sources, (std::vector<int> {c.source, 0}));
        EXPECT_EQ(c.inForce(), before);
    }
}

}  // namespace
}  // namespace kvx::family500test
