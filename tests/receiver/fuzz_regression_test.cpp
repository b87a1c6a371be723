// Runs the fuzz target's entry point over fixed and pseudo-random inputs in the ordinary
// (and sanitizer) builds, so it keeps compiling and its findings stay fixed.
#include <gtest/gtest.h>

#include <random>

#include "wire_bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace owl_test;

TEST(ReceiverFuzzRegression, SeedsAndRandomInputsDecodeWithoutFault)
{
    const std::vector<Bytes> seeds = {
        {},
        {0xFA},
        Packet(Unit(27, 67, U64(1))),
        Packet({Unit(22, 15, Cat({U8(2), Str16("a"), U16(1)})), Unit(27, 34, U32(0xFFFFFFFF))}),
        Packet(Unit(27, 158, U16(0xFFFF))),
        Packet(Unit(21, 3, DataFrame(1, 2, 3, 4, 5, 6, {1, 2, 3}))),
        Cat({{0xFA, 0xFA, 0xFF, 0xFF}, Bytes(0xFFFF + 2, 0x00)}),  // LEN 65,535
        Unit(34, 18, Cat({U8(2), U32(1), U8(200)})),
    };
    for (const auto& s : seeds) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
        // The same bytes behind a selector byte, once for every unit class.
        for (int k = 0; k < 67; ++k) {
            Bytes b = Cat({U8(std::uint8_t(k)), s});
            EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
        }
    }
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        Bytes b = seeds[std::size_t(i) % seeds.size()];
        const int flips = 1 + int(rng() % 8);
        for (int f = 0; f < flips && !b.empty(); ++f)
            b[rng() % b.size()] = std::uint8_t(rng());
        if (rng() % 4 == 0)
            b.resize(rng() % (b.size() + 1));
        EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
    }
}
