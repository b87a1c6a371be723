// The normalisation cache file against the recording connection object: the file's bytes
// read back by a reader written here from the file's layout, Save and Load round trip,
// what Load answers and hands to the connection for each kind of file, hostile counts,
// a write failure in the middle of Save, and the cache's access rights.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "family500/alignment/NormalizationCache500.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/family500/calconst500_fixture.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using namespace KVX500_API;

// Each PRBS point takes 32 bytes in the file, one double in each of four arrays. The section is
// therefore 4 + 32 * 915 = 29284 bytes, the first 4 being the count.
constexpr std::size_t kPrbsPoints = 915;
constexpr std::size_t kHdrPoints = 587;
// The 384 bytes before the sections plus 132 + 132 + 36 + 29284 + 14092. The offsets below are
// running sums of the same sizes, so a change to a point count moves the offsets after it and this
// total.
constexpr std::size_t kFileBytes = 44060;
// Section offsets of a file with 32, 32, 915 and 587 points.
constexpr std::size_t kVgaAt = 384, kAttenAt = 516, kGainAt = 648, kPrbsAt = 684, kHdrAt = 29968;

// The braces pick the vector's iterator-range constructor, because a pointer cannot become a
// double element. The copy gives the tests a type that compares with ==.
std::vector<double> toStd(const Numa::VecReal64& v) { return {v.GetPtr(), v.GetPtr() + v.GetSize()}; }

// Everything the cache restores, as the holders hand it out.
struct Snapshot {
    std::vector<float> vga, atten;
    std::vector<float> gainOff, gainOn;
    bool prbsSet = false;
    std::vector<double> prbs[4];
    bool hdrSet = false;
    std::vector<double> hdr[3];
    // Compares member by member and element by element without tolerance. That suits values which
    // must come back from the file bit for bit.
    bool operator==(const Snapshot&) const = default;
};

// Values of one alignment; `k` makes another set.
struct AlignmentValues {
    // With k = 0 the VGA levels run from 10.0 to 17.75 and with k = 7 from 17.0 to 24.75, so the
    // two sets can be told apart after a restore.
    explicit AlignmentValues(double k)
    {
        for (int i = 0; i < 32; ++i) {
            vga.push_back(static_cast<float>(10.0 + k + 0.25 * i));
            atten.push_back(static_cast<float>(-3.5 - k - 0.5 * i));
        }
        gainOff = {static_cast<float>(-12.5 - k), static_cast<float>(-13.25 - k)};
        gainOn = {static_cast<float>(2.5 + k), static_cast<float>(1.75 + k)};
        for (auto& v : prbs)
            v.Resize(kPrbsPoints);
        for (std::size_t i = 0; i < kPrbsPoints; ++i) {
            // This array does not depend on k and is the same in both sets. A restore shows in the
            // other three.
            prbs[0][i] = 2e6 + 43e6 / 915.0 * static_cast<double>(i);
            prbs[1][i] = 0.01 * static_cast<double>(i) - k;
            prbs[2][i] = -0.002 * static_cast<double>(i) + k;
            prbs[3][i] = std::sin(0.1 * static_cast<double>(i) + k);
        }
        for (auto& v : hdr)
            v.Resize(kHdrPoints);
        for (std::size_t i = 0; i < kHdrPoints; ++i) {
            // Also independent of k: it runs from -1e6 to 3418 * 586 - 1e6 = 1002948. The two
            // arrays below carry the difference between sets.
            hdr[0][i] = 3418.0 * static_cast<double>(i) - 1e6;
            hdr[1][i] = std::cos(0.01 * static_cast<double>(i)) + k;
            hdr[2][i] = 1e-3 * static_cast<double>(i) - k;
        }
    }
    std::vector<float> vga, atten, gainOff, gainOn;
    Numa::VecReal64 prbs[4], hdr[3];
};

