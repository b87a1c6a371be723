// The VNA one-port procedure's frequency-list file as any bytes. A list read is finite, at
// most the largest list, and written out with full precision reads back the same.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "fuzz_target.hpp"

namespace {
namespace vna_freq_list500 {

using kvx::fuzz::Bytes;
using KVX500_API::cCalibration500;

int run(const std::uint8_t* data, std::size_t size)
{
    std::vector<double> list;
    if (cCalibration500::VnaParseFrequencyList(std::string_view(reinterpret_cast<const char*>(data), size), list) !=
        0) {
        if (!list.empty())
            kvx::fuzz::fail("a refused list leaves entries");
        return 0;
    }
    if (list.size() > cCalibration500::kVnaMaxListPoints)
        kvx::fuzz::fail("list longer than allowed");
    std::string text;
    for (double v : list) {
        if (!std::isfinite(v))
            kvx::fuzz::fail("non-finite frequency");
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text.append(buf, r.ptr);
        text += '\n';
    }
    std::vector<double> again;
    if (cCalibration500::VnaParseFrequencyList(text, again) != 0 || again != list)
        kvx::fuzz::fail("list does not read back as written");
    return 0;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> seeds()
{
    return {bytes("1000000000\n1.5e9\r\n\n2000000250.5,\n"), bytes("+3e9\n  42 \n"), bytes("nan\n1e999\n-0\n0x10\n")};
}

}  // namespace vna_freq_list500
}  // namespace

KVX_FUZZ_TARGET(vna_freq_list500, vna_freq_list500::run, vna_freq_list500::seeds);
