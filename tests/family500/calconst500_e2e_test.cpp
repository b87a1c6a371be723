// The 500/600 constants on the emulated instrument: tables stored through the connection
// object land in its system flash, where the flash exports hand them out; files a factory
// tool adds through the exports load into the tables.
#include <filesystem>
#include <string>
#include <vector>

#include "family500/calconst/Lo1VcoFreqOverrideCalibConstant.hpp"
#include "family500/calconst/RefOscCalibConstant.hpp"
#include "family500/calconst/VcoCalibConstant.hpp"
#include "tests/family500/calfile500_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace {

using namespace kvx::family500test;
using namespace KVX500_API;

using CalConstOnInstrument = Emulated500;

// Checks run both ways: tables the classes store are taken apart by the independent parser, and a
// file built by hand is loaded by a class. A fault shared by writer and reader therefore cannot
// hide itself.
TEST_F(CalConstOnInstrument, StoredTablesReachTheSystemFlashAndWrittenFilesLoad)
{
    connect();
    RefOscCalibConstant ref(dataManager(), hw());
    ASSERT_EQ(ref.SetDACValue(321), 0);
    ASSERT_EQ(ref.StoreToDevice(), 0);

    const std::filesystem::path csv = root_.path() / "overrides.csv";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ImportCSV opens it.
    std::ofstream(csv) << "#remark: emulated unit\n4100.25, 100, 25, 300\n3900.5, 96.5, 12.5, -40\n";
    Lo1VcoFreqOverrideCalibConstant overrides(dataManager(), hw());
    ASSERT_EQ(overrides.ImportCSV(csv.string()), 0);

    // A reader apart from the classes checks what the flash hands out.
    ReturnStatus st = errorFailed;
    const ParsedCalFile refFile = parseCalFile(takeFlashFile("nj_refOscCC.bin", &st));
    ASSERT_EQ(st, noError);
    ASSERT_TRUE(refFile.ok);
    // The stored header size counts the 8 bytes ahead of the header text as well as the text, so
    // the payload starts exactly at that position in the file.
    EXPECT_EQ(refFile.headerSize, 8 + refFile.header.size());
    EXPECT_EQ(refFile.headerSize, ref.GetHeaderSize());
    EXPECT_TRUE(refFile.checksumMatches());
    // Two 32-bit words make up the whole payload: a zero word, then the DAC code 321 set above.
    EXPECT_EQ(refFile.payload, (Fields {}.u32(0).u32(321).b));
    EXPECT_NE(refFile.header.find("Product S/N: B0C0500\n"), std::string::npos) << refFile.header;

    const ParsedCalFile ovFile = parseCalFile(takeFlashFile("nj_lo1VcoFreqOverride.bin", &st));
    ASSERT_EQ(st, noError);
    EXPECT_TRUE(ovFile.checksumMatches());
    Fields expected;
    // Four words take 16 bytes, so the remark field starts at 16. It is 256 bytes wide however
    // short the remark is, and the two rows therefore start at 16 + 256 = 272.
    expected.u32(0).u32(2).u32(16).u32(272).text("emulated unit", 256);
    // Each row takes 40 bytes: three doubles (24) and four 32-bit integers (16). The fourth CSV
    // column is stored as an integer and the last three integers stay zero.
    expected.f64(4100.25).f64(100).f64(25).i32(300).i32(0).i32(0).i32(0);
    expected.f64(3900.5).f64(96.5).f64(12.5).i32(-40).i32(0).i32(0).i32(0);
    EXPECT_EQ(ovFile.payload, expected.b);

    // A written file added through the export loads.
    const std::vector<double> f = {7e9, 9e9};
    Fields vco;
    // The offsets follow from the sizes: five words end at 20, where the two frequencies begin,
    // and 20 + 2 * 8 = 36 is where the floats begin. The counts 3 and 2 call for six floats, three
    // for each frequency.
    vco.u32(0).u32(3).u32(2).u32(20).u32(36).f64(f[0]).f64(f[1]);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
        vco.f32(v);
    ASSERT_EQ(putFlashFile("nj_lo1VcoCC.bin", CalFile::withLines(stationLines("38.75"), vco.b).bytes()), noError);
    Lo1VcoCalibConstant lo1(dataManager(), hw());
    ASSERT_EQ(lo1.LoadFromDevice(), 0);
    EXPECT_TRUE(lo1.IsPresent());
    EXPECT_DOUBLE_EQ(lo1.GetStopTemperature(), 38.75);
    int n = 0;
    float values[6] = {};
    double freqs[2] = {};
    // GetTable is given bare pointers with no lengths, so the count is asserted first: with more
    // than two frequencies the fixed arrays above would be too small.
    ASSERT_EQ(lo1.GetCount(), 2);
    ASSERT_EQ(lo1.GetTable(&n, values, freqs), 0);
    EXPECT_EQ(std::vector<double>(freqs, freqs + 2), f);
    EXPECT_EQ(std::vector<float>(values, values + 6), (std::vector<float> {1, 2, 3, 4, 5, 6}));

    // And the stored reference-oscillator table loads back at the next connection.
    reconnect();
    // A new object holds nothing from the earlier store, so the 321 read below can only have come
    // from the flash.
    RefOscCalibConstant again(dataManager(), hw());
    ASSERT_EQ(again.LoadFromDevice(), 0);
    std::int32_t code = 0;
    ASSERT_EQ(again.GetDACValue(&code), 0);
    EXPECT_EQ(code, 321);
}

