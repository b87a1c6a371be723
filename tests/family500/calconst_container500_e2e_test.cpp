// The calibration-constant container of the emulated instrument, read through the
// exports: the whole set of files added through the flash exports is in force at the next
// connection, a damaged file is named by both reports, the tables a smaller model does not
// expect are not asked for, and the reference-oscillator code reaches the configuration.
#include <cstring>
#include <string>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/RefOscCalibConstant.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

namespace set = calset500;

class Container500OnInstrument : public Emulated500 {
protected:
    struct Reports {
        std::string error;
        std::vector<std::string> names, versions;
    };
    Reports reports()
    {
        Reports out;
        std::vector<char> text(CALIB_CONSTANT_FILES_ERROR_STRING_LEN, 'x');
        EXPECT_EQ(GetCalibConstantFilesErrorString(text.data(), CALIB_CONSTANT_FILES_ERROR_STRING_LEN), noError);
        out.error = text.data();
        std::vector<std::vector<char>> n(CALIB_CONSTANT_FILES_MAX_ENTRIES,
                                         std::vector<char>(CALIB_CONSTANT_FILE_NAME_LEN));
        std::vector<std::vector<char>> v(CALIB_CONSTANT_FILES_MAX_ENTRIES,
                                         std::vector<char>(CALIB_CONSTANT_FILE_VERSION_LEN));
        std::vector<char*> np, vp;
        for (int i = 0; i < CALIB_CONSTANT_FILES_MAX_ENTRIES; ++i) {
            np.push_back(n[i].data());
            vp.push_back(v[i].data());
        }
        int32_t count = 0;
        EXPECT_EQ(GetCalibConstantFilesVersion(np.data(), vp.data(), &count), noError);
        for (int32_t i = 0; i < count; ++i) {
            out.names.push_back(np[i]);
            out.versions.push_back(vp[i]);
        }
        return out;
    }
    // Adds the set (without the files named) and connects again to load it.
    void putSetAndReconnect(const std::vector<std::string>& leaveOut = {})
    {
        connect();
        for (const auto& [name, bytes] : constantFileSet500()) {
            bool skip = false;
            for (const auto& l : leaveOut)
                skip = skip || l == name;
            if (!skip) {
                ASSERT_EQ(putFlashFile(name, bytes), noError) << name;
            }
        }
        reconnect();
    }
};

class ConverterBoard500 : public Container500OnInstrument {
protected:
    ConverterBoard500()
    {
        boardRevision_ = 9;
        converter_ = kvx::emu::Board500::Converter::GHz18;
    }
};

