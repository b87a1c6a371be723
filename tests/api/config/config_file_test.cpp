// The hardware-configuration override file over a 300-family hardware object with the
// recording RF control: keywords and their hardware writes, the kept record, the tables
// handed to the back-end, when the file is read again, the dump, and hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/family300/bench300.hpp"
#include "api/config/ConfigFile.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"
#include "tests/support/text_file.hpp"

namespace kvx::configtest {
namespace {

namespace fs = std::filesystem;
using KVX_API::BandPlanEntry;
using KVX_API::ConfigFile;
using KVX_API::HwConfigOverrides;
using KVX_API::RefLevelTableEntry;

// The record without the file's time, for comparisons of what two readings kept.
HwConfigOverrides withoutTime(HwConfigOverrides r)
{
    r.ModificationTime = 0;
    return r;
}

bool sameRecord(const HwConfigOverrides& a, const HwConfigOverrides& b)
{
    const HwConfigOverrides x = withoutTime(a), y = withoutTime(b);
    return x.Active == y.Active && x.NoRead == y.NoRead && x.Atten20dBSet == y.Atten20dBSet &&
        x.Atten20dB == y.Atten20dB && x.PreampSet == y.PreampSet && x.Preamp == y.Preamp && x.MEAmpSet == y.MEAmpSet &&
        x.MEAmp == y.MEAmp && x.RFAttenSet == y.RFAttenSet && x.RFAtten == y.RFAtten &&
        x.MFC10dBAttenSet == y.MFC10dBAttenSet && x.MFC10dBAtten == y.MFC10dBAtten &&
        x.FilterBandSet == y.FilterBandSet && x.FilterBand == y.FilterBand && x.IFVGASet == y.IFVGASet &&
        x.IFVGA == y.IFVGA && x.LFVGASet == y.LFVGASet && x.LFVGA == y.LFVGA &&
        x.TotalPathGainSet == y.TotalPathGainSet && x.TotalPathGain == y.TotalPathGain &&
        x.CalcADCPower == y.CalcADCPower && x.DumpSettings == y.DumpSettings &&
        x.RefLevelConfigSet == y.RefLevelConfigSet && x.RefLevelConfig == y.RefLevelConfig &&
        x.ApplyGainAlignSet == y.ApplyGainAlignSet && x.ApplyGainAlign == y.ApplyGainAlign &&
        x.ApplyIFCRAlignSet == y.ApplyIFCRAlignSet && x.ApplyIFCRAlign == y.ApplyIFCRAlign &&
        x.ApplyChanCorrCalibSet == y.ApplyChanCorrCalibSet && x.ApplyChanCorrCalib == y.ApplyChanCorrCalib &&
        x.ApplyGainNormSet == y.ApplyGainNormSet && x.ApplyGainNorm == y.ApplyGainNorm &&
        x.DumpGainNorm == y.DumpGainNorm;
}

bool anyOverride(const HwConfigOverrides& r)
{
    return r.NoRead || r.Atten20dBSet || r.PreampSet || r.MEAmpSet || r.RFAttenSet || r.MFC10dBAttenSet ||
        r.FilterBandSet || r.IFVGASet || r.LFVGASet || r.TotalPathGainSet || r.CalcADCPower || r.DumpSettings ||
        r.RefLevelConfigSet || r.ApplyGainAlignSet || r.ApplyIFCRAlignSet || r.ApplyChanCorrCalibSet ||
        r.ApplyGainNormSet || r.DumpGainNorm;
}

class ConfigFileTest : public kvx::family300test::Bench300 {
protected:
    void SetUp() override
    {
        Bench300::SetUp();
        hw.HwConfigFile = &cfg;
        cfg.SetEnable(true);
    }
    void write(const std::string& text)
    {
        std::ofstream f(cfg.FilePath(), std::ios::binary | std::ios::trunc);
        f << text;
    }
    HwConfigOverrides record()
    {
        HwConfigOverrides r;
        cfg.GetOverrides(r);
        return r;
    }
    std::vector<BandPlanEntry> plan()
    {
        std::uint32_t n = 0;
        BandPlanEntry* rows = nullptr;
        hw.GetBandPlan(&n, &rows);
        return rows ? std::vector<BandPlanEntry>(rows, rows + n) : std::vector<BandPlanEntry> {};
    }
    std::vector<RefLevelTableEntry> refTable()
    {
        std::uint32_t n = 0;
        void* rows = nullptr;
        hw.GetFrequencyTable(&n, &rows);
        const auto* r = static_cast<const RefLevelTableEntry*>(rows);
        return r ? std::vector<RefLevelTableEntry>(r, r + n) : std::vector<RefLevelTableEntry> {};
    }