// The file as its layout describes it, read independently of the cache's code.
struct ParsedFile {
    std::uint32_t magic = 0, version = 0;
    std::string serial;
    std::vector<std::uint16_t> nomenclature;  // 27 units as stored
    double temperature = 0;
    std::uint64_t ticks = 0;
    std::uint8_t warm = 0;
    std::uint32_t sizes[5] = {};
    // Starts true and is cleared by the first non-zero byte in a range that must be zero. Nothing
    // sets it back.
    bool zeroPadding = true;
    std::vector<float> vga, atten;
    std::uint32_t gainCount = 0;
    double gainFreqs[2] = {};
    std::vector<float> gainOff, gainOn;
    std::vector<double> prbs[4], hdr[3];
};

// Copies bytes instead of casting the pointer, since fields such as the double at offset 198 are
// not aligned for their type. The value is taken in the host's byte order. There is no bounds
// check, so the caller must make sure that off + sizeof(T) lies within the file.
template <class T> T at(const Bytes& b, std::size_t off)
{
    T v {};
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Reads the fields up to byte 384 at fixed offsets, then walks the five sections by adding up the
// sizes from the table. It expects a complete, well-formed file, which is why callers pass only
// what a successful Save has written.
ParsedFile parseFile(const Bytes& b)
{
    ParsedFile p;
    p.magic = at<std::uint32_t>(b, 0);
    p.version = at<std::uint32_t>(b, 4);
    auto zeros = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            p.zeroPadding = p.zeroPadding && b[i] == 0;
    };
    zeros(8, 128);
    // The length is limited to the 16 bytes of the field, so that a serial without a terminator
    // would not run on into the nomenclature at 144.
    p.serial.assign(reinterpret_cast<const char*>(b.data()) + 128, strnlen(reinterpret_cast<const char*>(b.data()) + 128, 16));
    // Each unit is put together low byte first. The last one, i = 26, takes bytes 196 and 197, and
    // the temperature follows directly at 198.
    for (std::size_t i = 0; i < 27; ++i)
        p.nomenclature.push_back(static_cast<std::uint16_t>(b[144 + 2 * i] | (b[145 + 2 * i] << 8)));
    p.temperature = at<double>(b, 198);
    p.ticks = at<std::uint64_t>(b, 206);
    p.warm = b[214];
    zeros(215, 256);
    for (std::size_t i = 0; i < 5; ++i)
        p.sizes[i] = at<std::uint32_t>(b, 256 + 4 * i);
    zeros(276, 384);
    std::size_t off = 384;
    // Reads a count at the current offset and that many floats after it. It sees later changes of
    // off through the reference but does not move it; the caller steps to the next section.
    auto floats = [&](std::vector<float>& out) {
        const auto n = at<std::int32_t>(b, off);
        for (std::int32_t i = 0; i < n; ++i)
            out.push_back(at<float>(b, off + 4 + 4 * static_cast<std::size_t>(i)));
    };
    floats(p.vga);
    // The step comes from the size table and not from the count just read, so a table that
    // disagrees with the sections shows up as wrong values further on.
    off += p.sizes[0];
    floats(p.atten);
    off += p.sizes[1];
    // The gain section has a fixed shape: a 4-byte count, two doubles, then two floats for each
    // preamp state, 4 + 16 + 8 + 8 = 36 bytes.
    p.gainCount = at<std::uint32_t>(b, off);
    p.gainFreqs[0] = at<double>(b, off + 4);
    p.gainFreqs[1] = at<double>(b, off + 12);
    p.gainOff = {at<float>(b, off + 20), at<float>(b, off + 24)};
    p.gainOn = {at<float>(b, off + 28), at<float>(b, off + 32)};
    off += p.sizes[2];
    // One count serves all the arrays, which lie one after another and not interleaved. In the
    // PRBS section at 684, the second array starts at 684 + 4 + 8 * 915 = 8008.
    auto doubles = [&](std::vector<double>* arrays, std::size_t count) {
        const auto n = static_cast<std::size_t>(at<std::int32_t>(b, off));
        for (std::size_t a = 0; a < count; ++a)
            for (std::size_t i = 0; i < n; ++i)
                arrays[a].push_back(at<double>(b, off + 4 + 8 * (a * n + i)));
    };
    doubles(p.prbs, 4);
    off += p.sizes[3];
    doubles(p.hdr, 3);
    return p;
}

