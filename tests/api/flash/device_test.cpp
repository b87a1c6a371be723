// Flash devices: geometry, range checks, NOR programming, file backing and the
// controller's page transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;
namespace fs = std::filesystem;

// Checks the flash devices through their common page, byte-range and erase calls: an image in
// memory, an image backed by a file, and a device that forwards its transfers to a fake
// controller. Pages are 256 bytes and sixteen of them make one erasable sub-sector, which explains
// most of the numbers used. Each test builds its own devices, and one puts a FlashFileSystem on
// top to see how it narrows the range that may be written.
TEST(FlashDevice, GeometryAndRangeChecks)
{
    ImageFlashDevice dev(0, 16);
    EXPECT_EQ(dev.SizeBytes(), 16u * 1048576u);
    EXPECT_EQ(dev.NumPages(), 65536u);
    EXPECT_EQ(dev.NumSubsectors(), 4096u);
    std::uint8_t page[256];
    EXPECT_EQ(dev.ReadPage(65536, page), errorFlashFileSystemOutOfRange);
    EXPECT_EQ(dev.ReadPage(65535, page), noError);
    EXPECT_EQ(dev.WritePage(65536, page), errorFlashFileSystemOutOfRange);
    // 257 bytes need a second page, which would be 65536. The buffer holds one page only, so the
    // refusal has to come before any copying.
    EXPECT_EQ(dev.ReadBytes(65535, page, 257), errorFlashFileSystemOutOfRange);

    // Sub-sector ranges are checked in full width: no count wraps back into range.
    struct {
        // In 32 bits 1 + 0xFFFFFFFF wraps to 0. Cut to 16 bits, 0x10000 becomes 0, and 4000 +
        // 61537 = 65537 becomes 1. Each would then look like a valid range.
        std::uint32_t first, count;
        ReturnStatus want;
    } erases[] = {{4095, 1, noError},
                  {4095, 2, errorFlashFileSystemOutOfRange},
                  {4096, 1, errorFlashFileSystemOutOfRange},
                  {1, 0xFFFFFFFFu, errorFlashFileSystemOutOfRange},
                  {0x10000, 1, errorFlashFileSystemOutOfRange},
                  {4000, 0x10000 - 4000 + 1, errorFlashFileSystemOutOfRange}};
    for (const auto& e : erases)
        EXPECT_EQ(dev.EraseSubsectors(e.first, e.count), e.want) << e.first << "+" << e.count;
    // The refused write is not counted, and the one accepted erase does not count as written
    // pages.
    EXPECT_EQ(dev.stats().pagesWritten, 0u);
}

TEST(FlashDevice, ProgrammingOnlyClearsBitsAndEraseSetsThem)
{
    ImageFlashDevice dev(1, 2);
    std::uint8_t a[256], b[256], out[256];
    std::memset(a, 0x0F, sizeof a);
    std::memset(b, 0xF3, sizeof b);
    ASSERT_EQ(dev.WritePage(17, a), noError);
    ASSERT_EQ(dev.WritePage(17, b), noError);
    ASSERT_EQ(dev.ReadPage(17, out), noError);
    // The second write can only clear bits: 0x0F & 0xF3 = 0x03.
    EXPECT_EQ(out[0], 0x03);
    // Sub-sector 1 covers pages 16 to 31, so it includes page 17.
    ASSERT_EQ(dev.EraseSubsectors(1, 1), noError);
    ASSERT_EQ(dev.ReadPage(17, out), noError);
    EXPECT_EQ(out[255], 0xFF);
}

TEST(FlashDevice, WriteBytesPadsTheLastPage)
{
    ImageFlashDevice dev(0, 4);
    auto data = kvx::test::pattern(300, 1);
    ASSERT_EQ(dev.WriteBytes(10, data.data(), 300), noError);
    EXPECT_EQ(dev.stats().pagesWritten, 2u);
    std::uint8_t second[256];
    ASSERT_EQ(dev.ReadPage(11, second), noError);
    EXPECT_EQ(std::memcmp(second, data.data() + 256, 44), 0);
    // 300 bytes are one full page and 44 bytes. The rest stays at the erased value, so no bit
    // there is programmed.
    for (int i = 44; i < 256; ++i)
        ASSERT_EQ(second[i], 0xFF) << i;
    std::vector<std::uint8_t> back(300);
    ASSERT_EQ(dev.ReadBytes(10, back.data(), 300), noError);
    EXPECT_EQ(back, data);
}

