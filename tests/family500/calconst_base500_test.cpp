// The 500/600 constant base: the file format against bytes written by hand, corrupt and
// hostile files, the flash load and store through the recording connection object's
// flash folder, the option that bypasses calibration files, the process-wide alignment
// values and test-station text.
#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/family500/calconst500_fixture.hpp"

namespace {

using namespace kvx::family500test;
using KVX500_API::CalibConstantBase;
namespace fs = std::filesystem;

// A table of f32 values: version, count, offset, values; the offset and count come from
// the file.
class ProbeConstant : public CalibConstantBase {
public:
    // The path sets the debug copy's place and, through its last part, the name used in the flash.
    // Tests pass another path to get a table under another name.
    ProbeConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw,
                  const char* path = "c:\\temp\\_nightjar\\nj_probeCC.bin")
        : CalibConstantBase(dm, hw)
    {
        expectedVersion = 0;
        description = "Probe calibration constants";
        SetDebugPath(path);
    }
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
    {
        KVX500_API::PayloadWriter w;
        w.Put<std::uint32_t>(0);
        w.Put<std::uint32_t>(static_cast<std::uint32_t>(values.size()));
        // The values start right after the three 32-bit words, at byte 12.
        w.Put<std::uint32_t>(12);
        w.PutAll(values.data(), values.size());
        return w.Release(data, size);
    }
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override
    {
        // The table is disabled before anything is read, so each refusal below leaves it disabled.
        // The values are decoded into a local vector and taken over only at the end, so a refused
        // payload leaves the old ones in place.
        SetEnabled(false);
        const KVX500_API::PayloadReader r(data, size);
        std::int32_t version = 0, count = 0, offset = 0;
        if (!r.Word(0, version))
            return errorInvalidCalibConstantFileFormat;
        // The version is noted before it is judged, so it is known even for a payload refused
        // because of it.
        loadedVersion = version;
        std::vector<float> out;
        // The order of the tests matters: count and offset must have been read before Array uses
        // them to bound its copy against the payload.
        if (version != 0 || !r.Word(4, count) || !r.Word(8, offset) || !r.Array(offset, count, out))
            return errorInvalidCalibConstantFileFormat;
        values = out;
        SetEnabled(true);
        return noError;
    }
    std::vector<float> values {1.5f, -2.25f};
};

// Builds the same layout without the class's writer, so the two can be checked against each other.
// One value gives 12 + 4 = 16 bytes.
Bytes probePayload(const std::vector<float>& v)
{
    Fields f;
    f.u32(0).u32(static_cast<std::uint32_t>(v.size())).u32(12);
    for (float x : v)
        f.f32(x);
    return f.b;
}

using Base500 = CalConst500;

TEST_F(Base500, ExportedFileMatchesTheHandWrittenLayoutAndImportsAWrittenFile)
{
    // Header numbers in the C locale whatever the process uses (when such a locale exists).
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The text is copied because a later setlocale call may overwrite the string the pointer leads
    // to.
    const std::string saved = previous != nullptr ? previous : "C";
    // Where the locale is not installed the call changes nothing and the test goes on in the
    // current one; comma is only added to a failure message.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    ProbeConstant k(dm, hw);
    CalibConstantBase::SetTestStationVersion("TS-7");
    k.CaptureStartTemperature();
    k.RefreshHeader();
    const fs::path out = root_.path() / "out.bin";
    ASSERT_EQ(k.ExportToFile(out.c_str()), 0);
    // The locale belongs to the whole process, so it is put back before the other checks and tests
    // run.
    std::setlocale(LC_NUMERIC, saved.c_str());

    const ParsedCalFile p = parseCalFile(readBytes(out));
    ASSERT_TRUE(p.ok);
    std::size_t lines = 0;
    std::string text;
    for (int i = 0; i < CalibConstantBase::kHeaderLines; ++i) {
        lines += std::strlen(k.GetHeaderLine(i));
        text += k.GetHeaderLine(i);
    }
    EXPECT_EQ(p.headerSize, 8 + lines);
    EXPECT_EQ(p.header, text);
    // The checksum is the sum of the payload's bytes alone; the header text does not enter into
    // it.
    EXPECT_EQ(p.checksum, byteSum(p.payload.data(), p.payload.size()));
    EXPECT_EQ(p.payload, probePayload({1.5f, -2.25f}));
    // With a decimal comma in force the header must still say 41.25 and not 41,25, or the
    // temperature would not read back the same everywhere.
    EXPECT_NE(text.find("Start Temp: 41.25\nStop Temp: 41.25\n"), std::string::npos) << text << comma;
    EXPECT_NE(text.find("FX3 Version: V1.7\nFPGA Version: 2.3\nTest Station Version: TS-7\n"), std::string::npos);
    EXPECT_NE(text.find("Product Name: KVX518A\nProduct S/N: B0C0500\nHW Board Version: 11\n"), std::string::npos);
    // A result of 0 from rfind with start 0 means the text begins with this string, so the header
    // opens with a line break.
    EXPECT_EQ(text.rfind("\nDate-Time: ", 0), 0u);

    // A station's file, written by hand, reads back with its stop temperature.
    const fs::path in = root_.path() / "in.bin";
    writeBytes(in, CalFile::withLines(stationLines("-7.5"), probePayload({3.0f, 4.0f, 5.0f})).bytes());
    ProbeConstant back(dm, hw);
    ASSERT_EQ(back.ImportFromFile(in.c_str()), 0);
    EXPECT_TRUE(back.IsEnabled());
    EXPECT_EQ(back.values, (std::vector<float> {3.0f, 4.0f, 5.0f}));
    EXPECT_DOUBLE_EQ(back.GetStopTemperature(), -7.5);
}

