// The 500/600 calibration-constant container over a fake flash folder: which tables each
// board expects and how the two reports name the missing, damaged and too new ones, the
// alignment values and headrooms taken from the gain-normalisation file, and the path
// gain normalisation of the LF path, the RF path and a converter band.
#include <cstring>
#include <string>
#include <vector>

#include "family500/calconst/CalibrationConstants500.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_set_writer.hpp"

namespace kvx::family500test {
namespace {

using namespace KVX500_API;
namespace set = calset500;

// Descriptions of the tables, as the reports write them.
const std::string kDescLo1Out = "LO1 Output Power calibration constants",
                  kDescLo1MFCOut = "LO1 MFC Output Power calibration constants",
                  kDescOverride = "LO1 VCO Frequency override calibration constants",
                  kDescLo1Vco = "LO1 VCO preselection calibration constants",
                  kDescRefOsc = "Reference Oscillator calibration constants",
                  kDescRF1 = "RF signal path RF 1dB attenuator calibration constants",
                  kDescRF20 = "RF signal path RF 20dB attenuator calibration constants",
                  kDescRF10 = "RF signal path RF 10dB attenuator calibration constants",
                  kDescMfc = "MFC Amplitude calibration constants",
                  kDescIFVGA = "RF signal path IF-VGA calibration constants",
                  kDescIFAtten = "RF signal path IF-Atten calibration constants",
                  kDescIFChan = "IF channel response calibration constants",
                  kDescRFChan = "RF channel response calibration constants",
                  kDescLF = "LF signal path gain calibration constants",
                  kDescNorm = "RF signal path gain normalization calibration constants",
                  kDescPRBS = "PRBS normalization calibration constants",
                  kDescHigh = "Highband phase calibration constants",
                  kDescTG = "TG Flatness calibration constants",
                  kDescTgVco = "TG VCO preselection calibration constants",
                  kDescVNA = "VNA One Port calibration constants";

struct Board {
    const char* what;
    std::uint32_t revision;
    bool mfc, tg;
    double maxFreq;
    std::vector<std::string> infoOrder;  // descriptions in file-info order
};

const Board kRev6 {"revision 6, 3 GHz",
                   6,
                   false,
                   false,
                   3e9,
                   {kDescLo1Vco, kDescIFVGA, kDescIFAtten, kDescRefOsc, kDescRF1, kDescRF20, kDescIFChan, kDescRFChan,
                    kDescLF, kDescNorm, kDescPRBS}};
const Board kRev9 {"revision 9, converter, TG, 18 GHz",
                   9,
                   true,
                   true,
                   18e9,
                   {kDescLo1Out, kDescLo1MFCOut, kDescLo1Vco, kDescIFVGA, kDescIFAtten, kDescRefOsc, kDescRF1, kDescRF20,
                    kDescRF10, kDescMfc, kDescIFChan, kDescRFChan, kDescLF, kDescNorm, kDescPRBS, kDescHigh, kDescTG,
                    kDescTgVco, kDescVNA}};
const Board kRev11 {"revision 11, TG, 6 GHz",
                    11,
                    false,
                    true,
                    6e9,
                    {kDescLo1Out, kDescOverride, kDescLo1Vco, kDescIFVGA, kDescIFAtten, kDescRefOsc, kDescRF1, kDescRF20,
                     kDescIFChan, kDescRFChan, kDescLF, kDescNorm, kDescPRBS, kDescHigh, kDescTG, kDescTgVco,
                     kDescVNA}};

class Container500 : public CalConst500 {
protected:
    void board(const Board& b)
    {
        hw.capabilities.BoardRevision = b.revision;
        hw.capabilities.MFCInstalled = b.mfc ? 1 : 0;
        hw.capabilities.TgInstalled = b.tg ? 1 : 0;
        hw.capabilities.MaxFreq = b.maxFreq;
    }
    void putSet()
    {
        for (const auto& [name, bytes] : constantFileSet500())
            putFlashFile(name, bytes);
    }
    std::string errorText(CalibrationConstants500& c, std::int32_t size = 839)
    {
        std::vector<char> text(static_cast<std::size_t>(size), 'x');
        EXPECT_EQ(c.GetCalibConstantFilesErrorString(text.data(), size), 0);
        return text.data();
    }
    struct Info {
        std::vector<std::string> names, texts;
    };
    Info fileInfo(CalibrationConstants500& c)
    {
        std::vector<std::vector<char>> n(19, std::vector<char>(200)), t(19, std::vector<char>(100));
        std::vector<char*> np, tp;
        for (int i = 0; i < 19; ++i) {
            np.push_back(n[i].data());
            tp.push_back(t[i].data());
        }
        std::uint32_t count = 0;
        EXPECT_EQ(c.GetCalibConstantFileInfo(np.data(), tp.data(), &count), 0);
        Info out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out.names.push_back(np[i]);
            out.texts.push_back(tp[i]);
        }
        return out;
    }

