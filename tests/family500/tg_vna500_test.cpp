// The tracking-generator flatness and VNA one-port tables: the flatness lookup's golden
// values and its searches, both tables' calibration operations and their refusals, and
// their payloads against the hand-written ones.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "family500/calconst/TGFlatnessCalibConstant.hpp"
#include "family500/calconst/VNAOnePortCalibConstant.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_tables_writer.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::TGFlatnessCalibConstant;
using KVX500_API::VNAOnePortCalibConstant;

// SerializePayload hands out a buffer the caller must release with delete[], so the bytes are
// copied into a vector before the release. A refusal that leaves the buffer null gives an empty
// vector whatever the size says, and the status goes back only when a caller asks for it.
template <typename C> Bytes serialized(C& c, KVX_API::Status* status = nullptr)
{
    std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    const KVX_API::Status st = c.SerializePayload(&data, &size);
    if (status != nullptr)
        *status = st;
    Bytes out(data, data + (data != nullptr ? size : 0));
    delete[] data;
    return out;
}

// The status comes back unasserted, because many tests expect a refusal here; a test that needs
// the table loaded has to assert 0 itself.
template <typename C> KVX_API::Status load(C& c, const Bytes& b)
{
    return c.DeserializePayload(b.data(), static_cast<std::int32_t>(b.size()));
}

// Three points, 1 to 3 GHz; at 1.25 GHz the columns interpolate to DAC 1 1025, DAC 2 1525,
// ATTEN 7 717.5, ATTEN 8 615 and ATTEN 30 102.5.
TgPayload tgTable()
{
    // At 1.25 GHz, a quarter of the way from the first point to the second, DAC 1 is 1000 + 0.25 x
    // 100 = 1025. The version and the reference power keep the payload writer's defaults.
    TgPayload p;
    p.freqs = {1e9, 2e9, 3e9};
    p.pwr = {1, 2, 3};
    p.dac1 = {1000, 1100, 1200};
    p.dac2 = {1500, 1600, 1700};
    p.atten7 = {700, 770, 840};
    p.atten8 = {600, 660, 720};
    p.atten30 = {100, 110, 120};
    return p;
}

// Four points, 1 to 4 GHz, with the ATTEN 8 column given.
TgPayload tgFour(std::vector<std::int32_t> atten8)
{
    // A zero in the ATTEN 8 column marks an entry the lookup cannot use. The fourth point leaves a
    // whole pair on either side of a 2.5 GHz request, so the search can be driven both ways.
    TgPayload p;
    p.freqs = {1e9, 2e9, 3e9, 4e9};
    p.pwr = {1, 2, 3, 4};
    p.dac1 = {1000, 1100, 1200, 1300};
    p.dac2 = {1500, 1600, 1700, 1800};
    p.atten7 = {700, 770, 840, 910};
    p.atten8 = std::move(atten8);
    p.atten30 = {100, 110, 120, 130};
    return p;
}

using TGFlatness500 = CalConst500;

