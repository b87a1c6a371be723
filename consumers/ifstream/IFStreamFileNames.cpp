/*
 * Builds the path of each recording file from settings kept under one mutex and opens it, with a
 * second file for the header when the format asks for one. OpenNextFiles counts the call against
 * the run's file count, composes a stem from directory, base name and suffix, and passes it to
 * Open; OpenContinuation reuses a stem made earlier. Open picks the extensions, and when it fails
 * it leaves no stream open. It takes the mutex itself, so its callers must have released it by
 * then.
 */
#include "consumers/ifstream/IFStreamFileNames.hpp"

#include <chrono>
#include <ctime>

#include "kvx_status.h"
#include "platform/clock.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {
std::mutex gNamesMutex;
std::shared_ptr<IFStreamFileNames> gNames;
}  // namespace

// The check and the creation share one lock, so two threads asking at once get the same object.
std::shared_ptr<IFStreamFileNames> IFStreamFileNames::Get()
{
    std::lock_guard lock(gNamesMutex);
    if (!gNames)
        gNames = std::make_shared<IFStreamFileNames>();
    return gNames;
}

void IFStreamFileNames::Discard()
{
    std::lock_guard lock(gNamesMutex);
    gNames.reset();
}

void IFStreamFileNames::SetDirectory(const std::string& directory)
{
    std::lock_guard lock(m_);
    directory_ = directory;
    // An empty directory stays the working directory rather than becoming the root.
    if (!directory_.empty() && directory_.back() != '/')
        directory_ += '/';
}

void IFStreamFileNames::SetBaseName(const std::string& base)
{
    std::lock_guard lock(m_);
    base_ = base;
}

void IFStreamFileNames::SetSuffixRule(std::int32_t rule)
{
    std::lock_guard lock(m_);
    suffixRule_ = rule;
}

void IFStreamFileNames::SetFileCount(std::uint32_t count)
{
    std::lock_guard lock(m_);
    fileCount_ = count;
}

void IFStreamFileNames::SetFormat(bool native, bool midas, bool separateHeader)
{
    std::lock_guard lock(m_);
    native_ = native;
    midas_ = midas;
    separate_ = separateHeader;
}

void IFStreamFileNames::ResetFilesOpened()
{
    std::lock_guard lock(m_);
    filesOpened_ = 0;
}

std::string IFStreamFileNames::Directory() const
{
    std::lock_guard lock(m_);
    return directory_;
}

std::string IFStreamFileNames::BaseName() const
{
    std::lock_guard lock(m_);
    return base_;
}

std::int32_t IFStreamFileNames::SuffixRule() const
{
    std::lock_guard lock(m_);
    return suffixRule_;
}

std::uint32_t IFStreamFileNames::FileCount() const
{
    std::lock_guard lock(m_);
    return fileCount_;
}

std::uint32_t IFStreamFileNames::FilesOpened() const
{
    std::lock_guard lock(m_);
    return filesOpened_;
}

// Runs with m_ held, and so does the time source it calls: that function must not call back into
// this object, or it would block on the mutex.
std::string IFStreamFileNames::Suffix(const TimeSource& now)
{
    char text[64];
    if (suffixRule_ >= 0) {
        // The rule is itself the counter and moves on with each name: 99999 gives -99999 and
        // leaves 0 for the next, while a start value of 100001 gives -00001.
        std::snprintf(text, sizeof text, "-%05d", static_cast<int>(suffixRule_ % 100000));
        suffixRule_ = (suffixRule_ + 1) % 100000;
        return text;
    }
    if (suffixRule_ == kSuffixNone)
        return {};
    std::int64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    if (!now || !now(&seconds, &nanoseconds)) {
        // Without an instrument time (the connection check fails) the host's clock names the file.
        const auto t = kvx::platform::currentClock().systemNow().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
        seconds = ns / 1000000000;
        nanoseconds = static_cast<std::uint64_t>(ns % 1000000000);
    }
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm local {};
    localtime_r(&tt, &local);
    const std::size_t n = std::strftime(text, sizeof text, "-%Y.%m.%d.%H.%M.%S", &local);
    // Milliseconds are cut, not rounded: 987,654,321 ns becomes .987.
    std::snprintf(text + n, sizeof text - n, ".%03u", static_cast<unsigned>(nanoseconds / 1000000));
    return text;
}

Status IFStreamFileNames::OpenNextFiles(Files& out, const TimeSource& now)
{
    out = Files {};
    std::string stem;
    {
        std::lock_guard lock(m_);
        // Counted before the test, so a refused or failed call counts too. With a file count of
        // 10, the calls that find 0 to 9 here go on and later ones are refused until
        // ResetFilesOpened.
        const std::uint32_t n = filesOpened_++;
        if (n >= fileCount_)
            return errorStreamADCToDiskFileOpen;
        stem = directory_ + base_ + Suffix(now);
    }
    return Open(stem, out);
}

Status IFStreamFileNames::OpenContinuation(const std::string& stem, std::uint32_t piece, Files& out)
{
    out = Files {};
    if (stem.empty())
        return errorStreamADCToDiskFileOpen;
    // Piece 2 of the stem rec-00007 opens rec-00007_2 plus its extension. The plain stem is put
    // back into out afterwards, so that the next piece becomes rec-00007_3 and not rec-00007_2_3.
    const Status st = Open(stem + "_" + std::to_string(piece), out);
    out.stem = stem;
    return st;
}

Status IFStreamFileNames::Open(const std::string& stem, Files& out)
{
    out = Files {};
    std::string dataPath, headerPath;
    bool separate = false;
    {
        std::lock_guard lock(m_);
        // Only the base name is searched for the marker; a directory that happens to contain it
        // does not count.
        out.nullFile = base_.find(kNullFileMarker) != std::string::npos;
        separate = separate_;
        if (midas_) {
            dataPath = stem + (separate ? kExtMidasData : kExtMidas);
            headerPath = stem + kExtMidas;
        } else {
            dataPath = stem + (separate ? kExtSamples : kExtFramed);
            headerPath = stem + kExtNativeHeader;
        }
    }
    out.data = std::fopen(dataPath.c_str(), "wb");
    if (out.data == nullptr) {
        KVX_LOG(LOG_ERROR, "-IF stream: cannot open \"%s\"", dataPath.c_str());
        out = Files {};
        return errorStreamADCToDiskFileOpen;
    }
    out.dataPath = dataPath;
    out.stem = stem;
    if (!separate) {
        // Both members now hold the same stream, so whoever closes the files must close it only
        // once.
        out.header = out.data;
        out.headerPath = dataPath;
        return 0;
    }
    out.header = std::fopen(headerPath.c_str(), "wb");
    if (out.header == nullptr) {
        KVX_LOG(LOG_ERROR, "-IF stream: cannot open \"%s\"", headerPath.c_str());
        // Nothing is recorded without its header: the data file just made goes again.
        std::fclose(out.data);
        std::remove(dataPath.c_str());
        out = Files {};
        return errorStreamADCToDiskFileOpen;
    }
    out.headerPath = headerPath;
    return 0;
}

}  // namespace KVX_API
