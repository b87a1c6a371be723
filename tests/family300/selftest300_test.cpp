// The 300 family's self tests on the emulated instrument with its front-end model: the
// level tests of the signal path pass on a healthy front end and fail with their stage
// faulted, through the C interface; the calibration self tests against the emulated
// flash, cal-config store and core.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "family300/calconst/CalibrationConstants300.hpp"
#include "family300/alignment/CalibrationSelfTest300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cHW300.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

namespace fs = std::filesystem;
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
        emu.setReg(2, 0x0100);  // FPGA firmware 1.0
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
        // A slow sample clock keeps few frames in flight when a reading stops: an unpaced
        // instrument fills every transfer the host queued at once, and after a retune a slow
        // host would first wade through a second's worth of frames of the old tuning, past
        // the measurements' one-second wait for their record.
        emu.setRealTimePacing(true, 0.01);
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

// ---- calibration self tests -------------------------------------------------------------------

class CalibrationSelfTest300 : public SelfTest300 {
protected:
    KVX300_API::cCalibration300& cal()
    {
        KVX300_API::cCalibration300* c = KVX300_API::cCalibration300::Current();
        EXPECT_NE(c, nullptr);
        return *c;
    }
    KVX_API::Status run(std::int32_t test) { return cal().RunCalibrationSelfTest300(test, 0, 0.0, 0.0); }
    std::size_t requestsFor(std::uint16_t command, std::uint16_t block) const
    {
        std::size_t n = 0;
        for (const kvx::emu::Request& r : emu_->instrument().requests())
            n += r.command == command && !r.payload.empty() && r.payload[0] == block ? 1 : 0;
        return n;
    }
    std::string engineeringFile(const char* name) const
    {
        std::ifstream f(kvx::platform::engineeringDir() / name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string productItem(std::uint32_t i)
    {
        char text[256] = {};
        EXPECT_EQ(KVX_API::cDataManager::Instance()->GetFlashProductInfoItem(i, text, sizeof text), noError);
        return text;
    }
};

TEST_F(CalibrationSelfTest300, NumbersOutsideOneToEighteenReturnZeroAndTouchNothing)
{
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    const std::size_t exchanges = emu.exchangeCount();
    const auto blocks = emu.block(0).pages;
    for (const std::int32_t test : {0, 19, -1, 1000})
        EXPECT_EQ(run(test), noError) << test;
    EXPECT_EQ(emu.exchangeCount(), exchanges);
    EXPECT_EQ(emu.block(0).pages, blocks);
    EXPECT_TRUE(fs::is_empty(kvx::platform::engineeringDir()));
}

TEST_F(CalibrationSelfTest300, EraseAttemptsEveryBlockAndAnswersTheFirstFailure)
{
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    emu.setBlock(3, std::vector<std::uint8_t>(300, 0x42));
    EXPECT_EQ(run(1), noError);
    for (std::uint16_t b = 0; b < 20; ++b) {
        EXPECT_EQ(requestsFor(20, b), 1u) << b;
        EXPECT_EQ(emu.block(b).length, 0xFFFFFFFFu) << b;
    }
    // The store refuses erases of block 5 and later ones: all are still tried.
    emu.setCommandErrorFor(20, 5, 3);
    EXPECT_EQ(run(1), errorCalConfigErase);
    for (std::uint16_t b = 0; b < 20; ++b)
        EXPECT_EQ(requestsFor(20, b), 2u) << b;
}

TEST_F(CalibrationSelfTest300, ProductInformationMakesThreeRoundTripsAndAMismatchFails)
{
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    const std::size_t writesBefore = requestsFor(16, 0);
    EXPECT_EQ(run(2), noError);
    // Two whole records and four single items, each a block write.
    EXPECT_EQ(requestsFor(16, 0) - writesBefore, 6u);
    const char* expected[] = {"Corvane KVX306 Test Module", "B12345678901234567890", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                              "1234-5678-9012"};
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(productItem(i), expected[i]) << i;

    // A store that keeps the first record: the second reads back differently.
    emu.setBlockWriteProtect(true);
    EXPECT_EQ(run(2), errorFailed);
    emu.setBlockWriteProtect(false);
    EXPECT_EQ(productItem(0), expected[0]);
}

TEST_F(CalibrationSelfTest300, RefLevelPlanTableListsEveryLevelAtFiveFrequencies)
{
    EXPECT_EQ(run(18), noError);
    const std::string text = engineeringFile("qm_refLevelHwSettings.txt");
    auto* hw = dynamic_cast<KVX300_API::cHW300*>(KVX_API::cDataManager::Instance()->GetHW());
    ASSERT_NE(hw, nullptr);
    // The table, line by line, as the plan gives each level.
    std::string expected;
    char line[200];
    for (const double cf : {1e9, 2e9, 3e9, 6e9, 20e6}) {
        std::snprintf(line, sizeof line, "CF =  %le\n", cf);
        expected += line;
        for (int rl = -40; rl <= 30; ++rl) {
            KVX300_API::RefLevelSettings300 s;
            ASSERT_EQ(hw->GetRefLevelSettings(rl, cf, &s), noError);
            if (cf >= 22e6)
                std::snprintf(line, sizeof line, "%d %d %d %d %.0f %.0f\n", rl, s.InputAttenEnable, s.PreampEnable,
                              s.MEAmpEnable, s.RFAttenSetting, s.IFVGASetting);
            else
                std::snprintf(line, sizeof line, "%d %.0f\n", rl, s.LFVGASetting);
            expected += line;
        }
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.substr(0, 19), "CF =  1.000000e+09\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 * 72);
}

// The bytes a cal-config block holds (empty without a header).
std::vector<std::uint8_t> blockBytes(const kvx::emu::EmulatedInstrument& emu, std::uint16_t id)
{
    const kvx::emu::EmulatedInstrument::Block b = emu.block(id);
    if (b.length == 0xFFFFFFFFu)
        return {};
    std::vector<std::uint8_t> out;
    for (std::uint32_t page = 0; out.size() < b.length; ++page) {
        const auto it = b.pages.find(static_cast<std::uint16_t>(page));
        if (it == b.pages.end())
            return {};
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    out.resize(b.length);
    return out;
}

std::vector<std::uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(CalibrationSelfTest300, StoreThenReloadLeavesEveryBlockReadableWithTheSameContents)
{
    using namespace kvx::family300test;
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    KVX_API::cDataManager* core = KVX_API::cDataManager::Instance();
    auto& hw = dynamic_cast<KVX300_API::cHW300&>(*core->GetHW());
    auto& k = dynamic_cast<KVX300_API::CalibrationConstants300&>(*cal().GetCalibrationConstants());
    KVX300_API::CalibConstantBase* held[] = {&k.RefOsc(),         &k.LFPathGain(),    &k.RFPathIFVGA(),
                                             &k.RFPathRFAtten(),  &k.RFPathGain(),    &k.IFChanResp(),
                                             &k.RFPathGainNorm(), &k.IFChanRespNorm()};
    // A calibrated instrument: every constant loaded from its block; then the blocks erased.
    const std::vector<std::uint8_t> seeded[] = {
        Payload {}.i32(1).i32(577).f64(31.5).b,
        block2().b,
        block3().b,
        block4().b,
        block5(1, rfRows(hw), {10e6, 3e9, 7e9}, hw.GetGainModel()).b,
        ifResp(2, 5).b,
        block7(hw, {100e6, 1e9}, 3).b,
        ifResp(2, 5).b,
    };
    for (std::uint16_t b = 1; b <= 8; ++b) {
        emu.setBlock(b, seeded[b - 1]);
        ASSERT_EQ(held[b - 1]->LoadFromDevice(), noError) << b;
    }
    ASSERT_EQ(run(1), noError);
    for (std::uint16_t b = 1; b <= 8; ++b)
        ASSERT_TRUE(blockBytes(emu, b).empty()) << b;

    ASSERT_EQ(run(3), noError);
    const char* files[] = {"qm_refOscCC.bin",       "qm_lfspGainCC.bin",      "qm_rfspIFVGACC.bin",
                           "qm_rfspRFAttenCC.bin",  "qm_rfspGainCC.bin",      "qm_ifChanRespCC.bin",
                           "qm_rfspGainNormCC.bin", "qm_ifChanRespNormCC.bin"};
    for (std::uint16_t b = 1; b <= 8; ++b) {
        EXPECT_EQ(blockBytes(emu, b), seeded[b - 1]) << b;
        EXPECT_EQ(fileBytes(kvx::platform::engineeringDir() / files[b - 1]), seeded[b - 1]) << files[b - 1];
    }

    ASSERT_EQ(run(4), noError);
    // A fresh container reads every block back to the same bytes.
    KVX300_API::FamilyContext300 context {*core->GetRFControl()};
    context.hw = &hw;
    KVX300_API::CalibrationConstants300 fresh(context, *core, core->GetUSBControl());
    KVX300_API::CalibConstantBase* constants[] = {&fresh.RefOsc(),         &fresh.LFPathGain(),    &fresh.RFPathIFVGA(),
                                                  &fresh.RFPathRFAtten(),  &fresh.RFPathGain(),    &fresh.IFChanResp(),
                                                  &fresh.RFPathGainNorm(), &fresh.IFChanRespNorm()};
    for (std::uint16_t b = 1; b <= 8; ++b) {
        EXPECT_EQ(blockBytes(emu, b), seeded[b - 1]) << b;
        EXPECT_EQ(constants[b - 1]->LoadFromDevice(), noError) << b;
        std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        ASSERT_EQ(constants[b - 1]->SerializePayload(&data, &size), noError) << b;
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), seeded[b - 1]) << b;
        delete[] data;
    }
}

TEST_F(CalibrationSelfTest300, RefOscTunesToTheExternalReferenceStoresAndReloads)
{
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    emu.setBoardTemperature(31.0);
    ASSERT_EQ(run(5), noError);
    // The model runs on the external reference at code 600.4.
    const std::vector<std::uint8_t> block = blockBytes(emu, 1);
    ASSERT_EQ(block.size(), 16u) << "version 1 with the temperature on this board revision";
    std::int32_t version = 0, code = 0;
    double temperature = 0.0;
    std::memcpy(&version, block.data(), 4);
    std::memcpy(&code, block.data() + 4, 4);
    std::memcpy(&temperature, block.data() + 8, 8);
    EXPECT_EQ(version, 1);
    EXPECT_NEAR(code, 600.4, 1.0);
    EXPECT_EQ(temperature, 31.0);
    EXPECT_EQ(model_->refDacCodes().back(), code) << "the DAC holds the result";

    // Without the reference's lock the tuning stops at once; nothing is stored.
    emu.setBlock(1, {});
    emu.setReg(22, 0x6);
    EXPECT_NE(run(5), noError);
    EXPECT_TRUE(blockBytes(emu, 1).empty());
}

TEST_F(CalibrationSelfTest300, IFResponseRowsRoundTripAndAnotherPointCountFails)
{
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    ASSERT_EQ(run(9), noError);
    KVX_API::cDataManager* core = KVX_API::cDataManager::Instance();
    KVX300_API::FamilyContext300 context {*core->GetRFControl()};
    context.hw = &dynamic_cast<KVX300_API::cHW300&>(*core->GetHW());
    KVX300_API::CalibrationConstants300 fresh(context, *core, core->GetUSBControl());
    ASSERT_EQ(fresh.IFChanResp().LoadFromDevice(), noError);
    const double centres[2] = {1.8e9, 4.2e9}, firsts[2] = {1.775e9, 4.175e9};
    for (std::int32_t r = 0; r < 2; ++r) {
        double centre = 0, first = 0, step = 0, offset = 0;
        std::int32_t count = 0;
        float* values = nullptr;
        bool highSide = false;
        ASSERT_EQ(fresh.IFChanResp().GetRow(r, &centre, &first, &step, &count, &values, &offset, &highSide), noError);
        EXPECT_EQ(centre, centres[r]);
        EXPECT_EQ(first, firsts[r]);
        EXPECT_EQ(step, 1e5);
        ASSERT_EQ(count, 10);
        EXPECT_EQ(values[9], r == 0 ? 10.09f : -9.991f);
        delete[] values;
    }
    EXPECT_FALSE(fileBytes(kvx::platform::engineeringDir() / "qm_ifChanRespCC.bin").empty());

    // A store that keeps the same rows cut to five points: the reload differs in its count.
    kvx::family300test::Payload five;
    five.i32(1).i32(2).i32(5).i32(20).i32(20 + 40 * 2);
    for (std::int32_t r = 0; r < 2; ++r)
        five.f64(centres[r]).f64(firsts[r]).f64(1e5).f64(0.0).i32(0).i32(0);
    for (int i = 0; i < 5; ++i)
        five.f32(static_cast<float>(10 + 0.01 * i));
    for (int i = 0; i < 5; ++i)
        five.f32(static_cast<float>(-10 + 0.001 * i));
    emu.setBlock(6, five.b);
    ASSERT_EQ(fresh.IFChanResp().LoadFromDevice(), noError) << "a readable block";
    emu.setBlockWriteProtect(true);
    EXPECT_EQ(run(9), errorFailed);
    emu.setBlockWriteProtect(false);
}

TEST_F(CalibrationSelfTest300, RFAttenRowsAreStoredAsSet)
{
    ASSERT_EQ(run(8), noError);
    KVX_API::cDataManager* core = KVX_API::cDataManager::Instance();
    KVX300_API::FamilyContext300 context {*core->GetRFControl()};
    context.hw = &dynamic_cast<KVX300_API::cHW300&>(*core->GetHW());
    KVX300_API::CalibrationConstants300 fresh(context, *core, core->GetUSBControl());
    ASSERT_EQ(fresh.RFPathRFAtten().LoadFromDevice(), noError);
    const double offsets[9] = {10, 8, 4, 0, -4, -8, -12, -16, -21};
    const double slopes[9] = {0, 0, 0, 0.01, 0, 0, 0.01, 0, 0};
    for (std::int32_t s = 0; s < 9; ++s) {
        SCOPED_TRACE(s);
        std::int32_t count = 0;
        float* gains = nullptr;
        double* freqs = nullptr;
        ASSERT_EQ(fresh.RFPathRFAtten().GetRow(s, &count, &gains, &freqs), noError);
        ASSERT_EQ(count, 10);
        for (int j = 0; j < 10; ++j) {
            EXPECT_EQ(freqs[j], 1e8 + 6e8 * j);
            EXPECT_EQ(gains[j], static_cast<float>(offsets[s] + slopes[s] * j));
        }
        delete[] gains;
        delete[] freqs;
    }
    EXPECT_EQ(fileBytes(kvx::platform::engineeringDir() / "qm_rfspRFAttenCC.bin"), blockBytes(emu_->instrument(), 4));
}

// Rows and columns of a dump file (tab-separated values, a row a line).
std::pair<std::size_t, std::size_t> dumpShape(const std::string& text)
{
    std::size_t rows = 0, cols = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++rows) {
        const auto n = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
        if (rows == 0)
            cols = n;
        else if (n != cols)
            return {0, 0};
    }
    return {rows, cols};
}

TEST_F(CalibrationSelfTest300, IFResponseNormalisationStoresItsTableAndDumpsItsSeries)
{
    // Two repetitions, and a short IF response record in the normalisation's plan.
    struct Repetitions {
        Repetitions() { KVX300_API::CalibrationSelfTest300::SetRepetitions(2); }
        ~Repetitions()
        {
            KVX300_API::CalibrationSelfTest300::SetRepetitions(KVX300_API::CalibrationSelfTest300::kDefaultRepetitions);
        }
    } repetitions;
    auto& norm = cal().GetCalibrationConstants300().IFChanRespNorm();
    KVX300_API::IFChanRespNormCalibInfo plan = norm.CalibInfo();
    plan.values[5] = 40;
    ASSERT_EQ(norm.SetCalibInfo(plan), noError);
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();

    ASSERT_EQ(run(17), noError);
    EXPECT_FALSE(blockBytes(emu, 8).empty());
    ASSERT_EQ(run(14), noError);
    for (const char* name : {"qm_ifcr1_8GHz_Avg40.txt", "qm_ifcr4_2GHz_Avg40.txt"})
        EXPECT_EQ(dumpShape(engineeringFile(name)), std::make_pair(std::size_t {2}, std::size_t {501})) << name;
}

TEST_F(CalibrationSelfTest300, IFResponseNormalisationCycleStoresDumpsAndAligns)
{
    // A short IF response record in the normalisation's plan, as for its series.
    auto& norm = cal().GetCalibrationConstants300().IFChanRespNorm();
    KVX300_API::IFChanRespNormCalibInfo plan = norm.CalibInfo();
    plan.values[5] = 40;
    ASSERT_EQ(norm.SetCalibInfo(plan), noError);
    ASSERT_EQ(run(13), noError);
    EXPECT_FALSE(blockBytes(emu_->instrument(), 8).empty());
    const auto [rows, cols] = dumpShape(engineeringFile("qm_ifcrCalib.txt"));
    EXPECT_EQ(rows, 2u);
    EXPECT_GT(cols, 1u);
}

// ---- the measured tables, the normalisation runs and the alignment ------------------------------

// A calibration self test whose records a tone of the model carries, without noise: the
// tone sits where the loudest point of the run reads -5 dBm at the ADC; each point's
// expected reading is the model's path gain at that point.
class MeasuredSelfTest300 : public CalibrationSelfTest300 {
protected:
    void SetUp() override
    {
        CalibrationSelfTest300::SetUp();
        model_->setNoise(-std::numeric_limits<double>::infinity());
    }
    static KVX_API::cDataManager& core() { return *KVX_API::cDataManager::Instance(); }
    // A container of its own that reads the blocks as stored.
    struct Fresh {
        KVX300_API::FamilyContext300 context {*core().GetRFControl()};
        KVX300_API::CalibrationConstants300 k {withHw(context), core(), core().GetUSBControl()};
        static KVX300_API::FamilyContext300& withHw(KVX300_API::FamilyContext300& c)
        {
            c.hw = &dynamic_cast<KVX300_API::cHW300&>(*core().GetHW());
            return c;
        }
    };
    // The model's path gain with the hardware as `setup` leaves it (dB).
    double gainAfter(const std::function<KVX_API::Status()>& setup)
    {
        EXPECT_EQ(setup(), noError);
        return model_->pathGainDb(kToneHz);
    }
    // Off the sample clock's fractions, so the rounding to ADC counts does not repeat
    // with a short period.
    static constexpr double kToneHz = 20.0137e6;
    static constexpr double kLoudestAdcDbm = -5.0;
    static constexpr double kTolDb = 0.05;
};

// Test 6 over three of its frequencies: each path's stored table is the model's gain at
// the tone, less the IF VGA's and attenuator's share and the path's reference level; a
// store the instrument refuses is the test's failure.
TEST_F(MeasuredSelfTest300, RFPathGainTablesHoldTheModelsGainsAndARefusedStoreFails)
{
    using Tests = KVX300_API::CalibrationSelfTest300;
    struct Frequencies {
        Frequencies() { Tests::SetRFPathFrequencies(3); }
        ~Frequencies() { Tests::SetRFPathFrequencies(Tests::kRFPathFrequencies); }
    } frequencies;
    const double freqs[3] = {95.0e6, 95.1e6, 95.2e6};
    KVX300_API::cCalibration300& c = cal();
    double gain[4][3] = {}, removed[3] = {};
    float ref[4] = {};
    ASSERT_EQ(c.SetCalPathSelect(3), noError);
    for (std::int32_t p = 0; p < 4; ++p) {
        ASSERT_EQ(c.GetRFPathRefLevel(p, &ref[p]), noError);
        ASSERT_EQ(c.SetupHwForRFPathPoint(p), noError);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(core().SetCenterFreq(freqs[i], false, -1.0), noError);
            gain[p][i] = model_->pathGainDb(kToneHz);
            float share = 0.0f;
            ASSERT_EQ(c.RemoveIFAndAttenGain(&share), noError);
            removed[i] = share;
        }
    }
    const double tone = kLoudestAdcDbm - *std::max_element(&gain[0][0], &gain[0][0] + 12);
    model_->setTone(tone, kToneHz);

