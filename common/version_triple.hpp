#pragma once
// A format or software version: major, minor, build. Four bytes in memory and in
// files; ordered lexicographically.
#include <compare>
#include <cstdint>

namespace KVX_API {

struct VersionTriple {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;

    friend constexpr auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};
static_assert(sizeof(VersionTriple) == 4);

}  // namespace KVX_API