class NormCache500 : public CalConst500 {
protected:
    // The base fixture is set up first, then the answers that Save and Load ask of the connection.
    // PRBS constants are enabled because Load refuses to restore without them, and the HDR holder
    // needs its reference data before it can take norm data.
    void SetUp() override
    {
        CalConst500::SetUp();
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        dm.recorder().output<bool>("IsWarmedUp", 0, true);
        constants = std::make_unique<CalibrationConstants500>(context, dm, hw);
        constants->GetPRBSNorm()->SetEnabled(true);
        ASSERT_TRUE(hdrNorm.HasReference()) << "the HDR reference response data file is needed";
        cache = std::make_unique<NormalizationCache>();
    }

    // Built afresh for each call from the fixture's own objects. What Load restores through it can
    // be seen by snapshot().
    NormalizationCacheHolders holders() { return NormalizationCacheHolders::Of(*constants, ifNorm, hdrNorm); }

    // The preamp state chooses which gain row SetAlignmentData writes, so the state is switched
    // before each of the two calls and is left on. A failed ASSERT leaves only this helper, not
    // the test that called it.
    void fill(const AlignmentValues& v)
    {
        ASSERT_EQ(constants->GetRFPathIFVGA()->SetNormData(32, v.vga.data()), noError);
        ASSERT_EQ(constants->GetRFPathIFAtten()->SetNormData(32, v.atten.data()), noError);
        auto* g = constants->GetRFPathGainNorm();
        g->SetPreampState(false);
        ASSERT_EQ(g->SetAlignmentData(2, v.gainOff.data()), noError);
        g->SetPreampState(true);
        ASSERT_EQ(g->SetAlignmentData(2, v.gainOn.data()), noError);
        ifNorm.SetNormVectors(v.prbs[0], v.prbs[1], v.prbs[2], v.prbs[3]);
        ASSERT_EQ(hdrNorm.SetNormData(v.hdr[0], v.hdr[1], v.hdr[2]), noError);
    }

    // Collects copies of everything, so later changes to the holders do not reach a snapshot
    // already taken.
    Snapshot snapshot()
    {
        Snapshot s;
        std::int32_t n = 0;
        float* p = nullptr;
        constants->GetRFPathIFVGA()->GetNormData(&n, &p);
        s.vga.assign(p, p + n);
        // GetNormData hands over an array that the caller must free. The gain rows further down
        // are only borrowed and must not be freed.
        delete[] p;
        constants->GetRFPathIFAtten()->GetNormData(&n, &p);
        s.atten.assign(p, p + n);
        delete[] p;
        auto* g = constants->GetRFPathGainNorm();
        // Both gain rows can be read only by switching the preamp state, so the state found here
        // is put back afterwards and taking a snapshot does not alter the holder.
        const bool state = g->GetPreampState();
        const float* row = nullptr;
        g->SetPreampState(false);
        g->GetNormRow(&n, &row);
        s.gainOff.assign(row, row + n);
        g->SetPreampState(true);
        g->GetNormRow(&n, &row);
        s.gainOn.assign(row, row + n);
        g->SetPreampState(state);
        Numa::VecReal64 v[4];
        s.prbsSet = ifNorm.GetNormData(v[0], v[1], v[2], v[3]);
        for (int i = 0; i < 4; ++i)
            s.prbs[i] = toStd(v[i]);
        s.hdrSet = hdrNorm.GetNormData(v[0], v[1], v[2]);
        for (int i = 0; i < 3; ++i)
            s.hdr[i] = toStd(v[i]);
        return s;
    }