    kvx::test::ScopedRoot root_;
    ConfigFile cfg {&hw, &rf};
};

TEST_F(ConfigFileTest, KeywordsWriteTheHardwareAndFillTheRecord)
{
    write("# engineering overrides\n"
          "\n"
          "preamp 1\n"
          "RFATTEN 12.5 7 7\n"
          "MeAmp 2\n"
          "20dbatten 0\r\n"
          "IFVGA 3.5\n"
          "LFVGA -4\n"
          "FILTERBAND 6.9\n"
          "TOTALPATHGAIN 1.25\n"
          "CALCADCPOWER\n"
          "dumpsettings\n"
          "REFLEVELCONFIG -2.7\n"
          "APPLYGAINALIGN 1\n"
          "APPLYIFCRALIGN 0\n"
          "APPLYCHANCORRCALIB 1.9\n"
          "APPLYGAINNORM 2\n"
          "DUMPGAINNORM\n"
          "SOMETHINGELSE 5\n"
          "MFC10DBATTEN 1\n");
    ASSERT_TRUE(cfg.Update());
    // Direct overrides reach the hardware at once, in file order; the instrument has no
    // microwave converter, so MFC10DBATTEN leaves no trace.
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetPreampSelect(true)", "RFAtten.SetAttenuation(12.5)",
                                         "SetMEAmpSelect(false)", "Set20dBAttenEnable(false)", "IFGain.SetGain(3.5)",
                                         "LFGain.SetGain(-4)", "SetFreqBandSelect(6)"}));
    const HwConfigOverrides r = record();
    EXPECT_TRUE(r.Active);
    EXPECT_FALSE(r.NoRead);
    EXPECT_GT(r.ModificationTime, 0);
    EXPECT_TRUE(r.PreampSet && r.Preamp);
    EXPECT_TRUE(r.RFAttenSet);
    EXPECT_EQ(r.RFAtten, 12.5);
    EXPECT_TRUE(r.MEAmpSet);
    EXPECT_FALSE(r.MEAmp);  // 2 is no "on"
    EXPECT_TRUE(r.Atten20dBSet);
    EXPECT_FALSE(r.Atten20dB);
    EXPECT_TRUE(r.IFVGASet && r.LFVGASet && r.TotalPathGainSet);
    EXPECT_EQ(r.IFVGA, 3.5);
    EXPECT_EQ(r.LFVGA, -4.0);
    EXPECT_EQ(r.TotalPathGain, 1.25);
    EXPECT_TRUE(r.FilterBandSet);
    EXPECT_EQ(r.FilterBand, 6);
    EXPECT_TRUE(r.CalcADCPower && r.DumpSettings && r.DumpGainNorm);
    EXPECT_TRUE(r.RefLevelConfigSet);
    EXPECT_EQ(r.RefLevelConfig, -2);
    EXPECT_TRUE(r.ApplyGainAlignSet && r.ApplyGainAlign);
    EXPECT_TRUE(r.ApplyIFCRAlignSet);
    EXPECT_FALSE(r.ApplyIFCRAlign);
    EXPECT_TRUE(r.ApplyChanCorrCalibSet && r.ApplyChanCorrCalib);
    EXPECT_TRUE(r.ApplyGainNormSet);
    EXPECT_FALSE(r.ApplyGainNorm);
    EXPECT_FALSE(r.MFC10dBAttenSet || r.MFC10dBAtten);
}

