// IQ stream files: the .siq header against bytes written out by hand, the .wiq XML read by
// Python's parser, Midas files read back by a small reader of its own (in Python), the
// naming rules, and the writer's block handling: first-block skip, trigger start, limit,
// and a write that the file-size limit cuts short.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "consumers/iqstream/IQStreamFiles.hpp"
#include "kvx_status.h"
#include "test_root.hpp"
#include "tests/support/text_file.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;

// Local time two hours ahead of UTC while a test runs.
class ZoneGuard {
public:
    // The old zone text is copied into old_ because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    ZoneGuard()
    {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            old_ = tz;
        // The sign in a POSIX TZ text counts westward, so -02 puts local time two hours ahead of
        // UTC. The tzset that follows makes the C library take the new value.
        setenv("TZ", "KVX-02", 1);
        tzset();
    }
    // Puts the saved zone back whatever the test set TZ to in between, so a test may change TZ
    // again while the guard lives.
    ~ZoneGuard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one. The two mean different things to the C library, and
    // old_ is empty in both cases.
    bool had_ = false;
    std::string old_;
};

IQStreamFileIdentity fixedIdentity()
{
    IQStreamFileIdentity id;
    id.nomenclature = "KVX306";
    id.serial = "B012345";
    id.hardware = "V3";
    id.firmware = "V1.7";
    id.fpga = "V2.5";
    id.referenceLevel = -10.0;
    id.centerFrequency = 1e9;
    id.refTimeSource = 2;
    id.freqRefSource = 1;
    return id;
}

IQFileHeaderValues fixedValues()
{
    IQFileHeaderValues v;
    v.id = fixedIdentity();
    v.fileDateText = "2026-12-14T20:15:30";
    v.fileMilliseconds = 123;
    v.sampleRate = 7e6;
    v.acqBandwidth = 5e6;
    v.dataScale = 1.5e-5;
    v.samplesWritten = 65536;
    v.dataType = 2;
    v.recordSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC
    v.recordNanoseconds = 250000000;
    v.triggerIndex = 1234;
    v.triggerSeconds = 1700000001;
    v.triggerNanoseconds = 0;
    v.acqStatus = 0x00010001;
    return v;
}

// Runs a Python script with arguments; its standard output.
std::string python(const fs::path& dir, const std::string& script, const std::string& args)
{
    // The script goes to a file rather than onto the command line, so its own quotes need no
    // escaping. The args text is passed to the shell as it is, so the caller quotes paths.
    const fs::path py = dir / "reader.py";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the interpreter opens it.
    std::ofstream(py) << script;
    const fs::path out = dir / "reader.out";
    // The system interpreter when there is one: a version manager's shim starts slowly.
    const std::string interpreter = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Errors go to the same file as the output, so a Python traceback shows up in the failure
    // message below, and also in the returned text.
    const std::string cmd = interpreter + " '" + py.string() + "' " + args + " > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << kvx::test::readFile(out);
    return kvx::test::readFile(out);
}

