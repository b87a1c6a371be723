// The factory steps of the 500/600 calibration object against the recording fakes: the
// LO1 level step's tries and log lines, the flatness and LO1 power tables, the VCO override
// table, and the converter's calibration archive and its conversion into the five
// gain-configuration tables of the system flash.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "common/control_registers.hpp"
#include "common/scratch_cells.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/MfcAmplitudeCalibConstant.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "platform/settings.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/null_usb.hpp"
#include "toolbelt/ZipFile.hpp"
#include "tests/support/text_file.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using KVX500_API::cCalibration500;

// Runs the factory steps of the calibration object on recording fakes, so a test scripts the
// answers of the hardware and then reads back the calls, log lines and flash files that result.
// FactoryCal500 covers the LO1 level step and the flatness, power and override tables.
// ConverterCal500 below adds a folder of made-up measurements, which is packed into an archive in
// flash area 1 and converted into five tables in area 0. Log, recorders and flash folders keep
// their content within a test, so loops over cases clear what they count.
class FactoryCal500 : public CalConst500 {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the object is built over its fakes. The mask and
        // the serial number are set before construction, and the log is emptied after it, so lines
        // written while constructing are not counted by a test.
        CalConst500::SetUp();
        KVX_API::GLOGGER().setCurrentLogMask(~0ull);
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        cal = std::make_unique<cCalibration500>(context, dm, rf, hw, usb, iq);
        KVX_API::GLOGGER().resetLog();
    }
    void TearDown() override
    {
        // The object was built on the base fixture's fakes, so it is destroyed before the base
        // tears down.
        cal.reset();
        CalConst500::TearDown();
    }
    // The last value handed to SetCalibrationInProgress.
    std::string inProgress() { return dm.recorder().lastArgs("SetCalibrationInProgress")[0]; }

    kvx::fakes::NullUSB500 usb;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    // Declared after usb, iq and context, so that it is also destroyed before them if TearDown has
    // not released it.
    std::unique_ptr<cCalibration500> cal;
};

