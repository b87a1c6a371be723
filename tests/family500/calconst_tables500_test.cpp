// The reference-oscillator, VCO, LO1 VCO override and LO1 output-power tables of the
// 500/600 family against the recording fakes, with their payloads spelled out by hand.
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "family500/calconst/Lo1OutputPowerCalibConstant.hpp"
#include "family500/calconst/Lo1VcoFreqOverrideCalibConstant.hpp"
#include "family500/calconst/RefOscCalibConstant.hpp"
#include "family500/calconst/VcoCalibConstant.hpp"
#include "tests/family500/calconst500_fixture.hpp"

namespace {

using namespace kvx::family500test;
using namespace KVX500_API;
namespace fs = std::filesystem;

using Tables500 = CalConst500;

// ---------------------------------------------------------------- reference oscillator

TEST_F(Tables500, RefOscLoadWritesTheDacOncePerValueInForce)
{
    // A row pairs a payload with the outcome of loading it; writes is 0 for a refused payload, and
    // code is then 512, the value a new object still reports.
    struct Case {
        const char* name;
        Bytes payload;
        int status;
        int writes;
        std::int32_t code;  // GetDACValue afterwards
    };
    // A valid payload is two words, version 0 and then the code. The accepted codes end at 1023,
    // so 1023 and 1024 test both sides of the limit, and a lone version word is too short.
    const std::vector<Case> cases = {
        {"version 0", Fields {}.u32(0).u32(700).b, 0, 1, 700},
        {"version 1", Fields {}.u32(1).u32(700).b, 3307, 0, 512},
        {"code past the DAC", Fields {}.u32(0).u32(1024).b, 3307, 0, 512},
        {"shorter than 8 bytes", Fields {}.u32(0).b, 3307, 0, 512},
        {"largest code", Fields {}.u32(0).u32(1023).b, 0, 1, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder outlives each row, so without this the write made by the first row would
        // still count in the second, which expects none.
        rf.recorder().clear();
        putFlashFile("nj_refOscCC.bin", CalFile::withLines(stationLines(), c.payload).bytes());
        RefOscCalibConstant k(dm, hw);
        EXPECT_EQ(k.LoadFromDevice(), c.status);
        EXPECT_EQ(dacWrites(), c.writes);
        // A refused load makes no SetDAC call, so there are no arguments to compare.
        if (c.writes == 1) {
            EXPECT_EQ(rf.recorder().lastArgs("RefOscDAC.SetDAC"),
                      (std::vector<std::string> {std::to_string(c.code), "0"}));
        }
        // No row expects -1, so a getter that returned 0 without filling its argument would fail
        // here.
        std::int32_t code = -1;
        EXPECT_EQ(k.GetDACValue(&code), 0);
        EXPECT_EQ(code, c.code);
        std::uint32_t same = 0;
        EXPECT_EQ(k.GetCalibData(&same), 0);
        EXPECT_EQ(same, static_cast<std::uint32_t>(c.code));
    }
}

TEST_F(Tables500, RefOscSetAndStoreLeaveTheCodeInFlash)
{
    RefOscCalibConstant k(dm, hw);
    // The refusals run before any accepted value, so the checks below show that a bad code neither
    // reaches the DAC nor enables the object. Both setters check the range, one taking values
    // below 0 and above 1023.
    EXPECT_EQ(k.SetDACValue(1024), errorParameter);
    EXPECT_EQ(k.SetDACValue(-1), errorParameter);
    EXPECT_EQ(k.SetCalibData(5000), errorParameter);
    EXPECT_EQ(dacWrites(), 0);
    EXPECT_FALSE(k.IsEnabled());

    // An accepted code goes to the DAC at once, before anything is stored.
    ASSERT_EQ(k.SetDACValue(333), 0);
    EXPECT_EQ(dacWrites(), 1);
    EXPECT_TRUE(k.IsValid());
    ASSERT_EQ(k.StoreToDevice(), 0);
    EXPECT_EQ(flashPayload("nj_refOscCC.bin"), (Fields {}.u32(0).u32(333).b));
    const ParsedCalFile p = parseCalFile(readBytes(flashFile("nj_refOscCC.bin")));
    // The temperature goes into the text header of the file and not into the payload, which is
    // just the two words checked above.
    EXPECT_NE(p.header.find("Start Temp: 41.25\nStop Temp: 41.25\n"), std::string::npos) << p.header;

    // The recorder is not cleared in this test, so the second write brings the running count to 2.
    ASSERT_EQ(k.SetCalibData(12), 0);
    EXPECT_EQ(dacWrites(), 2);
}

// ---------------------------------------------------------------- VCO tables

Bytes vcoPayload(const std::vector<double>& f, const std::vector<float>& v, std::uint32_t version = 0)
{
    const auto n = static_cast<std::uint32_t>(f.size());
    Fields p;
    // The header is five words: version, values per frequency, frequency count and the byte
    // offsets of the two blocks. With 4 frequencies they start at 20 and at 20 + 32 = 52, and the
    // payload ends at 52 + 48 = 100.
    p.u32(version).u32(3).u32(n).u32(20).u32(20 + 8 * n);
    for (double x : f)
        p.f64(x);
    // The values go out in the order given, so the caller must pass three for each frequency,
    // already in payload order.
    for (float x : v)
        p.f32(x);
    return p.b;
}

TEST_F(Tables500, VcoTableRoundTripAndRefusedSettings)
{
    Lo1VcoCalibConstant k(dm, hw);
    // A new table is not empty: it holds one entry at 0 Hz and is disabled.
    EXPECT_EQ(k.GetCount(), 1);
    EXPECT_EQ(k.GetValuesPerEntry(), 3);
    int n = 0;
    // GetTable fills count times values-per-entry floats, so the buffer needs three even for the
    // default table.
    float one[3] = {9, 9, 9};
    double f1 = 9;
    ASSERT_EQ(k.GetTable(&n, one, &f1), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(f1, 0.0);
    EXPECT_FALSE(k.IsEnabled());

    const std::vector<double> f = {7.0e9, 8.0e9, 9.0e9, 1.0e10};
    // All twelve values differ, so a copy that swapped rows and columns or shifted a block would
    // not compare equal.
    const std::vector<float> v = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400};
    // Enabled by hand first, so that the check after SetFrequencies shows that new frequencies
    // switch the table off again.
    k.SetEnabled(true);
    ASSERT_EQ(k.SetFrequencies(4, f.data()), 0);
    EXPECT_EQ(k.GetCount(), 4);
    EXPECT_FALSE(k.IsEnabled());
    ASSERT_EQ(k.SetValues(4, v.data()), 0);
    // Fifteen values are enough for the refused count of 5, so a wrong acceptance would show as -1
    // in the table read back and not as a read past the buffer.
    const std::vector<float> other(15, -1.0f);
    // SetValues takes only the count that SetFrequencies fixed, here 4; the frequencies must
    // therefore be set first.
    EXPECT_EQ(k.SetValues(0, other.data()), errorParameter);
    EXPECT_EQ(k.SetValues(5, other.data()), errorParameter);
    EXPECT_EQ(k.SetValues(4, nullptr), errorParameter);
    std::vector<float> got(12);
    std::vector<double> gotF(4);
    ASSERT_EQ(k.GetTable(&n, got.data(), gotF.data()), 0);
    EXPECT_EQ(got, v) << "the settings are kept";
    EXPECT_EQ(gotF, f);

    // Storing is also what enables a table built through the setters.
    ASSERT_EQ(k.StoreToDevice(), 0);
    EXPECT_TRUE(k.IsEnabled());
    const Bytes stored = flashPayload("nj_lo1VcoCC.bin");
    EXPECT_EQ(stored, vcoPayload(f, v));
    // Each frequency takes 8 bytes for itself and 3 x 4 for its values, so 20 + 20 x 4 = 100
    // bytes.
    EXPECT_EQ(stored.size(), 20u + 20u * 4);

    Lo1VcoCalibConstant back(dm, hw);
    ASSERT_EQ(back.LoadFromDevice(), 0);
    EXPECT_TRUE(back.IsEnabled());
    ASSERT_EQ(back.GetCount(), 4);
    ASSERT_EQ(back.GetTable(&n, got.data(), gotF.data()), 0);
    EXPECT_EQ(got, v);
    EXPECT_EQ(gotF, f);

    TgVcoCalibConstant tg(dm, hw);
    EXPECT_STREQ(tg.GetFileName(), "nj_tgVcoCC.bin");
    // The contents are good and the version word alone is wrong, so the refusal can come from
    // nothing else. The table then holds its single default entry.
    putFlashFile("nj_tgVcoCC.bin", CalFile::withLines(stationLines(), vcoPayload(f, v, 1)).bytes());
    EXPECT_EQ(tg.LoadFromDevice(), 3307);
    EXPECT_FALSE(tg.IsEnabled());
    EXPECT_EQ(tg.GetCount(), 1);
}

// ---------------------------------------------------------------- LO1 VCO overrides

std::vector<VcoFreqOverrideEntry> entriesOf(std::initializer_list<std::vector<double>> rows)
{
    std::vector<VcoFreqOverrideEntry> out;
    // Each row must hold seven numbers in the order of the CSV columns, since they are read by
    // index without a length check.
    for (const auto& r : rows) {
        VcoFreqOverrideEntry e;
        e.lo1Freq = r[0];
        e.refFreq = r[1];
        e.range = r[2];
        e.freqOffset = static_cast<std::int32_t>(r[3]);
        e.unused1 = static_cast<std::int32_t>(r[4]);
        e.unused2 = static_cast<std::int32_t>(r[5]);
        e.unused3 = static_cast<std::int32_t>(r[6]);
        out.push_back(e);
    }
    return out;
}

bool sameEntries(const std::vector<VcoFreqOverrideEntry>& a, const std::vector<VcoFreqOverrideEntry>& b)
{
    // The sizes must match before the loop, which indexes both lists by the length of the first.
    if (a.size() != b.size())
        return false;
    // Doubles are compared exactly, which holds because both sides come from the same decimal
    // values, with no arithmetic between.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].lo1Freq != b[i].lo1Freq || a[i].refFreq != b[i].refFreq || a[i].range != b[i].range ||
            a[i].freqOffset != b[i].freqOffset || a[i].unused1 != b[i].unused1 || a[i].unused2 != b[i].unused2 ||
            a[i].unused3 != b[i].unused3)
            return false;
    return true;
}

TEST_F(Tables500, OverrideCsvRoundTripKeepsOrderDuplicatesAndRemark)
{
    const fs::path in = root_.path() / "in.csv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the import reads it.
    std::ofstream(in) << "#remark: unit 17, bench 2\n"
                      << "# a comment\n"
                      << "4100.250, 100.0, 25.0, 300, 1, 2, 3\n"
                      << "3900.125, 96.5, 12.5, -40, 0, 0, 0\n"
                      << "4100.250, 100.0, 25.0, 300, 1, 2, 3\n";
    Lo1VcoFreqOverrideCalibConstant k(dm, hw);
    ASSERT_EQ(k.ImportCSV(in.string()), 0);
    EXPECT_EQ(dm.recorder().count("AddFlashFile"), 1u) << "an import stores the table at once";
    // The first and third rows are equal and the second has a lower frequency, so sorting or
    // removing duplicates would break the comparison.
    const auto expected = entriesOf({{4100.25, 100.0, 25.0, 300, 1, 2, 3},
                                     {3900.125, 96.5, 12.5, -40, 0, 0, 0},
                                     {4100.25, 100.0, 25.0, 300, 1, 2, 3}});
    EXPECT_TRUE(sameEntries(k.Entries(), expected));
    EXPECT_EQ(k.Remark(), "unit 17, bench 2");

    // Written and read back whatever the process's locale says about decimal points.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the string setlocale returns may be overwritten by the next call.
    const std::string saved = previous != nullptr ? previous : "C";
    // This locale writes a decimal comma, which would clash with the comma between fields:
    // 4100,250 would read back as two fields.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const fs::path out = root_.path() / "out.csv";
    ASSERT_EQ(k.ExportCSV(out.string()), 0);
    Lo1VcoFreqOverrideCalibConstant back(dm, hw);
    ASSERT_EQ(back.ImportCSV(out.string()), 0);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_TRUE(sameEntries(back.Entries(), expected));
    EXPECT_EQ(back.Remark(), "unit 17, bench 2");
    std::ifstream text(out);
    std::string first, second, third;
    std::getline(text, first);
    std::getline(text, second);
    std::getline(text, third);
    EXPECT_EQ(first, "#remark: unit 17, bench 2");
    EXPECT_EQ(second, "# LO1 core(MHz)  RefFreq(MHz),  Range(MHz),  Freq Ofs (Hz),   unused1,   unused2,   unused3");
    // Frequencies are written with three decimals and padded on the left, so the import must
    // accept leading blanks.
    EXPECT_EQ(third, "   4100.250,      100.000,      25.000,             300,         1,         2,         3");

    // The flash copy loads with the same list.
    Lo1VcoFreqOverrideCalibConstant loaded(dm, hw);
    ASSERT_EQ(loaded.LoadFromDevice(), 0);
    EXPECT_TRUE(sameEntries(loaded.Entries(), expected));
    EXPECT_EQ(loaded.GetCount(), 3);
    double lo1 = 0, ref = 0, range = 0;
    int ofs = 0;
    // Entries are numbered from 0 in file order, so index 1 is the second line and index 3 is
    // already past the end.
    ASSERT_EQ(loaded.GetEntry(1, &lo1, &ref, &range, &ofs), 0);
    EXPECT_EQ(lo1, 3900.125);
    EXPECT_EQ(ofs, -40);
    EXPECT_EQ(loaded.GetEntry(3, &lo1, &ref, &range, &ofs), errorParameter);
}

TEST_F(Tables500, OverrideCsvParsing)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<VcoFreqOverrideEntry> entries;
        std::string remark;
    };
    // Longer than the 256 bytes the payload keeps for a remark, so memory and flash differ for
    // this row.
    const std::string longRemark(300, 'r');
    // A field yields the number it starts with and 0 if there is none: 2.5x gives 2.5, 12abc gives
    // 12, abc gives 0. Missing fields are 0 too. Lines starting with # add no entry, while an
    // empty line does. The long remark must stay the last row, because the flash check after the
    // loop reads what that import stored.
    const std::vector<Case> cases = {
        {"four fields with leading blanks", "  4000.5,   100.0, 25.0,   -1200\n",
         entriesOf({{4000.5, 100.0, 25.0, -1200, 0, 0, 0}}), ""},
        {"an empty line is a zero entry", "4000.5, 100, 25, 1\n\n4100, 100, 25, 2\n",
         entriesOf({{4000.5, 100, 25, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {4100, 100, 25, 2, 0, 0, 0}}), ""},
        {"the second remark wins", "#remark: first\n#remark: second\n# note\n", {}, "second"},
        {"fields past the seventh are ignored", "1,2,3,4,5,6,7,8,9\n", entriesOf({{1, 2, 3, 4, 5, 6, 7}}), ""},
        {"text where numbers belong", "abc, 2.5x, , 12abc\r\n", entriesOf({{0, 2.5, 0, 12, 0, 0, 0}}), ""},
        {"no final line feed", "1, 2, 3, 4", entriesOf({{1, 2, 3, 4, 0, 0, 0}}), ""},
        {"a long remark is kept in memory", "#remark: " + longRemark + "\n", {}, longRemark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = root_.path() / "case.csv";
        // Binary mode keeps the line endings exactly as the row spells them, and the truncation
        // removes the previous row's text.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.text;
        Lo1VcoFreqOverrideCalibConstant k(dm, hw);
        ASSERT_EQ(k.ImportCSV(p.string()), 0);
        // A file with only comments or a remark still gives an enabled table, with no entries.
        EXPECT_TRUE(k.IsEnabled());
        EXPECT_TRUE(sameEntries(k.Entries(), c.entries));
        EXPECT_EQ(k.Remark(), c.remark);
    }

    // A 300-character remark reaches the payload as its first 256 characters, no terminator.
    const Bytes payload = flashPayload("nj_lo1VcoFreqOverride.bin");
    // 16 header bytes and the 256-byte remark field; with no entries nothing follows.
    ASSERT_EQ(payload.size(), 272u);
    EXPECT_EQ(wordAt(payload, 4), 0u);
    EXPECT_EQ(std::string(payload.begin() + 16, payload.begin() + 272), std::string(256, 'r'));
    Lo1VcoFreqOverrideCalibConstant loaded(dm, hw);
    ASSERT_EQ(loaded.LoadFromDevice(), 0);
    EXPECT_EQ(loaded.Remark(), std::string(256, 'r'));

    // A file that cannot be read, or holds more entries than a payload can, leaves the
    // table cleared.
    EXPECT_EQ(loaded.ImportCSV((root_.path() / "missing.csv").string()), errorFileOpen);
    EXPECT_FALSE(loaded.IsEnabled());
    EXPECT_EQ(loaded.Remark(), "");
    const fs::path many = root_.path() / "many.csv";
    // Each line feed after the remark is an empty line and so one zero entry, which makes exactly
    // one entry more than the limit.
    std::ofstream(many) << "#remark: x\n" << std::string(Lo1VcoFreqOverrideCalibConstant::kMaxEntries + 1, '\n');
    EXPECT_EQ(loaded.ImportCSV(many.string()), errorCalConfigFileSize);
    EXPECT_FALSE(loaded.IsEnabled());
    EXPECT_TRUE(loaded.Entries().empty());
    double x = 0;
    int ofs = 0;
    EXPECT_EQ(loaded.GetEntry(0, &x, &x, &x, &ofs), errorParameter) << "disabled";
}

TEST_F(Tables500, OverridePayloadChecks)
{
    Fields good;
    // The header gives version, entry count, remark offset 16 and entry offset 16 + 256 = 272. One
    // entry is three doubles and four integers, 40 bytes, so the payload ends at 312.
    good.u32(0).u32(1).u32(16).u32(272).text("bench", 256).f64(4000.5).f64(100).f64(25).i32(-7).i32(1).i32(2).i32(3);
    struct Case {
        const char* name;
        Bytes payload;
        int status;
    };
    // Each refused row changes one header word in a copy of the good payload. Two entries would
    // end at 272 + 80 = 352 and an entry at 300 would end at 340, both past 312.
    const std::vector<Case> cases = {
        {"one entry", good.b, 0},
        {"version 1", Fields {good}.at(0, 1).b, 3307},
        {"entries past the payload", Fields {good}.at(4, 2).b, 3307},
        {"entry offset past the payload", Fields {good}.at(12, 300).b, 3307},
        {"remark offset past the payload", Fields {good}.at(8, 400).b, 3307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putFlashFile("nj_lo1VcoFreqOverride.bin", CalFile::withLines(stationLines(), c.payload).bytes());
        Lo1VcoFreqOverrideCalibConstant k(dm, hw);
        EXPECT_EQ(k.LoadFromDevice(), c.status);
        EXPECT_EQ(k.GetCount(), c.status == 0 ? 1 : 0);
        if (c.status == 0) {
            // The remark fills a 256-byte field but comes back as its five characters, without the
            // padding.
            EXPECT_EQ(k.Remark(), "bench");
            EXPECT_TRUE(sameEntries(k.Entries(), entriesOf({{4000.5, 100, 25, -7, 1, 2, 3}})));
        }
    }
}

// ---------------------------------------------------------------- LO1 output power

Bytes powerPayload(const std::vector<double>& f, const std::vector<int>& level, const std::vector<int>* current)
{
    const auto n = static_cast<std::uint32_t>(f.size());
    Fields p;
    // A null current column selects version 0, yet the fifth word is still written and then equals
    // the payload length. For two entries the blocks start at 20, 36 and 44, and the payload has
    // 44 bytes without currents or 52 with them.
    p.u32(current != nullptr ? 1 : 0).u32(n).u32(20).u32(20 + 8 * n).u32(20 + 12 * n);
    for (double x : f)
        p.f64(x);
    for (int x : level)
        p.i32(x);
    if (current != nullptr)
        for (int x : *current)
            p.i32(x);
    return p.b;
}

TEST_F(Tables500, OutputPowerLookup)
{
    Lo1OutputPowerCalibConstant k(dm, hw);
    // 99 is in no table here, so it shows that a refused lookup leaves the outputs alone.
    int level = 99, current = 99;
    EXPECT_EQ(k.GetOutputLevel(1e9, &level, &current), errorCalConfigInvalid);
    EXPECT_EQ(level, 99);
    const double f[3] = {1e9, 3e9, 5e9};
    const int p[3] = {1, 2, 3}, c[3] = {10, 20, 30};
    ASSERT_EQ(k.SetCalibData(3, f, p, c), 0);
    struct Case {
        double freq;
        int level, current;
    };
    // The lookup takes the last entry at or below the frequency, without interpolation: 4.99e9
    // still answers with the 3e9 entry. Below the first entry the first one answers, and above the
    // last the last one.
    for (const Case& e : std::vector<Case> {{0.5e9, 1, 10}, {3.0e9, 2, 20}, {4.99e9, 2, 20}, {9.0e9, 3, 30}}) {
        SCOPED_TRACE(e.freq);
        ASSERT_EQ(k.GetOutputLevel(e.freq, &level, &current), 0);
        EXPECT_EQ(level, e.level);
        EXPECT_EQ(current, e.current);
    }
    // One entry covers every frequency. With no current column the lookup reports 0, and the
    // currents of the table set before are gone.
    ASSERT_EQ(k.SetCalibData(1, f + 1, p + 1, nullptr), 0);
    for (double at : {0.0, 3e9, 20e9}) {
        ASSERT_EQ(k.GetOutputLevel(at, &level, &current), 0);
        EXPECT_EQ(level, 2);
        EXPECT_EQ(current, 0);
    }

    // A forced level answers while the table is disabled; the entries do not.
    ASSERT_EQ(k.SetManufacturingOutputLevel(6e9, 5, 7), 0);
    EXPECT_FALSE(k.IsEnabled());
    // The level was forced with 6e9 but is asked for at 1e6, so it answers whatever the frequency.
    ASSERT_EQ(k.GetOutputLevel(1e6, &level, &current), 0);
    EXPECT_EQ(level, 5);
    EXPECT_EQ(current, 7);
    int n = 0;
    double* ef = nullptr;
    int *el = nullptr, *ec = nullptr;
    EXPECT_EQ(k.GetEntries(&n, &ef, &el, &ec), errorParameter);

    // A refused table stays disabled.
    ASSERT_EQ(k.SetCalibData(3, f, p, c), 0);
    // The object has just accepted a table, so this shows a count of 0 being refused while entries
    // are held.
    EXPECT_EQ(k.SetCalibData(0, f, p, c), errorParameter);
    EXPECT_FALSE(k.IsEnabled());
}

TEST_F(Tables500, ReplaceLowBandEntriesGolden)
{
    Lo1OutputPowerCalibConstant k(dm, hw);
    EXPECT_EQ(k.ReplaceLowBandEntries(), errorCalConfigInvalid);
    const double f[3] = {4.0e9, 4.8e9, 6.0e9};
    const int p[3] = {1, 2, 3}, c[3] = {7, 8, 9};
    ASSERT_EQ(k.SetCalibData(3, f, p, c), 0);
    ASSERT_EQ(k.ReplaceLowBandEntries(), 0);
    EXPECT_FALSE(k.HasOutISel());
    int n = 0;
    double* ef = nullptr;
    int *el = nullptr, *ec = nullptr;
    ASSERT_EQ(k.GetEntries(&n, &ef, &el, &ec), 0);
    // The entry at 4.0e9 is gone, and entries at 4.62e9 and 4.701e9 now stand before those at
    // 4.8e9 and 6.0e9, which keep their levels.
    EXPECT_EQ(std::vector<double>(ef, ef + n), (std::vector<double> {4.62e9, 4.701e9, 4.8e9, 6.0e9}));
    EXPECT_EQ(std::vector<int>(el, el + n), (std::vector<int> {-4, 1, 2, 3}));
    // The replacement drops the current column, so a table set with currents comes back without
    // one.
    EXPECT_EQ(ec, nullptr);
    // GetEntries hands over arrays that the caller must free with delete[]; the current pointer is
    // null and needs nothing.
    delete[] ef;
    delete[] el;
    // The replacement stores the new table itself, with no StoreToDevice call here, and in version
    // 0 because the currents are gone.
    EXPECT_EQ(flashPayload("nj_lo1OutputPowerCC.njt"),
              powerPayload({4.62e9, 4.701e9, 4.8e9, 6.0e9}, {-4, 1, 2, 3}, nullptr));
}

TEST_F(Tables500, OutputPowerVersionsAndChecks)
{
    const Bytes v0 = powerPayload({1e9, 8e9}, {4, 6}, nullptr);
    const std::vector<int> current = {1, 2};
    struct Case {
        const char* name;
        Bytes payload;
        int status;
    };
    // The version 0 payload has 44 bytes. A count of 3 would end the levels at 36 + 12 = 48, and
    // marking it version 1 asks for currents at 44, where it ends. The last row's count is -1 when
    // read as signed.
    const std::vector<Case> cases = {
        {"version 0", v0, 0},
        {"version 1", powerPayload({1e9, 8e9}, {4, 6}, &current), 0},
        {"version 2", Fields {v0}.at(0, 2).b, 3307},
        {"count past the payload", Fields {v0}.at(4, 3).b, 3307},
        {"current column missing", Fields {v0}.at(0, 1).b, 3307},
        {"negative count", Fields {v0}.at(4, 0xFFFFFFFF).b, 3307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putFlashFile("nj_lo1MFCOutputPowerCC.njt", CalFile::withLines(stationLines(), c.payload).bytes());
        Lo1MFCOutputPowerCalibConstant k(dm, hw);
        EXPECT_EQ(k.LoadFromDevice(), c.status);
        EXPECT_EQ(k.IsEnabled(), c.status == 0);
        if (c.status != 0)
            continue;
        int level = 0, cur = 99;
        // 9e9 lies above the last entry at 8e9, so that entry answers; a version 0 table has no
        // currents and must set cur to 0 over the 99.
        ASSERT_EQ(k.GetOutputLevel(9e9, &level, &cur), 0);
        EXPECT_EQ(level, 6);
        EXPECT_EQ(cur, c.payload == v0 ? 0 : 2);
        // Written back in the version it was read in.
        ASSERT_EQ(k.StoreToDevice(), 0);
        EXPECT_EQ(flashPayload("nj_lo1MFCOutputPowerCC.njt"), c.payload);
    }
}

}  // namespace