TEST(SiqHeader, MatchesTheLineTableByteForByte)
{
    ZoneGuard zone;
    // Seconds are padded to twelve digits and nanoseconds to nine. With local time two hours
    // ahead, 22:13:20 UTC on the 14th becomes 00:13:20 on the 15th, so the Lcl lines also check
    // the change of date.
    const std::string lines = "KVXSIQHT:1024,1\r\n"
                              "FileDateTime:2026-12-14T20:15:30.123\r\n"
                              "Hardware:KVX306,B012345,V3\r\n"
                              "Software/Firmware:3.13.0087.0,V1.7,V2.5\r\n"
                              "ReferenceLevel:-10.00\r\n"
                              "CenterFrequency:1000000000.00\r\n"
                              "SampleRate:7000000.000\r\n"
                              "AcqBandwidth:5000000.00\r\n"
                              "NumberSamples:65536\r\n"
                              "NumberFormat:IQ-Int16\r\n"
                              "DataScale:1.5000000E-05\r\n"
                              "DataEndian:Little\r\n"
                              "RecordUtcSec:001700000000.250000000\r\n"
                              "RecordUtcTime:2023-11-14T22:13:20.250000000\r\n"
                              "RecordLclTime:2023-11-15T00:13:20.250000000\r\n"
                              "TriggerIndex:1234\r\n"
                              "TriggerUtcSec:001700000001.000000000\r\n"
                              "TriggerUtcTime:2023-11-14T22:13:21.000000000\r\n"
                              "TriggerLclTime:2023-11-15T00:13:21.000000000\r\n"
                              "AcqStatus:0x00010001\r\n"
                              "RefTimeSource:GnssRx\r\n"
                              "FreqRefSource:ExtRef\r\n";
    // Spaces fill the header up to 1024 bytes, the size that the first line of the header states.
    const std::string expected = lines + std::string(1024 - lines.size(), ' ');
    IQFileHeaderValues v = fixedValues();
    EXPECT_EQ(BuildSiqHeader(v), expected);

    // The final header has the start's length whatever the counts and times became.
    IQFileHeaderValues start = v;
    start.samplesWritten = 0;
    start.triggerIndex = 0;
    start.acqStatus = 0;
    // The header is written again at the end over the first one. A different length would
    // overwrite samples or leave a gap before them.
    EXPECT_EQ(BuildSiqHeader(start).size(), 1024u);

    // Identity texts of 99 characters: lines 3 and 4 are cut, nothing else moves.
    const std::string longText(99, 'x');
    v.id.nomenclature = v.id.serial = v.id.hardware = v.id.firmware = v.id.fpga = longText;
    const std::string cutHeader = BuildSiqHeader(v);
    ASSERT_EQ(cutHeader.size(), 1024u);
    // The Hardware line starts at the same position as in the uncut table, so the two lines before
    // it kept their length. The x after the colon is the first character of the long nomenclature.
    EXPECT_EQ(cutHeader.find("Hardware:x"), lines.find("Hardware:"));
    EXPECT_NE(cutHeader.find("\r\nFreqRefSource:ExtRef\r\n"), std::string::npos);
    // The last character that is not a space must be the \n of the final line, and the one before
    // it its \r. This shows that the text ends with a whole line and that the padding follows it.
    EXPECT_EQ(cutHeader.substr(cutHeader.find_last_not_of(' ') - 1, 2), "\r\n");
}

TEST(WiqHeader, PaddedOffsetAndValidXml)
{
    ZoneGuard zone;
    kvx::test::ScopedRoot root;
    IQFileHeaderValues v = fixedValues();
    // The Python parser turns the escapes back into these characters, so the name must come out
    // below exactly as it is set here. Unescaped, the < or & would make the parser fail.
    v.id.nomenclature = "KVX<306>&\"";  // markup characters in a device text
    // The value 6 just leaves the serial of fixedValues in place, and 99 replaces it with a long
    // one. Both passes write h.wiq, so the Python check reads the header with the long serial.
    for (const std::size_t identity : {std::size_t {6}, std::size_t {99}}) {
        if (identity == 99)
            v.id.serial = std::string(99, 's');
        const std::string h = BuildWiqHeader(v);
        // The samples start right after the header, and a pair of 32-bit values takes 8 bytes, so
        // this keeps them aligned within the file.
        ASSERT_EQ(h.size() % 8, 0u);
        ASSERT_LE(h.size(), kWiqHeaderLimit);
        char first[64];
        // The offset attribute holds the length of the whole header, itself included. Its nine
        // digits are fixed, so filling in the number does not change the length it describes.
        std::snprintf(first, sizeof first, "<DataFile offset=\"%09zu\" version=\"0.3\">\r\n", h.size());
        // Searching backwards from position 0 can match at the very start and nowhere else, which
        // makes this a test for a prefix.
        EXPECT_EQ(h.rfind(first, 0), 0u) << h.substr(0, 60);
        std::ofstream(root.path() / "h.wiq", std::ios::binary) << h;
    }
    // Malformed XML raises an exception in the script, which gives a nonzero exit status and fails
    // the check inside python().
    const std::string out = python(root.path(), R"(
import sys, xml.etree.ElementTree as ET
text = open(sys.argv[1], 'rb').read().decode('utf-8').rstrip(' ')
root = ET.fromstring(text)
ps = root.find('DataSetsCollection/DataSets/ProductSpecific')
d = root.find('DataSetsCollection/DataSets/DataDescription')
print(root.get('offset'), d.find('NumberSamples').text, d.find('NumberFormat').text, d.find('DateTime').text)
print(ps.get('name'), ps.find('TriggerIndex').text, ps.find('AcqStatus').text, ps.find('FreqRefSource').text)
)",
                                   "'" + (root.path() / "h.wiq").string() + "'");
    // v still has the long serial from the second pass, so this rebuilds the header that the
    // script has read and gives the offset to expect.
    const std::string offset = std::to_string(BuildWiqHeader(v).size());
    EXPECT_EQ(out,
              std::string(9 - offset.size(), '0') + offset +
                  " 000000000065536 Int16 2023-11-15T00:13:20.250000000+02:00\n"
                  "KVX<306>&\" 0000001234 :0x00010001 ExtRef\n");
}

