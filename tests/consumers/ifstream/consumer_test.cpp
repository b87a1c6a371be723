// The IF stream consumer with a test host and header: the test plays the producer, one
// chunk at a time, and reads back what the writer stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "test_root.hpp"
#include "tests/support/blue_file.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;
using kvx::test::Blue;
using kvx::test::readBlue;

// The time of stamp 0 on the test host. The host's current time lies 1 h after it and the manual
// clock of the suffix test 2 h after it, so a file name shows which clock it came from.
constexpr std::int64_t kEpoch = 1767225600;  // 2026-01-01 00:00:00 UTC

// Answers as an instrument with a 112 MHz time stamp and otherwise fixed values. The two settings
// a test may change, connected and digitalIF, are atomic because the consumer's writer thread runs
// beside the test.
class TestHost : public IFStreamHost {
public:
    std::atomic<bool> connected {true};
    bool Connected() override { return connected; }
    // Whole seconds first, then the rest at 1000/112 ns a tick. Multiplying before dividing keeps
    // the precision, and the product stays below 1.12e11, well inside 64 bits. Stamp 8178, one
    // frame on, gives 0 s and 73017 ns.
    bool TimeOfTimestamp(std::uint64_t ts, std::int64_t* s, std::uint64_t* ns) override
    {
        *s = kEpoch + static_cast<std::int64_t>(ts / 112000000);
        *ns = (ts % 112000000) * 1000 / 112;
        return true;
    }
    // Fails without touching the outputs while not connected; the time-stamp suffix then comes
    // from the platform clock.
    bool CurrentTime(std::int64_t* s, std::uint64_t* ns) override
    {
        if (!connected)
            return false;
        *s = kEpoch + 3600;
        *ns = 250000000;
        return true;
    }
    Status ReferenceLevel(double* dBm) override
    {
        *dBm = -10.0;
        return 0;
    }
    Status CenterFrequency(double* hz) override
    {
        *hz = 1.5e9;
        return 0;
    }
    std::atomic<double> digitalIF {28e6};  // the instrument's tuning now
    double DigitalIF() override { return digitalIF; }
    bool LFPathSelected() override { return false; }
    // Gives the scale for frames whose descriptor has no entry in frameScales:
    // GetScalingParameters then answers 0.5 / 32767.
    double SampleGainScalingFactor() override { return 0.5; }
    // With no correction to offer, GetEQParameters has to answer errorDataNotReady.
    ChannelCorrectionBase* ActiveChannelCorrection() override { return nullptr; }
    DeviceText Device() override { return {"KVX306", "B012345", "3", "3.13.0087.0", "1.40", "2.7"}; }
};

// The header fill of a file: fails from the failAt-th call on (0: never), as the real one
// does when an instrument query fails.
class TestHeader : public KVXVersionedHeaderFile {
public:
    TestHeader(std::atomic<int>* updates, int failAt)
        : KVXVersionedHeaderFile(nullptr), updates_(updates), failAt_(failAt)
    {}
    void Update() override
    {
        // The count belongs to the fixture, not to this object, so it runs on when make() builds
        // another consumer; a test that uses failAt has to set it back to 0. With failAt 2, call 1
        // fills the header and call 2 throws a plain int status, not an exception object.
        const int n = ++*updates_;
        if (failAt_ > 0 && n >= failAt_)
            throw static_cast<int>(errorTransfer);
        Set<std::string>("FileID", "File_ID", kFileId);
    }

private:
    std::atomic<int>* updates_;
    int failAt_;
};

// Builds one frame of 16384 bytes. Tests use it both to feed the consumer and, called again with
// the same stamp, to get the samples they expect in the output.
std::vector<std::uint8_t> makeFrame(std::uint32_t counter, std::uint64_t stamp, std::uint16_t status = 0)
{
    std::vector<std::uint8_t> f(kFrameBytes);
    for (std::size_t k = 0; k < kFrameSamples; ++k) {
        // A sample depends on stamp + k alone, so frames with adjoining stamps carry one
        // continuous sequence and a misplaced frame shows in a memcmp. The counter plays no part,
        // which lets tests build expected samples with counter 0. Values run from -15000 (stamp 0,
        // k 0) to 15010.
        const auto v = static_cast<std::int16_t>((stamp + k) * 7 % 30011 - 15000);
        std::memcpy(f.data() + 2 * k, &v, 2);
    }
    // The footer lies behind the samples, which take 8178 * 2 = 16356 of the 16384 bytes.
    DataFrameFooter* ft = FooterOf(f.data());
    ft->frameId = counter;
    ft->timeStamp = stamp;
    ft->status = status;
    return f;
}

// A file that cannot be opened comes back empty, so the size assertions after a read also catch a
// file that was never written.
std::vector<std::uint8_t> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The state callback is a plain function without a context argument, so its counts have to be
// global. They are atomic because the writer thread reports the end of a run, and SetUp clears
// them since they outlive a single test.
std::atomic<int> gTrue {0}, gFalse {0};
void onState(bool on) { ++(on ? gTrue : gFalse); }

