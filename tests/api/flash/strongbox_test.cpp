// Strongbox: alternating slots, damaged copies, power cuts and the flash-mode bracket.
#include <gtest/gtest.h>

#include <cstring>

#include "api/flash/FlashFormat.hpp"
#include "api/flash/Strongbox.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;
using namespace KVX_API::flash;

namespace {

// Exercises Strongbox on an in-memory flash image, where tests can flip bits, patch counters or
// cut the power between steps. The constants are the first pages of its four regions on a 16 MiB
// device: two for timestamps, then two for blobs. Each update goes to the region not holding the
// newest copy and carries a higher counter, so the previous value survives until the new one is
// complete. Reads take the newest copy whose CRCs match. Tests that patch a counter must also
// renew the CRC over it, or the copy is ignored.
constexpr std::uint32_t kBlob1 = 65024, kBlob2 = 65280, kStamp1 = 64512, kStamp2 = 64768;

class StrongboxTest : public ::testing::Test {
protected:
    // The counter is the first 32-bit word of a blob's header page.
    std::uint32_t counterAt(std::uint32_t page) { return getU32(dev.Image().data() + std::size_t(page) * 256); }
    // Gives an empty vector both for a failed read and for no blob, so a test that must tell them
    // apart has to pass st.
    std::vector<std::uint8_t> read(ReturnStatus* st = nullptr)
    {
        std::vector<std::uint8_t> buf(Strongbox::kMaxBlobLength, 0);
        std::int32_t len = static_cast<std::int32_t>(buf.size());
        ReturnStatus r = box.ReadBlob(buf.data(), &len);
        if (st)
            *st = r;
        EXPECT_TRUE(r != noError || len >= 0);
        buf.resize(r == noError ? static_cast<std::size_t>(len) : 0);
        return buf;
    }
    // Returns void because ASSERT_EQ needs it. A failure leaves only this helper, and the calling
    // test goes on.
    void update(const std::vector<std::uint8_t>& v)
    {
        ASSERT_EQ(box.UpdateBlob(v.data(), static_cast<std::uint32_t>(v.size())), noError);
    }

    kvx::test::ScopedRoot root;
    kvx::test::FakeFlashController ctrl {1};
    kvx::test::PowerCutFlashDevice dev {0, 16};
    Strongbox box {ctrl, dev, 16};
};

TEST_F(StrongboxTest, PlacementIsTheLast256KiB)
{
    // 16 MiB is 4096 sub-sectors of 4 KiB, and the last 256 KiB are 64 of them: 4096 - 64 = 4032,
    // or page 4032 x 16 = 64512. Regions are 256 pages apart. For 4 MiB the same sum gives 1024 -
    // 64 = 960.
    EXPECT_EQ(box.RegionSubsector(0), 4032u);
    EXPECT_EQ(box.RegionPage(0), kStamp1);
    EXPECT_EQ(box.RegionPage(1), kStamp2);
    EXPECT_EQ(box.RegionPage(2), kBlob1);
    EXPECT_EQ(box.RegionPage(3), kBlob2);
    kvx::test::FakeFlashController c4 {0};
    ImageFlashDevice small(0, 4);
    Strongbox four(c4, small, 4);
    EXPECT_EQ(four.RegionSubsector(0), 960u);
    EXPECT_EQ(four.RegionPage(3), 16128u);
}

TEST_F(StrongboxTest, ErasedFlashHoldsNothing)
{
    ReturnStatus st;
    EXPECT_TRUE(read(&st).empty());
    EXPECT_EQ(st, noError);
    // A non-zero start value shows that the read really stores 0 when there is no timestamp.
    std::int64_t ts = 42;
    EXPECT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 0);
}

