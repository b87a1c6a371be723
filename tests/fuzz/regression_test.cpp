// Every fuzz target over its seeds, a few cut-short and bit-flipped forms of them, and the
// inputs kept under regressions/<target>/ (what the fuzzers once found): each must run
// to the end without a sanitizer report or a failed check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tests/fuzz/fuzz_target.hpp"

namespace {

using kvx::fuzz::Bytes;
namespace fs = std::filesystem;

std::vector<Bytes> variants(const Bytes& seed, std::mt19937& rng)
{
    std::vector<Bytes> out {seed};
    for (std::size_t keep : {std::size_t {0}, seed.size() / 2, seed.size() - 1})
        if (keep < seed.size())
            out.emplace_back(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(keep));
    for (int i = 0; i < 2 && !seed.empty(); ++i) {
        Bytes b = seed;
        for (int f = 0; f < 8; ++f)
            b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        out.push_back(std::move(b));
    }
    return out;
}

TEST(FuzzRegression, SeedsVariantsAndKeptInputsRunClean)
{
    kvx::fuzz::scratchRoot();
    ASSERT_FALSE(kvx::fuzz::targets().empty());
    std::mt19937 rng(2023);
    for (const auto& t : kvx::fuzz::targets()) {
        SCOPED_TRACE(t.name);
        const auto seeds = t.seeds();
        EXPECT_FALSE(seeds.empty());
        for (const Bytes& s : seeds)
            for (const Bytes& v : variants(s, rng))
                EXPECT_EQ(t.run(v.data(), v.size()), 0);
        const fs::path kept = fs::path(KVX_FUZZ_REGRESSIONS) / t.name;
        if (!fs::is_directory(kept))
            continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(kept))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            SCOPED_TRACE(f.filename().string());
            const Bytes b = kvx::fuzz::readFile(f);
            EXPECT_EQ(t.run(b.data(), b.size()), 0);
        }
    }
}

}  // namespace