TEST(WiqHeader, UtcOffsetAcrossDaysAndYears)
{
    ZoneGuard zone;
    EXPECT_EQ(UtcOffsetSeconds(1700000000), 7200);  // local day after the UTC day
    EXPECT_EQ(UtcOffsetSeconds(1703977200), 7200);  // 2023-12-30 23:00 UTC: the year turns locally
    // A plus sign means west of UTC: 5 h 30 min is 19800 s, expected below as a negative offset.
    // The guard still restores the zone it saved at the start.
    setenv("TZ", "KVX+05:30", 1);
    tzset();
    EXPECT_EQ(UtcOffsetSeconds(1704070800), -19800);  // 2024-01-01 01:00 UTC: still 2023 locally
}

// A writer over a temporary folder with fixed identity and times.
class Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The services replace the device and its clock with constants, so file names and header
        // times can be compared with literal text.
        IQStreamFileServices s;
        s.identity = [] { return fixedIdentity(); };
        // One second in ticks of the 112 MHz clock. timeFromTimestamp turns it into 1700000001,
        // the second that appears in the date-time file name.
        s.currentTimestamp = [] { return std::uint64_t {112000000}; };
        // Whole seconds come from the division, the rest from the remainder: 22400 ticks give
        // 22400 * 1000 / 112 = 200000 ns. Multiplying first keeps the precision, and the product
        // needs 64 bits.
        s.timeFromTimestamp = [](std::uint64_t ts, std::int64_t* sec, std::uint64_t* ns) {
            *sec = 1700000000 + static_cast<std::int64_t>(ts / 112000000);
            *ns = ts % 112000000 * 1000 / 112;
        };
        // This lies far from the times that timeFromTimestamp gives, so a header shows which of
        // the two sources its times came from.
        s.referenceTime = [](std::int64_t* sec, std::uint64_t* ns) {
            *sec = 1600000000;
            *ns = 5;
        };
        files.SetServices(s);
        files.SetFilenameBase(root.path().string(), "rec");
        // With -2 the name gets no number, so the tests below can look for plain names such as
        // rec.siq.
        files.SetSuffix(-2);
    }
    IQStreamFiles::StreamSetup setup(std::uint32_t destination, std::uint32_t type) const
    {
        IQStreamFiles::StreamSetup st;
        st.destination = destination;
        st.dataType = type;
        st.sampleRate = 1e6;
        st.acqBandwidth = 0.8e6;
        st.dataScale = 0.5;
        // One sample lasts 112 ticks of the 112 MHz clock, which matches the 1 MS/s above. A block
        // of 100 samples therefore moves the time stamp on by 11200.
        st.decimation = 112;
        return st;
    }
    // count samples whose values count up from `first`.
    IQStreamFiles::BlockResult write(std::int32_t count, float first, std::uint64_t ts, std::int32_t trigger = -1)
    {
        block.assign(static_cast<std::size_t>(count), {});
        for (std::int32_t k = 0; k < count; ++k)
            block[static_cast<std::size_t>(k)] = {first + static_cast<float>(k), -first - static_cast<float>(k)};
        IQStreamFiles::Block b;
        // This is the pointer to a block that the writer must leave unchanged. The memory belongs
        // to the fixture and is refilled by the next call.
        b.samples = block.data();
        b.count = count;
        b.timeStamp = ts;
        // An index within the block, or -1 when the block holds no trigger.
        b.firstTrigger = trigger;
        return files.Write(b);
    }
    std::vector<std::int16_t> int16Data(const fs::path& p, std::size_t skip)
    {
        const std::string bytes = kvx::test::readFile(p);
        std::vector<std::int16_t> v((bytes.size() - skip) / 2);
        std::memcpy(v.data(), bytes.data() + skip, v.size() * 2);
        return v;
    }
    // Declared before files and so destroyed after it: a writer still open when a test ends goes
    // away while its folder object exists.
    kvx::test::ScopedRoot root;
    IQStreamFiles files;
    std::vector<Numa::Cplx32> block;
};

