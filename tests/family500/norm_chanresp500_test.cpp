// The PRBS normalisation, HDR and high-band phase tables, the IF and HDR normalisation
// corrections and the IF and RF channel-response tables of the 500/600 family against the
// recording fakes, with their payloads spelled out by hand.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "family500/calconst/ChanRespCalibConstant.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/ReferenceResponse.hpp"
#include "common/hw_records.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_norm_writer.hpp"

namespace {

using namespace kvx::family500test;
using namespace KVX500_API;
namespace fs = std::filesystem;

using Norm500 = CalConst500;

// KVX_DATA_DIR for the guard's lifetime.
class ScopedDataDir {
public:
    // The last argument makes setenv replace a value that is already set. The destructor removes
    // the variable instead of putting an earlier value back, so two guards must not be nested.
    explicit ScopedDataDir(const std::string& dir) { ::setenv("KVX_DATA_DIR", dir.c_str(), 1); }
    ~ScopedDataDir() { ::unsetenv("KVX_DATA_DIR"); }
};

// Serialises the table and returns a copy of the bytes. SerializePayload hands over a buffer that
// the caller owns; PayloadBuffer releases it on return, after the result has been built from it.
// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
Bytes payloadOf(CalibConstantBase& k)
{
    std::uint8_t* raw = nullptr;
    std::int32_t size = 0;
    EXPECT_EQ(k.SerializePayload(&raw, &size), 0);
    const PayloadBuffer own(raw);
    return Bytes(raw, raw + size);
}

// Wraps a payload in a complete calibration file with the station lines, since DecodeFile takes a
// whole file and not a bare payload.
Bytes fileOf(const Bytes& payload) { return CalFile::withLines(stationLines(), payload).bytes(); }

// Runs a payload through the full file decoding, so the status is the one a load reports. The file
// bytes stay in a local variable because DecodeFile receives a bare pointer into them.
KVX_API::Status decode(CalibConstantBase& k, const Bytes& payload)
{
    const Bytes f = fileOf(payload);
    return k.DecodeFile(f.data(), static_cast<std::int32_t>(f.size()));
}

Numa::VecReal32 vec32(std::vector<float> v) { return Numa::VecReal32(v.data(), v.size()); }

// ---------------------------------------------------------------- PRBS-comb tables

TEST_F(Norm500, PrbsPayloadIsByteExact)
{
    PRBSNormCalibConstant k(dm, hw);
    // One row of three points. The row must be sized before SetCalibData, which refuses a row or a
    // number of values beyond these sizes.
    ASSERT_EQ(k.InitCalibData(1, 3), 0);
    ASSERT_EQ(k.SetCalibData(0, vec32({-1.5f, 0.0f, 2.25f}), vec32({0.5f, -0.5f, 3.0f}), 43e6, 18e6, 54713.0, 0.0, 1),
              0);
    EXPECT_TRUE(k.OkToUse());
    PhasePayload p;
    p.levels = {-1.5f, 0.0f, 2.25f};
    p.phases = {0.5f, -0.5f, 3.0f};
    const Bytes expected = p.bytes();
    // Each point takes two 4-byte floats, a level and a phase, after 60 bytes of fixed fields, so
    // three points make 84 bytes. Frequencies are not stored per point.
    ASSERT_EQ(expected.size(), 60u + 8u * 3u);
    EXPECT_EQ(payloadOf(k), expected);

    // And it reads back: the row's frequencies, levels and phases.
    PRBSNormCalibConstant back(dm, hw);
    ASSERT_EQ(decode(back, expected), 0);
    std::int32_t n = 0;
    // GetPhaseData allocates the three arrays with new[] and leaves them to the caller, hence the
    // deletes at the end of the test.
    double* f = nullptr;
    float *lv = nullptr, *ph = nullptr;
    PhaseRowRecord rec;
    ASSERT_EQ(back.GetPhaseData(0, &n, &f, &lv, &ph, &rec), 0);
    ASSERT_EQ(n, 3);
    // Frequencies are rebuilt from the row's first frequency and step: point 2 lies at 18 MHz + 2
    // x 54713 Hz = 18109426 Hz.
    EXPECT_DOUBLE_EQ(f[2], 18e6 + 2 * 54713.0);
    EXPECT_EQ(lv[2], 2.25f);
    EXPECT_EQ(ph[1], -0.5f);
    EXPECT_EQ(rec.measurementFreq, 43e6);
    EXPECT_EQ(rec.LO1HighSide, 1);
    delete[] f;
    delete[] lv;
    delete[] ph;
}

TEST_F(Norm500, PhaseTableVersions)
{
    struct Case {
        bool highPhase;
        std::uint32_t version;
        int status;
    };
    // The PRBS table accepts versions 0 to 2 and the high-band phase table accepts version 0
    // alone. 0xFFFFFFFF checks that the version is compared as unsigned or otherwise
    // range-checked, since as a signed number it is -1 and lies below the limit.
    for (const Case& c : std::vector<Case> {{false, 0, 0}, {false, 1, 0}, {false, 2, 0}, {false, 3, 3307},
                                            {false, 0xFFFFFFFF, 3307}, {true, 0, 0}, {true, 1, 3307}}) {
        PhasePayload p;
        p.version = c.version;
        p.levels = {1.0f, 2.0f};
        p.phases = {0.1f, 0.2f};
        std::unique_ptr<CalibConstantBase> k;
        if (c.highPhase)
            k = std::make_unique<HighPhaseCalibConstant>(dm, hw);
        else
            k = std::make_unique<PRBSNormCalibConstant>(dm, hw);
        EXPECT_EQ(decode(*k, p.bytes()), c.status) << c.highPhase << " v" << c.version;
        EXPECT_EQ(k->IsEnabled(), c.status == 0);
        // The loaded version is recorded even when the file is refused, so it tells what was found
        // and not what is in force; IsEnabled answers the latter.
        EXPECT_EQ(k->GetLoadedVersion(), static_cast<std::int32_t>(c.version));
        if (!c.highPhase) {
            PhaseCalibInfo info;
            static_cast<PRBSNormCalibConstant&>(*k).GetCalibInfo(&info);
            // Unlike GetLoadedVersion, the info record shows a version only for an accepted table
            // and 0xFFFFFFFF otherwise. Its point count is 915 although the payload here holds two
            // points.
            EXPECT_EQ(info.version, c.status == 0 ? c.version : 0xFFFFFFFF);
            EXPECT_EQ(info.points, 915u);
        }
    }
    // A payload whose blocks lie outside it.
    PhasePayload p;
    p.levels = {1.0f, 2.0f};
    p.phases = {0.1f, 0.2f};
    Bytes b = p.bytes();
    // One byte less leaves the last phase value reaching past the end of the payload, which must
    // be refused before it is read.
    b.resize(b.size() - 1);
    PRBSNormCalibConstant k(dm, hw);
    EXPECT_EQ(decode(k, b), 3307);
}

TEST_F(Norm500, PhaseTableChecks)
{
    PRBSNormCalibConstant prbs(dm, hw);
    HighPhaseCalibConstant high(dm, hw);
    HDRNormConstant hdr;
    std::int32_t n = 0;
    double* f = nullptr;
    float *lv = nullptr, *ph = nullptr;
    // Not in force: 3004 (the HDR set is in force from the start).
    EXPECT_EQ(prbs.GetCalibData(0, &n, &f, &lv, &ph), 3004);
    EXPECT_EQ(high.GetCalibData(0, &n, &f, &lv, &ph), 3004);
    EXPECT_TRUE(hdr.OkToUse());
    // The HDR set answers without a load or an InitCalibData call, and its 587 points come in
    // arrays the caller has to delete, as with the other tables.
    ASSERT_EQ(hdr.GetCalibData(0, &n, &f, &lv, &ph), 0);
    EXPECT_EQ(n, 587);
    delete[] f;
    delete[] lv;
    delete[] ph;

    const Numa::VecReal32 two = vec32({1.0f, 2.0f}), three = vec32({1.0f, 2.0f, 3.0f});
    // The calls go through the interface pointer, so the test covers the route that users of the
    // interface take.
    for (auto* t : std::vector<Numa::iPRBSNormCalibConstant*> {&prbs}) {
        ASSERT_EQ(t->InitCalibData(1, 2), 0);
        // A row beyond the rows or more values than points: nothing written, not enabled.
        EXPECT_EQ(t->SetCalibData(1, two, two, 43e6, 0, 1, 0, 0), 302);
        EXPECT_EQ(t->SetCalibData(0, three, two, 43e6, 0, 1, 0, 0), 302);
        // Refused calls must not put the table in force; the valid call after them shows that they
        // did not spoil the sized row either.
        EXPECT_FALSE(t->OkToUse());
        EXPECT_EQ(t->SetCalibData(0, two, two, 43e6, 0, 1, 0, 0), 0);
        // The row index must lie from 0 to the number of rows less one, so with one row both 1 and
        // -1 are refused. A null output pointer gives the same 302.
        EXPECT_EQ(t->GetCalibData(1, &n, &f, &lv, &ph), 302);
        EXPECT_EQ(t->GetCalibData(-1, &n, &f, &lv, &ph), 302);
        EXPECT_EQ(t->GetCalibData(0, nullptr, &f, &lv, &ph), 302);
        EXPECT_EQ(t->GetCalibData(0, &n, &f, nullptr, &ph), 302);
    }
    EXPECT_EQ(hdr.InitCalibData(1, 2), 0);
    EXPECT_EQ(hdr.SetCalibData(1, two, two, 23e6, 0, 1, 0, 0), 302);
    // The table was sized for two points, so three values are refused here just as in the PRBS
    // table.
    EXPECT_EQ(hdr.SetCalibData(0, three, three, 23e6, 0, 1, 0, 0), 302);
    EXPECT_EQ(hdr.GetCalibData(1, &n, &f, &lv, &ph), 302);
    EXPECT_EQ(high.InitCalibData(1, 2), 0);
    EXPECT_EQ(high.SetCalibData(0, three, two, 4.501e9, 0, 1, 0, 0), 302);
    // The measurement frequency can be set apart from the row data: it shows up in the info record
    // although the SetCalibData call before it was refused.
    EXPECT_EQ(high.SetMeasurementFrequency(5e9), 0);
    HighPhaseCalibInfo hi;
    high.GetCalibInfo(&hi);
    EXPECT_EQ(hi.measurementFreq, 5e9);
    // The interface answers 9901 on the slots the tables do not have.
    EXPECT_EQ(static_cast<Numa::iPRBSNormCalibConstant&>(prbs).ReservedSlot4(), 9901);
    EXPECT_EQ(static_cast<Numa::iHighPhaseCalibConstant&>(high).ReservedSlot9(), 9901);
}

// ---------------------------------------------------------------- reference responses

TEST(ReferenceResponse500, ShippedFilesHoldTheTellingEntries)
{
    const ReferenceResponse ifRef = LoadReferenceResponse(kIFReferenceResponseFile, kIFReferencePoints);
    ASSERT_EQ(ifRef.size(), 915u);
    EXPECT_NEAR(ifRef[0].real(), -5.5292, 1e-9);
    EXPECT_NEAR(ifRef[0].imag(), 4.4214, 1e-9);
    // Index 457 is the middle of the 915 points, with 457 on either side, and the level there is
    // 0, so the other levels are relative to the centre.
    EXPECT_NEAR(ifRef[457].real(), 0.0, 1e-9);
    EXPECT_NEAR(ifRef[914].real(), -11.4505, 1e-9);
    EXPECT_NEAR(ifRef[914].imag(), 9.5637, 1e-9);
    // A phase wrapped into one period would jump by about 6.28 somewhere along the table. Steps
    // below 0.5 show that the stored phases are continuous, which the line fit on the factory
    // phase relies on.
    for (std::size_t i = 1; i < ifRef.size(); ++i)
        EXPECT_LT(std::fabs(ifRef[i].imag() - ifRef[i - 1].imag()), 0.5) << "unwrapped at " << i;

    const ReferenceResponse hdrRef = LoadReferenceResponse(kHDRReferenceResponseFile, kHDRReferencePoints);
    ASSERT_EQ(hdrRef.size(), 879u);
    EXPECT_NEAR(hdrRef.front().real(), -50.3808, 1e-9);
    EXPECT_NEAR(hdrRef.front().imag(), 1.1212, 1e-9);
    EXPECT_NEAR(hdrRef.back().real(), -51.0929, 1e-9);
    EXPECT_NEAR(hdrRef.back().imag(), 0.4013, 1e-9);
    // Unlike the IF phases, the HDR phases all lie within one period, from -pi to pi.
    for (const auto& v : hdrRef) {
        EXPECT_TRUE(v.real() >= -51.19 && v.real() <= -50.38) << v.real();
        EXPECT_LE(std::fabs(v.imag()), M_PI);
    }
}

TEST(ReferenceResponse500, Parsing)
{
    struct Case {
        const char* text;
        bool ok;
        std::size_t badLine;
    };
    // Three entries are expected, numbered 0, 1 and 2 in order. Comment lines, blank lines, CRLF
    // endings and signed exponents are accepted; nan, a value too large for a double such as
    // 1e999, and a decimal comma are refused.
    for (const Case& c : std::vector<Case> {
             {"# PLACEHOLDER\n0 -1.5 2\n\n1 0 +3e-1\r\n2 1 1\n", true, 0},
             {"0 -1.5 2\n1 0 0\n", false, 0},               // too few
             {"0 -1.5 2\n2 0 0\n1 0 0\n", false, 2},        // out of order
             {"0 -1.5 2\n1 0 0\n2 1 1\n3 1 1\n", false, 4},  // too many
             {"0 -1.5\n1 0 0\n2 1 1\n", false, 1},           // a column short
             {"0 -1.5 2 7\n1 0 0\n2 1 1\n", false, 1},       // a column over
             {"0 nan 2\n1 0 0\n2 1 1\n", false, 1},
             {"0 1e999 2\n1 0 0\n2 1 1\n", false, 1},
             {"0 1,5 2\n1 0 0\n2 1 1\n", false, 1},
         }) {
        ReferenceResponse r;
        // The start value of 99 matches no expected line, so the check also proves that the parser
        // writes the number. Lines count from 1, and 0 means that the text ended too early with no
        // single line to blame.
        std::size_t bad = 99;
        EXPECT_EQ(ParseReferenceResponse(c.text, 3, r, &bad), c.ok) << c.text;
        // A failed parse leaves the result empty even when good entries came before the bad line,
        // so a caller cannot pick up part of a reference.
        EXPECT_EQ(r.size(), c.ok ? 3u : 0u);
        if (!c.ok) {
            EXPECT_EQ(bad, c.badLine) << c.text;
        }
    }
}

TEST_F(Norm500, WithoutReferenceFilesTheNormalisationsStayOff)
{
    const fs::path dir = root_.path() / "data";
    fs::create_directories(dir);
    // Files in KVX_DATA_DIR come first: an empty one and one with too few entries.
    std::ofstream(dir / kIFReferenceResponseFile) << "";
    std::ofstream(dir / kHDRReferenceResponseFile) << "# PLACEHOLDER\n0 1 2\n";
    const ScopedDataDir guard(dir.string());
    // Taken before the first load, so that the final count covers just the messages of this test.
    const int before = logCount("its normalisation stays off");
    EXPECT_TRUE(LoadReferenceResponse("no_such_reference500.txt", 3).empty());
    EXPECT_EQ(logCount("\"no_such_reference500.txt\" not found; its normalisation stays off"), 1);

    IFNormCorrection ifc;
    EXPECT_FALSE(ifc.HasReference());
    const Numa::VecReal64 freqs(3, 1.0);
    const Numa::VecReal32 v = vec32({1, 2, 3});
    // Without a reference the calls still return 0, so callers need no special handling for it.
    // The missing correction shows in GetNormData, which returns false.
    ASSERT_EQ(ifc.SetNormData(freqs, v, v, 43e6, 0.0), 0);
    EXPECT_EQ(ifc.ComputeNormCorrection(freqs, v, v), 0);
    Numa::VecReal64 a, b, c, d;
    EXPECT_FALSE(ifc.GetNormData(a, b, c, d));

    HDRNormCorrection hdr;
    EXPECT_FALSE(hdr.HasReference());
    hdr.GetResponse(a, b, c);
    EXPECT_EQ(a.GetSize() + b.GetSize() + c.GetSize(), 0u);
    ASSERT_EQ(hdr.SetNormData(freqs, freqs, freqs), 0);
    EXPECT_FALSE(hdr.GetNormData(a, b, c));
    // Three messages are added: one for the file that does not exist, one for the IF correction
    // and one for the HDR correction. The later calls on the two objects log nothing more.
    EXPECT_EQ(logCount("its normalisation stays off"), before + 3);
}

// ---------------------------------------------------------------- normalisation corrections

TEST_F(Norm500, HdrResponseIsTheBuiltInReference)
{
    HDRNormCorrection hdr;
    Numa::VecReal64 f, l, p;
    EXPECT_FALSE(hdr.GetNormData(f, l, p));
    // The first pass reads the response before any alignment data is set and the second after
    // SetNormData, and both must give the same 879 points.
    for (int pass = 0; pass < 2; ++pass) {
        hdr.GetResponse(f, l, p);
        ASSERT_EQ(f.GetSize(), 879u);
        ASSERT_EQ(l.GetSize(), 879u);
        ASSERT_EQ(p.GetSize(), 879u);
        EXPECT_NEAR(f[0], 21493499.36, 0.01);
        EXPECT_NEAR(f[878], 24494659.10, 0.01);
        // 878 steps of about 3418.18 Hz lead from 21.4935 MHz to 24.4947 MHz. The step is rounded
        // here, hence the tolerance.
        for (std::size_t i = 1; i < f.GetSize(); ++i)
            EXPECT_NEAR(f[i] - f[i - 1], 3418.18, 0.01);
        EXPECT_NEAR(l[0], -50.3808, 1e-9);
        EXPECT_NEAR(p[878], 0.4013, 1e-9);
        // Whatever the alignment state.
        ASSERT_EQ(hdr.SetNormData(Numa::VecReal64(2, 1.0), Numa::VecReal64(2, 2.0), Numa::VecReal64(2, 3.0)), 0);
    }
    // GetNormData returns what SetNormData stored, here two points, while GetResponse keeps giving
    // the reference. The two must not be mixed up.
    ASSERT_TRUE(hdr.GetNormData(f, l, p));
    EXPECT_EQ(f.GetSize(), 2u);
    EXPECT_EQ(p[1], 3.0);
}

TEST_F(Norm500, IfNormResidualIsTheRipple)
{
    IFNormCorrection c;
    ASSERT_TRUE(c.HasReference());
    const std::size_t n = kIFReferencePoints;
    // Factory phase = reference + a straight line + a ripple without a linear part of its
    // own (a whole number of cosine periods, symmetric about the middle).
    Numa::VecReal64 freqs(n), ripple(n);
    Numa::VecReal32 levels(n), phases(n), measuredLevels(n), measuredPhases(n);
    for (std::size_t k = 0; k < n; ++k) {
        freqs[k] = 18e6 + static_cast<double>(k) * 54713.0;
        ripple[k] = 0.05 * std::cos(2.0 * M_PI * 7.0 * (static_cast<double>(k) - 457.0) / 914.0);
        // The offset of 0.3 and the slope of -0.004 per point are what the fit has to remove.
        // Taking off the reference and then the fitted line leaves the ripple alone.
        phases[k] = static_cast<float>(c.Reference()[k].imag() + 0.3 - 0.004 * static_cast<double>(k) + ripple[k]);
        levels[k] = static_cast<float>(0.01 * static_cast<double>(k));
        // The correction is the factory value less the measured one, so a level measured 0.5 too
        // low gives +0.5 and a phase measured 0.25 too high gives -0.25.
        measuredLevels[k] = levels[k] - 0.5f;
        measuredPhases[k] = phases[k] + 0.25f;
    }
    // Factory data has to be set before ComputeNormCorrection, which compares the measurement with
    // it; GetNormData then returns the result.
    ASSERT_EQ(c.SetNormData(freqs, levels, phases, 43e6, 0.0), 0);
    ASSERT_TRUE(c.IsNormDataSet());
    ASSERT_EQ(c.ComputeNormCorrection(freqs, measuredLevels, measuredPhases), 0);
    Numa::VecReal64 f, dl, dp, residual;
    ASSERT_TRUE(c.GetNormData(f, dl, dp, residual));
    ASSERT_EQ(residual.GetSize(), n);
    // The ripple's mean is not quite zero. 914 of the points make seven whole periods and cancel,
    // and the one left over is an end point of -0.05, so the mean is about -0.05 / 915 =
    // -0.000055. The fitted line takes this constant away, and the expected residual must do the
    // same.
    double mean = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        mean += ripple[k] / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(residual[k], ripple[k] - mean, 2e-4) << k;
        EXPECT_NEAR(dl[k], 0.5, 1e-5);
        EXPECT_NEAR(dp[k], -0.25, 1e-5);
    }
    EXPECT_EQ(f[1], freqs[1]);