TEST(ConfigFileMfc, TenDbAttenuatorOnlyWithAConverter)
{
    kvx::test::ScopedRoot root;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    // A back-end whose capabilities report a microwave converter.
    kvx::fakes::FakeHW hw(dm);
    hw.capabilities.MFCInstalled = 1;
    ConfigFile cfg(&hw, &rf);
    cfg.SetEnable(true);
    std::ofstream(cfg.FilePath()) << "MFC10DBATTEN 1\n";
    ASSERT_TRUE(cfg.Update());
    EXPECT_EQ(rf.recorder().lastArgs("SetMFC10dBEnable"), (std::vector<std::string> {"true", "false"}));
    HwConfigOverrides r;
    cfg.GetOverrides(r);
    EXPECT_TRUE(r.MFC10dBAttenSet && r.MFC10dBAtten);
}

TEST_F(ConfigFileTest, NoReadStopsAndResetForgetsOnlyTheRecord)
{
    write("NOREAD\nPREAMP 1\n");
    ASSERT_TRUE(cfg.Update());
    EXPECT_TRUE(record().NoRead);
    EXPECT_FALSE(record().PreampSet);
    EXPECT_TRUE(writes().empty());

    clear();
    write("PREAMP 1\nIFVGA 2\nRESET\nMEAMP 1\n");
    ASSERT_TRUE(cfg.Update());
    const HwConfigOverrides r = record();
    EXPECT_TRUE(r.Active);
    EXPECT_FALSE(r.NoRead || r.PreampSet || r.IFVGASet);
    EXPECT_TRUE(r.MEAmpSet && r.MEAmp);
    // What was written before RESET stays written.
    EXPECT_EQ(writes(),
              (std::vector<std::string> {"SetPreampSelect(true)", "IFGain.SetGain(2)", "SetMEAmpSelect(true)"}));
}

TEST_F(ConfigFileTest, ReadAgainOnlyWhenEnabledAndChanged)
{
    // Switched off, an existing file is never read.
    cfg.SetEnable(false);
    write("PREAMP 1\n");
    EXPECT_FALSE(cfg.Update());
    EXPECT_FALSE(record().Active);
    EXPECT_TRUE(writes().empty());

    cfg.SetEnable(true);
    ASSERT_TRUE(cfg.Update());
    // Same content, same time: nothing to do.
    EXPECT_FALSE(cfg.Update());
    // Touched without a change of content: read again.
    const fs::path path = cfg.FilePath();
    const auto t0 = fs::last_write_time(path);
    fs::last_write_time(path, t0 + std::chrono::seconds(5));
    EXPECT_TRUE(cfg.Update());
    // Rewritten with the same bytes and the same time: not read.
    write("PREAMP 1\n");
    fs::last_write_time(path, t0 + std::chrono::seconds(5));
    EXPECT_FALSE(cfg.Update());
    // Same time, other bytes: read.
    write("PREAMP 0\n");
    fs::last_write_time(path, t0 + std::chrono::seconds(5));
    EXPECT_TRUE(cfg.Update());
    EXPECT_FALSE(record().Preamp);

    // Switched off: every override is forgotten and the file is no longer read.
    cfg.SetEnable(false);
    EXPECT_FALSE(record().Active);
    EXPECT_FALSE(anyOverride(record()));
    EXPECT_FALSE(cfg.Update());
    // Switched on again, the unchanged file is read afresh.
    cfg.SetEnable(true);
    EXPECT_TRUE(cfg.Update());
    EXPECT_TRUE(record().PreampSet);
}

TEST_F(ConfigFileTest, VanishedFileResetsTheRecordAndRewritesTheDump)
{
    write("PREAMP 1\n");
    ASSERT_TRUE(cfg.Update());
    ASSERT_NE(kvx::test::readFile(cfg.DumpPath()).find("\nPREAMP 1"), std::string::npos);
    fs::remove(cfg.FilePath());
    EXPECT_FALSE(cfg.Update());
    EXPECT_FALSE(record().Active);
    EXPECT_FALSE(anyOverride(record()));
    const std::string dump = kvx::test::readFile(cfg.DumpPath());
    EXPECT_EQ(dump.find("PREAMP"), std::string::npos);
    EXPECT_EQ(dump.rfind("\n\n#StartFreq EndFreq", 0), 0u) << dump.substr(0, 40);
    // Missing while inactive: nothing is written.
    fs::remove(cfg.DumpPath());
    EXPECT_FALSE(cfg.Update());
    EXPECT_FALSE(fs::exists(cfg.DumpPath()));
    // The same content coming back is a new reading.
    write("PREAMP 1\n");
    EXPECT_TRUE(cfg.Update());
}

