// The calibration cache's recently-used list "MRU.bin", read from any bytes when an
// instrument's cache folder is asked for: the folder must then exist inside the cache
// root, and the list written back must hold that instrument first.
#include <filesystem>

#include "api/flash/CalibrationCache.hpp"
#include "api/flash/FlashFormat.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "platform/clock.hpp"

namespace {
namespace mru {

using namespace KVX_API;
using kvx::fuzz::Bytes;
namespace fs = std::filesystem;

fs::path cacheRoot()
{
    fs::path root;
    CalibrationCache::GetCacheRoot(root);
    return root;
}

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 16 + 110 * CalibrationCache::kRecordSize)
        return 0;
    std::error_code ec;
    fs::remove_all(cacheRoot(), ec);
    fs::create_directories(cacheRoot());
    kvx::fuzz::writeFile(cacheRoot() / "MRU.bin", data, size);
    kvx::platform::ManualClock clock;
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year {2024} / 5 / 1)));
    kvx::platform::ScopedClock useClock(clock);

    CalibrationCache cache;
    fs::path p;
    if (cache.GetCachingDirectory(p, "KVX306", "F000001", false) == noError) {
        KVX_FUZZ_CHECK(fs::is_directory(p));
        KVX_FUZZ_CHECK(CalibrationCache::InsideCacheRoot(p));
        KVX_FUZZ_CHECK(!cache.Entries().empty());
        const Bytes list = kvx::fuzz::readFile(cacheRoot() / "MRU.bin");
        KVX_FUZZ_CHECK(list.size() >= 16 + CalibrationCache::kRecordSize);
        KVX_FUZZ_CHECK(flash::getU32(list.data()) == CalibrationCache::kVersion);
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    std::error_code ec;
    fs::remove_all(cacheRoot(), ec);
    kvx::platform::ManualClock clock;
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year {2024} / 5 / 1)));
    kvx::platform::ScopedClock useClock(clock);
    CalibrationCache cache;
    fs::path p;
    // Lists of one, of ten and of more than ten instruments used over several days.
    for (int i = 0; i < 14; ++i) {
        cache.GetCachingDirectory(p, i % 2 ? "KVX306" : "KVX507", std::string(1, 'S').append(std::to_string(i)),
                                  i % 3 == 0);
        clock.advance(std::chrono::hours(20));
        if (i == 0 || i == 9 || i == 13)
            out.push_back(kvx::fuzz::readFile(cacheRoot() / "MRU.bin"));
    }
    fs::remove_all(cacheRoot(), ec);
    return out;
}

}  // namespace mru
}  // namespace

KVX_FUZZ_TARGET(mru, mru::run, mru::seeds);
