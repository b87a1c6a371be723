// Swept IQ on the emulated 500/600 instrument, which runs the steps of a group (twelve at
// a time) from its own queue: a list set through UseAutoStepping comes back through the IQ
// block readers step by step, in list order, across group boundaries and several rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "common/rfcontrol_base.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

struct Block {
    IQBLK_HEADER header {};
    IQBLK_ACQINFO info {};
    std::vector<float> iq;
    int n = 0;
    ReturnStatus status = noError;
};

Block readBlock(int length)
{
    Block b;
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    EXPECT_EQ(GetIQHeader(&b.header), noError);
    EXPECT_EQ(IQBLK_GetIQAcqInfo(&b.info), noError);
    b.iq.assign(2 * static_cast<std::size_t>(length), 0.0f);
    b.status = IQBLK_GetIQData(b.iq.data(), &b.n, length);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    return b;
}

bool finiteSignal(const Block& b)
{
    const auto end = b.iq.begin() + 2 * b.n;
    return b.n > 0 && std::all_of(b.iq.begin(), end, [](float v) { return std::isfinite(v); }) &&
        std::any_of(b.iq.begin(), end, [](float v) { return v != 0.0f; });
}

class Swept500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        cfg.board500 = kvx::emu::Board500 {};
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        // Steps follow each other in sample time, as the instrument runs its register stream.
        emu_->instrument().setPacedRegisterStream(true);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    void TearDown() override
    {
        EXPECT_EQ(UseAutoStepping(false, 0), noError);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock useClock_ {clock_};
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_F(Swept500, AutoSteppedListComesBackStepByStepInOrder)
{
    ASSERT_TRUE(KVX_API::cDataManager::Instance()->GetRFControl()->IsAutoStepSupported());
    // Fourteen steps over three bands and both RF paths: more than a group of twelve.
    std::vector<double> freqs;
    for (int i = 0; i < 14; ++i)
        freqs.push_back(1.9e9 + i * 0.25e9);
    std::vector<double> bws(freqs.size(), 5e6);
    SweptIQConfigRecord r {1, static_cast<std::uint32_t>(freqs.size()), freqs.data(), bws.data()};
    ASSERT_EQ(IQBLK_SetIQRecordLength(1000), noError);
    ASSERT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r))), noError);

    std::vector<double> got;
    for (std::size_t run = 0; run < 2 * freqs.size(); ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(DEVICE_Run(), noError);
        const Block b = readBlock(1000);
        EXPECT_EQ(b.status, noError);
        EXPECT_EQ(b.info.acqStatus, 0u);
        EXPECT_EQ(b.n, 1000);
        EXPECT_TRUE(finiteSignal(b));
        got.push_back(b.header.centerFrequency);
    }
    std::vector<double> expected = freqs;
    expected.insert(expected.end(), freqs.begin(), freqs.end());
    EXPECT_EQ(got, expected);
}

TEST_F(Swept500, EveryStepPlansTheGainsForItsOwnTuning)
{
    ASSERT_EQ(CONFIG_SetReferenceLevel(-20), noError);
    // The LF path, the RF path's two IF paths and the low IF restriction.
    std::vector<double> freqs = {10e6, 23.5e6, 1.9e9, 2.9e9, 5.1e9};
    std::vector<double> bws(freqs.size(), 5e6);
    SweptIQConfigRecord r {1, static_cast<std::uint32_t>(freqs.size()), freqs.data(), bws.data()};
    ASSERT_EQ(IQBLK_SetIQRecordLength(1000), noError);
    ASSERT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r))), noError);
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_REF_CALC);
    KVX_API::GLOGGER().resetLog();
    for (std::size_t run = 0; run < freqs.size(); ++run) {
        ASSERT_EQ(DEVICE_Run(), noError);
        EXPECT_EQ(readBlock(1000).status, noError);
    }
    std::string text(1 << 20, '\0');
    KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    KVX_API::GLOGGER().setDefaultLogMask();
    for (const double f : freqs) {
        char line[80];
        std::snprintf(line, sizeof line, "GetRefLevelSettings - rl:-20 dBm, cf:%1.6f MHz", std::floor(f / 1e6 + 0.5));
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
