// SetHwConfigFileEnable through the C interface: without a connection, in simulation,
// and on an emulated 300-family instrument whose back-end reads the file when it tunes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/chw.hpp"
#include "api/config/ConfigFile.hpp"
#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "common/hw_records.hpp"
#include "kvx_api.h"
#include "common/rfcontrol_base.hpp"
#include "tests/support/test_root.hpp"

namespace {

namespace fs = std::filesystem;
using KVX_API::cDataManager;
using KVX_API::ConfigFile;
using KVX_API::HwConfigOverrides;

class ConfigFileExport : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        SetCurrentOptionMask(savedOptions_);
    }
    kvx::test::ScopedRoot root_;
    uint64_t savedOptions_ = GetCurrentOptionMask();
};

TEST_F(ConfigFileExport, WithoutAnOverrideFileNothingHappens)
{
    // No connection object at all.
    SetHwConfigFileEnable(true);
    SetHwConfigFileEnable(false);
    // Simulation has no back-end and so no override file.
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_NE(cDataManager::Instance(), nullptr);
    EXPECT_EQ(cDataManager::Instance()->HwConfigFileObject(), nullptr);
    SetHwConfigFileEnable(true);
    double cf = 0;
    EXPECT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    EXPECT_EQ(CONFIG_GetCenterFreq(&cf), noError);
}

TEST_F(ConfigFileExport, SwitchesTheFileOfThe300FamilyConnection)
{
    kvx::emu::InstrumentConfig icfg;
    icfg.family = 0;
    icfg.model = "KVX306";
    kvx::emu::ScopedEmulator emu(icfg);
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);

    cDataManager* dm = cDataManager::Instance();
    ASSERT_NE(dm, nullptr);
    ConfigFile* file = dm->HwConfigFileObject();
    ASSERT_NE(file, nullptr);
    KVX_API::cHW* hw = dm->GetHW();
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->HwConfigFile, file);
    EXPECT_FALSE(file->IsEnabled());

    // Off at connect: an existing file is not read when the instrument tunes.
    std::ofstream(file->FilePath()) << "FILTERBAND 6\nPREAMP 1\n";
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    EXPECT_NE(hw->GetCurrentFreqSettings()->FilterBand, 6u);
    EXPECT_FALSE(fs::exists(file->DumpPath()));

    // Switched on: the next tuning reads it, sets the preamplifier at once and tunes
    // with the file's filter band.
    SetHwConfigFileEnable(true);
    EXPECT_TRUE(file->IsEnabled());
    ASSERT_EQ(CONFIG_SetCenterFreq(1.2e9), noError);
    EXPECT_EQ(hw->GetCurrentFreqSettings()->FilterBand, 6u);
    EXPECT_TRUE(dm->GetRFControlBase()->GetPreampSelect());
    HwConfigOverrides r;
    file->GetOverrides(r);
    EXPECT_TRUE(r.Active && r.FilterBandSet && r.PreampSet);
    EXPECT_TRUE(fs::exists(file->DumpPath()));

    // Switched off: the record is forgotten and the next tuning plans by itself.
    SetHwConfigFileEnable(false);
    file->GetOverrides(r);
    EXPECT_FALSE(r.Active || r.FilterBandSet || r.PreampSet);
    ASSERT_EQ(CONFIG_SetCenterFreq(1.4e9), noError);
    EXPECT_NE(hw->GetCurrentFreqSettings()->FilterBand, 6u);
}

}  // namespace