TEST_F(FactoryCal500, Lo1LevelStepTriesUntilLockAndLogsEachTryButALockAtOnce)
{
    // A lock at the first try logs one summary line and no line per try. With two unlocked tries
    // there are three tunings, two "unlocked" lines, one "locked" line and the retries summary.
    // Six unlocked tries use up the first try and its five retries, and end in the timeout line
    // and errorOscUnlock.
    const struct {
        int unlockedTries;
        KVX_API::Status status;
        int tunings;
        int unlockedLines, lockedLines, firstTryLines, retriesLines, timeoutLines;
    } cases[] = {
        {0, noError, 1, 0, 0, 1, 0, 0},
        {2, noError, 3, 2, 1, 0, 1, 0},
        {6, errorOscUnlock, 6, 6, 0, 0, 0, 1},
    };
    const std::string tryLine = "CalLO1Level_SetOutputPower - LO1 freq = 4620.00 MHz, Power -3 dBm  outIsel 7, ";
    // A map whose unlock fields lie away from the status register's usual bits: every try
    // waits on the tuning code's mask of LO1's and its clock's fields in this map.
    KVX_API::cControlRegisters regs;
    // As the expected mask shows, the first number is the lowest bit and the second the width: one
    // bit at 2 gives 0x0004, two bits at 13 give 0x6000, together 0x6004. The TG and LO2 fields
    // sit at bits 9 and 4, so a mask that wrongly included them would differ.
    regs.LO1Unlock = {2, 1, 0};
    regs.LO1ClockUnlock = {13, 2, 0};
    regs.TGUnlock = {9, 1, 0};
    regs.LO2Unlock = {4, 1, 0};
    rf.recorder().answer<KVX_API::cControlRegisters*>("GetControlRegisters", &regs);
    const std::string mask = kvx::fakes::formatArg(
        KVX500_API::LockWaitMask500(&regs, KVX500_API::kLockWaitLO1 | KVX500_API::kLockWaitLO1Clock));
    // Checks the helper against a hand-worked value first; otherwise the comparison in the loop
    // would only set the helper against itself.
    ASSERT_EQ(mask, kvx::fakes::formatArg(std::uint16_t {0x6004}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unlockedTries);
        KVX_API::GLOGGER().resetLog();
        hw.recorder().clear();
        rf.recorder().clear();
        // The output flag says locked in all cases, so it is the returned status that makes a try
        // fail.
        hw.recorder().output<bool>("CheckLo1LockStatus", 0, true);
        hw.recorder().answer<KVX_API::Status>("CheckLo1LockStatus", noError);
        // The one-time answers are used up before the standing noError set above. In the last case
        // exactly six are queued, so a seventh try would find a lock and break the expected
        // status.
        for (int i = 0; i < c.unlockedTries; ++i)
            hw.recorder().answerOnce<KVX_API::Status>("CheckLo1LockStatus", errorOscUnlockLocal);
        EXPECT_EQ(cal->CalLO1Level_SetOutputPower(4.62e9, -3, 7), c.status);
        EXPECT_EQ(static_cast<int>(hw.recorder().count("SetLO1FreqEx")), c.tunings);
        std::vector<std::string> waits;
        // Picks out the writes to the lock-wait cell among all calls on the fake. One write of the
        // mask is expected per tuning, so a retry has to write it again and may not rely on the
        // first.
        for (const auto& call : rf.recorder().calls())
            if (call.name == "WriteScratchPadU16" &&
                call.args.at(0) == kvx::fakes::formatArg(KVX_API::scratch::kWaitForLock))
                waits.push_back(call.args.at(1));
        EXPECT_EQ(waits, std::vector<std::string>(static_cast<std::size_t>(c.tunings), mask));
        EXPECT_EQ(hw.recorder().lastArgs("CheckLo1LockStatus")[1], "10000");
        EXPECT_EQ(logCount(tryLine + "unlocked"), c.unlockedLines);
        EXPECT_EQ(logCount(tryLine + "locked"), c.lockedLines);
        EXPECT_EQ(logCount("Power -3 dBm, outIsel 7, locked first try"), c.firstTryLines);
        EXPECT_EQ(logCount("Power -3 dBm, outIsel 7, locked (retries=2)"), c.retriesLines);
        EXPECT_EQ(logCount("ERROR: CalLO1Level_SetOutputPower, LO1=4620.00 MHz, Power -3 dBm  outIsel 7 timed out "
                           "after 5 retries."),
                  c.timeoutLines);
        // The sum leaves no room for an additional line naming the step: two unlocked tries make 2
        // + 1 + 1 = 4 lines, and the timeout case makes 6 + 1 = 7.
        EXPECT_EQ(logCount("CalLO1Level_SetOutputPower"),
                  c.unlockedLines + c.lockedLines + c.firstTryLines + c.retriesLines + c.timeoutLines);
        // The forced level stays in force whatever the outcome.
        std::int32_t level = 0, setting = 0;
        // Asked at 9 GHz, far from the 4.62 GHz that was tuned, so the answer comes from the
        // forced level and not from an entry for that frequency.
        EXPECT_EQ(cal->GetLo1OutputLevel(9e9, &level, &setting), noError);
        EXPECT_EQ(level, -3);
        EXPECT_EQ(setting, 7);
    }
}

