// The trace log: file naming, line prefix, rotation by size and by day, retention.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.hpp"
#include "test_root.hpp"
#include "trace_log.hpp"

namespace fs = std::filesystem;
using owl_k5200::cTraceLogStream;

namespace {

// Runs the trace log against real files in a temporary directory and under a manual clock, so that
// file names and line prefixes can be compared to the millisecond. The fixture enters the
// temporary directory before a test starts, which lets the relative "Logs" paths land there, and
// goes back before the directory object is destroyed. Tests write lines, ask the log for its
// current file name and read that file back from disk. Time moves only when a test advances the
// clock, so a rotation shows in the running number while the time stamp in the name stays.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_ = fs::current_path();
        fs::current_path(root_.path());
        // Noon of a fixed day in local time, so a day change is one step away.
        std::tm tm {};
        // Years count from 1900 and months from 0, so 7 is August.
        tm.tm_year = 2017 - 1900;
        tm.tm_mon = 7;
        tm.tm_mday = 28;
        tm.tm_hour = 12;
        // A negative value lets mktime find out whether summer time applies; with 0, zones on
        // summer time in August would land an hour off noon.
        tm.tm_isdst = -1;
        // The 123 ms reappear as ".123" in the file name and ",123" in the line prefix.
        clock_.setSystemTime(std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123));
    }
    void TearDown() override { fs::current_path(old_); }

    static std::string Read(const std::string& f)
    {
        // A file that cannot be opened reads as empty text, so a wrong name shows up as a failed
        // comparison and not as an exception.
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> Names(const fs::path& dir)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting makes the list comparable with a
        // literal one.
        std::sort(out.begin(), out.end());
        return out;
    }

    kvx::test::ScopedRoot root_;
    fs::path old_;
    kvx::platform::ManualClock clock_;
    // Declared after clock_, so it is installed once the clock exists and removed before the clock
    // is destroyed.
    kvx::platform::ScopedClock useClock_ {clock_};
};

