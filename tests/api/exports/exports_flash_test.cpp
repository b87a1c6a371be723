// Flash, factory-calibration flash, product information, Strongbox and ADC capture exports,
// through the connection object against the emulated instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "common/backend_factory.hpp"
#include "common/calibration_base.hpp"
#include "api/connection/cDataManager.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/api/connection/test_backend.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "toolbelt/StringConversions.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;

// Command numbers as they appear in the emulator's request log. The tests use them to pick out
// requests and to make the emulator refuse a command.
constexpr std::uint16_t kCmdChangeMode = 11;
constexpr std::uint16_t kCmdReadBlockHeader = 17;
constexpr std::uint16_t kCmdReadAux = 25;

// A row of a call table: the loops run the call and print the name if the status differs.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// What the factory flash commands ask of the calibration object.
struct CalCalls {
    // Entries are added in the order the calls arrive, so comparing the whole list checks order
    // and count together.
    std::vector<std::string> calls;
    std::string folder;
    double frequency = 0;
    std::int32_t level = 0;
};
// Global because the connection builds the calibration object in its own storage and the tests
// hold no pointer to it. connect() resets it for each test.
CalCalls gCal;

// Stands in for a family's calibration object. The three factory operations record their call and
// return 0, 3212 and 3418, different values that let the tests tell which status an export passes
// on and which it drops.
class FactoryCalibration : public CalibrationBase {
public:
    FactoryCalibration(DataManagerBase& dm, RFControlBase& rf, cHW& hw, cUSBControlBase& usb, IQConsumerInterface& iq)
        : CalibrationBase(dm, rf, hw, usb, iq)
    {}
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    void InitializeAfterConnect() override {}
    // Keeps a copy of the folder text, so the test can look at it after the caller's string is
    // gone.
    Status StoreMfcCalibrationArchive(const char* folder) override
    {
        gCal.calls.push_back("archive");
        gCal.folder = folder;
        return 0;
    }
    Status CalGP_MFC_CSOConvertCalData() override
    {
        gCal.calls.push_back("convert");
        return 3212;
    }
    // Reads the first frequency and level without checking the count, so the caller has to supply
    // at least one entry. The count goes into the recorded text: one entry gives "lo1 1".
    Status StoreLo1OutputPowerCal(std::uint32_t count, double* freqs, std::int32_t* levels, std::int32_t*) override
    {
        gCal.calls.push_back("lo1 " + std::to_string(count));
        gCal.frequency = freqs[0];
        gCal.level = levels[0];
        return 3418;  // a failed store does not fail the command
    }
};

// Has the signature the back-end table expects. The object is built in the storage passed in, so
// calibrationLayout must be taken from the same class as the one constructed here.
CalibrationBase* constructFactoryCal(void* s, FamilyContext&, DataManagerBase& dm, RFControlBase& rf, cHW& hw,
                                     cUSBControlBase& usb, IQConsumerInterface& iq)
{
    return ConstructInPlace<FactoryCalibration>(s, dm, rf, hw, usb, iq);
}

// The flash exports take disk paths as wide strings, while the tests build them as filesystem
// paths.
std::wstring wide(const fs::path& p) { return string2wstring(p.string()); }

class FlashExports : public kvx::conntest::ConnFixture {
protected:
    // A connected instrument of the family, with the factory calibration object.
    cDataManager& connect(int family)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = family;
        // The back-end table must be complete and installed before Connect, so that the connection
        // uses the test's calibration object.
        auto& dm = make(cfg);
        exports_ = kvx::conntest::recordingExports(static_cast<std::uint32_t>(family));
        exports_.calibrationLayout = LayoutOf<FactoryCalibration>();
        exports_.constructCalibration = &constructFactoryCal;
        dm.UseBackendExports(static_cast<std::uint32_t>(family), &exports_);
        // EXPECT, because gtest's ASSERT macros return without a value and this function returns a
        // reference.
        EXPECT_EQ(dm.Connect(0, true), 0);
        // Cleared after Connect, so a test sees only the calls it causes itself.
        gCal = {};
        return dm;
    }
    // Returns copies, so a result stays as it was while later calls add to the emulator's log.
    std::vector<kvx::emu::Request> requestsOf(std::uint16_t command)
    {
        std::vector<kvx::emu::Request> out;
        for (const auto& r : inst().requests())
            if (r.command == command)
                out.push_back(r);
        return out;
    }
    // The first payload word is the requested mode. A request without payload shows up as 0xFFFF,
    // which cannot be confused with the modes 0 and 1 the tests look for.
    std::vector<std::uint16_t> modeChanges()
    {
        std::vector<std::uint16_t> out;
        for (const auto& r : requestsOf(kCmdChangeMode))
            out.push_back(r.payload.empty() ? 0xFFFF : r.payload[0]);
        return out;
    }
    fs::path writeFile(const std::string& name, const std::string& text)
    {
        fs::path p = root_.path() / name;
        // Binary mode keeps "\n" as one byte on every platform, which the byte counts in the tests
        // rely on. The temporary stream closes at the end of this statement, so the file is
        // complete when the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // A member because connect() hands out its address; a local there would be gone as soon as
    // connect() returned.
    BackendExports exports_ {};
};

