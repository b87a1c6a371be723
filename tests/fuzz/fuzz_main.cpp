// libFuzzer entry points for a program built from one target. With KVX_FUZZ_WRITE_SEEDS
// set to a folder, the program writes the target's seeds there and exits instead.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace kvx::fuzz;
    if (targets().size() != 1)
        fail("a fuzz program carries exactly one target");
    scratchRoot();
    if (const char* dir = std::getenv("KVX_FUZZ_WRITE_SEEDS")) {
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const Bytes& b : targets().front().seeds())
            writeFile(std::filesystem::path(dir) / ("seed-" + std::to_string(n++)), b);
        std::printf("%s: %d seeds written to %s\n", targets().front().name, n, dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return kvx::fuzz::targets().front().run(data, size);
}