    ASSERT_EQ(run(6), noError);
    Fresh fresh;
    ASSERT_EQ(fresh.k.RFPathGain().LoadFromDevice(), noError);
    for (std::int32_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        std::int32_t count = 0;
        float* gains = nullptr;
        double* read = nullptr;
        ASSERT_EQ(fresh.k.RFPathGain().GetGainTable(p, &count, &gains, &read), noError);
        ASSERT_EQ(count, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(read[i], freqs[i]);
            EXPECT_NEAR(gains[i], tone + gain[p][i] + removed[i] - ref[p], kTolDb) << i;
        }
        delete[] gains;
        delete[] read;
    }

    emu_->instrument().setCommandErrorFor(20, 5, 3);
    EXPECT_EQ(run(6), errorCalConfigErase);
}

// Test 7: the 32 IF VGA gains stored are the model's gain at each setting less its
// reference level.
TEST_F(MeasuredSelfTest300, IFVGAGainsHoldTheModelsGainAtEverySetting)
{
    KVX300_API::cCalibration300& c = cal();
    constexpr int kPoints = KVX300_API::cCalibration300::kIFVGAPoints;
    double gain[kPoints] = {};
    float ref[kPoints] = {};
    ASSERT_EQ(c.SetCalPathSelect(3), noError);
    ASSERT_EQ(core().SetCenterFreq(1e9, false, -1.0), noError);
    for (std::int32_t i = 0; i < kPoints; ++i) {
        ASSERT_EQ(c.GetIFVGARefLevel(i, &ref[i]), noError);
        gain[i] = gainAfter([&] { return c.SetupHwForIFVGAPoint(i); });
    }
    const double tone = kLoudestAdcDbm - *std::max_element(std::begin(gain), std::end(gain));
    model_->setTone(tone, kToneHz);

    ASSERT_EQ(run(7), noError);
    Fresh fresh;
    ASSERT_EQ(fresh.k.RFPathIFVGA().LoadFromDevice(), noError);
    std::int32_t count = 0;
    float* gains = nullptr;
    ASSERT_EQ(fresh.k.RFPathIFVGA().GetGains(&count, &gains), noError);
    ASSERT_EQ(count, kPoints);
    for (int i = 0; i < kPoints; ++i)
        EXPECT_NEAR(gains[i], tone + gain[i] - ref[i], kTolDb) << i;
    delete[] gains;
}