TEST_F(TGFlatness500, GainAnswersTheGoldenSettings)
{
    TGFlatnessCalibConstant c(dm, hw);
    ASSERT_EQ(load(c, tgTable().bytes()), 0);
    ASSERT_TRUE(c.IsValid());
    // The tables are named after the way the search has to go. At 2.5 GHz, down falls back to the
    // 1 and 2 GHz pair and extends its line: 660 + 0.5 x 60 = 690. downUp finds a zero there too
    // and takes 3 and 4 GHz: 720 - 0.5 x 60 = 690.
    TGFlatnessCalibConstant down(dm, hw), downUp(dm, hw), up(dm, hw), none(dm, hw), fresh(dm, hw);
    ASSERT_EQ(load(down, tgFour({600, 660, 0, 780}).bytes()), 0);
    ASSERT_EQ(load(downUp, tgFour({600, 0, 720, 780}).bytes()), 0);
    ASSERT_EQ(load(up, tgFour({0, 660, 720, 780}).bytes()), 0);
    ASSERT_EQ(load(none, tgFour({0, 0, 0, 0}).bytes()), 0);

    // Here reg6 is the power setting of the chosen frequency point, att the attenuation as a
    // negative number of whole dB, and dac the interpolated setting with its fraction cut off.
    struct Case {
        const char* what;
        TGFlatnessCalibConstant* c;
        double freq, power;
        int reg6, att, dac;
    };
    // At -5 dBm the DAC is 1025 - 5/7 x (1025 - 717.5) = 805.4, cut to 805. In the lower range 10
    // dB come off the attenuation and DAC 2 - DAC 1 = 500 is added: -35 dBm becomes -25, and 615 -
    // 17/22 x 512.5 + 500 = 718.98 gives 718.
    const Case cases[] = {
        {"-3.0 dBm: nearer power setting, no slope", &c, 1.25e9, -3.0, 1, -3, 893},
        {"-2.0 dBm: top setting, DAC slope", &c, 1.25e9, -2.0, 5, -2, 887},
        {"-5.0 dBm: 5/7 of the way to ATTEN 7", &c, 1.25e9, -5.0, 1, -5, 805},
        {"-7.9 dBm: truncated to -7, ATTEN 7", &c, 1.25e9, -7.9, 1, -7, 717},
        {"-8.5 dBm: ATTEN 8", &c, 1.25e9, -8.5, 1, -8, 615},
        {"-35.0 dBm: lower range", &c, 1.25e9, -35.0, 1, -25, 718},
        {"-22.0 dBm belongs to the lower range", &c, 1.25e9, -22.0, 1, -12, 1021},
        {"above refPower: attenuation 0", &c, 1.25e9, 1.0, 5, 0, 825},
        {"the nearer point is the upper one", &c, 1.75e9, -5.0, 2, -5, 844},
        {"equal distances take the upper point", &c, 1.5e9, -8.5, 2, -8, 630},
        {"a zero entry: the pair below", &down, 2.5e9, -8.5, 2, -8, 690},
        {"a zero entry at the first point: the pair above", &up, 1.5e9, -8.5, 2, -8, 630},
        {"no usable pair below: the pair above", &downUp, 2.5e9, -8.5, 3, -8, 690},
        {"no usable pair: the entry values", &none, 2.5e9, -8.5, -4, 0, 2000},
        {"not in force: the entry values", &fresh, 1.25e9, -5.0, -4, 0, 2000},
    };
    for (const Case& k : cases) {
        // The 99s match no expected result, so an output the lookup failed to write would show.
        // Even without a usable pair the call answers 0 and has to write -4, 0 and 2000.
        int reg6 = 99, att = 99, dac = 99;
        EXPECT_EQ(k.c->Gain_dB(k.freq, k.power, &reg6, &att, &dac), 0) << k.what;
        EXPECT_EQ(reg6, k.reg6) << k.what;
        EXPECT_EQ(att, k.att) << k.what;
        EXPECT_EQ(dac, k.dac) << k.what;
    }
    // The count covers all fifteen lookups together, so the ordinary ones must not write this
    // line.
    EXPECT_EQ(logCount("TGFlatnessCalibConstant::Gain_dB(freq="), 1);
}

