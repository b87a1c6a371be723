/*
 * Checks the headers MidasHeader produces for BLUE sample files, byte by byte where possible. A
 * test configures a header, may call Initialize, adds user keywords, and calls Finalize with the
 * data size and start time; after that the fixed 512-byte HCB and the extended header can be read.
 * The expected HCB is built separately, and the extended header is parsed back into records, so
 * the class is not checked against itself. Files, when used, live under a test root made for that
 * test. Further tests cover record lengths, filler records, capacity limits, refused input and
 * copying.
 */
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/MidasHeader.hpp"

using KVX_API::MidasHeader;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 1994-01-02 00:00:01 UTC and the nanoseconds of the start instant used below.
constexpr std::int64_t kStartSeconds = 757468801;
// Half a second, which must come back as the ".500000000" text, as the HCB xstart of 0.5 and
// inside the time tag.
constexpr std::uint64_t kStartNanos = 500'000'000;
// The start lies 86401.5 s after 1994-01-01 00:00:00 UTC. The tag counts ten ticks per nanosecond,
// so it is 864'015'000'000'000.
constexpr std::int64_t kTimeTag = (86401LL * 1'000'000'000LL + 500'000'000LL) * 10LL;

// Builds the value from the highest byte down, so it does not depend on the byte order of the
// host. n may be at most 8.
std::uint64_t le(const std::uint8_t* p, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Copies the bits into the double, which keeps the value exact and avoids an unaligned read from
// p.
double f64(const std::uint8_t* p)
{
    const std::uint64_t bits = le(p, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Writes the low n bytes of v, lowest first. The buffer must already reach off + n, because
// nothing is resized here.
void putLe(Bytes& b, std::size_t off, std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putF64(Bytes& b, std::size_t off, double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    putLe(b, off, bits, 8);
}

// Writes no terminator; the bytes after the text keep what the buffer held.
void putText(Bytes& b, std::size_t off, const std::string& s) { std::memcpy(b.data() + off, s.data(), s.size()); }

// The HCB a reader expects, field by field from the BLUE layout.
struct Hcb {
    // The defaults describe an attached file whose size, start and extended header are still
    // unknown; a test sets just the fields that should differ.
    bool detached = false;
    std::uint32_t extBlock = 0, extSize = 0;
    double dataStart = 0, dataSize = 0;
    std::string format = "SI", version = "VER=2.0";
    double timeCode = 0, xstart = 0, xdelta = 0;

    Bytes bytes() const
    {
        // Starting from zeros means that comparing the whole block also checks that the unused
        // bytes are 0.
        Bytes b(512, 0);
        putText(b, 0, "BLUEEEEIEEEI");
        putLe(b, 12, detached, 4);
        putLe(b, 24, extBlock, 4);
        putLe(b, 28, extSize, 4);
        putF64(b, 32, dataStart);
        putF64(b, 40, dataSize);
        putLe(b, 48, 1001, 4);
        putText(b, 52, format);
        putF64(b, 56, timeCode);
        // A NUL ends each entry, and the length field counts those NULs: "VER=2.0" and the IO
        // entry take 8 + 15 = 23 bytes, and the detached entry adds 21. The separate one-character
        // strings are needed because a NUL inside a plain literal would cut it short.
        std::string keys = version + std::string(1, '\0') + "IO=CORVANE_KVX" + std::string(1, '\0');
        if (detached)
            keys += "DETACHED_NAME=%f.det" + std::string(1, '\0');
        putLe(b, 160, keys.size(), 4);
        putText(b, 164, keys);
        putF64(b, 256, xstart);
        putF64(b, 264, xdelta);
        putLe(b, 272, 1, 4);
        return b;
    }
};

// One keyword record as read back. length is the full size in the block, with the 8-byte prefix,
// value, tag and fill.
struct Record {
    std::string tag;
    char type;
    std::uint32_t length;
    Bytes value;
};

// Reads keyword records back, checking the framing of every one.
std::vector<Record> parseRecords(const std::uint8_t* p, std::size_t size)
{
    std::vector<Record> out;
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t* r = p + pos;
        Record rec;
        // The prefix holds the full length in 4 bytes, the length without the value in 2, the tag
        // length in 1 and the type in 1. The value follows, then the tag, then zeros up to a
        // multiple of 8.
        rec.length = static_cast<std::uint32_t>(le(r, 4));
        const auto lext = static_cast<std::uint32_t>(le(r + 4, 2));
        const std::size_t tagLength = r[6];
        rec.type = static_cast<char>(r[7]);
        EXPECT_EQ(rec.length % 8, 0u);
        EXPECT_LE(pos + rec.length, size);
        // Stops before a bad length is used: lext above the length would make the subtraction
        // wrap, and a record past the end would be read outside the block.
        if (rec.length < lext || pos + rec.length > size) {
            ADD_FAILURE() << "bad record at " << pos;
            break;
        }
        const std::size_t valueLength = rec.length - lext;
        rec.value.assign(r + 8, r + 8 + valueLength);
        rec.tag.assign(reinterpret_cast<const char*>(r + 8 + valueLength), tagLength);
        // The rest after the tag must be zero. A 7-character tag with an 8-byte value uses 23
        // bytes, so one fill byte is checked.
        for (std::size_t i = 8 + valueLength + tagLength; i < rec.length; ++i)
            EXPECT_EQ(r[i], 0) << rec.tag << " fill byte " << i;
        out.push_back(rec);
        pos += rec.length;
    }
    return out;
}

std::string text(const Record& r) { return std::string(r.value.begin(), r.value.end()); }

double dbl(const Record& r)
{
    EXPECT_EQ(r.value.size(), 8u) << r.tag;
    return f64(r.value.data());
}

// Takes the width from the value, so 2, 4 and 8-byte integers all work. Shorter values are
// extended with zeros, not with their sign.
std::int64_t i64(const Record& r)
{
    return static_cast<std::int64_t>(le(r.value.data(), static_cast<int>(r.value.size())));
}

struct Expected {
    const char* tag;
    char type;
    std::uint32_t length;
};

// The size check comes first because the loop indexes both lists. It ends this helper alone; the
// calling test goes on.
void expectLayout(const std::vector<Record>& got, const std::vector<Expected>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].tag, want[i].tag) << i;
        EXPECT_EQ(got[i].type, want[i].type) << want[i].tag;
        EXPECT_EQ(got[i].length, want[i].length) << want[i].tag;
    }
}

// Returns the first record with the tag, as a reference into recs, so recs must outlive it. For a
// missing tag the test is marked failed and an empty static record is returned, which stays valid
// after the call.
const Record& find(const std::vector<Record>& recs, const std::string& tag)
{
    for (const auto& r : recs)
        if (r.tag == tag)
            return r;
    static Record none {"", '?', 0, {}};
    ADD_FAILURE() << "no keyword " << tag;
    return none;
}

std::vector<Record> extHeader(const MidasHeader& m)
{
    // If the call left size untouched, -1 would fail the block check below.
    int size = -1;
    const std::uint8_t* p = m.GetExtHeader(&size);
    EXPECT_EQ(size % 512, 0);
    return parseRecords(p, static_cast<std::size_t>(size));
}

Bytes hcbOf(const MidasHeader& m)
{
    int size = 0;
    const std::uint8_t* p = m.GetHCB(&size);
    EXPECT_EQ(size, 512);
    // The bytes are copied, so the result does not depend on the header object afterwards.
    return Bytes(p, p + 512);
}

// Format 2 internal keywords, with the record lengths of the layout.
const std::vector<Expected> kInternalV2 = {
    {"ACQDATE", 'A', 24},
    {"ACQTIME", 'A', 24},
    {"KVX_ACQTIMESEC", 'A', 32},
    {"DATA_BANDWIDTH", 'D', 32},
    {"DATA_BANDWIDTH.UNITS", 'I', 32},
    {"TIME_EPOCH", 'A', 40},
    {"TIME_DELTA", 'D', 32},
    {"TIMETAG.TIME", 'X', 32},
    {"TIMETAG.TIME.UNITS", 'I', 32},
    {"TIMETAG.OFFSET", 'X', 32},
    {"EVENT.DURATION", 'D', 32},
    {"EVENT.OFFSET", 'X', 32},
    {"EVENT.TIME", 'X', 32},
    {"EVENT.TIME.UNITS", 'I', 32},
    {"COL_RF", 'D', 24},
    {"COL_RF.UNITS", 'I', 24},
    {"OUTPUT_IF", 'D', 32},
    {"OUTPUT_IF.UNITS", 'I', 32},
    {"COL_LOCKED_LO", 'D', 32},
    {"COL_LOCKED_LO.UNITS", 'I', 32},
    {"GND_LOCKED_LO", 'D', 32},
    {"GND_LOCKED_LO.UNITS", 'I', 32},
    {"SBT_OFFSET", 'D', 32},
    {"SBT_OFFSET.UNITS", 'I', 32},
    {"DATA_INVERSION_FLAG", 'L', 32},
};  // 776 bytes

// Appends the lists in argument order to its own copy of the first, so shared tables such as
// kInternalV2 stay unchanged.
template <typename... More> std::vector<Expected> concat(std::vector<Expected> a, const More&... more)
{
    (a.insert(a.end(), more.begin(), more.end()), ...);
    return a;
}

class MidasTest : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so each one gets its own root.
    kvx::test::ScopedRoot root;

    // Sets the values that later checks rely on: 2e6 samples per second gives the xdelta of 1 /
    // 2e6, and the two frequencies give the expected RF, IF and LO keywords.
    static void configure(MidasHeader& m, MidasHeader::DataFormat format, bool detached)
    {
        m.SetDataConfig(format, detached);
        m.SetSampleInfo(2'000'000.0, 1'600'000.0);
        m.SetDeviceVersionInfo("KVX-517", "B012345", "rev3");
        m.SetSwFwVersionInfo("3.13.0087.0", "fx3 1.8", "fpga 2.1");
        m.SetRefLevel(-10.0);
        m.SetCtrFrequency(2.4e9);
        m.SetCtrFrequencyAtIf(70e6);
    }

    // Creates the file or empties an existing one. The caller closes it.
    std::FILE* open(const char* name)
    {
        std::FILE* f = std::fopen((root.path() / name).c_str(), "w+b");
        EXPECT_NE(f, nullptr);
        return f;
    }

    // A file that cannot be opened reads as empty, the same as one with no bytes.
    Bytes contents(const char* name)
    {
        std::FILE* f = std::fopen((root.path() / name).c_str(), "rb");
        Bytes b;
        if (!f)
            return b;
        // An int can tell EOF from a data byte of 0xFF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            b.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
        return b;
    }
};