// Test 10: the 46 LF VGA gains stored are the model's gain at each step less its
// reference level; the two synthetic rows are stored under their keys.
TEST_F(MeasuredSelfTest300, LFPathGainsHoldTheModelsGainAndTheRowsTheirKeys)
{
    KVX300_API::cCalibration300& c = cal();
    constexpr int kPoints = KVX300_API::cCalibration300::kLFPathPoints;
    double gain[kPoints] = {};
    float ref[kPoints] = {};
    ASSERT_EQ(c.SetCalPathSelect(1), noError);
    ASSERT_EQ(core().SetCenterFreq(20e6, false, -1.0), noError);
    for (std::int32_t j = 0; j < kPoints; ++j) {
        ASSERT_EQ(c.GetLFPathRefLevel(j, &ref[j]), noError);
        gain[j] = gainAfter([&] { return c.SetupHwForLFPathPoint(j); });
    }
    const double tone = kLoudestAdcDbm - *std::max_element(std::begin(gain), std::end(gain));
    model_->setTone(tone, kToneHz);

    ASSERT_EQ(run(10), noError);
    Fresh fresh;
    ASSERT_EQ(fresh.k.LFPathGain().LoadFromDevice(), noError);
    std::int32_t count = 0;
    float* gains = nullptr;
    ASSERT_EQ(fresh.k.LFPathGain().GetVGAGains(&count, &gains), noError);
    ASSERT_EQ(count, kPoints);
    for (int j = 0; j < kPoints; ++j)
        EXPECT_NEAR(gains[j], tone + gain[j] - ref[j], kTolDb) << j;
    delete[] gains;
    for (const std::int32_t key : {2, 35}) {
        SCOPED_TRACE(key);
        float* row = nullptr;
        double* freqs = nullptr;
        ASSERT_EQ(fresh.k.LFPathGain().GetGainRowByKey(key, &count, &row, &freqs), noError);
        ASSERT_EQ(count, 10);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(freqs[k], 4e6 * k);
            EXPECT_FLOAT_EQ(row[k], static_cast<float>(k / 10.0 * 0.1 * (key == 2 ? 1 : 2)));
        }
        delete[] row;
        delete[] freqs;
    }
}