// Each damaged file meets an enabled table of other values, so a case shows the status and also
// what a refusal leaves behind: the values stay, while the enabled flag depends on how the file
// was refused.
TEST_F(Base500, CorruptAndHostileFiles)
{
    const Bytes good = CalFile::withLines(stationLines(), probePayload({7.0f})).bytes();
    struct Case {
        const char* name;
        Bytes file;
        int status;
        bool enabledAfter;  // starting from an enabled table of {9, 9}
        double stopTemp;
        bool headerLogged;
    };
    auto changedPayload = good;
    // Flipping one bit of the last payload byte changes the byte sum by 1, so the import stops at
    // the checksum. The payload is never decoded and the table stays enabled.
    changedPayload.back() ^= 0x01;
    const CalFile nine = CalFile::withText(std::string(9, 'x'), probePayload({7.0f}));
    // The first line is 14 characters long, so the filler brings the text to 1001. It holds a
    // proper stop temperature, yet 0.0 is expected: at this length the text is reported and not
    // read, while the payload still loads.
    const CalFile thousandOne = CalFile::withText("Stop Temp: 12\n" + std::string(1001 - 14, 'x'), probePayload({7.0f}));
    const CalFile noStop = CalFile::withText("\nDate-Time: 2026-03-04-05-06-07\nStart Temp: 39.50\n", probePayload({7.0f}));
    // "Stop Temp: " only after the header text, in the payload's bytes.
    Bytes trailer = probePayload({7.0f});
    const std::string key = "Stop Temp: 99\n";
    trailer.insert(trailer.end(), key.begin(), key.end());
    // The header text breaks off inside the key and the full key stands in the payload, so a
    // search running past the header's end would find 99. The extra 14 bytes after the one value
    // do not stop the payload from loading.
    const CalFile stopInPayload = CalFile::withText("Start Temp: 39.50\nStop Temp", trailer);
    CalFile pastEnd = CalFile::withLines(stationLines(), probePayload({7.0f}));
    // One more than the whole file's length, the smallest size that lies past the end.
    pastEnd.headerSize = static_cast<std::uint32_t>(8 + pastEnd.header.size() + pastEnd.payload.size() + 1);
    CalFile belowHead = pastEnd;
    belowHead.headerSize = 7;
    // The payload is 16 bytes long, so an offset of 16 points just behind it and leaves no room
    // for the one value.
    CalFile offsetPast = CalFile::withLines(stationLines(), Fields {probePayload({7.0f})}.at(8, 16).b);
    CalFile hugeCount = CalFile::withLines(stationLines(), Fields {probePayload({7.0f})}.at(4, 0x7FFFFFFF).b);
    // At four bytes a value, 0x40000001 values need 0x100000004 bytes. Cut to 32 bits that is 4,
    // which would fit exactly behind offset 12, so the bounds check must not be done in wrapped
    // arithmetic.
    CalFile wrapCount = CalFile::withLines(stationLines(), Fields {probePayload({7.0f})}.at(4, 0x40000001).at(8, 12).b);

    // The stop temperature column shows how far the import got: files refused at the head leave
    // 0.0, while those refused at the checksum or in the payload have already had their header
    // read and give 41.25.
    const std::vector<Case> cases = {
        {"intact", good, 0, true, 41.25, false},
        {"changed payload byte", changedPayload, 3005, true, 41.25, false},
        {"header text of 9", nine.bytes(), 0, true, 0.0, true},
        {"header text of 1001", thousandOne.bytes(), 0, true, 0.0, true},
        {"no stop temperature", noStop.bytes(), 0, true, 0.0, false},
        {"stop temperature only after the header", stopInPayload.bytes(), 0, true, 0.0, false},
        {"shorter than the head", Bytes {good.begin(), good.begin() + 7}, 3307, false, 0.0, false},
        {"empty", Bytes {}, 3307, false, 0.0, false},
        {"header size past the end", pastEnd.bytes(), 3307, false, 0.0, false},
        {"header size below the head", belowHead.bytes(), 3307, false, 0.0, false},
        {"offset past the payload", offsetPast.bytes(), 3307, false, 41.25, false},
        {"absurd count", hugeCount.bytes(), 3307, false, 41.25, false},
        {"count whose bytes wrap", wrapCount.bytes(), 3307, false, 41.25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the whole process, so it is emptied for each case to make the count
        // below belong to that case alone.
        KVX_API::GLOGGER().resetLog();
        ProbeConstant k(dm, hw);
        k.values = {9.0f, 9.0f};
        k.SetEnabled(true);
        const fs::path p = root_.path() / "case.bin";
        writeBytes(p, c.file);
        EXPECT_EQ(k.ImportFromFile(p.c_str()), c.status);
        EXPECT_EQ(k.IsEnabled(), c.enabledAfter);
        EXPECT_EQ(k.IsValid(), c.enabledAfter);
        EXPECT_DOUBLE_EQ(k.GetStopTemperature(), c.stopTemp);
        EXPECT_EQ(logCount("Invalid header size nj_probeCC.bin"), c.headerLogged ? 1 : 0);
        if (c.status != 0)
            EXPECT_EQ(k.values, (std::vector<float> {9.0f, 9.0f})) << "the table is as it was";
        else
            EXPECT_EQ(k.values, (std::vector<float> {7.0f}));
    }
}

TEST_F(Base500, StoreAndLoadThroughTheSystemFlash)
{
    ProbeConstant k(dm, hw);
    // Three values, where a new probe starts with two, so the loaded table cannot be mistaken for
    // the defaults.
    k.values = {0.5f, 1.0f, 2.0f};
    k.RefreshHeader();
    ASSERT_EQ(k.StoreToDevice(), 0);
    // Argument 0 is the flash area, 0 being the system flash, and argument 2 the name there. The
    // recorder keeps text arguments in quotes, hence the inner quotes on the next line.
    EXPECT_EQ(dm.recorder().lastArgs("AddFlashFile")[0], "0");
    EXPECT_EQ(dm.recorder().lastArgs("AddFlashFile")[2], "\"nj_probeCC.bin\"");
    const ParsedCalFile p = parseCalFile(readBytes(flashFile("nj_probeCC.bin")));
    ASSERT_TRUE(p.checksumMatches());
    EXPECT_EQ(p.payload, probePayload({0.5f, 1.0f, 2.0f}));
    // The temporary lived in a private folder of this store only, and is gone.
    for (const auto& e : fs::directory_iterator(kvx::platform::engineeringDir()))
        EXPECT_EQ(e.path().filename().string().rfind("nj_calTemp", 0), std::string::npos) << e.path();

    ProbeConstant back(dm, hw);
    EXPECT_FALSE(back.IsPresent());
    ASSERT_EQ(back.LoadFromDevice(), 0);
    EXPECT_TRUE(back.IsPresent());
    EXPECT_TRUE(back.IsEnabled());
    EXPECT_EQ(back.GetLoadedVersion(), 0);
    EXPECT_EQ(back.values, (std::vector<float> {0.5f, 1.0f, 2.0f}));
    EXPECT_DOUBLE_EQ(back.GetStopTemperature(), 41.25);

    // A failing flash store is answered, and still leaves no temporary behind.
    dm.recorder().answerOnce<KVX_API::Status>("AddFlashFile", errorFlashWriteFailure);
    EXPECT_EQ(k.StoreToDevice(), errorFlashWriteFailure);
    for (const auto& e : fs::directory_iterator(kvx::platform::engineeringDir()))
        EXPECT_EQ(e.path().filename().string().rfind("nj_calTemp", 0), std::string::npos) << e.path();

    // No file in the flash: the flash code, not present, nothing logged.
    ProbeConstant missing(dm, hw, "c:\\temp\\_nightjar\\nj_missingCC.bin");
    missing.SetEnabled(true);
    EXPECT_EQ(missing.LoadFromDevice(), errorFlashFileSystemReadFileMissing);
    EXPECT_FALSE(missing.IsPresent());
    EXPECT_TRUE(missing.IsEnabled()) << "a failure before the decode leaves the flag";
    EXPECT_EQ(logCount("loading cal file"), 0);

    // A flash file that does not decode is present, disabled and logged.
    putFlashFile("nj_missingCC.bin", Bytes {1, 2, 3});
    // Three bytes are less than the 8-byte head. Unlike the missing file above, this one was
    // found, so it counts as present although it is refused.
    EXPECT_EQ(missing.LoadFromDevice(), 3307);
    EXPECT_TRUE(missing.IsPresent());
    EXPECT_FALSE(missing.IsEnabled());
    EXPECT_EQ(logCount("Error some error (3307) loading cal file: nj_missingCC.bin"), 1);
}

TEST_F(Base500, BypassingCalibrationFilesKeepsTheFiveHardwareTables)
{
    // Both files hold the same good content, so only the name decides which one is loaded. The
    // capitals differ from nj_refOscCC.bin, the usual spelling, and must not keep the table from
    // being recognised.
    putFlashFile("NJ_REFOSCCC.BIN", CalFile::withLines(stationLines(), probePayload({1.0f})).bytes());
    putFlashFile("nj_probeCC.bin", CalFile::withLines(stationLines(), probePayload({1.0f})).bytes());
    // The fixture's mask lets through errors and calibration data only; it is widened here so that
    // the skipped and loaded messages can be counted.
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ALL_BUT_ERROR | KVX_API::LOG_ERROR);
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_BYPASS_CAL_FILES);
    ProbeConstant kept(dm, hw, "c:\\temp\\_nightjar\\NJ_REFOSCCC.BIN");
    EXPECT_EQ(kept.LoadFromDevice(), 0);
    EXPECT_TRUE(kept.IsEnabled());
    ProbeConstant skipped(dm, hw);
    // The file is there and intact, but the option makes the load answer as if it could not be
    // opened, and the table stays disabled.
    EXPECT_EQ(skipped.LoadFromDevice(), errorFileOpen);
    EXPECT_FALSE(skipped.IsEnabled());
    EXPECT_EQ(logCount("*** Skipped cal file: nj_probeCC.bin"), 1);
    EXPECT_EQ(logCount("*** Skipped cal file: NJ_REFOSCCC.BIN"), 0);
    EXPECT_EQ(logCount("Loaded v0 NJ_REFOSCCC.BIN"), 1);
}

