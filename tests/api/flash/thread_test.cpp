// Several threads of one process work on the same flash area through their own file
// system objects: the flash mutex serialises them and each sees the others' commits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/flash/FlashFileSystem.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;

namespace {
// "t<thread>_<file>", built by appending.
std::string fileName(int thread, int file)
{
    std::string name(1, 't');
    name.append(std::to_string(thread)).append("_").append(std::to_string(file));
    return name;
}
}  // namespace

// Three objects are mounted on the same empty area before any thread starts, so none of them has
// seen the others' files. An add that wrote back its own old table would drop files committed
// meanwhile, and the final count would fall below 3 x 6 = 18.
TEST(FlashThreads, ConcurrentAddsAllReachFlash)
{
    kvx::test::ScopedRoot root;
    ImageFlashDevice dev(0, 16);
    {
        // Mounting with true prepares the blank area once; the later mounts pass false so as to
        // keep it.
        FlashFileSystem first(dev, 1600, 960);
        ASSERT_EQ(first.Mount("KVX503A", "B1", true), noError);
    }
    constexpr int kThreads = 3, kFiles = 6;
    std::vector<std::unique_ptr<FlashFileSystem>> fss;
    for (int t = 0; t < kThreads; ++t) {
        fss.push_back(std::make_unique<FlashFileSystem>(dev, 1600, 960));
        ASSERT_EQ(fss.back()->Mount("KVX503A", "B1", false), noError);
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; everything else outlives the threads,
        // which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                // Length and seed tell the files apart: thread 2, file 5 has 700 bytes and seed
                // 37.
                auto data = kvx::test::pattern(200 + 100 * i, static_cast<std::uint8_t>(t * 16 + i));
                const std::string name = fileName(t, i);
                if (fss[t]->AddFileFromMemoryBuffer(data.data(), static_cast<std::uint32_t>(data.size()), name.c_str(),
                                                    true) != noError)
                    ++failures[t];
                bool exists = false;
                // Only the status counts, since t0_0 may not have been added yet.
                if (fss[t]->ExistFile("t0_0", &exists) != noError)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << t;

    // A fresh object reads its table from flash, not from any thread's memory.
    FlashFileSystem check(dev, 1600, 960);
    ASSERT_EQ(check.Mount("KVX503A", "B1", false), noError);
    EXPECT_EQ(check.Table().Count(), static_cast<std::size_t>(kThreads * kFiles));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = fileName(t, i);
            std::vector<std::uint8_t> buf(2000);
            std::uint32_t len = 0;
            ASSERT_EQ(check.RetrieveFileToMemoryBuffer(buf.data(), 2000, &len, name.c_str()), noError) << name;
            buf.resize(len);
            EXPECT_EQ(buf, kvx::test::pattern(200 + 100 * i, static_cast<std::uint8_t>(t * 16 + i))) << name;
        }
}