// Polls about once a millisecond, so ms is a lower bound of the time limit rather than an exact
// one. Returns as soon as the condition holds.
template <class Pred> bool waitFor(Pred pred, int ms = 5000)
{
    for (int i = 0; i < ms; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    return pred();
}

// Owns the consumer with its host, context and directory, and plays the producer. A test sets the
// options, calls Start, then hands over chunks with feedChunk; next_ keeps frame counters and
// stamps contiguous from chunk to chunk and from run to run.
class FileConsumerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTrue = 0;
        gFalse = 0;
        make();
    }
    void TearDown() override { consumer_.reset(); }

    // Replaces the consumer by a fresh one with default settings, the test directory and the base
    // name "run". Settings made earlier through c() are lost, while next_, updates_ and the files
    // on disk stay. A failHeaderAt of 0 never fails; an empty writer is passed on as it is.
    virtual void make(int failHeaderAt = 0, FileConsumer::ChunkWriter writer = {})
    {
        // The old consumer goes first: it shares the context, host and update count with the new
        // one, and its run must be over before another can use the same directory.
        consumer_.reset();
        FileConsumer::Options o;
        // Four chunks of 32 frames, 524288 bytes each, and one byte more: 2097153.
        o.ringCapacity = 4 * 524288 + 1;
        o.writer = std::move(writer);
        consumer_ = std::make_unique<FileConsumer>(&context_, &host_,
                                                   std::make_unique<TestHeader>(&updates_, failHeaderAt), std::move(o));
        c().SetDiskFilePath(dir().string().c_str());
        c().SetDiskFilenameBase("run");
    }
    FileConsumer& c() { return *consumer_; }

    // One chunk of frames as the producer hands them over (only while frames are wanted),
    // then waits until the writer is done with it or the run has ended.
    void feedChunk(std::uint16_t status = 0, std::uint32_t frames = FileConsumer::kChunkFrames)
    {
        // Read before the first frame goes in. Read afterwards, the count could already include
        // this chunk, and the wait at the end would run into its time limit.
        const std::uint64_t taken = c().ChunksTaken();
        // Between two files the consumer may want no frames for a moment; frames handed over then
        // would be missing from the next file. A run that has ended also stops the wait, so a test
        // cannot hang here. A failed ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(waitFor([&] { return c().GetFramesRequired() > 0 || !c().IsActive(); }));
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The stamp is the counter times 8178, so consecutive frames show neither a counter
            // gap nor a time gap.
            c().CopyFrame(makeFrame(next_, static_cast<std::uint64_t>(next_) * kFrameSamples, status).data());
            ++next_;
        }
        // Fewer than 32 frames complete a chunk only if the block already holds the rest; the
        // trigger test sends 1 frame and then 31.
        ASSERT_TRUE(waitFor([&] { return c().ChunksTaken() > taken || !c().IsActive(); }));
    }
    void waitInactive()
    {
        ASSERT_TRUE(waitFor([&] { return !c().IsActive(); }));
    }

    // The stream's folder (the root also holds what the process keeps there).
    fs::path dir() const
    {
        // Created on demand, so a caller can use the path at once, even just after the folder was
        // removed.
        const fs::path d = root_.path() / "if";
        fs::create_directories(d);
        return d;
    }
    void clearDir() const
    {
        fs::remove_all(dir());
        fs::create_directories(dir());
    }

    // Lists names without their path and takes in directories as well as files, which the test
    // with a directory in the header's place relies on.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            out.insert(e.path().filename().string());
        return out;
    }

    // Members are destroyed in reverse order, so consumer_ has to stay below the root, context,
    // host and count that it uses.
    kvx::test::ScopedRoot root_;
    ConsumerContext context_;
    TestHost host_;
    std::atomic<int> updates_ {0};
    std::unique_ptr<FileConsumer> consumer_;
    // Counter of the next frame, starting at 1. It is not reset between runs, so tests note its
    // value when they need to find their first frame again.
    std::uint32_t next_ = 1;
};

// A file length is rounded up to whole frames: 1 ms is 112000 samples, 112000 / 8178 = 13.7, so 14
// frames. Mode 1 counts 16384 bytes a frame, modes 3 and 11 count just the 16356 bytes of samples.
TEST_F(FileConsumerTest, ByteLimitTable)
{
    struct Case {
        std::int32_t mode;
        std::uint32_t ms;
        std::uint64_t bytes;
    } cases[] = {
        {1, 1, 14ull * 16384},  // 1 ms: 14 frames, so one chunk fills a file
        {3, 1, 14ull * 16356},       {11, 1, 14ull * 16356},
        {3, 1000, 224011776ull},  // 13,696 frames, exactly 428 chunks of 523,392 bytes
        {1, 1000, 13696ull * 16384}, {1, 0, 0},  // no limit
    };
    for (const Case& k : cases) {
        // The mode is set before the length and the limit is read after both, as it depends on the
        // two together.
        ASSERT_EQ(c().SetOutputConfiguration(k.mode), noError);
        ASSERT_EQ(c().SetFileLength(k.ms), noError);
        EXPECT_EQ(c().ByteLimit(), k.bytes) << k.mode << " " << k.ms;
    }
    // Shows that the limit for 1000 ms falls exactly on a chunk border, so no part of a chunk is
    // left over: 13696 frames / 32 = 428.
    EXPECT_EQ(224011776ull % (32ull * 16356), 0u);
    EXPECT_EQ(224011776ull / (32ull * 16356), 428u);
}

// With the default length a single chunk of 32 frames passes the limit of 14, so three chunks give
// three files. Mode 1 puts the header and whole frames in one file; mode 3 writes samples alone
// and keeps the header in a file beside them.
TEST_F(FileConsumerTest, EachFileHoldsWholeChunksAndTheCounterRunsOnAcrossRuns)
{
    for (std::int32_t mode : {1, 3}) {
        SCOPED_TRACE(mode);
        clearDir();
        // Cleared in each pass, because the extra run at the end of the mode 1 pass raises both
        // counts again.
        gTrue = 0;
        gFalse = 0;
        const std::uint32_t first = next_;
        ASSERT_EQ(c().SetOutputConfiguration(mode), noError);
        ASSERT_EQ(c().SetSuffixRule(5), noError);
        ASSERT_EQ(c().SetFileCount(3), noError);
        ASSERT_EQ(c().SetStateCallback(onState), noError);
        ASSERT_EQ(c().Start(), noError);
        // Settings and a second Start are refused during a run, and the three files that follow
        // show that the refusal left the count at 3.
        EXPECT_EQ(c().SetFileCount(4), errorStreamADCToDiskAlreadyStreaming);
        EXPECT_EQ(c().Start(), errorStreamADCToDiskAlreadyStreaming);
        for (int i = 0; i < 3; ++i)
            feedChunk();
        waitInactive();
        EXPECT_EQ(gTrue.load(), 1);
        // The writer reports the end just after it leaves the active state.
        EXPECT_TRUE(waitFor([] { return gFalse.load() == 1; }));
        const std::string data = mode == 1 ? ".q7f" : ".q7a";
        std::set<std::string> expected;
        for (const char* n : {"run-00005", "run-00006", "run-00007"}) {
            expected.insert(n + data);
            if (mode == 3)
                expected.insert(std::string(n) + ".q7h");
        }
        EXPECT_EQ(names(), expected);
        for (int f = 0; f < 3; ++f) {
            const std::string stem = dir().string() + "/run-0000" + std::to_string(5 + f);
            const auto bytes = readFile(stem + data);
            // File f starts 32 * f frames after the first: with first = 1 the three files begin at
            // counters 1, 33 and 65.
            const std::uint32_t chunkFirst = first + 32 * static_cast<std::uint32_t>(f);
            const auto frame0 = makeFrame(chunkFirst, std::uint64_t {chunkFirst} * kFrameSamples);
            std::vector<std::uint8_t> header;
            if (mode == 1) {
                ASSERT_EQ(bytes.size(), 16384u + 524288u);
                // In mode 1 the data starts right behind the 16384-byte header, and the comparison
                // covers the footer too, hence the true counter in frame0.
                EXPECT_EQ(0, std::memcmp(bytes.data() + 16384, frame0.data(), kFrameBytes)) << "whole frames";
                header.assign(bytes.begin(), bytes.begin() + 16384);
            } else {
                ASSERT_EQ(bytes.size(), 523392u);
                // Samples only, back to back: frame 1's samples follow frame 0's.
                const auto frame1 = makeFrame(chunkFirst + 1, std::uint64_t {chunkFirst + 1} * kFrameSamples);
                // The second frame is expected at byte 16356, not 16384, as the footers are left
                // out.
                EXPECT_EQ(0, std::memcmp(bytes.data(), frame0.data(), 16356));
                EXPECT_EQ(0, std::memcmp(bytes.data() + 16356, frame1.data(), 16356));
                header = readFile(stem + ".q7h");
                ASSERT_EQ(header.size(), 16384u);
            }
            // The start time of the file is that of its first frame.
            std::uint64_t stamp = 0;
            // The stamp takes 8 bytes at 2184 and the wall time follows at 2192 as seven 32-bit
            // numbers. They are copied out because the byte buffer promises no alignment for wider
            // types.
            std::memcpy(&stamp, header.data() + 2184, 8);
            EXPECT_EQ(stamp, std::uint64_t {chunkFirst} * kFrameSamples);
            std::uint32_t wall[7];
            std::memcpy(wall, header.data() + 2192, sizeof wall);
            std::int64_t s = 0;
            std::uint64_t ns = 0;
            // The expected wall time goes through the same host conversion and the local time
            // zone, so the test holds in whatever zone it runs.
            host_.TimeOfTimestamp(stamp, &s, &ns);
            const std::time_t tt = static_cast<std::time_t>(s);
            std::tm local {};
            localtime_r(&tt, &local);
            // The header holds the full year and months from 1, while std::tm counts years from
            // 1900 and months from 0.
            EXPECT_EQ(wall[0], static_cast<std::uint32_t>(local.tm_year + 1900));
            EXPECT_EQ(wall[1], static_cast<std::uint32_t>(local.tm_mon + 1));
            EXPECT_EQ(wall[5], static_cast<std::uint32_t>(local.tm_sec));
            EXPECT_EQ(wall[6], ns);
        }
        // A second run in the same connection continues the counter.
        ASSERT_EQ(c().SetFileCount(1), noError);
        ASSERT_EQ(c().Start(), noError);
        feedChunk();
        waitInactive();
        EXPECT_TRUE(names().count("run-00008" + data));
        // A fresh consumer for the next mode, so that no setting or counter of this pass carries
        // over.
        make();
    }
}