// A file on flash stays readable until a committed write replaces it: an addition without
// commit that the connection drops leaves it as it was, at every later connection.
TEST_F(CalConstOnInstrument, ACommittedFileOutlivesAnUncommittedReplacementAcrossConnections)
{
    struct Row {
        const char* name;
        std::size_t committed, uncommitted;
    };
    // One replacement grows the file and the other shrinks it, so a wrong mix of old length and
    // new content would show in either direction.
    const Row rows[] = {{"p0.dat", 1, 4096}, {"p1.dat", 4096, 1}};
    // The cast wraps at 256: seed 1 gives 1, 8, 15 and so on, and index 37 gives 260, stored as 4.
    // Different seeds differ at each index, so even the one-byte files can be told apart.
    const auto bytes = [](std::size_t n, std::uint8_t seed) {
        FileBytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 7);
        return b;
    };
    connect();
    for (const Row& r : rows) {
        ASSERT_EQ(putFlashFile(r.name, bytes(r.committed, 1)), noError) << r.name;
        const std::filesystem::path disk = root_.path() / "replacement";
        const FileBytes replacement = bytes(r.uncommitted, 2);
        std::ofstream(disk, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(replacement.data()), static_cast<std::streamsize>(replacement.size()));
        // The last argument, false, leaves the addition uncommitted, unlike the putFlashFile call
        // before it.
        ASSERT_EQ(AddFlashFile(0, string2wstring(disk.string()).c_str(), r.name, false), noError) << r.name;
        EXPECT_EQ(takeFlashFile(r.name), replacement) << "the connection that added it reads it: " << r.name;
        // The connection has to drop here, inside the loop. If it stayed open, the next row's
        // committed write would take this pending replacement to flash with it.
        reconnect();
    }
    // The first pass reads after nothing but reconnects. The second first commits an unrelated
    // file, which must not bring the dropped replacements back. The order matters, since the
    // commit cannot be undone for the first pass.
    for (const bool laterCommit : {false, true}) {
        if (laterCommit) {
            ASSERT_EQ(putFlashFile("later.dat", bytes(3, 3)), noError);
            reconnect();
        }
        for (const Row& r : rows) {
            ReturnStatus st = errorFailed;
            EXPECT_EQ(takeFlashFile(r.name, &st), bytes(r.committed, 1)) << r.name << ", later commit " << laterCommit;
            EXPECT_EQ(st, noError) << r.name << ", later commit " << laterCommit;
        }
    }
    // A committed replacement does replace it.
    ASSERT_EQ(putFlashFile(rows[0].name, bytes(rows[0].uncommitted, 4)), noError);
    reconnect();
    EXPECT_EQ(takeFlashFile(rows[0].name), bytes(rows[0].uncommitted, 4));
}

// Every read form of the flash exports, for a file of the system flash.
struct FlashReading {
    // The status fields start as failures, so a reading that was never filled in cannot pass for a
    // good one.
    ReturnStatus status = errorFailed;  // of RetrieveFlashFile
    std::vector<std::uint8_t> bytes;  // through RetrieveFlashFile
    std::filesystem::path path;  // through RetrievePathToFlashFile
    std::vector<std::uint8_t> atPath;
    ReturnStatus pathStatus = errorFailed;
    bool exists = false, listed = false;
};