TEST_F(ConfigFileTest, TablesReplaceThePlanAndTheReferenceLevelTable)
{
    write("FREQBANDTABLE\n"
          "9e3 22e6 1 1 1 1 1 0\n"
          "# a comment row is no row\n"
          "22e6 2.5e9 x 2 0 0 0 1\n"
          "22e6 6.2e9 0 3 1 0 1 1\n"
          "\n"
          "preamp 1\n"
          "REFLEVELTABLE\n"
          "20e6 0 20e6 1 2 3 4 5 6 7\n"
          "40e6 1 2442e6 1.5 2 3 4 5 6\n"
          "60e6 2 2442e6 -1 -2 -3 -4 -5 -6 -7\n");
    ASSERT_TRUE(cfg.Update());
    const auto p = plan();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].StartFreq, 9e3);
    EXPECT_EQ(p[0].StopFreq, 22e6);
    EXPECT_EQ(p[0].LFPath, 1);
    EXPECT_EQ(p[1].FilterBand, 3u);
    EXPECT_EQ(p[1].FirstIFPath, 1u);
    EXPECT_EQ(p[1].LO1HighSide, 0);
    EXPECT_EQ(p[1].SecondLOSetting, 1u);
    EXPECT_EQ(p[1].SwapIQ, 1);
    // The keyword after the table's empty line is read as one.
    EXPECT_TRUE(record().PreampSet);
    const auto t = refTable();
    ASSERT_EQ(t.size(), 2u);  // the row with nine fields is skipped
    EXPECT_EQ(t[0].StartFreq, 20e6);
    EXPECT_EQ(t[0].IF1Freq, 20e6);
    EXPECT_EQ(t[0].IFGainError, 7.0);
    EXPECT_EQ(t[1].FilterBand, 2);
    EXPECT_EQ(t[1].InputPathLoss, -1.0);

    // The tuning follows the new plan at once.
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_EQ(hw.GetCurrentFreqSettings()->FilterBand, 3u);

    // A table that ends at once installs an empty plan.
    write("FREQBANDTABLE\n\nMEAMP 1\n");
    ASSERT_TRUE(cfg.Update());
    EXPECT_TRUE(plan().empty());
    EXPECT_TRUE(record().MEAmpSet);
    EXPECT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 302);
}

TEST_F(ConfigFileTest, TableRowLimitsHoldAndExtraRowsAreNoKeywords)
{
    std::string text = "FREQBANDTABLE\n";
    for (int i = 0; i < 600; ++i)
        text += std::to_string(1e6 * i) + " " + std::to_string(1e6 * (i + 1)) + " 0 1 0 0 0 0\n";
    text += "\nREFLEVELTABLE\n";
    for (int i = 0; i < 1200; ++i)
        text += std::to_string(1e6 * i) + " 1 2e9 0 0 0 0 0 0 0\n";
    text += "\nPREAMP 1\n";
    write(text);
    ASSERT_TRUE(cfg.Update());
    EXPECT_EQ(plan().size(), ConfigFile::kMaxBandPlanRows);
    EXPECT_EQ(plan().back().StartFreq, 499e6);
    EXPECT_EQ(refTable().size(), ConfigFile::kMaxRefLevelRows);
    EXPECT_TRUE(record().PreampSet);
}