// A rule of 0 or more is the first number of a five-digit suffix and -2 means no suffix. A case
// gets as many chunks as it has files, since one chunk fills a file at the default length.
TEST_F(FileConsumerTest, NamingRules)
{
    // Counter wrap; no suffix; the null file; the extensions of each mode.
    struct Case {
        std::int32_t mode;
        std::int32_t rule;
        const char* base;
        std::uint32_t count;
        std::set<std::string> files;
        // Expected size of the data file; 0 means that no size is given. For mode 3 that marks the
        // null file, whose files are checked to be empty, while for mode 11 the size is not
        // checked at all.
        std::size_t dataBytes;
    } cases[] = {
        {1, 99999, "w", 2, {"w-99999.q7f", "w-00000.q7f"}, 16384 + 524288},
        {1, -2, "plain", 1, {"plain.q7f"}, 16384 + 524288},
        {3,
         7,
         "a_nullfile",
         3,
         {"a_nullfile-00007.q7a", "a_nullfile-00007.q7h", "a_nullfile-00008.q7a", "a_nullfile-00008.q7h",
          "a_nullfile-00009.q7a", "a_nullfile-00009.q7h"},
         0},
        {11, 1, "m", 2, {"m-00001.cdif", "m-00002.cdif"}, 0},
        {12, 1, "d", 1, {"d-00001.det", "d-00001.cdif"}, 523776},  // 523,392 padded to 512-byte blocks
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.base);
        clearDir();
        // Needed in each case, as the base name, suffix rule and mode of the case before would
        // otherwise still be set.
        make();
        ASSERT_EQ(c().SetOutputConfiguration(k.mode), noError);
        ASSERT_EQ(c().SetDiskFilenameBase(k.base), noError);
        ASSERT_EQ(c().SetSuffixRule(k.rule), noError);
        ASSERT_EQ(c().SetFileCount(k.count), noError);
        ASSERT_EQ(c().Start(), noError);
        for (std::uint32_t i = 0; i < k.count; ++i)
            feedChunk();
        waitInactive();
        EXPECT_EQ(names(), k.files);
        for (const std::string& f : k.files) {
            const auto size = fs::file_size(dir() / f);
            if (k.dataBytes == 0 && k.mode == 3) {
                EXPECT_EQ(size, 0u) << f << ": a null file stays empty";
            }
            // Headers kept in files of their own are left out. The .det size is rounded up: 523392
            // / 512 = 1022.25, so 1023 blocks or 523776 bytes.
            if (k.dataBytes != 0 && (f.ends_with(".q7f") || f.ends_with(".det"))) {
                EXPECT_EQ(size, k.dataBytes) << f;
            }
        }
    }
}

// No suffix rule is set here, so the default applies, which names a file by the time. Start alone
// creates the file, so no frame is needed to see its name.
TEST_F(FileConsumerTest, TimeStampSuffixFromTheInstrumentOrElseTheHostClock)
{
    kvx::platform::ManualClock clock;
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch + 7200)) +
                        std::chrono::milliseconds(42));
    // Puts the manual clock in place for this scope. It is declared after the clock, so it is
    // released before the clock is destroyed.
    kvx::platform::ScopedClock guard(clock);
    auto expect = [](std::int64_t s, unsigned ms) {
        const std::time_t tt = static_cast<std::time_t>(s);
        std::tm local {};
        localtime_r(&tt, &local);
        char text[64];
        const std::size_t n = std::strftime(text, sizeof text, "run-%Y.%m.%d.%H.%M.%S", &local);
        // Milliseconds are no part of strftime's formats, so they are appended where it stopped; n
        // is the length of its text without the closing zero.
        std::snprintf(text + n, sizeof text - n, ".%03u.q7f", ms);
        return std::string(text);
    };
    ASSERT_EQ(c().SetFileCount(1), noError);
    ASSERT_EQ(c().Start(), noError);
    c().Stop();
    EXPECT_EQ(names(), std::set<std::string> {expect(kEpoch + 3600, 250)});
    clearDir();
    // Now CurrentTime fails and the name has to show the manual clock: 7200 s and 42 ms after
    // kEpoch instead of 3600 s and 250 ms.
    host_.connected = false;
    ASSERT_EQ(c().Start(), noError);
    c().Stop();
    EXPECT_EQ(names(), std::set<std::string> {expect(kEpoch + 7200, 42)});
}

