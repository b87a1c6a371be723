// The connection object's flash services over an emulated 500/600 instrument.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/flash/FlashServices.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
namespace fs = std::filesystem;

namespace {

// Drives FlashServices through a USB controller that is connected to an emulated instrument, and
// checks both the returned codes and what ends up in flash. The fixture sets up the emulator and
// the connection, and each test then builds its own FlashServices on that controller. Product
// texts work straight after construction, while file and strongbox calls need CreateAtConnect
// first, and file calls also need MountFlash. What is written stays in the emulated flash or in an
// image file, so a later call or a second services object can read it back.
kvx::emu::InstrumentConfig config(bool productBlock)
{
    kvx::emu::InstrumentConfig c;
    c.writeProductBlock = productBlock;
    return c;
}

// A controller whose block store can be made to lose block 0's header.
class BlockController : public cUSBController {
public:
    using cUSBController::cUSBController;
    std::int32_t CalConfigRead(std::uint32_t id, std::uint32_t* length, std::uint8_t** data) override
    {
        // Returns before the base class is reached, so no request goes to the instrument and both
        // output arguments stay as the caller left them.
        if (noHeader)
            return errorCalConfigHeaderRead;
        return cUSBController::CalConfigRead(id, length, data);
    }
    bool noHeader = false;
};

class ServicesTest : public ::testing::Test {
protected:
    // The members are built in their declared order before this body runs, so the emulator already
    // exists when Connect is called. EXPECT is used because a constructor cannot hold a fatal
    // ASSERT.
    explicit ServicesTest(bool productBlock = true) : emu(config(productBlock)) { EXPECT_EQ(usb.Connect(0), 0); }

    kvx::test::ScopedRoot root;
    kvx::emu::ScopedEmulator emu;
    StreamingParameters params;
    // Declared after params, whose address it keeps, and after emu, so that it is destroyed before
    // either of them.
    BlockController usb {nullptr, &params};
};

class NoProductBlock : public ServicesTest {
protected:
    NoProductBlock() : ServicesTest(false) {}
};

TEST_F(NoProductBlock, ProductInformationDefaultsAndItems)
{
    FlashServices svc(usb);
    char m[256], p[256], b[256], o[256];
    // An erased block answers the block store's own error, with empty texts.
    EXPECT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 256), errorCalConfigFileSize);
    EXPECT_STREQ(m, "");
    // Without a block header the defaults stand in.
    usb.noHeader = true;
    // The size counts the terminator: with 4, each text has room for three characters, so the
    // expected values show no more than the first three of each default.
    ASSERT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 4), noError);
    EXPECT_STREQ(m, "kvx");
    EXPECT_STREQ(p, "noP");
    EXPECT_STREQ(o, "noO");
    usb.noHeader = false;
    EXPECT_EQ(svc.GetFlashProductInfoData(m, p, b, nullptr, 4), errorParameter);

    ASSERT_EQ(svc.SetFlashProductInfoData("KVX507", "P1", "B1", "OPT-A"), noError);
    // Items 0 to 3 are the four texts in argument order, so 3 is the last one. Changing it must
    // leave the others alone, which the model and board texts below confirm.
    ASSERT_EQ(svc.SetFlashProductInfoItem(3, "OPT-B"), noError);
    ASSERT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 256), noError);
    EXPECT_STREQ(m, "KVX507");
    EXPECT_STREQ(b, "B1");
    EXPECT_STREQ(o, "OPT-B");
    char item[3];
    ASSERT_EQ(svc.GetFlashProductInfoItem(0, item, sizeof item), noError);
    EXPECT_STREQ(item, "KV");  // never past the caller's buffer
    EXPECT_EQ(svc.GetFlashProductInfoItem(4, item, sizeof item), errorParameter);
    EXPECT_EQ(svc.SetFlashProductInfoItem(4, "x"), errorParameter);

    // A read that fails on the way never turns into a write of empty items.
    emu.instrument().setCommandError(19, 1);  // block data pages
    // Changing one item first reads the whole block. With the data pages failing, the read error
    // comes back and nothing is written, as the unchanged texts show once the error is cleared.
    EXPECT_EQ(svc.SetFlashProductInfoItem(3, "OPT-C"), errorCalConfigDataRead);
    emu.instrument().clearCommandErrors();
    ASSERT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 256), noError);
    EXPECT_STREQ(m, "KVX507");
    EXPECT_STREQ(o, "OPT-B");

    // A block shorter than four fields is read only as far as it goes.
    emu.instrument().setBlock(0, std::vector<std::uint8_t>(300, 'Z'));
    ASSERT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 256), noError);
    // Fields are 256 bytes wide. Of the 300 bytes, the first field takes 256, of which 255 fit
    // beside the terminator; the second gets the remaining 300 - 256 = 44, and the third starts at
    // 512, past the end.
    EXPECT_EQ(std::strlen(m), 255u);
    EXPECT_EQ(std::strlen(p), 44u);
    EXPECT_STREQ(b, "");

    ASSERT_EQ(svc.EraseCalConfig(0), noError);
    EXPECT_EQ(svc.GetFlashProductInfoData(m, p, b, o, 256), errorCalConfigFileSize);
    EXPECT_NE(svc.EraseCalConfig(20), noError);
}