TEST_F(FactoryCal500, FlatnessColumnsAndCalibrationInProgress)
{
    double freqs[3] = {1e8, 1e9, 3e9};
    ASSERT_EQ(cal->BeginTgFlatnessCal(3, freqs), noError);
    EXPECT_EQ(inProgress(), "true");
    std::uint32_t column[3] = {5, 6, 7};
    EXPECT_EQ(cal->SetTgFlatnessCalColumn(1, 3, column), noError);
    std::uint32_t wrong[2] = {9, 9};
    // A column must have as many values as the begin call gave frequencies. Both refused calls
    // name column 1 again, so the read below also shows that they did not change 5, 6, 7.
    EXPECT_EQ(cal->SetTgFlatnessCalColumn(1, 2, wrong), errorParameter);
    EXPECT_EQ(cal->SetTgFlatnessCalColumn(1, 3, nullptr), errorParameter);
    std::int32_t count = 0;
    std::uint32_t* back = nullptr;
    // The getter allocates the array and the caller releases it with delete[].
    ASSERT_EQ(cal->GetTgFlatnessCalColumn(1, &count, &back), noError);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<std::uint32_t>(back, back + 3), (std::vector<std::uint32_t> {5, 6, 7}));
    delete[] back;

    // A store clears the flag even when the flash refuses it.
    dm.recorder().answerOnce<KVX_API::Status>("AddFlashFile", errorCalConfigDataWrite);
    EXPECT_NE(cal->StoreTgFlatnessCal(), noError);
    EXPECT_EQ(inProgress(), "false");
    // A begin that fails does not leave it set.
    EXPECT_EQ(cal->BeginTgFlatnessCal(2, nullptr), errorParameter);
    // inProgress() reads the last recorded call, so this holds whether the failed begin set and
    // cleared the flag or did not touch it.
    EXPECT_EQ(inProgress(), "false");
}

TEST_F(FactoryCal500, Lo1PowerTableAndOverrideTable)
{
    double f = 4.62e9;
    std::int32_t level = -2;
    // The current column is optional and null stands for a table without one.
    ASSERT_EQ(cal->StoreLo1OutputPowerCal(1, &f, &level, nullptr), noError);
    std::uint32_t count = 0;
    double* freqs = nullptr;
    std::int32_t* levels = nullptr;
    std::int32_t* settings = nullptr;
    ASSERT_EQ(cal->GetLo1OutputPowerEntries(&count, &freqs, &levels, &settings), noError);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(freqs[0], 4.62e9);
    EXPECT_EQ(levels[0], -2);
    delete[] freqs;
    delete[] levels;
    delete[] settings;
    EXPECT_EQ(cal->GetLo1OutputPowerEntries(nullptr, &freqs, &levels, &settings), errorParameter);

    // A start value other than 0 shows that the count is really written. With no override entries,
    // index 0 is already past the end and is refused below.
    count = 99;
    EXPECT_EQ(cal->GetLo1VcoFreqOverrideCount(&count), noError);
    EXPECT_EQ(count, 0u);
    double a = 0, b = 0, c = 0;
    std::uint32_t ofs = 0;
    EXPECT_EQ(cal->GetLo1VcoFreqOverrideEntry(0, &a, &b, &c, &ofs), errorParameter);
}