TEST(FlashDevice, AFileSystemProtectsWhatLiesBelowIt)
{
    kvx::test::ScopedRoot root;
    ImageFlashDevice dev(0, 16);
    // The numbers come out in units of four pages: 1600 * 4 = 6400 is the first page, in
    // sub-sector 400, and 8192 * 4 = 32768 pages less 32 leave 32736 for data. The protection
    // holds from construction, without a mount.
    FlashFileSystem fs(dev, 1600, 8192);
    std::uint8_t page[256];
    std::memset(page, 0, sizeof page);
    EXPECT_EQ(dev.WritePage(6399, page), errorFlashFileSystemOutOfRange);
    EXPECT_EQ(dev.EraseSubsectors(399, 1), errorFlashFileSystemOutOfRange);
    EXPECT_EQ(dev.WriteBytes(6399, page, 256), errorFlashFileSystemOutOfRange);
    EXPECT_EQ(dev.WritePage(6400, page), noError);
    EXPECT_EQ(dev.EraseSubsectors(400, 1), noError);
    EXPECT_EQ(fs.FirstPage(), 6400u);
    EXPECT_EQ(fs.DataPages(), 32736u);
}

TEST(FlashDevice, FileBackedImageReadsErasedUntilSaved)
{
    kvx::test::ScopedRoot root;
    fs::path file = FileBackedFlashDevice::DefaultBackingFile(1);
    EXPECT_EQ(file, kvx::platform::nightjarDir() / "KVX500_MFCFlash.bin");
    EXPECT_EQ(FileBackedFlashDevice::DefaultBackingFile(0).filename(), "KVX500_SystemFlash.bin");
    {
        FileBackedFlashDevice dev(1, 2);
        std::vector<std::uint8_t> all(dev.SizeBytes());
        ASSERT_EQ(dev.ReadBytes(0, all.data(), dev.SizeBytes()), noError);
        EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), static_cast<long>(all.size()));
        EXPECT_FALSE(fs::exists(file));
        auto data = kvx::test::pattern(256, 7);
        ASSERT_EQ(dev.WritePage(100, data.data()), noError);
        // Writing the page changes the image in memory; saving is what puts it in the file for the
        // next device to load.
        ASSERT_EQ(dev.SaveImage(), noError);
    }
    // The whole 2 MiB image is saved, not just the page written.
    EXPECT_EQ(fs::file_size(file), 2097152u);
    FileBackedFlashDevice again(1, 2);
    std::uint8_t page[256];
    ASSERT_EQ(again.ReadPage(100, page), noError);
    EXPECT_EQ(std::memcmp(page, kvx::test::pattern(256, 7).data(), 256), 0);

    // A short file fills only the front of the image.
    fs::resize_file(file, 1000);
    FileBackedFlashDevice shortImage(1, 2);
    ASSERT_EQ(shortImage.ReadPage(4, page), noError);
    EXPECT_EQ(page[0], 0xFF);
}

TEST(ControllerFlashDevice, UsesMultiPageReadsOnlyForTheSystemFlashWithExtendedPackets)
{
    kvx::test::FakeFlashController ctrl;
    ctrl.extended = true;
    ControllerFlashDevice sys(0, ctrl, 16);
    auto data = kvx::test::pattern(13 * 256 + 10, 3);
    std::memcpy(ctrl.store(0).data() + 256 * 50, data.data(), data.size());
    std::vector<std::uint8_t> out(data.size());
    ASSERT_EQ(sys.ReadBytes(50, out.data(), static_cast<std::uint32_t>(out.size())), noError);
    EXPECT_EQ(out, data);
    // 13 whole pages: 11 in one exchange, then 2, then the tail through a single page.
    ASSERT_EQ(ctrl.multiReads.size(), 2u);
    EXPECT_EQ(ctrl.multiReads[0], std::make_pair(50u, 11u));
    // The first exchange covers pages 50 to 60 and this one 61 and 62, which leaves page 63 for
    // the last 10 bytes.
    EXPECT_EQ(ctrl.multiReads[1], std::make_pair(61u, 2u));
    EXPECT_EQ(ctrl.singleReads, std::vector<std::uint32_t> {63});

    ControllerFlashDevice mfc(1, ctrl, 2);
    // The fake keeps its logs across devices, so they are emptied before the second one is
    // checked.
    ctrl.singleReads.clear();
    ctrl.multiReads.clear();
    ASSERT_EQ(mfc.ReadBytes(0, out.data(), 3 * 256), noError);
    EXPECT_TRUE(ctrl.multiReads.empty());
    EXPECT_EQ(ctrl.singleReads.size(), 3u);

    ASSERT_EQ(mfc.EraseSubsectors(10, 3), noError);
    ASSERT_EQ(ctrl.erases.size(), 1u);
    // The range is passed as first and last sub-sector, both included: 10 + 3 - 1 = 12.
    EXPECT_EQ(ctrl.erases[0], std::make_tuple(10u, 12u, 1u));
}