TEST_F(ConfigFileTest, HostileLinesAreSkipped)
{
    const std::string longTail(600, 'x');
    std::string text;
    text += "PREAMP 1 " + longTail + "\n";  // over-long line: skipped as a whole
    text += std::string(300, 'K') + " 1\n";  // keyword longer than any keyword
    text += "RFATTEN abc\n";  // not a number
    text += "IFVGA nan\nLFVGA inf\nTOTALPATHGAIN 1e999\n";
    text += "FILTERBAND 1e20\nREFLEVELCONFIG -3e10\n";  // no 32-bit integer
    text += "MEAMP\n";  // value missing
    text += "20DBATTEN 1x\n";  // trailing garbage
    text += std::string("APPLYGAINNORM\0 1\n", 17);  // a NUL inside the keyword
    text += "REFLEVELTABLE\n";
    text += "1e6 1 2e9 0 0 0 0 0 0 0 " + std::string(1000, '0') + "\n";  // over-long row
    text += "2e6 1.5 2e9 0 0 0 0 0 0 0\n";  // band no integer
    text += "3e6 1 2e9 0 0 0 0 0 0 0\n";
    write(text);
    ASSERT_TRUE(cfg.Update());
    EXPECT_TRUE(writes().empty());
    const HwConfigOverrides r = record();
    EXPECT_TRUE(r.Active);
    EXPECT_FALSE(anyOverride(r));
    const auto t = refTable();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].StartFreq, 3e6);
}

TEST_F(ConfigFileTest, FilesThatAreNoPlainFilesAreNotRead)
{
    const fs::path path = cfg.FilePath();
    const fs::path real = root_.path() / "elsewhere.txt";
    std::ofstream(real) << "PREAMP 1\n";
    // A symlink in the file's place is not followed.
    fs::create_symlink(real, path);
    EXPECT_FALSE(cfg.Update());
    fs::remove(path);
    // A FIFO would block a plain open: it is refused at once.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(cfg.Update());
    fs::remove(path);
    // A file far larger than any override file is not read.
    {
        std::ofstream f(path, std::ios::binary);
        f << "PREAMP 1\n";
        f << std::string(ConfigFile::kMaxFileBytes, '#');
    }
    EXPECT_FALSE(cfg.Update());
    EXPECT_FALSE(record().Active);
    EXPECT_TRUE(writes().empty());

    // A symlink in the dump's place is replaced, its target left alone.
    fs::remove(path);
    const fs::path victim = root_.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, cfg.DumpPath());
    write("PREAMP 1\n");
    ASSERT_TRUE(cfg.Update());
    EXPECT_EQ(kvx::test::readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(cfg.DumpPath()));
    EXPECT_NE(kvx::test::readFile(cfg.DumpPath()).find("\nPREAMP 1"), std::string::npos);
}

TEST_F(ConfigFileTest, DumpListsWhatIsInEffectAndReadsBackTheSame)
{
    write("PREAMP 1\nRFATTEN 12.5\nFILTERBAND 4\nIFVGA -2.25\nDUMPSETTINGS\nAPPLYGAINNORM 0\nNOREAD\n");
    ASSERT_TRUE(cfg.Update());
    const std::string dump = kvx::test::readFile(cfg.DumpPath());
    EXPECT_EQ(dump.rfind("\nPREAMP 1\nRFATTEN 1.250000e+01\nFILTERBAND 4\nIFVGA -2.250000e+00\nDUMPSETTINGS\n"
                         "APPLYGAINNORM 0\n\n#StartFreq EndFreq LFPath FilterBand FirstIFPath LO1HighSide "
                         "SecondLOSetting SwapIQ\nFREQBANDTABLE\n",
                         0),
              0u)
        << dump.substr(0, 200);
    EXPECT_EQ(dump.find("NOREAD"), std::string::npos);
    EXPECT_NE(dump.find("\nREFLEVELTABLE\n2.000000e+07 0 2.000000e+07 "), std::string::npos);

    // Fed back as the override file, the dump gives the same record and tables.
    const HwConfigOverrides before = record();
    const auto planBefore = plan();
    const auto tableBefore = refTable();
    ASSERT_FALSE(planBefore.empty());
    ASSERT_FALSE(tableBefore.empty());
    write(dump);
    ASSERT_TRUE(cfg.Update());
    HwConfigOverrides expected = before;
    expected.NoRead = false;  // not dumped
    EXPECT_TRUE(sameRecord(record(), expected));
    const auto planAfter = plan();
    ASSERT_EQ(planAfter.size(), planBefore.size());
    for (std::size_t i = 0; i < planAfter.size(); ++i) {
        EXPECT_EQ(planAfter[i].StartFreq, planBefore[i].StartFreq) << i;
        EXPECT_EQ(planAfter[i].FilterBand, planBefore[i].FilterBand) << i;
        EXPECT_EQ(planAfter[i].SwapIQ, planBefore[i].SwapIQ) << i;
    }
    EXPECT_EQ(refTable().size(), tableBefore.size());
    EXPECT_EQ(kvx::test::readFile(cfg.DumpPath()), dump);
}

