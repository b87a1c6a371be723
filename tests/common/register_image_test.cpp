// The synthesizer drivers' register image: staged and written words, which registers
// changed, and the order in which a block sends them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/register_image.hpp"

using namespace KVX_API;

namespace {

using Image = RegisterImage<std::uint32_t, 8>;

// Records the register numbers in the order the callback gets them, so one comparison checks both
// which registers are sent and their sequence.
std::vector<int> toWrite(const Image& image, int high, int low, bool force, int always)
{
    std::vector<int> regs;
    image.WriteDescending(high, low, force, always, [&](std::uint8_t r) { regs.push_back(r); });
    return regs;
}

}  // namespace

TEST(RegisterImage, TracksStagedAndWrittenWords)
{
    Image image;
    EXPECT_FALSE(image.IsStaged(3));
    EXPECT_EQ(image.Staged(3), 0u);
    image.StageField(3, ChipField {4, 4}, 0xA);  // from 0 when nothing was staged
    EXPECT_EQ(image.Staged(3), 0xA0u);
    image.StageField(3, ChipField {0, 4}, 0x5);
    EXPECT_EQ(image.Staged(3), 0xA5u);
    EXPECT_TRUE(image.Changed(3));  // never written
    image.MarkWritten(3);
    // MarkWritten copies the staged word to the written side, so the two agree and nothing is left
    // to send.
    EXPECT_FALSE(image.Changed(3));
    EXPECT_EQ(image.Written(3), 0xA5u);
    image.SetWritten(3, 0x11);  // read back otherwise
    EXPECT_TRUE(image.Changed(3));
    EXPECT_FALSE(image.Changed(4));  // nothing staged: nothing to send
    // Only the staged side is forgotten; what the chip was last given stays known.
    image.ClearStaged();
    EXPECT_FALSE(image.IsStaged(3));
    EXPECT_TRUE(image.IsWritten(3));
}

TEST(RegisterImage, WritesChangedRegistersHighestFirst)
{
    Image image;
    // Registers 0 to 5 start staged and written alike, so only 4 and 1, staged again below, count
    // as changed.
    for (std::size_t r = 0; r < 6; ++r) {
        image.Stage(r, 0x100 + r);
        image.MarkWritten(r);
    }
    image.Stage(4, 0x999);
    image.Stage(1, 0x888);
    struct Case {
        bool force;
        int always;
        std::vector<int> regs;
    };
    // The always register is sent even when unchanged, in its place by number: 2 falls between 4
    // and 1. With -1 there is no such register. Force sends each staged register, changed or not.
    for (const Case& c : {Case {false, -1, {4, 1}}, Case {false, 0, {4, 1, 0}}, Case {false, 2, {4, 2, 1, 0}},
                          Case {true, -1, {5, 4, 3, 2, 1, 0}}}) {
        EXPECT_EQ(toWrite(image, 7, 0, c.force, c.always), c.regs);  // 6 and 7 were never staged
    }
}

TEST(RegisterImage, AllZeroStartCountsEveryRegisterAsHeld)
{
    Image image {Image::AllZero};
    EXPECT_TRUE(image.IsStaged(7));
    EXPECT_FALSE(image.Changed(7));
    EXPECT_EQ(toWrite(image, 7, 0, false, -1), std::vector<int> {});
    // The register counts as written with 0, so staging 1 makes it the single change.
    image.Stage(6, 1);
    EXPECT_EQ(toWrite(image, 7, 0, false, -1), std::vector<int> {6});
}

TEST(RegisterImage, ABlockKeepsItsOrderAndMarksItsRegistersWritten)
{
    Image image;
    image.Stage(2, 0x22);
    image.Stage(1, 0x11);
    image.BeginBlock();
    image.AddToBlock(2);
    // The raw word keeps its place between the two registers.
    image.AddWordToBlock(0xABC);  // a latch word, not a register's image
    image.AddToBlock(1);
    EXPECT_EQ(image.Block(), (std::vector<std::uint32_t> {0x22, 0xABC, 0x11}));
    EXPECT_FALSE(image.Changed(2));
    EXPECT_FALSE(image.Changed(1));
    image.BeginBlock();
    EXPECT_TRUE(image.Block().empty());
}
