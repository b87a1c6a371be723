#pragma once
// An out-argument that notices being written. It converts to any pointer type (and,
// through ref<T>(), to a reference) aimed at a buffer filled with a fixed pattern; a
// default that must leave its outputs alone leaves the pattern intact.
#include <algorithm>
#include <array>
#include <cstddef>

namespace kvx::test {

class OutProbe {
public:
    static constexpr unsigned char kPattern = 0xA5;

    OutProbe() { buf_.fill(kPattern); }
    OutProbe(const OutProbe&) = delete;
    OutProbe& operator=(const OutProbe&) = delete;

    template <class T> operator T*() { return reinterpret_cast<T*>(buf_.data()); }

    // For reference parameters; the defaults under test never touch the object.
    template <class T> T& ref() { return *reinterpret_cast<T*>(buf_.data()); }

    bool untouched() const
    {
        return std::all_of(buf_.begin(), buf_.end(), [](unsigned char b) { return b == kPattern; });
    }

private:
    alignas(std::max_align_t) std::array<unsigned char, 512> buf_ {};
};

// An input argument of any arithmetic or pointer type; its value does not matter.
struct AnyIn {
    template <class T> operator T() const { return T {}; }
};

}  // namespace kvx::test