    FamilyContext500 context {rf};
};

// Every expected table in force: nothing reported, one version per expected table.
TEST_F(Container500, FullSetOnEveryBoardReportsNothingMissing)
{
    putSet();
    for (const Board* b : {&kRev6, &kRev9, &kRev11}) {
        board(*b);
        CalibConstantBase::ResetProcessWideForTests();
        CalibrationConstants500 c(context, dm, hw);
        EXPECT_EQ(errorText(c), "") << b->what;
        const Info info = fileInfo(c);
        EXPECT_EQ(info.names, b->infoOrder) << b->what;
        for (std::size_t i = 0; i < info.texts.size(); ++i)
            EXPECT_TRUE(info.texts[i] != "MISSING" && info.texts[i].find("INVALID") == std::string::npos)
                << b->what << ": " << info.names[i] << " " << info.texts[i];
    }
}

// One file missing, damaged or too new, by board: the exact report text and the table's
// file-info entry.
TEST_F(Container500, MissingCorruptAndTooNewFilesAreNamedByBothReports)
{
    enum class Change { Remove, Corrupt, Version7 };
    struct Case {
        const Board* board;
        std::string file;
        Change change;
        std::string description;
        std::string version;
    };
    const std::vector<Case> cases = {
        {&kRev6, set::kRefOsc, Change::Remove, kDescRefOsc, "MISSING"},
        {&kRev6, set::kPRBSNorm, Change::Corrupt, kDescPRBS, "-1 (INVALID, EXPECTED <= 2)"},
        {&kRev9, set::kLo1MFCOutputPower, Change::Version7, kDescLo1MFCOut, "7 (INVALID, EXPECTED <= 1)"},
        {&kRev9, set::kMfcCsv[2], Change::Remove, kDescMfc, "MISSING"},
        {&kRev9, set::kTGFlatness, Change::Remove, kDescTG, "MISSING"},
        {&kRev11, set::kLo1VcoFreqOverride, Change::Corrupt, kDescOverride, "-1 (INVALID, EXPECTED <= 0)"},
        {&kRev11, set::kLo1OutputPower, Change::Version7, kDescLo1Out, "7 (INVALID, EXPECTED <= 1)"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dm.FlashFolder(0));
        putSet();
        board(*c.board);
        CalibConstantBase::ResetProcessWideForTests();
        Bytes b = readBytes(flashFile(c.file));
        if (c.change == Change::Remove) {
            std::filesystem::remove(flashFile(c.file));
        } else if (c.change == Change::Corrupt) {
            b.back() ^= 0x5A;
            putFlashFile(c.file, b);
        } else {
            const ParsedCalFile p = parseCalFile(b);
            Bytes payload = p.payload;
            payload[0] = 7;
            putFlashFile(c.file, CalFile::withText(p.header, payload).bytes());
        }
        CalibrationConstants500 k(context, dm, hw);
        const std::string what = std::string(c.board->what) + ", " + c.file;
        EXPECT_EQ(errorText(k), c.description + "\n") << what;
        const Info info = fileInfo(k);
        ASSERT_EQ(info.names, c.board->infoOrder) << what;
        for (std::size_t i = 0; i < info.names.size(); ++i) {
            if (info.names[i] == c.description) {
                EXPECT_EQ(info.texts[i], c.version) << what;
            }
        }
    }
}

// An empty flash on the smallest board lists the eleven tables it always expects, in the
// report order; a small buffer gets what fits, terminated, and nothing beyond it.
TEST_F(Container500, EmptyFlashSimulationAndSmallBuffer)
{
    board(kRev6);
    CalibrationConstants500 c(context, dm, hw);
    const std::string all = kDescLo1Vco + "\n" + kDescRefOsc + "\n" + kDescRF1 + "\n" + kDescRF20 + "\n" + kDescIFVGA +
                            "\n" + kDescIFAtten + "\n" + kDescIFChan + "\n" + kDescRFChan + "\n" + kDescLF + "\n" +
                            kDescNorm + "\n" + kDescPRBS + "\n";
    EXPECT_EQ(errorText(c), all);
    for (const std::string& v : fileInfo(c).texts)
        EXPECT_EQ(v, "MISSING");

    std::vector<char> small(24, 'x');
    ASSERT_EQ(c.GetCalibConstantFilesErrorString(small.data(), 10), 0);
    EXPECT_EQ(std::string(small.data()), all.substr(0, 9));
    EXPECT_EQ(std::string(small.begin() + 10, small.end()), std::string(14, 'x'));
    EXPECT_EQ(c.GetCalibConstantFilesErrorString(nullptr, 10), 302);
    EXPECT_EQ(c.GetCalibConstantFilesErrorString(small.data(), 0), 302);

    char* names[19] = {};
    std::uint32_t count = 99;
    EXPECT_EQ(c.GetCalibConstantFileInfo(names, nullptr, &count), 302);
    EXPECT_EQ(c.GetCalibConstantFileInfo(nullptr, names, &count), 302);
    EXPECT_EQ(count, 99u);

    dm.recorder().answer<std::uint8_t>("GetSimulationMode", 1);
    EXPECT_EQ(errorText(c), "");
}

// The longest report (every table of a late converter board with a tracking generator
// missing) fits the export's size exactly.
TEST_F(Container500, LongestReportFitsTheExportedLength)
{
    board({"revision 11, converter, TG, 18 GHz", 11, true, true, 18e9, {}});
    CalibrationConstants500 c(context, dm, hw);
    std::vector<char> text(4096, 'x');
    ASSERT_EQ(c.GetCalibConstantFilesErrorString(text.data(), 4096), 0);
    EXPECT_EQ(std::strlen(text.data()) + 1, 839u);
}

TEST_F(Container500, AlignmentValuesAndHeadroomsComeFromTheGainNormalisationFile)
{
    board(kRev9);
    {
        CalibrationConstants500 none(context, dm, hw);
        EXPECT_EQ(none.GetPathHeadroom(true), 3.0);
        EXPECT_EQ(none.GetPathHeadroom(false), 4.0);
        float v = 1.0f;
        (void)CalibConstantBase::GetAlignmentValue(112e6, &v);
        EXPECT_EQ(v, 0.0f);
    }
    putSet();
    CalibrationConstants500 c(context, dm, hw);
    EXPECT_EQ(c.GetPathHeadroom(true), set::kLFHeadroom);
    EXPECT_EQ(c.GetPathHeadroom(false), set::kRFHeadroom);
    // The preamplifier-on row is stored last.
    float v = 0.0f;
    ASSERT_EQ(CalibConstantBase::GetAlignmentValue(10e6, &v), 0);
    EXPECT_EQ(v, -40.5f);
    ASSERT_EQ(CalibConstantBase::GetAlignmentValue(112e6, &v), 0);
    EXPECT_EQ(v, -41.5f);
    c.SetRFPathHeadroom(6.0);
    EXPECT_EQ(c.GetPathHeadroom(false), 6.0);
    EXPECT_EQ(c.GetPathHeadroom(true), set::kLFHeadroom);
}

// The 10 dB step's measured gains move by 0.09 dB per degree they were measured above the
// gain-normalisation file's stop temperature (the set: measured at 40.0, stopped at 41.25);
// without that file nothing moves.
TEST_F(Container500, TenDecibelGainsFollowTheAlignmentTemperature)
{
    board(kRev9);
    putSet();
    auto row1 = [](CalibrationConstants500& c) {
        std::int32_t n = 0;
        float* gains = nullptr;
        double *freqs = nullptr, *temps = nullptr;
        EXPECT_EQ(c.GetRFPathRF10dBAtten()->GetCalibData(1, &n, &gains, &freqs, &temps), 0);
        const std::vector<float> out(gains, gains + n);
        delete[] gains;
        delete[] freqs;
        delete[] temps;
        return out;
    };
    {
        CalibrationConstants500 c(context, dm, hw);
        EXPECT_EQ(row1(c), std::vector<float>(3, -10.25f + 0.09f * (40.0f - 41.25f)));
    }
    std::filesystem::remove(flashFile(set::kGainNorm));
    CalibrationConstants500 c(context, dm, hw);
    EXPECT_EQ(row1(c), std::vector<float>(3, -10.25f));
}

// The path gain normalisation with the set's constant-valued tables: which terms each
// path uses, with which settings, and the override file's two keywords.
TEST_F(Container500, PathGainNormalisationByPath)
{
    board(kRev9);
    putSet();
    CalibrationConstants500 c(context, dm, hw);
    kvx::fakes::FakeConfigFile cfg {hw.recorder()};
    hw.HwConfigFile = &cfg;
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_APPLY_CAL);
    auto& tune = hw.freqSettings;
    auto& gains = hw.refLevelSettings;
    gains.IFVGASetting = 10;
    gains.IFAttenSetting = 20;
    const double gVGA = c.GetRFPathIFVGA()->GetRelativeGain(10);
    const double gAtt = c.GetRFPathIFAtten()->GetRelativeGain(20);
    ASSERT_NE(gVGA, 0.0);

