// The LF path gain table: its lookups in the table and bit forms, its payloads in both
// formats against the hand-written ones, the decode failures, the calibration operations
// and the refusals that keep every access inside the tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "family500/calconst/LFPathGainCalibConstant.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_tables_writer.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::LFPathGainCalibConstant;
using KVX500_API::LFPathHWSettings;

// Three columns, with 3 MHz halfway between the last two, so an interpolated value is their mean.
// Tables built below must keep three values per row to match.
const std::vector<double> kFreqs = {1e6, 2e6, 4e6};

// Each cell is distinct within a table, base + row + a quarter per column, so a swapped row or
// column shows. temps(4, 31) holds 34.25 at row 3, column 1.
Rows<double> temps(std::size_t rows, double base)
{
    Rows<double> t(rows, std::vector<double>(kFreqs.size()));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < kFreqs.size(); ++c)
            t[r][c] = base + r + 0.25 * c;
    return t;
}

// Table form: rows 0, 7, 8 and 31 dB; at 3 MHz (halfway between the last two columns) the
// preamplifier-off rows read -3, -10, -11 and -34 dB, the preamplifier-on rows 20 dB more.
LfPayload tableForm(std::uint32_t version)
{
    // The first index of each table is the preamplifier state, 0 for off and 1 for on.
    LfPayload p;
    p.version = version;
    p.freqs = kFreqs;
    p.atten1[0] = {{-1, -2, -4}, {-8, -9, -11}, {-9, -10, -12}, {-32, -33, -35}};
    p.atten1[1] = {{19, 18, 16}, {12, 11, 9}, {11, 10, 8}, {-12, -13, -15}};
    // Change when in at 3 MHz: -21.5 (off), -1.5 (on).
    p.atten20[0] = {{0, 0, 0}, {-20.5f, -21, -22}};
    // Row 0 is the out state and row 1 the in state, and the change is their difference: (0 - 1) /
    // 2 - 1 = -1.5. The non-zero row 0 exposes a lookup that forgets to subtract it.
    p.atten20[1] = {{1, 1, 1}, {0.5f, 0, -1}};
    p.temp1[0] = temps(4, 30);
    p.temp1[1] = temps(4, 31);
    p.temp20[0] = temps(2, 32);
    p.temp20[1] = temps(2, 33);
    // Only these versions carry the third pair of tables, so a version 1 payload leaves the 10 dB
    // step to its nominal values.
    if (version >= 10) {
        // Change when in at 3 MHz: -10.6 (off), 9.4 (on).
        p.atten10[0] = {{0, 0, 0}, {-10.2f, -10.4f, -10.8f}};
        p.atten10[1] = {{0, 0, 0}, {9.8f, 9.6f, 9.2f}};
        p.temp10[0] = temps(2, 34);
        p.temp10[1] = temps(2, 35);
    }
    return p;
}

// Bit form (version 0): row 0 all bits off (-0.5 dB per column), row b + 1 bit b on
// (-bit dB and -0.6 dB per column), so n dB reads -n - 0.8 dB per column.
LfPayload bitForm()
{
    // Starts from the table form so that the frequencies and the 20 dB tables stay valid, then
    // replaces table 0 with six rows.
    LfPayload p = tableForm(0);
    p.atten1[0].clear();
    p.atten1[0].push_back({0.0f, -0.5f, -1.0f});
    for (float bit : {1.0f, 2.0f, 4.0f, 8.0f, 16.0f})
        p.atten1[0].push_back({-bit, -bit - 0.6f, -bit - 1.2f});
    p.atten1[1] = p.atten1[0];
    p.temp1[0] = temps(6, 30);
    p.temp1[1] = temps(6, 31);
    return p;
}