// A file that cannot be opened gives an empty vector, the same as an empty file; callers that need
// to tell them apart must look at a status or at the path.
std::vector<std::uint8_t> diskBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads one file through each export and checks on the way that the FactoryCal form agrees with
// the general form for area 0. The result keeps only the general form's answers, for the caller to
// compare with what it expects.
FlashReading readFlash(const std::filesystem::path& scratch, const std::string& name)
{
    FlashReading r;
    const std::filesystem::path out = scratch / ("read_" + name);
    // A copy left by an earlier reading of the same name would otherwise be taken for the output
    // of this call. It is removed again before the FactoryCal form for the same reason.
    std::filesystem::remove(out);
    r.status = RetrieveFlashFile(0, string2wstring(out.string()).c_str(), name.c_str());
    if (r.status == noError)
        r.bytes = diskBytes(out);
    // The FactoryCal forms answer alike.
    std::filesystem::remove(out);
    EXPECT_EQ(RetrieveFactoryCalFlashFile(string2wstring(out.string()).c_str(), name.c_str()), r.status) << name;
    if (r.status == noError) {
        EXPECT_EQ(diskBytes(out), r.bytes) << name;
    }
    std::vector<wchar_t> path(1024);
    // The size passed is a count of wide characters, not of bytes.
    r.pathStatus = RetrievePathToFlashFile(0, path.data(), static_cast<int>(path.size()), name.c_str());
    if (r.pathStatus == noError) {
        r.path = wstring2string(path.data());
        r.atPath = diskBytes(r.path);
    }
    std::vector<wchar_t> factoryPath(1024);
    EXPECT_EQ(RetrievePathToFactoryCalFlashFile(factoryPath.data(), static_cast<int>(factoryPath.size()), name.c_str()),
              r.pathStatus)
        << name;
    // The paths are compared only on success, because after a failure the content of the buffers
    // is not part of what is checked.
    if (r.pathStatus == noError) {
        EXPECT_EQ(std::wstring(factoryPath.data()), std::wstring(path.data())) << name;
    }
    // The two flags start out opposite, false and true, so the equality below fails if neither
    // call writes its result.
    bool factoryExists = !r.exists;
    EXPECT_EQ(ExistFlashFile(0, name.c_str(), &r.exists), noError) << name;
    EXPECT_EQ(ExistFactoryCalFlashFile(name.c_str(), &factoryExists), noError) << name;
    EXPECT_EQ(factoryExists, r.exists) << name;
    std::vector<char> list(64 * 1024);
    EXPECT_EQ(GetFlashDirectory(0, list.data(), static_cast<int>(list.size())), noError);
    // The separators on both sides make this match a whole name at the end of a directory line:
    // \"|p0.dat\\n\" is not found in an entry for xp0.dat.
    r.listed = std::string(list.data()).find("|" + name + "\n") != std::string::npos;
    return r;
}

