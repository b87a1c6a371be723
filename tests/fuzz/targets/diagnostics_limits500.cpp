// The self tests' limit file "EST_Limits.csv" as any bytes, read at connect when the
// option allows it. Reading never fails; what it reads, written out and read again, gives
// the same text (six significant digits are stable).
#include <map>
#include <string>
#include <string_view>

#include "family500/alignment/cDiagnostics500.hpp"
#include "fuzz_target.hpp"

namespace {
namespace diagnostics_limits500 {

using KVX500_API::cDiagnostics500;
using kvx::fuzz::Bytes;
using Table = std::map<KVX_API::EST_TestId, KVX_API::EST_TestLimits>;

std::string written(const Table& t)
{
    std::string s;
    for (const auto& [id, l] : t)
        s += cDiagnostics500::LimitLine(id, l);
    return s;
}

int run(const std::uint8_t* data, std::size_t size)
{
    Table first;
    cDiagnostics500::ParseLimitText(std::string_view(reinterpret_cast<const char*>(data), size), first);
    const std::string once = written(first);
    Table second;
    cDiagnostics500::ParseLimitText(once, second);
    const std::string twice = written(second);
    Table third;
    cDiagnostics500::ParseLimitText(twice, third);
    if (written(third) != twice)
        kvx::fuzz::fail("limit file does not read back as written");
    if (second.size() != first.size())
        kvx::fuzz::fail("limit file entries changed on reading back");
    return 0;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> seeds()
{
    return {bytes("1,3.1,3.4,0,0,0\n8,4.62e+09,1.359e+10,500000,1,0\n"), bytes("3,250\r\n\n12,-29,-15\n"),
            bytes("x,,nan,-inf,1e999,+5\n-7,0.000123457\n99999999999,1\n")};
}

}  // namespace diagnostics_limits500
}  // namespace

KVX_FUZZ_TARGET(diagnostics_limits500, diagnostics_limits500::run, diagnostics_limits500::seeds);
