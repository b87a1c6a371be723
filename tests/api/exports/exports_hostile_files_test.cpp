// A FIFO in the place of each file the instrument library opens by name: every call
// answers without waiting on it, never reads from it and never writes into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "api/flash/FlashDevice.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/support/held_fifo.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

namespace fs = std::filesystem;

// More than any of these readers takes in one go (a flash image of 1 MiB is the largest):
// a reader that took the FIFO would empty it rather than wait.
constexpr std::size_t kReaderSeed = 1 << 20;

TEST(HostileFiles, AFifoInAFilesPlaceIsNeitherWaitedOnNorReadNorWritten)
{
    kvx::test::ScopedRoot root;
    struct Case {
        const char* name;
        std::function<fs::path()> path;
        std::size_t seed;  // readers find bytes waiting, writers an empty FIFO
        std::function<int(const fs::path&)> call;
        int answer;
    };
    const Case cases[] = {
        {"replay file", [&] { return root.path() / "replay.dat"; }, kReaderSeed,
         [](const fs::path& p) {
             return static_cast<int>(PLAYBACK_OpenDiskFile(p.wstring().c_str(), 0, 100, 0.0, false, false));
         },
         errorStreamedFileOpenFailure},
        {"flash image", [&] { return root.path() / "flash.img"; }, kReaderSeed,
         [](const fs::path& p) {
             KVX_API::FileBackedFlashDevice device(0, 1, p);
             return 0;
         },
         0},
        {"log dump", [] { return kvx::platform::nightjarDir() / "nj_cvn_kvx_log_DUMP.txt"; }, 0,
         [](const fs::path&) {
             KVX_API::GLOGGER().logMessage(KVX_API::LOG_ERROR, "a line to dump");
             DumpMemoryLog();
             return 0;
         },
         0},
        // Last: a reader that reads on to the end would wait for the writer the test holds.
        {"VNA calibration read", [&] { return root.path() / "cal.vna"; }, kReaderSeed,
         [](const fs::path& p) {
             VNACalibrationHandle h = nullptr;
             const ReturnStatus st = VNA_ReadCalibration(&h, p.c_str());
             // A failed read leaves no calibration behind.
             return h == nullptr ? static_cast<int>(st) : -1;
         },
         errorFileOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.path();
        kvx::test::HeldFifo fifo(path, c.seed);
        ASSERT_TRUE(fifo.ready());
        EXPECT_EQ(c.call(path), c.answer);
        EXPECT_TRUE(fifo.untouched()) << fifo.pending() << " bytes wait in the FIFO";
        fs::remove(path);
    }
    DEVICE_Disconnect();
}

}  // namespace
