#pragma once
// A fuzz target: one parser of outside bytes driven by one input, with seeds made at run
// time by the project's own writers. The same sources build the libFuzzer program (clang;
// one program carries every target, and the name it runs under picks one) and the
// regression test that runs every seed and every kept input in each test run.
//
// Adding a target: a file in targets/ with
//     namespace { namespace name {
//     int run(const std::uint8_t* data, std::size_t size);   // 0, or fail()
//     std::vector<kvx::fuzz::Bytes> seeds();
//     } }
//     KVX_FUZZ_TARGET(name, name::run, name::seeds);
// and a kvx_add_fuzz_target(name SOURCES ... LIBS ...) line in CMakeLists.txt. The namespace
// of the target's name keeps its file-local names apart from the other targets' where the
// regression test compiles them in one unity batch.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvx::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Target {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
    std::vector<Bytes> (*seeds)();
};

struct Registration {
    explicit Registration(const Target& t);
};
const std::vector<Target>& targets();

// A broken promise (a write answered 0 that does not read back, a round trip that
// differs): aborts, so the fuzzer keeps the input and the test fails.
[[noreturn]] void fail(const char* what);

// The process's private settings root (KVX_ROOT): files, mutex and shared-memory names
// never collide with another process. Created on first use, removed at exit.
const std::filesystem::path& scratchRoot();

// Reads an input from the front; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    // Up to n bytes (fewer at the end).
    Bytes take(std::size_t n);
    Bytes rest() { return take(left_); }
    std::size_t left() const { return left_; }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
inline void writeFile(const std::filesystem::path& path, const Bytes& b) { writeFile(path, b.data(), b.size()); }

}  // namespace kvx::fuzz

#define KVX_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kvx::fuzz::fail(#cond))
#define KVX_FUZZ_TARGET(NAME, RUN, SEEDS)                                                                              \
    static const ::kvx::fuzz::Registration kvxFuzzTarget_##NAME                                                        \
    {                                                                                                                  \
        ::kvx::fuzz::Target { #NAME, RUN, SEEDS }                                                                      \
    }
