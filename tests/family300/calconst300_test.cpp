// The 300 family's calibration constants of blocks 1 to 4 over an emulated instrument:
// payloads written here by hand from the block layouts go through the emulated
// cal-config store byte for byte, the chips (thermometer, reference DAC, LF VGA) are the
// family's drivers on the emulated SPI bus.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "api/usb/cUSBController.hpp"
#include "common/backend_factory.hpp"
#include "common/chip_interfaces.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "family300/calconst/LFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathIFVGACalibConstant.hpp"
#include "family300/calconst/RFPathRFAttenCalibConstant.hpp"
#include "family300/calconst/RefOscCalibConstant.hpp"
#include "family300/hw/cControlRegisters300.hpp"
#include "family300/hw/cHW300.hpp"
#include "numa/Interpolation.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "tests/family300/calconst300_fixture.hpp"

namespace kvx::family300test {
namespace {

using namespace KVX300_API;
using Bytes = std::vector<std::uint8_t>;

// ---- golden payloads through the store -------------------------------------------------

TEST_F(CalConst300, GoldenPayloadsLoadAndStoreByteForByte)
{
    start(7);
    struct Case {
        std::uint16_t block;
        Bytes bytes;
        std::size_t size;
    };
    // The sizes follow from the layouts. Block 2 has a 36-byte header, two 12-float tables (96
    // bytes) and two row keys (8), so 140 bytes, then 16 bytes per frequency; three frequencies
    // make 188. Block 4 has a 24-byte header and nine settings (36 bytes), so 60 bytes, then 8 + 9
    // * 4 = 44 bytes per frequency; three make 192.
    const Case cases[] = {
        {1, Payload {}.i32(1).i32(700).f64(31.5).b, 16},
        {2, block2().b, 188},
        {3, block3().b, 272},
        {4, block4().b, 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // Checks the handwritten payload before the codec sees it, so a slip in the builder shows
        // up here and not as a decoder failure.
        ASSERT_EQ(c.bytes.size(), c.size);
        emu().setBlock(c.block, c.bytes);
        std::unique_ptr<CalibConstantBase> k;
        switch (c.block) {
        case 1:
            k = make<RefOscCalibConstant>();
            break;
        case 2:
            k = make<LFPathGainCalibConstant>();
            break;
        case 3:
            k = make<RFPathIFVGACalibConstant>();
            break;
        default:
            k = make<RFPathRFAttenCalibConstant>();
            break;
        }
        EXPECT_EQ(k->GetBlockId(), c.block);
        ASSERT_EQ(k->LoadFromDevice(), 0);
        EXPECT_TRUE(k->IsValid());
        // Only the oscillator block carries version 1 in these payloads; the other three formats
        // are at version 0.
        EXPECT_EQ(k->GetLoadedVersion(), c.block == 1 ? 1 : 0);
        emu().setBlock(c.block, {0xEE});  // the store below must write every byte again
        ASSERT_EQ(k->StoreToDevice(), 0);
        EXPECT_EQ(stored(c.block), c.bytes);
    }
}

TEST_F(CalConst300, RefOscLoadTunesTheOscillatorOnce)
{
    start(7);
    emu().setBlock(1, Payload {}.i32(1).i32(700).f64(31.5).b);
    RefOscCalibConstant k(hw_.get(), ctl_.get());
    // The count is taken after start() and the constructor, so DAC writes made while the board
    // comes up do not count against the load.
    const std::size_t before = dacWords().size();
    ASSERT_EQ(k.LoadFromDevice(), 0);
    const auto words = dacWords();
    // Loading has a side effect on the hardware: the decoded code goes to the reference DAC, and
    // exactly once. A second write would fail here even if it carried the same code.
    ASSERT_EQ(words.size(), before + 1);
    EXPECT_EQ(words.back(), dacWord(700));
    std::int32_t code = 0;
    double t = 0;
    EXPECT_EQ(k.GetDACValue(&code), 0);
    EXPECT_EQ(code, 700);
    EXPECT_EQ(k.GetCalTemperature(&t), 0);
    EXPECT_EQ(t, 31.5);
}

// Reading and writing follow different versions. The decoder goes by the version in the payload,
// while the encoder writes the version the board expects, so one load and store turns a 16-byte
// version 1 block into an 8-byte version 0 block without the temperature.
TEST_F(CalConst300, VersionOneOnAnOlderBoardLoadsItsTemperatureAndStoresVersionZero)
{
    start(6);
    emu().setBlock(1, Payload {}.i32(1).i32(321).f64(-4.25).b);
    RefOscCalibConstant k(hw_.get(), ctl_.get());
    EXPECT_EQ(k.GetExpectedVersion(), 0);
    ASSERT_EQ(k.LoadFromDevice(), 0);
    double t = 0;
    EXPECT_EQ(k.GetCalTemperature(&t), 0);
    EXPECT_EQ(t, -4.25);
    ASSERT_EQ(k.StoreToDevice(), 0);
    EXPECT_EQ(stored(1), Payload {}.i32(0).i32(321).b);

    // A version-0 block gives no temperature.
    ASSERT_EQ(k.LoadFromDevice(), 0);
    EXPECT_EQ(k.GetCalTemperature(&t), 3004);
    std::int32_t code = 0;
    EXPECT_EQ(k.GetDACValue(&code), 0);
    EXPECT_EQ(code, 321);
}

// ---- decoder rejections ------------------------------------------------------------------

TEST_F(CalConst300, RefusedPayloadsKeepThePreviousContents)
{
    start(7);
    // Takes the payload by value, so cutting it to n bytes leaves the caller's builder untouched.
    // The lengths used sit just short of a complete block, such as 187 of 188 bytes.
    auto withLength = [](Payload p, std::size_t n) {
        p.b.resize(n);
        return p.b;
    };
    struct Case {
        const char* what;
        std::uint16_t block;
        Bytes bytes;
    };
    // Each case departs from a good payload in one respect, so the check it aims at is the one
    // that must refuse it. The offsets are tight: in block 3 the gains start at 144 and end at
    // 272, the payload size, so 145 runs one byte over. In block 4, 0x40000000 settings times 4
    // frequencies is 2^32, which wraps to 0 in 32 bits; the size check has to survive that
    // product.
    const Case cases[] = {
        {"empty", 1, {}},
        {"version 2", 1, Payload {}.i32(2).i32(5).b},
        {"version 0 truncated", 1, Bytes {0, 0, 0, 0, 5, 0}},
        {"version 1 truncated", 1, withLength(Payload {}.i32(1).i32(5).f64(20.0), 12)},
        {"code 1024", 1, Payload {}.i32(0).i32(1024).b},
        {"code -1", 1, Payload {}.i32(0).i32(-1).b},
        {"version 1", 2, block2().at(0, 1).b},
        {"three rows", 2, block2().at(8, 3).b},
        {"eleven steps", 2, block2().at(4, 11).b},
        {"no frequency", 2, block2().at(12, 0).b},
        {"table past the end", 2, block2().at(32, 168).b},
        {"negative offset", 2, block2().at(16, -4).b},
        {"huge count", 2, block2().at(12, 0x7FFFFFFF).b},
        {"frequencies not increasing", 2, block2().at(140 + 8 + 4, 0).at(140 + 8, 0).b},  // freqs[1] = 0
        {"truncated", 2, withLength(block2(), 187)},
        {"header only", 2, withLength(block2(), 20)},
        {"31 settings", 3, block3().at(4, 31).b},
        {"version 1", 3, block3().at(0, 1).b},
        {"gains past the end", 3, block3().at(12, 145).b},
        {"settings not increasing", 3,
         Payload {}.i32(0).i32(32).i32(16).i32(144).f32s(std::vector<float>(32, 0.0f)).f32s(ifGains()).b},
        {"no interval holds 0 dB", 3,
         [] {
             std::vector<float> s;
             // Settings 1 to 32 are strictly increasing and so pass the order check. They are
             // refused because relative gains are measured from the 0 dB point, which no interval
             // of this axis contains.
             for (int i = 0; i < 32; ++i)
                 s.push_back(static_cast<float>(i + 1));
             return Payload {}.i32(0).i32(32).i32(16).i32(144).f32s(s).f32s(ifGains()).b;
         }()},
        {"truncated", 3, withLength(block3(), 271)},
        {"one setting", 4, block4().at(4, 1).b},
        {"no frequency", 4, block4().at(8, 0).b},
        {"settings not increasing", 4, block4().at(24 + 4, 0).b},  // settings[1] = 0
        {"frequencies not increasing", 4, block4().at(60 + 8, 0).at(60 + 12, 0).b},  // freqs[1] = 0
        {"settings past the end", 4, block4().at(12, 190).b},
        {"product overflows", 4, block4().at(4, 0x40000000).at(8, 4).b},
        {"truncated", 4, withLength(block4(), 191)},
    };
    // Index 0 is a filler, here and in ks, so that a block number indexes both arrays directly.
    const Bytes golden[5] = {{}, Payload {}.i32(1).i32(700).f64(31.5).b, block2().b, block3().b, block4().b};
    RefOscCalibConstant k1(hw_.get(), ctl_.get());
    LFPathGainCalibConstant k2(hw_.get(), ctl_.get());
    RFPathIFVGACalibConstant k3(hw_.get(), ctl_.get());
    RFPathRFAttenCalibConstant k4(hw_.get(), ctl_.get());
    CalibConstantBase* ks[5] = {nullptr, &k1, &k2, &k3, &k4};
    // All four objects hold good contents before the first bad payload arrives; without that,
    // "keeps the previous contents" would only be tested against reset values.
    for (int b = 1; b <= 4; ++b)
        ASSERT_EQ(ks[b]->DeserializePayload(golden[b].data(), static_cast<std::int32_t>(golden[b].size())), 0);
    const std::size_t dacBefore = dacWords().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + ": " + c.what);
        CalibConstantBase& k = *ks[c.block];
        // Every malformed payload gives the same status, 3307, whatever the reason. A block that
        // was never written gives 3306 instead.
        EXPECT_EQ(k.DeserializePayload(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), 3307);
        EXPECT_TRUE(k.IsValid());
        std::uint8_t* raw = nullptr;
        std::int32_t size = 0;
        // Encoding the object again and comparing all bytes shows that a refused payload changed
        // nothing, not even the fields decoded before the fault was met. The buffer is handed to
        // the caller, and kept holds it until the comparison is done.
        ASSERT_EQ(k.SerializePayload(&raw, &size), 0);
        const PayloadBuffer kept(raw);
        EXPECT_EQ(Bytes(raw, raw + size), golden[c.block]);
    }
    EXPECT_EQ(dacWords().size(), dacBefore);  // a refused code never reaches the DAC
}

// ---- storage ------------------------------------------------------------------------------

TEST_F(CalConst300, NeverWrittenBlockLeavesResetValues)
{
    start(7);
    RFPathIFVGACalibConstant ifvga(hw_.get(), ctl_.get());
    RFPathRFAttenCalibConstant att(hw_.get(), ctl_.get());
    LFPathGainCalibConstant lf(hw_.get(), ctl_.get());
    RefOscCalibConstant ref(hw_.get(), ctl_.get());
    // A failed load must leave the object usable: it reports not loaded and version -1, yet the
    // getters below still answer from reset values.
    for (CalibConstantBase* k : std::initializer_list<CalibConstantBase*> {&ref, &lf, &ifvga, &att}) {
        EXPECT_EQ(k->LoadFromDevice(), 3306) << k->GetDescription();
        EXPECT_FALSE(k->IsLoaded());
        EXPECT_EQ(k->GetLoadedVersion(), -1);
    }
    std::int32_t code = 0;
    EXPECT_EQ(ref.GetDACValue(&code), 0);
    EXPECT_EQ(code, 512);  // the board's default
    // Without calibration the nominal value stands in: the IF VGA's relative gain is the setting
    // itself, and the attenuator's gain is the setting with its sign turned.
    EXPECT_EQ(ifvga.GetRelativeGain(7.25), 7.25);
    EXPECT_EQ(att.GetAttenuatorGain(14.0, 1e9), -14.0);
    EXPECT_EQ(lf.GetLFPathGain(0.0, 1e6), -10.7);  // the gain model's LF path gain
}

TEST_F(CalConst300, DescriptionsAndDebugFilesOfTheBlockTable)
{
    const char* expected[8][2] = {
        {"Reference Oscillator calibration constants", "qm_refOscCC.bin"},
        {"LF signal path gain calibration constants", "qm_lfspGainCC.bin"},
        {"RF signal path IF-VGA calibration constants", "qm_rfspIFVGACC.bin"},
        {"RF signal path RF attenuator calibration constants", "qm_rfspRFAttenCC.bin"},
        {"RF signal path gain calibration constants", "qm_rfspGainCC.bin"},
        {"IF channel response calibration constants", "qm_ifChanRespCC.bin"},
        {"RF signal path gain normalization calibration constants", nullptr},
        {"IF channel response normalization calibration constants", "qm_ifChanRespNormCC.bin"},
    };
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(kCalBlocks[i].block, i + 1);
        EXPECT_STREQ(kCalBlocks[i].description, expected[i][0]);
        // The seventh block has no debug file, so its null entry is checked by itself; the other
        // names go through mapFixedPath, which must place them in the engineering folder.
        if (expected[i][1] == nullptr) {
            EXPECT_EQ(kCalBlocks[i].debugFile, nullptr);
        } else {
            EXPECT_EQ(kvx::platform::mapFixedPath(kCalBlocks[i].debugFile),
                      kvx::platform::engineeringDir() / expected[i][1]);
        }
    }
}