TEST_F(MidasTest, AttachedFileIsByteExact)
{
    MidasHeader m;
    configure(m, MidasHeader::SI, false);
    std::FILE* f = open("a.cdif");
    // Passing the same file twice puts header and samples into one file.
    ASSERT_TRUE(m.Initialize(f, f));
    // The provisional HCB is in place before the samples.
    std::fflush(f);
    // Sizes and data start are still 0, and the time code is that of Unix second 0; sample spacing
    // is already known.
    Hcb provisional;
    provisional.xdelta = 1.0 / 2e6;
    provisional.timeCode = 631152000.0;
    EXPECT_EQ(contents("a.cdif"), provisional.bytes());

    Bytes samples(1000);
    // Neighbouring bytes differ, so samples that are shifted or overwritten do not compare equal.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(std::fwrite(samples.data(), 1, samples.size(), f), samples.size());
    ASSERT_TRUE(m.Finalize(1000, kStartSeconds, kStartNanos));
    std::fclose(f);

    // The data starts after the 512-byte HCB and ends at 1512. Padding of 24 brings it to 1536, a
    // multiple of 512, where the extended header begins.
    EXPECT_EQ(m.dataStart(), 512u);
    EXPECT_EQ(m.dataPadding(), 24u);
    EXPECT_EQ(m.extendedHeaderStart(), 1536u);
    const auto recs = extHeader(m);
    // The 776 bytes of keywords are filled up to 1024 by one record of 248.
    expectLayout(recs, concat(kInternalV2, std::vector<Expected> {{"ZA", 'B', 248}}));

    Hcb hcb;
    // The position is counted in blocks of 512 bytes: 1536 / 512 = 3. The data size below stays at
    // 1000, without the padding.
    hcb.extBlock = 3;
    hcb.extSize = 1024;
    hcb.dataStart = 512;
    hcb.dataSize = 1000;
    hcb.timeCode = kStartSeconds + 631152000.0;
    hcb.xstart = 0.5;
    hcb.xdelta = 1.0 / 2e6;
    Bytes want = hcb.bytes();
    want.insert(want.end(), samples.begin(), samples.end());
    // Adds the 24 zero bytes of padding between the samples and the extended header.
    want.resize(1536, 0);
    int extSize = 0;
    const std::uint8_t* ext = m.GetExtHeader(&extSize);
    want.insert(want.end(), ext, ext + extSize);
    EXPECT_EQ(contents("a.cdif"), want);
    EXPECT_EQ(hcbOf(m), hcb.bytes());

    // Values of the internal keywords.
    EXPECT_EQ(text(find(recs, "ACQDATE")), "19940102");
    EXPECT_EQ(text(find(recs, "ACQTIME")), "00:00:01");
    EXPECT_EQ(text(find(recs, "KVX_ACQTIMESEC")), ".500000000");
    EXPECT_EQ(dbl(find(recs, "DATA_BANDWIDTH")), 1.6e6);
    EXPECT_EQ(i64(find(recs, "DATA_BANDWIDTH.UNITS")), 3);
    EXPECT_EQ(text(find(recs, "TIME_EPOCH")), "1994-01-01T00:00:00Z");
    EXPECT_EQ(dbl(find(recs, "TIME_DELTA")), 1e-10);
    EXPECT_EQ(i64(find(recs, "TIMETAG.TIME")), kTimeTag);
    EXPECT_EQ(i64(find(recs, "EVENT.TIME")), kTimeTag);
    EXPECT_EQ(i64(find(recs, "TIMETAG.TIME.UNITS")), 32);
    EXPECT_EQ(i64(find(recs, "TIMETAG.OFFSET")), 0);
    // 1000 bytes of 2-byte samples are 500 samples, which last 250 microseconds at 2e6 per second.
    EXPECT_EQ(dbl(find(recs, "EVENT.DURATION")), 500.0 / 2e6);
    EXPECT_EQ(dbl(find(recs, "COL_RF")), 2.4e9);
    EXPECT_EQ(dbl(find(recs, "OUTPUT_IF")), 70e6);
    // For real data the LO is the centre frequency less the IF: 2.4e9 - 70e6 = 2.33e9.
    EXPECT_EQ(dbl(find(recs, "COL_LOCKED_LO")), 2.4e9 - 70e6);
    EXPECT_EQ(dbl(find(recs, "GND_LOCKED_LO")), 0.0);
    EXPECT_EQ(i64(find(recs, "DATA_INVERSION_FLAG")), 0);
    // One record spelled out byte for byte: ACQDATE.
    const Bytes acqdate = {24,  0,   0,   0,   16,  0,   7,   'A', '1', '9', '9', '4',
                           '0', '1', '0', '2', 'A', 'C', 'Q', 'D', 'A', 'T', 'E', 0};
    EXPECT_EQ(Bytes(ext, ext + 24), acqdate);
}