// With length 0 the byte limit is off, so five chunks end up in one file behind a single header,
// where the default length would have closed the file after the first.
TEST_F(FileConsumerTest, LengthZeroGrowsUntilStopAndCountZeroRefusesToStart)
{
    ASSERT_EQ(c().SetSuffixRule(-2), noError);
    ASSERT_EQ(c().SetFileLength(0), noError);
    ASSERT_EQ(c().SetStateCallback(onState), noError);
    ASSERT_EQ(c().Start(), noError);
    for (int i = 0; i < 5; ++i)
        feedChunk();
    EXPECT_TRUE(c().IsActive());
    c().Stop();
    EXPECT_FALSE(c().IsActive());
    EXPECT_EQ(fs::file_size(dir() / "run.q7f"), 16384u + 5 * 524288u);
    // Stop returns after the end was reported, so the count can be read without waiting. Runs that
    // end by themselves need waitFor instead.
    EXPECT_EQ(gFalse.load(), 1);
    c().Stop();  // not active: nothing
    EXPECT_EQ(gFalse.load(), 1);

    // A count of 0 is accepted by the setter and refused by Start, with the same status as a file
    // that cannot be opened.
    ASSERT_EQ(c().SetFileCount(0), noError);
    EXPECT_EQ(c().Start(), errorStreamADCToDiskFileOpen);
    EXPECT_FALSE(c().IsActive());
    // A directory that does not exist.
    ASSERT_EQ(c().SetFileCount(2), noError);
    // The path is not checked when it is set; the missing directory shows when Start tries to
    // create the file.
    ASSERT_EQ(c().SetDiskFilePath((dir() / "missing").string().c_str()), noError);
    EXPECT_EQ(c().Start(), errorStreamADCToDiskFileOpen);
    EXPECT_EQ(c().SetOutputConfiguration(5), errorParameter);
    // The refused mode does not leave the former one in place: the consumer now stands at 0,
    // client output.
    EXPECT_EQ(c().OutputMode(), 0);
}

// The trigger frame is itself the first frame stored, and with the 31 after it makes a full chunk,
// which ends the file. Frames 1 to 40 are passed over, so the first file starts at 41; 73 to 82
// are passed over again and the second starts at 83.
TEST_F(FileConsumerTest, TriggerModeStoresFromTheFirstTriggerOfEachFile)
{
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    ASSERT_EQ(c().SetFileCount(2), noError);
    c().SetTriggerMode(1);
    ASSERT_EQ(c().Start(), noError);
    c().SetTriggerMode(0);  // ignored while active
    EXPECT_EQ(c().TriggerMode(), 1u);
    // Untriggered frames are not stored.
    for (std::uint32_t i = 0; i < 40; ++i, ++next_)
        c().CopyFrame(makeFrame(next_, std::uint64_t {next_} * kFrameSamples).data());
    // Read without a wait: whether a frame is stored is settled within CopyFrame, not later by the
    // writer thread.
    EXPECT_EQ(c().GetCounters().stored, 0u);
    const std::uint32_t trig = next_;
    c().CopyFrame(makeFrame(next_, std::uint64_t {next_} * kFrameSamples, kStatusTimeTrigger).data());
    ++next_;
    feedChunk(0, 31);
    // The next file waits for a trigger of its own.
    ASSERT_TRUE(waitFor([&] { return c().GetFramesRequired() > 0; }));
    const auto storedBefore = c().GetCounters().stored;
    for (std::uint32_t i = 0; i < 10; ++i, ++next_)
        c().CopyFrame(makeFrame(next_, std::uint64_t {next_} * kFrameSamples).data());
    EXPECT_EQ(c().GetCounters().stored, storedBefore);
    const std::uint32_t trig2 = next_;
    c().CopyFrame(makeFrame(next_, std::uint64_t {next_} * kFrameSamples, kStatusTimeTrigger).data());
    ++next_;
    feedChunk(0, 31);
    waitInactive();
    auto first = readFile(dir() / "run-00000.q7f");
    auto second = readFile(dir() / "run-00001.q7f");
    ASSERT_EQ(first.size(), 16384u + 524288u);
    ASSERT_EQ(second.size(), 16384u + 524288u);
    EXPECT_EQ(FooterOf(first.data() + 16384)->frameId, trig);
    EXPECT_EQ(FooterOf(second.data() + 16384)->frameId, trig2);

    // Client output ignores the trigger mode.
    ASSERT_EQ(c().SetOutputConfiguration(0), noError);
    // The trigger mode is still 1 and none of these 16 frames has a trigger, yet they make up the
    // block that GetIFData returns.
    ASSERT_EQ(c().Start(), noError);
    for (std::uint32_t i = 0; i < 16; ++i, ++next_)
        c().CopyFrame(makeFrame(next_, std::uint64_t {next_} * kFrameSamples).data());
    std::vector<std::int16_t> samples(FileConsumer::kClientSamples);
    std::uint32_t n = 0;
    IFStreamClientInfo info;
    EXPECT_EQ(c().GetIFData(samples.data(), &n, &info), noError);
    c().Stop();
}