    // Empty frequencies clear the factory data: a later computation changes nothing and
    // the correction made before stays valid.
    ASSERT_EQ(c.SetNormData(Numa::VecReal64(), Numa::VecReal32(), Numa::VecReal32(), 0.0, 0.0), 0);
    EXPECT_FALSE(c.IsNormDataSet());
    EXPECT_EQ(c.ComputeNormCorrection(freqs, levels, phases), 0);
    Numa::VecReal64 f2, dl2, dp2, residual2;
    ASSERT_TRUE(c.GetNormData(f2, dl2, dp2, residual2));
    EXPECT_EQ(dl2[3], dl[3]);
    EXPECT_EQ(residual2[5], residual[5]);

    // A measurement that does not match the factory row point for point changes nothing.
    ASSERT_EQ(c.SetNormData(freqs, levels, phases, 43e6, 0.0), 0);
    // Two measured values against 915 factory points are refused with 302, and the earlier
    // correction survives at its full length.
    EXPECT_EQ(c.ComputeNormCorrection(freqs, vec32({1, 2}), vec32({1, 2})), 302);
    ASSERT_TRUE(c.GetNormData(f2, dl2, dp2, residual2));
    EXPECT_EQ(dl2.GetSize(), n);

    // Restored from the cache.
    IFNormCorrection fresh;
    EXPECT_FALSE(fresh.GetNormData(f2, dl2, dp2, residual2));
    // The four vectors that GetNormData returned are enough to restore a correction in a new
    // object, with no factory data and no computation.
    EXPECT_TRUE(fresh.SetNormVectors(f, dl, dp, residual));
    ASSERT_TRUE(fresh.GetNormData(f2, dl2, dp2, residual2));
    EXPECT_EQ(residual2[9], residual[9]);
}