// An addition without commit is read back by every form at once, its path leading to a
// disk copy of its own while the committed file's mirror copy stays as it was. A later
// committed addition of another file takes it to flash with it (every later connection
// reads it, through the mirror); a disconnect before any commit loses it with its copy
// (every later connection reads the committed file, also after a committed addition of
// another file); a table reset (a format) removes the copy too.
TEST_F(CalConstOnInstrument, AnUncommittedAdditionIsReadByEveryFormThroughACopyOfItsOwn)
{
    const auto bytes = [](std::size_t n, std::uint8_t seed) {
        FileBytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 13);
        return b;
    };
    // The three contents differ in length as well as in seed, so a file cut short, or read from
    // the wrong copy, cannot equal another one.
    const FileBytes committed = bytes(3000, 1), replacement = bytes(5000, 2), fresh = bytes(700, 3);
    const std::filesystem::path scratch = root_.path();
    enum class Ending { LaterCommitInTheSameConnection, Disconnect, Format };
    for (const Ending ending : {Ending::LaterCommitInTheSameConnection, Ending::Disconnect, Ending::Format}) {
        SCOPED_TRACE(static_cast<int>(ending));
        connect();
        // Mounting with true formats the flash, which clears the files the previous ending left,
        // such as later.dat and n0.dat.
        ASSERT_EQ(MountFlash(0, true), noError);
        ASSERT_EQ(putFlashFile("p0.dat", committed), noError);
        const FlashReading before = readFlash(scratch, "p0.dat");
        ASSERT_EQ(before.pathStatus, noError);
        // This path is kept for the whole pass: it tells the mirror's folder from the folders of
        // the pending copies, and the Disconnect ending expects p0.dat to be back at exactly this
        // place.
        const std::filesystem::path mirror = before.path;
        EXPECT_EQ(before.atPath, committed);

        // One addition replaces a committed file and the other is a new name, so both are pending
        // at once. After a loss the first must fall back to its old content and the second must
        // disappear.
        for (const auto& [name, content] : {std::pair {"p0.dat", replacement}, std::pair {"n0.dat", fresh}}) {
            const std::filesystem::path disk = scratch / "addition";
            std::ofstream(disk, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
            ASSERT_EQ(AddFlashFile(0, string2wstring(disk.string()).c_str(), name, false), noError) << name;
        }
        std::vector<std::filesystem::path> copies;
        for (const auto& [name, content] : {std::pair {"p0.dat", replacement}, std::pair {"n0.dat", fresh}}) {
            const FlashReading r = readFlash(scratch, name);
            EXPECT_EQ(r.status, noError) << name;
            EXPECT_EQ(r.bytes, content) << name;
            ASSERT_EQ(r.pathStatus, noError) << name;
            EXPECT_EQ(r.atPath, content) << name;
            EXPECT_NE(r.path.parent_path(), mirror.parent_path()) << name << ": a copy apart from the mirror";
            EXPECT_TRUE(r.exists) << name;
            EXPECT_TRUE(r.listed) << name;
            copies.push_back(r.path);
        }
        EXPECT_EQ(diskBytes(mirror), committed) << "the committed file's mirror copy stays";

        switch (ending) {
        case Ending::LaterCommitInTheSameConnection:
            ASSERT_EQ(putFlashFile("later.dat", bytes(3, 4)), noError);
            for (const std::filesystem::path& copy : copies)
                EXPECT_FALSE(std::filesystem::exists(copy)) << copy << ": committed, its copy goes";
            // Round 0 reads in the connection that committed, round 1 after a reconnect. The loop
            // ends with a reconnect, so a connection is open for the disconnect at the end of the
            // pass.
            for (int connection = 0; connection < 2; ++connection) {
                for (const auto& [name, content] : {std::pair {"p0.dat", replacement}, std::pair {"n0.dat", fresh}}) {
                    const FlashReading r = readFlash(scratch, name);
                    EXPECT_EQ(r.bytes, content) << name << ", connection " << connection;
                    EXPECT_EQ(r.atPath, content) << name << ", connection " << connection;
                    EXPECT_EQ(r.path.parent_path(), mirror.parent_path()) << name << ": committed, the mirror's";
                }
                reconnect();
            }
            break;
        case Ending::Disconnect:
            for (int connection = 0; connection < 3; ++connection) {
                // Rounds 0 and 1 follow plain reconnects. Round 2 first commits another file,
                // showing that nothing of the lost additions was still waiting to be carried
                // along.
                if (connection == 2) {
                    ASSERT_EQ(putFlashFile("later.dat", bytes(3, 4)), noError);
                }
                reconnect();
                const FlashReading r = readFlash(scratch, "p0.dat");
                EXPECT_EQ(r.bytes, committed) << connection;
                EXPECT_EQ(r.path, mirror) << connection;
                EXPECT_EQ(r.atPath, committed) << connection;
                const FlashReading gone = readFlash(scratch, "n0.dat");
                // A missing file has two different codes: retrieving the content answers one and
                // asking for the path answers the other.
                EXPECT_EQ(gone.status, errorFlashFileSystemFileNotFoundError) << connection;
                EXPECT_EQ(gone.pathStatus, errorFlashFileSystemReadFileMissing) << connection;
                EXPECT_FALSE(gone.exists || gone.listed) << connection;
            }
            break;
        case Ending::Format:
            ASSERT_EQ(MountFlash(0, true), noError);
            // The format takes the committed p0.dat as well as its pending replacement.
            EXPECT_EQ(readFlash(scratch, "p0.dat").status, errorFlashFileSystemFileNotFoundError);
            break;
        }
        // These checks come before the final disconnect, so for Format they show that the format
        // itself removed the copies and their folders.
        for (const std::filesystem::path& copy : copies) {
            EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
            EXPECT_FALSE(std::filesystem::exists(copy.parent_path())) << copy;
        }
        DEVICE_Disconnect();
    }
}

}  // namespace