// The point count set first is the one the later columns are checked against, so the frequencies
// have to go in before any column.
TEST_F(TGFlatness500, TableOperationsAndPayload)
{
    const TgPayload t = tgTable();
    TGFlatnessCalibConstant c(dm, hw);
    ASSERT_EQ(c.SetFrequencies(3, t.freqs.data()), 0);
    EXPECT_FALSE(c.IsValid());
    // N + 1 values, or a missing column: refused, nothing changed.
    const std::vector<std::int32_t> four = {1, 2, 3, 4};
    // The frequency array holds three values while the count says four, so the count has to be
    // refused before the array is read.
    EXPECT_EQ(c.SetCalibData(4, t.freqs.data(), four.data(), four.data(), four.data(), -1.0f), 302);
    EXPECT_EQ(c.SetCalibData(3, t.freqs.data(), t.pwr.data(), nullptr, t.dac2.data(), -1.0f), 302);
    // Both refused calls carried -1.0 as reference power. Reading 0.0 here shows that they were
    // turned down before anything was stored.
    EXPECT_EQ(c.GetRefPower(), 0.0f);
    ASSERT_EQ(c.SetCalibData(3, t.freqs.data(), t.pwr.data(), t.dac1.data(), t.dac2.data(), t.refPower), 0);
    ASSERT_EQ(c.SetAttenDacTable(0, 3, t.atten7.data()), 0);
    ASSERT_EQ(c.SetAttenDacTable(1, 3, t.atten8.data()), 0);
    ASSERT_EQ(c.SetAttenDacTable(2, 3, t.atten30.data()), 0);
    EXPECT_EQ(c.SetAttenDacTable(1, 4, four.data()), 302);
    // Column 3 is none of the three: nothing changes.
    EXPECT_EQ(c.SetAttenDacTable(3, 3, four.data()), 0);
    // GetAttenDacTable allocates a new array for each call, and the caller frees it with delete[].
    // Columns 0, 1 and 2 stand for ATTEN 7, 8 and 30.
    for (int col = 0; col < 3; ++col) {
        int count = 0;
        int* values = nullptr;
        ASSERT_EQ(c.GetAttenDacTable(col, &count, &values), 0);
        const auto& want = col == 0 ? t.atten7 : col == 1 ? t.atten8 : t.atten30;
        EXPECT_EQ(std::vector<int>(values, values + count), want) << col;
        delete[] values;
    }
    int count = -1;
    int* values = nullptr;
    // The getter refuses column 3 with 302, while the setter above ignored it and answered 0. The
    // outputs must keep what the caller put in them.
    EXPECT_EQ(c.GetAttenDacTable(3, &count, &values), 302);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, -1);

    KVX_API::Status st = -1;
    // The expected bytes come from the separate payload writer, so a mistake made alike in this
    // class's reader and writer still shows.
    EXPECT_EQ(serialized(c, &st), t.bytes());
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(c.IsValid());
    bool enabled = false;
    EXPECT_EQ(c.GetEnabled(&enabled), 0);
    EXPECT_TRUE(enabled);

    // Read back through the reader: the same bytes again.
    TGFlatnessCalibConstant back(dm, hw);
    ASSERT_EQ(load(back, t.bytes()), 0);
    EXPECT_EQ(serialized(back), t.bytes());
    // GetTable hands over four arrays that the caller frees one by one. The reference power starts
    // at 1.0 so that the 0.0 expected below must have been written by the call.
    double* freqs = nullptr;
    int *pwr = nullptr, *dac1 = nullptr, *dac2 = nullptr;
    float ref = 1.0f;
    ASSERT_EQ(back.GetTable(&count, &freqs, &pwr, &dac1, &dac2, &ref), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(freqs[2], 3e9);
    EXPECT_EQ(dac2[1], 1600);
    EXPECT_EQ(ref, 0.0f);
    delete[] freqs;
    delete[] pwr;
    delete[] dac1;
    delete[] dac2;

    // Another version, or columns past the payload: refused and disabled.
    TgPayload v1 = tgTable();
    v1.version = 1;
    // A failed load also costs the table that was loaded before: back was readable a moment ago
    // and is invalid afterwards.
    EXPECT_EQ(load(back, v1.bytes()), 3307);
    EXPECT_FALSE(back.IsValid());
    Bytes cut = t.bytes();
    // One missing byte is enough, because the last column then reaches past the end of the
    // payload.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(load(back, cut), 3307);
    EXPECT_EQ(load(back, Bytes {0, 0, 0, 0}), 3307);
    EXPECT_FALSE(back.IsValid());
}

