/*
 * Appends time-stamped text lines to a log file and limits how many such files pile up. WriteLine
 * takes the lock, Prepare then opens the first file or rotates to the next, and the prefix and
 * text go out through WriteRaw. The helpers that handle files take no lock themselves and count on
 * the caller holding it. Files of one run share a run stamp and differ in their counter, and
 * RemoveOldFiles relies on that naming to tell their age. PrintLine stands apart, with its own
 * mutex.
 */
#include "trace_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_io.hpp"

namespace owl_k5200 {

namespace fs = std::filesystem;

namespace {

struct LocalNow {
    std::tm tm {};
    unsigned ms = 0;
};

LocalNow Now()
{
    const auto now = kvx::platform::currentClock().systemNow();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    LocalNow r;
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    // The second remainder keeps the result in 0 to 999 even for a time before the epoch, where %
    // gives a negative value.
    r.ms = static_cast<unsigned>(((ms % 1000) + 1000) % 1000);
    localtime_r(&secs, &r.tm);
    return r;
}

// True for names of exactly the form this log makes:
// <base>.<yyyy>_<mm>_<dd>_<hh>h<mm>m<ss>.<mmm>_<counter of 3 or more digits><extension>
bool IsGeneratedName(const std::string& name, const std::string& base, const std::string& ext)
{
    // A d stands for any digit and every other character for itself, so 2024_03_05_14h07m09.042_
    // fits.
    static const std::string form = "dddd_dd_dd_ddhddmdd.ddd_";
    const std::size_t head = base.size() + 1;
    // This check comes first because the indexing and subtractions below rely on it. For logoutput
    // and .txt the shortest name has 10 + 24 + 3 + 4 = 41 characters.
    if (name.size() < head + form.size() + 3 + ext.size())
        return false;
    if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
        return false;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = name[head + i];
        if (form[i] == 'd' ? !digit(c) : c != form[i])
            return false;
    }
    for (std::size_t i = head + form.size(); i < name.size() - ext.size(); ++i)
        if (!digit(name[i]))
            return false;
    return true;
}

}  // namespace

// A finite wait can end with false, and the lock is then not held; kInfinite is a marker, not a
// duration.
bool cCriticalSection::Lock(std::uint32_t timeoutMs)
{
    if (timeoutMs == kInfinite) {
        mutex_.lock();
        return true;
    }
    return mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs));
}

cTraceLogStream::cTraceLogStream(const std::string& path, std::uint32_t sizeLimit, std::uint32_t filesKept)
    : sizeLimit_(sizeLimit), filesKept_(filesKept)
{
    // Logs/logoutput.txt splits into Logs/, logoutput and .txt. The slash stays with the directory
    // and the dot with the extension, so BuildFileName can simply join the parts.
    const auto slash = path.find_last_of('/');
    directory_ = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = file.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        baseName_ = file;
        extension_ = ".txt";
    } else {
        baseName_ = file.substr(0, dot);
        extension_ = file.substr(dot);
    }
}

cTraceLogStream::~cTraceLogStream()
{
    cCSGuard guard(lock_);
    // Closing first gives up this object's shared lock, so its own last file counts like any other
    // in the clean-up.
    CloseFile();
    RemoveOldFiles();
}

std::shared_ptr<cTraceLogStream> cTraceLogStream::Instance()
{
    static std::shared_ptr<cTraceLogStream> instance = std::make_shared<cTraceLogStream>("Logs/logoutput.txt");
    return instance;
}

std::string cTraceLogStream::CurrentFileName() const
{
    cCSGuard guard(lock_);
    return fileName_;
}

void cTraceLogStream::SetLineLevel(std::uint32_t level)
{
    cCSGuard guard(lock_);
    lineLevel_ = level;
    prefixPending_ = true;
}

void cTraceLogStream::WriteLine(const std::string& text)
{
    SetLineLevel(2);
    cCSGuard guard(lock_);
    if (!IsEnabled())
        return;
    // Rotation happens before the write, so a file can pass the size limit by its last line.
    Prepare();
    if (fd_ < 0)
        return;  // no file could be opened: the line is lost, silently
    WritePrefix();
    WriteRaw(text);
}

std::string cTraceLogStream::BuildFileName() const
{
    char counter[16];
    std::snprintf(counter, sizeof counter, "%03u", fileCounter_);
    return directory_ + baseName_ + "." + runStamp_ + "_" + counter + extension_;
}