TEST_F(MidasTest, DetachedHeaderFileAndDataFile)
{
    MidasHeader m;
    configure(m, MidasHeader::CF, true);
    std::FILE* h = open("d.cdif");
    std::FILE* d = open("d.det");
    // Two different files: the first takes the headers, the second the samples.
    ASSERT_TRUE(m.Initialize(h, d));
    const Bytes samples(800, 0xAB);  // 100 CF samples
    std::fwrite(samples.data(), 1, samples.size(), d);
    ASSERT_TRUE(m.Finalize(800, kStartSeconds, kStartNanos));
    std::fclose(h);
    std::fclose(d);

    // The data file is padded too, with 224 zero bytes from 800 up to 1024.
    Bytes wantData(1024, 0);
    std::copy(samples.begin(), samples.end(), wantData.begin());
    EXPECT_EQ(contents("d.det"), wantData);

    const auto recs = extHeader(m);
    // DETACHED_NAME follows KVX_ACQTIMESEC; 808 bytes of keywords leave a gap of 216.
    std::vector<Expected> want(kInternalV2.begin(), kInternalV2.begin() + 3);
    want.push_back({"DETACHED_NAME", 'A', 32});
    want.insert(want.end(), kInternalV2.begin() + 3, kInternalV2.end());
    want.push_back({"ZA", 'B', 216});
    expectLayout(recs, want);
    EXPECT_EQ(text(find(recs, "DETACHED_NAME")), "%f.det");
    EXPECT_EQ(dbl(find(recs, "OUTPUT_IF")), 0.0);  // complex data
    EXPECT_EQ(dbl(find(recs, "COL_LOCKED_LO")), dbl(find(recs, "COL_RF")));
    EXPECT_EQ(dbl(find(recs, "EVENT.DURATION")), 100.0 / 2e6);

    Hcb hcb;
    hcb.detached = true;
    hcb.extBlock = 1;
    // No samples lie in the header file, so the extended header follows the HCB directly, at block
    // 1, and the data starts at 0 of its own file.
    hcb.extSize = 1024;
    hcb.dataStart = 0;
    hcb.dataSize = 800;
    hcb.format = "CF";
    hcb.timeCode = kStartSeconds + 631152000.0;
    hcb.xstart = 0.5;
    hcb.xdelta = 1.0 / 2e6;
    Bytes wantHeader = hcb.bytes();
    int extSize = 0;
    const std::uint8_t* ext = m.GetExtHeader(&extSize);
    wantHeader.insert(wantHeader.end(), ext, ext + extSize);
    EXPECT_EQ(contents("d.cdif"), wantHeader);
}

