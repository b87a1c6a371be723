// The 500/600 family's LO1 reference override table, written by hand in the engineering
// folder.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "family500/hw/RefPlanning500.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace ref_override_table500 {

using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rows = KVX500_API::refplan::ParseRefOverrideTable(text);
    for (const auto& r : rows) {
        // Finiteness is checked apart from the sign, since an infinite value would pass the >= 0
        // test below.
        KVX_FUZZ_CHECK(std::isfinite(r.vcoMHz) && std::isfinite(r.referenceMHz) && std::isfinite(r.rangeMHz));
        KVX_FUZZ_CHECK(r.vcoMHz >= 0 && r.referenceMHz >= 0 && r.rangeMHz >= 0);
    }
    // At most one row per line.
    std::size_t lines = 1;
    // The count starts at one because the last line may lack a newline: "a\nb" has one newline but
    // two lines, and empty text counts as one.
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    KVX_FUZZ_CHECK(rows.size() <= lines);
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    // The second text holds a negative number, a line of only two numbers, and 400 nines, which is
    // beyond the range of a double.
    for (const std::string& s : {std::string("# VCO ref range\r\n3401.75 92 0\r\n  4100.5\t96 0.25 note\n"),
                                 std::string("4000. 88 0\n-1 2 3\n1 2\n4100 ") + std::string(400, '9') + " 0\n"})
        out.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace ref_override_table500
}  // namespace

KVX_FUZZ_TARGET(ref_override_table500, ref_override_table500::run, ref_override_table500::seeds);