TEST_F(CalConst300, NormStorageNeedsFirmwareZeroSevenOrLater)
{
    // 0x0100 is the telling case: its low byte is 0, below 7, yet it is later than 0x0007. The
    // comparison has to use the whole version word and not the minor byte alone.
    const std::pair<std::uint16_t, bool> cases[] = {{0x0006, false}, {0x0007, true}, {0x0100, true}, {0x0105, true}};
    for (const auto& [fw, supported] : cases) {
        start(7, fw);
        RefOscCalibConstant k(hw_.get(), ctl_.get());
        EXPECT_EQ(k.IsNormStorageSupported(), supported) << std::hex << fw;
        // Each round needs a fresh instrument because the firmware version is given at start. The
        // framework calls TearDown once more after the last round, so it has to tolerate a
        // repeated call.
        TearDown();
    }
}

TEST_F(CalConst300, ExportThenImportReproducesTheBytes)
{
    start(7);
    const std::filesystem::path dir = root_.path() / "files";
    std::filesystem::create_directories(dir);
    const Bytes golden[4] = {Payload {}.i32(1).i32(700).f64(31.5).b, block2().b, block3().b, block4().b};
    std::unique_ptr<CalibConstantBase> ks[4] = {make<RefOscCalibConstant>(), make<LFPathGainCalibConstant>(),
                                                make<RFPathIFVGACalibConstant>(), make<RFPathRFAttenCalibConstant>()};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i + 1);
        ASSERT_EQ(ks[i]->DeserializePayload(golden[i].data(), static_cast<std::int32_t>(golden[i].size())), 0);
        const std::string path = (dir / ("k" + std::to_string(i))).string();
        ASSERT_EQ(ks[i]->ExportToFile(path.c_str()), 0);
        // Clearing the flag first makes the IsLoaded check below prove that the import set it,
        // since it might otherwise be left over from the earlier decoding.
        ks[i]->SetLoaded(false);
        ASSERT_EQ(ks[i]->ImportFromFile(path.c_str()), 0);
        EXPECT_TRUE(ks[i]->IsLoaded());
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), golden[i]);
        // The debug file in the engineering folder takes the same bytes.
        ASSERT_EQ(ks[i]->ExportDebugFile(), 0);
        ASSERT_EQ(ks[i]->ImportDebugFile(), 0);
    }
    std::ifstream in(kvx::platform::engineeringDir() / "qm_rfspRFAttenCC.bin", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), golden[3]);
}