TEST_F(StrongboxTest, UpdatesAlternateSlotsWithRisingCounters)
{
    // 513 is one byte more than two pages, so the last data page of c holds a single byte.
    auto a = kvx::test::pattern(1000, 1), b = kvx::test::pattern(10, 2), c = kvx::test::pattern(513, 3);
    update(a);
    EXPECT_EQ(counterAt(kBlob1), 1u);
    EXPECT_EQ(read(), a);
    update(b);
    EXPECT_EQ(counterAt(kBlob2), 2u);
    EXPECT_EQ(read(), b);
    update(c);
    // The third write replaces the oldest copy, in the first slot, and leaves the second with
    // counter 2.
    EXPECT_EQ(counterAt(kBlob1), 3u);
    EXPECT_EQ(counterAt(kBlob2), 2u);
    EXPECT_EQ(read(), c);

    // Header fields as stored.
    const std::uint8_t* h = dev.Image().data() + std::size_t(kBlob1) * 256;
    EXPECT_EQ(getU32(h + 8), 513u);
    EXPECT_EQ(getU32(h + 12), crc32(c.data(), c.size()));
    EXPECT_EQ(getU32(h + 16), 3u);
    EXPECT_EQ(getU32(h + 20), 1u);
    EXPECT_EQ(getU32(h + 24), Strongbox::kBlobMagic);
    // The header records where its slot lies, as a page and as a sub-sector: 65024 / 16 = 4064.
    // Its last word is a CRC over the 252 bytes before it.
    EXPECT_EQ(getU32(h + 32), kBlob1);
    EXPECT_EQ(getU32(h + 36), 4064u);
    EXPECT_EQ(getU32(h + 252), crc32(h, 252));

    // Every operation is bracketed by flash mode and run mode.
    EXPECT_EQ(ctrl.modes.size() % 2, 0u);
    for (std::size_t i = 0; i < ctrl.modes.size(); ++i)
        EXPECT_EQ(ctrl.modes[i], i % 2 == 0 ? 1u : 0u);
}

TEST_F(StrongboxTest, SizeLimits)
{
    // The largest blob: 255 data pages of 256 bytes, which with the header page fill a region's
    // 256 pages, or 16 sub-sectors.
    auto full = kvx::test::pattern(65280, 9);
    dev.resetStats();
    update(full);
    EXPECT_EQ(dev.stats().subsectorsErased, 16u);
    EXPECT_EQ(dev.stats().pagesWritten, 256u);  // 255 data pages and the header
    EXPECT_EQ(read(), full);

    std::vector<std::uint8_t> tooBig(65281);
    std::size_t modes = ctrl.modes.size();
    EXPECT_EQ(box.UpdateBlob(tooBig.data(), 65281), errorParameter);
    EXPECT_EQ(box.UpdateBlob(nullptr, 1), errorParameter);
    EXPECT_EQ(ctrl.modes.size(), modes);  // refused before the mode change

    std::vector<std::uint8_t> buf(65280);
    // One byte less than the stored blob needs: the read is refused rather than cut short.
    std::int32_t len = 65279;
    EXPECT_EQ(box.ReadBlob(buf.data(), &len), errorParameter);
    EXPECT_EQ(box.ReadBlob(nullptr, &len), errorParameter);
    EXPECT_EQ(box.ReadTimestamp(nullptr), errorParameter);
}

TEST_F(StrongboxTest, EmptyBlobIsStoredAndReadBack)
{
    update(kvx::test::pattern(700, 4));
    dev.resetStats();
    std::uint8_t none = 0;
    ASSERT_EQ(box.UpdateBlob(&none, 0), noError);
    EXPECT_EQ(dev.stats().subsectorsErased, 1u);
    ReturnStatus st;
    EXPECT_TRUE(read(&st).empty());
    EXPECT_EQ(st, noError);
    // To a reader an empty blob looks like none, so the counter is what proves that a record was
    // written. It also has to hide the 700 bytes still in the other slot.
    EXPECT_EQ(counterAt(kBlob2), 2u);
}

TEST_F(StrongboxTest, DamagedNewestCopyFallsBackToThePreviousBlob)
{
    auto older = kvx::test::pattern(600, 5), newer = kvx::test::pattern(600, 6);
    update(older);
    update(newer);
    // Data starts on the page after the header. The header stays valid here, and it is the data
    // CRC that no longer matches.
    dev.Image()[std::size_t(kBlob2 + 1) * 256 + 17] ^= 0x01;  // one data bit of the newest
    EXPECT_EQ(read(), older);
    // Both copies damaged: an error, not an empty blob.
    dev.Image()[std::size_t(kBlob1 + 1) * 256] ^= 0x01;
    ReturnStatus st;
    read(&st);
    // Both headers are still good, so blobs are known to exist but neither can be read.
    EXPECT_EQ(st, errorPlaceholder);
    // A damaged header counts as no blob at all.
    dev.Image()[std::size_t(kBlob1) * 256 + 100] ^= 0x01;
    EXPECT_TRUE(read(&st).empty());
    EXPECT_EQ(st, noError);
}

