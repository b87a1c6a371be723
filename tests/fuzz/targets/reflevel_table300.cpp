// The 300 family's reference-level table file, as shipped or replaced by hand.
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "family300/hw/band_plans300.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "platform/data_files.hpp"

namespace {
namespace reflevel_table300 {

using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    std::vector<KVX300_API::RefLevelTableRow> rows;
    std::size_t bad = 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool ok = KVX300_API::ParseRefLevelTable(text, rows, &bad);
    // A failed parse must leave no rows behind, not even those read before the bad line. The value
    // put in bad is not checked.
    KVX_FUZZ_CHECK(ok || rows.empty());
    KVX_FUZZ_CHECK(rows.size() <= KVX300_API::kMaxRefLevelTableRows);
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    // If the shipped table cannot be opened, the text stays empty and that seed is left out, so
    // the small one below is still returned.
    std::ifstream in(kvx::platform::dataFile(KVX300_API::kRefLevelTableFile), std::ios::binary);
    std::stringstream shipped;
    shipped << in.rdbuf();
    const std::string text = shipped.str();
    if (!text.empty())
        out.emplace_back(text.begin(), text.end());
    // Both data lines have ten numbers. Between them they bring exponents, fractions, explicit
    // signs, a CRLF ending and a blank line.
    const std::string small = "# c\n20e6 1 2442e6 0 20 0 0 12.5 2.0 0\r\n\n-1 -2 +3 4 5 6 7 8 9 10\n";
    out.emplace_back(small.begin(), small.end());
    return out;
}

}  // namespace reflevel_table300
}  // namespace

KVX_FUZZ_TARGET(reflevel_table300, reflevel_table300::run, reflevel_table300::seeds);