// A client block is 16 frames, half a chunk. Each case puts its fault in the middle of a block, so
// the status has to come from comparing frames inside the block and not just from its first frame.
TEST_F(FileConsumerTest, ClientBlocksReportTheirStatus)
{
    std::vector<std::int16_t> samples(FileConsumer::kClientSamples);
    // Not 0 on purpose, so that the check below proves the count is cleared on failure.
    std::uint32_t n = 7;
    IFStreamClientInfo info;
    ASSERT_EQ(c().SetOutputConfiguration(0), noError);
    EXPECT_EQ(c().GetIFData(samples.data(), &n, &info), errorIFStreamNotEnabled);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(c().Start(), noError);
    // Started but without a frame, a read gives up with a timeout; a null sample buffer is refused
    // even during a run.
    EXPECT_EQ(c().GetIFData(samples.data(), &n, &info), errorIFStreamBufferTimeout);
    EXPECT_EQ(c().GetIFData(nullptr, &n, &info), errorParameter);

    // Each block: 16 frames, one of which (frame 5) carries the fault.
    struct Case {
        const char* what;
        std::uint16_t status;
        std::uint64_t stampSkip;
        std::uint32_t counterSkip;
        std::uint32_t acq;
    } cases[] = {
        {"clean", 0, 0, 0, 0},
        {"overrange", kStatusEvent0, 0, 0, 0x1},
        {"time stamp gap", 0, 100, 0, 0x102},
        {"counter gap", 0, 0, 3, 0x202},
        {"frame bit 5", kStatusDiscontinuity, 0, 0, 0x402},
    };
    std::uint64_t stamp = 1000;
    std::uint32_t counter = 1;
    for (const Case& k : cases) {
        for (std::uint32_t i = 0; i < 16; ++i) {
            if (i == 5) {
                // The skips stay in stamp and counter, so later frames follow on from the shifted
                // values. A fault is therefore reported once, in its own block, and the next block
                // starts without a gap.
                stamp += k.stampSkip;
                counter += k.counterSkip;
            }
            c().CopyFrame(makeFrame(counter++, stamp, i == 5 ? k.status : 0).data());
            stamp += kFrameSamples;
        }
        ASSERT_EQ(c().GetIFData(samples.data(), &n, &info), noError) << k.what;
        EXPECT_EQ(n, FileConsumer::kClientSamples);
        EXPECT_EQ(info.acqStatus, k.acq) << k.what;
        EXPECT_EQ(info.triggerCount, 0);
    }
    // Samples land frame after frame; the block's stamp is its first frame's.
    const std::uint64_t blockStamp = stamp;
    for (std::uint32_t i = 0; i < 16; ++i, stamp += kFrameSamples)
        c().CopyFrame(makeFrame(counter++, stamp, kStatusTimeTrigger | kStatusEvent8).data());
    ASSERT_EQ(c().GetIFData(samples.data(), &n, &info), noError);
    EXPECT_EQ(info.timestamp, blockStamp);
    // Counter 0 will do, as the comparison stops at 16356 bytes, before the footer.
    const auto f3 = makeFrame(0, blockStamp + 3 * kFrameSamples);
    EXPECT_EQ(0, std::memcmp(samples.data() + 3 * kFrameSamples, f3.data(), 16356));
    // Every frame has two triggers: 32 reported, the last pair from frame 15.
    EXPECT_EQ(info.triggerCount, 32);
    ASSERT_NE(info.triggerIndices, nullptr);
    EXPECT_EQ(info.triggerIndices[30], static_cast<std::int32_t>(15 * kFrameSamples));

    // Whole frames.
    for (std::uint32_t i = 0; i < 16; ++i, stamp += kFrameSamples)
        c().CopyFrame(makeFrame(counter++, stamp).data());
    std::uint8_t* frames = nullptr;
    std::uint32_t bytes = 0, count = 0;
    ASSERT_EQ(c().GetIFFrames(&frames, &bytes, &count), noError);
    EXPECT_EQ(bytes, 262144u);
    EXPECT_EQ(count, 16u);
    // The loop left stamp one past the block, so its first frame lies 16 frames back.
    EXPECT_EQ(FooterOf(frames)->timeStamp, stamp - 16 * kFrameSamples);
    c().Stop();
    EXPECT_EQ(c().GetIFFrames(&frames, &bytes, &count), errorIFStreamNotEnabled);

    // Works after Stop as well. No frame settings were recorded here, so scale and frequency are
    // the host's: 0.5 and 28 MHz.
    double scale = 0, freq = 0;
    ASSERT_EQ(c().GetScalingParameters(&scale, &freq), noError);
    EXPECT_DOUBLE_EQ(scale, 0.5 / 32767.0);
    EXPECT_EQ(freq, 28e6);
    std::uint32_t points = 9;
    float *fp = nullptr, *ap = nullptr, *pp = nullptr;
    EXPECT_EQ(c().GetEQParameters(&points, &fp, &ap, &pp), errorDataNotReady);
    EXPECT_EQ(points, 0u);
}

// A change of settings while a triggered file of a one-file run is open: the file goes on
// in its continuation under the new scale, from the first frame of the new settings, with
// no new trigger, and the two together hold the length asked.
TEST_F(FileConsumerTest, AChangeOfSettingsSplitsTheFileAndTheRecordingGoesOn)
{
    // Arguments are the descriptor, the scale and the IF. The two scales differ from each other
    // and from the host's 0.5, so a header shows which source its value came from.
    context_.frameScales.Record(1, 0.25, 28e6);
    context_.frameScales.Record(2, 4.0, 28e6);
    context_.frameDescriptor = 1;
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    ASSERT_EQ(c().SetFileCount(1), noError);
    // 10 ms is 1120000 samples, or 136.95 frames, rounded up to 137. Files grow by whole chunks of
    // 32, so 5 chunks or 160 frames are stored.
    ASSERT_EQ(c().SetFileLength(10), noError);  // 137 frames: 5 chunks
    c().SetTriggerMode(1);
    ASSERT_EQ(c().Start(), noError);
    // Frames of one setting, a chunk at a time (the last group may leave a block part full).
    auto feed = [&](std::uint16_t descriptor, std::uint32_t frames, std::uint16_t firstStatus) {
        // The context names the settings of the frames now being sent, the footer those of a
        // single frame. Both are set, as the split goes by the frames while queries may go by the
        // context.
        context_.frameDescriptor = descriptor;
        while (frames > 0 && c().IsActive()) {
            const std::uint32_t n = std::min(frames, FileConsumer::kChunkFrames);
            const std::uint64_t taken = c().ChunksTaken();
            for (std::uint32_t i = 0; i < n; ++i, ++next_) {
                auto f = makeFrame(next_, std::uint64_t {next_} * kFrameSamples, firstStatus);
                // Only the first frame of the call carries the trigger, so the continuation has to
                // go on without one.
                firstStatus = 0;
                FooterOf(f.data())->frameDescriptor = descriptor;
                c().CopyFrame(f.data());
            }
            frames -= n;
            // A part-filled block is not passed to the writer, so waiting for it would fail. This
            // holds for the last 8 of the 40 frames.
            if (n == FileConsumer::kChunkFrames) {
                ASSERT_TRUE(waitFor([&] { return c().ChunksTaken() > taken || !c().IsActive(); }));
            }
        }
    };
    feed(1, 40, kStatusTimeTrigger);  // one chunk written, 8 frames of a block begun
    const std::uint32_t firstNew = next_;
    // Offers 160 frames, but 32 are already stored, so the run ends after 128 of them and the loop
    // stops because the consumer is no longer active.
    feed(2, 5 * FileConsumer::kChunkFrames, 0);
    waitInactive();
    EXPECT_EQ(names(), (std::set<std::string> {"run-00000.q7f", "run-00000_1.q7f"}));
    const auto first = readFile(dir() / "run-00000.q7f");
    const auto second = readFile(dir() / "run-00000_1.q7f");
    // 32 + 128 = 160 frames. The 8 frames of the old settings that had not filled a chunk are in
    // neither file, which is why the continuation starts at firstNew, 41.
    ASSERT_EQ(first.size(), 16384u + 32u * 16384u);
    ASSERT_EQ(second.size(), 16384u + 128u * 16384u);
    EXPECT_EQ(FooterOf(first.data() + 16384)->frameId, 1u);
    for (std::uint32_t i = 0; i < 128; ++i) {
        const DataFrameFooter* f = FooterOf(second.data() + 16384 + std::size_t {i} * 16384);
        ASSERT_EQ(f->frameId, firstNew + i) << "frame " << i << " of the continuation";
        ASSERT_EQ(f->frameDescriptor, 2u);
    }
    // Reads the scale back with the real header class. If the file cannot be opened the result is
    // 0.0, which matches neither expected value.
    auto scaleOf = [](const fs::path& p) {
        KVXVersionedHeaderFile header(nullptr);
        std::FILE* f = std::fopen(p.c_str(), "rb");
        double scale = 0.0;
        if (f != nullptr) {
            header.Read(f);
            std::fclose(f);
            header.Get("SignalPath", "Sample_Gain_Scaling_Factor", scale);
        }
        return scale;
    };
    EXPECT_DOUBLE_EQ(scaleOf(dir() / "run-00000.q7f"), 0.25 / 32767.0);
    EXPECT_DOUBLE_EQ(scaleOf(dir() / "run-00000_1.q7f"), 4.0 / 32767.0);
    // Ended, the run answers for its last file's samples, not for the frames now sent.
    context_.frameDescriptor = 1;
    double scale = 0, freq = 0;
    ASSERT_EQ(c().GetScalingParameters(&scale, &freq), noError);
    EXPECT_DOUBLE_EQ(scale, 4.0 / 32767.0);
}

