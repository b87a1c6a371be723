// The VNA calibration file, read from any bytes: a file that reads must hold a record the
// writer can carry, write back to the same bytes it holds, and read again unchanged.
#include <cstring>

#include "consumers/vna/VNACalibration.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace vna_calibration_file {

using namespace KVX_API;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    VNACalibration c;
    if (c.Parse(data, size) != noError)
        return 0;
    KVX_FUZZ_CHECK(c.IsWritable());
    const Bytes written = c.Serialize();
    // The file may carry bytes after its last field, and a preamp byte other than 0 or 1.
    KVX_FUZZ_CHECK(written.size() <= size);
    VNACalibration again;
    KVX_FUZZ_CHECK(again.Parse(written.data(), written.size()) == noError);
    KVX_FUZZ_CHECK(again.Serialize() == written);
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    for (std::uint32_t standards = 1; standards <= 3; ++standards) {
        VNACalibration c;
        c.Reset(standards == 2 ? 0 : 1, standards, nullptr);
        c.user = "seed";
        c.notes = std::string(standards * 10, 'n');
        const std::size_t n = standards * 4 - 2;
        c.record.freqs.Resize(n);
        for (std::size_t i = 0; i < n; ++i)
            c.record.freqs[i] = 1e7 + static_cast<double>(i) * 2.5e6;
        c.record.measuredRe.Resize(standards, n);
        c.record.measuredIm.Resize(standards, n);
        for (std::uint32_t s = 0; s < standards; ++s)
            c.record.standardIds.push_back(s);
        c.record.temperature = 30.0;
        std::strcpy(c.record.calKit.text, "kit");
        out.push_back(c.Serialize());
    }
    return out;
}

}  // namespace vna_calibration_file
}  // namespace

KVX_FUZZ_TARGET(vna_calibration_file, vna_calibration_file::run, vna_calibration_file::seeds);
