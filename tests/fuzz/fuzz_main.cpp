// libFuzzer entry points for the program that carries every target. The target is the one
// the program's name gives (fuzz_<target>, a link to the program) or, under another name,
// KVX_FUZZ_TARGET. With KVX_FUZZ_WRITE_SEEDS set to a folder, the program writes the
// target's seeds there and exits instead.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"

namespace {

const kvx::fuzz::Target* chosen = nullptr;

const kvx::fuzz::Target* pick(const char* program)
{
    const char* given = std::getenv("KVX_FUZZ_TARGET");
    const std::string base = program ? std::filesystem::path(program).filename().string() : std::string();
    std::string_view name = given ? given : "";
    if (name.empty() && base.rfind("fuzz_", 0) == 0)
        name = std::string_view(base).substr(5);
    for (const kvx::fuzz::Target& t : kvx::fuzz::targets())
        if (name == t.name)
            return &t;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    using namespace kvx::fuzz;
    chosen = pick(*argc > 0 ? (*argv)[0] : nullptr);
    if (!chosen) {
        std::fprintf(stderr, "no fuzz target by this name; run as fuzz_<target> or set KVX_FUZZ_TARGET to one of:\n");
        for (const Target& t : targets())
            std::fprintf(stderr, "  %s\n", t.name);
        std::exit(2);
    }
    scratchRoot();
    if (const char* dir = std::getenv("KVX_FUZZ_WRITE_SEEDS")) {
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const Bytes& b : chosen->seeds())
            writeFile(std::filesystem::path(dir) / ("seed-" + std::to_string(n++)), b);
        std::printf("%s: %d seeds written to %s\n", chosen->name, n, dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen->run(data, size); }
