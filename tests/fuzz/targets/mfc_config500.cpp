// The converter's measurement files as any bytes: "config.txt" read for the serial number
// that later names a file, and archive entry names judged by the converter format. Reading
// never fails; a serial or entry name taken never leaves its folder.
#include <fstream>
#include <string>
#include <string_view>

#include "family500/alignment/cCalibration500.hpp"
#include "fuzz_target.hpp"

namespace {
namespace mfc_config500 {

using KVX500_API::cCalibration500;
using kvx::fuzz::Bytes;

bool plainName(std::string_view s)
{
    return !s.empty() && s.front() != '.' && s.find('/') == std::string_view::npos &&
           s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

int run(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = (kvx::fuzz::scratchRoot() / "mfc_config.txt").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const std::string serial = cCalibration500::ReadMfcConfigValue(path, "MFC serial number");
    if (serial.find('\n') != std::string::npos)
        kvx::fuzz::fail("a serial number spans lines");
    if (cCalibration500::IsAcceptableMfcSerial(serial) && !plainName(serial))
        kvx::fuzz::fail("an accepted serial number is not a plain file name");
    if (cCalibration500::IsMfcArchiveEntry(text) && !plainName(text))
        kvx::fuzz::fail("an accepted entry name is not a plain file name");
    return 0;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> seeds()
{
    return {bytes("Station=1\r\n  MFC serial number=XR32-0007  \r\nOperator=x\n"), bytes("MFC serial number=../x\n"),
            bytes("Config_A_Band_10.csv"), bytes("config.txt"), bytes("MFC serial number =1\nMFC serial number=")};
}

}  // namespace mfc_config500
}  // namespace

KVX_FUZZ_TARGET(mfc_config500, mfc_config500::run, mfc_config500::seeds);