TEST_F(Base500, AlignmentValuesTenKeysThenFull)
{
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(CalibConstantBase::SetAlignmentValue(i * 1e6, static_cast<float>(i)), 0);
    // The table is full at this point, with the keys 1e6 to 10e6, so this succeeds only because an
    // existing entry is reused.
    EXPECT_EQ(CalibConstantBase::SetAlignmentValue(5e6, -5.0f), 0) << "a repeated key overwrites";
    float v = 99.0f;
    EXPECT_EQ(CalibConstantBase::GetAlignmentValue(5e6, &v), 0);
    EXPECT_EQ(v, -5.0f);
    EXPECT_EQ(CalibConstantBase::SetAlignmentValue(11e6, 11.0f), errorFailed);
    // The 99 is a marker: the 0.0 seen below must have been written by the call, even though it
    // failed.
    v = 99.0f;
    EXPECT_EQ(CalibConstantBase::GetAlignmentValue(11e6, &v), errorFailed);
    EXPECT_EQ(v, 0.0f) << "written even when full";

    // Reading a key never stored claims a free entry.
    CalibConstantBase::ResetProcessWideForTests();
    for (int i = 1; i <= 9; ++i)
        ASSERT_EQ(CalibConstantBase::SetAlignmentValue(i * 1e6, 1.0f), 0);
    v = 99.0f;
    // Nine keys are stored, so this read takes the tenth and last entry for 112e6. A read can thus
    // use up room, and the new key set below is refused.
    EXPECT_EQ(CalibConstantBase::GetAlignmentValue(112e6, &v), 0);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(CalibConstantBase::SetAlignmentValue(10e6, 1.0f), errorFailed);

    // A constant object's construction empties the table.
    { ProbeConstant k(dm, hw); }
    // The same key was refused just before. Alignment values set before a constant object is
    // constructed are lost, so they have to be set afterwards.
    EXPECT_EQ(CalibConstantBase::SetAlignmentValue(10e6, 1.0f), 0);

    // 2.5 lies at (2.5 - 1) / (3 - 1) = 0.75 of the way, and 10 + 0.75 * 20 = 25.
    EXPECT_FLOAT_EQ(CalibConstantBase::InterpolateBetween(1.0f, 3.0f, 10.0f, 30.0f, 2.5f), 25.0f);
    // 4 lies beyond the upper point, at 1.5 of the way: 10 + 1.5 * 20 = 40. The line is continued
    // and not held at 30.
    EXPECT_DOUBLE_EQ(CalibConstantBase::InterpolateBetween(1.0, 3.0, 10.0, 30.0, 4.0), 40.0);
}