class LFPathGain500 : public CalConst500 {
protected:
    void SetUp() override
    {
        CalConst500::SetUp();
        converter(false);
    }
    // Sets what the recorder answers from now on. Call it ahead of the load it should affect,
    // since a version 1 payload is refused while a converter is present.
    void converter(bool present) { rf.recorder().answer<bool>("IsMFCPresent", present); }
    std::unique_ptr<LFPathGainCalibConstant> make() { return std::make_unique<LFPathGainCalibConstant>(dm, hw); }
    // Uses EXPECT because the fatal gtest assertions need a void function. A failed load is
    // therefore reported but the object still comes back.
    std::unique_ptr<LFPathGainCalibConstant> loaded(const LfPayload& p)
    {
        auto c = make();
        const Bytes b = p.bytes();
        EXPECT_EQ(c->DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
        return c;
    }
    // Serializing is more than a read here: tests that calibrate by hand call it to bring their
    // new tables into force before using the lookups.
    static Bytes serialized(LFPathGainCalibConstant& c, KVX_API::Status* status = nullptr)
    {
        std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        const KVX_API::Status st = c.SerializePayload(&data, &size);
        if (status != nullptr)
            *status = st;
        // A null buffer gives an empty result, as the size is then taken as 0. The buffer belongs
        // to the caller, so it is copied and then released with delete[].
        Bytes out(data, data + (data != nullptr ? size : 0));
        delete[] data;
        return out;
    }
};

TEST_F(LFPathGain500, LookupsAnswerTheTablesAndTheNominalValues)
{
    auto fresh = make();
    auto table = loaded(tableForm(1));
    // The converter is present just for the version 10 load, and is taken away again before the
    // bit form is loaded.
    converter(true);
    auto mfc = loaded(tableForm(10));
    converter(false);
    auto bits = loaded(bitForm());
    ASSERT_TRUE(bits->IsBitForm());

    struct Case {
        const char* what;
        LFPathGainCalibConstant* c;
        bool preamp;
        float atten;
        double freq;
        double expect;
    };
    // Attenuation counts by magnitude, so -7.5 and 7.5 read alike. 20 dB gives -11 - 23 * (20 - 8)
    // / (31 - 8) = -23. Beyond the frequencies the nearest pair's slope goes on: -1 dB per MHz
    // gives -5 at 5 MHz. In bit form 13.4 rounds to 13 and 13.5 to 14. At 3 MHz the base row is
    // -0.75 and each set bit adds its own dB and 0.15 more, so 13 gives -13 - 0.75 - 0.45 = -14.2.
    const Case cases[] = {
        {"not valid: the nominal loss", fresh.get(), false, -12.5f, 3e6, -12.5},
        {"not valid at 0 dB", fresh.get(), true, 0.0f, 3e6, -0.0},
        {"0 dB halfway between columns", table.get(), false, 0.0f, 3e6, -3.0},
        {"preamplifier on", table.get(), true, 0.0f, 3e6, 17.0},
        {"7.5 dB halfway between the 7 and 8 dB rows", table.get(), false, -7.5f, 3e6, -10.5},
        {"20 dB on the 8 and 31 dB rows", table.get(), false, 20.0f, 3e6, -23.0},
        {"40 dB extrapolated along the 8-31 dB line", table.get(), false, 40.0f, 3e6, -43.0},
        {"below the first frequency", table.get(), false, 0.0f, 0.5e6, -0.5},
        {"above the last frequency", table.get(), false, 0.0f, 5e6, -5.0},
        {"on an inner grid point", table.get(), false, 7.0f, 2e6, -9.0},
        {"bit form 13.4 dB: bits 1, 4, 8", bits.get(), false, 13.4f, 3e6, -14.2},
        {"bit form 13.5 dB: bits 2, 4, 8", bits.get(), false, 13.5f, 3e6, -15.2},
        {"version 10 table form", mfc.get(), false, 7.5f, 3e6, -10.5},
    };
    for (const Case& k : cases)
        EXPECT_NEAR(k.c->RFAttn1_dB(k.preamp, k.atten, k.freq), k.expect, 1e-5) << k.what;
    // A near comparison cannot tell -0.0 from 0.0, so the sign bit is checked by itself.
    EXPECT_TRUE(std::signbit(fresh->RFAttn1_dB(false, 0.0f, 1e6)));

    struct Switch {
        const char* what;
        LFPathGainCalibConstant* c;
        bool twenty;  // the 20 dB attenuator, else the 10 dB step
        bool preamp;
        bool in;
        double expect;
    };
    // A table 2 never sized: tables 0 and 1 calibrated, written, so in force.
    auto partial = make();
    std::vector<float> g(kFreqs.size(), -1.0f);
    std::vector<double> t(kFreqs.size(), 30.0);
    ASSERT_EQ(partial->InitCalibData(0, false, 4, 3, kFreqs.data()), 0);
    ASSERT_EQ(partial->InitCalibData(0, true, 4, 3, kFreqs.data()), 0);
    ASSERT_EQ(partial->InitCalibData(1, false, 2, 3, kFreqs.data()), 0);
    // SetCalibData takes no preamplifier argument; the row goes to the state of the latest
    // InitCalibData, here off.
    ASSERT_EQ(partial->SetCalibData(1, 1, 3, g.data(), t.data()), 0);
    // 152 bytes per column are 12 rows (4 and 2, for two preamplifier states) of a 4-byte gain and
    // an 8-byte temperature, plus one 8-byte frequency. The size shows that no table 2 was
    // written.
    ASSERT_EQ(serialized(*partial).size(), 56u + 152u * 3u);
    ASSERT_TRUE(partial->OkToUse());
    // In the nominal cases the preamplifier state matters: the 10 dB step reads +10 with it on and
    // -10 with it off, the 20 dB one 0 and -20. The table cases subtract the out row from the in
    // row, such as -10.6 - 0.
    const Switch switches[] = {
        {"10 dB out", table.get(), false, true, false, 0.0},
        {"20 dB out, not valid", fresh.get(), true, false, false, 0.0},
        {"10 dB not valid, preamplifier on", fresh.get(), false, true, true, 10.0},
        {"10 dB not valid, preamplifier off", fresh.get(), false, false, true, -10.0},
        {"20 dB not valid, preamplifier on", fresh.get(), true, true, true, 0.0},
        {"20 dB not valid, preamplifier off", fresh.get(), true, false, true, -20.0},
        {"10 dB of a table 2 never sized, on", partial.get(), false, true, true, 10.0},
        {"10 dB of a table 2 never sized, off", partial.get(), false, false, true, -10.0},
        {"20 dB from the table, off", table.get(), true, false, true, -21.5},
        {"20 dB from the table, on", table.get(), true, true, true, -1.5},
        {"10 dB from the table, off", mfc.get(), false, false, true, -10.6},
        {"10 dB from the table, on", mfc.get(), false, true, true, 9.4},
    };
    for (const Switch& k : switches) {
        const double got = k.twenty ? k.c->RFAttn20_dB(k.preamp, k.in, 3e6) : k.c->RFAttn10_dB(k.preamp, k.in, 3e6);
        EXPECT_NEAR(got, k.expect, 1e-5) << k.what;
    }
}

TEST_F(LFPathGain500, PayloadsOfBothFormatsMatchTheHandWrittenOnes)
{
    struct Case {
        std::uint32_t version;
        bool converter;
        std::size_t size;
    };
    const std::size_t n = kFreqs.size();
    // Version 10 adds 20 header bytes and 48 bytes per column: four more rows of a gain and a
    // temperature.
    for (const Case& k : {Case {1, false, 56 + 152 * n}, Case {10, true, 76 + 200 * n}}) {
        converter(k.converter);
        const Bytes expected = tableForm(k.version).bytes();
        auto c = loaded(tableForm(k.version));
        ASSERT_TRUE(c->OkToUse());
        // Starts at a value that is not success, so a status left unwritten fails the check.
        KVX_API::Status st = -1;
        const Bytes got = serialized(*c, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(got.size(), k.size);
        EXPECT_EQ(got, expected) << "version " << k.version;
        if (k.version == 1) {
            // The word holds the position after the 12 gain and temperature rows, 144 bytes per
            // column, which leaves 8 bytes per column for the frequencies.
            EXPECT_EQ(wordAt(got, 52), 56 + 144 * n);
        }
    }
}

TEST_F(LFPathGain500, DecodeFailuresAreRefusedAndCounted)
{
    LfPayload negative = tableForm(1);
    // The top bit makes the version negative when it is read as a signed 32-bit number.
    negative.version = 0x80000000u;
    // One value too high and one too low, in different tables, so both signs of the limit and the
    // count across tables are covered.
    LfPayload high = tableForm(1);
    high.atten1[0][2][1] = 100.5f;
    high.atten20[1][1][0] = -100.5f;
    LfPayload edge = tableForm(1);
    // Exactly 100 dB in magnitude is still accepted; the limit is inclusive.
    edge.atten1[1][3][2] = -100.0f;
    Bytes cut = tableForm(1).bytes();
    // Takes away the last 8 bytes, the size of one double, while the header still describes the
    // full payload.
    cut.resize(cut.size() - 8);
    LfPayload lying = tableForm(1);
    // Claims 60 rows that the payload does not hold, so the count has to be checked against the
    // size before any row is read.
    lying.r1Override = 60;

    struct Case {
        const char* what;
        Bytes payload;
        bool converter;
        std::uint64_t options;
        KVX_API::Status expect;
        bool enabled;
        int valueErrors;
    };
    const Case cases[] = {
        {"negative version", negative.bytes(), false, 0, 3307, false, 0},
        {"version 1 with a converter", tableForm(1).bytes(), true, 0, 3307, false, 0},
        {"version 10 without a converter", tableForm(10).bytes(), false, 0, 0, true, 0},
        {"100.5 dB values", high.bytes(), false, 0, 3309, false, 2},
        {"100.5 dB values allowed", high.bytes(), false, KVX_API::OPT_ALLOW_INVALID_CAL_DATA, 0, true, 2},
        {"-100.0 dB passes", edge.bytes(), false, 0, 0, true, 0},
        {"blocks past the payload", cut, false, 0, 3307, false, 0},
        {"row count past the payload", lying.bytes(), false, 0, 3307, false, 0},
        {"four bytes", Bytes {1, 0, 0, 0}, false, 0, 3307, false, 0},
    };
    for (const Case& k : cases) {
        // Log counts add up over loads, so each case starts from an empty log. The option mask has
        // to be in place before the load that consults it.
        KVX_API::GLOGGER().resetLog();
        KVX_API::GLOGGER().setCurrentOptionMask(k.options);
        converter(k.converter);
        auto c = make();
        EXPECT_EQ(c->DeserializePayload(k.payload.data(), static_cast<std::int32_t>(k.payload.size())), k.expect)
            << k.what;
        EXPECT_EQ(c->OkToUse(), k.enabled) << k.what;
        // Each corrupted table logs under its own name, so the two counts are added. Allowing the
        // values changes the status but not the logging: both cases expect 2.
        EXPECT_EQ(logCount("Unexpected LF _Atten1DbPAOFF data at") + logCount("Unexpected LF _Atten20DbPAON data at"),
                  k.valueErrors)
            << k.what;
        if (k.expect == 3309) {
            // The total of 2 shows that the load goes on past the first bad value and gives up
            // only after checking the rest.
            EXPECT_EQ(logCount("Exiting LF calibration data load, 2 errors"), 1) << k.what;
        }
    }
}

TEST_F(LFPathGain500, DumpFilesGoToTheNightjarFolderAndAMissingOneFailsTheLoad)
{
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_DUMP_CAL_DATA);
    const Bytes b = tableForm(1).bytes();
    auto c = make();
    ASSERT_EQ(c->DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
    std::ifstream dump(kvx::platform::nightjarDir() / "nj__lf_Atten20dBPAOFF.csv");
    std::string line;
    ASSERT_TRUE(std::getline(dump, line));
    // The dump is turned on its side: a line holds one frequency and then that column's value from
    // each row, here 0 and -20.5.
    EXPECT_EQ(line, "1e+06, 0, -20.5, ");
    EXPECT_TRUE(std::filesystem::exists(kvx::platform::nightjarDir() / "nj__lf_Temp20dBPAON.csv"));
    // Version 1 has no 10 dB tables, so no file is written for them.
    EXPECT_FALSE(std::filesystem::exists(kvx::platform::nightjarDir() / "nj__lf_Atten10dBPAOFF.csv"));

    // No folder to write into (a file holds its place).
    std::filesystem::remove_all(kvx::platform::nightjarDir());
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // next load.
    std::ofstream(kvx::platform::engineeringDir() / "_nightjar") << "not a folder";
    auto d = make();
    // The same bytes loaded above, so the refusal comes from the dump alone.
    EXPECT_EQ(d->DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 3307);
    EXPECT_FALSE(d->OkToUse());
}

TEST_F(LFPathGain500, CalibrationLevelsAndSettings)
{
    auto c = make();
    ASSERT_EQ(KVX500_API::CalibConstantBase::SetAlignmentValue(10e6, -10.0f), 0);
    struct Case {
        bool preamp;
        int table, setting;
        KVX_API::Status status;
        float level;
    };
    // The accepted levels are the setting's attenuation less 20 dB, and 20 dB less again with the
    // preamplifier on: 31 - 20 = 11, then 11 - 20 = -9. Table 0 has settings 0 to 3, tables 1 and
    // 2 have 0 and 1.
    const Case cases[] = {
        {false, 0, 3, 0, 11.0f}, {true, 0, 3, 0, -9.0f}, {false, 1, 1, 0, 0.0f},  {false, 2, 1, 0, -10.0f},
        {false, 0, 4, 302, 0.0f}, {false, 3, 0, 302, 0.0f}, {false, 1, 2, 302, 0.0f},
    };
    for (const Case& k : cases) {
        // The preamplifier state is the one the last calibration start set.
        ASSERT_EQ(c->InitCalibData(2, k.preamp, 2, 3, kFreqs.data()), 0);
        float level = 0.0f;
        EXPECT_EQ(c->GetCalibRefLevel(k.table, k.setting, &level), k.status) << k.table << "/" << k.setting;
        EXPECT_FLOAT_EQ(level, k.level) << k.table << "/" << k.setting;
    }
    EXPECT_EQ(c->GetCalibRefLevel(0, 0, nullptr), 302);

    ASSERT_EQ(c->InitCalibData(2, false, 2, 3, kFreqs.data()), 0);
    LFPathHWSettings out {};
    // Invalid indices still return the caller's struct, filled with usable defaults, and leave one
    // log entry.
    EXPECT_EQ(c->GetHWSettings(&out, 5, 7), &out);
    EXPECT_EQ(logCount("LFPathGainCalibConstant::GetHWSettings(5, 7)  - Invalid parameter"), 1);
    EXPECT_EQ(out.span, 40e6);
    EXPECT_EQ(out.samples, 262144u);
    EXPECT_EQ(out.rfAttn, 0.0f);
    EXPECT_EQ(out.atten20dB, 0);
    EXPECT_EQ(out.mfc10dB, 0);
    c->GetHWSettings(&out, 0, 2);
    EXPECT_EQ(out.rfAttn, 8.0f);
    c->GetHWSettings(&out, 1, 1);
    EXPECT_EQ(out.atten20dB, 1);
    c->GetHWSettings(&out, 2, 1);
    EXPECT_EQ(out.mfc10dB, 1);
    // Still the one entry from the invalid call; the three valid calls added none.
    EXPECT_EQ(logCount("Invalid parameter"), 1);
}

TEST_F(LFPathGain500, CalibrationOperationsStayInsideTheTables)
{
    auto c = loaded(tableForm(1));
    const std::vector<double> ten(10, 1e6);
    // Five rows of table 0: refused, tables and flag unchanged.
    EXPECT_EQ(c->InitCalibData(0, false, 5, 10, ten.data()), 302);
    EXPECT_TRUE(c->OkToUse());
    EXPECT_EQ(c->GetFrequencyCount(), 3u);
    EXPECT_NEAR(c->RFAttn1_dB(false, 7.5f, 3e6), -10.5, 1e-5);

    std::vector<float> g(4, -1.0f);
    std::vector<double> t(4, 30.0);
    struct Case {
        const char* what;
        int table, row, count;
        bool temps;
        KVX_API::Status expect;
    };
    // Only the first case is accepted. It overwrites row 3 of the preamplifier-off table, which
    // the read of the preamplifier-on table further down must not show.
    const Case sets[] = {
        {"row 3 of table 0", 0, 3, 3, true, 0},       {"row 4 of table 0", 0, 4, 3, true, 302},
        {"row 2 of table 1", 1, 2, 3, true, 302},     {"more values than columns", 0, 0, 4, true, 302},
        {"no temperatures", 0, 0, 3, false, 302},     {"negative count", 0, 0, -1, true, 302},
        {"table 3", 3, 0, 3, true, 302},              {"negative row", 0, -1, 3, true, 302},
    };
    for (const Case& k : sets)
        EXPECT_EQ(c->SetCalibData(k.table, k.row, k.count, g.data(), k.temps ? t.data() : nullptr), k.expect)
            << k.what;

    int count = 0;
    float* gains = nullptr;
    double *freqs = nullptr, *temps = nullptr;
    EXPECT_EQ(c->GetCalibData(0, 4, &count, &gains, &freqs, &temps), 302);
    EXPECT_EQ(c->GetCalibData(1, 2, &count, &gains, &freqs, &temps), 302);
    EXPECT_EQ(c->GetCalibData(0, 0, &count, &gains, &freqs, nullptr), 302);
    // A refused read leaves the output pointers as they were, so there is nothing to free.
    EXPECT_EQ(gains, nullptr);
    ASSERT_EQ(c->GetCalibDataForPreamp(0, true, 3, &count, &gains, &freqs, &temps), 0);
    // Reading the other preamplifier state must not leave that state selected, since later
    // SetCalibData calls depend on it.
    EXPECT_FALSE(c->GetPreampState());
    ASSERT_EQ(count, 3);
    EXPECT_EQ(gains[2], -15.0f);
    EXPECT_EQ(freqs[1], 2e6);
    EXPECT_EQ(temps[1], 31.0 + 3 + 0.25);
    delete[] gains;
    delete[] freqs;
    delete[] temps;

    // Not in force: one zero entry.
    auto fresh = make();
    // Succeeds although no data is in force, and the one-entry arrays still belong to the caller.
    ASSERT_EQ(fresh->GetCalibData(0, 0, &count, &gains, &freqs, &temps), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(gains[0], 0.0f);
    EXPECT_EQ(freqs[0], 0.0);
    EXPECT_EQ(temps[0], 0.0);
    delete[] gains;
    delete[] freqs;
    delete[] temps;

    // One frequency: nothing to bracket, the nominal values.
    auto one = make();
    std::vector<float> g1(1, -3.0f);
    std::vector<double> t1(1, 30.0);
    for (bool preamp : {false, true}) {
        ASSERT_EQ(one->InitCalibData(0, preamp, 4, 1, kFreqs.data()), 0);
        ASSERT_EQ(one->InitCalibData(1, preamp, 2, 1, kFreqs.data()), 0);
    }
    ASSERT_EQ(one->SetCalibData(0, 0, 1, g1.data(), t1.data()), 0);
    serialized(*one);
    ASSERT_TRUE(one->OkToUse());
    // Interpolation needs two columns, so the result is exactly the nominal -5 and can be compared
    // without a tolerance.
    EXPECT_EQ(one->RFAttn1_dB(false, 5.0f, 1e6), -5.0);
    EXPECT_EQ(one->RFAttn20_dB(false, true, 1e6), -20.0);
}

TEST_F(LFPathGain500, WritesActualRowCountsAndLeavesTheBitFormWithANewCalibration)
{
    // Two rows of table 0: written as two and read back as written.
    auto c = make();
    for (bool preamp : {false, true}) {
        ASSERT_EQ(c->InitCalibData(0, preamp, 2, 3, kFreqs.data()), 0);
        ASSERT_EQ(c->InitCalibData(1, preamp, 1, 3, kFreqs.data()), 0);
    }
    const std::vector<float> row1 = {-7.0f, -8.0f, -9.0f};
    const std::vector<double> t = {30, 31, 32};
    ASSERT_EQ(c->SetCalibData(0, 1, 3, row1.data(), t.data()), 0);
    const Bytes written = serialized(*c);
    EXPECT_EQ(wordAt(written, 12), 2u);
    EXPECT_EQ(wordAt(written, 16), 1u);
    // 56 header bytes, 72 of gains, 144 of temperatures and 24 of frequencies: 296 in all. The row
    // counts are the real ones, 2 and 1, not the 4 and 2 the tables have room for.
    EXPECT_EQ(written.size(), 56u + 4 * 3 * (2 * 2 + 2 * 1) + 8 * 3 * (2 * 2 + 2 * 1) + 8 * 3);
    auto back = make();
    ASSERT_EQ(back->DeserializePayload(written.data(), static_cast<std::int32_t>(written.size())), 0);
    EXPECT_EQ(serialized(*back), written);
    // The row went to the preamplifier state of the last calibration start (on).
    EXPECT_NEAR(back->RFAttn1_dB(true, 7.0f, 2e6), -8.0, 1e-6);
    // Above the rows the table has: the nominal value, nothing read past it.
    EXPECT_EQ(back->RFAttn1_dB(true, 20.0f, 2e6), -20.0);

    // A bit-form load followed by a new calibration of table 0 reads the new rows.
    auto bits = loaded(bitForm());
    ASSERT_EQ(bits->InitCalibData(0, false, 4, 3, kFreqs.data()), 0);
    EXPECT_FALSE(bits->IsBitForm());
    const LfPayload fresh = tableForm(1);
    // All rows go in before the next InitCalibData, which switches the preamplifier state to on
    // and would send later rows there.
    for (int r = 0; r < 4; ++r)
        ASSERT_EQ(bits->SetCalibData(0, r, 3, fresh.atten1[0][r].data(), fresh.temp1[0][r].data()), 0);
    ASSERT_EQ(bits->InitCalibData(0, true, 4, 3, kFreqs.data()), 0);
    serialized(*bits);
    // The 8 and 31 dB rows give -11 - 5.4 = -16.4, while the bit form gave -14.2, so leftover bit
    // rows would be noticed.
    EXPECT_NEAR(bits->RFAttn1_dB(false, 13.4f, 3e6), -11.0 + (-23.0) * (5.4 / 23.0), 1e-5);
}

TEST_F(LFPathGain500, StoreOfTablesNotMatchingTheFrequenciesKeepsTheFlashCopy)
{
    const Bytes good = CalFile::withLines(stationLines(), tableForm(1).bytes()).bytes();
    putFlashFile("nj_lfspGainCC.bin", good);
    auto c = make();
    ASSERT_EQ(c->LoadFromDevice(), 0);
    // Table 1 resized to five frequencies: table 0 no longer matches them.
    const std::vector<double> five = {1e6, 2e6, 3e6, 4e6, 5e6};
    ASSERT_EQ(c->InitCalibData(1, false, 2, 5, five.data()), 0);
    // Taken just before the store, so the check below sees only what the store itself adds.
    const auto adds = dm.recorder().count("AddFlashFile");
    EXPECT_EQ(c->StoreToDevice(), 3306);
    EXPECT_EQ(dm.recorder().count("AddFlashFile"), adds);
    EXPECT_EQ(readBytes(flashFile("nj_lfspGainCC.bin")), good);
    EXPECT_FALSE(c->OkToUse());

    // A store of matching tables replaces it and reads back.
    auto d = make();
    // A new object loads the copy that the refused store left alone, which shows that it is still
    // usable.
    ASSERT_EQ(d->LoadFromDevice(), 0);
    ASSERT_EQ(d->StoreToDevice(), 0);
    const ParsedCalFile stored = parseCalFile(readBytes(flashFile("nj_lfspGainCC.bin")));
    ASSERT_TRUE(stored.checksumMatches());
    EXPECT_EQ(stored.payload, tableForm(1).bytes());
}

}  // namespace
}  // namespace kvx::family500test