TEST_F(Writer, NamingRules)
{
    struct Case {
        std::uint32_t destination;
        std::int32_t suffix;
        std::vector<std::string> data, header;  // per stream, two streams
    };
    // Numbers are padded to five digits but not cut to them, so 99999 is followed by 100000. With
    // -2 there is no number, and the second stream takes the same name as the first.
    const std::vector<Case> cases = {
        {2, 7, {"rec-00007.siq", "rec-00008.siq"}, {"rec-00007.siq", "rec-00008.siq"}},
        {3, -2, {"rec.siqd", "rec.siqd"}, {"rec.siqh", "rec.siqh"}},
        {1, 0, {"rec-00000.wiq", "rec-00001.wiq"}, {"rec-00000.wiq", "rec-00001.wiq"}},
        {11, -2, {"rec.cdif", "rec.cdif"}, {"rec.cdif", "rec.cdif"}},
        {12, 99999, {"rec-99999.det", "rec-100000.det"}, {"rec-99999.cdif", "rec-100000.cdif"}},
    };
    for (const Case& c : cases) {
        // Set once for both streams, so the higher number of the second file comes from the writer
        // counting up by itself.
        files.SetSuffix(c.suffix);
        for (int stream = 0; stream < 2; ++stream) {
            ASSERT_EQ(files.Open(setup(c.destination, 2)), 0);
            const IQStreamFileInfo info = files.GetInfo();
            EXPECT_EQ(files.DataFileName(), root.path() / c.data[static_cast<std::size_t>(stream)]);
            EXPECT_EQ(files.HeaderFileName(), root.path() / c.header[static_cast<std::size_t>(stream)]);
            EXPECT_EQ(fs::path(std::wstring(info.fileNames[0])), files.DataFileName());
            EXPECT_EQ(fs::path(std::wstring(info.fileNames[1])), files.HeaderFileName());
            EXPECT_TRUE(fs::exists(files.DataFileName()));
            files.Close();
        }
    }
    // The date-time form: local time of the start, milliseconds last.
    ZoneGuard zone;
    // With -1 the name carries the start time. The fixed time stamp gives 1700000001, which is
    // 22:13:21 UTC and 00:13:21 on the 15th in this zone.
    files.SetSuffix(-1);
    ASSERT_EQ(files.Open(setup(2, 1)), 0);
    EXPECT_EQ(files.DataFileName(), root.path() / "rec-2023.11.15.00.13.21.000.siq");
    files.Close();
}

