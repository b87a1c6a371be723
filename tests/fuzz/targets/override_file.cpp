// The hardware-configuration override file, read from any text while enabled (a file
// that asks for it is dumped as well).
#include <filesystem>
#include <string>

#include "api/config/ConfigFile.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace override_file {

using namespace KVX_API;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    ConfigFile cfg(nullptr, nullptr);
    cfg.SetEnable(true);
    kvx::fuzz::writeFile(cfg.FilePath(), data, size);
    cfg.Update();
    HwConfigOverrides rec;
    cfg.GetOverrides(rec);
    // Asked again without a change: nothing is read twice.
    cfg.Update();
    cfg.Reset(false);
    cfg.Update();
    cfg.SetEnable(false);
    // Every object has files of its own number: none are left behind.
    std::error_code ec;
    std::filesystem::remove(cfg.FilePath(), ec);
    std::filesystem::remove(cfg.DumpPath(), ec);
    return 0;
}

std::vector<Bytes> seeds()
{
    const std::string text =
        "# engineering overrides\n"
        "preamp 1\nRFATTEN 12.5\nMeAmp 2\n20dbatten 0\r\nIFVGA 3.5\nLFVGA -4\nFILTERBAND 6.9\n"
        "TOTALPATHGAIN 1.25\nCALCADCPOWER\nREFLEVELCONFIG -2.7\nAPPLYGAINALIGN 1\nAPPLYIFCRALIGN 0\n"
        "APPLYCHANCORRCALIB 1.9\nAPPLYGAINNORM 2\nDUMPGAINNORM\nMFC10DBATTEN 1\nDUMPSETTINGS\n"
        "FREQBANDTABLE\n9e3 22e6 1 1 1 1 1 0\n22e6 6.2e9 0 3 1 0 1 1\n\n"
        "REFLEVELTABLE\n20e6 0 20e6 1 2 3 4 5 6 7\n40e6 1 2442e6 1.5 2 3 4 5 6\n\nNOREAD\nRESET\n";
    std::vector<Bytes> out {Bytes(text.begin(), text.end())};
    // What the object writes back when asked: a file in the same form.
    ConfigFile cfg(nullptr, nullptr);
    cfg.SetEnable(true);
    kvx::fuzz::writeFile(cfg.FilePath(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    cfg.Update();
    Bytes dump = kvx::fuzz::readFile(cfg.DumpPath());
    if (!dump.empty())
        out.push_back(std::move(dump));
    return out;
}

}  // namespace override_file
}  // namespace

KVX_FUZZ_TARGET(override_file, override_file::run, override_file::seeds);