// A client read never holds the frames of two settings: it ends at the change, the rest
// waits for the next read, and the scale asked after a read is that read's, even once the
// settings have changed again.
TEST_F(FileConsumerTest, ClientReadsEndAtAChangeOfSettingsAndGiveTheirOwnScale)
{
    context_.frameScales.Record(1, 0.25, 28e6);
    context_.frameScales.Record(2, 4.0, 28e6);
    std::vector<std::int16_t> samples(FileConsumer::kClientSamples);
    std::uint32_t n = 0;
    IFStreamClientInfo info;
    ASSERT_EQ(c().SetOutputConfiguration(0), noError);
    ASSERT_EQ(c().Start(), noError);
    std::uint32_t counter = 1;
    auto feed = [&](std::uint16_t descriptor, std::uint32_t frames) {
        context_.frameDescriptor = descriptor;
        for (std::uint32_t i = 0; i < frames; ++i, ++counter) {
            auto f = makeFrame(counter, std::uint64_t {counter} * kFrameSamples);
            FooterOf(f.data())->frameDescriptor = descriptor;
            c().CopyFrame(f.data());
        }
    };
    feed(1, 24);
    feed(2, 24);
    // Descriptor 3 has no recorded scale, so an answer taken from the current setting instead of
    // from the read could not match 0.25 or 4.0.
    context_.frameDescriptor = 3;  // the settings change again before the reads
    // Reads: frames (of descriptor) and the first frame's counter.
    const struct {
        std::uint32_t frames;
        double scale;
        std::uint32_t first;
    } expected[] = {{16, 0.25, 1}, {8, 0.25, 17}, {16, 4.0, 25}};
    for (const auto& e : expected) {
        ASSERT_EQ(c().GetIFData(samples.data(), &n, &info), noError);
        EXPECT_EQ(n, e.frames * kFrameSamples);
        const auto f = makeFrame(0, std::uint64_t {e.first} * kFrameSamples);
        EXPECT_EQ(0, std::memcmp(samples.data(), f.data(), 16356)) << "read from frame " << e.first;
        EXPECT_EQ(info.timestamp, std::uint64_t {e.first} * kFrameSamples);
        EXPECT_EQ(info.acqStatus, 0u) << "no frame is lost between the reads";
        double scale = 0, freq = 0;
        // Asked after each read, before the next one replaces the settings it answers for.
        ASSERT_EQ(c().GetScalingParameters(&scale, &freq), noError);
        EXPECT_DOUBLE_EQ(scale, e.scale / 32767.0) << "read from frame " << e.first;
    }
    // Whole frames end at a change too: the 8 of descriptor 2 left and 8 more make a block.
    feed(2, 8);
    feed(1, 8);
    std::uint8_t* frames = nullptr;
    std::uint32_t bytes = 0, count = 0;
    ASSERT_EQ(c().GetIFFrames(&frames, &bytes, &count), noError);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(bytes, 16u * 16384u);
    EXPECT_EQ(FooterOf(frames)->frameId, 41u);
    EXPECT_EQ(FooterOf(frames + 15 * kFrameBytes)->frameDescriptor, 2u);
    c().Stop();
    // Stopped: the last read's scale until the next start, which answers for the frames
    // now sent until its first read.
    double scale = 0, freq = 0;
    ASSERT_EQ(c().GetScalingParameters(&scale, &freq), noError);
    EXPECT_DOUBLE_EQ(scale, 4.0 / 32767.0);
    // The context still stands at descriptor 1 from the last feed, so the scale changes from 4.0
    // to 0.25 with no new frame sent.
    ASSERT_EQ(c().Start(), noError);
    ASSERT_EQ(c().GetScalingParameters(&scale, &freq), noError);
    EXPECT_DOUBLE_EQ(scale, 0.25 / 32767.0) << "descriptor 1's";
    c().Stop();
}