    Bytes fileBytes() { return readBytes(cache->Path()); }
    void putFile(const Bytes& b) { writeBytes(cache->Path(), b); }
    // Counts the calls since the recorder was last cleared, so a test clears it just before the
    // step it wants to measure.
    std::size_t calls(const char* name) const { return dm.recorder().count(name); }

    // Saves the first alignment's values, then fills the holders with the second's, so
    // that a restore shows.
    Bytes saveThenRefill()
    {
        fill(AlignmentValues(0.0));
        EXPECT_EQ(cache->Save(holders(), dm, 41.5), noError);
        Bytes b = fileBytes();
        fill(AlignmentValues(7.0));
        // Drops the calls made during Save, so that what a test counts afterwards comes from Load
        // alone.
        dm.recorder().clear();
        return b;
    }

    // Declared before the constants, which are built from it, so that it is also destroyed after
    // them.
    FamilyContext500 context {rf};
    std::unique_ptr<CalibrationConstants500> constants;
    IFNormCorrection ifNorm;
    HDRNormCorrection hdrNorm;
    std::unique_ptr<NormalizationCache> cache;
};

TEST_F(NormCache500, TheFileHoldsHeaderSizeTableAndSectionsAtTheirOffsets)
{
    platform::ManualClock clock;
    // The fraction of a second shows that the stored time is finer than whole seconds. In units of
    // 100 ns it is 1765800000 * 10^7 + 1234570 = 17658000001234570, the value expected below.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)) +
                      std::chrono::microseconds(123457);
    clock.setSystemTime(when);
    platform::ScopedClock useClock(clock);
    const AlignmentValues v(0.0);
    fill(v);
    ASSERT_EQ(cache->Save(holders(), dm, 41.5), noError);

    const Bytes b = fileBytes();
    // Must be an ASSERT: the parser reads at offsets up to the end of the last section without
    // checking the length.
    ASSERT_EQ(b.size(), kFileBytes);
    const ParsedFile p = parseFile(b);
    EXPECT_EQ(p.magic, 0x12345678u);
    EXPECT_EQ(p.version, 0x01000001u);
    EXPECT_TRUE(p.zeroPadding);
    EXPECT_EQ(p.serial, "B0C0500");
    const std::u16string name = u"KVX518A";
    // The name fills 7 of the 27 units, and the remaining 20 must be zero, not left-over memory.
    for (std::size_t i = 0; i < 27; ++i)
        EXPECT_EQ(p.nomenclature[i], i < name.size() ? name[i] : 0) << i;
    EXPECT_EQ(p.temperature, 41.5);
    EXPECT_EQ(p.ticks, 17658000001234570ull);
    EXPECT_EQ(p.warm, 1);
    // Each size includes the 4-byte count: 4 + 4 * 32 = 132 for the float sections, 36 for the
    // gain rows, 32 bytes a point for PRBS and 24 for HDR.
    const std::uint32_t sizes[5] = {132, 132, 36, 4 + 32 * 915, 4 + 24 * 587};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.sizes[i], sizes[i]) << i;
    EXPECT_EQ(p.vga, v.vga);
    EXPECT_EQ(p.atten, v.atten);
    EXPECT_EQ(p.gainCount, 2u);
    EXPECT_EQ(p.gainFreqs[0], 10e6);
    EXPECT_EQ(p.gainFreqs[1], 112e6);
    EXPECT_EQ(p.gainOff, v.gainOff);
    EXPECT_EQ(p.gainOn, v.gainOn);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.prbs[i], toStd(v.prbs[i])) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.hdr[i], toStd(v.hdr[i])) << i;
}