    // LF path at 1 MHz: the LF table's three attenuators at the unrounded centre.
    tune.LFPath = 1;
    tune.CenterFreq = 1.2e6;
    tune.TunedCenterFreq = 1.4e6;
    gains.RF1dBAttenSetting = 10;
    gains.RF20dBAttenSetting = 1;
    gains.MFC10dBAttenSetting = 1;
    LFPathGainCalibConstant& lf = *c.GetLFPathGain();
    const double lfDiff = c.GetRFPathGainNorm()->GetAlignmentDifference(false, 0);
    EXPECT_EQ(lfDiff, 0.5);
    const double lfExpected =
        -(lf.RFAttn1_dB(false, 10.0f, 1.2e6) + lf.RFAttn20_dB(false, true, 1.2e6) + lf.RFAttn10_dB(false, true, 1.2e6) -
          lfDiff);
    EXPECT_DOUBLE_EQ(c.GetPathGainNormalization(), lfExpected);
    EXPECT_NE(lf.RFAttn20_dB(false, true, 1.2e6), 0.0);
    EXPECT_NE(lf.RFAttn10_dB(false, true, 1.2e6), 0.0);

    // RF path, a band without the converter: 1 dB, 20 dB, 10 dB baseline and IF stages.
    tune.LFPath = 0;
    tune.FilterBand = 3;
    tune.CenterFreq = 1e9;
    tune.TunedCenterFreq = 1e9 + 0.4e6;  // rounds to 1 GHz
    hw.recorder().answer<bool>("IsMFCFilterBand", false);
    const double rfDiff = c.GetRFPathGainNorm()->GetAlignmentDifference(false, 1);
    const double rfExpected = -(c.GetRFPathRF1dBAtten()->Gain_dB(false, 10, 1e9) +
                                c.GetRFPathRF20dBAtten()->Gain_dB(false, true, 1e9) +
                                c.GetRFPathRF10dBAtten()->Gain_dB(false, true, 1e9) + gVGA + gAtt - rfDiff);
    EXPECT_DOUBLE_EQ(c.GetPathGainNormalization(), rfExpected);