TEST(PhaseDetrend500, RemovesTheLineAndUnwraps)
{
    // A steep line wrapped into one period comes back as zero deviation.
    Numa::VecReal64 p(50);
    // The line climbs 2.5 per point, less than pi, so unwrapping has one answer. Point 1 is 3.5
    // and wraps to about -2.78; the step of -3.78 from point 0 is beyond -pi, so one period is
    // added and 2.5 comes back.
    for (std::size_t k = 0; k < p.GetSize(); ++k)
        p[k] = std::remainder(1.0 + 2.5 * static_cast<double>(k), 2.0 * M_PI);
    ASSERT_EQ(FitLinearPhase(p, true), 0);
    for (std::size_t k = 0; k < p.GetSize(); ++k)
        EXPECT_NEAR(p[k], 0.0, 1e-9);
    // Too few points for a line: 3008, unchanged.
    Numa::VecReal64 one(1, 2.0);
    EXPECT_EQ(FitLinearPhase(one, false), 3008);
    EXPECT_EQ(one[0], 2.0);
}

// ---------------------------------------------------------------- IF channel response

TEST_F(Norm500, IfChanRespBoardSetups)
{
    struct Case {
        std::uint32_t revision;
        bool mfc;
        double row0[3], row1[3];  // RF att, IF VGA, IF att
    };
    // Revisions 6 and 9 share their attenuator and gain settings, with and without an MFC, while
    // 10 and 11 each have their own.
    for (const Case& c : std::vector<Case> {{6, false, {10, 12, 13}, {10, 12, 29}},
                                            {9, true, {10, 12, 13}, {10, 12, 29}},
                                            {10, true, {13, 20, 11}, {10, 20, 21}},
                                            {11, false, {17, 20, 11}, {15, 20, 21}}}) {
        hw.capabilities.BoardRevision = c.revision;
        hw.recorder().answer<bool>("IsMFCInstalled", c.mfc);
        IFChanRespCalibConstant k(dm, hw);  // empties the alignment values
        // The alignment values are static and shared between objects. The constructor above
        // empties them, so setting one earlier would lose it and the rows would not show -3.5.
        ASSERT_EQ(CalibConstantBase::SetAlignmentValue(112e6, -3.5f), 0);
        ASSERT_EQ(k.SetTableSize(3, 4), 0);
        EXPECT_FALSE(k.IsLoaded());
        for (int row = 0; row < 3; ++row) {
            IFChanRespRowSettings s;
            ASSERT_EQ(k.GetRowSettings(&s, row), 0);
            EXPECT_EQ(s.span, 40e6);
            EXPECT_EQ(s.samples, 32768u);
            EXPECT_EQ(s.alignmentValue, -3.5);
            // The third row is checked for the common settings alone: span, samples and alignment
            // value.
            if (row < 2) {
                const double* e = row == 0 ? c.row0 : c.row1;
                EXPECT_EQ(s.rfAtten, e[0]) << c.revision << " row " << row;
                EXPECT_EQ(s.ifVGA, e[1]) << c.revision << " row " << row;
                EXPECT_EQ(s.ifAtten, e[2]) << c.revision << " row " << row;
            }
        }
        IFChanRespRowSettings s;
        EXPECT_EQ(k.GetRowSettings(&s, 3), 302);
    }
    // Fewer than two rows: nothing set up.
    IFChanRespCalibConstant k(dm, hw);
    // A refused size leaves the table without rows, not with one.
    EXPECT_EQ(k.SetTableSize(1, 4), 302);
    EXPECT_EQ(k.GetRowCount(), 0);
}