// The serial field keeps 15 characters and a zero, the name field 26 units and a zero. The
// 17-character serial therefore loses two and the 30-character name loses four. In the last case
// 25 letters leave room for one unit, too little for a pair, so the name ends at Y.
TEST_F(NormCache500, SerialAndNomenclatureAreCutAndTerminated)
{
    const std::u16string k26 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const struct {
        std::string serial;
        std::wstring nomenclature;
        std::string storedSerial;
        std::u16string storedName;
    } cases[] = {
        {"0123456789ABCDEFG", L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "0123456789ABCDE", k26},
        // A character beyond the basic plane is a surrogate pair, and is dropped whole
        // when only one unit is left.
        {"S1", L"KVX\U0001F600", "S1", u"KVX\U0001F600"},
        {"S1", L"ABCDEFGHIJKLMNOPQRSTUVWXY\U0001F600", "S1", u"ABCDEFGHIJKLMNOPQRSTUVWXY"},
    };
    for (const auto& c : cases) {
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, c.serial);
        dm.recorder().output<std::wstring>("GetDeviceNomenclature", 0, c.nomenclature);
        fill(AlignmentValues(0.0));
        ASSERT_EQ(cache->Save(holders(), dm, 20.0), noError);
        const Bytes b = fileBytes();
        const ParsedFile p = parseFile(b);
        EXPECT_EQ(p.serial, c.storedSerial);
        // For the cut serial this is byte 128 + 15 = 143, the last of the field.
        EXPECT_EQ(b[128 + c.storedSerial.size()], 0);
        for (std::size_t i = 0; i < 27; ++i)
            EXPECT_EQ(p.nomenclature[i], i < c.storedName.size() ? c.storedName[i] : 0) << c.storedSerial << " " << i;
        // The instrument whose serial was cut still finds its file.
        EXPECT_EQ(cache->Load(holders(), dm), noError) << c.serial;
    }
}

TEST_F(NormCache500, SaveThenLoadRestoresEveryValue)
{
    fill(AlignmentValues(0.0));
    const Snapshot saved = snapshot();
    // Without this, two snapshots with empty PRBS and HDR data could compare equal and prove
    // nothing.
    ASSERT_TRUE(saved.prbsSet && saved.hdrSet);
    ASSERT_EQ(cache->Save(holders(), dm, 41.5), noError);
    fill(AlignmentValues(7.0));
    // Makes sure the second set really replaced the first, so that the equality after Load can
    // only come from the file.
    ASSERT_NE(snapshot(), saved);

    EXPECT_EQ(cache->Load(holders(), dm), noError);
    EXPECT_EQ(snapshot(), saved);
    // The recorder keeps arguments as text. The temperature is the one given to Save, and "0" is
    // the number of noError.
    EXPECT_EQ(dm.recorder().lastArgs("SetAlignmentTemperature"), std::vector<std::string> {"41.5"});
    EXPECT_EQ(dm.recorder().lastArgs("SetAlignmentStatus"), std::vector<std::string> {"0"});
}