class VNAOnePort500 : public CalConst500 {
protected:
    void SetUp() override
    {
        CalConst500::SetUp();
        levels.RxRefLevel = -10.0;
        levels.SrcPwrLevel = -20.0;
        levels.AutoRF = 1;
        levels.RFAtten = 5.0;
        levels.PA = 1;
        // The fake answers status 0 and fills output argument 1 with these levels. The script has
        // to be in place before a test constructs its table, since the constructor already asks
        // for them.
        hw.recorder().answer<KVX_API::Status>("GetVNASourceLevels", 0);
        hw.recorder().output<KVX_API::VNASourceLevelInfo>("GetVNASourceLevels", 1, levels);
    }
    // A factory calibration of configuration 0's three standards over two frequencies.
    static void calibrateConfig0(VNAOnePortCalibConstant& c)
    {
        // Three standards over two frequencies. With s = 2 the real parts are 0.2 and 0.4, which
        // is where the value 0.4 at row 2, column 1 comes from in the tests.
        const double freqs[2] = {1e9, 2e9}, kit[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        ASSERT_EQ(c.InitCalibData(3, 2, freqs, kit), 0);
        for (int s = 0; s < 3; ++s) {
            const double re[2] = {0.1 * s, 0.2 * s}, im[2] = {-0.1 * s, -0.2 * s}, temp[2] = {40.0, 41.0};
            ASSERT_EQ(c.SetStandardData(0, s, 2, re, im, temp), 0);
        }
    }
    static VnaPayload v1Payload()
    {
        VnaPayload p;
        p.freqs = {1e9, 2e9, 3e9};
        // The configuration number is added to the first real part and the last temperature, so
        // mixed-up blocks show: configuration 1, standard 2 starts at 0.2 + 1 = 1.2 and ends at 42
        // + 1 = 43 degrees.
        for (int c = 0; c < 2; ++c) {
            for (int s = 0; s < 3; ++s) {
                p.re[c].push_back({0.1 * s + c, 0.2, 0.3});
                p.im[c].push_back({-0.1 * s - c, -0.2, -0.3});
                p.temp[c].push_back({40.0 + s, 41.0, 42.0 + c});
            }
        }
        // The order is reference level, source power, PA, AutoRF, attenuation. PA and AutoRF are
        // opposite within each record, so exchanging them would be noticed.
        p.levels[0] = {-12.0, -22.0, 1, 0, 7.5};
        p.levels[1] = {-30.0, -40.0, 0, 1, 12.5};
        p.span = 20e6;
        for (int i = 0; i < 14; ++i)
            p.calKit[i] = 1.5 * i;
        return p;
    }

    KVX_API::VNASourceLevelInfo levels {};
};

TEST_F(VNAOnePort500, FreshTableHoldsNoConfigurationAndTakesTheHardwareLevels)
{
    VNAOnePortCalibConstant c(dm, hw);
    // The constructor reads the levels once for each of the two configurations.
    EXPECT_EQ(hw.recorder().count("GetVNASourceLevels"), 2u);
    EXPECT_FALSE(c.IsConfigValid(0));
    EXPECT_FALSE(c.IsConfigValid(1));
    Numa::VecReal64 f;
    Numa::MatReal64 re, im, temp;
    EXPECT_EQ(c.GetConfigData(0, f, re, im, temp), 3309);
    EXPECT_EQ(c.GetConfigData(1, f, re, im, temp), 3309);
    KVX500_API::VNAOnePortCalibInfo info {};
    c.GetCalibInfo(&info);
    // Span and sample count are the table's own starting values; only the source levels come from
    // the hardware.
    EXPECT_EQ(info.span, 40e6);
    EXPECT_EQ(info.samples, 112000u);
    for (const auto& l : info.sourceLevels) {
        EXPECT_EQ(l.RxRefLevel, -10.0);
        EXPECT_EQ(l.SrcPwrLevel, -20.0);
        EXPECT_EQ(l.RFAtten, 5.0);
    }

    // Configuration 0 measured: still 3309 until the table is written, then in force;
    // configuration 1 holds no data either way.
    calibrateConfig0(c);
    // IsConfigValid reports that the standards have been measured, while GetConfigData also needs
    // the table to be in force, hence the 3309 on the next line.
    EXPECT_TRUE(c.IsConfigValid(0));
    EXPECT_EQ(c.GetConfigData(0, f, re, im, temp), 3309);
    // Serializing is what puts the table in force, so this call has to come before the data can be
    // read.
    ASSERT_FALSE(serialized(c).empty());
    ASSERT_EQ(c.GetConfigData(0, f, re, im, temp), 0);
    EXPECT_EQ(f.GetSize(), 2u);
    EXPECT_EQ(re.GetRows(), 3u);
    // Rows are standards and columns are frequencies.
    EXPECT_EQ(re(2, 1), 0.4);
    EXPECT_EQ(temp(1, 1), 41.0);
    EXPECT_EQ(c.GetConfigData(1, f, re, im, temp), 3309);
    EXPECT_TRUE(c.OkToUse());

    // The two-argument form changes configuration 0 alone and takes the source power first, the
    // reverse of the record's order. AutoRF, the attenuation and PA keep the values read from the
    // hardware.
    EXPECT_EQ(c.SetSourceLevels(-25.0, -15.0), 0);
    c.GetCalibInfo(&info);
    EXPECT_EQ(info.sourceLevels[0].SrcPwrLevel, -25.0);
    EXPECT_EQ(info.sourceLevels[0].RxRefLevel, -15.0);
    EXPECT_EQ(info.sourceLevels[0].AutoRF, 1);
    EXPECT_EQ(info.sourceLevels[0].RFAtten, 5.0);
    EXPECT_EQ(info.sourceLevels[0].PA, 1);
    EXPECT_EQ(info.sourceLevels[1].SrcPwrLevel, -20.0);
}

TEST_F(VNAOnePort500, IndexesOutsideTheTablesAreRefused)
{
    VNAOnePortCalibConstant c(dm, hw);
    // With three standards and two frequencies in place, a call below is refused for the one
    // argument its label names.
    calibrateConfig0(c);
    const double v[3] = {0, 0, 0};
    double *re = nullptr, *im = nullptr, *temp = nullptr, *freqs = nullptr;
    int count = 0;
    Numa::VecReal64 vf, vr, vi, vt;
    Numa::MatReal64 mr, mi, mt;
    struct Case {
        const char* what;
        KVX_API::Status got;
    };
    // The calls run here, in order, while the array is being filled; the loop afterwards only
    // compares the statuses they left.
    const Case cases[] = {
        {"SetStandardData standard 3", c.SetStandardData(0, 3, 2, v, v, v)},
        {"SetStandardData configuration 2", c.SetStandardData(2, 0, 2, v, v, v)},
        {"SetStandardData configuration -1", c.SetStandardData(-1, 0, 2, v, v, v)},
        {"SetStandardData N + 1 values", c.SetStandardData(0, 0, 3, v, v, v)},
        {"SetStandardData without temperatures", c.SetStandardData(0, 0, 2, v, v, nullptr)},
        {"SetSourceLevelInfo configuration 2", c.SetSourceLevelInfo(2, &levels)},
        {"SetSourceLevelInfo without a record", c.SetSourceLevelInfo(0, nullptr)},
        {"SetSourceLevels configuration 2", c.SetSourceLevels(2, -1.0, -2.0)},
        {"GetConfigData configuration 2", c.GetConfigData(2, vf, mr, mi, mt)},
        {"GetStandardVectors standard 3", c.GetStandardVectors(0, 3, vf, vr, vi, vt)},
        {"GetStandardRows configuration 5", c.GetStandardRows(5, 0, 0, &re, &im, &temp)},
        {"GetStandardPointers standard -1", c.GetStandardPointers(0, -1, &count, &freqs, &re, &im, &temp)},
        {"InitCalibData without rows", c.InitCalibData(0, 2, v, v)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.got, 302) << k.what;
    EXPECT_FALSE(c.IsConfigValid(2));
    // A refused getter must leave the caller's pointers alone.
    EXPECT_EQ(re, nullptr);

    // Two standards calibrated: the third is outside the rows.
    const double kit[14] = {};
    // Standard 2 was accepted while three rows existed. After this smaller set-up the same index
    // has to be refused, so the limit follows the row count and not a fixed three.
    ASSERT_EQ(c.InitCalibData(2, 2, v, kit), 0);
    EXPECT_EQ(c.SetStandardData(1, 2, 2, v, v, v), 302);
    EXPECT_EQ(c.SetStandardData(1, 1, 2, v, v, v), 0);
    ASSERT_EQ(c.GetStandardPointers(1, 1, &count, &freqs, &re, &im, &temp), 0);
    EXPECT_EQ(count, 2);
}

TEST_F(VNAOnePort500, PayloadsOfBothVersions)
{
    // Version 1: written and read back whole; padding ignored; samples stay the reader's.
    VnaPayload p = v1Payload();
    p.pad = 0xA5;
    VNAOnePortCalibConstant c(dm, hw);
    KVX500_API::VNAOnePortCalibInfo info {};
    c.GetCalibInfo(&info);
    // The payload carries no sample count, so this value has to survive the load while the span is
    // replaced.
    info.samples = 5555;
    c.SetCalibInfo(&info);
    ASSERT_EQ(load(c, p.bytes()), 0);
    EXPECT_TRUE(c.IsConfigValid(0));
    EXPECT_TRUE(c.IsConfigValid(1));
    c.GetCalibInfo(&info);
    EXPECT_EQ(info.samples, 5555u);
    EXPECT_EQ(info.span, 20e6);
    EXPECT_EQ(info.sourceLevels[1].RFAtten, 12.5);
    EXPECT_EQ(info.sourceLevels[1].AutoRF, 1);
    EXPECT_EQ(info.sourceLevels[0].PA, 1);
    EXPECT_EQ(info.calKit[13], 19.5);
    KVX_API::Status st = -1;
    const Bytes written = serialized(c, &st);
    EXPECT_EQ(st, 0);
    VnaPayload both = v1Payload();
    both.validMask = 3;  // written with both configurations marked as measured
    EXPECT_EQ(written, both.bytes());
    // Each frequency takes 152 bytes: 8 for itself and 2 configurations x 3 standards x 3 columns
    // x 8 = 144. The remaining 232 bytes do not depend on the number of points.
    EXPECT_EQ(written.size(), 232u + 152u * 3u);
    Numa::VecReal64 f, re, im, temp;
    ASSERT_EQ(c.GetStandardVectors(1, 2, f, re, im, temp), 0);
    EXPECT_DOUBLE_EQ(re[0], 1.2);
    EXPECT_DOUBLE_EQ(im[0], -1.2);
    EXPECT_EQ(temp[2], 43.0);

    // Version 0: configuration 0 only, from its own header.
    VnaPayload v0 = v1Payload();
    v0.version = 0;
    VNAOnePortCalibConstant old(dm, hw);
    ASSERT_EQ(load(old, v0.bytes()), 0);
    EXPECT_TRUE(old.IsConfigValid(0));
    EXPECT_FALSE(old.IsConfigValid(1));
    old.GetCalibInfo(&info);
    EXPECT_EQ(info.span, 20e6);
    EXPECT_EQ(info.calKit[1], 1.5);
    EXPECT_EQ(info.sourceLevels[0].RxRefLevel, -12.0);
    ASSERT_EQ(old.GetStandardVectors(0, 1, f, re, im, temp), 0);
    EXPECT_EQ(re[0], 0.1);

    // The size checks come before anything changes.
    VnaPayload empty0;
    // Three empty rows and no frequencies give the shortest version 0 payload, 184 bytes; one byte
    // less must be refused.
    empty0.version = 0;
    empty0.re[0] = Rows<double>(3);
    Bytes b184 = empty0.bytes();
    ASSERT_EQ(b184.size(), 184u);
    Bytes b183(b184.begin(), b184.end() - 1);
    ASSERT_TRUE(c.OkToUse());
    // Too short for its header answers 302 and leaves the loaded table in force. The 3307 refusals
    // further down take the table out of force.
    EXPECT_EQ(load(c, b183), 302);
    EXPECT_TRUE(c.OkToUse());
    EXPECT_TRUE(c.IsConfigValid(1));
    EXPECT_EQ(load(c, Bytes {1, 0, 0}), 302);
    // A table without points still loads and counts as configuration 0. Configuration 1, valid
    // until now, is dropped because version 0 does not carry it.
    EXPECT_EQ(load(c, b184), 0);
    EXPECT_TRUE(c.IsConfigValid(0));
    EXPECT_FALSE(c.IsConfigValid(1));

    VnaPayload v2 = v1Payload();
    v2.version = 2;
    EXPECT_EQ(load(c, v2.bytes()), 3307);
    EXPECT_FALSE(c.OkToUse());

    // Blocks past the payload: refused, neither configuration valid.
    ASSERT_EQ(load(c, v1Payload().bytes()), 0);
    Bytes cut = v1Payload().bytes();
    cut.resize(cut.size() - 8);
    EXPECT_EQ(load(c, cut), 3307);
    EXPECT_FALSE(c.OkToUse());
    EXPECT_FALSE(c.IsConfigValid(0));
    EXPECT_FALSE(c.IsConfigValid(1));
}

TEST_F(VNAOnePort500, MeasuredConfigurationsTravelWithTheTable)
{
    // The first padding word names the measured configurations under a marker; any other
    // content is padding, and the table then holds both, as before.
    const struct {
        const char* name;
        // Without a value the marker is left out and the pad byte fills the space. Bit 0 stands
        // for configuration 0 and bit 1 for configuration 1.
        std::optional<std::uint8_t> mask;
        std::uint8_t pad;
        bool valid0, valid1;
    } cases[] = {
        {"configuration 0 measured", 1, 0, true, false},
        {"configuration 1 measured", 2, 0, false, true},
        {"none measured", 0, 0, false, false},
        {"both measured", 3, 0, true, true},
        {"zero padding", std::nullopt, 0x00, true, true},
        {"marker with an unknown bit", 4, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VnaPayload p = v1Payload();
        p.validMask = c.mask;
        p.pad = c.pad;
        VNAOnePortCalibConstant k(dm, hw);
        ASSERT_EQ(load(k, p.bytes()), 0);
        // OkToUse speaks for the table as a whole, so it holds even when the mask says that
        // neither configuration was measured.
        EXPECT_TRUE(k.OkToUse());
        EXPECT_EQ(k.IsConfigValid(0), c.valid0);
        EXPECT_EQ(k.IsConfigValid(1), c.valid1);
        Numa::VecReal64 f;
        Numa::MatReal64 re, im, temp;
        EXPECT_EQ(k.GetConfigData(1, f, re, im, temp), c.valid1 ? 0 : 3309);
    }

    // Written with configuration 0 only, read back the same.
    VNAOnePortCalibConstant c(dm, hw);
    calibrateConfig0(c);
    const Bytes written = serialized(c);
    VNAOnePortCalibConstant back(dm, hw);
    ASSERT_EQ(load(back, written), 0);
    EXPECT_TRUE(back.IsConfigValid(0));
    EXPECT_FALSE(back.IsConfigValid(1));
}

TEST_F(VNAOnePort500, StoreAndLoadThroughTheFlash)
{
    VNAOnePortCalibConstant c(dm, hw);
    calibrateConfig0(c);
    const double re[2] = {0.5, 0.6}, im[2] = {0.7, 0.8}, temp[2] = {30, 31};
    for (int s = 0; s < 3; ++s)
        ASSERT_EQ(c.SetStandardData(1, s, 2, re, im, temp), 0);
    ASSERT_EQ(c.StoreToDevice(), 0);
    const ParsedCalFile stored = parseCalFile(readBytes(flashFile("nj_vnaOnePortCC.bin")));
    ASSERT_TRUE(stored.checksumMatches());
    // The mask word sits at byte 8 of the payload; 3 is both bits, as both configurations were
    // given data above.
    EXPECT_EQ(wordAt(stored.payload, 8), 3u);
    VNAOnePortCalibConstant back(dm, hw);
    ASSERT_EQ(back.LoadFromDevice(), 0);
    EXPECT_TRUE(back.OkToUse());
    Numa::VecReal64 f;
    Numa::MatReal64 mr, mi, mt;
    ASSERT_EQ(back.GetConfigData(1, f, mr, mi, mt), 0);
    EXPECT_EQ(mi(2, 1), 0.8);
    EXPECT_EQ(mt(0, 0), 30.0);
}

}  // namespace
}  // namespace kvx::family500test