TEST_F(ConfigFileTest, BackEndPlansWithTheFileAndTakesOverWhenItIsOff)
{
    // Initialisation forgets what a file left in the record.
    write("FILTERBAND 6\n");
    ASSERT_TRUE(cfg.Update());
    ASSERT_EQ(hw.Initialize(), 0);
    EXPECT_FALSE(record().FilterBandSet);

    // The file is read when the back-end tunes; its items replace the plan.
    write("FILTERBAND 6\nRFATTEN 20\n20DBATTEN 0\n");
    clear();
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_EQ(hw.GetCurrentFreqSettings()->FilterBand, 6u);
    ASSERT_EQ(hw.SetReferenceLevel(-30.0), 0);
    EXPECT_EQ(hw.GetCurrentRefLevelSettings300().RFAttenSetting, 20.0);
    EXPECT_EQ(hw.GetCurrentRefLevelSettings300().InputAttenEnable, 0);

    // Switched off: the next setting plans by itself again and writes its own values,
    // also those the file had written directly.
    cfg.SetEnable(false);
    clear();
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    EXPECT_NE(hw.GetCurrentFreqSettings()->FilterBand, 6u);
    ASSERT_EQ(hw.SetReferenceLevel(-30.0), 0);
    EXPECT_NE(hw.GetCurrentRefLevelSettings300().RFAttenSetting, 20.0);
    EXPECT_EQ(rf.recorder().count("SetFreqBandSelect"), 1u);
    EXPECT_EQ(rf.recorder().count("RFAtten.SetAttenuation"), 1u);

    // A file that switched the preamplifier directly while tuning, then lost that line
    // before the next level setting: the back-end's own choice is written again even
    // though its plan did not change.
    const bool planned = hw.GetCurrentRefLevelSettings300().PreampEnable != 0;
    cfg.SetEnable(true);
    write(planned ? "PREAMP 0\n" : "PREAMP 1\n");
    ASSERT_EQ(hw.SetCenterFreq(1e9, false, 0.0), 0);
    write("IFVGA 1\n");
    clear();
    ASSERT_EQ(hw.SetReferenceLevel(-30.0), 0);
    EXPECT_EQ(rf.recorder().lastArgs("SetPreampSelect"), std::vector<std::string> {kvx::fakes::formatArg(planned)});
}

TEST(ConfigFileInstances, EveryObjectGetsTheNextNumber)
{
    kvx::test::ScopedRoot root;
    const std::uint32_t next = ConfigFile::InstancesCreated();
    ConfigFile a(nullptr, nullptr), b(nullptr, nullptr);
    EXPECT_EQ(a.InstanceNumber(), next);
    EXPECT_EQ(b.InstanceNumber(), next + 1);
    EXPECT_EQ(a.FilePath().filename(), "qm_hwConfig_" + std::to_string(next) + ".txt");
    EXPECT_EQ(b.DumpPath().filename(), "dump_qm_hwConfig_" + std::to_string(next + 1) + ".txt");
    EXPECT_EQ(a.FilePath().parent_path(), kvx::platform::engineeringDir());
    // Without a back-end and RF control the record is still kept.
    a.SetEnable(true);
    std::ofstream(a.FilePath()) << "PREAMP 1\nFREQBANDTABLE\n1 2 0 0 0 0 0 0\n";
    EXPECT_TRUE(a.Update());
    HwConfigOverrides r;
    a.GetOverrides(r);
    EXPECT_TRUE(r.PreampSet);
}

}  // namespace
}  // namespace kvx::configtest
