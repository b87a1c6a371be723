// The flash layer over the USB controller, against the emulated instrument's NOR flash.
#include <gtest/gtest.h>

#include <cstring>

#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "api/flash/Strongbox.hpp"
#include "api/flash/UsbFlashController.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "tests/support/test_root.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;

namespace {

// Runs the flash device, strongbox and file system over a real USB controller object whose far end
// is an emulated instrument. Tests write through the upper layer and then look at the emulator's
// flash pages or its log of requests, which shows both the stored bytes and how many transfers
// they took. System flash is area 0 and MFC flash is area 1, each with its own page numbers.
class UsbFlashTest : public ::testing::Test {
protected:
    UsbFlashTest() { EXPECT_EQ(usb.Connect(0), 0); }
    std::size_t sent(std::uint16_t command)
    {
        // Counts over the whole request log, so a test compares two calls or has to know what was
        // sent before.
        std::size_t n = 0;
        for (const auto& r : emu.instrument().requests())
            n += r.command == command;
        return n;
    }

    kvx::test::ScopedRoot root;
    kvx::emu::ScopedEmulator emu {kvx::emu::InstrumentConfig {}};
    StreamingParameters params;
    cUSBController usb {nullptr, &params};
    UsbFlashController flash {usb};
};

TEST_F(UsbFlashTest, PagesTravelBothWays)
{
    ASSERT_TRUE(flash.SupportsExtendedPackets());
    EXPECT_EQ(flash.GetProductFamily(), 1u);
    ControllerFlashDevice sys(0, flash, 16);
    auto data = kvx::test::pattern(13 * 256, 1);
    ASSERT_EQ(sys.WriteBytes(700, data.data(), static_cast<std::uint32_t>(data.size())), noError);
    // Page 701 is the second of the 13 pages from 700 on, hence the offset of 256 into the data.
    auto page = emu.instrument().flashPage(0, 701);
    EXPECT_EQ(std::memcmp(page.data(), data.data() + 256, 256), 0);

    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(sys.ReadBytes(700, back.data(), static_cast<std::uint32_t>(back.size())), noError);
    EXPECT_EQ(back, data);
    EXPECT_EQ(sent(cmdRdPages), 2u);  // 11 + 2 pages

    // An erased page is not sent; erasing restores 0xFF.
    std::size_t writes = sent(cmdWrFlash);
    std::uint8_t ff[256];
    std::memset(ff, 0xFF, sizeof ff);
    ASSERT_EQ(sys.WritePage(900, ff), noError);
    // Programming NOR flash only clears bits, so a page of all 0xFF would change nothing and is
    // left out.
    EXPECT_EQ(sent(cmdWrFlash), writes);
    // 700 / 16 rounds down to 43. Sub-sectors 43 and 44 cover pages 688 to 719, and so all of 700
    // to 712.
    ASSERT_EQ(sys.EraseSubsectors(700 / 16, 2), noError);
    EXPECT_EQ(emu.instrument().flashPage(0, 701)[0], 0xFF);

    // The MFC flash is a separate memory, read page by page.
    ControllerFlashDevice mfc(1, flash, 2);
    ASSERT_EQ(mfc.WriteBytes(2048, data.data(), 300), noError);
    EXPECT_EQ(emu.instrument().flashPage(1, 2048)[5], data[5]);
    EXPECT_EQ(emu.instrument().flashPage(0, 2048)[5], 0xFF);
    ASSERT_EQ(mfc.ReadBytes(2048, back.data(), 600), noError);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 300), 0);
    // 300 bytes end 44 bytes into the second page; the rest reads as erased.
    EXPECT_EQ(back[300], 0xFF);

    std::uint32_t words[64 * 12];
    // 11 pages is the most one request may ask for, which is why the 13 above were split.
    EXPECT_EQ(flash.ReadFlashPages(0, words, 12), errorParameter);
}

TEST_F(UsbFlashTest, StrongboxAndFileSystemOnTheInstrument)
{
    ControllerFlashDevice sys(0, flash, 16);
    // The strongbox changes modes through the controller and moves its pages through the device
    // built on it.
    Strongbox box(flash, sys, 16);
    auto blob = kvx::test::pattern(5000, 2);
    ASSERT_EQ(box.UpdateBlob(blob.data(), 5000), noError);
    std::vector<std::uint8_t> buf(Strongbox::kMaxBlobLength);
    std::int32_t len = static_cast<std::int32_t>(buf.size());
    ASSERT_EQ(box.ReadBlob(buf.data(), &len), noError);
    ASSERT_EQ(len, 5000);
    EXPECT_EQ(std::memcmp(buf.data(), blob.data(), 5000), 0);
    ASSERT_EQ(box.UpdateTimestamp(123456789), noError);
    std::int64_t ts = 0;
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 123456789);

    FlashFileSystem ffs(sys, 1600, 960);
    ASSERT_EQ(ffs.Mount("KVX503A", "B010203", true), noError);
    auto file = kvx::test::pattern(3000, 3);
    ASSERT_EQ(ffs.AddFileFromMemoryBuffer(file.data(), 3000, "nj_refOscCC.bin", true), noError);
    // A second object has to learn of the file from the instrument's flash.
    FlashFileSystem other(sys, 1600, 960);
    ASSERT_EQ(other.Mount("KVX503A", "B010203", false), noError);
    std::vector<std::uint8_t> out(3000);
    std::uint32_t n = 0;
    ASSERT_EQ(other.RetrieveFileToMemoryBuffer(out.data(), 3000, &n, "NJ_REFOSCCC.BIN"), noError);
    EXPECT_EQ(out, file);
}

TEST_F(UsbFlashTest, MfcSerialNumberPage)
{
    // 127 characters and the terminator fill the 128 bytes available, so one more character is
    // refused below.
    std::string serial(127, 'S');
    ASSERT_EQ(flash.SetMFCSerialNumber(serial.c_str()), noError);
    auto page = emu.instrument().flashPage(1, 2048);
    EXPECT_EQ(std::memcmp(page.data(), serial.c_str(), 128), 0);
    for (int i = 128; i < 252; ++i)
        ASSERT_EQ(page[i], 0xFF) << i;
    // The CRC in the last four bytes also covers the unused 0xFF bytes.
    EXPECT_EQ(flash::getU32(page.data() + 252), flash::crc32(page.data(), 252));
    EXPECT_EQ(flash.SetMFCSerialNumber(std::string(128, 'S').c_str()), errorParameter);
    EXPECT_EQ(flash.SetMFCSerialNumber(nullptr), errorParameter);
    ASSERT_EQ(flash.SetMFCSerialNumber("B0"), noError);  // the sub-sector is erased first
    // "B0" and its terminator take bytes 0 to 2. Without the erase, byte 3 would still hold a bit
    // pattern left by the longer number.
    EXPECT_EQ(emu.instrument().flashPage(1, 2048)[3], 0xFF);
}

}  // namespace