TEST_F(MidasTest, FormatsAndFileFormatOne)
{
    struct Case {
        MidasHeader::DataFormat format;
        const char* code;
        std::uint64_t bytesPerSample;
        bool real;
    } cases[] = {
        {MidasHeader::SB, "SB", 1, true},  {MidasHeader::SI, "SI", 2, true},  {MidasHeader::SL, "SL", 4, true},
        {MidasHeader::CI, "CI", 4, false}, {MidasHeader::CL, "CL", 8, false}, {MidasHeader::CF, "CF", 8, false},
    };
    for (const auto& c : cases) {
        MidasHeader m;
        configure(m, c.format, false);
        // With no files the headers are made in memory alone, which is enough to check the fields.
        ASSERT_TRUE(m.Initialize(nullptr, nullptr));
        ASSERT_TRUE(m.Finalize(4096, kStartSeconds, 0));
        const Bytes hcb = hcbOf(m);
        EXPECT_EQ(std::string(hcb.begin() + 52, hcb.begin() + 54), c.code);
        // The byte count is divided by the sample size: 4096 bytes are 2048 SI samples but 512 CF
        // samples.
        EXPECT_EQ(m.sampleCount(), 4096 / c.bytesPerSample) << c.code;
        const auto recs = extHeader(m);
        EXPECT_EQ(dbl(find(recs, "OUTPUT_IF")), c.real ? 70e6 : 0.0) << c.code;
        EXPECT_EQ(dbl(find(recs, "COL_LOCKED_LO")), c.real ? 2.4e9 - 70e6 : 2.4e9) << c.code;
    }
    // An unknown format is written as CF and keeps the sample size.
    MidasHeader odd;
    // CL is set first to leave a sample size of 8 behind; after the unknown value 9, 800 bytes
    // must still count as 100 samples.
    configure(odd, MidasHeader::CL, false);
    odd.SetDataConfig(static_cast<MidasHeader::DataFormat>(9), false);
    ASSERT_TRUE(odd.Finalize(800, 0, 0));
    EXPECT_EQ(hcbOf(odd)[52], 'C');
    EXPECT_EQ(hcbOf(odd)[53], 'F');
    EXPECT_EQ(odd.sampleCount(), 100u);

    // File format 1: "VER=1.1" and only the first internal keywords.
    MidasHeader v1;
    configure(v1, MidasHeader::SI, false);
    v1.SetFileFormat(MidasHeader::FILE_FORMAT_1_1);
    ASSERT_TRUE(v1.Finalize(1000, kStartSeconds, kStartNanos));
    const Bytes hcb = hcbOf(v1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hcb.data() + 164), 7), "VER=1.1");
    // The first five keywords take 144 bytes, and the filler takes the 368 left in the single
    // 512-byte block.
    expectLayout(extHeader(v1),
                 concat(std::vector<Expected>(kInternalV2.begin(), kInternalV2.begin() + 5),
                        std::vector<Expected> {{"ZA", 'B', 368}}));
}