TEST_F(ServicesTest, FileSystemServicesAndTheirBracket)
{
    FlashServices svc(usb);
    bool exists = false;
    EXPECT_EQ(svc.ExistFlashFile(0, "x", &exists), errorFlashFileSystemNotMounted);  // no objects yet
    // Before CreateAtConnect there is no strongbox, and that is reported ahead of the null
    // pointer.
    EXPECT_EQ(svc.ReadStrongboxTimestamp(nullptr), errorNotSupported);

    FlashServices::Instrument inst;
    EXPECT_EQ(svc.CreateAtConnect(inst), errorInconsistentFileSystem);  // blank flash: logged, not fatal
    ASSERT_NE(svc.FileSystem(0), nullptr);
    EXPECT_EQ(svc.FileSystem(1), nullptr);
    // The error above did not stop the file system object from being built. Mounting with true
    // makes the blank area usable.
    ASSERT_EQ(svc.MountFlash(0, true), noError);
    EXPECT_EQ(emu.instrument().controllerMode(), 1u);  // this family always receives mode 1

    fs::path src = root.path() / "gain.csv";
    std::ofstream(src) << "1,2,3\n";
    std::wstring wsrc(src.native().begin(), src.native().end());
    ASSERT_EQ(svc.AddFlashFile(0, wsrc.c_str(), "xr_MFCGainConfig_A.csv", true), noError);
    ASSERT_EQ(svc.AddFlashFile(7, wsrc.c_str(), "nj_refOscCC.bin", true), noError);  // any area but 1 is the system
    // Finds the file that was added through area 7, and under different letter case: names are
    // compared without regard to case.
    ASSERT_EQ(svc.ExistFlashFile(0, "NJ_REFOSCCC.BIN", &exists), noError);
    EXPECT_TRUE(exists);
    wchar_t path[400];
    ASSERT_EQ(svc.RetrievePathToFlashFile(0, path, 400, "nj_refOscCC.bin"), noError);
    fs::path dst = root.path() / "back.csv";
    std::wstring wdst(dst.native().begin(), dst.native().end());
    ASSERT_EQ(svc.RetrieveFlashFile(0, wdst.c_str(), "xr_MFCGainConfig_A.csv"), noError);
    EXPECT_EQ(fs::file_size(dst), 6u);

    // The pattern removes the .csv file only; the .bin file is still listed in the directory
    // below.
    ASSERT_EQ(svc.DeleteFlashFile(0, "*.csv"), noError);
    ASSERT_EQ(svc.ExistFlashFile(0, "xr_MFCGainConfig_A.csv", &exists), noError);
    EXPECT_FALSE(exists);
    char text[1000];
    std::size_t exchanges = emu.instrument().exchangeCount();
    EXPECT_EQ(svc.GetFlashDirectory(0, nullptr, 1000), errorParameter);
    EXPECT_EQ(emu.instrument().exchangeCount(), exchanges);  // refused before any mode change
    ASSERT_EQ(svc.GetFlashDirectory(0, text, sizeof text), noError);
    EXPECT_NE(std::strstr(text, "|nj_refOscCC.bin\n"), nullptr);

    fs::path out = root.path() / "arch";
    fs::create_directories(out);
    std::string missing;
    ASSERT_EQ(svc.ArchiveSystemFlash(out.string(), {}, missing), noError);
    // Absent files do not fail the archive; they are reported as text, in a fixed order. One name
    // stands in that list twice and is reported twice.
    EXPECT_NE(
        missing.find("Missing nj_rfspRF1dBAttenCC.bin\nMissing nj_ifChanRespCC.bin\nMissing nj_rfspRF1dBAttenCC.bin\n"),
        std::string::npos);
    EXPECT_EQ(missing.find("nj_refOscCC.bin"), std::string::npos);

    // Strongbox through the services.
    std::uint8_t blob[3] = {1, 2, 3};
    ASSERT_EQ(svc.UpdateStrongbox(blob, 3), noError);
    std::vector<std::uint8_t> buf(65280);
    // Holds the buffer's capacity on the way in and the blob's length on the way out.
    std::int32_t len = 65280;
    ASSERT_EQ(svc.ReadStrongbox(buf.data(), &len), noError);
    EXPECT_EQ(len, 3);
    ASSERT_EQ(svc.UpdateStrongboxTimestamp(99), noError);
    std::int64_t ts = 0;
    ASSERT_EQ(svc.ReadStrongboxTimestamp(&ts), noError);
    EXPECT_EQ(ts, 99);
    ASSERT_EQ(svc.ClearStrongbox(), noError);
    EXPECT_EQ(svc.UpdateStrongbox(blob, -1), errorParameter);
}

