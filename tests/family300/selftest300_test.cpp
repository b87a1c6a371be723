// The 300 family's self tests on the emulated instrument with its front-end model: the
// level tests of the signal path pass on a healthy front end and fail with their stage
// faulted, through the C interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using Stage = kvx::emu::SignalModel300::Stage;

class SelfTest300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        ASSERT_EQ(::getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.serial = "B0C4600";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        kvx::emu::EmulatedInstrument& emu = emu_->instrument();
        emu.setReg(1, 7);  // board revision
        emu.setReg(22, 0x7);  // LO1, LO2 and reference clock locked
        model_ = std::make_shared<kvx::emu::SignalModel300>();
        // The preamplifier test asks for 15 dB, above the gain model's nominal 14.6 dB:
        // this unit's preamplifier has 17 dB.
        kvx::emu::SignalModel300::Gains gains;
        gains.preamp = 17.0;
        model_->setGains(gains);
        model_->setNormSourceLevel(-75.0);
        model_->setNoise(-50.0, 46);
        emu.setSignalModel300(model_);
        // A slow sample clock keeps few frames in flight when a reading stops.
        emu.setRealTimePacing(true, 0.05);
        KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        emu_.reset();
        ASSERT_EQ(::chdir(cwd_), 0);
    }
    // Runs a test; its status, the return code and its report text.
    std::string run(uint32_t id, int32_t* status, ReturnStatus* rc)
    {
        *rc = EST_RunTest(id, status);
        char text[EST_STATUS_TEXT_CAPACITY] = {};
        int32_t st = -1;
        EXPECT_EQ(EST_QueryStatus(id, &st, text), noError);
        EXPECT_EQ(st, *status);
        return text;
    }

    kvx::test::ScopedRoot root_;
    char cwd_[4096] = {};
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock clockGuard_ {clock_};
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModel300> model_;
};

// The difference in dB that a level test's report text gives.
double differenceOf(const std::string& text)
{
    const std::size_t at = text.find(") = ");
    double d = -1e9;
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + 4, "%lf", &d);
    return d;
}

TEST_F(SelfTest300, LevelTestsPassOnAHealthyFrontEndAndFailWithTheirStageFaulted)
{
    struct Row {
        uint32_t id;
        const char* text;  // start of the report text
        double minDb, maxDb;  // the healthy difference
        std::function<void(kvx::emu::SignalModel300&)> fault;
    };
    const Row rows[] = {
        {13, "Power(Noise on) - Power(Noise off) = ", 25.0, 35.0,
         [](auto& m) { m.setFault(Stage::NormSource, -40.0); }},
        {14, "Power(Preamp on) - Power(Preamp off) = ", 16.5, 17.2, [](auto& m) { m.setFault(Stage::Preamp, -30.0); }},
        {15, "Power(0.00) - Power(10.00) = ", 9.7, 10.2, [](auto& m) { m.setStuck(Stage::RFAtten); }},
        {17, "Power(ME Amp on) - Power(ME Amp off) = ", 12.0, 12.6, [](auto& m) { m.setFault(Stage::MEAmp, -30.0); }},
        {19, "Power(-11.50) - Power(20.00) = ", 20.0, 32.0, [](auto& m) { m.setStuck(Stage::IFVGA); }},
        {20, "Power(-25.00) - Power(34.00) = ", 20.0, 60.0, [](auto& m) { m.setStuck(Stage::LFVGA); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        int32_t st = -1;
        ReturnStatus rc = noError;
        std::string text = run(r.id, &st, &rc);
        EXPECT_EQ(rc, noError) << text;
        EXPECT_EQ(st, 0) << text;
        EXPECT_EQ(text.rfind(r.text, 0), 0u) << text;
        const double d = differenceOf(text);
        EXPECT_GE(d, r.minDb) << text;
        EXPECT_LE(d, r.maxDb) << text;
        EXPECT_FALSE(model_->state().normSource) << "the noise source is off again";

        r.fault(*model_);
        text = run(r.id, &st, &rc);
        EXPECT_EQ(rc, errorFailed) << text;
        EXPECT_EQ(st, 1) << text;
        EXPECT_LT(differenceOf(text), r.minDb) << text;
        model_->clearFaults();
    }
}

}  // namespace