// Each piece of a Midas recording split by a change states the IF, scale, centre and level
// of its own frames, whatever the instrument is set to when the piece opens or closes.
TEST_F(FileConsumerTest, EachMidasPieceStatesTheSettingsOfItsOwnFrames)
{
    // The last two arguments are the centre frequency and the reference level. Both differ from
    // the host's 1.5 GHz and -10 dBm, so a header filled from the host would be noticed.
    context_.frameScales.Record(1, 0.25, 28e6, 1e9, -30.0);
    context_.frameScales.Record(2, 4.0, 28.2e6, 1.0002e9, -20.0);
    for (std::int32_t mode : {11, 12}) {
        SCOPED_TRACE(mode);
        // The old consumer is replaced before the folder is emptied, so its files are closed when
        // they are removed.
        make();
        clearDir();
        // The pass before left descriptor 2 in the context, and the first piece has to open under
        // descriptor 1.
        context_.frameDescriptor = 1;
        host_.digitalIF = 28e6;
        ASSERT_EQ(c().SetOutputConfiguration(mode), noError);
        ASSERT_EQ(c().SetSuffixRule(-2), noError);
        ASSERT_EQ(c().SetFileLength(0), noError);
        ASSERT_EQ(c().Start(), noError);
        auto feed = [&](std::uint16_t descriptor) {
            context_.frameDescriptor = descriptor;
            const std::uint64_t taken = c().ChunksTaken();
            for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i, ++next_) {
                auto f = makeFrame(next_, std::uint64_t {next_} * kFrameSamples);
                FooterOf(f.data())->frameDescriptor = descriptor;
                c().CopyFrame(f.data());
            }
            // Waits until the chunk is with the writer, so the IF set after feed returns is surely
            // newer than the data of this piece.
            ASSERT_TRUE(waitFor([&] { return c().ChunksTaken() > taken; }));
        };
        feed(1);
        host_.digitalIF = 28.2e6;
        feed(2);
        host_.digitalIF = 29e6;  // tuned elsewhere again by the time the pieces close
        c().Stop();
        host_.digitalIF = 28e6;
        const struct {
            const char* header;
            // The first piece has the plain name and the continuation gets _1, as there is no
            // number suffix to put it behind.
            double digitalIF, scale, centre, level;
        } pieces[] = {{"run.cdif", 28e6, 0.25, 1e9, -30.0}, {"run_1.cdif", 28.2e6, 4.0, 1.0002e9, -20.0}};
        for (const auto& p : pieces) {
            SCOPED_TRACE(p.header);
            const Blue b = readBlue(readFile(dir() / p.header));
            EXPECT_EQ(kvx::test::blueDouble(b, "KVX_RF_FREQ_AT_IF"), p.digitalIF);
            EXPECT_EQ(kvx::test::blueDouble(b, "OUTPUT_IF"), p.digitalIF);
            EXPECT_EQ(kvx::test::blueDouble(b, "KVX_RF_FREQ"), p.centre);
            EXPECT_EQ(kvx::test::blueDouble(b, "KVX_REF_LEVEL"), p.level);
            EXPECT_FLOAT_EQ(static_cast<float>(kvx::test::blueDouble(b, "KVX_DATA_SCALE")),
                            static_cast<float>(p.scale / 32767.0));
        }
    }
}

// Mode 11 keeps header and samples in one .cdif file, mode 12 puts the samples in a .det file
// beside it. The base names differ, so both passes can share the folder without clearing it.
TEST_F(FileConsumerTest, MidasFilesReadBackByTheirLayout)
{
    for (std::int32_t mode : {11, 12}) {
        SCOPED_TRACE(mode);
        make();
        ASSERT_EQ(c().SetOutputConfiguration(mode), noError);
        ASSERT_EQ(c().SetDiskFilenameBase(mode == 11 ? "att" : "det"), noError);
        ASSERT_EQ(c().SetSuffixRule(-2), noError);
        ASSERT_EQ(c().SetFileLength(0), noError);
        ASSERT_EQ(c().Start(), noError);
        const std::uint32_t first = next_;
        feedChunk();
        feedChunk();
        c().Stop();
        const auto header = readFile(dir() / (mode == 11 ? "att.cdif" : "det.cdif"));
        const Blue b = readBlue(header);
        EXPECT_EQ(b.format, "SI");
        EXPECT_EQ(b.type / 1000, 1) << "one-dimensional data";
        EXPECT_EQ(b.detached, mode == 12 ? 1 : 0);
        EXPECT_DOUBLE_EQ(b.xdelta, 1.0 / 112e6);
        // Bytes of samples in two chunks: 2 * 32 * 16356 = 1046784. At 2 bytes a sample that makes
        // the 523392 samples checked below, the same number as the bytes of one chunk.
        EXPECT_EQ(b.dataSize, 2.0 * 523392);
        ASSERT_EQ(b.types.count("KVX_RF_FREQ_AT_IF"), 1u);
        EXPECT_EQ(b.types.at("KVX_RF_FREQ_AT_IF"), 'D');
        double ifHz = 0;
        // Keyword values are raw bytes, so they are copied into a variable of the right type; the
        // type letter is checked first, as 8 bytes could be a double or an integer.
        std::memcpy(&ifHz, b.keywords.at("KVX_RF_FREQ_AT_IF").data(), 8);
        EXPECT_EQ(ifHz, 28e6);
        ASSERT_EQ(b.keywords.count("KVX_NUMBER_SAMPLES"), 1u);
        std::int64_t samples = 0;
        std::memcpy(&samples, b.keywords.at("KVX_NUMBER_SAMPLES").data(), 8);
        EXPECT_EQ(samples, 523392);  // two chunks of 16-bit samples
        ASSERT_EQ(b.keywords.count("KVX_RF_FREQ"), 1u);
        double rf = 0;
        std::memcpy(&rf, b.keywords.at("KVX_RF_FREQ").data(), 8);
        EXPECT_EQ(rf, 1.5e9);
        // The samples: the first frame's, where the header says they start.
        std::vector<std::uint8_t> data = mode == 11 ? header : readFile(dir() / "det.det");
        const auto start = static_cast<std::size_t>(b.dataStart);
        ASSERT_GE(data.size(), start + 2 * 16356);
        const auto f0 = makeFrame(first, std::uint64_t {first} * kFrameSamples);
        EXPECT_EQ(0, std::memcmp(data.data() + start, f0.data(), 16356));
    }
}

TEST_F(FileConsumerTest, HeaderFailuresEndTheRunCleanly)
{
    // At the start: the status, no run, no file left open.
    make(1);
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    EXPECT_EQ(c().Start(), errorTransfer);
    EXPECT_FALSE(c().IsActive());
    EXPECT_EQ(c().GetFramesRequired(), 0);
    EXPECT_TRUE(names().empty());

    // At the second file's header: the first file is finished, the run ends by itself.
    updates_ = 0;
    make(2);
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    ASSERT_EQ(c().SetStateCallback(onState), noError);
    ASSERT_EQ(c().Start(), noError);
    feedChunk();
    waitInactive();
    EXPECT_EQ(gTrue.load(), 1);
    // The writer reports the end just after it leaves the active state.
    EXPECT_TRUE(waitFor([] { return gFalse.load() == 1; }));
    EXPECT_EQ(fs::file_size(dir() / "run-00000.q7f"), 16384u + 524288u);
    EXPECT_FALSE(fs::exists(dir() / "run-00001.q7f")) << "a file without its header holds nothing";
    EXPECT_EQ(c().GetFramesRequired(), 0);
    // A new start waits for nothing and runs again.
    updates_ = 0;
    EXPECT_EQ(c().Start(), noError);
    c().Stop();
}