TEST_F(StrongboxTest, PowerCutBetweenTheWritesOfASlotKeepsTheOlderBlob)
{
    auto older = kvx::test::pattern(3000, 7), newer = kvx::test::pattern(3000, 8);
    update(older);
    // Erase, 12 data pages, then the header: cut after each number of steps before the last.
    for (std::uint64_t steps : {0u, 1u, 2u, 7u, 13u}) {
        // 3000 bytes take 12 pages, so the header is step 14. After 13 steps all the data is
        // there, but without its header the slot does not count. Each retry aims at the same slot
        // again, because the older blob is still the newest valid one.
        dev.cutAfter(steps);
        EXPECT_NE(box.UpdateBlob(newer.data(), static_cast<std::uint32_t>(newer.size())), noError) << steps;
        dev.restore();
        EXPECT_EQ(read(), older) << "cut after " << steps << " steps";
    }
    update(newer);
    EXPECT_EQ(read(), newer);
}

TEST_F(StrongboxTest, TimestampsFillBothPagesAlternatelyThenErase)
{
    for (std::int64_t i = 1; i <= 30; ++i)
        ASSERT_EQ(box.UpdateTimestamp(1000 + i), noError);
    const std::uint8_t* p1 = dev.Image().data() + std::size_t(kStamp1) * 256;
    const std::uint8_t* p2 = dev.Image().data() + std::size_t(kStamp2) * 256;
    // A page has a mark in byte 0, one mark per entry in bytes 1 to 15, then 15 entries of 16
    // bytes: counter, 64-bit value, CRC. Odd counters fall on the first page and even ones on the
    // second, so the last pair is 29 and 30.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(p1[1 + i], 0xEA);
        EXPECT_EQ(getU32(p1 + 16 + 16 * i), static_cast<std::uint32_t>(2 * i + 1));
        EXPECT_EQ(getU32(p2 + 16 + 16 * i), static_cast<std::uint32_t>(2 * i + 2));
        EXPECT_EQ(getI64(p2 + 16 + 16 * i + 4), 1000 + 2 * i + 2);
    }
    std::int64_t ts = 0;
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 1030);

    dev.resetStats();
    // Both pages are full, so write 31 erases the first page and starts at its entry 0. Until that
    // is done, 1030 stays readable on the second. The negative value shows that the counter, not
    // the size of the value, decides which is newest.
    ASSERT_EQ(box.UpdateTimestamp(-77), noError);
    EXPECT_EQ(dev.stats().subsectorsErased, 1u);
    EXPECT_EQ(getU32(p1 + 16), 31u);
    EXPECT_EQ(p1[2], 0xFF);  // the rest of the page is free again
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, -77);

    // A failed timestamp write leaves the previous value readable.
    dev.cutAfter(0);
    // This write is due on the full second page, so the cut comes before its erase, and -77 lies
    // on the first page.
    EXPECT_NE(box.UpdateTimestamp(5), noError);
    dev.restore();
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, -77);
}

TEST_F(StrongboxTest, DamagedTimestampEntryIsSkipped)
{
    ASSERT_EQ(box.UpdateTimestamp(11), noError);
    ASSERT_EQ(box.UpdateTimestamp(22), noError);
    // The value starts 4 bytes into an entry, so this hits its second byte and breaks the CRC,
    // leaving 11 as the newest good entry.
    dev.Image()[std::size_t(kStamp2) * 256 + 16 + 5] ^= 0x10;  // value of the newest entry
    std::int64_t ts = 0;
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 11);
}

