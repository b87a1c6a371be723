// The factory commands of the flash export on an emulated instrument with a converter (32 GHz
// unless a case fits another): a measurement folder into the converter's flash, its archive
// converted into the system flash's gain-configuration tables by the converter's board
// revision, and the LO1 power table's low entry.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/calibration_base.hpp"
#include "platform/settings.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;

class FactoryCalE2E500 : public Emulated500 {
protected:
    FactoryCalE2E500() { converter_ = kvx::emu::Board500::Converter::GHz32; }

    // The factory folder: configuration and bands 1..bands of every configuration; band b,
    // setting k reads -(k + b / 10).
    void writeFactoryFolder(const std::string& serialLine, int bands = 8)
    {
        const fs::path dir = kvx::platform::engineeringDir() / "KVX_FactoryCal";
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "config.txt") << serialLine << "\n";
        const char* letters[] = {"A", "B", "C", "D", "E"};
        const int attens[] = {10, 10, 20, 22, 32};
        for (int l = 0; l < 5; ++l)
            for (int b = 1; b <= bands; ++b) {
                std::ofstream out(dir / ("Config_" + std::string(letters[l]) + "_Band_" + std::to_string(b) + ".csv"));
                out << "FREQ,BASELINE\n";
                for (int r = 0; r < 12; ++r) {
                    out << 7.0 + r * 3.0 << ",0";
                    for (int k = 1; k <= attens[l]; ++k)
                        out << "," << -(k + b / 10.0);
                    out << "\n";
                }
            }
    }
    static int logCount(const std::string& needle) { return kvx::test::logCount(needle); }
    std::string flashText(std::uint32_t area, const char* name, ReturnStatus* st)
    {
        const fs::path disk = root_.path() / ("taken_" + std::string(name));
        *st = RetrieveFlashFile(area, string2wstring(disk.string()).c_str(), name);
        std::ifstream in(disk, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(FactoryCalE2E500, ConverterDataTravelToTheConverterAndBackIntoTheTables)
{
    // Band b's lines in the tables read -(k + b / 10) for setting k; band 1 runs on the
    // 10 MHz grid from 7.501 GHz to its top, the next band starts 1 MHz above it.
    // (the host numbers the 18 GHz converter's first board revision 10)
    const struct {
        kvx::emu::Board500::Converter converter;
        std::uint8_t revision;
        int bands;
        const char* band1Top;
        const char* band2First;
        const char* lastLine;
    } cases[] = {
        {kvx::emu::Board500::Converter::GHz32, 2, 8, "\n  10.000, 0,  -1.100", "\n  10.001, 0,  -1.200",
         "\n  31.800, 0,  -1.800"},
        {kvx::emu::Board500::Converter::GHz32, 1, 8, "\n  10.000, 0,  -1.100", "\n  10.001, 0,  -1.200",
         "\n  31.800, 0,  -1.800"},
        {kvx::emu::Board500::Converter::GHz18, 1, 5, "\n   9.000, 0,  -1.100", "\n   9.001, 0,  -1.200",
         "\n  18.000, 0,  -1.500"},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.converter)) + "/" + std::to_string(c.revision));
        if (emu().board500()->converter != c.converter || emu().board500()->converterRevision != c.revision) {
            kvx::emu::Board500 board = *emu().board500();
            board.converter = c.converter;
            board.converterRevision = c.revision;
            emu().setBoard500(board);
            reconnect();
        }
        KVX_API::GLOGGER().setCurrentLogMask(~0ull);
        KVX_API::GLOGGER().resetLog();
        writeFactoryFolder("MFC serial number=XR32-0007", c.bands);
        ASSERT_EQ(TestFlash(0, 100), noError);
        EXPECT_GE(logCount("SetMFCSerialNumber(XR32-0007)"), 1);
        ReturnStatus st = noError;
        EXPECT_FALSE(flashText(1, "xr_mfc-cw-adjust.zip", &st).empty());
        EXPECT_EQ(st, noError);

        ASSERT_EQ(TestFlash(0, 101), noError);
        for (const char* letter : {"A", "B", "C", "D", "E"}) {
            SCOPED_TRACE(letter);
            const std::string table = flashText(0, (std::string("xr_MFCGainConfig_") + letter + ".csv").c_str(), &st);
            ASSERT_EQ(st, noError);
            EXPECT_NE(table.find("FREQ(GHz),BASELINE, ATTEN_0"), std::string::npos);
            EXPECT_NE(table.find("\n   7.501, 0,  -1.100,  -2.100"), std::string::npos);
            EXPECT_NE(table.find("\n   7.510, 0,  -1.100"), std::string::npos);
            EXPECT_NE(table.find("\n   7.520, 0,  -1.100"), std::string::npos);
            EXPECT_NE(table.find(c.band1Top), std::string::npos);
            EXPECT_NE(table.find(c.band2First), std::string::npos);
            EXPECT_NE(table.find(c.lastLine), std::string::npos);
            // One band's value per band the revision carries.
            std::set<std::string> bandValues;
            std::istringstream in(table);
            for (std::string line; std::getline(in, line);)
                if (line.size() > 20 && line[0] == ' ')
                    bandValues.insert(line.substr(line.find(", 0, ") + 5, 7));
            EXPECT_EQ(bandValues.size(), static_cast<std::size_t>(c.bands));
        }
    }
}

