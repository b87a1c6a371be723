#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/page_memory.hpp"

namespace {

using kvx::platform::PageBuffer;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(PageBuffer, EveryByteIsUsableAndTheEndMeetsAPageBoundary)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const std::size_t bytes : {std::size_t {1}, std::size_t {24}, page - 1, page, page + 1, 3 * page + 20}) {
        SCOPED_TRACE(bytes);
        PageBuffer b(bytes);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.size(), bytes);
        EXPECT_EQ((address(b.data()) + bytes) % page, 0u);
        // Elements whose size divides the buffer's are aligned.
        if (bytes % 8 == 0) {
            EXPECT_EQ(address(b.data()) % 8, 0u);
        }
        std::memset(b.data(), 0x5A, bytes);
        EXPECT_EQ(static_cast<unsigned char*>(b.data())[bytes - 1], 0x5A);
    }
}

TEST(PageBuffer, RefusedSizesGiveAnEmptyBuffer)
{
    for (const std::size_t bytes : {std::size_t {0}, SIZE_MAX, SIZE_MAX / 2, std::size_t {1} << 62}) {
        SCOPED_TRACE(bytes);
        const PageBuffer b(bytes);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
    }
}

TEST(PageBuffer, MovingHandsTheBufferOver)
{
    PageBuffer a(100);
    void* const data = a.data();
    PageBuffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.data(), data);
    PageBuffer c(50);
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.data(), data);
    EXPECT_EQ(c.size(), 100u);
}

TEST(PageBufferDeathTest, WritesPastEitherEndFault)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_DEATH(
        {
            PageBuffer b(100);
            static_cast<volatile unsigned char*>(b.data())[100] = 1;
        },
        "");
    EXPECT_DEATH(
        {
            PageBuffer b(page);
            static_cast<volatile unsigned char*>(b.data())[-1] = 1;
        },
        "");
}

}  // namespace