TEST_F(FileConsumerTest, AHeaderFileThatCannotBeOpenedEndsTheRun)
{
    // A directory in the way of the second run file's header.
    fs::create_directory(dir() / "run-00001.q7h");
    ASSERT_EQ(c().SetOutputConfiguration(3), noError);
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    ASSERT_EQ(c().SetFileCount(3), noError);
    ASSERT_EQ(c().SetStateCallback(onState), noError);
    ASSERT_EQ(c().Start(), noError);
    feedChunk();
    waitInactive();
    // The writer reports the end just after it leaves the active state.
    EXPECT_TRUE(waitFor([] { return gFalse.load() == 1; }));
    EXPECT_EQ(names(), (std::set<std::string> {"run-00000.q7a", "run-00000.q7h", "run-00001.q7h"}))
        << "no data file is left without its header";
    // At the start the same answers 1201.
    ASSERT_EQ(c().SetSuffixRule(1), noError);
    EXPECT_EQ(c().Start(), errorStreamADCToDiskFileOpen);
    EXPECT_FALSE(c().IsActive());
}

TEST_F(FileConsumerTest, AShortWriteRollsOverAndTheRunEndsAtTheFileCount)
{
    std::atomic<int> writes {0};
    // The writer gets the data chunks and not the header, so call 2 is the second chunk. It
    // returns n / 2, fewer bytes than asked, which the consumer takes as a failed write.
    make(0, [&](const std::uint8_t* d, std::size_t n, std::FILE* f) -> std::size_t {
        // The second chunk meets a full disk.
        if (++writes == 2)
            return std::fwrite(d, 1, n / 2, f);
        return std::fwrite(d, 1, n, f);
    });
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    // Without a length limit nothing but the short write can move the run on to a second file.
    ASSERT_EQ(c().SetFileLength(0), noError);
    ASSERT_EQ(c().SetFileCount(2), noError);
    ASSERT_EQ(c().SetStateCallback(onState), noError);
    ASSERT_EQ(c().Start(), noError);
    feedChunk();
    feedChunk();  // short: the next file
    EXPECT_TRUE(c().IsActive());
    // The half chunk stays in the file: header 16384, first chunk 524288, half of the second
    // 262144. The rest of that chunk is not carried over to the next file.
    EXPECT_EQ(fs::file_size(dir() / "run-00000.q7f"), 16384u + 524288u + 262144u);
    // Here no byte is ever written. Each chunk uses up one file, so three chunks reach the file
    // count and the run ends instead of retrying forever.
    make(0, [&](const std::uint8_t*, std::size_t, std::FILE*) -> std::size_t { return 0; });
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    ASSERT_EQ(c().SetFileCount(3), noError);
    // Cleared after make, so an end reported by the consumer just replaced is not taken for the
    // end of this run.
    gFalse = 0;
    ASSERT_EQ(c().SetStateCallback(onState), noError);
    ASSERT_EQ(c().Start(), noError);
    for (int i = 0; i < 3; ++i)
        feedChunk();
    waitInactive();
    // The writer reports the end just after it leaves the active state.
    EXPECT_TRUE(waitFor([] { return gFalse.load() == 1; }));
    // The first run left files 0 and 1 in this folder; the second uses the same names again and
    // adds 2, hence three names.
    EXPECT_EQ(names().size(), 3u);
}

// Fails where the writer thread is started, with the kind of exception std::thread throws when the
// system has no thread to give.
class NoThreadConsumer : public FileConsumer {
public:
    using FileConsumer::FileConsumer;

protected:
    std::thread StartWriterThread(std::function<void()>) override
    {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

TEST_F(FileConsumerTest, AWriterThatCannotStartLeavesTheConsumerInactive)
{
    FileConsumer::Options o;
    // Four frames are enough, since the run never starts and no frame is stored.
    o.ringCapacity = 16384 * 4 + 1;
    NoThreadConsumer n(&context_, &host_, std::make_unique<TestHeader>(&updates_, 0), o);
    ASSERT_EQ(n.SetDiskFilePath(dir().string().c_str()), noError);
    // The exception must not leave Start: it becomes a status, and the file opening done before it
    // must not leave the consumer active or asking for frames.
    EXPECT_EQ(n.Start(), errorStreamADCToDiskThreadFailure);
    EXPECT_FALSE(n.IsActive());
    EXPECT_EQ(n.GetFramesRequired(), 0);
}

// Looks for hangs and wrong states rather than for data. The producer can be between its question
// for frames and CopyFrame when Stop is called, so frames may arrive at a consumer that has just
// ended.
TEST_F(FileConsumerTest, StartStopLoopsWithAProducerRunning)
{
    // A producer hands frames over while the client starts and stops file and client runs.
    std::atomic<bool> quit {false};
    std::thread producer([&] {
        std::uint32_t k = 1;
        const auto frame = makeFrame(1, 0);
        std::vector<std::uint8_t> f = frame;
        while (!quit) {
            if (c().GetFramesRequired() > 0) {
                // Counter and stamp move on together while the samples stay the same, which saves
                // building a frame each time; no output is compared here.
                FooterOf(f.data())->frameId = k;
                FooterOf(f.data())->timeStamp = std::uint64_t {k} * kFrameSamples;
                c().CopyFrame(f.data());
                ++k;
            } else {
                std::this_thread::yield();
            }
        }
    });
    ASSERT_EQ(c().SetSuffixRule(0), noError);
    // Large enough that the file count does not end a run, so Stop is what ends it.
    ASSERT_EQ(c().SetFileCount(100000), noError);
    std::vector<std::int16_t> samples(FileConsumer::kClientSamples);
    for (int i = 0; i < 20; ++i) {
        // Even passes record to files, odd ones serve the client, so each start follows a run of
        // the other kind.
        ASSERT_EQ(c().SetOutputConfiguration(i % 2 == 0 ? 1 : 0), noError);
        ASSERT_EQ(c().Start(), noError);
        if (i % 2 == 1) {
            std::uint32_t n = 0;
            IFStreamClientInfo info;
            const Status st = c().GetIFData(samples.data(), &n, &info);
            // A timeout is a valid answer, as the producer thread may not have delivered a block
            // of 16 frames in time.
            EXPECT_TRUE(st == noError || st == errorIFStreamBufferTimeout) << st;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c().Stop();
        EXPECT_FALSE(c().IsActive());
    }
    // Set before join, as the producer's loop ends on nothing else.
    quit = true;
    producer.join();
}

}  // namespace