TEST_F(Norm500, IfChanRespSetRowTunesAndChecks)
{
    IFChanRespCalibConstant k(dm, hw);
    const float values[4] = {1, 2, 3, 4};
    // Before a table is set up there is no row to write.
    EXPECT_EQ(k.SetRow(0, 1e9, 1e9, 1e6, 1, values), 302);
    ASSERT_EQ(k.SetTableSize(2, 4), 0);
    // SetRow takes the tuning offset and the LO1 side from the hardware's current settings and
    // stores them with the row; GetRow returns both below.
    hw.freqSettings.CenterFreqOffset = 1250.0;
    hw.freqSettings.LO1HighSide = 1;
    struct Case {
        std::int32_t row;
        double centre, first, step;
        std::int32_t points;
        const float* v;
    };
    // Each case spoils one argument of an otherwise valid call. The table is two rows by four
    // points, so rows -1 and 2 are out of range, and a row must bring exactly four points: 3 is
    // refused as well as 0.
    for (const Case& c : std::vector<Case> {{-1, 1e9, 1e9, 1e6, 4, values},
                                            {2, 1e9, 1e9, 1e6, 4, values},
                                            {0, -1.0, 1e9, 1e6, 4, values},
                                            {0, NAN, 1e9, 1e6, 4, values},
                                            {0, 1e9, -1.0, 1e6, 4, values},
                                            {0, 1e9, 1e9, -1.0, 4, values},
                                            {0, 1e9, 1e9, 1e6, 0, values},
                                            {0, 1e9, 1e9, 1e6, 3, values},
                                            {0, 1e9, 1e9, 1e6, 4, nullptr}})
        EXPECT_EQ(k.SetRow(c.row, c.centre, c.first, c.step, c.points, c.v), 302) << c.row << " " << c.points;
    // The arguments are checked before the hardware is touched, so a refused row must not leave
    // the instrument tuned elsewhere.
    EXPECT_EQ(hw.recorder().count("SetCenterFreq"), 0u);

    ASSERT_EQ(k.SetRow(1, 2.5e9, 2.48e9, 1e7, 4, values), 0);
    ASSERT_EQ(hw.recorder().count("SetCenterFreq"), 1u);
    EXPECT_EQ(hw.recorder().lastArgs("SetCenterFreq"), (std::vector<std::string> {
                                                           kvx::fakes::formatArg(2.5e9), "true",
                                                           kvx::fakes::formatArg(-1.0)}));
    EXPECT_FALSE(k.IsLoaded());  // left as it was
    double centre = 0, first = 0, step = 0, offset = 0;
    std::int32_t n = 0;
    float* v = nullptr;
    bool high = false;
    // Read back row 1, the one written. The values come in a new array that the caller deletes.
    ASSERT_EQ(k.GetRow(1, &centre, &first, &step, &n, &v, &offset, &high), 0);
    EXPECT_EQ(centre, 2.5e9);
    EXPECT_EQ(first, 2.48e9);
    EXPECT_EQ(step, 1e7);
    EXPECT_EQ(offset, 1250.0);
    EXPECT_TRUE(high);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(v[3], 4.0f);
    delete[] v;
    EXPECT_EQ(k.GetRow(2, &centre, &first, &step, &n, &v, &offset, &high), 302);
    // A null output pointer is refused even for a row that exists.
    EXPECT_EQ(k.GetRow(0, &centre, &first, &step, &n, &v, &offset, nullptr), 302);
    // No row set-ups yet: 3004.
    IFChanRespCalibConstant empty(dm, hw);
    EXPECT_EQ(empty.GetRow(0, &centre, &first, &step, &n, &v, &offset, &high), 3004);
    EXPECT_EQ(static_cast<Numa::iIFChanRespCalibConstant&>(k).GetRowBySide(false, &centre, &first, &step, &n, &v,
                                                                             &offset, &high),
              9901);
}

