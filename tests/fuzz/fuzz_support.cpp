/*
 * Keeps the list of fuzz targets that static registrations fill before main, and decodes fuzz
 * input front to back, so the same bytes give the same values on each run.
 */
#include "tests/fuzz/fuzz_target.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/test_root.hpp"

namespace kvx::fuzz {

namespace {
std::vector<Target>& registry()
{
    // Built on first call, because registrations in other source files may run before this file's
    // own statics are initialised.
    static std::vector<Target> r;
    return r;
}
}  // namespace

Registration::Registration(const Target& t) { registry().push_back(t); }

const std::vector<Target>& targets() { return registry(); }

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz target check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

const std::filesystem::path& scratchRoot()
{
    // Removed at exit with the shared memory the libraries made under it.
    static kvx::test::ScopedRoot root;
    return root.path();
}

std::uint8_t Input::u8()
{
    if (left_ == 0)
        return 0;
    --left_;
    return *p_++;
}

std::uint16_t Input::u16()
{
    // Read in its own statement to fix the byte order: 34 12 gives 0x1234, and a lone 34 gives
    // 0x0034.
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
}

std::uint32_t Input::u32()
{
    const std::uint32_t lo = u16();
    return lo | (std::uint32_t {u16()} << 16);
}

Bytes Input::take(std::size_t n)
{
    // Clamping first keeps the copy inside the input and left_ from wrapping below zero.
    if (n > left_)
        n = left_;
    Bytes b(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return b;
}

Bytes readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty result, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace kvx::fuzz
