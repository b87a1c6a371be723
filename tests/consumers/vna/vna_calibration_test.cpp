// The VNA calibration file (byte for byte both ways, refused when cut or crafted, written
// through a temporary file) and the registry behind the clients' handles.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "consumers/vna/VNACalibration.hpp"
#include "kvx_api.h"
#include "tests/support/killed_writer.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/Log.hpp"

namespace {

using namespace KVX_API;
using Bytes = std::vector<std::uint8_t>;

// Little-endian bytes, written field by field as the file's table lists them.
struct FileBuilder {
    // The bytes of the file so far.
    Bytes b;
    std::vector<std::size_t> boundaries;  // offset after each field
    void mark() { boundaries.push_back(b.size()); }
    // Shifting out the lowest byte first gives the same file on a host of either byte order:
    // raw(8192, 4) appends 00 20 00 00. It records no boundary itself, so that a group of several
    // values can count as one field; the callers mark.
    void raw(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u8(std::uint8_t v) { raw(v, 1), mark(); }
    void u32(std::uint32_t v) { raw(v, 4), mark(); }
    void i32(std::int32_t v) { raw(static_cast<std::uint32_t>(v), 4), mark(); }
    void i64(std::int64_t v) { raw(static_cast<std::uint64_t>(v), 8), mark(); }
    // The whole group gets a single boundary, after its last value. Cuts inside a group are left
    // to the loop that tries every length.
    void f64s(std::initializer_list<double> vs)
    {
        for (double v : vs) {
            std::uint64_t bits;
            // Copying the bytes takes the exact bit pattern of the double without breaking the
            // aliasing rules.
            std::memcpy(&bits, &v, 8);
            raw(bits, 8);
        }
        mark();
    }
    // A text has no length in front; its closing NUL alone tells the reader where the next field
    // starts.
    void text(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        mark();
    }
    // Fixed-size data goes out as it is, without a terminator.
    void bytes(const Bytes& v)
    {
        b.insert(b.end(), v.begin(), v.end());
        mark();
    }
};

// The counts and the second standard id that handBuilt writes. The defaults agree with each other
// and with the data. Changing one makes the file contradict itself, because handBuilt still writes
// six real and six imaginary values whatever the rows and columns say.
struct Shape {
    std::int32_t numFreqs = 3;
    std::int32_t reRows = 2, reCols = 3;
    std::int32_t imRows = 2, imCols = 3;
    std::int32_t numStandards = 2;
    std::uint32_t secondId = 1;
};

Bytes kitText()
{
    // The pattern repeats every 256 bytes and first gives 0 at index 219, as 219 * 7 + 3 = 1536 is
    // a multiple of 256. A copy that stopped at a NUL would therefore lose most of the block.
    Bytes t(1024);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<std::uint8_t>(i * 7 + 3);  // NULs included: carried whole
    return t;
}

// Two standards at three frequencies, every field distinct.
FileBuilder handBuilt(const Shape& s = {})
{
    FileBuilder f;
    f.i64(1700000000);
    f.text("3.13.0087.0");
    f.text("KVX503A");
    f.text("B010203");
    f.u32(1);
    f.u32(1);
    f.u8(0xA5);
    f.text("alice");
    f.text("port 1, 3 m cable");
    // The number of custom frequencies is a field apart from the frequency count further down, so
    // it stays 3 when a Shape changes that count.
    f.u32(3);
    f.f64s({1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7});  // open: delay, Z0, loss, C0..C3
    f.f64s({2.1});  // short delay
    f.f64s({2.2, 2.3, 2.4, 2.5, 2.6, 2.7});  // short Z0, loss, L0..L3
    f.f64s({9.5});
    f.bytes(kitText());
    f.f64s({31.25});
    f.f64s({40e6});
    f.u32(8192);
    f.f64s({-20.0});
    f.f64s({-10.0});
    f.u8(1);
    f.i32(s.numFreqs);
    // For a count that is zero, negative or huge only the count is written and the matrices follow
    // at once, so a crafted file stays small while claiming gigabytes.
    if (s.numFreqs > 0 && s.numFreqs < 100)
        for (int i = 0; i < s.numFreqs; ++i)
            f.f64s({1e9 + i * 1e6});
    f.i32(s.reRows);
    f.i32(s.reCols);
    // Values go row by row, so with three columns row 1, column 2 is the value for i = 5, or 0.5.
    // The imaginary part uses the negated values, which makes a mix-up of the two matrices show.
    for (int i = 0; i < 6; ++i)
        f.f64s({0.1 * i});
    f.i32(s.imRows);
    f.i32(s.imCols);
    for (int i = 0; i < 6; ++i)
        f.f64s({-0.1 * i});
    f.i32(s.numStandards);
    f.u32(0);
    f.u32(s.secondId);
    return f;
}

// Gives each test its own directory and an emptied log, with helpers that move whole files as byte
// vectors so that they can be compared exactly.
class VnaCalibrationFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger is shared by the whole process. Setting the mask and emptying it here lets a
        // test search the log for messages of its own.
        GLOGGER().setCurrentLogMask(LOG_ERROR);
        GLOGGER().resetLog();
    }
    static std::string log()
    {
        // The buffer starts full of NULs, so the text ends at the first byte the dump did not
        // fill.
        std::string text(1 << 20, '\0');
        GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        text.resize(text.find('\0'));
        return text;
    }
    // Temporary files left beside the calibration files.
    int temporaries() const
    {
        int n = 0;
        // Adds 1 for each name that contains ".tmp" anywhere, so a suffix after it does not hide a
        // temporary.
        for (const auto& e : std::filesystem::directory_iterator(root_.path()))
            n += e.path().filename().string().find(".tmp") != std::string::npos;
        return n;
    }
    std::string path(const std::string& name) const { return (root_.path() / name).string(); }
    static void put(const std::string& p, const Bytes& b)
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller reads it.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Read in one piece: files of a megabyte are read many times over.
    static Bytes get(const std::string& p)
    {
        // Opening at the end makes tellg give the file's size. For a file that cannot be opened it
        // gives -1, which the max turns into an empty vector.
        std::ifstream in(p, std::ios::binary | std::ios::ate);
        Bytes b(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return b;
    }
    kvx::test::ScopedRoot root_;
};

TEST_F(VnaCalibrationFile, HandBuiltFileReadsIntoEveryFieldAndWritesBackIdentically)
{
    const FileBuilder f = handBuilt();
    VNACalibration c;
    // These three values have no place in the file. They are set to something recognisable before
    // Parse so that the checks further down can tell kept from overwritten.
    c.numStandards = 3;
    c.record.hwConfig.autoAttenuation = true;
    c.record.hwConfig.rfAttenuation = -10.0;
    ASSERT_EQ(c.Parse(f.b.data(), f.b.size()), noError);
    EXPECT_EQ(c.creationTime, 1700000000);
    EXPECT_EQ(c.softwareVersion, "3.13.0087.0");
    EXPECT_EQ(c.nomenclature, "KVX503A");
    EXPECT_EQ(c.serialNumber, "B010203");
    EXPECT_EQ(c.srcPowerLevelId, 1u);
    EXPECT_EQ(c.calType, 1u);
    EXPECT_EQ(c.flag, 0xA5);
    EXPECT_EQ(c.user, "alice");
    EXPECT_EQ(c.notes, "port 1, 3 m cable");
    EXPECT_EQ(c.numCustomFreqs, 3u);
    const KVX_API::VNACalKitData& k = c.record.calKit;
    EXPECT_EQ(k.openOffsetDelay, 1.1);
    EXPECT_EQ(k.openOffsetZ0, 1.2);
    EXPECT_EQ(k.openOffsetLoss, 1.3);
    EXPECT_EQ(k.openC0, 1.4);
    EXPECT_EQ(k.openC3, 1.7);
    EXPECT_EQ(k.shortOffsetDelay, 2.1);
    EXPECT_EQ(k.shortOffsetZ0, 2.2);
    EXPECT_EQ(k.shortOffsetLoss, 2.3);
    EXPECT_EQ(k.shortL0, 2.4);
    EXPECT_EQ(k.shortL3, 2.7);
    EXPECT_EQ(k.reserved, 9.5);
    // Compared as memory because the block holds NULs, where a string comparison would stop early.
    EXPECT_EQ(0, std::memcmp(k.text, kitText().data(), 1024));
    EXPECT_EQ(c.record.temperature, 31.25);
    // The file has no field for this flag; a successful Parse sets it along with the temperature.
    EXPECT_TRUE(c.record.temperatureValid);
    const VNAHwConfig& h = c.record.hwConfig;
    EXPECT_EQ(h.acquisitionBandwidth, 40e6);
    EXPECT_EQ(h.recordLength, 8192u);
    EXPECT_EQ(h.referenceLevel, -20.0);
    EXPECT_EQ(h.sourceLevel, -10.0);
    EXPECT_TRUE(h.preamp);
    ASSERT_EQ(c.record.freqs.GetSize(), 3u);
    EXPECT_EQ(c.record.freqs[2], 1e9 + 2e6);
    ASSERT_EQ(c.record.measuredRe.GetRows(), 2u);
    ASSERT_EQ(c.record.measuredRe.GetCols(), 3u);
    // 0.1 * 5 and -0.1 * 3 are rounded products, so these two are compared within a few units in
    // the last place instead of exactly.
    EXPECT_DOUBLE_EQ(c.record.measuredRe[1][2], 0.5);
    EXPECT_DOUBLE_EQ(c.record.measuredIm[1][0], -0.3);
    EXPECT_EQ(c.record.standardIds, (std::vector<std::uint32_t> {0, 1}));
    // Not in the file: kept from the object.
    EXPECT_EQ(c.numStandards, 3u);
    EXPECT_TRUE(h.autoAttenuation);
    EXPECT_EQ(h.rfAttenuation, -10.0);

    // Equality of the whole byte vector also covers the fields not checked one by one above, such
    // as C1, C2, L1 and L2.
    EXPECT_EQ(c.Serialize(), f.b);
    // And through files and the stream operators.
    ASSERT_EQ(c.Write(path("cal.bin")), noError);
    EXPECT_EQ(get(path("cal.bin")), f.b);
    VNACalibration again;
    ASSERT_EQ(again.Read(path("cal.bin")), noError);
    EXPECT_EQ(again.Serialize(), f.b);
    std::stringstream ss;
    ss << again;
    VNACalibration streamed;
    ss >> streamed;
    EXPECT_FALSE(ss.fail());
    EXPECT_EQ(streamed.Serialize(), f.b);
    EXPECT_EQ(temporaries(), 0);
}

TEST_F(VnaCalibrationFile, ACutAnywhereFailsAndLeavesTheObject)
{
    DestroyAllVNACalibrations();
    const FileBuilder f = handBuilt();
    ASSERT_GT(f.boundaries.size(), 30u);
    // Every length short of the last standard id, field boundaries included.
    for (std::size_t n = 0; n < f.b.size(); ++n) {
        // A new object for every length, so that a partly filled one cannot hide behind an earlier
        // attempt. The user name is a marker: a failing Parse has to leave it alone, which means
        // nothing may reach the object before the last field has been read.
        VNACalibration c;
        c.user = "kept";
        ASSERT_EQ(c.Parse(f.b.data(), n), errorFailed) << n;
        EXPECT_EQ(c.user, "kept");
        EXPECT_FALSE(c.record.temperatureValid);
    }
    // Through the export at every field boundary: the reader's code and no handle.
    for (std::size_t at : f.boundaries) {
        // The last boundary is the end of the file, which is no cut.
        if (at == f.b.size())
            continue;
        put(path("cut.bin"), Bytes(f.b.begin(), f.b.begin() + static_cast<std::ptrdiff_t>(at)));
        static int notACalibration = 0;
        // The handle starts out non-null, so finding nullptr afterwards proves that the failing
        // call cleared it.
        VNACalibrationHandle h = reinterpret_cast<VNACalibrationHandle>(&notACalibration);
        ASSERT_EQ(VNA_ReadCalibration(&h, path("cut.bin").c_str()), errorFailed) << at;
        EXPECT_EQ(h, nullptr);
    }
    put(path("whole.bin"), f.b);
    VNACalibrationHandle h = nullptr;
    ASSERT_EQ(VNA_ReadCalibration(&h, path("whole.bin").c_str()), noError);
    EXPECT_NE(h, nullptr);
    // A count of one also shows that none of the refused files above left a calibration behind in
    // the registry.
    EXPECT_EQ(VNACalibrationCount(), 1u);
    DestroyAllVNACalibrations();
    // Bytes after the last field are ignored.
    Bytes longer = f.b;
    // Three bytes too many must not be taken for damage.
    longer.insert(longer.end(), {1, 2, 3});
    VNACalibration c;
    EXPECT_EQ(c.Parse(longer.data(), longer.size()), noError);
}

TEST_F(VnaCalibrationFile, NoFrequenciesLogsEveryLaterCountAsInvalid)
{
    Shape s;
    s.numFreqs = 0;
    // The file still says 2 rows, 3 columns and 2 standards. The messages expected below report 0
    // for each of them, because after the first refused count the reader gets nothing more from
    // the stream.
    const FileBuilder f = handBuilt(s);
    VNACalibration c;
    EXPECT_EQ(c.Parse(f.b.data(), f.b.size()), errorFailed);
    const std::string text = log();
    EXPECT_NE(text.find("VNACalibration::operator>>() Invalid numFreqs : 0"), std::string::npos) << text;
    EXPECT_NE(text.find("VNACalibration::operator>>() Invalid numRows : 0"), std::string::npos);
    EXPECT_NE(text.find("VNACalibration::operator>>() Invalid numCols : 0"), std::string::npos);
    EXPECT_NE(text.find("VNACalibration::operator>>() Invalid numStandards : 0"), std::string::npos);
}

TEST_F(VnaCalibrationFile, CraftedCountsAndShapesAreRefusedWithoutLargeAllocations)
{
    struct Case {
        const char* what;
        Shape shape;
    };
    // Applies one change to a default Shape, so a case differs from a readable file just in the
    // fields it names.
    auto with = [](auto change) {
        Shape s;
        change(s);
        return s;
    };
    // The overflow case multiplies 2^30 by 2^30: the product 2^60 is 0 in 32 bits and would pass a
    // size check made in that width. The last id, 0xFFFFFFFF, becomes 0 when 1 is added, so a
    // range check on id + 1 would accept it. Valid ids are 0 to 2.
    const Case cases[] = {
        {"gigabytes of frequencies", with([](Shape& s) { s.numFreqs = std::numeric_limits<std::int32_t>::max(); })},
        {"negative frequency count", with([](Shape& s) { s.numFreqs = -1; })},
        {"rows x cols overflows", with([](Shape& s) { s.reRows = 0x40000000, s.reCols = 0x40000000; })},
        {"columns unlike the frequencies", with([](Shape& s) { s.reCols = 2, s.imCols = 2; })},
        {"more than three rows", with([](Shape& s) { s.reRows = 4, s.imRows = 4, s.numStandards = 4; })},
        {"imaginary shape differs", with([](Shape& s) { s.imRows = 1; })},
        {"standards unlike the rows", with([](Shape& s) { s.numStandards = 1; })},
        {"huge standard count", with([](Shape& s) { s.numStandards = std::numeric_limits<std::int32_t>::max(); })},
        {"standard id beyond load", with([](Shape& s) { s.secondId = 3; })},
        {"standard id wraps", with([](Shape& s) { s.secondId = 0xFFFFFFFFu; })},
    };
    for (const Case& c : cases) {
        const FileBuilder f = handBuilt(c.shape);
        VNACalibration cal;
        EXPECT_EQ(cal.Parse(f.b.data(), f.b.size()), errorFailed) << c.what;
        // No frequencies in the object means that the values read before the refusal were not
        // handed over.
        EXPECT_EQ(cal.record.freqs.GetSize(), 0u) << c.what;
    }
}

TEST_F(VnaCalibrationFile, OpeningAndWritingFailures)
{
    VNACalibration c;
    // A file that cannot be opened has its own code, distinct from errorFailed for one that opens
    // but does not read.
    EXPECT_EQ(c.Read(path("missing/cal.bin")), errorFileOpen);
    const FileBuilder f = handBuilt();
    ASSERT_EQ(c.Parse(f.b.data(), f.b.size()), noError);
    EXPECT_EQ(c.Write(path("missing/cal.bin")), errorFileOpen);

    // An empty calibration would not read back: nothing is written.
    VNACalibration empty;
    EXPECT_EQ(empty.Write(path("empty.bin")), errorFailed);
    EXPECT_FALSE(std::filesystem::exists(path("empty.bin")));

    // Strings are written up to their first NUL, so the file still reads.
    c.user = std::string("ab\0cd", 5);
    // The string holds five characters with a NUL in the middle. Written whole, its "cd" would be
    // read as the start of the next text, the notes, and every later field would shift.
    ASSERT_EQ(c.Write(path("nul.bin")), noError);
    VNACalibration nul;
    ASSERT_EQ(nul.Read(path("nul.bin")), noError);
    EXPECT_EQ(nul.user, "ab");
}

TEST_F(VnaCalibrationFile, AFailedWriteKeepsTheOldFile)
{
    const FileBuilder f = handBuilt();
    VNACalibration c;
    ASSERT_EQ(c.Parse(f.b.data(), f.b.size()), noError);
    const std::string target = path("cal.bin");
    const Bytes old(3000, 0x5A);
    // Put in place before the limit is lowered, since its 3000 bytes are themselves above the 2048
    // allowed later.
    put(target, old);
    c.notes.assign(4000, 'n');
    // A file-size limit below the new file's size: the write fails part-way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write call return an error
    // instead, which is the failure wanted here.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard limit
    // again.
    small.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status st = c.Write(target);
    // Limit and signal handler are restored before the checks, so that they affect the one write
    // and nothing that follows.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(st, errorFailed);
    // The old content is intact because the new bytes go to a temporary file, which must also be
    // gone after the failure.
    EXPECT_EQ(get(target), old);
    EXPECT_EQ(temporaries(), 0);
}

// A writer killed at any moment leaves the calibration file whole (as it was or as written)
// and at most its own one temporary, which the next write removes: nothing piles up from
// kill to kill.
TEST_F(VnaCalibrationFile, AWriterKilledPartWayLeavesOnlyWholeFilesAndNothingPilesUp)
{
    const FileBuilder f = handBuilt();
    VNACalibration first, second;
    ASSERT_EQ(first.Parse(f.b.data(), f.b.size()), noError);
    second = first;
    // About a megabyte each, as a calibration of many points.
    first.notes.assign(std::size_t(1) << 20, 'a');
    second.notes.assign(std::size_t(1) << 20, 'b');
    const std::string target = path("cal.bin");
    ASSERT_EQ(second.Write(target), noError);
    const Bytes b = get(target);
    ASSERT_EQ(first.Write(target), noError);
    const Bytes a = get(target);
    ASSERT_NE(a, b);
    for (int trial = 0; trial < 40; ++trial) {
        int writes = 0;
        // Each trial starts with a on disk, so the writer begins with second: its first completed
        // write already changes the target. The trial number is passed on to killWhileWriting.
        ASSERT_TRUE(kvx::test::killWhileWriting(
            [&] { return (writes++ % 2 == 0 ? second : first).Write(target) == noError; }, trial))
            << trial;
        const Bytes left = get(target);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; the size is
        // reported instead.
        EXPECT_TRUE(left == a || left == b) << "trial " << trial << ": " << left.size() << " bytes";
        EXPECT_LE(temporaries(), 1) << trial;
        // This write has two jobs: it must clear away the temporary of the killed writer, and it
        // puts a back for the next trial.
        ASSERT_EQ(first.Write(target), noError) << trial;
        EXPECT_EQ(get(target), a) << trial;
        EXPECT_EQ(temporaries(), 0) << trial;
    }
}

TEST(VnaCalibrationRegistry, CreateDestroyAndUnknownHandles)
{
    // The registry belongs to the process, not to a test, so counts are meaningful only after it
    // has been emptied.
    DestroyAllVNACalibrations();
    VNACalibration* a = CreateVNACalibration();
    VNACalibration* b = CreateVNACalibration();
    EXPECT_EQ(VNACalibrationCount(), 2u);
    // The values a new calibration starts with; a temperature of -1 goes with the flag that says
    // it is not valid.
    EXPECT_EQ(a->calType, 2u);
    EXPECT_EQ(a->srcPowerLevelId, 3u);
    EXPECT_FALSE(a->record.temperatureValid);
    EXPECT_EQ(a->record.temperature, -1.0);

    // An address the registry does not hold only clears the caller's variable.
    VNACalibration stranger;
    // The object lives on the stack, so deleting it would be undefined behaviour. The address has
    // to be looked up before anything is freed.
    VNACalibration* unknown = &stranger;
    DestroyVNACalibration(&unknown);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(VNACalibrationCount(), 2u);
    VNACalibration* none = nullptr;
    // A null handle and a null pointer to a handle are both accepted and do nothing.
    DestroyVNACalibration(&none);
    DestroyVNACalibration(nullptr);

    // DestroyVNACalibration clears the caller's variable, so the old address is kept here to play
    // a client that still uses it. WithVNACalibration must compare it with the registered
    // addresses and not follow it.
    VNACalibration* copyOfA = a;
    DestroyVNACalibration(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(VNACalibrationCount(), 1u);
    EXPECT_EQ(WithVNACalibration(copyOfA, [](VNACalibration&) { return noError; }), errorParameter);
    EXPECT_EQ(WithVNACalibration(b, [](VNACalibration&) { return noError; }), noError);
    DestroyAllVNACalibrations();
    EXPECT_EQ(VNACalibrationCount(), 0u);
    // Emptying the registry does not clear the handles that clients hold: b still has its old
    // value and is refused by the lookup.
    EXPECT_EQ(WithVNACalibration(b, [](VNACalibration&) { return noError; }), errorParameter);
}

TEST(VnaCalibrationRegistry, ClientsOnSeveralThreadsAndADisconnect)
{
    // Clients create, use and destroy their calibrations while a connection ends and
    // empties the registry: a handle is either found whole or answers 302.
    DestroyAllVNACalibrations();
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                VNACalibration* c = CreateVNACalibration();
                // The function runs on the object found by the lookup. It writes to a string,
                // which would go wrong visibly if the object could be freed while the function is
                // running.
                const Status st = WithVNACalibration(c, [](VNACalibration& cal) {
                    cal.user = "client";
                    return noError;
                });
                // Both answers are right, since the registry may be emptied between the creation
                // and this call.
                EXPECT_TRUE(st == noError || st == errorParameter);
                // The handle may already be gone by now; destroying it again must be harmless.
                DestroyVNACalibration(&c);
            }
        });
    // The main thread plays the connection that ends, over and over while the clients run.
    for (int i = 0; i < 50; ++i)
        DestroyAllVNACalibrations();
    for (auto& t : clients)
        t.join();
    DestroyAllVNACalibrations();
    EXPECT_EQ(VNACalibrationCount(), 0u);
}

TEST(VnaCalibrationReset, EmptiesTheDataAndStampsTheCalibration)
{
    VNACalibration c;
    const FileBuilder f = handBuilt();
    // Filled from a file first, so that Reset has something to remove from every group of fields
    // checked below.
    ASSERT_EQ(c.Parse(f.b.data(), f.b.size()), noError);
    c.Reset(0, 3, nullptr);
    EXPECT_EQ(c.calType, 0u);
    EXPECT_EQ(c.numStandards, 3u);
    EXPECT_EQ(c.record.freqs.GetSize(), 0u);
    EXPECT_EQ(c.record.measuredRe.GetSize(), 0u);
    EXPECT_TRUE(c.record.standardIds.empty());
    EXPECT_FALSE(c.record.temperatureValid);
    EXPECT_EQ(c.record.temperature, -1.0);
    EXPECT_EQ(c.record.calKit.openC3, 0.0);
    EXPECT_EQ(c.record.hwConfig.recordLength, 0u);
    // The file's creation time was 1700000000, so a greater value shows a new stamp taken from the
    // clock.
    EXPECT_GT(c.creationTime, 1700000000);
    EXPECT_TRUE(c.softwareVersion.empty());
}

}  // namespace
