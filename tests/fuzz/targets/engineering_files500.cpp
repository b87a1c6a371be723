// The 500/600 hardware object's engineering files written by hand: the IF override file and
// the gain-override and converter-attenuation tables, each fed the same bytes.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/if_override_file.hpp"
#include "family500/hw/EngineeringFiles500.hpp"
#include "platform/settings.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace engineering_files500 {

using kvx::fuzz::Bytes;

// The input is written once, to the path the IF override object reports, and the gain and
// attenuation tables then load from that same path, so the write has to come before every load.
int run(const std::uint8_t* data, std::size_t size)
{
    // The shift binds tighter than the comparison, so inputs up to and including 65536 bytes are
    // run.
    if (size > 1 << 16)
        return 0;
    KVX_API::OverrideIFSettingsFile ifFile;
    kvx::fuzz::writeFile(ifFile.FilePath(), data, size);
    ifFile.Reload();
    KVX_FUZZ_CHECK(!ifFile.Reload());  // the same bytes again: nothing is rebuilt
    for (const KVX_API::IFOverrideLine& l : ifFile.Lines()) {
        // The name goes to GetIFOverride as a C string below, so its terminator must lie inside
        // the array.
        KVX_FUZZ_CHECK(std::memchr(l.name, '\0', sizeof l.name) != nullptr);
        KVX_FUZZ_CHECK(l.relation >= 0 && l.relation <= 2);
        double v = 0;
        ifFile.GetIFOverride(l.name, l.freqHz, &v);
    }
    // The copy supplies the terminator that the raw input lacks. The command parser sees the text
    // only up to the first zero byte.
    const std::string line(reinterpret_cast<const char*>(data), size);
    ifFile.ProcessConfigFileCmd(line.c_str());

    KVX500_API::GainOverrideTable500 gain;
    gain.Load(ifFile.FilePath(), 9);
    KVX_FUZZ_CHECK(gain.Loaded() == !gain.Rows().empty());
    for (const auto& r : gain.Rows()) {
        // The 9 given to Load must stand in column 10 of every row that was kept.
        KVX_FUZZ_CHECK(r[10] == 9);
        double a = 0, v = 0;
        // Each row is looked up with its own values, so a 2000 in column 2 is asked for as 2e9.
        gain.Lookup(r[2] * 1e6, r[4], r[6], r[7] != 0, &a, &v);
    }
    double a = 0, v = 0;
    // NaN fails every ordered comparison and 1e300 fits no integer type. Both calls only have to
    // return, as their results are not checked.
    gain.Lookup(NAN, 0, 0, false, &a, &v);
    gain.Lookup(1e300, 0, 0, true, &a, &v);

    KVX500_API::MfcAttenTable500 mfc;
    mfc.Load(ifFile.FilePath());
    for (const auto& r : mfc.Rows()) {
        // Starting at 99, outside the accepted 0 to 9, exposes a Lookup that reports success
        // without writing its output.
        std::uint32_t atten = 99;
        if (mfc.Lookup(static_cast<std::uint32_t>(r[0]), &atten))
            KVX_FUZZ_CHECK(atten <= 9);
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    for (const std::string& s :
         {std::string("# IF\r\n> 1000 atten 12\r\n<= 500 VGA -3.5\n= 2400.5 atten 7\n! 1 a 2\n> 1,5 a 1\n"),
          std::string("# rule,...\n1,1000,2000,-50,0,0,30,0,5,6,9\r\n2,1,2\n3,4\n3,-1\n7,1,2,3\n"
                      "4,1000,2000,-50,0,0,30,2,11,12,9 # note\n5,-99999999999,+2,x,,,,,,,9\n")})
        out.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace engineering_files500
}  // namespace

KVX_FUZZ_TARGET(engineering_files500, engineering_files500::run, engineering_files500::seeds);