TEST_F(ConverterBoard500, EveryTableInForceAndADamagedFileNamed)
{
    putSetAndReconnect();
    Reports r = reports();
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.names.size(), 19u);
    for (std::size_t i = 0; i < r.versions.size(); ++i)
        EXPECT_TRUE(r.versions[i] != "MISSING" && r.versions[i].find("INVALID") == std::string::npos)
            << r.names[i] << ": " << r.versions[i];
    std::uint32_t dac = 0;
    ASSERT_EQ(CONFIG_GetValueRefOscDac(&dac), noError);
    EXPECT_EQ(dac, set::kRefOscCode);

    // The LO drivers' reads of the output-power tables.
    auto* cal = dynamic_cast<KVX500_API::cCalibration500*>(dataManager().GetCalibration());
    ASSERT_NE(cal, nullptr);
    std::int32_t level = 0, current = 0;
    ASSERT_EQ(cal->GetLo1OutputLevel(5e9, &level, &current), noError);
    EXPECT_EQ(level, set::kLo1Level);
    EXPECT_EQ(current, set::kLo1Current);
    ASSERT_EQ(cal->GetLo1MFCOutputLevel(12e9, &level, &current), noError);
    EXPECT_EQ(level, set::kLo1MFCLevel);
    EXPECT_EQ(current, set::kLo1MFCCurrent);
    EXPECT_EQ(cal->GetLo1OutputLevel(5e9, nullptr, &current), errorParameter);
    // ... which reach the LO1 synthesizer (this board's LMX2594) at a tune in the RF path:
    // OUTA_PWR (register 44, bits 8-13) and OUT_ISEL (register 45, bits 9-10).
    ASSERT_EQ(CONFIG_SetCenterFreq(2.4e9), noError);
    EXPECT_EQ((emu().lmx2594Register(44) >> 8) & 0x3F, static_cast<std::uint32_t>(set::kLo1Level));
    EXPECT_EQ((emu().lmx2594Register(45) >> 9) & 0x3, static_cast<std::uint32_t>(set::kLo1Current));

    // The test-station text (cut to its field) goes into the header of every table stored
    // afterwards.
    const std::string station = "ST-" + std::string(57, '7');
    ASSERT_EQ(cal->SetTestStationVersion(station.c_str()), noError);
    EXPECT_EQ(cal->SetTestStationVersion(nullptr), errorParameter);
    EXPECT_EQ(KVX500_API::CalibConstantBase::GetTestStationVersion(), station.substr(0, 49));
    ASSERT_EQ(cal->Constants().GetRefOsc()->SetDACValue(set::kRefOscCode), noError);
    ASSERT_EQ(cal->Constants().GetRefOsc()->StoreToDevice(), noError);
    ReturnStatus taken = errorFailed;
    const ParsedCalFile stored = parseCalFile(takeFlashFile(set::kRefOsc, &taken));
    ASSERT_EQ(taken, noError);
    EXPECT_NE(stored.header.find("Test Station Version: ST-777"), std::string::npos) << stored.header;
    KVX500_API::CalibConstantBase::SetTestStationVersion("");

    FileBytes damaged = constantFileSet500().at(set::kPRBSNorm);
    damaged.back() ^= 0x33;
    ASSERT_EQ(putFlashFile(set::kPRBSNorm, damaged), noError);
    reconnect();
    r = reports();
    EXPECT_EQ(r.error, "PRBS normalization calibration constants\n");
    ASSERT_EQ(r.names.size(), 19u);
    EXPECT_EQ(r.names[14], "PRBS normalization calibration constants");
    EXPECT_EQ(r.versions[14], "-1 (INVALID, EXPECTED <= 2)");
}

class SmallModel500 : public Container500OnInstrument {
protected:
    SmallModel500() { model_ = "KVX503A"; }
};

// The model's maximum frequency is known before the container is built: a 3 GHz model
// with the high band fitted does not ask for the high-band phase table.
TEST_F(SmallModel500, HighBandPhaseNotExpectedBelowFourGigahertz)
{
    putSetAndReconnect({set::kHighPhase});
    EXPECT_EQ(reports().error, "");
}

// Revision 11: the LO1 VCO frequency overrides of the set replace the working reference map.
TEST_F(Container500OnInstrument, Lo1VcoOverridesReachTheReferenceMap)
{
    putSetAndReconnect();
    EXPECT_EQ(reports().error, "");
    const KVX500_API::Lo1RefMap working = KVX500_API::Lo1ReferenceMaps::instance().Working();
    ASSERT_EQ(working.size(), 1u);
    EXPECT_EQ(working.begin()->first, 4100.25);
    EXPECT_EQ(working.begin()->second.reference, 100.0);
    EXPECT_EQ(working.begin()->second.range, 25.0);
    EXPECT_EQ(working.begin()->second.freqOffset, 300);
}

TEST_F(Container500OnInstrument, RefOscDacIsTheBoardDefaultWithoutItsFile)
{
    connect();
    std::uint32_t dac = 0;
    ASSERT_EQ(CONFIG_GetValueRefOscDac(&dac), noError);
    EXPECT_EQ(dac, 512u);
}

}  // namespace
}  // namespace kvx::family500test
