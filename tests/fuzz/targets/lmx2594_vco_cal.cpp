// The LMX2594 first LO's VCO calibration file: any bytes as the file.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "rfcontrol/drivers/LMX2594Files.hpp"

namespace {
namespace lmx2594_vco_cal {

using namespace KVX_API::lmx2594;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    VcoCalTable table;
    // The parser must set the count even when it fails: a leftover -1 would be below the size of
    // an empty table and fail the check.
    int lines = -1;
    const bool ok = parseVcoCalibration(std::string_view(reinterpret_cast<const char*>(data), size), table, &lines);
    // A failed parse must not leave a partly filled table behind.
    KVX_FUZZ_CHECK(ok || table.empty());
    // More lines than entries is allowed; the first seed, for instance, gives the frequency 6000
    // twice.
    KVX_FUZZ_CHECK(lines >= static_cast<int>(table.size()));
    for (const auto& [hz, e] : table)
        KVX_FUZZ_CHECK(std::isfinite(hz) && hz > 0.0);
    return 0;
}

std::vector<Bytes> seeds()
{
    const std::string a = "freq,a,b,c,sel,cap,dac\n6000,a,b,c,3,120,300\n6000,a,b,c,4,5,6\n"
                          "6100.5,x,y,z,7,255,511 # old\r\n\n#\n6200,a,b,c,1,2,3,extra\n";
    // This row stops one column short of the seven in the other seed.
    const std::string b = "h\n6000,a,b,c,3,120\n";
    return {Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())};
}

}  // namespace lmx2594_vco_cal
}  // namespace

KVX_FUZZ_TARGET(lmx2594_vco_cal, lmx2594_vco_cal::run, lmx2594_vco_cal::seeds);