TEST_F(Writer, OpenFailuresCreateNothing)
{
    // Type 0 is refused for destination 1, though a later test opens destination 2 with it. Which
    // types are valid depends on the destination.
    EXPECT_EQ(files.Open(setup(1, 0)), errorIQStreamInvalidFileDataType);
    EXPECT_EQ(files.Open(setup(1, 3)), errorIQStreamInvalidFileDataType);
    EXPECT_TRUE(fs::is_empty(root.path()));
    // The folder is not created for the caller, so opening a file in it fails, and the writer must
    // not be left active.
    files.SetFilenameBase((root.path() / "missing").string(), "rec");
    EXPECT_EQ(files.Open(setup(2, 2)), errorIQStreamFileOpenFailed);
    EXPECT_FALSE(files.Active());
}

TEST_F(Writer, SkipTriggerLimitAndFinalHeader)
{
    files.SetFileLengthMs(0.25);  // 250 samples at 1 MS/s
    IQStreamFiles::StreamSetup st = setup(2, 2);
    st.triggeredMode = true;
    ASSERT_EQ(files.Open(st), 0);
    EXPECT_EQ(files.SampleLimit(), 250u);
    files.BeginWriting();
    // Both start as the opposite of what is expected, so the checks fail if the call leaves them
    // untouched.
    bool complete = true, writing = true;
    files.GetWriteStatus(&complete, &writing);
    EXPECT_FALSE(complete);
    EXPECT_FALSE(writing);
    EXPECT_EQ(write(100, 1000, 0, 5), IQStreamFiles::BlockResult::kDropped);  // the first block, trigger or not
    EXPECT_EQ(write(100, 2000, 11200), IQStreamFiles::BlockResult::kDropped);  // waiting for a trigger
    // The block with the trigger is kept from its first sample, not from index 40. This is why the
    // data begins with 3000 and the trigger index stays 40.
    EXPECT_EQ(write(100, 3000, 22400, 40), IQStreamFiles::BlockResult::kWritten);
    files.GetWriteStatus(&complete, &writing);
    EXPECT_TRUE(writing);
    EXPECT_EQ(write(100, 4000, 33600), IQStreamFiles::BlockResult::kWritten);
    // Two blocks have filled 200 of the 250 samples, so the first 50 of this one are still stored
    // before the limit is reported. The next block is dropped whole.
    EXPECT_EQ(write(100, 5000, 44800), IQStreamFiles::BlockResult::kLimitReached);
    EXPECT_EQ(write(100, 6000, 56000), IQStreamFiles::BlockResult::kDropped);
    // Given before the file is closed, because the value goes into the header that is written at
    // the end.
    files.SetLastAcqStatus(0x20);
    files.EndWriting();
    const IQStreamFileInfo info = files.GetInfo();
    EXPECT_EQ(info.numberSamples, 250u);
    EXPECT_EQ(info.sample0Timestamp, 22400u);
    EXPECT_EQ(info.triggerSampleIndex, 40u);
    // 40 samples of 112 ticks are 4480, which gives 26880. In the header below that is 240
    // microseconds, against 200 for the first sample at 22400.
    EXPECT_EQ(info.triggerTimestamp, 22400u + 40 * 112);
    files.Close();

    const std::string file = kvx::test::readFile(root.path() / "rec.siq");
    // A sample is two 16-bit values, so 250 samples take 1000 bytes after the header.
    ASSERT_EQ(file.size(), 1024u + 250 * 4);
    EXPECT_NE(file.find("NumberSamples:250\r\n"), std::string::npos);
    EXPECT_NE(file.find("TriggerIndex:40\r\n"), std::string::npos);
    EXPECT_NE(file.find("AcqStatus:0x00000020\r\n"), std::string::npos);
    EXPECT_NE(file.find("RecordUtcSec:001700000000.000200000\r\n"), std::string::npos);
    EXPECT_NE(file.find("TriggerUtcSec:001700000000.000240000\r\n"), std::string::npos);
    const std::vector<std::int16_t> data = int16Data(root.path() / "rec.siq", 1024);
    EXPECT_EQ(data[0], 3000);
    EXPECT_EQ(data[1], -3000);
    EXPECT_EQ(data[2 * 100], 4000);
    // Sample 249 is number 49 of the third stored block, which starts at 5000.
    EXPECT_EQ(data[2 * 249], 5049);
}

