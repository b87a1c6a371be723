/*
 * Exercises a buffer whose data ends exactly at a page boundary, with guard pages on both sides
 * that fault when touched. Sizes and addresses are derived from the page size read at run time, so
 * the checks do not depend on one page size. Which pages are in memory is asked of mincore, not of
 * the buffer. Writes outside the data run in death tests, where a child process takes the fault.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/page_memory.hpp"

namespace {

using kvx::platform::PageBuffer;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(PageBuffer, EveryByteIsUsableAndTheEndMeetsAPageBoundary)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The sizes lie on both sides of a page and beyond it. With 4096-byte pages the last is 12308
    // bytes in four pages, so the data starts 4076 bytes into the first.
    for (const std::size_t bytes : {std::size_t {1}, std::size_t {24}, page - 1, page, page + 1, 3 * page + 20}) {
        SCOPED_TRACE(bytes);
        PageBuffer b(bytes);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.size(), bytes);
        EXPECT_EQ((address(b.data()) + bytes) % page, 0u);
        // Elements whose size divides the buffer's are aligned.
        if (bytes % 8 == 0) {
            // The end is a multiple of the page size, so a length divisible by 8 puts the start on
            // a multiple of 8 too: 24 bytes start at 4072 in a 4096-byte page.
            EXPECT_EQ(address(b.data()) % 8, 0u);
        }
        std::memset(b.data(), 0x5A, bytes);
        EXPECT_EQ(static_cast<unsigned char*>(b.data())[bytes - 1], 0x5A);
    }
}

TEST(PageBuffer, RefusedSizesGiveAnEmptyBuffer)
{
    // Nothing to map, or more than an address space can hold: the constructor must not throw but
    // leave the buffer empty.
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
    // c already owns 50 bytes, so this is an assignment over a live buffer; the size must move
    // along with the pointer.
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.data(), data);
    EXPECT_EQ(c.size(), 100u);
}

TEST(PageBufferDeathTest, WritesPastEitherEndFault)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The store is volatile so that the compiler cannot drop it, and the empty pattern accepts a
    // death without a message.
    EXPECT_DEATH(
        {
            PageBuffer b(100);
            static_cast<volatile unsigned char*>(b.data())[100] = 1;
        },
        "");
    // Exactly one page of data starts on a page boundary, so index -1 lies in the guard. With 100
    // bytes it would still hit the data's own page.
    EXPECT_DEATH(
        {
            PageBuffer b(page);
            static_cast<volatile unsigned char*>(b.data())[-1] = 1;
        },
        "");
}

// Populate makes every page of the data resident (zeros, as first read) and leaves the
// guards as they were.
TEST(PageBuffer, PopulateMakesEveryPageResident)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = 64 * page + 20;
    PageBuffer b(bytes);
    ASSERT_FALSE(b.empty());
    // mincore wants a page-aligned start, so the address is rounded down. As the data ends on a
    // boundary, the span is whole pages: 65 for 64 pages and 20 bytes.
    auto* start = reinterpret_cast<unsigned char*>(address(b.data()) / page * page);
    const std::size_t span = static_cast<std::size_t>(static_cast<unsigned char*>(b.data()) + bytes - start);
    std::vector<unsigned char> resident(span / page);
    ASSERT_EQ(::mincore(start, span, resident.data()), 0);
    EXPECT_EQ(resident.front() & 1, 0) << "a fresh buffer holds no pages";
    ASSERT_TRUE(b.Populate());
    ASSERT_EQ(::mincore(start, span, resident.data()), 0);
    for (std::size_t k = 0; k < resident.size(); ++k)
        ASSERT_EQ(resident[k] & 1, 1) << "page " << k;
    const auto* data = static_cast<const unsigned char*>(b.data());
    // The stride is shorter than a page, so each page is sampled, at changing offsets.
    for (std::size_t k = 0; k < bytes; k += 997)
        ASSERT_EQ(data[k], 0) << k;
    EXPECT_DEATH({ static_cast<volatile unsigned char*>(b.data())[bytes] = 1; }, "");
    EXPECT_FALSE(PageBuffer().Populate());
}

// Discard gives back the whole pages of its span only; they then read as zeros.
TEST(PageBuffer, DiscardGivesBackTheWholePagesOfItsSpan)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = 8 * page + 20;
    PageBuffer b(bytes);
    ASSERT_FALSE(b.empty());
    auto* data = static_cast<unsigned char*>(b.data());
    std::memset(data, 0xAB, bytes);
    // From the middle of a page to the middle of one three further on.
    const std::size_t from = 2 * page + page / 2;
    b.Discard(from, 3 * page);
    // Rounding is done on addresses, since the data starts inside a page. With 4096-byte pages the
    // discarded span is 10240 to 22528, and the whole pages in it run from 12308 to 20500, which
    // is two.
    const std::size_t firstWhole = (address(data + from) + page - 1) / page * page - address(data);
    const std::size_t endWhole = (address(data + from + 3 * page)) / page * page - address(data);
    for (std::size_t k = 0; k < bytes; ++k)
        ASSERT_EQ(data[k], k >= firstWhole && k < endWhole ? 0 : 0xAB) << k;
    auto* start = reinterpret_cast<unsigned char*>(address(data + firstWhole));
    std::vector<unsigned char> resident((endWhole - firstWhole) / page);
    ASSERT_EQ(resident.size(), 2u);
    // The loop above read these pages, which can make them resident again, so they are discarded
    // once more before mincore is asked.
    b.Discard(firstWhole, endWhole - firstWhole);
    ASSERT_EQ(::mincore(start, endWhole - firstWhole, resident.data()), 0);
    EXPECT_EQ(resident[0] & 1, 0);
    EXPECT_EQ(resident[1] & 1, 0);
    b.Discard(bytes, page);  // beyond the end: nothing
    PageBuffer().Discard(0, page);
}

}  // namespace