TEST_F(CalConst300, FilesThatCannotBeTakenAnswerClearly)
{
    start(7);
    RFPathIFVGACalibConstant k(hw_.get(), ctl_.get());
    const std::filesystem::path dir = root_.path() / "files";
    std::filesystem::create_directories(dir);
    const std::string big = (dir / "big").string();
    {
        // The inner scope closes the file before it is resized. resize_file then extends it to
        // 10000001 bytes without the test having to write them.
        std::ofstream(big, std::ios::binary).put('x');
    }
    std::filesystem::resize_file(big, 10000001);
    // A file that opens but is too long gives 3306. The paths below, which cannot be read as a
    // file at all (missing, a folder, null), give 3003.
    EXPECT_EQ(k.ImportFromFile(big.c_str()), 3306);
    EXPECT_EQ(k.ImportFromFile((dir / "missing").c_str()), 3003);
    EXPECT_EQ(k.ImportFromFile(dir.c_str()), 3003);
    EXPECT_EQ(k.ImportFromFile(nullptr), 3003);
    // Export does not create missing parent folders; it fails with the same 3003.
    EXPECT_EQ(k.ExportToFile((dir / "no" / "such" / "folder").c_str()), 3003);
    EXPECT_FALSE(k.IsLoaded());

    // The debug file is never reached through a link.
    const auto eng = kvx::platform::engineeringDir();
    // The folder has to exist before the link can be placed in it under the debug file name of
    // block 3.
    kvx::platform::ensurePrivateDir(eng);
    const std::filesystem::path target = dir / "target";
    {
        std::ofstream(target, std::ios::binary) << "keep";
    }
    std::filesystem::create_symlink(target, eng / "qm_rfspIFVGACC.bin");
    EXPECT_EQ(k.ExportDebugFile(), 3003);
    EXPECT_EQ(k.ImportDebugFile(), 3003);
    std::ifstream in(target);
    std::string text;
    in >> text;
    // The status alone would not show whether the export wrote through the link before failing;
    // the unchanged text does.
    EXPECT_EQ(text, "keep");
}