TEST_F(ServicesTest, MfcAreaInAFileWhenTheModuleHasNoFlash)
{
    fs::path image = kvx::platform::nightjarDir() / "KVX500_MFCFlash.bin";
    {
        // The inner scope destroys this object before the image's size is checked and before a
        // second object opens the same image.
        FlashServices svc(usb);
        FlashServices::Instrument inst;
        inst.mfcPresent = true;
        inst.mfcBoardRevision = 0;
        svc.CreateAtConnect(inst);
        ASSERT_NE(svc.FileSystem(1), nullptr);
        ASSERT_TRUE(svc.MfcDevice()->IsFileBacked());
        ASSERT_EQ(svc.MountFlash(1, true), noError);
        fs::path src = root.path() / "arch.zip";
        std::ofstream(src) << "zipdata";
        std::wstring w(src.native().begin(), src.native().end());
        ASSERT_EQ(svc.AddFlashFile(1, w.c_str(), "mfc_cal.zip", true), noError);
    }
    EXPECT_EQ(fs::file_size(image), 2097152u);
    FlashServices again(usb);
    FlashServices::Instrument inst;
    inst.mfcPresent = true;
    again.CreateAtConnect(inst);
    // Mounting with false keeps what the image holds, so the file added by the first object must
    // be found again.
    ASSERT_EQ(again.MountFlash(1, false), noError);
    bool exists = false;
    ASSERT_EQ(again.ExistFlashFile(1, "mfc_cal.zip", &exists), noError);
    EXPECT_TRUE(exists);
}

TEST_F(ServicesTest, MinimalConnectBuildsNoFileSystem)
{
    FlashServices svc(usb);
    FlashServices::Instrument inst;
    inst.minimalConnect = true;
    ASSERT_EQ(svc.CreateAtConnect(inst), noError);
    EXPECT_EQ(svc.FileSystem(0), nullptr);
    // The strongbox does not depend on the file system: a minimal connect still creates it, while
    // mounting fails as if no area existed.
    EXPECT_NE(svc.GetStrongbox(), nullptr);
    EXPECT_EQ(svc.MountFlash(0, true), errorFlashFileSystemNotMounted);
}

}  // namespace