// The RF path gain normalisation's plan cut to a short record at two band midpoints.
class GainNormSelfTest300 : public MeasuredSelfTest300 {
protected:
    void SetUp() override
    {
        MeasuredSelfTest300::SetUp();
        // Teeth well above the ADC's counts, the comb still below full scale.
        model_->setNormSourceLevel(-60.0);
        auto& norm = cal().GetCalibrationConstants300().RFPathGainNorm();
        plan_ = norm.CalibInfo();
        plan_.recordLength = 16384;
        plan_.midpointCount = 2;
        ASSERT_EQ(norm.SetCalibInfo(plan_), noError);
    }
    // The normalisation table the controller holds now.
    Numa::MatReal32 heldTable()
    {
        Numa::VecReal64 freqs;
        Numa::MatReal32 table;
        EXPECT_EQ(cal().GetCalibrationConstants300().RFPathGainNorm().GetNormTable(&freqs, &table), noError);
        return table;
    }
    KVX300_API::RFPathGainNormCalibInfo plan_ {};
    // A record holds a fraction of the comb's period beyond whole ones; where it starts
    // moves its power by about a tenth of a dB.
    static constexpr double kCombTolDb = 0.2;
};

// Tests 11 and 16: the table measured on the normalisation source is stored in block 7 and
// reads back the same; its rows and columns differ as the model's path gains at the
// plan's paths and midpoints do.
TEST_F(GainNormSelfTest300, NormalisationRunsStoreTheTableTheModelsPathsGive)
{
    KVX300_API::cCalibration300& c = cal();
    double gain[3][2] = {};
    for (int r = 0; r < 3; ++r) {
        bool inputAtten = false, preamp = false, meAmp = false;
        ASSERT_EQ(c.GetCalibrationConstants300().RFPathGain().GetPathSettings(plan_.paths[r], &inputAtten, &preamp,
                                                                             &meAmp),
                  noError);
        ASSERT_EQ(c.SetupHwForCalibration(plan_.sampleRate, plan_.recordLength, plan_.flag != 0, preamp, meAmp,
                                          plan_.reserved, plan_.span, 0.0),
                  noError);
        for (int k = 0; k < 2; ++k)
            gain[r][k] = gainAfter([&] { return core().GetHW()->SetCenterFreq(plan_.midpoints[k], true, -1.0); });
    }
    kvx::emu::EmulatedInstrument& emu = emu_->instrument();
    for (const std::int32_t test : {11, 16}) {
        SCOPED_TRACE(test);
        emu.setBlock(7, {});
        ASSERT_EQ(run(test), noError);
        EXPECT_FALSE(model_->state().normSource) << "the source is off again";
        const Numa::MatReal32 held = heldTable();
        ASSERT_EQ(held.GetRows(), 3u);
        ASSERT_EQ(held.GetCols(), 2u);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 2; ++k)
                EXPECT_NEAR(held(r, k) - held(0, 0), gain[r][k] - gain[0][0], kCombTolDb) << r << "," << k;
        Fresh fresh;
        ASSERT_EQ(fresh.k.RFPathGainNorm().LoadFromDevice(), noError);
        Numa::VecReal64 freqs;
        Numa::MatReal32 stored;
        ASSERT_EQ(fresh.k.RFPathGainNorm().GetNormTable(&freqs, &stored), noError);
        ASSERT_EQ(freqs.GetSize(), 2u);
        EXPECT_EQ(freqs[0], plan_.midpoints[0]);
        EXPECT_EQ(freqs[1], plan_.midpoints[1]);
        ASSERT_EQ(stored.GetRows(), 3u);
        ASSERT_EQ(stored.GetCols(), 2u);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(stored(r, k), held(r, k)) << r << "," << k;
    }
}