TEST_F(CalConst300, StoreMarksLoadedEvenWithResetValues)
{
    start(7);
    RFPathRFAttenCalibConstant att(hw_.get(), ctl_.get());
    ASSERT_FALSE(att.IsLoaded());
    // The reset attenuator table is complete in itself (nine settings, one frequency, nine gains),
    // so it can be encoded and stored. The reset LF path table cannot, as
    // MismatchedTablesAreNotEncoded shows.
    ASSERT_EQ(att.StoreToDevice(), 0);
    EXPECT_TRUE(att.IsLoaded());
    // Nine settings at one frequency, all gains 0.
    Payload p;
    // Header 24 bytes, settings from 24 to 60, the single frequency 0.0 from 60 to 68, then nine
    // gains, 104 bytes in all.
    p.i32(0).i32(9).i32(1).i32(24).i32(60).i32(68).f32s(kAttSettings).f64(0.0);
    for (int i = 0; i < 9; ++i)
        p.f32(0.0f);
    EXPECT_EQ(stored(4), p.b);
}

TEST_F(CalConst300, MismatchedTablesAreNotEncoded)
{
    start(7);
    LFPathGainCalibConstant lf(hw_.get(), ctl_.get());  // reset: a 1 x 1 table, no axis
    // Encoding fails with 3308 before anything is written. The checks below confirm it from three
    // sides: the object is not marked loaded, the block's length still reads 0xFFFFFFFF as in an
    // unwritten block, and no debug file appears.
    EXPECT_EQ(lf.StoreToDevice(), 3308);
    EXPECT_EQ(lf.ExportDebugFile(), 3308);
    EXPECT_FALSE(lf.IsLoaded());
    EXPECT_EQ(emu().block(2).length, 0xFFFFFFFFu);
    EXPECT_FALSE(std::filesystem::exists(kvx::platform::engineeringDir() / "qm_lfspGainCC.bin"));
}

// ---- accessors -----------------------------------------------------------------------------