TEST_F(TraceLog, FirstLineCreatesTheDirectoryAndANamedFile)
{
    cTraceLogStream log("Logs/logoutput.txt");
    log.WriteLine("ThreadPacketReader -> std::exception : read: End of file");
    const std::string name = log.CurrentFileName();
    EXPECT_EQ(name, "Logs/logoutput.2017_08_28_12h00m00.123_001.txt");
    const std::string text = Read(name);
    // "\n<LEVEL2 : 2017-08-28T12:00:00,123+hhmm> " and the text
    const std::string head = "\n<LEVEL2 : 2017-08-28T12:00:00,123";
    const std::string body = "> ThreadPacketReader -> std::exception : read: End of file";
    // The 5 is the zone offset, a sign and four digits. It depends on the zone of the machine, so
    // only its length and sign are checked.
    ASSERT_EQ(text.size(), head.size() + 5 + body.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(text[head.size()] == '+' || text[head.size()] == '-');
    EXPECT_EQ(text.substr(head.size() + 5), body);
    log.WriteLine("second");
    EXPECT_NE(Read(name).find("> second"), std::string::npos);
}

TEST_F(TraceLog, RotatesAboveTheSizeLimitWithBothNotes)
{
    cTraceLogStream log("Logs/logoutput.txt");
    log.WriteLine("one");
    const std::string first = log.CurrentFileName();
    // Growing the file on disk saves writing that much text. The limit is tested before a line
    // goes out: "two" still fits the rule and pushes the file over, so "three" is the line that
    // rotates.
    fs::resize_file(first, cTraceLogStream::kSizeLimit);  // exactly the limit: no rotation
    log.WriteLine("two");
    EXPECT_EQ(log.CurrentFileName(), first);
    log.WriteLine("three");  // now above it
    const std::string second = log.CurrentFileName();
    EXPECT_EQ(second, "Logs/logoutput.2017_08_28_12h00m00.123_002.txt");
    const std::string oldText = Read(first);
    EXPECT_NE(oldText.rfind("> two"), std::string::npos);
    // The note must be the very last text of the old file, so nothing is written there after the
    // rotation.
    const std::string tail = "File size limit reached - rotating log to : " + second;
    EXPECT_EQ(oldText.substr(oldText.size() - tail.size()), tail);
    const std::string newText = Read(second);
    EXPECT_EQ(newText.rfind("\n<LEVEL2 : ", 0), 0u) << newText;
    // The new file opens with a prefixed line pointing back to the old one; the next prefix
    // follows directly, and the line that caused the rotation comes last.
    const std::string cont = "> Continued from : " + first + "\n<LEVEL2 : ";
    EXPECT_NE(newText.find(cont), std::string::npos) << newText;
    const std::string end = "> three";
    EXPECT_EQ(newText.substr(newText.size() - end.size()), end);
}

TEST_F(TraceLog, RotatesAtAChangeOfDay)
{
    cTraceLogStream log("Logs/logoutput.txt");
    log.WriteLine("before midnight");
    const std::string first = log.CurrentFileName();
    // Noon plus 13 hours is 01:00 on the 29th. The name still carries the stamp of the 28th, and
    // just the number goes from 001 to 002.
    clock_.advance(std::chrono::hours(13));
    log.WriteLine("after midnight");
    EXPECT_EQ(log.CurrentFileName(), "Logs/logoutput.2017_08_28_12h00m00.123_002.txt");
    EXPECT_NE(Read(first).find("File size limit reached - rotating log to : "), std::string::npos);
    EXPECT_NE(Read(log.CurrentFileName()).find("> after midnight"), std::string::npos);
}

TEST_F(TraceLog, KeepsTheNewestFourOfItsOwnFilesOnly)
{
    fs::create_directories("Logs");
    const char* old[] = {"logoutput.2016_01_01_00h00m00.000_001.txt", "logoutput.2016_01_01_00h00m00.000_002.txt",
                         "logoutput.2016_01_02_00h00m00.000_001.txt", "logoutput.2016_01_03_00h00m00.000_001.txt",
                         "logoutput.2016_01_04_00h00m00.000_001.txt", "logoutput.2016_01_05_00h00m00.000_001.txt"};
    for (const char* n : old)
        std::ofstream(std::string("Logs/") + n) << "old";
    // Not of the generated form: never touched.
    const char* foreign[] = {"logoutput.notes.txt", "logoutput.2016_01_01_00h00m00.000_001.txt.bak",
                             "xlogoutput.2016_01_01_00h00m00.000_001.txt"};
    for (const char* n : foreign)
        std::ofstream(std::string("Logs/") + n) << "keep";
    fs::create_symlink("/etc/hostname", "Logs/logoutput.2015_01_01_00h00m00.000_001.txt");
    // The oldest file is held open (and locked) by another writer: it stays.
    const int held = ::open("Logs/logoutput.2016_01_01_00h00m00.000_001.txt", O_WRONLY | O_APPEND);
    ASSERT_GE(held, 0);
    // The lock belongs to this open descriptor and lasts until it is closed below, after the names
    // have been compared.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);

    {
        cTraceLogStream log("Logs/logoutput.txt");
        log.WriteLine("new run");
        const auto names = Names("Logs");
        // The new file counts as one of the four, with those of 3, 4 and 5 January 2016. The files
        // 2016_01_01 number 002 and 2016_01_02 are deleted, while the locked one stays as a fifth.
        const std::vector<std::string> expected = {
            "logoutput.2015_01_01_00h00m00.000_001.txt",  // a symlink is no candidate
            "logoutput.2016_01_01_00h00m00.000_001.txt",  // held open
            "logoutput.2016_01_01_00h00m00.000_001.txt.bak", "logoutput.2016_01_03_00h00m00.000_001.txt",
            "logoutput.2016_01_04_00h00m00.000_001.txt",     "logoutput.2016_01_05_00h00m00.000_001.txt",
            "logoutput.2017_08_28_12h00m00.123_001.txt",     "logoutput.notes.txt",
            "xlogoutput.2016_01_01_00h00m00.000_001.txt"};
        EXPECT_EQ(names, expected);
    }
    ::close(held);
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST_F(TraceLog, UnusableDirectoryLosesLinesSilently)
{
    // A regular file of that name makes creating the directory fail. The temporary stream closes
    // at the end of the statement, so the file is complete before the log starts.
    std::ofstream("Logs") << "a file where the directory should be";
    cTraceLogStream log("Logs/logoutput.txt");
    EXPECT_NO_THROW(log.WriteLine("lost"));
    EXPECT_NO_THROW(log.WriteLine("lost again"));
    EXPECT_TRUE(fs::is_regular_file("Logs"));
    // The process-wide log behaves the same.
    EXPECT_NO_THROW(cTraceLogStream::Instance()->WriteLine("lost too"));
}

}  // namespace