TEST_F(FactoryCal500, Lo1PowerEntriesSetEveryOutPointer)
{
    // A caller frees all three arrays it gets back, so every out pointer is set on every
    // path: the current column null for a table without one (what the factory command
    // stores), everything null and the count 0 on a failure.
    using Store = KVX_API::Status (cCalibration500::*)(std::uint32_t, double*, std::int32_t*, std::int32_t*);
    using Get = KVX_API::Status (cCalibration500::*)(std::uint32_t*, double**, std::int32_t**, std::int32_t**);
    // Member pointers let the same cases run on both LO1 power tables, which have to keep the same
    // contract for their out pointers.
    const struct {
        const char* name;
        Store store;
        Get get;
    } tables[] = {
        {"LO1", &cCalibration500::StoreLo1OutputPowerCal, &cCalibration500::GetLo1OutputPowerEntries},
        {"LO1 to the converter", &cCalibration500::StoreLo1MFCOutputPowerCal,
         &cCalibration500::GetLo1MFCOutputPowerEntries},
    };
    double f[2] = {4.62e9, 6e9};
    std::int32_t level[2] = {-2, 3};
    std::int32_t current[2] = {5, 6};
    const struct {
        const char* name;
        bool store;
        std::int32_t* current;
        KVX_API::Status status;
    } cases[] = {
        // (in this order: a new calibration object holds no table yet)
        {"no table", false, nullptr, errorParameter},
        {"without the current column", true, nullptr, noError},
        {"with the current column", true, current, noError},
    };
    for (const auto& t : tables)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(t.name) + ", " + c.name);
            if (c.store) {
                ASSERT_EQ((cal.get()->*t.store)(2, f, level, c.current), noError);
            }
            // The pointers start at local variables and the count at 99, so a path that forgets to
            // set one is told apart from a path that sets it to null or 0.
            double staleFreq = 0.0;
            std::int32_t staleInt = 0;
            std::uint32_t count = 99;
            double* freqs = &staleFreq;
            std::int32_t* levels = &staleInt;
            std::int32_t* settings = &staleInt;
            ASSERT_EQ((cal.get()->*t.get)(&count, &freqs, &levels, &settings), c.status);
            if (c.status != noError) {
                EXPECT_EQ(count, 0u);
                EXPECT_EQ(freqs, nullptr);
                EXPECT_EQ(levels, nullptr);
            } else {
                ASSERT_EQ(count, 2u);
                EXPECT_EQ(std::vector<double>(freqs, freqs + 2), std::vector<double>(f, f + 2));
                EXPECT_EQ(std::vector<std::int32_t>(levels, levels + 2), std::vector<std::int32_t>(level, level + 2));
            }
            // Also covers the case without a table, whose current is null too: the settings
            // pointer is then expected null just as after a store without that column.
            if (c.current == nullptr) {
                EXPECT_EQ(settings, nullptr);
            } else {
                ASSERT_NE(settings, nullptr);
                EXPECT_EQ(std::vector<std::int32_t>(settings, settings + 2),
                          std::vector<std::int32_t>(current, current + 2));
            }
            // Deleting a null pointer does nothing, so the same three lines serve the failure case
            // and the table without a current column.
            delete[] freqs;
            delete[] levels;
            delete[] settings;

            // A missing count: the pointers the caller did give are still set.
            freqs = &staleFreq;
            levels = settings = &staleInt;
            EXPECT_EQ((cal.get()->*t.get)(nullptr, &freqs, &levels, &settings), errorParameter);
            EXPECT_EQ(freqs, nullptr);
            EXPECT_EQ(levels, nullptr);
            EXPECT_EQ(settings, nullptr);
        }
}

// ---- converter calibration data ----------------------------------------------------------

constexpr const char* kLetters[] = {"A", "B", "C", "D", "E"};
// Number of attenuation settings per configuration, in the order of kLetters: A and B have 10, C
// 20, D 22 and E 32. The two arrays must stay in step.
constexpr int kAttens[] = {10, 10, 20, 22, 32};