TEST_F(FactoryCalE2E500, FactoryFolderWithoutSerialOrBandStopsBeforeTheConverter)
{
    // A folder the archive cannot be made of leaves the converter and its flash untouched.
    const struct {
        const char* name;
        const char* serialLine;
        int bands;
        ReturnStatus status;
        const char* logLine;
        bool firstLine;
    } cases[] = {
        {"no serial", "Station=1", 8, errorParameter, ": ERROR - Missing MFC serial number", true},
        {"a band file missing", "MFC serial number=XR32-0007", 7, errorMFCWriteCalFile,
         ": ERROR Unable to add: ", false},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_API::GLOGGER().setCurrentLogMask(~0ull);
        KVX_API::GLOGGER().resetLog();
        writeFactoryFolder(c.serialLine, c.bands);
        EXPECT_EQ(TestFlash(0, 100), c.status);
        std::ifstream log(kvx::platform::engineeringDir() / "KVX_FactoryCal" / "log.txt");
        std::string line, text;
        std::getline(log, line);
        text = line;
        for (std::string more; std::getline(log, more);)
            text += "\n" + more;
        EXPECT_NE((c.firstLine ? line : text).find(c.logLine), std::string::npos) << text;
        EXPECT_EQ(logCount("SetMFCSerialNumber("), 0);
        ReturnStatus st = noError;
        (void)flashText(1, "xr_mfc-cw-adjust.zip", &st);
        EXPECT_NE(st, noError);
    }
}

TEST_F(FactoryCalE2E500, LowLo1PowerEntryStoredByTheFactoryCommand)
{
    connect();
    ASSERT_EQ(TestFlash(0, 102), noError);
    KVX_API::CalibrationBase* cal = dataManager().GetCalibration();
    ASSERT_NE(cal, nullptr);
    std::uint32_t count = 0;
    double* freqs = nullptr;
    std::int32_t* levels = nullptr;
    std::int32_t stale = 0;
    std::int32_t* settings = &stale;
    ASSERT_EQ(cal->GetLo1OutputPowerEntries(&count, &freqs, &levels, &settings), noError);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(freqs[0], 4.62e9);
    EXPECT_EQ(settings, nullptr) << "the command's table has no current column";
    delete[] freqs;
    delete[] levels;
    delete[] settings;
    // It went to the flash: a new connection reads it back.
    reconnect();
    cal = dataManager().GetCalibration();
    ASSERT_EQ(cal->GetLo1OutputPowerEntries(&count, &freqs, &levels, &settings), noError);
    EXPECT_EQ(count, 1u);
    delete[] freqs;
    delete[] levels;
    delete[] settings;
}

}  // namespace
}  // namespace kvx::family500test