// Counters continue past 0xFFFFFFFF: the write after the highest counter is read next.
TEST_F(StrongboxTest, CountersWrapWithoutLosingWrites)
{
    auto a = kvx::test::pattern(300, 1), b = kvx::test::pattern(20, 2), c = kvx::test::pattern(700, 3);
    update(a);
    std::uint8_t* h1 = dev.Image().data() + std::size_t(kBlob1) * 256;
    putU32(h1, 0xFFFFFFFFu);
    // Without a fresh CRC the patched header would count as no blob, and the next update would
    // start again at 1 for the wrong reason.
    putU32(h1 + 252, crc32(h1, 252));
    ASSERT_EQ(read(), a);
    update(b);
    EXPECT_EQ(counterAt(kBlob2), 1u) << "0 stays reserved for no blob";
    EXPECT_EQ(read(), b);
    update(c);
    EXPECT_EQ(counterAt(kBlob1), 2u);
    EXPECT_EQ(read(), c);

    ASSERT_EQ(box.UpdateTimestamp(10), noError);
    std::uint8_t* e = dev.Image().data() + std::size_t(kStamp1) * 256 + 16;
    putU32(e, 0xFFFFFFFFu);
    putU32(e + 12, crc32(e, 12));
    std::int64_t ts = 0;
    // 20 goes to the second page with counter 1, 30 to the first with counter 2, beside the entry
    // that holds 0xFFFFFFFF, and 40 to the second with 3. Plain numeric order would keep returning
    // 10.
    for (std::int64_t v : {20, 30, 40}) {
        ASSERT_EQ(box.UpdateTimestamp(v), noError);
        ASSERT_EQ(box.ReadTimestamp(&ts), noError);
        EXPECT_EQ(ts, v);
    }
    EXPECT_EQ(getU32(dev.Image().data() + std::size_t(kStamp2) * 256 + 16), 1u);

    // Counters half the range apart order neither way: the page written next starts afresh
    // rather than keep an entry that would hide the new one.
    ASSERT_EQ(box.Clear(), noError);
    ASSERT_EQ(box.UpdateTimestamp(10), noError);
    std::uint8_t* p2 = dev.Image().data() + std::size_t(kStamp2) * 256;
    p2[0] = 't';
    p2[1] = 0xEA;
    // The first page holds counter 1, and 0x80000001 - 1 is exactly 0x80000000. The mark and the
    // CRC are set as well, so the entry is valid and really competes.
    putU32(p2 + 16, 0x80000001u);
    putI64(p2 + 20, 99);
    putU32(p2 + 28, crc32(p2 + 16, 12));
    ASSERT_EQ(box.UpdateTimestamp(20), noError);
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 20);
}

// A power cut while an entry was programmed can leave its value bits written and its
// mark, counter and CRC still erased: that entry is not free, and every answered write is
// what the next read sees.
TEST_F(StrongboxTest, HalfWrittenTimestampEntryIsNotReused)
{
    ASSERT_EQ(box.UpdateTimestamp(11), noError);
    ASSERT_EQ(box.UpdateTimestamp(22), noError);
    std::uint8_t* p1 = dev.Image().data() + std::size_t(kStamp1) * 256;
    // Entry 1 starts at 16 + 16 = 32, with its value 4 bytes in. Programming NOR flash can only
    // clear bits, so writing over these would mix the old and new values.
    putI64(p1 + 16 + 16 + 4, 0x0102030405060708LL);  // entry 1: value only
    ASSERT_EQ(box.UpdateTimestamp(33), noError);
    std::int64_t ts = 0;
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 33);
    EXPECT_EQ(getU32(p1 + 16 + 32), 3u) << "the write moved on to entry 2";
}

namespace {
// Flash that answers every page write but keeps nothing.
class DeafFlashDevice : public ImageFlashDevice {
public:
    using ImageFlashDevice::ImageFlashDevice;

protected:
    ReturnStatus writePage(std::uint32_t, const std::uint8_t*) override { return noError; }
};
}  // namespace

TEST_F(StrongboxTest, TimestampWriteThatDoesNotReadBackIsAnError)
{
    DeafFlashDevice deaf(0, 16);
    Strongbox onDeaf(ctrl, deaf, 16);
    // The device reports success, so only reading the entry back can show that it was not stored.
    EXPECT_EQ(onDeaf.UpdateTimestamp(5), errorFlashWriteFailure);
    std::int64_t ts = 1;
    ASSERT_EQ(onDeaf.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 0);
}

TEST_F(StrongboxTest, ClearForgetsBoth)
{
    update(kvx::test::pattern(100, 1));
    // Fills the second slot too: if Clear missed either one, the read below would find a blob.
    update(kvx::test::pattern(100, 2));
    ASSERT_EQ(box.UpdateTimestamp(5), noError);
    ASSERT_EQ(box.Clear(), noError);
    EXPECT_TRUE(read().empty());
    std::int64_t ts = 1;
    ASSERT_EQ(box.ReadTimestamp(&ts), noError);
    EXPECT_EQ(ts, 0);
}

TEST_F(StrongboxTest, ModeRefusals)
{
    auto v = kvx::test::pattern(10, 1);
    ctrl.refuseFlashMode = true;
    dev.resetStats();
    EXPECT_EQ(box.UpdateBlob(v.data(), 10), errorChangeToFlashMode);
    EXPECT_EQ(dev.stats().pagesRead, 0u);
    ctrl.refuseFlashMode = false;
    ctrl.refuseRunMode = true;
    // The blob is already in flash when the return to run mode fails, so this error does not mean
    // that the old content is still there.
    EXPECT_EQ(box.UpdateBlob(v.data(), 10), errorChangeToRunMode);  // written, but the status is replaced
    ctrl.refuseRunMode = false;
    EXPECT_EQ(read(), v);
}

}  // namespace