// Adds the converter side: a measurement folder, a builder for the archive in flash area 1 and a
// check for leftover extraction folders. Tests first call writeFolder, then either store the
// folder through the calibration object or place an archive directly with putArchive and convert
// it.
class ConverterCal500 : public FactoryCal500 {
protected:
    void SetUp() override
    {
        FactoryCal500::SetUp();
        folder = root_.path() / "measured";
        fs::create_directories(folder);
        // Revision 1 goes with eight bands. A test that wants another layout has to change this
        // answer and the number of bands it writes together.
        rf.recorder().answer<std::int32_t>("GetMFCBoardRevision", 1);
    }
    // A measurement folder of bands 1..bands, every letter; band b, column k reads -(k + b / 10).
    void writeFolder(const std::string& serialLine, int bands)
    {
        // The serial stands between two other lines, so it has to be found by its key and not by
        // its position.
        std::ofstream(folder / "config.txt") << "Station=7\n" << serialLine << "\nOperator=x\n";
        for (int l = 0; l < 5; ++l)
            for (int b = 1; b <= bands; ++b) {
                std::ofstream out(folder / ("Config_" + std::string(kLetters[l]) + "_Band_" + std::to_string(b) + ".csv"));
                out << "# measured band " << b << "\nFREQ,BASELINE";
                for (int k = 1; k <= kAttens[l]; ++k)
                    out << ",ATTEN_" << k;
                out << "\n";
                // Twelve rows from 7 to 40 GHz enclose the whole output grid. A column has the
                // same value in all rows, so interpolation cannot change it and a result names its
                // origin: -2.3 can only be band 3, column 2.
                for (int r = 0; r < 12; ++r) {
                    out << 7.0 + r * 3.0 << ",0";
                    for (int k = 1; k <= kAttens[l]; ++k)
                        out << "," << -(k + b / 10.0);
                    out << "\n";
                }
            }
    }
    // The archive step expects the folder with its trailing separator; without one it returns
    // errorParameter.
    std::string folderArg() { return folder.string() + "/"; }
    // The archive as the converter flash holds it, built from the folder (some names left
    // out, some added).
    void putArchive(const std::vector<std::string>& skip = {}, const std::vector<std::string>& extraNames = {})
    {
        // Built outside the measurement folder, so the archive being written does not turn up in
        // the directory walk below.
        const fs::path zip = root_.path() / "built.zip";
        fs::remove(zip);
        ZipFile z(zip.string(), true);
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // Leaves out what an archive run may have put into the folder, so that only
            // measurement files and the configuration are packed.
            if (name.ends_with(".zip") || name == "log.txt")
                continue;
            if (std::find(skip.begin(), skip.end(), name) == skip.end()) {
                ASSERT_TRUE(z.Add(e.path().string(), name));
            }
        }
        // The added names all carry the content of config.txt; only the name matters to the tests
        // that use them.
        for (const auto& n : extraNames)
            ASSERT_TRUE(z.Add((folder / "config.txt").string(), n));
        // A zip file gets its central directory at the end, so it has to be closed before it is
        // copied. The copy goes straight into the fake's folder and leaves no AddFlashFile call in
        // the recorder.
        ASSERT_TRUE(z.Close());
        fs::copy_file(zip, dm.FlashFolder(1) / "xr_mfc-cw-adjust.zip", fs::copy_options::overwrite_existing);
    }
    bool extractionFoldersLeft()
    {
        // Searches by prefix, since the conversion makes its working folder under the engineering
        // directory and the rest of the name is not fixed here.
        for (const auto& e : fs::directory_iterator(kvx::platform::engineeringDir()))
            if (e.path().filename().string().starts_with("_cso-mfc-data"))
                return true;
        return false;
    }

    fs::path folder;
};