TEST_F(MidasTest, HeaderOnlyWithCustomDataStart)
{
    MidasHeader m;
    configure(m, MidasHeader::CI, false);
    EXPECT_FALSE(m.SetCustomDataStart(1000));  // not a block multiple: refused
    ASSERT_TRUE(m.SetCustomDataStart(4096));
    ASSERT_TRUE(m.Initialize(nullptr, nullptr));
    ASSERT_TRUE(m.Finalize(40000, kStartSeconds, kStartNanos));
    EXPECT_EQ(m.dataStart(), 4096u);
    // With a data start of 4096 there is room after the HCB, so the extended header goes before
    // the data, at block 1. Its 776 bytes, filled to 1024, end at 1536.
    EXPECT_EQ(m.extendedHeaderStart(), 512u);
    const Bytes hcb = hcbOf(m);
    EXPECT_EQ(le(hcb.data() + 24, 4), 1u);
    EXPECT_EQ(f64(hcb.data() + 32), 4096.0);
    EXPECT_EQ(f64(hcb.data() + 40), 40000.0);

    // Without a custom start the extended header follows the padded data.
    MidasHeader plain;
    configure(plain, MidasHeader::CI, false);
    ASSERT_TRUE(plain.Initialize(nullptr, nullptr));
    ASSERT_TRUE(plain.Finalize(1000, kStartSeconds, 0));
    // 512 + 1000 is rounded up to 1536.
    EXPECT_EQ(plain.extendedHeaderStart(), 1536u);
    EXPECT_EQ(plain.dataStart(), 512u);
}