    // A converter band with the 1 dB attenuator at 0: the converter's correction at the
    // total attenuation and the 10 dB baseline, no 1 dB or 20 dB term.
    hw.recorder().answer<bool>("IsMFCFilterBand", true);
    gains.RF1dBAttenSetting = 0;
    gains.RF20dBAttenSetting = 0;
    const double mfc = c.GetMfcAmplitude()->GetAmplitudeCorrection(1e9, false, 10.0);
    const double mfcExpected =
        -(mfc + c.GetRFPathRF10dBAtten()->Gain_dB(false, true, 1e9) + gVGA + gAtt - rfDiff);
    EXPECT_DOUBLE_EQ(c.GetPathGainNormalization(), mfcExpected);
    EXPECT_EQ(logCount("10dB baseline:"), 1);
    EXPECT_EQ(logCount("RF1dB("), 1);  // the earlier RF tuning only

    // APPLYGAINNORM 0 drops the drift; TOTALPATHGAIN replaces the result.
    cfg.overrides.ApplyGainNormSet = true;
    cfg.overrides.ApplyGainNorm = false;
    EXPECT_DOUBLE_EQ(c.GetPathGainNormalization(), mfcExpected - rfDiff);
    cfg.overrides.TotalPathGainSet = true;
    cfg.overrides.TotalPathGain = -7.25;
    EXPECT_EQ(c.GetPathGainNormalization(), -7.25);

    // The bypass option answers 0.0 before anything, and logs nothing.
    KVX_API::GLOGGER().resetLog();
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_BYPASS_CW_ADJUST);
    EXPECT_EQ(c.GetPathGainNormalization(), 0.0);
    EXPECT_EQ(logCount("PathGainNorm"), 0);
    hw.HwConfigFile = nullptr;
}

}  // namespace
}  // namespace kvx::family500test