TEST_F(FlashExports, WithoutConnectionObject101AndNullArguments302)
{
    // Removes the connection object itself, which goes further than disconnecting: the exports
    // have nothing to ask.
    cDataManager::SetInstance(nullptr);
    char text[1000];
    wchar_t path[300];
    bool b = false;
    int n = 65280;
    std::int64_t t = 0;
    std::vector<std::uint8_t> blob(65280);
    std::int16_t samples[1024];
    std::uint16_t status = 0;
    // The file really exists, so a missing source file cannot be the reason for an error below.
    const fs::path file = writeFile("a.bin", "x");
    const std::wstring w = wide(file);
    const Named noObject[] = {
        {"GetFlashDirectory", [&] { return GetFlashDirectory(0, text, sizeof text); }},
        {"MountFlash", [] { return MountFlash(0, false); }},
        {"AddFlashFile", [&] { return AddFlashFile(0, w.c_str(), "a.bin", true); }},
        {"RetrieveFlashFile", [&] { return RetrieveFlashFile(0, w.c_str(), "a.bin"); }},
        {"RetrievePathToFlashFile", [&] { return RetrievePathToFlashFile(0, path, 300, "a.bin"); }},
        {"DeleteFlashFile", [] { return DeleteFlashFile(0, "a.bin"); }},
        {"ExistFlashFile", [&] { return ExistFlashFile(0, "a.bin", &b); }},
        {"TestFlash", [] { return TestFlash(0, 200); }},
        {"GetFactoryCalFlashDirectory", [&] { return GetFactoryCalFlashDirectory(text, sizeof text); }},
        {"MountFactoryCalFlash", [] { return MountFactoryCalFlash(true); }},
        {"AddFactoryCalFlashFile", [&] { return AddFactoryCalFlashFile(w.c_str(), "a.bin", true); }},
        {"RetrieveFactoryCalFlashFile", [&] { return RetrieveFactoryCalFlashFile(w.c_str(), "a.bin"); }},
        {"RetrievePathToFactoryCalFlashFile", [&] { return RetrievePathToFactoryCalFlashFile(path, 300, "a.bin"); }},
        {"DeleteFactoryCalFlashFile", [] { return DeleteFactoryCalFlashFile("*.bin"); }},
        {"ExistFactoryCalFlashFile", [&] { return ExistFactoryCalFlashFile("a.bin", &b); }},
        {"TestFactoryCalFlash", [] { return TestFactoryCalFlash(100); }},
        {"GetFlashProductInfoData", [&] { return GetFlashProductInfoData(text, text, text, text, 10); }},
        {"UpdateStrongbox", [&] { return UpdateStrongbox(blob.data(), 3); }},
        {"ReadStrongbox", [&] { return ReadStrongbox(blob.data(), &n); }},
        {"UpdateStrongboxTimestamp", [] { return UpdateStrongboxTimestamp(5); }},
        {"ReadStrongboxTimestamp", [&] { return ReadStrongboxTimestamp(&t); }},
        {"ClearStrongbox", [] { return ClearStrongbox(); }},
        {"GetCaptureADCData", [&] { return GetCaptureADCData(samples, 1024, &status, true, false); }},
    };
    for (const Named& c : noObject)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
    // Here the null check comes before the connection check: with both wrong, the answer is
    // errorParameter.
    EXPECT_EQ(GetFactoryCalFlashDirectory(nullptr, 1000), errorParameter) << "checked before anything else";

    connect(1);
    // Counted after connecting, since the connection has its own exchanges with the instrument.
    const std::size_t exchanges = inst().exchangeCount();
    // Each row spoils one argument and keeps the others valid. Besides nulls there are a capacity
    // of 0, a text length of 0, a negative blob length and a capture size of 1000, where 1024 and
    // 2048 are accepted in the capture test.
    const Named nulls[] = {
        {"GetFlashDirectory", [] { return GetFlashDirectory(0, nullptr, 1000); }},
        {"AddFlashFile path", [] { return AddFlashFile(0, nullptr, "a.bin", true); }},
        {"AddFlashFile name", [&] { return AddFlashFile(0, w.c_str(), nullptr, true); }},
        {"RetrieveFlashFile path", [] { return RetrieveFlashFile(1, nullptr, "a.bin"); }},
        {"RetrieveFlashFile name", [&] { return RetrieveFlashFile(1, w.c_str(), nullptr); }},
        {"RetrievePathToFlashFile path", [] { return RetrievePathToFlashFile(0, nullptr, 300, "a.bin"); }},
        {"RetrievePathToFlashFile capacity", [&] { return RetrievePathToFlashFile(0, path, 0, "a.bin"); }},
        {"RetrievePathToFlashFile name", [&] { return RetrievePathToFlashFile(0, path, 300, nullptr); }},
        {"DeleteFlashFile", [] { return DeleteFlashFile(0, nullptr); }},
        {"ExistFlashFile name", [&] { return ExistFlashFile(0, nullptr, &b); }},
        {"ExistFlashFile out", [] { return ExistFlashFile(0, "a.bin", nullptr); }},
        {"GetFactoryCalFlashDirectory", [] { return GetFactoryCalFlashDirectory(nullptr, 1000); }},
        {"AddFactoryCalFlashFile", [] { return AddFactoryCalFlashFile(nullptr, "a.bin", true); }},
        {"RetrieveFactoryCalFlashFile", [] { return RetrieveFactoryCalFlashFile(nullptr, "a.bin"); }},
        {"RetrievePathToFactoryCalFlashFile", [] { return RetrievePathToFactoryCalFlashFile(nullptr, 10, "a.bin"); }},
        {"DeleteFactoryCalFlashFile", [] { return DeleteFactoryCalFlashFile(nullptr); }},
        {"ExistFactoryCalFlashFile", [] { return ExistFactoryCalFlashFile("a.bin", nullptr); }},
        {"GetFlashProductInfoData buffer", [&] { return GetFlashProductInfoData(text, nullptr, text, text, 10); }},
        {"GetFlashProductInfoData length", [&] { return GetFlashProductInfoData(text, text, text, text, 0); }},
        {"UpdateStrongbox data", [] { return UpdateStrongbox(nullptr, 3); }},
        {"UpdateStrongbox length", [&] { return UpdateStrongbox(blob.data(), -1); }},
        {"ReadStrongbox buffer", [&] { return ReadStrongbox(nullptr, &n); }},
        {"ReadStrongbox length", [&] { return ReadStrongbox(blob.data(), nullptr); }},
        {"ReadStrongboxTimestamp", [] { return ReadStrongboxTimestamp(nullptr); }},
        {"GetCaptureADCData samples", [&] { return GetCaptureADCData(nullptr, 1024, &status, true, false); }},
        {"GetCaptureADCData status", [&] { return GetCaptureADCData(samples, 1024, nullptr, true, false); }},
        {"GetCaptureADCData size", [&] { return GetCaptureADCData(samples, 1000, &status, true, false); }},
    };
    for (const Named& c : nulls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
    // The status alone would not show whether a bad call had already sent something; an unchanged
    // count does.
    EXPECT_EQ(inst().exchangeCount(), exchanges) << "refused before reaching the instrument";
}

TEST_F(FlashExports, SimulatedInstrumentHasNoFlash)
{
    ASSERT_EQ(SetSimMode(), noError);
    char text[1000];
    bool b = false;
    int n = 65280;
    std::vector<std::uint8_t> blob(65280);
    std::int64_t t = 0;
    const Named calls[] = {
        {"MountFlash", [] { return MountFlash(1, true); }},
        {"GetFlashDirectory", [&] { return GetFlashDirectory(0, text, sizeof text); }},
        {"ExistFactoryCalFlashFile", [&] { return ExistFactoryCalFlashFile("a.bin", &b); }},
        {"TestFlash", [] { return TestFlash(0, 200); }},
        {"GetFlashProductInfoData", [&] { return GetFlashProductInfoData(text, text, text, text, 10); }},
        {"UpdateStrongbox", [&] { return UpdateStrongbox(blob.data(), 3); }},
        {"ReadStrongbox", [&] { return ReadStrongbox(blob.data(), &n); }},
        {"ReadStrongboxTimestamp", [&] { return ReadStrongboxTimestamp(&t); }},
        {"ClearStrongbox", [] { return ClearStrongbox(); }},
    };
    // Simulation counts as a connection, so the answer is errorNotSupported and not
    // errorNotConnected.
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotSupported) << c.name;
    // The simulated controller gives no capture blocks.
    std::int16_t samples[1024];
    std::uint16_t status = 0;
    // Any error will do; the test does not fix which one the capture reports.
    EXPECT_NE(GetCaptureADCData(samples, 1024, &status, true, false), noError);
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

TEST_F(FlashExports, FileSystemThroughTheExports)
{
    connect(1);
    ASSERT_EQ(MountFactoryCalFlash(true), noError);
    // Disk paths arrive wide and may hold any character.
    const fs::path src = writeFile("Kalibrierung \xC3\xA4\xE2\x82\xAC.csv", "1,2,3\n");
    const std::wstring wsrc = wide(src);
    // The source holds "1,2,3\n", six bytes. All three files are copies of it, which gives the
    // totals checked in the directory listings below.
    ASSERT_EQ(AddFlashFile(0, wsrc.c_str(), "xr_MFCGainConfig_A.csv", true), noError);
    // The factory-calibration calls have no area argument and work on the same system files: files
    // added by one form are found, read and deleted by the other throughout this test.
    ASSERT_EQ(AddFactoryCalFlashFile(wsrc.c_str(), "nj_refOscCC.bin", true), noError);
    ASSERT_EQ(AddFlashFile(5, wsrc.c_str(), "nj_lo1VcoCC.bin", false), noError) << "any area but 1 is the system";

    bool exists = false;
    // File names are matched without regard to case: the file was added as nj_refOscCC.bin.
    ASSERT_EQ(ExistFactoryCalFlashFile("NJ_REFOSCCC.BIN", &exists), noError);
    EXPECT_TRUE(exists);
    // Added under area 5 and found under area 0, so both numbers lead to the same files.
    ASSERT_EQ(ExistFlashFile(0, "nj_lo1VcoCC.bin", &exists), noError);
    EXPECT_TRUE(exists);

    wchar_t path[400] = {};
    ASSERT_EQ(RetrievePathToFlashFile(0, path, 400, "nj_refOscCC.bin"), noError);
    // The path handed back is a real file on disk, with the six bytes that were added.
    EXPECT_EQ(fs::file_size(fs::path(wstring2string(path))), 6u);
    // A missing file: the general form also logs it, under LOG_FFS only.
    auto logged = [&](const std::function<ReturnStatus()>& call, std::uint64_t mask) {
        GLOGGER().setCurrentLogMask(mask);
        // Empties the log first, so a message left by an earlier call cannot satisfy the search.
        GLOGGER().resetLog();
        EXPECT_EQ(call(), errorFlashFileSystemReadFileMissing);
        // The vector starts zeroed, so the search below finds a terminator behind the dumped text.
        std::vector<char> log(1 << 16);
        GLOGGER().dumpLogData(log.data(), static_cast<int>(log.size()));
        GLOGGER().setDefaultLogMask();
        return std::strstr(log.data(), "RetrievePathToFlashFile(missing.bin, 400) returned err ") != nullptr;
    };
    // The three calls fail alike and differ only in mask and form: the message needs LOG_FFS, and
    // the factory form does not write it.
    EXPECT_TRUE(logged([&] { return RetrievePathToFlashFile(0, path, 400, "missing.bin"); }, LOG_FFS));
    EXPECT_FALSE(logged([&] { return RetrievePathToFlashFile(0, path, 400, "missing.bin"); }, LOG_ERROR));
    EXPECT_FALSE(logged([&] { return RetrievePathToFactoryCalFlashFile(path, 400, "missing.bin"); }, LOG_FFS));

    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the "c" of "ck" would become part of \xBC.
    const fs::path dst = root_.path() /
        "zur\xC3\xBC"
        "ck.csv";
    ASSERT_EQ(RetrieveFactoryCalFlashFile(wide(dst).c_str(), "xr_MFCGainConfig_A.csv"), noError);
    std::ifstream in(dst, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1,2,3\n");

    char text[2000];
    text[0] = '\0';
    ASSERT_EQ(GetFactoryCalFlashDirectory(text, sizeof text), noError);
    // The "|" before and the line break after make sure the whole file name is listed and not just
    // part of a longer one.
    EXPECT_NE(std::strstr(text, "|xr_MFCGainConfig_A.csv\n"), nullptr) << text;
    // Three files of six bytes each make 18.
    EXPECT_NE(std::strstr(text, "Files: 3 (18 bytes"), nullptr) << text;

    // A leading "*" removes by pattern.
    ASSERT_EQ(DeleteFactoryCalFlashFile("*.csv"), noError);
    ASSERT_EQ(ExistFlashFile(0, "xr_MFCGainConfig_A.csv", &exists), noError);
    EXPECT_FALSE(exists);
    ASSERT_EQ(DeleteFlashFile(0, "nj_lo1VcoCC.bin"), noError);
    text[0] = '\0';
    ASSERT_EQ(GetFlashDirectory(0, text, sizeof text), noError);
    // Of the three files, the pattern removed the .csv and the call above removed nj_lo1VcoCC.bin,
    // which leaves nj_refOscCC.bin with six bytes.
    EXPECT_NE(std::strstr(text, "Files: 1 (6 bytes"), nullptr) << text;

    // No MFC module: the MFC area has no file system.
    EXPECT_EQ(MountFlash(1, true), errorFlashFileSystemNotMounted);
    EXPECT_EQ(AddFlashFile(1, wsrc.c_str(), "mfc.zip", true), errorFlashFileSystemNotMounted);

    // The instrument refusing flash mode: nothing else is asked of it.
    inst().setCommandError(kCmdChangeMode, 1);
    // Taken after the refusal is set up. The sum of three request counts stays the same only if
    // none of these commands is sent.
    const std::size_t before = requestsOf(kCmdReadAux).size() + requestsOf(7).size() + requestsOf(29).size();
    EXPECT_EQ(ExistFlashFile(0, "nj_refOscCC.bin", &exists), errorChangeToFlashMode);
    EXPECT_EQ(MountFlash(0, false), errorChangeToFlashMode);
    EXPECT_EQ(requestsOf(kCmdReadAux).size() + requestsOf(7).size() + requestsOf(29).size(), before);
    inst().clearCommandErrors();
}

TEST_F(FlashExports, ProductInformationRoundTripWithBlockCrc)
{
    auto& dm = connect(1);
    ASSERT_EQ(dm.SetFlashProductInfoData("KVX508", "PS1234", "BS5678", "OPT-TG"), noError);
    auto block = inst().block(0);
    // Four texts of 256 bytes each: 4 x 256 = 1024, whatever the length of the texts.
    EXPECT_EQ(block.length, 1024u);
    EXPECT_EQ(block.crc, 0x43F8) << "CRC-16/ARC over the four 256-byte fields";
    EXPECT_EQ(block.pages.size(), 4u);

    char m[256], p[256], b[256], o[256];
    ASSERT_EQ(GetFlashProductInfoData(m, p, b, o, 256), noError);
    EXPECT_STREQ(m, "KVX508");
    EXPECT_STREQ(p, "PS1234");
    EXPECT_STREQ(b, "BS5678");
    EXPECT_STREQ(o, "OPT-TG");

    // One item replaced, the others kept as read.
    ASSERT_EQ(dm.SetFlashProductInfoItem(3, "OPT-MFC"), noError);
    // Items are counted from 0, so 3 is the fourth text. Replacing it changes the block's CRC,
    // which covers all four fields and has to be written anew with them.
    EXPECT_EQ(inst().block(0).crc, 0xFB48);
    // Room for three characters and the terminator, so "KVX508" comes back as "KVX".
    char item[4];
    ASSERT_EQ(dm.GetFlashProductInfoItem(0, item, sizeof item), noError);
    EXPECT_STREQ(item, "KVX") << "cut to the caller's buffer";
    // The length applies to each of the four buffers and includes the terminator: 5 leaves four
    // characters.
    ASSERT_EQ(GetFlashProductInfoData(m, p, b, o, 5), noError);
    EXPECT_STREQ(m, "KVX5");
    EXPECT_STREQ(o, "OPT-");

    // Texts longer than a field are cut to 255 characters.
    const std::string longModel(300, 'M');
    ASSERT_EQ(dm.SetFlashProductInfoData(longModel.c_str(), "", "", ""), noError);
    EXPECT_EQ(inst().block(0).crc, 0xC90A);
    ASSERT_EQ(GetFlashProductInfoData(m, p, b, o, 256), noError);
    EXPECT_EQ(std::string(m), std::string(255, 'M'));

    // A block whose CRC does not match: the data comes back with 3005.
    ASSERT_EQ(dm.SetFlashProductInfoData("KVX508", "PS1234", "BS5678", "OPT-TG"), noError);
    // Only the CRC in the header is changed. The length stays 1024 and the data is untouched, so
    // the texts can still be read.
    inst().setBlockHeader(0, 0x1234, 1024);
    EXPECT_EQ(GetFlashProductInfoData(m, p, b, o, 256), errorCRC);
    EXPECT_STREQ(m, "KVX508");

    // No block header: the defaults stand in and the answer is success.
    inst().setCommandError(kCmdReadBlockHeader, 1);
    // The length of 4 also cuts the default texts, so only their first three characters are
    // compared.
    ASSERT_EQ(GetFlashProductInfoData(m, p, b, o, 4), noError);
    EXPECT_STREQ(m, "kvx");
    EXPECT_STREQ(p, "noP");
    EXPECT_STREQ(b, "noS");
    EXPECT_STREQ(o, "noO");
    inst().clearCommandErrors();

    // An erased block reads as no data, with empty texts.
    ASSERT_EQ(dm.EraseCalConfig(0), noError);
    // Unlike a missing header, an erased block is an error, and the buffers are emptied instead of
    // receiving the defaults.
    EXPECT_EQ(GetFlashProductInfoData(m, p, b, o, 256), errorCalConfigFileSize);
    EXPECT_STREQ(m, "");
    EXPECT_STREQ(o, "");
}

TEST_F(FlashExports, AdcCaptureInChunksOfFiveHundred)
{
    auto& dm = connect(1);
    // The filler 0x5555 makes samples that were not written stand out.
    std::vector<std::int16_t> s(2048, 0x5555);
    std::uint16_t status = 0xFFFF;
    inst().setReg(0x72, 0x0040);
    // Drops the register writes made while connecting, so the arming sequence below holds only
    // those of this capture.
    inst().clearWriteLog();
    ASSERT_EQ(GetCaptureADCData(s.data(), 2048, &status, false, true), noError);
    EXPECT_EQ(status, 0x0040);
    std::vector<std::uint16_t> chunks;
    for (const auto& r : requestsOf(kCmdReadAux))
        if (r.payload.size() >= 3 && (r.payload[1] & 0x0800))
            chunks.push_back(r.payload[2]);
    // 2048 samples are four chunks of 500 and a rest of 48.
    EXPECT_EQ(chunks, (std::vector<std::uint16_t> {500, 500, 500, 500, 48}));
    // Armed for 2^11 samples, then read out.
    std::vector<std::uint16_t> arm;
    for (const auto& [address, value] : inst().writeLog())
        if (address == 0x71)
            arm.push_back(value);
    EXPECT_EQ(arm, (std::vector<std::uint16_t> {20, 21, 6}));
    // The samples continue across chunk boundaries.
    const auto& sig = kvx::emu::InstrumentConfig {}.signal;
    // The phase advance per sample, in radians, of the tone the emulator generates by default.
    const double w = 2 * std::numbers::pi * sig.frequencyHz / kvx::emu::kSampleRate;
    // The indices lie on both sides of the first and last chunk boundaries, 499/500 and 1999/2000,
    // plus the two ends. A sample lost or repeated between chunks would shift the phase of all
    // that follow.
    for (int i : {0, 1, 499, 500, 1999, 2000, 2047})
        EXPECT_EQ(s[i], static_cast<std::int16_t>(std::lround(sig.amplitude * std::cos(w * i + sig.phase)))) << i;

    // Still waiting for the trigger: 0, the status, no samples read.
    inst().setReg(0x72, 0x0001);
    const std::size_t reads = requestsOf(kCmdReadAux).size();
    std::fill(s.begin(), s.end(), 0x5555);
    // noError does not mean that samples arrived: the caller has to look at the status as well.
    ASSERT_EQ(GetCaptureADCData(s.data(), 1024, &status, false, false), noError);
    EXPECT_EQ(status, 0x0001);
    EXPECT_EQ(requestsOf(kCmdReadAux).size(), reads);
    EXPECT_EQ(s[0], 0x5555);

    // Free run reads at once.
    ASSERT_EQ(GetCaptureADCData(s.data(), 1024, &status, true, false), noError);
    // 1024 samples take three reads: 500, 500 and 24. The status register still holds the waiting
    // value, so free run does not depend on it.
    EXPECT_EQ(requestsOf(kCmdReadAux).size(), reads + 3);

    // A lost connection answers the connection check's 101.
    dm.Disconnect();
    EXPECT_EQ(GetCaptureADCData(s.data(), 1024, &status, true, false), errorNotConnected);
}

TEST_F(FlashExports, FactoryFlashCommands)
{
    connect(1);
    ASSERT_EQ(MountFlash(0, true), noError);
    EXPECT_EQ(TestFactoryCalFlash(100), noError);
    ASSERT_EQ(gCal.calls, (std::vector<std::string> {"archive"}));
    // The folder passed to the calibration object is the one the connection class names, and it
    // already exists after the call.
    EXPECT_EQ(fs::path(gCal.folder), fs::path(cDataManager::FactoryWorkFolder()));
    EXPECT_TRUE(fs::is_directory(gCal.folder));
    // The work folder lies two levels below the engineering folder.
    EXPECT_EQ(fs::path(gCal.folder).parent_path().parent_path(), kvx::platform::engineeringDir());

    EXPECT_EQ(TestFlash(1, 101), 3212) << "the conversion's own status";
    // The store returned 3418, which the command drops, while the conversion above passes its
    // status on.
    EXPECT_EQ(TestFlash(0, 102), noError) << "whatever the store returns";
    // The store is called with a single entry, 4.62e9 at level -2.
    EXPECT_EQ(gCal.frequency, 4.62e9);
    EXPECT_EQ(gCal.level, -2);
    // A number without a factory command behind it succeeds and reaches no calibration function,
    // as the list below shows.
    EXPECT_EQ(TestFlash(0, 7), noError);
    EXPECT_EQ(gCal.calls, (std::vector<std::string> {"archive", "convert", "lo1 1"}));

    // 200: the system flash archived into the engineering dump folder, any area.
    const fs::path dump = kvx::platform::nightjarDir();
    ASSERT_EQ(TestFlash(1, 200), noError);
    ASSERT_EQ(TestFlash(0, 200), noError);
    // Counts archives by extension. Two runs have to leave two files, so the second must not
    // overwrite the first, and the folder must have held none before.
    int zips = 0;
    for (const auto& e : fs::directory_iterator(dump))
        zips += e.path().extension() == ".zip";
    EXPECT_EQ(zips, 2);

    inst().setCommandError(kCmdChangeMode, 1);
    // The earlier commands filled the list; it has to be empty for the check below to mean
    // anything.
    gCal.calls.clear();
    EXPECT_EQ(TestFlash(0, 100), errorChangeToFlashMode);
    EXPECT_TRUE(gCal.calls.empty()) << "nothing runs outside flash mode";
    inst().clearCommandErrors();
}

TEST_F(FlashExports, ThreeHundredFamilyBracketsAndRefusesTheArchive)
{
    connect(0);
    inst().clearWriteLog();
    // Connecting may change the mode too, so only the changes after this count are judged.
    const std::size_t before = modeChanges().size();
    EXPECT_EQ(TestFlash(0, 200), errorNotSupported) << "only product family 1 has a system archive";
    auto modes = modeChanges();
    // An ASSERT, because the next two lines index the list. Flash mode is entered with 1 and left
    // with 0 even though the command itself is refused.
    ASSERT_EQ(modes.size(), before + 2);
    EXPECT_EQ(modes[before], 1);
    EXPECT_EQ(modes[before + 1], 0);
    EXPECT_EQ(inst().controllerMode(), 0u);
    EXPECT_EQ(TestFlash(0, 101), 3212) << "the calibration object answers on every family";

    // Product information lives in block 0 on every family.
    char m[64], p[64], b[64], o[64];
    ASSERT_EQ(GetFlashProductInfoData(m, p, b, o, 64), noError);
    EXPECT_STREQ(m, "KVX306");
    EXPECT_EQ(GetFlashDirectory(0, m, 64), errorFlashFileSystemNotMounted) << "no file system on this family";
}

TEST_F(FlashExports, RefusedRunModeReplacesTheStatus)
{
    auto& dm = connect(0);  // this family's controller takes mode 0 back
    // The texts are stored before the refusal is set up, since this call also has to return to run
    // mode.
    ASSERT_EQ(dm.SetFlashProductInfoData("KVX306", "P", "B", "O"), noError);
    // Refuses only the change to mode 0. Flash mode can still be entered, so the work is done and
    // just the way back fails.
    inst().setCommandErrorFor(kCmdChangeMode, 0, 1);
    EXPECT_EQ(TestFactoryCalFlash(7), errorChangeToRunMode);
    char m[64], p[64], b[64], o[64];
    // The block holds valid data, yet the failed return to run mode decides the status and the
    // buffers stay empty. This differs from a CRC mismatch, where the texts are still handed out.
    EXPECT_EQ(GetFlashProductInfoData(m, p, b, o, 64), errorChangeToRunMode);
    EXPECT_STREQ(m, "") << "a failed read hands out no texts";
    // An error here does not mean that nothing happened: the block is erased, as its header shows
    // next.
    EXPECT_EQ(dm.EraseCalConfig(0), errorChangeToRunMode);
    EXPECT_EQ(inst().block(0).length, 0xFFFFFFFFu) << "the erase itself ran";
    inst().clearCommandErrors();
    EXPECT_EQ(dm.EraseCalConfig(0), noError);
}

TEST_F(FlashExports, StrongboxThroughTheExports)
{
    connect(1);
    std::vector<std::uint8_t> data(1000);
    // The bytes step by 7 modulo 256, for example 252 at index 36 and 3 at index 37. The pattern
    // repeats only after 256 bytes, so lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(UpdateStrongbox(data.data(), static_cast<int>(data.size())), noError);
    std::vector<std::uint8_t> back(65280);
    // The length goes both ways: it holds the buffer's capacity on entry and the number of bytes
    // read on return.
    int length = static_cast<int>(back.size());
    ASSERT_EQ(ReadStrongbox(back.data(), &length), noError);
    ASSERT_EQ(length, 1000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    length = 100;
    EXPECT_EQ(ReadStrongbox(back.data(), &length), errorParameter) << "the buffer must hold the largest blob";

    // The value needs more than 32 bits, so it would not survive a narrower type on the way in or
    // out.
    ASSERT_EQ(UpdateStrongboxTimestamp(210866803200000000LL), noError);
    std::int64_t t = 0;
    ASSERT_EQ(ReadStrongboxTimestamp(&t), noError);
    EXPECT_EQ(t, 210866803200000000LL);

    ASSERT_EQ(ClearStrongbox(), noError);
    // Set again because the length still holds 100 from the refused call.
    length = static_cast<int>(back.size());
    // Reading a cleared Strongbox is no error: it answers noError with length 0, and the timestamp
    // is cleared along with the data.
    ASSERT_EQ(ReadStrongbox(back.data(), &length), noError);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(ReadStrongboxTimestamp(&t), noError);
    EXPECT_EQ(t, 0);
}

}  // namespace