// Builds a two-row table whose answers can be worked out by hand. The points lie at 0.98, 0.99,
// 1.00, 1.01 and 1.02 GHz. Row 0 is tuned off the centre and row 1 is not, so a lookup that took
// the middle point for both would fail on row 0.
IFChanRespPayload knownIfTable()
{
    IFChanRespPayload p;
    IFRowSetup r0;
    r0.centre = 1e9;
    r0.first = 1e9 - 20e6;
    r0.step = 10e6;
    r0.tuningOffset = 9e6;  // tuned centre at index 3 (1.009 GHz nearest 1.01 GHz)
    r0.lo1HighSide = 1;
    r0.alignment = -2.0;
    IFRowSetup r1 = r0;
    r1.tuningOffset = 0.0;
    r1.ifAtten = 29;
    p.rows = {r0, r1};
    p.response = {{-1.0f, 0.5f, 2.0f, -0.25f, -3.0f}, {0.0f, -1.0f, -2.0f, -1.5f, -4.0f}};
    return p;
}

TEST_F(Norm500, IfChanRespRoundTripAndMaxToCentre)
{
    const Bytes payload = knownIfTable().bytes();
    IFChanRespCalibConstant k(dm, hw);
    ASSERT_EQ(decode(k, payload), 0);
    EXPECT_TRUE(k.IsLoaded());
    EXPECT_EQ(k.GetRowCount(), 2);
    // Serialising a decoded table must give the same bytes back, which covers the row set-ups as
    // well as the responses.
    EXPECT_EQ(payloadOf(k), payload);

    double dB = 0.0;
    // Two results are kept, for rows 0 and 1, so the index is checked against two and a null
    // pointer is refused.
    EXPECT_EQ(k.GetIFChRespCalDiffMaxToCenter(2, &dB), 302);
    EXPECT_EQ(k.GetIFChRespCalDiffMaxToCenter(-1, &dB), 302);
    EXPECT_EQ(k.GetIFChRespCalDiffMaxToCenter(0, nullptr), 302);
    ASSERT_EQ(k.GetIFChRespCalDiffMaxToCenter(0, &dB), 0);
    EXPECT_DOUBLE_EQ(dB, 2.0 - (-0.25));  // max at index 2, centre at index 3
    ASSERT_EQ(k.GetIFChRespCalDiffMaxToCenter(1, &dB), 0);
    EXPECT_DOUBLE_EQ(dB, 0.0 - (-2.0));  // max at index 0, centre at index 2

    // Versions other than 1, and row blocks outside the payload, are refused.
    for (std::uint32_t version : {0u, 2u}) {
        IFChanRespPayload p = knownIfTable();
        p.version = version;
        IFChanRespCalibConstant r(dm, hw);
        EXPECT_EQ(decode(r, p.bytes()), 3307);
        EXPECT_FALSE(r.IsLoaded());
    }
    Bytes cut = payload;
    // Two bytes less cut the last 4-byte response value in half.
    cut.resize(cut.size() - 2);
    IFChanRespCalibConstant r(dm, hw);
    EXPECT_EQ(decode(r, cut), 3307);
    // No rows of a negative number of points.
    EXPECT_EQ(decode(r, Fields {}.u32(1).u32(0).u32(0xFFFFFFFF).u32(20).u32(20).b), 3307);
}