TEST_F(ConverterCal500, ArchiveReachesTheConverterFlashWithItsSerial)
{
    writeFolder("MFC serial number=MFC-0042", 8);
    ASSERT_EQ(cal->StoreMfcCalibrationArchive(folderArg().c_str()), noError);
    // The recorder stores text arguments with their quotes, so these belong to the expected
    // string.
    EXPECT_EQ(dm.recorder().lastArgs("SetMFCSerialNumber")[0], "\"MFC-0042\"");
    EXPECT_EQ(dm.recorder().lastArgs("MountFlash"), (std::vector<std::string> {"1", "true"}));
    ASSERT_TRUE(fs::exists(dm.FlashFolder(1) / "xr_mfc-cw-adjust.zip"));
    ZipFile copy((dm.FlashFolder(1) / "xr_mfc-cw-adjust.zip").string(), false);
    // Five configurations with eight bands make 40 files, and config.txt is the 41st.
    EXPECT_EQ(copy.ExtractAll((root_.path() / "check").string()), 41);
    const std::vector<std::string> log = kvx::test::splitLines(kvx::test::readFile(folder / "log.txt"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find(": Processing MFC module: MFC-0042"), std::string::npos);
    EXPECT_NE(log.back().find(": Complete"), std::string::npos);
}

TEST_F(ConverterCal500, ArchiveFailuresTouchNeitherFlash)
{
    // The first case fails before a log is opened. The serial cases fail on the configuration,
    // where a key that is merely similar counts as missing. The last one has a good serial but
    // lacks band 8, and even then the serial must not have been sent to the converter.
    const struct {
        const char* what;
        std::string serialLine;
        int bands;
        bool trailingSeparator;
        KVX_API::Status status;
        const char* logLine;  // null: no log file at all
    } cases[] = {
        {"no separator", "MFC serial number=MFC-1", 8, false, errorParameter, nullptr},
        {"no serial", "MFC serial=MFC-1", 8, true, errorParameter, "ERROR - Missing MFC serial number"},
        {"serial with a path", "MFC serial number=../../evil", 8, true, errorParameter,
         "ERROR - Invalid MFC serial number"},
        {"dot serial", "MFC serial number=.hidden", 8, true, errorParameter, "ERROR - Invalid MFC serial number"},
        {"band missing", "MFC serial number=MFC-1", 7, true, errorMFCWriteCalFile, "ERROR Unable to add: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty folder matters: band 8 files of an earlier case would complete
        // the seven-band folder, and an old log.txt could satisfy or spoil the log checks.
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeFolder(c.serialLine, c.bands);
        dm.recorder().clear();
        const std::string arg = c.trailingSeparator ? folderArg() : folder.string();
        EXPECT_EQ(cal->StoreMfcCalibrationArchive(arg.c_str()), c.status);
        EXPECT_EQ(dm.recorder().count("MountFlash"), 0u);
        EXPECT_EQ(dm.recorder().count("AddFlashFile"), 0u);
        EXPECT_EQ(dm.recorder().count("SetMFCSerialNumber"), 0u);
        if (c.logLine == nullptr)
            EXPECT_FALSE(fs::exists(folder / "log.txt"));
        else
            EXPECT_NE(kvx::test::readFile(folder / "log.txt").find(c.logLine), std::string::npos);
        EXPECT_FALSE(fs::exists(root_.path() / "evil.zip"));
    }
    EXPECT_EQ(cal->StoreMfcCalibrationArchive(nullptr), errorParameter);
}

TEST_F(ConverterCal500, ConversionWritesFiveTablesInTheTableFormat)
{
    // Revision 1 is converted with eight bands and revision 10 with five. Revision 10 runs last,
    // and its tables are the ones read after the loop.
    const struct {
        int revision, bands;
    } cases[] = {{1, 8}, {10, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Removes the tables of the previous revision, so the existence checks below can only be
        // met by this run.
        fs::remove_all(dm.FlashFolder(0));
        rf.recorder().answer<std::int32_t>("GetMFCBoardRevision", c.revision);
        writeFolder("MFC serial number=MFC-0042", c.bands);
        // One name points out of the extraction folder and one into a subfolder. Both are to be
        // skipped without failing the conversion.
        putArchive({}, {"../outside.csv", "sub/Config_A_Band_1.csv"});
        dm.recorder().clear();
        ASSERT_EQ(cal->CalGP_MFC_CSOConvertCalData(), noError);
        // 41 files for eight bands and 26 for five; the two added entries are not counted. The log
        // is not emptied between the cases, but the differing numbers keep each line unique.
        EXPECT_EQ(logCount(std::to_string(5 * c.bands + 1) + " files extracted to "), 1);
        for (int l = 0; l < 5; ++l)
            EXPECT_TRUE(fs::exists(dm.FlashFolder(0) / ("xr_MFCGainConfig_" + std::string(kLetters[l]) + ".csv")));
        EXPECT_EQ(dm.recorder().lastArgs("AddFlashFile")[3], "1") << "the last table completes the update";
        EXPECT_FALSE(extractionFoldersLeft());
        EXPECT_FALSE(fs::exists(kvx::platform::engineeringDir() / "outside.csv"));
    }

    // Revision 10 table A: the configuration, each band's kept lines, the header, then
    // the bands' grids.
    const std::vector<std::string> a =
        kvx::test::splitLines(kvx::test::readFile(dm.FlashFolder(0) / "xr_MFCGainConfig_A.csv"));
    ASSERT_GT(a.size(), 8u);
    // The three configuration lines take rows 0 to 2 and the five bands' comment lines rows 3 to
    // 7, which puts the header in row 8 and the first grid line in row 9.
    EXPECT_EQ(a[0], "# Station=7");
    EXPECT_EQ(a[1], "# MFC serial number=MFC-0042");
    EXPECT_EQ(a[3], "# FilterBand: 1  # measured band 1");
    EXPECT_EQ(a[7], "# FilterBand: 5  # measured band 5");
    // The output numbers its columns from 0 while the measured files start at ATTEN_1, so ATTEN_0
    // holds the measured setting 1: -(1 + 1 / 10) = -1.100 in band 1.
    EXPECT_EQ(a[8], "FREQ(GHz),BASELINE, ATTEN_0, ATTEN_1, ATTEN_2, ATTEN_3, ATTEN_4, ATTEN_5, ATTEN_6, ATTEN_7, "
                    "ATTEN_8, ATTEN_9");
    EXPECT_EQ(a[9], "   7.501, 0,  -1.100,  -2.100,  -3.100,  -4.100,  -5.100,  -6.100,  -7.100,  -8.100,  -9.100, -10.100");
}

TEST_F(ConverterCal500, AnArchiveInflatingBeyondWhatTheReadersTakeIsRefusedWhole)
{
    writeFolder("MFC serial number=MFC-0042", 8);
    // One band table a byte longer than its reader takes (comment lines, so the file itself
    // would still parse up to there).
    {
        // Appending keeps the valid rows in front. The comment line alone is already longer than
        // the limit, so the file exceeds it whatever the measured part takes.
        std::ofstream out(folder / "Config_E_Band_8.csv", std::ios::app);
        out << "#" << std::string(KVX500_API::MfcGainConfigTable::kMaxFileBytes, ' ') << "\n";
    }
    putArchive();
    EXPECT_EQ(cal->CalGP_MFC_CSOConvertCalData(), errorMFCFileFormatError);
    EXPECT_EQ(logCount("MFC calibration archive "), 1);
    // The oversized file belongs to E, the last configuration. That not even A exists shows the
    // sizes are checked before the first table is made, unlike a missing band, which stops the run
    // only at its own configuration.
    EXPECT_FALSE(fs::exists(dm.FlashFolder(0) / "xr_MFCGainConfig_A.csv")) << "no table is made";
    EXPECT_FALSE(extractionFoldersLeft());
}

TEST_F(ConverterCal500, BandOneOfRevisionOneRunsOnTheTenMegahertzGrid)
{
    writeFolder("MFC serial number=MFC-0042", 8);
    putArchive();
    ASSERT_EQ(cal->CalGP_MFC_CSOConvertCalData(), noError);
    const std::vector<std::string> e =
        kvx::test::splitLines(kvx::test::readFile(dm.FlashFolder(0) / "xr_MFCGainConfig_E.csv"));
    std::vector<std::string> band1;
    for (const auto& l : e)
        if (!l.empty() && l[0] != '#' && l.find("FREQ") == std::string::npos) {
            // stod skips the leading blanks and stops at the comma, which yields the frequency.
            // Band 1 includes 10.000 GHz, so the comparison does too.
            const double ghz = std::stod(l);
            if (ghz <= 10.0)
                band1.push_back(l.substr(0, 8));
        }
    // The start point 7.501 plus the 10 MHz steps from 7.510 to 10.000, which are 250 points, make
    // 251.
    ASSERT_EQ(band1.size(), 251u);
    EXPECT_EQ(band1[0], "   7.501");
    EXPECT_EQ(band1[1], "   7.510");
    EXPECT_EQ(band1[2], "   7.520");
    EXPECT_EQ(band1.back(), "  10.000");
    // The table ends with band 8, whose first setting reads -(1 + 8 / 10) = -1.800.
    EXPECT_NE(e.back().find("  31.800, 0,  -1.800"), std::string::npos) << e.back();
}

TEST_F(ConverterCal500, FailureAtOneConfigurationKeepsTheEarlierTablesAndNoEarlierRunFillsTheGap)
{
    writeFolder("MFC serial number=MFC-0042", 8);
    putArchive();
    ASSERT_EQ(cal->CalGP_MFC_CSOConvertCalData(), noError);
    // Clears the first run's tables, so that A and B below are proved to come from the second run
    // and a leftover C cannot hide its failure.
    fs::remove_all(dm.FlashFolder(0));

    // The same module again, its archive now without one band of C: the earlier run's
    // extracted file must not stand in for it.
    putArchive({"Config_C_Band_3.csv"});
    // Configurations are converted and stored one after another from A on. The missing band stops
    // the run at C: A and B remain in the flash, and D is not attempted although its files are
    // complete.
    EXPECT_EQ(cal->CalGP_MFC_CSOConvertCalData(), errorMFCReadCalFile);
    EXPECT_TRUE(fs::exists(dm.FlashFolder(0) / "xr_MFCGainConfig_A.csv"));
    EXPECT_TRUE(fs::exists(dm.FlashFolder(0) / "xr_MFCGainConfig_B.csv"));
    EXPECT_FALSE(fs::exists(dm.FlashFolder(0) / "xr_MFCGainConfig_C.csv"));
    EXPECT_FALSE(fs::exists(dm.FlashFolder(0) / "xr_MFCGainConfig_D.csv"));
    EXPECT_EQ(logCount("Failed MFC Config C, (20 atten settings), some error (4202)"), 1);
    EXPECT_FALSE(extractionFoldersLeft());

    // Without the archive in the converter flash, the flash's own code.
    fs::remove(dm.FlashFolder(1) / "xr_mfc-cw-adjust.zip");
    EXPECT_NE(cal->CalGP_MFC_CSOConvertCalData(), noError);
    EXPECT_EQ(logCount("MFC cal data not located in MFC flash, status = "), 1);
    // A revision that carries no known band layout.
    rf.recorder().answer<std::int32_t>("GetMFCBoardRevision", 3);
    // The folder still holds all bands of A, so it is the unknown revision 3 that makes this fail.
    EXPECT_EQ(cal->AssembleCSOVNAData(folder.string().c_str(), "A", 8, 10, false), errorMFCReadCalFile);
    // The same revision is still set, yet the status differs: the configuration name is checked
    // before the band layout is looked up.
    EXPECT_EQ(cal->AssembleCSOVNAData(folder.string().c_str(), "../x", 8, 10, false), errorParameter);
}

TEST_F(ConverterCal500, ArchiveEntryNamesAndSerialsByTheConverterFormat)
{
    // The whole name has to match, including upper and lower case: config.txt, or a letter A to E
    // with a band number that has no leading zero. Band 10 passes although the layouts tested here
    // end at 8, so the name check does not depend on the board revision.
    const struct {
        const char* name;
        bool accepted;
    } entries[] = {
        {"config.txt", true},          {"Config_A_Band_1.csv", true},    {"Config_E_Band_10.csv", true},
        {"Config_F_Band_1.csv", false}, {"Config_A_Band_0.csv", false},   {"Config_A_Band_01.csv", false},
        {"../config.txt", false},      {"x/Config_A_Band_1.csv", false}, {"Config_A_Band_1.csv.exe", false},
        {"/config.txt", false},        {"Config_A_Band_.csv", false},    {"CONFIG.TXT", false},
    };
    for (const auto& e : entries)
        EXPECT_EQ(cCalibration500::IsMfcArchiveEntry(e.name), e.accepted) << e.name;
    // Letters, digits, dot, underscore and hyphen are accepted. An empty serial, a leading dot, a
    // blank and both kinds of path separator are refused.
    const struct {
        const char* serial;
        bool accepted;
    } serials[] = {{"MFC-0042", true}, {"a.b_c-9", true}, {"", false},    {".x", false},
                   {"a/b", false},     {"a\\b", false},   {"a b", false}, {"..", false}};
    for (const auto& s : serials)
        EXPECT_EQ(cCalibration500::IsAcceptableMfcSerial(s.serial), s.accepted) << s.serial;
}

}  // namespace
}  // namespace kvx::family500test