void cTraceLogStream::Prepare()
{
    if (!fileName_.empty()) {
        // The size is read by name, not through the open descriptor, so a file that was deleted or
        // replaced by a link does not count as full.
        struct stat st {};
        if (::lstat(fileName_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > sizeLimit_) {
            Rotate();
            return;
        }
    }
    const int day = Now().tm.tm_mday;
    if (lastDay_ < 0) {
        lastDay_ = day;
    } else if (day != lastDay_) {
        lastDay_ = day;
        Rotate();
        return;
    }
    if (fd_ >= 0)
        return;
    OpenFirstFile();
}

void cTraceLogStream::OpenFirstFile()
{
    std::error_code ec;
    if (!directory_.empty())
        fs::create_directories(directory_, ec);
    if (runStamp_.empty()) {
        const LocalNow n = Now();
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%4d_%02d_%02d_%02dh%02dm%02d.%03u", n.tm.tm_year + 1900, n.tm.tm_mon + 1,
                      n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.ms);
        runStamp_ = stamp;
        fileCounter_ = 1;
    } else {
        // A stamp without an open file means an earlier open failed, so this retry takes the next
        // counter under the same stamp.
        ++fileCounter_;
    }
    fileName_ = BuildFileName();
    if (!OpenFile(fileName_))
        return;
    prefixPending_ = true;
    RemoveOldFiles();
}

void cTraceLogStream::Rotate()
{
    const std::string oldName = fileName_;
    if (runStamp_.empty()) {  // nothing was ever opened: a rotation is just the first file
        OpenFirstFile();
        return;
    }
    ++fileCounter_;
    // The new name is built before the old file is closed, because the old file's last line points
    // to it.
    const std::string newName = BuildFileName();
    if (fd_ >= 0) {
        WritePrefix();
        WriteRaw("File size limit reached - rotating log to : " + newName);
    }
    prefixPending_ = true;
    CloseFile();
    // Stored even if the open below fails; the next Prepare then finds no descriptor and tries
    // again through OpenFirstFile.
    fileName_ = newName;
    if (OpenFile(newName)) {
        WritePrefix();
        WriteRaw("Continued from : " + oldName);
        prefixPending_ = true;
    }
    RemoveOldFiles();
}

bool cTraceLogStream::OpenFile(const std::string& name)
{
    CloseFile();
    const int fd = kvx::platform::openRegularFile(name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return false;
    // A shared lock marks the file as in use: retention in any process leaves it alone.
    ::flock(fd, LOCK_SH | LOCK_NB);
    fd_ = fd;
    return true;
}

void cTraceLogStream::CloseFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void cTraceLogStream::WritePrefix()
{
    if (!prefixPending_)
        return;
    prefixPending_ = false;
    const LocalNow n = Now();
    char date[64];
    std::strftime(date, sizeof date, "%FT%T", &n.tm);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &n.tm);
    char line[160];
    // The newline comes before the prefix, not after the text, giving for example <LEVEL2 :
    // 2024-03-05T14:07:09,042+0100> and then the text.
    std::snprintf(line, sizeof line, "\n<LEVEL%u : %s,%03u%s> ", lineLevel_, date, n.ms, zone);
    WriteRaw(line);
}

void cTraceLogStream::WriteRaw(const std::string& text)
{
    if (fd_ < 0)
        return;
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take only part of the data, so the loop goes on from where it stopped; on an error
    // the rest is dropped.
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, left);
        if (w <= 0)
            return;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void cTraceLogStream::RemoveOldFiles()
{
    const fs::path dir = directory_.empty() ? fs::path(".") : fs::path(directory_);
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec)))
            continue;
        // Only names of exactly the form this log makes are candidates.
        if (IsGeneratedName(it->path().filename().string(), baseName_, extension_))
            files.push_back(it->path().generic_string());
    }
    std::sort(files.begin(), files.end());
    // The count also drops for a file that is in use, so no newer file is removed in its place:
    // with six files and four to keep, only the two oldest are tried.
    std::size_t listed = files.size();
    for (const auto& f : files) {
        if (listed <= filesKept_)
            break;
        --listed;
        const int fd = kvx::platform::openRegularFile(f, O_RDONLY);
        if (fd < 0)
            continue;
        // A file some process (this one included) holds open for writing is kept.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            std::remove(f.c_str());
        ::close(fd);
    }
}

void PrintLine(const std::string& text)
{
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing inside the lock makes the line visible at once, even when output goes to a pipe.
    std::fflush(stdout);
}

}  // namespace owl_k5200