TEST_F(CalConst300, AttenuatorGainExtrapolatesFromTheLastTwoRows)
{
    start(7);
    RFPathRFAttenCalibConstant k(hw_.get(), ctl_.get());
    const Bytes b = block4().b;
    ASSERT_EQ(k.DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
    // Relative gain of setting s at fractional column c: -s (1 + 0.01 c).
    struct Case {
        double s, f, column;
    };
    // The stored gains are linear in the setting and in the column, so linear interpolation must
    // reproduce the formula even outside the table. For 5 GHz the column is 1 + 4e9 / 2e9 = 3, and
    // a setting of 31.5 dB gives -31.5 * 1.03 = -32.445 dB. 31.5 also lies above the last setting,
    // 31 dB, so that result is extended in both directions.
    const Case cases[] = {
        {31.5, 1e6, (1e6 - 10e6) / (1e9 - 10e6)},  // below the axis: the first pair, extended
        {31.5, 5e9, 1.0 + (5e9 - 1e9) / 2e9},  // above: the last pair, extended
        {31.5, 2e9, 1.0 + (2e9 - 1e9) / 2e9},  // inside the last pair
        {-1.0, 10e6, 0.0},  // below the settings: the first pair
        {12.0, 1e9, 1.0},  // between 10 and 14 dB
    };
    for (const Case& c : cases)
        EXPECT_NEAR(k.GetAttenuatorGain(c.s, c.f), -c.s * (1.0 + 0.01 * c.column), 1e-4) << c.s << " " << c.f;

    // One frequency: constant in frequency.
    const Bytes one = Payload {}.i32(0).i32(2).i32(1).i32(24).i32(32).i32(40).f32(0).f32(10).f64(1e9).f32(1).f32(-9).b;
    ASSERT_EQ(k.DeserializePayload(one.data(), static_cast<std::int32_t>(one.size())), 0);
    for (double f : {1e6, 1e9, 5e9})
        EXPECT_NEAR(k.GetAttenuatorGain(5.0, f), -5.0, 1e-6);
}

TEST_F(CalConst300, LFPathGainWindowsAndRows)
{
    start(7);
    const std::vector<double> f = {1e5, 1e6, 5e6, 10e6, 20e6};
    const std::vector<float> row0 = {-10.0f, -10.5f, -10.2f, -11.0f, -12.0f},
                             row1 = {-4.0f, -4.1f, -4.3f, -4.6f, -5.0f};
    // Builds block 2 for an axis of any length. Only the last offset depends on it: the gain rows
    // start after the frequencies at 140 + 8 * nF, which is 180 for five frequencies and 148 for
    // one.
    const auto payload = [&](const std::vector<double>& axis, const std::vector<float>& r0,
                             const std::vector<float>& r1) {
        const auto nF = static_cast<std::int32_t>(axis.size());
        return Payload {}
            .i32(0)
            .i32(12)
            .i32(2)
            .i32(nF)
            .i32(36)
            .i32(84)
            .i32(132)
            .i32(140)
            .i32(140 + 8 * nF)
            .f32s(kLfSettings)
            .f32s(kLfGains)
            .i32(0)
            .i32(1)
            .f64s(axis)
            .f32s(r0)
            .f32s(r1)
            .b;
    };
    LFPathGainCalibConstant k(hw_.get(), ctl_.get());
    const Bytes b = payload(f, row0, row1);
    ASSERT_EQ(k.DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
    KVX_API::iGain* vga = rf_->GetLFGain();
    // The row is chosen by the VGA's gain mode for the requested gain. These two checks make sure
    // that 0 dB and 30 dB fall in different modes; otherwise the expectations for row0 and row1
    // below would mean nothing.
    ASSERT_FALSE(vga->GetHighGainModeFor(0.0));
    ASSERT_TRUE(vga->GetHighGainModeFor(30.0));

    // Below the axis the LF path gain is held at the first value, unlike the attenuator table,
    // which is extended there.
    EXPECT_FLOAT_EQ(k.GetLFPathGain(0.0, 1e3), row0[0]);  // below: the first value
    EXPECT_FLOAT_EQ(k.GetLFPathGain(30.0, 1e3), row1[0]);
    // Between the first two frequencies: points 0 to 2.
    const auto hermite = [&](std::size_t lo, std::size_t hi, const std::vector<float>& r, double x) {
        Numa::VecReal64 xs(hi - lo + 1), ys(hi - lo + 1);
        for (std::size_t i = lo; i <= hi; ++i) {
            xs[i - lo] = f[i];
            ys[i - lo] = r[i];
        }
        double out = 0;
        // EXPECT is needed here because the lambda returns a value, and a failing ASSERT expands
        // to a bare return.
        EXPECT_EQ(Numa::CubicHermiteInterpolation().Interpolate(out, xs, ys, x), 0);
        return out;
    };
    EXPECT_NEAR(k.GetLFPathGain(0.0, 5e5), hermite(0, 2, row0, 5e5), 1e-6);
    EXPECT_NEAR(k.GetLFPathGain(0.0, 7e6), hermite(1, 4, row0, 7e6), 1e-6);
    // At and above the last frequency: the straight line through the last two points.
    const double slope = (row0[4] - row0[3]) / (f[4] - f[3]);
    EXPECT_NEAR(k.GetLFPathGain(0.0, 20e6), row0[4], 1e-6);
    EXPECT_NEAR(k.GetLFPathGain(0.0, 30e6), row0[4] + slope * 10e6, 1e-5);
    EXPECT_NEAR(k.GetLFPathGain(30.0, 30e6), row1[4] + (row1[4] - row1[3]) / 10e6 * 10e6, 1e-5);

    // One frequency: that value everywhere.
    const Bytes one = payload({1e6}, {-9.0f}, {-3.0f});
    ASSERT_EQ(k.DeserializePayload(one.data(), static_cast<std::int32_t>(one.size())), 0);
    for (double x : {1e3, 1e6, 30e6}) {
        EXPECT_FLOAT_EQ(k.GetLFPathGain(0.0, x), -9.0f);
        EXPECT_FLOAT_EQ(k.GetLFPathGain(30.0, x), -3.0f);
    }
}

TEST_F(CalConst300, VGARelativeGainMatchesStoredSteps)
{
    start(7);
    KVX_API::iGain* vga = rf_->GetLFGain();
    std::vector<float> realised;
    // The stored settings are what the VGA driver really delivers for -11 to 0 dB, because the
    // lookup compares the realised gain with them. Nominal numbers here could miss the match and
    // fall into the fallback tested below.
    for (int i = 0; i < 12; ++i)
        realised.push_back(static_cast<float>(vga->GetActualGain(i - 11)));
    const Bytes b = Payload {}
                        .i32(0)
                        .i32(12)
                        .i32(2)
                        .i32(1)
                        .i32(36)
                        .i32(84)
                        .i32(132)
                        .i32(140)
                        .i32(148)
                        .f32s(realised)
                        .f32s(kLfGains)
                        .i32(0)
                        .i32(1)
                        .f64(1e6)
                        .f32(0)
                        .f32(0)
                        .b;
    LFPathGainCalibConstant k(hw_.get(), ctl_.get());
    ASSERT_EQ(k.DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
    EXPECT_FLOAT_EQ(k.GetVGARelativeGain(0.0), 0.0f);
    // -3 dB is step 8 (8 - 11 = -3), and the result is the stored gain of that step minus the
    // stored gain of the 0 dB step, index 11.
    EXPECT_FLOAT_EQ(k.GetVGARelativeGain(-3.0), kLfGains[8] - kLfGains[11]);
    // 25 dB is no stored step: the realised gain itself.
    EXPECT_DOUBLE_EQ(k.GetVGARelativeGain(25.0), vga->GetActualGain(25.0));
    // The table is still in the object, but with the loaded flag cleared it must not be used; -3
    // dB then gives the realised gain, as an unmatched step does.
    k.SetLoaded(false);
    EXPECT_DOUBLE_EQ(k.GetVGARelativeGain(-3.0), vga->GetActualGain(-3.0));
}

TEST_F(CalConst300, IFVGARelativeGainExtrapolatesAtBothEnds)
{
    start(7);
    RFPathIFVGACalibConstant k(hw_.get(), ctl_.get());
    const Bytes b = block3().b;
    ASSERT_EQ(k.DeserializePayload(b.data(), static_cast<std::int32_t>(b.size())), 0);
    const std::vector<float> g = ifGains();
    // Index 11 is the 0 dB setting, so setting s sits at index s + 11: 4 dB is index 15, and the
    // axis runs from -11 to 20 dB.
    const auto rel = [&](int i) { return g[i] - g[11]; };
    EXPECT_NEAR(k.GetRelativeGain(0.0), 0.0, 1e-6);
    EXPECT_NEAR(k.GetRelativeGain(4.0), rel(15), 1e-6);
    EXPECT_NEAR(k.GetRelativeGain(4.5), (rel(15) + rel(16)) / 2, 1e-5);
    // -13 dB is two steps below the first setting, so the slope of the first pair is applied twice
    // downwards. 22 dB is the same case above the last setting.
    EXPECT_NEAR(k.GetRelativeGain(-13.0), rel(0) - 2 * (rel(1) - rel(0)), 1e-5);
    EXPECT_NEAR(k.GetRelativeGain(22.0), rel(31) + 2 * (rel(31) - rel(30)), 1e-5);
    // After Invalidate the getter returns the setting unchanged, as it does before any load.
    EXPECT_EQ(k.Invalidate(0), 0);
    EXPECT_EQ(k.GetRelativeGain(4.0), 4.0);
}

TEST_F(CalConst300, ReferenceLevelPlans)
{
    start(2);  // an early board: LF path gain -7.5 dB
    LFPathGainCalibConstant lf(hw_.get(), ctl_.get());
    float v = 0;
    // The steps sit at the edges of the plateaus. The level falls 10 dB every ten steps, 7 - 10 *
    // (step / 10) in whole numbers: step 39 gives 7 - 30 = -23 and step 45 gives -33. Step 46 is
    // the first one refused.
    const std::pair<int, float> staircase[] = {{0, 7},    {9, 7},    {10, -3},  {19, -3},
                                               {20, -13}, {39, -23}, {40, -33}, {45, -33}};
    for (const auto& [step, level] : staircase) {
        ASSERT_EQ(lf.GetRefLevel(step, &v), 0);
        EXPECT_EQ(v, level) << step;
    }
    EXPECT_EQ(lf.GetRefLevel(46, &v), 302);
    EXPECT_EQ(lf.GetRefLevel(-1, &v), 302);
    EXPECT_EQ(lf.GetRefLevel(0, nullptr), 302);

    // The 300 board asks for 6 dB lower default levels.
    RFPathIFVGACalibConstant ifvga(hw_.get(), ctl_.get());
    RFPathRFAttenCalibConstant att(hw_.get(), ctl_.get());
    ASSERT_EQ(ifvga.GetRefLevel(31, &v), 0);
    EXPECT_EQ(v, -21.0f);
    const float attLevels[9] = {-31, -31, -31, -21, -21, -13, -13, -5, -5};
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(att.GetRefLevel(i, &v), 0);
        EXPECT_EQ(v, attLevels[i]) << i;
    }
    EXPECT_EQ(ifvga.GetRefLevel(32, &v), 302);
    EXPECT_EQ(att.GetRefLevel(9, &v), 302);
    RFAttenCalibInfo info {};
    ASSERT_EQ(att.GetCalibInfo(&info), 0);
    EXPECT_EQ(info.recordLength, 8000);
    EXPECT_EQ(info.settingsList[8], 31.0);
    EXPECT_EQ(att.GetCalibInfo(nullptr), 302);
}

TEST_F(CalConst300, SetDACValueTakesTheFirstPlausibleTemperature)
{
    start(7);
    RefOscCalibConstant k(hw_.get(), ctl_.get());
    std::size_t before = dacWords().size();
    // The readings are handed out in order. 120 and -110 degrees are passed over as implausible
    // and 41.5 is taken, so one bad reading does not spoil a calibration.
    emu().scriptBoardTemperatures({120.0, -110.0, 41.5});
    ASSERT_EQ(k.SetDACValue(600), 0);
    double t = 0;
    EXPECT_EQ(k.GetCalTemperature(&t), 0);
    EXPECT_EQ(t, 41.5);
    EXPECT_EQ(dacWords().size(), before + 1);
    EXPECT_EQ(dacWords().back(), dacWord(600));
    ASSERT_EQ(k.StoreToDevice(), 0);
    EXPECT_EQ(stored(1), Payload {}.i32(1).i32(600).f64(41.5).b);

    // Ten implausible readings: 3004, nothing tuned, the earlier temperature kept.
    before = dacWords().size();
    emu().scriptBoardTemperatures(std::vector<double>(10, 120.0));
    // The code is stored before the temperature is known, while the DAC is written only after a
    // plausible reading. After a 3004 the object therefore holds 650, the DAC still has 600, and
    // the temperature is the one measured for 600.
    EXPECT_EQ(k.SetDACValue(650), 3004);
    EXPECT_EQ(dacWords().size(), before);
    EXPECT_EQ(k.GetCalTemperature(&t), 0);
    EXPECT_EQ(t, 41.5);
    std::int32_t code = 0;
    EXPECT_EQ(k.GetDACValue(&code), 0);
    EXPECT_EQ(code, 650);  // the code stays stored

    // Codes the DAC cannot take.
    for (std::int32_t bad : {1024, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(k.SetDACValue(bad), 302) << bad;
        EXPECT_EQ(k.GetDACValue(&code), 0);
        EXPECT_EQ(code, 650);
    }
    EXPECT_EQ(dacWords().size(), before);
    EXPECT_EQ(k.GetDACValue(nullptr), 302);
}

// ---- setters ------------------------------------------------------------------------------

TEST_F(CalConst300, LFPathSettersCheckTheirArguments)
{
    start(7);
    LFPathGainCalibConstant k(hw_.get(), ctl_.get());
    const std::int32_t keys[2] = {4, 8};
    const double f[3] = {1e5, 1e6, 1e7}, bad[3] = {1e5, 1e5, 1e7};
    const float g[12] = {};
    struct Case {
        const char* what;
        std::int32_t steps, rows;
        const std::int32_t* keys;
        std::int32_t nF;
        const double* f;
        int status;
    };
    // The refused layouts have one fault each, and the good one comes last because the setters
    // below check their arguments against its keys and frequency count.
    const Case layouts[] = {
        {"11 steps", 11, 2, keys, 3, f, 302},
        {"3 rows", 12, 3, keys, 3, f, 302},
        {"no keys", 12, 2, nullptr, 3, f, 302},
        {"no frequency", 12, 2, keys, 0, f, 302},
        {"null axis", 12, 2, keys, 3, nullptr, 302},
        {"repeated frequency", 12, 2, keys, 3, bad, 302},
        {"good", 12, 2, keys, 3, f, 0},
    };
    for (const Case& c : layouts)
        EXPECT_EQ(k.SetTableLayout(c.steps, c.rows, c.keys, c.nF, c.f), c.status) << c.what;
    // A layout alone does not count as calibration data, so even the accepted call leaves the
    // object not loaded.
    EXPECT_FALSE(k.IsLoaded());

    EXPECT_EQ(k.SetVGAGains(11, g), 302);
    EXPECT_EQ(k.SetVGAGains(12, nullptr), 302);
    EXPECT_EQ(k.SetVGAGains(12, g), 0);
    EXPECT_EQ(k.SetGainRow(5, 3, g), 302);  // no row has key 5
    EXPECT_EQ(k.SetGainRow(4, 4, g), 302);  // more values than frequencies
    EXPECT_EQ(k.SetGainRow(4, -1, g), 302);
    EXPECT_EQ(k.SetGainRow(4, 3, nullptr), 302);
    const float row[3] = {1.5f, 2.5f, 3.5f};
    EXPECT_EQ(k.SetGainRow(8, 3, row), 0);

    std::int32_t n = 0;
    float* gains = nullptr;
    double* axis = nullptr;
    EXPECT_EQ(k.GetGainRowByKey(5, &n, &gains, &axis), 302);
    EXPECT_EQ(k.GetGainRow(false, nullptr, &gains, &axis), 302);
    ASSERT_EQ(k.GetGainRowByKey(8, &n, &gains, &axis), 0);
    // The getters hand out arrays that the caller has to free with delete[], hence the array form
    // of unique_ptr here and for the other results.
    const std::unique_ptr<float[]> ownG(gains);
    const std::unique_ptr<double[]> ownF(axis);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(gains[2], 3.5f);
    EXPECT_EQ(axis[1], 1e6);
    std::int32_t* k2 = nullptr;
    ASSERT_EQ(k.GetRowKeys(&n, &k2), 0);
    const std::unique_ptr<std::int32_t[]> ownK(k2);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(k2[1], 8);

    // The filled table stores and reads back.
    ASSERT_EQ(k.StoreToDevice(), 0);
    LFPathGainCalibConstant back(hw_.get(), ctl_.get());
    ASSERT_EQ(back.LoadFromDevice(), 0);
    float* g2 = nullptr;
    double* f2 = nullptr;
    // Asking for the low gain row returns the values set under key 8. The row of key 4 was never
    // filled, since every SetGainRow call for it was refused.
    ASSERT_EQ(back.GetGainRow(false, &n, &g2, &f2), 0);
    const std::unique_ptr<float[]> ownG2(g2);
    const std::unique_ptr<double[]> ownF2(f2);
    EXPECT_EQ(g2[0], 1.5f);
}

TEST_F(CalConst300, IFVGAAndAttenuatorSettersCheckTheirArguments)
{
    start(7);
    RFPathIFVGACalibConstant ifvga(hw_.get(), ctl_.get());
    const std::vector<float> g = ifGains();
    EXPECT_EQ(ifvga.SetGains(31, g.data()), 302);
    EXPECT_EQ(ifvga.SetGains(32, nullptr), 302);
    EXPECT_FALSE(ifvga.IsLoaded());
    // One accepted call supplies the whole table, so it marks the object loaded at once; the
    // refused calls before it must not.
    ASSERT_EQ(ifvga.SetGains(32, g.data()), 0);
    EXPECT_TRUE(ifvga.IsLoaded());
    EXPECT_NEAR(ifvga.GetRelativeGain(4.0), g[15] - g[11], 1e-6);
    std::int32_t n = 0;
    float* out = nullptr;
    EXPECT_EQ(ifvga.GetGains(nullptr, &out), 302);
    ASSERT_EQ(ifvga.GetGains(&n, &out), 0);
    const std::unique_ptr<float[]> own(out);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(out[31], g[31]);

    RFPathRFAttenCalibConstant att(hw_.get(), ctl_.get());
    const double f[2] = {1e7, 1e9}, repeated[2] = {1e9, 1e9};
    EXPECT_EQ(att.SetFrequencies(0, f), 302);
    EXPECT_EQ(att.SetFrequencies(2, nullptr), 302);
    EXPECT_EQ(att.SetFrequencies(2, repeated), 302);
    ASSERT_EQ(att.SetFrequencies(2, f), 0);
    const float row[3] = {-1, -2, -3};
    // The first number is the index of a setting, 0 to 8, not a value in dB, and the count has to
    // fit the two frequencies set above. row holds three values, so the case with count 3 is
    // refused for its count and not for a short array.
    const struct {
        std::int32_t setting, count;
        const float* p;
        int status;
    } rows[] = {{-1, 2, row, 302}, {9, 2, row, 302},     {0, 0, row, 302},
                {0, 3, row, 302},  {0, 2, nullptr, 302}, {8, 2, row, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(att.SetRow(r.setting, r.count, r.p), r.status) << r.setting << " " << r.count;
    float* gains = nullptr;
    double* axis = nullptr;
    EXPECT_EQ(att.GetRow(9, &n, &gains, &axis), 302);
    EXPECT_EQ(att.GetRow(0, &n, nullptr, &axis), 302);
    ASSERT_EQ(att.GetRow(8, &n, &gains, &axis), 0);
    const std::unique_ptr<float[]> ownG(gains);
    const std::unique_ptr<double[]> ownF(axis);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(gains[1], -2.0f);
    EXPECT_EQ(axis[1], 1e9);

    // A decoded table with fewer rows takes rows only within it.
    const Bytes two = Payload {}.i32(0).i32(2).i32(1).i32(24).i32(32).i32(40).f32(0).f32(10).f64(1e9).f32(1).f32(-9).b;
    // Decoding replaces the limits along with the data: the table now has two settings and one
    // frequency, so index 2 and a count of 2, both valid a moment ago, are refused.
    ASSERT_EQ(att.DeserializePayload(two.data(), static_cast<std::int32_t>(two.size())), 0);
    EXPECT_EQ(att.SetRow(2, 1, row), 302);
    EXPECT_EQ(att.SetRow(1, 2, row), 302);  // one frequency only
    EXPECT_EQ(att.GetRow(2, &n, &gains, &axis), 302);
    EXPECT_EQ(att.SetRow(1, 1, row), 0);
}

}  // namespace
}  // namespace kvx::family300test
