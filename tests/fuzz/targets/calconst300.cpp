// The 300 family's payload decoders of cal-config blocks 1 to 8: the first byte picks
// the block, the rest is the payload. A payload taken must encode again and read back to
// the same bytes; a refused one leaves the constant as it was; the accessors answer
// over whatever was taken.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/chw.hpp"
#include "family300/calconst/IFChanRespCalibConstant.hpp"
#include "family300/calconst/LFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathGainNormCalibConstant.hpp"
#include "family300/calconst/RFPathIFVGACalibConstant.hpp"
#include "family300/calconst/RFPathRFAttenCalibConstant.hpp"
#include "family300/calconst/RefOscCalibConstant.hpp"
#include "fuzz_target.hpp"
#include "tests/fakes/fake_data_manager.hpp"

namespace {
namespace calconst300 {

using namespace KVX300_API;
using kvx::fuzz::Bytes;

// A board above revision 6 without chips: accessors fall back on the nominal values.
// Two RF bands with a first-IF split, looked up as the stored rows say.
class BoardOnly : public KVX_API::cHW {
public:
    // Fills the tables that the overrides below hand out by pointer or by value, so a constant
    // built on this board sees the same answers in every run.
    explicit BoardOnly(KVX_API::DataManagerBase& dm) : cHW(dm)
    {
        caps.BoardRevision = 7;
        caps.LowerCalDefaults = 1;
        // The upper DAC limit is also the bound that probe() sets on GetDACValue, so change the
        // two together.
        caps.RefOscDACMax = 1023;
        caps.RefOscDACDefault = 512;
        levels = {{-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, 0.0, 5.3, -10.7, 1e8}};
        // Neighbouring edges make three adjoining bands: row 0 runs from 0 to 22 MHz, row 1 from
        // 22 MHz to 3 GHz, row 2 from 3 to 6.2 GHz. Row 0 takes the LF path, and FirstIFPath goes
        // from 1 to 0 at 3 GHz.
        const double edges[4] = {0.0, 22e6, 3e9, 6.2e9};
        for (int i = 0; i < 3; ++i) {
            plan[i] = KVX_API::BandPlanEntry {};
            plan[i].StartFreq = edges[i];
            plan[i].StopFreq = edges[i + 1];
            plan[i].LFPath = i == 0 ? 1 : 0;
            plan[i].FilterBand = i == 0 ? 0 : 1;
            plan[i].FirstIFPath = i == 2 ? 0 : 1;
            plan[i].LO1HighSide = i == 1 ? 1 : 0;
        }
    }
    void GetBandPlan(std::uint32_t* count, KVX_API::BandPlanEntry** rows) override
    {
        *count = 3;
        *rows = plan;
    }
    // Bands include their start and exclude their stop, so 22e6 falls in row 1, not row 0. A
    // negative frequency, one from 6.2e9 up, or a NaN matches no row and gives kNoBand; probe()
    // gets there with -1.0 and 1e12.
    std::uint32_t FindBandIndex(double f) override
    {
        for (std::uint32_t i = 0; i < 3; ++i)
            if (plan[i].StartFreq <= f && f < plan[i].StopFreq)
                return i;
        return kNoBand;
    }
    KVX_API::Status GetCenterFreqSettings(double f, KVX_API::CenterFreqSettings* out) override
    {
        *out = KVX_API::CenterFreqSettings {};
        const std::uint32_t i = FindBandIndex(f);
        // Without this test kNoBand would index past the plan. A frequency outside the bands still
        // succeeds, with the settings left at their zeroed values.
        if (i != kNoBand) {
            out->FilterBand = plan[i].FilterBand;
            out->FirstIFPath = plan[i].FirstIFPath;
            out->LO1HighSide = plan[i].LO1HighSide;
        }
        return 0;
    }
    KVX_API::RFControlBase* GetRFControl() override { return nullptr; }
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override { return &tuning; }
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override { return &gains; }
    KVX_API::LevelConstants GetLevelConstants() override { return levels; }
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override { return &caps; }

private:
    KVX_API::HardwareCapabilities caps {};
    KVX_API::LevelConstants levels {};
    KVX_API::CenterFreqSettings tuning {};
    KVX_API::RefLevelSettings gains {};
    // Has no initializer of its own; the constructor fills the three rows before anyone can ask
    // for them.
    KVX_API::BandPlanEntry plan[3];
};

struct Board {
    // Must stay declared before hw: members are built in this order, and hw is given a reference
    // to dm.
    kvx::fakes::FakeDataManager dm;
    BoardOnly hw {dm};
};

// Built on the first call and kept until exit, so the pointer that make() passes to a constant
// outlives it. Runs share this board, and a change made to it in one run would show in the next.
Board& board()
{
    static Board b;
    return b;
}

// Maps 0 to 7 onto cal-config blocks 1 to 8. The default case serves 7, as run() reduces its
// selector modulo 8.
std::unique_ptr<CalibConstantBase> make(unsigned block)
{
    KVX_API::cHW* hw = &board().hw;
    switch (block) {
    case 0:
        return std::make_unique<RefOscCalibConstant>(hw, nullptr);
    case 1:
        return std::make_unique<LFPathGainCalibConstant>(hw, nullptr);
    case 2:
        return std::make_unique<RFPathIFVGACalibConstant>(hw, nullptr);
    case 3:
        return std::make_unique<RFPathRFAttenCalibConstant>(hw, nullptr);
    case 4:
        return std::make_unique<RFPathGainCalibConstant>(hw, nullptr);
    case 5:
        return std::make_unique<IFChanRespCalibConstant>(hw, nullptr);
    case 6:
        return std::make_unique<RFPathGainNormCalibConstant>(hw, nullptr);
    default:
        return std::make_unique<IFChanRespNormCalibConstant>(hw, nullptr);
    }
}

// Returns the payload as a vector so that two encodings can be compared with ==. A failed encode
// gives an empty vector, so callers compare the status as well.
Bytes encode(CalibConstantBase& k, KVX_API::Status* status)
{
    std::uint8_t* raw = nullptr;
    std::int32_t size = 0;
    *status = k.SerializePayload(&raw, &size);
    // Takes the raw buffer over before the status is looked at, so both outcomes of the return
    // below are covered.
    const PayloadBuffer own(raw);
    return *status == 0 ? Bytes(raw, raw + size) : Bytes {};
}

// The block must be the one k was made with, since it alone decides the static_cast. Settings and
// frequencies reach below, into and beyond the usual ranges, and an accessor has to answer for
// them even when nothing was loaded.
void probe(CalibConstantBase& k, unsigned block)
{
    const double settings[] = {-40.0, -11.0, 0.0, 0.5, 17.0, 31.5, 60.0};
    const double freqs[] = {-1.0, 0.0, 1e5, 22e6, 3e9, 1e12};
    for (double s : settings) {
        for (double f : freqs) {
            if (block == 1) {
                auto& lf = static_cast<LFPathGainCalibConstant&>(k);
                (void)lf.GetLFPathGain(s, f);
                (void)lf.GetVGARelativeGain(s);
            } else if (block == 3) {
                (void)static_cast<RFPathRFAttenCalibConstant&>(k).GetAttenuatorGain(s, f);
            }
        }
        if (block == 2)
            (void)static_cast<RFPathIFVGACalibConstant&>(k).GetRelativeGain(s);
    }
    if (block == 4) {
        auto& gain = static_cast<RFPathGainCalibConstant&>(k);
        for (double f : freqs)
            for (std::int32_t path = -1; path <= 4; ++path)
                (void)gain.GetPathGainByIndex(path, f);
        // Changes the constant's state before run() encodes it, so the payload compared later is
        // the one after this update.
        gain.UpdateFirstIFPathOffset();
        double lo = 0, hi = 0;
        KVX_FUZZ_CHECK(gain.GetBandEdges(1e9, &lo, &hi));
    } else if (block == 5 || block == 7) {
        std::int32_t n = 0;
        float* v = nullptr;
        double* f = nullptr;
        // Rows -1 and 2 lie just outside the two-row table that the seeds hold; a refused row is
        // fine, a row handed out must have at least one point.
        for (std::int32_t row = -1; row <= 2; ++row) {
            KVX_API::Status st = 0;
            if (block == 5) {
                double cf = 0, first = 0, step = 0, off = 0;
                bool side = false;
                st = static_cast<IFChanRespCalibConstant&>(k).GetRow(row, &cf, &first, &step, &n, &v, &off, &side);
            } else {
                st = static_cast<IFChanRespNormCalibConstant&>(k).GetRow(row, &n, &f, &v);
            }
            if (st == 0) {
                KVX_FUZZ_CHECK(n >= 1);
                (void)v[n - 1];
                // Block 5 describes its frequencies by first and step and leaves f null; block 7
                // hands out an array.
                if (f != nullptr)
                    (void)f[n - 1];
            }
            // The arrays belong to the caller. Resetting the pointers keeps the next row, if
            // refused without writing them, from freeing the same memory twice.
            delete[] v;
            delete[] f;
            v = nullptr;
            f = nullptr;
        }
    } else if (block == 6) {
        auto& norm = static_cast<RFPathGainNormCalibConstant&>(k);
        norm.SetAlignmentTemperature(40.0);
        for (double f : freqs)
            for (std::int32_t path = 0; path < 4; ++path)
                KVX_FUZZ_CHECK(std::isfinite(norm.GetGainNormalization(f, path)));
    }
    if (block == 0) {
        // Starts at -1, outside the accepted range, so a call that reports success without writing
        // the code fails the check.
        std::int32_t code = -1;
        KVX_FUZZ_CHECK(static_cast<RefOscCalibConstant&>(k).GetDACValue(&code) == 0);
        KVX_FUZZ_CHECK(code >= 0 && code <= 1023);
    }
}

// Drives one input through make, decode, probe and encode. Returns early for an empty input, which
// has no selector, and above 1 MiB, which also keeps the size within int32.
int run(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const unsigned block = data[0] % 8;
    const auto k = make(block);
    KVX_API::Status st = 0;
    // An empty constant may refuse to encode, so the status is kept along with the bytes; after a
    // refused payload both must come out the same.
    const Bytes before = encode(*k, &st);
    const KVX_API::Status decoded = k->DeserializePayload(data + 1, static_cast<std::int32_t>(size - 1));
    if (decoded != 0) {
        KVX_FUZZ_CHECK(decoded == 3307);
        KVX_FUZZ_CHECK(!k->IsLoaded());
        KVX_API::Status again = 0;
        KVX_FUZZ_CHECK(encode(*k, &again) == before && again == st);
        // The accessors are also asked after a refusal, when the constant holds no loaded data.
        probe(*k, block);
        return 0;
    }
    KVX_FUZZ_CHECK(k->IsValid());
    probe(*k, block);
    const Bytes first = encode(*k, &st);
    // 3306 is accepted here as a table that was taken but cannot be encoded; there is then nothing
    // to read back.
    KVX_FUZZ_CHECK(st == 0 || st == 3306);
    if (st != 0)
        return 0;
    // The round trip compares two encodings, not the input with an encoding, so an input may
    // differ from its encoded form. A fresh object makes sure nothing is left over from k.
    const auto back = make(block);
    KVX_FUZZ_CHECK(back->DeserializePayload(first.data(), static_cast<std::int32_t>(first.size())) == 0);
    const Bytes second = encode(*back, &st);
    KVX_FUZZ_CHECK(st == 0 && second == first);
    return 0;
}

Bytes withBlock(unsigned block, const Bytes& payload)
{
    Bytes b(1 + payload.size());
    b[0] = static_cast<std::uint8_t>(block);
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}

std::vector<Bytes> seeds()
{
    KVX_API::cHW* hw = &board().hw;
    std::vector<Bytes> out;
    KVX_API::Status st = 0;
    RefOscCalibConstant ref(hw, nullptr);
    // Seeds are built through the setters and the encoder, so they follow the payload layout when
    // it changes. The status is not looked at: a failed encode would leave a seed of just the
    // block byte.
    out.push_back(withBlock(0, encode(ref, &st)));

    LFPathGainCalibConstant lf(hw, nullptr);
    const std::int32_t keys[2] = {0, 1};
    const double f[4] = {1e5, 1e6, 10e6, 22e6};
    std::vector<float> g(46);
    // Gives -11.0 up to 34.0 in steps of one. The tables below take overlapping windows of it, so
    // neighbouring rows differ: row 0 gets -11 to -8, row 1 gets -7 to -4.
    for (std::size_t i = 0; i < g.size(); ++i)
        g[i] = static_cast<float>(i) - 11.0f;
    lf.SetTableLayout(46, 2, keys, 4, f);
    lf.SetVGAGains(46, g.data());
    lf.SetGainRow(0, 4, g.data());
    lf.SetGainRow(1, 4, g.data() + 4);
    out.push_back(withBlock(1, encode(lf, &st)));

    RFPathIFVGACalibConstant ifvga(hw, nullptr);
    ifvga.SetGains(32, g.data());
    out.push_back(withBlock(2, encode(ifvga, &st)));

    RFPathRFAttenCalibConstant att(hw, nullptr);
    att.SetFrequencies(4, f);
    for (std::int32_t r = 0; r < 9; ++r)
        att.SetRow(r, 4, g.data() + r);
    // Nine rows of four start one value apart, the last reading g[8] to g[11], well inside the 46
    // values.
    out.push_back(withBlock(3, encode(att, &st)));

    RFPathGainCalibConstant gain(hw, nullptr);
    const double gf[4] = {100e6, 1e9, 3.5e9, 6e9};
    gain.SetFrequencies(4, gf);
    for (std::int32_t p = 0; p < 4; ++p)
        gain.SetGainTable(p, 4, g.data() + p);
    out.push_back(withBlock(4, encode(gain, &st)));

    IFChanRespCalibConstant resp(hw, nullptr);
    resp.SetTableSize(2, 4);
    resp.SetRow(0, 1e9, 0.0, 1e6, 4, g.data());
    resp.SetRow(1, 2e9, 0.0, 1e6, 4, g.data() + 4);
    out.push_back(withBlock(5, encode(resp, &st)));

    RFPathGainNormCalibConstant norm(hw, nullptr);
    Numa::MatReal32 m(2, 1);
    m(0, 0) = 0.5f;
    m(1, 0) = -0.5f;
    norm.SetNormTable(m);
    out.push_back(withBlock(6, encode(norm, &st)));

    IFChanRespNormCalibConstant respNorm(hw, nullptr);
    respNorm.SetTableSize(2, 4);
    respNorm.SetRow(0, Numa::VecReal32(g.data(), 4), 1e9, 0.0, 1e6, 0.0, true);
    respNorm.SetRow(1, Numa::VecReal32(g.data() + 4, 4), 2e9, 0.0, 1e6, 0.0, false);
    out.push_back(withBlock(7, encode(respNorm, &st)));
    return out;
}

}  // namespace calconst300
}  // namespace

KVX_FUZZ_TARGET(calconst300, calconst300::run, calconst300::seeds);