TEST_F(Writer, StopBeforeAnySampleKeepsTheReferenceTime)
{
    // Closed without BeginWriting, so no block supplies a time stamp. Both the record time and the
    // trigger time then fall back to the reference time.
    ASSERT_EQ(files.Open(setup(3, 1)), 0);
    files.Close();
    const std::string header = kvx::test::readFile(root.path() / "rec.siqh");
    ASSERT_EQ(header.size(), 1024u);
    EXPECT_NE(header.find("NumberSamples:0\r\n"), std::string::npos);
    EXPECT_NE(header.find("RecordUtcSec:001600000000.000000005\r\n"), std::string::npos);
    EXPECT_NE(header.find("TriggerUtcSec:001600000000.000000005\r\n"), std::string::npos);
    EXPECT_EQ(fs::file_size(root.path() / "rec.siqd"), 0u);
}

TEST_F(Writer, WiqRewriteAtCloseLeavesTheDataInPlace)
{
    // A length of 0 sets no limit. With the skip of the first block also off, the three blocks are
    // stored in full.
    files.SetFileLengthMs(0);
    files.SetFirstBlockSkip(false);
    ASSERT_EQ(files.Open(setup(1, 1)), 0);
    files.BeginWriting();
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(write(64, 100.0f * static_cast<float>(b), 1000u * static_cast<std::uint64_t>(b)),
                  IQStreamFiles::BlockResult::kWritten);
    files.Close();
    const std::string file = kvx::test::readFile(root.path() / "rec.wiq");
    // Skips the opening text of the tag and reads the nine digits after it. stoul reads in base 10
    // by default, so the leading zeros do no harm.
    const std::size_t offset = std::stoul(file.substr(std::string("<DataFile offset=\"").size(), 9));
    ASSERT_EQ(offset % 8, 0u);
    // 192 samples of two 32-bit values follow the header. A rewritten header of another length
    // would show up here or in the first and last samples.
    ASSERT_EQ(file.size(), offset + 3 * 64 * 8);
    EXPECT_NE(file.find("<NumberSamples>000000000000192</NumberSamples>"), std::string::npos);
    std::int32_t first[2], last[2];
    std::memcpy(first, file.data() + offset, 8);
    std::memcpy(last, file.data() + file.size() - 8, 8);
    EXPECT_EQ(first[0], 0);
    // The third block starts at 200 and has 64 samples, so its last value is 200 + 63.
    EXPECT_EQ(last[0], 263);
    EXPECT_EQ(last[1], -263);
}