// The count is in ticks of 0.1 ns, so a second adds 10'000'000'000. The 2026 case is 32 * 365 + 8
// leap days = 11688 days, about 1.01e19 ticks, which is above the signed 64-bit limit of about
// 9.22e18 but still fits unsigned.
TEST_F(MidasTest, TimeTagCountsFrom1994)
{
    struct Case {
        std::int64_t seconds;
        std::uint64_t nanos;
        std::uint64_t tag;
    } cases[] = {
        {757382400, 0, 0},  // 1994-01-01
        {kStartSeconds, kStartNanos, static_cast<std::uint64_t>(kTimeTag)},
        {788918400, 1, (365ULL * 86400 * 1'000'000'000 + 1) * 10},  // 1995-01-01
        {820454400, 0, 730ULL * 86400 * 10'000'000'000ULL},  // 1996-01-01
        {852076800, 0, 1096ULL * 86400 * 10'000'000'000ULL},  // 1997-01-01, 1996 leap
        // Past the signed range the count is still the unsigned one.
        {1767225600, 0, 11688ULL * 86400 * 10'000'000'000ULL},  // 2026-01-01
    };
    for (const auto& c : cases)
        EXPECT_EQ(MidasHeader::TimeTag(c.seconds, c.nanos), c.tag) << c.seconds;
}

TEST_F(MidasTest, UserKeywordsAndFillerRecords)
{
    MidasHeader m;
    configure(m, MidasHeader::SI, false);
    m.SetFileFormat(MidasHeader::FILE_FORMAT_1_1);  // 144 bytes of internal keywords
    ASSERT_TRUE(m.Initialize(nullptr, nullptr));

    // Units record: 24 bytes for a tag of up to 8 characters; unit -1 adds none.
    const double offset = 1.25e-3;
    // The value record is 8 + 8 + 8 = 24 bytes. Its units record is 8 + 2 + 14 = 24, and the
    // return value covers both.
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword("TRIGOFFS", 'D', &offset, static_cast<MidasHeader::UnitCode>(2), 1),
              24 + 24);
    const std::int32_t index = 77;
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword("TRIGIDX", 'L', &index, MidasHeader::UNITS_NONE, 1), 24);
    const std::int16_t triple[3] = {1, -2, 3};
    // Three 2-byte elements give 8 + 6 + 3 = 17 bytes, rounded up to 24.
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword("TRI", 'I', triple, MidasHeader::UNITS_NONE, 3), 24);
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword_UNITS("X", MidasHeader::UNITS_FREQUENCY), 24);
    // 144 + 48 + 24 + 24 + 24 = 264: the gap of 248 is one filler record.
    ASSERT_TRUE(m.Finalize(1000, kStartSeconds, 0));
    auto recs = extHeader(m);
    // Five internal records, five user records and the filler, which makes index 5 the first user
    // record.
    ASSERT_EQ(recs.size(), 5u + 6u);
    const Bytes units = {24,  0,   0,   0,   22,  0,   14,  'I', 2,   0,   'T', 'R',
                         'I', 'G', 'O', 'F', 'F', 'S', '.', 'U', 'N', 'I', 'T', 'S'};
    int size = 0;
    const std::uint8_t* ext = m.GetExtHeader(&size);
    // Skips the 144 internal bytes and the 24 of TRIGOFFS itself to reach its units record.
    EXPECT_EQ(Bytes(ext + 144 + 24, ext + 144 + 48), units);
    EXPECT_EQ(recs[7].value, Bytes({77, 0, 0, 0}));
    EXPECT_EQ(recs[8].value, Bytes({1, 0, 0xFE, 0xFF, 3, 0}));
    EXPECT_EQ(recs[9].tag, "X.UNITS");
    EXPECT_EQ(recs[10].tag, "ZA");
    EXPECT_EQ(recs[10].length, 248u);

    // Gaps of 8 and of 504 bytes.
    struct Gap {
        std::size_t textLength;
        std::vector<Expected> fillers;
    } gaps[] = {
        {349, {{"ZA", 'B', 24}, {"ZB", 'B', 496}}},  // 144 + 360 = 504
        {365, {{"ZA", 'B', 504}}},  // 144 + 376 = 520
    };
    for (const auto& g : gaps) {
        MidasHeader h;
        configure(h, MidasHeader::SI, false);
        h.SetFileFormat(MidasHeader::FILE_FORMAT_1_1);
        const std::string value(g.textLength, 'v');
        ASSERT_GT(h.AddUserExtendedHeaderKeyword("PAD", 'A', value.c_str(), MidasHeader::UNITS_NONE, 1), 0);
        ASSERT_TRUE(h.Finalize(512, 0, 0));
        const auto r = extHeader(h);
        // Six records come before the fillers: five internal ones and PAD.
        ASSERT_EQ(r.size(), 6u + g.fillers.size());
        expectLayout(std::vector<Record>(r.begin() + 6, r.end()), g.fillers);
        int total = 0;
        h.GetExtHeader(&total);
        EXPECT_EQ(total, 1024);
    }

    // Initialize empties the user block.
    ASSERT_TRUE(m.Initialize(nullptr, nullptr));
    ASSERT_TRUE(m.Finalize(1000, kStartSeconds, 0));
    // Just the five internal keywords and one filler remain.
    EXPECT_EQ(extHeader(m).size(), 5u + 1u);
}

TEST_F(MidasTest, StandardInfoAndEqualiserKeywords)
{
    MidasHeader m;
    configure(m, MidasHeader::CI, false);
    const std::string longText(150, 'x');
    // Replaces the values from configure. The null entry leaves an empty field between two commas,
    // and the text of 150 characters is cut to 99.
    m.SetDeviceVersionInfo("KVX-517", nullptr, longText.c_str());
    ASSERT_TRUE(m.Initialize(nullptr, nullptr));
    const int std = m.AddUserExtendedHeaderKeyword_KvxStdInfo(0.5, 123456789012LL);
    const float freq[2] = {1e6f, 2e6f}, ampl[2] = {0.5f, 0.25f}, phase[2] = {0.1f, -0.1f};
    const int eq = m.AddUserExtendedHeaderKeyword_EqData(2, freq, ampl, phase);
    EXPECT_EQ(eq, 32 + 32 + 32 + 32 + 32 + 32);
    ASSERT_TRUE(m.Finalize(4000, kStartSeconds, 0));
    const auto recs = extHeader(m);
    // Cuts off the internal keywords in front and the one filler at the end. 776 + 440 + 192 =
    // 1408 bytes, so that filler takes 128 up to 1536.
    std::vector<Record> user(recs.begin() + static_cast<long>(kInternalV2.size()), recs.end() - 1);
    expectLayout(user,
                 {{"KVX_ACQHW", 'A', 8 + 8 + 99 + 1 + 9 + 3},  // text of 108
                  {"KVX_ACQSW", 'A', 48},
                  {"KVX_REF_LEVEL", 'D', 32},
                  {"KVX_REF_LEVEL.UNITS", 'I', 32},
                  {"KVX_RF_FREQ", 'D', 32},
                  {"KVX_RF_FREQ.UNITS", 'I', 32},
                  {"KVX_DATA_SCALE", 'D', 32},
                  {"KVX_SAMPLE_RATE", 'D', 32},
                  {"KVX_SAMPLE_RATE.UNITS", 'I', 32},
                  {"KVX_NUMBER_SAMPLES", 'X', 40},
                  {"KVX_EQ_FREQ", 'F', 32},
                  {"KVX_EQ_FREQ.UNITS", 'I', 32},
                  {"KVX_EQ_AMPL", 'F', 32},
                  {"KVX_EQ_AMPL.UNITS", 'I', 32},
                  {"KVX_EQ_PHASE", 'F', 32},
                  {"KVX_EQ_PHASE.UNITS", 'I', 32}});
    int userBytes = 0;
    // The first ten records come from the standard info call, and its return value must be the sum
    // of their lengths; the equaliser records follow.
    for (std::size_t i = 0; i < 10; ++i)
        userBytes += static_cast<int>(user[i].length);
    EXPECT_EQ(std, userBytes);
    EXPECT_EQ(text(user[0]), "KVX-517,," + std::string(99, 'x'));
    EXPECT_EQ(text(user[1]), "3.13.0087.0,fx3 1.8,fpga 2.1");
    EXPECT_EQ(dbl(user[2]), -10.0);
    EXPECT_EQ(i64(user[3]), 36);
    EXPECT_EQ(dbl(user[6]), 0.5);
    EXPECT_EQ(dbl(user[7]), 2e6);
    EXPECT_EQ(i64(user[9]), 123456789012LL);
    EXPECT_EQ(i64(user[13]), 35);
    EXPECT_EQ(i64(user[15]), 34);
    float back[2];
    // The bits are copied back unchanged, so the float can be compared exactly.
    std::memcpy(back, user[14].value.data(), 8);
    EXPECT_EQ(back[1], -0.1f);
}

TEST_F(MidasTest, OverflowAndMalformedKeywordsAreRefused)
{
    std::uint32_t errorsBefore = 0, errorsAfter = 0;
    // The log's error count is read before and after, because earlier tests may have raised it
    // already.
    ASSERT_TRUE(KVX_API::GLOGGER().getLogStats(nullptr, &errorsBefore, nullptr, 0, nullptr));

    MidasHeader m;
    configure(m, MidasHeader::SI, false);
    ASSERT_TRUE(m.Initialize(nullptr, nullptr));
    // 16 records of 1,024 bytes fill the user block exactly.
    const std::string big(1024 - 8 - 3, 'b');
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(m.AddUserExtendedHeaderKeyword("BIG", 'A', big.c_str(), MidasHeader::UNITS_NONE, 1), 1024) << i;
    const double one = 1.0;
    // The block holds 16 * 1024 = 16384 bytes and is now full, so even a small record is refused
    // with 0. The calls that add several records must add none of them.
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword("ONE", 'D', &one, MidasHeader::UNITS_NONE, 1), 0);
    const float f[4] = {};
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword_EqData(1, f, f, f), 0);
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword_KvxStdInfo(1.0, 1), 0);
    EXPECT_EQ(m.AddUserExtendedHeaderKeyword_UNITS("ONE", MidasHeader::UNITS_FREQUENCY), 0);
    ASSERT_TRUE(m.Finalize(1000, kStartSeconds, 0));
    auto recs = extHeader(m);
    EXPECT_EQ(recs.size(), kInternalV2.size() + 16 + 1);
    int size = 0;
    m.GetExtHeader(&size);
    // 776 + 16384 = 17160, and the filler of 248 brings it to 17408, which is 34 blocks.
    EXPECT_EQ(size, 776 + 16384 + 248);

    // A keyword with its units is all or nothing.
    MidasHeader pair;
    configure(pair, MidasHeader::SI, false);
    // Leaves 32 bytes free. LONGTAG and its units need 24 + 24 = 48 and are refused together; the
    // same keyword without units needs 24 and fits, which shows that the refused pair left nothing
    // behind.
    const std::string almost(16384 - 32 - 8 - 3, 'a');
    ASSERT_GT(pair.AddUserExtendedHeaderKeyword("ALM", 'A', almost.c_str(), MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(pair.AddUserExtendedHeaderKeyword("LONGTAG", 'D', &one, MidasHeader::UNITS_FREQUENCY, 1), 0);
    EXPECT_EQ(pair.AddUserExtendedHeaderKeyword("LONGTAG", 'D', &one, MidasHeader::UNITS_NONE, 1), 24);

    // Malformed keywords add nothing.
    MidasHeader bad;
    // The tag length is stored in one byte, so 255 is the longest tag. With ".UNITS" added, 250
    // characters become 256.
    const std::string tag256(256, 't');
    const std::int32_t v = 1;
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword("EMPTY", 'A', "", MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword("NULL", 'D', nullptr, MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword(nullptr, 'D', &one, MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword("TYPE", 'Q', &v, MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword(tag256.c_str(), 'L', &v, MidasHeader::UNITS_NONE, 1), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword(tag256.substr(0, 250).c_str(), 'L', &v, MidasHeader::UNITS_FREQUENCY, 1),
              0);  // "<tag>.UNITS" would pass 255
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword_EqData(0, f, f, f), 0);
    EXPECT_EQ(bad.AddUserExtendedHeaderKeyword_EqData(2, f, nullptr, f), 0);
    ASSERT_TRUE(bad.Finalize(0, 0, 0));
    int badSize = 0;
    bad.GetExtHeader(&badSize);
    EXPECT_EQ(badSize, 1024);  // internal keywords only

    ASSERT_TRUE(KVX_API::GLOGGER().getLogStats(nullptr, &errorsAfter, nullptr, 0, nullptr));
    // One error for each refused call: four on the full block, one for the pair and eight
    // malformed ones.
    EXPECT_EQ(errorsAfter - errorsBefore, 13u);
}

TEST_F(MidasTest, MisuseIsReportedAndCopiesAreIndependent)
{
    MidasHeader m;
    configure(m, MidasHeader::SI, false);
    std::FILE* f = open("one.cdif");
    // Giving one file without the other is refused. Finalize then fails too, and nothing may have
    // been written to the file.
    EXPECT_FALSE(m.Initialize(f, nullptr));
    EXPECT_FALSE(m.Finalize(0, 0, 0));
    std::fclose(f);
    EXPECT_TRUE(contents("one.cdif").empty());

    // The copy owns its keywords and its generated header.
    MidasHeader a;
    configure(a, MidasHeader::SI, false);
    ASSERT_TRUE(a.Initialize(nullptr, nullptr));
    ASSERT_TRUE(a.Finalize(1000, kStartSeconds, 0));
    int sizeA = 0;
    // Keeps a copy of the bytes from before b exists, so a later change to the header of a can be
    // seen.
    const Bytes extA = [&] {
        const std::uint8_t* p = a.GetExtHeader(&sizeA);
        return Bytes(p, p + sizeA);
    }();
    MidasHeader b(a);
    const std::int32_t v = 5;
    // 8 + 4 + 4 = 16 bytes. With it b has 792 bytes of keywords, still filled to 1024, so the
    // sizes of a and b stay equal while their contents differ.
    ASSERT_EQ(b.AddUserExtendedHeaderKeyword("MORE", 'L', &v, MidasHeader::UNITS_NONE, 1), 16);
    ASSERT_TRUE(b.Finalize(2000, kStartSeconds + 1, 0));
    int sizeB = 0;
    b.GetExtHeader(&sizeB);
    EXPECT_EQ(sizeB, sizeA);
    int again = 0;
    const std::uint8_t* p = a.GetExtHeader(&again);
    EXPECT_EQ(Bytes(p, p + again), extA);
    MidasHeader c;
    c = b;
    // c was never finalized itself; its HCB must have come over with the assignment.
    EXPECT_EQ(hcbOf(c), hcbOf(b));
}

}  // namespace
