// The normalisation cache file "norm.bin" as any bytes, read at connect. Load must answer
// one of its codes and never read or allocate beyond the file; a file it takes as current
// must save again and load again the same way.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "family500/alignment/NormalizationCache500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "fuzz_target.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"

namespace {
namespace normalization_cache500 {

using namespace KVX500_API;
using kvx::fuzz::Bytes;

struct Instrument {
    Instrument()
    {
        (void)kvx::fuzz::scratchRoot();
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        dm.recorder().output<std::wstring>("GetDeviceNomenclature", 0, L"KVX518A");
        dm.recorder().output<bool>("IsWarmedUp", 0, true);
        prbs.SetEnabled(true);
        cache = std::make_unique<NormalizationCache>();
    }
    NormalizationCacheHolders holders() { return {vga, atten, gain, prbs, hdrConstant, ifNorm, hdrNorm}; }
    // A fresh set of holders, filled as an alignment leaves them.
    void fill()
    {
        std::vector<float> levels(32);
        for (std::size_t i = 0; i < levels.size(); ++i)
            levels[i] = static_cast<float>(i) * 0.5f;
        vga.SetNormData(32, levels.data());
        atten.SetNormData(32, levels.data());
        const float row[2] = {-10.0f, -11.0f};
        gain.SetPreampState(false);
        gain.SetAlignmentData(2, row);
        gain.SetPreampState(true);
        gain.SetAlignmentData(2, row);
        const Numa::VecReal64 v(5, 0.25);
        ifNorm.SetNormVectors(v, v, v, v);
        hdrNorm.SetNormData(v, v, v);
    }

    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeHW hw {dm};
    RFPathIFVGACalibConstant vga {dm, hw};
    RFPathIFAttenCalibConstant atten {dm, hw};
    RFPathGainNormCalibConstant gain {dm, hw};
    PRBSNormCalibConstant prbs {dm, hw};
    HDRNormConstant hdrConstant;
    IFNormCorrection ifNorm;
    HDRNormCorrection hdrNorm;
    std::unique_ptr<NormalizationCache> cache;
};

Instrument& instrument()
{
    static Instrument i;
    return i;
}

int run(const std::uint8_t* data, std::size_t size)
{
    Instrument& in = instrument();
    in.dm.recorder().clear();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const KVX_API::Status st = in.cache->Restore(bytes, in.holders(), in.dm);
    KVX_FUZZ_CHECK(st == noError || st == errorFileRead || st == errorNormalizationCacheInvalid ||
                   st == errorInvalidAlignmentCache || st == errorParameter);
    // Nothing reaches the connection from a file that could not be read.
    if (st == errorFileRead)
        KVX_FUZZ_CHECK(in.dm.recorder().count("SetAlignmentStatus") == 0);
    if (st == noError && in.hdrNorm.HasReference()) {
        KVX_FUZZ_CHECK(in.cache->Save(in.holders(), in.dm, 25.0) == noError);
        KVX_FUZZ_CHECK(in.cache->Load(in.holders(), in.dm) == noError);
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    Instrument& in = instrument();
    std::vector<Bytes> out;
    in.fill();
    if (in.cache->Save(in.holders(), in.dm, 25.0) != noError)
        return out;
    Bytes file = kvx::fuzz::readFile(in.cache->Path());
    // The older format's seed is cut from a whole file of today's.
    if (file.size() < 256 + 16 + 4 + 24 * 5)
        return out;
    out.push_back(file);
    // The older format: four sections, four sizes.
    Bytes older(file.begin(), file.end() - (4 + 24 * 5));
    older.at(4) = 0;
    std::fill_n(older.begin() + (256 + 16), 4, 0);
    out.push_back(older);
    return out;
}

}  // namespace normalization_cache500
}  // namespace

KVX_FUZZ_TARGET(normalization_cache500, normalization_cache500::run, normalization_cache500::seeds);