TEST_F(Norm500, IfChanRespMaxToCentreIsComputedOnce)
{
    IFChanRespCalibConstant k(dm, hw);
    double dB = 0.0;
    // This call comes before any table is loaded and gets the default of 6.0 dB. It also uses up
    // the single computation: after the load, row 0 would give 2.25 and row 1 would give 2.0, yet
    // both stay at 6.0. A table must therefore be loaded before the first call.
    ASSERT_EQ(k.GetIFChRespCalDiffMaxToCenter(0, &dB), 0);
    EXPECT_EQ(dB, 6.0);
    ASSERT_EQ(decode(k, knownIfTable().bytes()), 0);
    for (int row : {0, 1}) {
        ASSERT_EQ(k.GetIFChRespCalDiffMaxToCenter(row, &dB), 0);
        EXPECT_EQ(dB, 6.0) << row;
    }
    // A one-row table computes its row and leaves the other at 6.0 dB.
    IFChanRespPayload p = knownIfTable();
    p.rows.resize(1);
    p.response.resize(1);
    IFChanRespCalibConstant one(dm, hw);
    ASSERT_EQ(decode(one, p.bytes()), 0);
    // Row 1 is asked for first although the table has one row. That call already computes row 0,
    // which gives 2.0 + 0.25 = 2.25 afterwards.
    ASSERT_EQ(one.GetIFChRespCalDiffMaxToCenter(1, &dB), 0);
    EXPECT_EQ(dB, 6.0);
    ASSERT_EQ(one.GetIFChRespCalDiffMaxToCenter(0, &dB), 0);
    EXPECT_DOUBLE_EQ(dB, 2.25);
}