// An independent reader of the BLUE header, its keywords and its samples.
const char* kMidasReader = R"(
import struct, sys
hdr = open(sys.argv[1], 'rb').read()
data = open(sys.argv[2], 'rb').read()
assert hdr[0:4] == b'BLUE'
detached, = struct.unpack_from('<i', hdr, 12)
ext_start, ext_size = struct.unpack_from('<ii', hdr, 24)
data_start, data_size = struct.unpack_from('<dd', hdr, 32)
fmt = hdr[52:54].decode()
xdelta, = struct.unpack_from('<d', hdr, 264)
print(detached, fmt, int(data_size), round(1 / xdelta))
body = data[int(data_start):int(data_start + data_size)]
vals = struct.unpack('<%dh' % (len(body) // 2), body)
print(vals[0], vals[1], vals[-2], vals[-1])
ext = hdr[ext_start * 512: ext_start * 512 + ext_size]
pos = 0
fmts = {'D': '<d', 'L': '<i', 'X': '<q', 'I': '<h', 'F': '<f', 'B': '<b'}
while pos < len(ext):
    lkey, lext, ltag, typ = struct.unpack_from('<ihbc', ext, pos)
    typ = typ.decode()
    # lext counts the 8 framing bytes, the tag and the fill; the value comes first
    val = ext[pos + 8: pos + 8 + lkey - lext]
    tag = ext[pos + 8 + lkey - lext: pos + 8 + lkey - lext + ltag].decode()
    if tag in ('KVX_TRIG_OFFSET', 'KVX_TRIG_INDEX', 'KVX_ACQ_STATUS'):
        print(tag, typ, struct.unpack_from(fmts[typ], val)[0])
    pos += lkey
)";

TEST_F(Writer, MidasFilesReadBackWithTheirKeywords)
{
    files.SetFileLengthMs(0);
    files.SetFirstBlockSkip(false);
    for (const std::uint32_t destination : {11u, 12u}) {
        ASSERT_EQ(files.Open(setup(destination, 2)), 0);
        files.BeginWriting();
        ASSERT_EQ(write(100, 7, 11200), IQStreamFiles::BlockResult::kWritten);
        // The values run from 7 to 106 and then from 300 to 349, so the first and last pairs
        // printed by the reader prove that both blocks are there and in order.
        ASSERT_EQ(write(50, 300, 22400), IQStreamFiles::BlockResult::kWritten);
        files.SetLastAcqStatus(0x10001);
        files.Close();
        const bool detached = destination == 12;
        const fs::path header = root.path() / "rec.cdif";
        const fs::path data = root.path() / (detached ? "rec.det" : "rec.cdif");
        // With attached data both arguments name the same file, and the reader finds the samples
        // through the data start in the header.
        const std::string out = python(root.path(), kMidasReader, "'" + header.string() + "' '" + data.string() + "'");
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);
        // 150 samples of 4 bytes make 600, and the inverse of the sample interval gives the rate
        // of 1 MS/s.
        EXPECT_EQ(line, std::string(detached ? "1" : "0") + " CI 600 1000000");
        std::getline(lines, line);
        EXPECT_EQ(line, "7 -7 349 -349");
        EXPECT_NE(out.find("KVX_TRIG_OFFSET D 0.0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("KVX_TRIG_INDEX L 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("KVX_ACQ_STATUS L 65537\n"), std::string::npos) << out;
    }
}

// A block the writer may overwrite, and one converted to the file's format before it is
// handed over (as FileOut reads its ring), give the file what a block it may not touch gives,
// rounding and saturation included; the one it may not is left as it was.
TEST_F(Writer, DisposableBlocksWriteTheSameSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Numa::Cplx32> samples {{0.5f, -0.5f},     {2.5f, -2.5f}, {1.4999999f, 40000.0f},
                                             {-40000.0f, 3e9f}, {-3e9f, nan},  {2147483648.0f, 7.0f},
                                             {-7.49f, 123.5f},  {0.0f, -0.0f}, {1e6f, -1e6f}};
    // Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1. Values beyond 32 bits stop at
    // the nearest limit, 3e9 at 2147483647, and NaN becomes 0.
    const std::vector<std::int32_t> want32 {1, -1,         3, -3, 1,   40000, -40000, 2147483647, -2147483647 - 1,
                                            0, 2147483647, 7, -7, 124, 0,     0,      1000000,    -1000000};
    files.SetFileLengthMs(0);
    files.SetFirstBlockSkip(false);
    for (const std::uint32_t type : {0u, 1u, 2u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The values also serve as indexes into data, so they must stay 0 to 2.
        enum Way { kKept, kSpare, kConverted };
        std::string data[3];
        for (const Way way : {kKept, kSpare, kConverted}) {
            const bool disposable = way != kKept;
            files.SetFilenameBase(root.path().string(),
                                  way == kKept ? "kept" : (way == kSpare ? "spare" : "converted"));
            ASSERT_EQ(files.Open(setup(2, type)), 0);
            files.BeginWriting();
            std::vector<Numa::Cplx32> copy = samples;
            // Does nothing for the other two ways. It reads from samples, not from copy, so it can
            // be repeated after the writer has used copy.
            const auto convert = [&] {
                if (way == kConverted)
                    files.ToFileFormat(copy.data(), samples.data(), static_cast<std::int32_t>(samples.size()));
            };
            convert();
            IQStreamFiles::Block b;
            b.inFileFormat = way == kConverted;
            if (disposable)
                b.disposableSamples = copy.data();
            else
                b.samples = copy.data();
            b.count = static_cast<std::int32_t>(copy.size());
            for (int k = 0; k < 2; ++k) {  // a second block: the writer's buffer used again
                b.timeStamp = 1000u * static_cast<std::uint64_t>(k + 1);
                ASSERT_EQ(files.Write(b), IQStreamFiles::BlockResult::kWritten);
                // The writer may have overwritten the block, so it is filled again before the
                // second pass.
                if (disposable)
                    copy = samples;
                convert();
            }
            files.Close();
            if (!disposable) {
                // Compares bytes rather than floats: NaN is unequal to itself, and 0.0 equals
                // -0.0, so a comparison by value would give wrong answers here.
                EXPECT_EQ(std::memcmp(copy.data(), samples.data(), samples.size() * sizeof(Numa::Cplx32)), 0);
            }
            data[way] = kvx::test::readFile(files.DataFileName()).substr(kSiqHeaderBytes);
        }
        ASSERT_EQ(data[0].size(), 2 * samples.size() * (type == 2 ? 4 : 8));
        EXPECT_TRUE(data[kKept] == data[kSpare]);
        EXPECT_TRUE(data[kKept] == data[kConverted]);
        if (type == 1) {
            for (const Way way : {kSpare, kConverted}) {
                std::vector<std::int32_t> got(want32.size());
                // The second half of the data is the second block, the one that went through a
                // buffer already in use. The kept way needs no check of its own, as its data was
                // compared with the others above.
                std::memcpy(got.data(), data[way].data() + data[way].size() / 2, got.size() * sizeof(std::int32_t));
                EXPECT_EQ(got, want32) << "way " << way;
            }
        }
    }
}

// The file-size limit stands in for a full disk: the write comes back short.
TEST_F(Writer, ShortWriteEndsWritingAndCountsOnlyWhatReachedTheFile)
{
    files.SetFileLengthMs(0);
    files.SetFirstBlockSkip(false);
    ASSERT_EQ(files.Open(setup(2, 2)), 0);
    files.BeginWriting();
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // fails with an error that the writer can report.
    const auto old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // Just the soft limit is lowered, so the saved value can be set again later. The 2 extra bytes
    // let half a sample reach the file, which must not be counted.
    limited.rlim_cur = 1024 + 1000 * 4 + 2;  // 1,000.5 samples fit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    IQStreamFiles::BlockResult last = IQStreamFiles::BlockResult::kWritten;
    int blocks = 0;
    // Three blocks of 300 samples fit and the fourth does not. The bound of 100 ends the loop if
    // no failure is ever reported.
    while (last == IQStreamFiles::BlockResult::kWritten && blocks < 100) {
        last = write(300, static_cast<float>(300 * blocks), static_cast<std::uint64_t>(1000 * (blocks + 1)));
        ++blocks;
    }
    const IQStreamFiles::BlockResult after = write(300, 0, 999999);
    // Lifted before the checks and before Close, which still has to write the final header.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);
    EXPECT_EQ(last, IQStreamFiles::BlockResult::kWriteFailed);
    EXPECT_EQ(after, IQStreamFiles::BlockResult::kDropped);
    bool complete = false;
    files.GetWriteStatus(&complete, nullptr);
    EXPECT_TRUE(complete);
    EXPECT_EQ(files.GetInfo().numberSamples, 1000u);
    files.Close();
    const std::string file = kvx::test::readFile(root.path() / "rec.siq");
    // The two bytes of the half sample are gone after Close, so the size agrees with the 1000
    // samples in the header.
    EXPECT_EQ(file.size(), 1024u + 1000 * 4);
    EXPECT_NE(file.find("NumberSamples:1000\r\n"), std::string::npos);
}

}  // namespace
