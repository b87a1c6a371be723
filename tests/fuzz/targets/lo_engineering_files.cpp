// The engineering files of the first LO's clock and the second LOs, and the external signal
// generator's settings: the first byte picks the reader, the rest is the file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/drivers/External_SigGen.hpp"
#include "rfcontrol/drivers/LO2RegisterFile.hpp"
#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"
#include "rfcontrol/drivers/LO_LMX2571.hpp"

namespace {
namespace lo_engineering_files {

using namespace KVX_API;
using kvx::fuzz::Bytes;

// One input exercises one reader, chosen by the first byte modulo 4. The size limit counts that
// byte, so the text is at most 65535 bytes long.
int run(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        // This reader takes a path, so the text goes through a scratch file; the other three parse
        // it from memory.
        const std::filesystem::path path = kvx::fuzz::scratchRoot() / LO_LMX2571::kRefParamFileName;
        kvx::fuzz::writeFile(path, data + 1, size - 1);
        // The reader must report success whatever the file contains, malformed rows included.
        KVX_FUZZ_CHECK(LO_LMX2571::ReadRefParamsOverrideFile(path));
        // Every default row stays; what the file adds keeps the table ordered and finite.
        const LO_LMX2571::RefTable t = LO_LMX2571::WorkingTable();
        KVX_FUZZ_CHECK(t.size() >= LO_LMX2571::DefaultTable().size());
        for (const auto& [freq, p] : t)
            KVX_FUZZ_CHECK(std::isfinite(freq) && freq >= 0.0);
        // The working table is static state shared between runs. Without the reset, rows added by
        // this input would still be there for the next one and its result would depend on the
        // order of inputs.
        LO_LMX2571::ResetWorkingTable();
        break;
    }
    case 1:
        // The same text is parsed for both register counts, so an index from 16 to 19 may reach
        // the callback only in the second pass.
        for (std::uint32_t registers : {16u, 20u})
            lo2::ParseRegisterFile(text, "fuzz", 4.48e9, registers, [&](std::uint32_t value, std::uint32_t reg) {
                KVX_FUZZ_CHECK(reg < registers && value <= lo2::kMaxData);
            });
        break;
    case 2: {
        // Both values are passed in already valid, so a file that sets neither must still satisfy
        // the check. The seed tries R at 0 and at 99999999999 to push against the two ends of its
        // range.
        std::int32_t r = 1;
        std::uint32_t reg9 = LO2_HMC833LP6GE::kDefaultReg9;
        LO2_HMC833LP6GE::ParseOverrideFile(text, "fuzz", r, reg9);
        KVX_FUZZ_CHECK(r >= 1 && r <= LO2_HMC833LP6GE::kMaxR && reg9 <= lo2::kMaxData);
        break;
    }
    // The remainder is never above 3, so this branch handles exactly the value 3.
    default: {
        const External_SigGen::Settings s = External_SigGen::ParseSettings(text, "fuzz");
        KVX_FUZZ_CHECK(s.address.size() <= External_SigGen::kMaxAddressChars);
        // Number text such as "nan" or "inf" must not reach the stored level or offset.
        KVX_FUZZ_CHECK(std::isfinite(s.level) && std::isfinite(s.offset));
        KVX_FUZZ_CHECK(s.deadline.count() >= 0 && s.deadline.count() <= 60000);
        break;
    }
    }
    return 0;
}

// Mirrors the layout run expects: selector first, text from index 1. Empty text still gives a
// one-byte input, which run accepts.
Bytes withSelector(std::uint8_t selector, const std::string& text)
{
    Bytes b(1 + text.size());
    b[0] = selector;
    std::copy(text.begin(), text.end(), b.begin() + 1);
    return b;
}

// There is one seed for each reader, and each mixes well-formed lines with broken or out-of-range
// ones, so mutation starts close to both paths.
std::vector<Bytes> seeds()
{
    return {
        withSelector(0,
                     "# clock\n112000000 20 5 3 18 18 0 7 4 12\r\n100000000 1 2 3 4 5 6 7 8 9 x\nnot a row\n"
                     "95000000 99999999999 4 4 18 18 0 7 4 7\n"),
        withSelector(1, "6 303CA\n# c\n\n0x7 0x4D\nFFFFFFFF 1\n3 1000000\nzz\n9\n"),
        withSelector(2, "# R\nR 2\nREG9 1A2B\nR 0\nR 99999999999\nREG9 1000000\n"),
        withSelector(3, "IPADDR 127.0.0.1\npower -5.5\noffset 1.25\ntimeout 0.5\nipaddr localhost\npower x\n"),
    };
}

}  // namespace lo_engineering_files
}  // namespace

KVX_FUZZ_TARGET(lo_engineering_files, lo_engineering_files::run, lo_engineering_files::seeds);