// ---------------------------------------------------------------- RF channel response

TEST_F(Norm500, RfChanRespRoundTripAndVersion)
{
    RFChanRespPayload p;
    p.offsets = {-20e6, 0.0, 20e6};
    p.centres = {1e9, 2e9};
    // Rows are centre frequencies and columns are offsets, so on(1, 2) is the value at 2 GHz and
    // +20 MHz, 2.0. The payload holds one such matrix with the preamplifier off and one with it
    // on.
    p.off = {{-0.5f, 0.0f, 0.25f}, {-1.0f, 0.0f, 1.0f}};
    p.on = {{-0.75f, 0.0f, 0.5f}, {-2.0f, 0.0f, 2.0f}};
    RFChanRespCalibConstant k(dm, hw);
    ASSERT_EQ(decode(k, p.bytes()), 0);
    EXPECT_TRUE(k.OkToUse());
    EXPECT_EQ(payloadOf(k), p.bytes());
    Numa::VecReal64 o, c;
    Numa::MatReal32 off, on;
    ASSERT_EQ(k.GetCalibData(o, c, off, on), 0);
    EXPECT_EQ(c[1], 2e9);
    EXPECT_EQ(on(1, 2), 2.0f);

    // Version 1: refused, the data kept but not in force.
    RFChanRespPayload v1 = p;
    // Different centres show which table is held after the refusal: c[0] stays at 1 GHz and not 5
    // GHz. The loaded version does change to 1, so it does not describe the data that is kept.
    v1.version = 1;
    v1.centres = {5e9, 6e9};
    EXPECT_EQ(decode(k, v1.bytes()), 3307);
    EXPECT_FALSE(k.OkToUse());
    EXPECT_EQ(k.GetLoadedVersion(), 1);
    ASSERT_EQ(k.GetCalibData(o, c, off, on), 0);
    EXPECT_EQ(c[0], 1e9);
    EXPECT_EQ(payloadOf(k), p.bytes());
}

TEST_F(Norm500, RfChanRespDumpsAndAMissingDumpFolderFailsTheLoad)
{
    // With this option set, decoding also writes the two response matrices as CSV files, which the
    // test reads back.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_DUMP_CAL_DATA);
    RFChanRespPayload p;
    p.offsets = {-10e6, 10e6};
    p.centres = {1e9};
    p.off = {{-0.5f, 0.25f}};
    p.on = {{-1.5f, 1.25f}};
    RFChanRespCalibConstant k(dm, hw);
    ASSERT_EQ(decode(k, p.bytes()), 0);
    for (auto [name, second] : std::vector<std::pair<const char*, const char*>> {
             {"nj__rfcr_AmpPAOff.csv", "1e+09, -0.5, 0.25, "}, {"nj__rfcr_AmpPAOn.csv", "1e+09, -1.5, 1.25, "}}) {
        std::ifstream dump(kvx::platform::nightjarDir() / name);
        std::string line;
        ASSERT_TRUE(std::getline(dump, line)) << name;
        // The first line holds the offsets after an empty corner cell, and the lines below start
        // with their centre frequency. Each value is followed by a comma and a space, the last one
        // too.
        EXPECT_EQ(line, ",-1e+07, 1e+07, ");
        ASSERT_TRUE(std::getline(dump, line));
        EXPECT_EQ(line, second);
    }
    // No folder to write into (a file holds its place).
    fs::remove_all(kvx::platform::nightjarDir());
    std::ofstream(kvx::platform::engineeringDir() / "_nightjar") << "not a folder";
    RFChanRespCalibConstant d(dm, hw);
    // The payload is the one that loaded before, so the refusal comes from the dump alone. A table
    // whose dump cannot be written is not put in force.
    EXPECT_EQ(decode(d, p.bytes()), 3307);
    EXPECT_FALSE(d.OkToUse());
}

