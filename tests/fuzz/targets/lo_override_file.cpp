// The LO override file: any bytes as the file, then every query over what was stored.
#include <cstring>
#include <filesystem>
#include <string>

#include "common/lo_override_file.hpp"
#include "fuzz_target.hpp"

namespace {
namespace lo_override_file {

using namespace KVX_API;
using kvx::fuzz::Bytes;

// Inputs above 65536 bytes are skipped. The rest go to disk and are loaded and queried, then
// handed in as a single command, and at last the file is removed to see that a reload clears
// everything.
int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    OverrideLOSettingsFile file;
    // Registered before the reload, so that lines naming CPCurrent for device 5355, as the first
    // seed does, meet a known field.
    FieldRegistration f;
    f.device = 5355;
    std::strcpy(f.name, "CPCurrent");
    f.reg = 4;
    f.start = 10;
    f.width = 4;
    f.fieldIndex = 16;
    file.AddFieldRegistration(f);
    kvx::fuzz::writeFile(file.FilePath(), data, size);
    file.Reload();
    // The same bytes again: nothing is rebuilt.
    KVX_FUZZ_CHECK(!file.Reload());
    for (const OverrideLine& l : file.Lines()) {
        // The terminator must lie inside the array, because the name is passed to FindOverride
        // below as a C string.
        KVX_FUZZ_CHECK(std::memchr(l.name, '\0', sizeof l.name) != nullptr);
        KVX_FUZZ_CHECK(l.mode >= 0 && l.mode <= 2 && l.relation >= 0 && l.relation <= 2);
    }
    const auto n = static_cast<std::int32_t>(file.Lines().size());
    for (std::int32_t i = 0; i < n; ++i) {
        const OverrideLine& l = file.Lines()[static_cast<std::size_t>(i)];
        std::uint8_t field = 0;
        std::uint32_t value = 0;
        // Each stored line is asked for with its own mode, device and frequency, so the query aims
        // at an entry that exists. The check on the index has no lower bound, so a negative answer
        // passes.
        file.ApplyFieldOverride(l.mode, i, l.device, l.loFreqMHz, &field, &value);
        const std::int32_t found = file.FindOverride(l.mode, l.name, l.device, l.loFreqMHz);
        KVX_FUZZ_CHECK(found < n);
    }
    std::uint32_t a = 0, b = 0;
    std::uint16_t w = 0;
    double ref = 0;
    file.GetPFDOverride(0, 5355, 7000.0, &a, &b);
    file.GetRefFrequencyOverride(1, 5355, 7000.0, &ref);
    file.GetPFDOverrideCF(7000.0, &a);
    file.GetPFDOverrideLO1(7000.0, &a);
    file.GetValueOverride("LockWait", 0, 5355, 7000.0, &w);
    file.GetLO1OffsetCF(1500e6, &ref);
    file.GetLO2OffsetCF(1500e6, &ref);
    // The whole input as one line handed in directly.
    const std::string line(reinterpret_cast<const char*>(data), size);
    // Through c_str() the command ends at the first zero byte of the input.
    file.ProcessConfigFileCmd(line.c_str());
    std::error_code ec;
    std::filesystem::remove(file.FilePath(), ec);
    // With the file gone, the reload must also drop what the direct command may have stored.
    file.Reload();
    KVX_FUZZ_CHECK(file.Lines().empty() && !file.Loaded());
    return 0;
}

std::vector<Bytes> seeds()
{
    // Besides good lines there are a missing value, an unknown first word, a bad relation sign and
    // 4294967296, one more than 32 bits hold.
    const std::string text =
        "# LO overrides\n\n"
        "zq = 7000 5355 CPCurrent 9\n"
        "SA > 3000.5 5355 LockWait 700\r\n"
        "tg < 100 4155 RCounter 3\n"
        "tg = 5000 5355 RDivByTwo 0\ntg = 5000 5355 RCounter 4\ntg = 5000 5355 RefFrequency 100000000\n"
        "zq = 8000 2594 PFDOverrideCF 4\nzq = 9000 2594 PFDOverrideLO1 0x2\n"
        "cf > 1000 2000.5 LO1Shift -2.5e0\n"
        "cf <= 1000 2000.5 OffsetLOs 1\ncf = 1000 2000.5 OffsetLO2 -1\n"
        "zq = 7000 5355 LockWait\nxx = 1 2 a 3\nzq ! 1 2 a 3\nzq = 1 2 a 4294967296\n";
    return {Bytes(text.begin(), text.end())};
}

}  // namespace lo_override_file
}  // namespace

KVX_FUZZ_TARGET(lo_override_file, lo_override_file::run, lo_override_file::seeds);