// Test 12, twice: each repetition's table is a row of the dump named after the plan.
TEST_F(GainNormSelfTest300, NormalisationSeriesDumpsARowPerRepetition)
{
    struct Repetitions {
        Repetitions() { KVX300_API::CalibrationSelfTest300::SetRepetitions(2); }
        ~Repetitions()
        {
            KVX300_API::CalibrationSelfTest300::SetRepetitions(KVX300_API::CalibrationSelfTest300::kDefaultRepetitions);
        }
    } repetitions;
    ASSERT_EQ(run(12), noError);
    const std::string text = engineeringFile("qm_rfspGainNormSamples16384Avg1.txt");
    ASSERT_EQ(dumpShape(text), std::make_pair(std::size_t {2}, std::size_t {6})) << text;
    // The last repetition's table, rows one after another, is the last line.
    const Numa::MatReal32 held = heldTable();
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    std::istringstream values(line);
    for (std::size_t i = 0; i < 6; ++i) {
        float v = 0.0f;
        ASSERT_TRUE(values >> v) << line;
        EXPECT_NEAR(v, held(i / 2, i % 2), 1e-3) << i;
    }
}

// Test 15 with a short IF response record: the alignment through the core leaves the
// instrument aligned with the normalisation source off again.
TEST_F(MeasuredSelfTest300, AlignmentThroughTheCoreLeavesTheInstrumentAligned)
{
    auto& norm = cal().GetCalibrationConstants300().IFChanRespNorm();
    KVX300_API::IFChanRespNormCalibInfo plan = norm.CalibInfo();
    plan.values[5] = 40;
    ASSERT_EQ(norm.SetCalibInfo(plan), noError);
    bool aligned = true, needed = false;
    ASSERT_EQ(core().IsAligned(&aligned), noError);
    ASSERT_FALSE(aligned) << "not aligned since the connect";
    ASSERT_EQ(run(15), noError);
    ASSERT_EQ(core().IsAligned(&aligned), noError);
    EXPECT_TRUE(aligned);
    ASSERT_EQ(core().IsAlignmentNeeded(&needed), noError);
    EXPECT_FALSE(needed);
    EXPECT_FALSE(model_->state().normSource) << "the source is off again";
}

}  // namespace