TEST_F(Base500, LongTextsStayInsideTheirFields)
{
    CalibConstantBase::SetTestStationVersion(std::string(60, 's').c_str());
    EXPECT_EQ(CalibConstantBase::GetTestStationVersion(), std::string(49, 's'));
    dm.recorder().output<std::wstring>("GetDeviceNomenclature", 0, std::wstring(120, L'n'));
    ProbeConstant k(dm, hw, "c:\\temp\\_nightjar\\nj_aVeryLongConstantFileNameOver31.bin");
    // The name is cut to 31 characters, which here drops the extension too.
    EXPECT_STREQ(k.GetFileName(), "nj_aVeryLongConstantFileNameOve");
    k.RefreshHeader();
    std::uint32_t size = 8;
    for (int i = 0; i < CalibConstantBase::kHeaderLines; ++i) {
        // The limit covers the whole line, label and line break included, so a long product name
        // loses its end.
        EXPECT_LE(std::strlen(k.GetHeaderLine(i)), 49u);
        size += static_cast<std::uint32_t>(std::strlen(k.GetHeaderLine(i)));
    }
    // The size is worked out from the lines as cut. If it counted the uncut texts, a reader would
    // look for the payload too far into the file.
    EXPECT_EQ(k.GetHeaderSize(), size);
    const fs::path out = root_.path() / "long.bin";
    ASSERT_EQ(k.ExportToFile(out.c_str()), 0);
    EXPECT_EQ(parseCalFile(readBytes(out)).headerSize, size);
}

TEST_F(Base500, DebugCopyIsTheFlashNameInTheEngineeringFolderNeverThroughALink)
{
    ProbeConstant k(dm, hw);
    EXPECT_STREQ(k.GetFileName(), "nj_probeCC.bin");
    ASSERT_EQ(k.ExportDebugFile(), 0);
    const fs::path copy = kvx::platform::nightjarDir() / "nj_probeCC.bin";
    EXPECT_TRUE(parseCalFile(readBytes(copy)).checksumMatches());
    ASSERT_EQ(k.ImportDebugFile(), 0);

    const fs::path victim = root_.path() / "victim.bin";
    writeBytes(victim, Bytes {1, 2, 3});
    // The real copy has to go first, because create_symlink fails when the name is already taken.
    fs::remove(copy);
    fs::create_symlink(victim, copy);
    EXPECT_EQ(k.ExportDebugFile(), errorFileOpen);
    EXPECT_EQ(k.ImportDebugFile(), errorFileOpen);
    // The export would have replaced these three bytes had it written through the link, so finding
    // them unchanged shows it was refused before any write.
    EXPECT_EQ(readBytes(victim), (Bytes {1, 2, 3}));
}

}  // namespace