// What Load answers for each kind of file and what it hands to the connection; the
// connection's own clock and temperature rules are shown end to end elsewhere.
TEST_F(NormCache500, LoadAnswersAndHandsOverTheAlignmentState)
{
    // The file holds the set for k = 0, while the holders now hold k = 7. The snapshots of both
    // sets are taken straight from filled holders, so the expected result does not depend on Load.
    const Bytes good = saveThenRefill();
    const Snapshot before = snapshot();
    fill(AlignmentValues(0.0));
    const Snapshot restored = snapshot();
    fill(AlignmentValues(7.0));

    // Turns the good file into the older kind: it ends where the HDR section would start, the low
    // byte of the version goes from 1 to 0, and the fifth entry of the size table, at 256 + 16 =
    // 272, is zero.
    auto withVersion0 = [&] {
        Bytes b(good.begin(), good.begin() + kHdrAt);
        b[4] = 0x00;
        std::memset(b.data() + 256 + 16, 0, 4);
        return b;
    };
    // Changes one byte in a copy. Offset 134 is the seventh and last character of the serial, 214
    // the warm flag, and kGainAt the low byte of the gain count.
    auto patched = [&](std::size_t off, std::uint8_t value) {
        Bytes b = good;
        b[off] = value;
        return b;
    };
    enum Restore { Nothing, AllButHdr, Everything };
    // A file that cannot be opened or read, or has another serial, hands nothing to the
    // connection, while a bad count still hands over its status. A stale but readable file does
    // restore the holders and yet answers errorInvalidAlignmentCache.
    const struct {
        const char* name;
        std::optional<Bytes> file;  // none: no file
        bool prbsValid;
        bool outside, due;
        KVX_API::Status status;
        Restore restore;
        bool alignmentTime;  // time and temperature handed over
        bool statusHanded;
    } cases[] = {
        {"good", good, true, false, false, noError, Everything, true, true},
        {"PRBS constants not in force", good, false, false, false, errorInvalidCalibration, Nothing, false, false},
        {"no file", std::nullopt, true, false, false, errorFileOpen, Nothing, false, false},
        {"another serial", patched(134, 'X'), true, false, false, errorFileRead, Nothing, false, false},
        {"older version", withVersion0(), true, false, false, errorInvalidAlignmentCache, AllButHdr, false, true},
        {"cold", patched(214, 0), true, false, false, errorInvalidAlignmentCache, Everything, false, true},
        {"outside the temperature window", good, true, true, false, errorInvalidAlignmentCache, Everything, true, true},
        {"too old", good, true, false, true, errorInvalidAlignmentCache, Everything, true, true},
        {"another magic", patched(0, 0x11), true, false, false, noError, Everything, true, true},
        {"header cut", Bytes(good.begin(), good.begin() + 200), true, false, false, errorFileRead, Nothing, false, false},
        {"cut at a section", Bytes(good.begin(), good.begin() + kPrbsAt), true, false, false, errorFileRead, Nothing,
         false, false},
        {"cut inside a section", Bytes(good.begin(), good.end() - 1), true, false, false, errorFileRead, Nothing, false,
         false},
        {"RF gain count 3", patched(kGainAt, 3), true, false, false, errorNormalizationCacheInvalid, Nothing, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case before this one may have restored the first set, so each case starts again from
        // the second set and with its own PRBS state.
        fill(AlignmentValues(7.0));
        constants->GetPRBSNorm()->SetEnabled(c.prbsValid);
        // The error code overload does not throw, whether or not the last case left a file behind.
        std::error_code ec;
        fs::remove(cache->Path(), ec);
        if (c.file)
            putFile(*c.file);
        dm.recorder().clear();
        dm.recorder().output<bool>("IsTemperatureOutsideAlignmentWindow", 0, c.outside);
        dm.recorder().output<bool>("IsRealignmentDue", 0, c.due);

        EXPECT_EQ(cache->Load(holders(), dm), c.status);

        // For the older version the expected state is mixed: HDR data stays at k = 7, as the file
        // has none, and the rest becomes k = 0.
        Snapshot want = c.restore == Nothing ? before : restored;
        if (c.restore == AllButHdr) {
            want.hdrSet = before.hdrSet;
            for (int i = 0; i < 3; ++i)
                want.hdr[i] = before.hdr[i];
        }
        EXPECT_EQ(snapshot(), want);
        EXPECT_EQ(calls("SetAlignmentTime"), c.alignmentTime ? 1u : 0u);
        EXPECT_EQ(calls("SetAlignmentTemperature"), c.alignmentTime ? 1u : 0u);
        // The temperature window can only be judged once the saved temperature has been handed
        // over, so the two counts go together.
        EXPECT_EQ(calls("IsTemperatureOutsideAlignmentWindow"), c.alignmentTime ? 1u : 0u);
        ASSERT_EQ(calls("SetAlignmentStatus"), c.statusHanded ? 1u : 0u);
        if (c.statusHanded) {
            EXPECT_EQ(dm.recorder().lastArgs("SetAlignmentStatus"), std::vector<std::string> {std::to_string(c.status)});
        }
        if (!c.prbsValid) {
            // Checking a file's serial needs the connected instrument's serial, so no such call
            // stands for a Load that stopped before that point.
            EXPECT_EQ(calls("GetDeviceSerialNumberString"), 0u) << "the file was read";
        }
    }
}

TEST_F(NormCache500, HostileCountsAreRefusedAndRestoreNothing)
{
    const Bytes good = saveThenRefill();
    const Snapshot before = snapshot();
    // Overwrites 32-bit words at the given offsets, then cuts the copy if a size is given. Zero
    // means the length is kept.
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint32_t>> words, std::size_t size = 0) {
        Bytes b = good;
        for (const auto& [off, value] : words)
            std::memcpy(b.data() + off, &value, 4);
        if (size != 0)
            b.resize(size);
        return b;
    };
    // Some counts are chosen to slip through if sizes were computed in 32 bits. An attenuator
    // count of 0x40000000 times 4 wraps to 0, giving 4 bytes, which would fit in 132. A PRBS count
    // of 0x7FFFFFFF times 32 plus 4 wraps to 0xFFFFFFE4, just under the section size of
    // 0xFFFFFFFF. Others miss by one: 33 VGA points need 136 bytes of 132, and 916 PRBS points
    // need 29316 of 29284.
    const struct {
        const char* name;
        Bytes file;
        // Where count and table agree with each other but the file is too short for them, as with
        // 100000 PRBS points, the answer is a read error and not an invalid cache.
        KVX_API::Status status;
    } cases[] = {
        {"negative VGA count", with({{kVgaAt, 0xFFFFFFFFu}}), errorNormalizationCacheInvalid},
        {"VGA count beyond its section", with({{kVgaAt, 33}}), errorNormalizationCacheInvalid},
        {"attenuator count beyond its section", with({{kAttenAt, 0x40000000u}}), errorNormalizationCacheInvalid},
        {"PRBS count beyond its section", with({{kPrbsAt, 916}}), errorNormalizationCacheInvalid},
        {"largest PRBS count and largest section", with({{kPrbsAt, 0x7FFFFFFFu}, {256 + 12, 0xFFFFFFFFu}}),
         errorNormalizationCacheInvalid},
        {"negative HDR count", with({{kHdrAt, 0x80000000u}}), errorNormalizationCacheInvalid},
        {"gain section too short for its values", with({{256 + 8, 20}}), errorNormalizationCacheInvalid},
        {"size table past the end of the file", with({{256, 0x7FFFFFFFu}}), errorNormalizationCacheInvalid},
        {"size table and count past the end of the file", with({{kPrbsAt, 100000}, {256 + 12, 4 + 32 * 100000}}),
         errorFileRead},
        {"nothing after the header", with({}, 384), errorFileRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putFile(c.file);
        dm.recorder().clear();
        EXPECT_EQ(cache->Load(holders(), dm), c.status);
        // The HDR section comes last, so its bad count shows that no holder is set until the whole
        // file has been accepted.
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(calls("SetAlignmentTime"), 0u);
    }
}

TEST_F(NormCache500, AFailedWriteKeepsThePreviousFile)
{
    const Bytes previous = saveThenRefill();
    // The file-size limit makes the write fail part-way through the new file.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    struct rlimit small = old;
    // Less than the 44060 bytes of the file, so writing stops inside the PRBS section. With
    // SIGXFSZ ignored the write fails with an error; by default the signal would end the test
    // process.
    small.rlim_cur = 20000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const KVX_API::Status st = cache->Save(holders(), dm, 30.0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Put back after the limit, so that no write meets the low limit with the default handler in
    // force.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(st, errorFileOpen);
    EXPECT_EQ(fileBytes(), previous);
    // The folder must hold the old file alone, with no partly written one left beside it.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cache->Path().parent_path()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> {"norm.bin"});
}

TEST_F(NormCache500, NothingToSaveWritesNothing)
{
    const Bytes previous = saveThenRefill();
    // These two holders are never filled and stand in for the fixture's own, one at a time, so
    // each of the first two cases lacks exactly one kind of data.
    IFNormCorrection noIFNorm;
    HDRNormCorrection noHDRNorm;
    const struct {
        const char* name;
        // A function and not a result, so that each Save runs inside the loop, after the holders
        // have been filled again.
        std::function<KVX_API::Status()> save;
    } cases[] = {
        {"no IF normalisation",
         [&] { return cache->Save(NormalizationCacheHolders::Of(*constants, noIFNorm, hdrNorm), dm, 30.0); }},
        {"no HDR normalisation",
         [&] { return cache->Save(NormalizationCacheHolders::Of(*constants, ifNorm, noHDRNorm), dm, 30.0); }},
        {"IF normalisation vectors of unequal length",
         [&] {
             // Lengths 3 and 2 cannot share the single count of the PRBS section. The vectors are
             // set here, after the loop's fill, which would otherwise overwrite them.
             const Numa::VecReal64 a(3, 1.0), b(2, 1.0);
             ifNorm.SetNormVectors(a, a, b, a);
             return cache->Save(holders(), dm, 30.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(AlignmentValues(7.0));
        EXPECT_EQ(c.save(), errorNormalizationCacheInvalid);
        EXPECT_EQ(fileBytes(), previous);
    }
}

TEST_F(NormCache500, TheCacheIsPrivateOrSharedWithTheConfiguredGroupOnly)
{
    fill(AlignmentValues(0.0));
    ASSERT_EQ(cache->Save(holders(), dm, 30.0), noError);
    struct stat st {};
    ASSERT_EQ(::stat(cache->Path().c_str(), &st), 0);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions, so
    // an unexpected special bit fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(cache->Path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The group entry's strings lie in this buffer, so it has to live until gr_name has been used
    // below.
    std::vector<char> buf(16384);
    struct group g {};
    struct group* res = nullptr;
    ASSERT_EQ(::getgrgid_r(::getgid(), &g, buf.data(), buf.size(), &res), 0);
    // getgrgid_r returns 0 even if the group has no entry and reports that only through a null
    // result.
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(platform::registrySet("SOFTWARE\\Corvane\\KVX", "CalibrationCacheGroup", res->gr_name));
    // Removes the private folder, so that the next Save has to create both folder and file with
    // the shared rights.
    fs::remove_all(cache->Path().parent_path());
    NormalizationCache shared;
    ASSERT_EQ(shared.Save(holders(), dm, 30.0), noError);
    ASSERT_EQ(::stat(shared.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat(shared.Path().parent_path().c_str(), &st), 0);
    // The leading 2 is the set-group-ID bit, which on Linux makes new files in the folder take the
    // folder's group.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, ::getgid());
}

TEST_F(NormCache500, NeverThroughASymlink)
{
    fill(AlignmentValues(0.0));
    // Lies outside the cache folder, with three known bytes in the file, so that any write through
    // a link would show.
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeBytes(elsewhere / "norm.bin", Bytes {1, 2, 3});

    // A link in the file's place is neither read nor written through.
    fs::create_symlink(elsewhere / "norm.bin", cache->Path());
    EXPECT_EQ(cache->Load(holders(), dm), errorFileOpen);
    ASSERT_EQ(cache->Save(holders(), dm, 30.0), noError);
    // Save replaced the link itself with a regular file, and the link's target keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(cache->Path()));
    EXPECT_EQ(readBytes(elsewhere / "norm.bin"), (Bytes {1, 2, 3}));

    // A link in the folder's place is refused.
    const fs::path folder = cache->Path().parent_path();
    // The real folder has to go first, because a link cannot be created under a name that is in
    // use.
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(cache->Save(holders(), dm, 30.0), errorFileOpen);
    EXPECT_EQ(cache->Load(holders(), dm), errorFileOpen);
    EXPECT_EQ(readBytes(elsewhere / "norm.bin"), (Bytes {1, 2, 3}));
}

}  // namespace
}  // namespace kvx::family500test