TEST_F(Norm500, RfChanRespSetCalibDataChecks)
{
    RFChanRespCalibConstant k(dm, hw);
    const double offs[3] = {-10e6, 0.0, 10e6}, ctrs[2] = {1e9, 2e9};
    const float values[4] = {1, 2, 3, 4};
    EXPECT_EQ(k.SetCalibData(0, 1, values), 302);  // no centres yet
    // The first argument selects the response that later SetCalibData calls write, here the one
    // with the preamplifier on.
    ASSERT_EQ(k.InitCalibData(1, 3, offs, 2, ctrs), 0);
    // This refused call names the other response. The checks at the end show that it did not
    // switch the selection, as the values land in the preamp-on matrix.
    EXPECT_EQ(k.InitCalibData(0, 3, nullptr, 2, ctrs), 302);
    // Rows run from 0 to 1 and a row takes 1 to 3 values, so counts of 0 and 4 are both refused.
    for (auto [row, count, v] : std::vector<std::tuple<int, int, const float*>> {
             {-1, 3, values}, {2, 3, values}, {0, 0, values}, {0, 4, values}, {0, 3, nullptr}})
        EXPECT_EQ(k.SetCalibData(row, count, v), 302) << row << " " << count;
    ASSERT_EQ(k.SetCalibData(1, 3, values), 0);
    // Writing a row does not put the table in force.
    EXPECT_FALSE(k.OkToUse());
    Numa::VecReal64 o, c;
    Numa::MatReal32 off, on;
    ASSERT_EQ(k.GetCalibData(o, c, off, on), 0);
    EXPECT_EQ(on(1, 2), 3.0f);  // the preamp-on response was selected
    EXPECT_EQ(off(1, 2), 0.0f);
    // Points that were not written read as 0.
    EXPECT_EQ(on(0, 0), 0.0f);
}

// A hardware object with a band plan of its own.
class PlanHW : public kvx::fakes::FakeHW {
public:
    using kvx::fakes::FakeHW::FakeHW;
    // Hands out a pointer into the plan vector, so the object keeps ownership: the caller must not
    // free the rows, and the plan must not change while they are in use. An empty plan gives a
    // count of 0 and a null pointer.
    void GetBandPlan(std::uint32_t* count, KVX_API::BandPlanEntry** rows) override
    {
        *count = static_cast<std::uint32_t>(plan.size());
        *rows = plan.empty() ? nullptr : plan.data();
    }
    std::vector<KVX_API::BandPlanEntry> plan;
};

std::vector<double> ghz(std::initializer_list<double> v)
{
    std::vector<double> out;
    for (double x : v)
        out.push_back(x * 1e9);
    return out;
}

TEST_F(Norm500, RfChanRespCalibFrequencies)
{
    // Start and stop are all the test sets; the braces zero the entry's other fields.
    auto band = [](double start, double stop) {
        KVX_API::BandPlanEntry e {};
        e.StartFreq = start;
        e.StopFreq = stop;
        return e;
    };
    // A wide band has three 10 MHz steps at each end and a coarse grid of 15 MHz between them. The
    // first point lies 1 MHz above the band's start and the last on its stop.
    std::vector<double> wide = ghz({3.001, 3.011, 3.021, 3.031});
    // The coarse grid runs from 3.031 + 0.015 = 3.046 GHz to 3.046 + 60 x 0.015 = 3.946 GHz. The
    // next point, 3.955, is one coarse step below the closing fine steps that start at 3.97, so
    // the gap before it is just 9 MHz.
    for (int k = 0; k < 61; ++k)
        wide.push_back(3.046e9 + k * 15e6);
    wide.push_back(3.955e9);
    for (double x : ghz({3.97, 3.98, 3.99, 4.0}))
        wide.push_back(x);
    // The same pattern with 30 MHz steps: 8.031 + 0.03 = 8.061, then 8.091, and 8.14 - 0.03 = 8.11
    // before the closing 10 MHz steps.
    std::vector<double> high = ghz({8.001, 8.011, 8.021, 8.031, 8.061, 8.091, 8.11, 8.14, 8.15, 8.16, 8.17});
    struct Case {
        const char* name;
        std::vector<KVX_API::BandPlanEntry> plan;
        double fMax;
        std::vector<double> expected;
    };
    // The first band, starting at 0, adds no points in these cases. In narrow bands a grid point
    // less than 10 MHz below the stop is left out: 3.041 is missing before 3.05, 3.011 before
    // 3.02, and 3.071 before 3.08.
    const std::vector<Case> cases = {
        {"narrow band", {band(0, 3e9), band(3e9, 3.05e9)}, 3.05e9, ghz({3.001, 3.011, 3.021, 3.031, 3.05})},
        {"wide band", {band(0, 3e9), band(3e9, 4e9)}, 4e9, wide},
        // Above 7.5 GHz the coarse step is 30 MHz: A = 8.061, B = 8.11 GHz.
        {"above 7.5 GHz", {band(0, 8e9), band(8e9, 8.17e9)}, 8.17e9, high},
        // The last band used reaches the maximum; bands starting above it are left out.
        {"extended last band",
         {band(0, 3e9), band(3e9, 3.02e9), band(3.02e9, 3.05e9), band(3.2e9, 4e9)},
         3.08e9,
         ghz({3.001, 3.02, 3.021, 3.031, 3.041, 3.051, 3.061, 3.08})},
    };
    for (const Case& c : cases) {
        PlanHW phw(dm);
        // Plan and maximum frequency belong to the hardware object, so they are filled in before
        // the table asks for its frequencies. A new object for each case keeps one plan from
        // leaking into the next.
        phw.plan = c.plan;
        phw.capabilities.MaxFreq = c.fMax;
        RFChanRespCalibConstant k(dm, phw);
        Numa::VecReal64 out;
        ASSERT_EQ(k.GetCalibFrequencies(out), 0) << c.name;
        // An ASSERT, because the loop below indexes the expected list by the size of the result.
        ASSERT_EQ(out.GetSize(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < out.GetSize(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1.0) << c.name << " point " << i;
    }
    PlanHW none(dm);
    RFChanRespCalibConstant k(dm, none);
    // Starts with three elements to show that a failed call empties the vector and does not leave
    // old frequencies in it.
    Numa::VecReal64 out(3);
    EXPECT_EQ(k.GetCalibFrequencies(out), 3004);
    EXPECT_EQ(out.GetSize(), 0u);
}

}  // namespace
