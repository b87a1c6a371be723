// The IQ stream's health: the status word of each read, the worker statistics and the
// log lines and status file written when a stream stops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "toolbelt/Log.hpp"
#include "numa/TargetLib.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

namespace {

constexpr const char* kStatusFileName = "iqsstatus.txt";
constexpr const char* kApiVersionText = "3.13.0087.0";

// The file only when it is a regular file of this user; never through a symlink.
std::FILE* openStatusFile(const std::filesystem::path& path)
{
    // Type and owner are checked before the open because O_TRUNC empties the file as it opens it.
    // A path that is missing, a directory, a symlink or another user's file ends here with its
    // content untouched.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return nullptr;
    // The flags hold no O_CREAT: the status file is rewritten only where someone has already put
    // one.
    const int fd = kvx::platform::openRegularFile(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return nullptr;
    // The name may stand for a different file by the time it is opened, so the same test is
    // repeated on the descriptor itself. From here on each failure path must close fd, which
    // nothing else owns yet.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and the caller's fclose ends both; on failure fd
    // is still ours and is closed here.
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// Looks at the directory entry itself, so even a symlink whose target is gone counts as present.
// DumpStatus then picks that path, and openStatusFile refuses it.
bool presentNoFollow(const std::filesystem::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A whole of zero or less gives 0 instead of a division by zero, as with a capacity or available
// time that is not set. The result is not clamped: a worker that takes 150 us of an available 100
// us shows 150.
double percent(double part, double whole) { return whole > 0.0 ? part / whole * 100.0 : 0.0; }

}  // namespace

// One switch for the whole process, shared by all consumers. The reference lets callers both read
// and set it; DumpStatus turns it off when it finds no status file.
std::atomic<bool>& IQStreamConsumer::StatusFileSwitch()
{
    static std::atomic<bool> on {true};
    return on;
}

// Builds the status word of one block: the lower 16 bits describe this block alone, the upper 16
// gather every bit seen since sticky_ was last cleared. The kStatus bits must therefore fit in 16
// bits.
std::uint32_t IQStreamConsumer::ComputeAcqStatus(const ProcBlockInfo& m)
{
    std::uint32_t current = 0;
    if (m.overrangeCount > 0)
        current |= kStatusOverrange;
    // One bit covers both kinds of discontinuity; the extended bits further down tell them apart.
    if (m.discontinuityBefore || m.discontinuityWithin)
        current |= kStatusDiscontinuity;
    // The limit is strict: with a capacity of 1000, a fill of 750 does not set the bit and 751
    // does.
    if (percent(m.inputFill, static_cast<double>(inputCapacity_)) > 75.0)
        current |= kStatusInputFill;
    if (m.inputOverflow)
        current |= kStatusInputOverflow;
    if (percent(m.outputFill, static_cast<double>(outputCapacity_)) > 75.0)
        current |= kStatusOutputFill;
    if (m.outputOverflow)
        current |= kStatusOutputOverflow;
    // With the extended status off these bits reach neither half of the word, since sticky_
    // gathers only what is in current.
    if (extendedStatus_.load()) {
        if (m.statusBit5Count > 0)
            current |= kStatusFooterBit5;
        if (m.discontinuityBefore)
            current |= kStatusDiscontinuityStart;
        if (m.discontinuityWithin)
            current |= kStatusDiscontinuityWithin;
    }
    // fetch_or returns the value from before the call, so current is added once more; without that
    // a bit would be missing from the upper half in the very block that first raises it. With 0x1
    // gathered earlier and 0x4 now, sticky becomes 0x5 and the word 0x00050004.
    const std::uint32_t sticky = sticky_.fetch_or(current) | current;
    return (sticky << 16) | current;
}

// Hands out a pointer to this object's own acqInfo_, not a copy: the next call with mode 1
// rewrites the record in place, and the pointer must not outlive the consumer. Any other mode
// answers with a null record.
void IQStreamConsumer::GetAcqInfo(std::uint32_t mode, void** record)
{
    if (record == nullptr)
        return;
    if (mode != 1) {
        *record = nullptr;
        return;
    }
    // Seconds to microseconds, the unit of sumUs and maxUs.
    const double available = availableTime_.load() * 1e6;
    for (int i = 0; i < 4; ++i) {
        const std::int32_t n = exec_[static_cast<std::size_t>(i)].count.load();
        // Mean run time as a share of the available time: 10 runs totalling 5000 us with 1000 us
        // available give 500 us, or 50 percent. A worker that has not run yet shows 0, which also
        // avoids dividing by a zero count.
        acqInfo_.loadAvg[i] = n < 1 ? 0.0 : percent(exec_[static_cast<std::size_t>(i)].sumUs.load() / n, available);
        acqInfo_.loadMax[i] = n < 1 ? 0.0 : percent(exec_[static_cast<std::size_t>(i)].maxUs.load(), available);
    }
    acqInfo_.inFifoMax = percent(peakInputFill_.load(), static_cast<double>(inputCapacity_));
    acqInfo_.outFifoMax = percent(peakOutputFill_.load(), static_cast<double>(outputCapacity_));
    acqInfo_.outWriteTries = outputWriteTries_.load();
    acqInfo_.outWriteFailures = outputWriteFailures_.load();
    acqInfo_.overrangeBlocks = 0;  // counted by file output, which this build does not write
    *record = &acqInfo_;
}

// Refreshes acqInfo_, writes the short log lines if their mask is on, then fills the status file
// if one is already there. The two outputs are independent: the file is written with the log mask
// off, and the log lines appear without a file.
void IQStreamConsumer::DumpStatus()
{
    void* p = nullptr;
    GetAcqInfo(1, &p);
    // A reference, so the second GetAcqInfo call below also renews what info shows.
    const IQStreamAcqInfo& info = acqInfo_;
    const IQStreamAcquisition acq = Acquisition();
    const IQStreamPlan plan = runPlan_;
    if (GLOGGER().isSetCurrentLogMask(LOG_IQSTREAMCONSUMER)) {
        char line[512];
        std::snprintf(line, sizeof line, "IQStream:  RL:%.2f  CF:%.6f  CFAtIf:%.6f  BWreq:%.6f  Fsin:%.6f",
                      acq.referenceLevel, acq.centerFrequency / 1e6, acq.centerFreqAtIF / 1e6,
                      requestedBandwidth_ / 1e6, acq.adcSampleRate / 1e6);
        GLOGGER().logMessage(LOG_IQSTREAMCONSUMER, "%s", line);
        std::string loads = "IQStream:AcqInfo:  Load(Avg/Max):  ";
        for (int i = 0; i < 4; ++i) {
            std::snprintf(line, sizeof line, "%i:[%.1f/%.1f]%s", i, info.loadAvg[i], info.loadMax[i],
                          i < 3 ? "  " : " ");
            loads += line;
        }
        GLOGGER().logMessage(LOG_IQSTREAMCONSUMER, "%s", loads.c_str());
        std::snprintf(line, sizeof line,
                      "IQStream:AcqInfo:  InFifoMax:%.1f  OutFifoMax:%.1f  OutFifoWrTry/Fail:%d/%d  OvrRngBlkCnt:%d",
                      info.inFifoMax, info.outFifoMax, info.outWriteTries, info.outWriteFailures, info.overrangeBlocks);
        GLOGGER().logMessage(LOG_IQSTREAMCONSUMER, "%s", line);
        std::snprintf(
            line, sizeof line,
            "IQStream:InputFrms: Processed:%llu  Dropped:%llu  LastFID:%u  | ProcBlks: Nblk:%lli  Ndiscon:%lli",
            static_cast<unsigned long long>(framesAccepted_.load()),
            static_cast<unsigned long long>(framesMissing_.load()), lastFrameCounter_.load(),
            static_cast<long long>(blocksTaken_.load()), static_cast<long long>(discontinuities_.load()));
        GLOGGER().logMessage(LOG_IQSTREAMCONSUMER, "%s", line);
    }

    if (!StatusFileSwitch().load())
        return;
    std::filesystem::path target;
    // The bare name means the current directory, which takes precedence over the engineering
    // directory.
    if (presentNoFollow(kStatusFileName))
        target = kStatusFileName;
    else if (const auto alt = kvx::platform::engineeringDir() / kStatusFileName; presentNoFollow(alt))
        target = alt;
    else {
        // With no file in either place the switch goes off, so later stops skip the search. A file
        // created afterwards is ignored until the switch is set again.
        StatusFileSwitch() = false;
        return;
    }
    std::FILE* f = openStatusFile(target);
    // A file that is present but cannot be opened leaves the switch on, so the next stop tries
    // again.
    if (f == nullptr)
        return;
    DeviceText dev;
    {
        // The callback runs with deviceTextMutex_ held, so it must not take that mutex itself.
        // With no callback set, dev keeps its defaults.
        std::lock_guard lock(deviceTextMutex_);
        if (deviceText_)
            dev = deviceText_();
    }
    std::fprintf(f, "%s-----------------\n", Numa::TargetLib::ProcessorDescription().c_str());
    std::fprintf(f, "Device: Nom:%s  SN:%s  API:%s  FW:%s  FPGA:%s  HW:%s\n-----------------\n",
                 dev.nomenclature.c_str(), dev.serial.c_str(), kApiVersionText, dev.firmware.c_str(), dev.fpga.c_str(),
                 dev.hardware.c_str());
    std::fprintf(f, "RL:%.2f  CF:%.6f  CFAtIf:%.6f  BWreq:%.6f  Fsin:%.6f\n", acq.referenceLevel,
                 acq.centerFrequency / 1e6, acq.centerFreqAtIF / 1e6, requestedBandwidth_ / 1e6,
                 acq.adcSampleRate / 1e6);
    // Power ratio to decibels, so a gain of 100 prints as 20. Zero or less has no logarithm and
    // prints as 0.
    const double gain = acq.pathGain > 0.0 ? 10.0 * std::log10(acq.pathGain) : 0.0;
    std::fprintf(f, "BWact:%.6f  Dec:%i  Fsiq:%.6f  PathGain:%.3e=%.3f  Trigger:%s\n", plan.bandwidth / 1e6,
                 plan.decimation, plan.sampleRate / 1e6, acq.pathGain, gain, triggeredMode_.load() ? "ON" : "OFF");
    std::fprintf(f, "Output:%s  Datatype:%s  ", readClient_ ? "CLIENT" : "FILE",
                 readInt32_ ? "INT32" : (readInt16_ ? "INT16" : "FLOAT32"));
    std::fprintf(f, "Client:  OutputMin/MaxSize:%i/%i\n", clientMinSamples_.load(), clientMaxSamples_.load());
    std::fprintf(f, "Mix1: L=%i, Freq=%.3f Hz  Mix2: L=%i, Freq=%.3f Hz  Ffin=%.3f Hz\n",
                 static_cast<int>(ddc_->Mix1Length()), ddc_->Mix1Frequency(), static_cast<int>(ddc_->Mix2Length()),
                 ddc_->Mix2Frequency(), ddc_->ResidualFrequency());
    const EQDesign& eq = ddc_->EQ();
    std::fprintf(f, "EQ:%s  Len:%i  Delay:%.3f  Trim: Len:%i Start:%i End:%i\n",
                 ddc_->EQEnabled() ? "ENABLED" : "DISABLED", static_cast<int>(eq.taps.GetSize()), eq.delay,
                 eq.trimLength, eq.trimStart, eq.trimEnd);
    std::fprintf(f, "TotalDelay:%.3f (IF samples)\n", ddc_->TotalDelay());
    // The same reference time twice, first as UTC and then as local time.
    for (int local = 0; local < 2; ++local) {
        const std::time_t secs = static_cast<std::time_t>(dev.refSeconds);
        std::tm tm {};
        if (local)
            ::localtime_r(&secs, &tm);
        else
            ::gmtime_r(&secs, &tm);
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        std::fprintf(f,
                     "RefTime(%s): %llu->%04d-%02d-%02d/%02d:%02d:%02d.%09llu   TS:%llu  TSRate:%llu  "
                     "TimeSinceRefSet:%.3f sec\n",
                     local ? "LCL" : "UTC", static_cast<unsigned long long>(dev.refSeconds), tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<unsigned long long>(dev.refNanoseconds),
                     static_cast<unsigned long long>(dev.refTimestamp),
                     static_cast<unsigned long long>(dev.timestampRate), dev.sinceRefSet);
    }
    // Called again so that the figures below are current when written, not those logged above.
    GetAcqInfo(1, &p);
    std::fprintf(f, "AcqInfo:  Load(Avg/Max):  ");
    for (int i = 0; i < 4; ++i)
        std::fprintf(f, "%i:[%.1f/%.1f]%s", i, info.loadAvg[i], info.loadMax[i], i < 3 ? "  " : "\n");
    std::fprintf(f, "AcqInfo:  InFifoMax:%.1f  OutFifoMax:%.1f  OutFifoWrTry/Fail:%d/%d  OvrRngBlkCnt:%d\n",
                 info.inFifoMax, info.outFifoMax, info.outWriteTries, info.outWriteFailures, info.overrangeBlocks);
    std::fprintf(f, "ClientInfo:  Timestamp:%llu  TrigCnt:%i  TrigIdx:XXX  ScaleFactor:%.6e  AcqStatus:0x%08x\n",
                 static_cast<unsigned long long>(clientInfo_.timestamp), clientInfo_.triggerCount,
                 clientInfo_.scaleFactor, clientInfo_.acqStatus);
    std::fprintf(f, "IQProc:       InSize:%i   InFrms:%i  OutSize:%i\n", plan.inputBlockSize, kFootersPerBlock,
                 plan.outputBlockSize);
    std::fprintf(f, "InputFrms:    Processed:%llu  Dropped:%llu  LastFID:%u\n",
                 static_cast<unsigned long long>(framesAccepted_.load()),
                 static_cast<unsigned long long>(framesMissing_.load()), lastFrameCounter_.load());
    std::fprintf(f, "ProcBlks:     Nblk:%lli  Ndiscon:%lli  (", static_cast<long long>(blocksTaken_.load()),
                 static_cast<long long>(discontinuities_.load()));
    for (const std::int64_t b : discontinuityList_)
        std::fprintf(f, "%lli,", static_cast<long long>(b));
    std::fprintf(f, ")\n");
    std::fprintf(f, "Processing        :     Stage1     Stage2I     Stage2Q     Mix2&EQ     FileOut       Total\n");
    const double available = availableTime_.load() * 1e6;
    std::fprintf(f, "ProcExecCnt       : ");
    for (const auto& e : exec_)
        std::fprintf(f, "%10i  ", e.count.load());
    std::fprintf(f, "\nProcAvailAvg (us) : ");
    // One available time applies to all workers; it is repeated to fill each column.
    for (int i = 0; i < kWorkers; ++i)
        std::fprintf(f, "%10.3f  ", available);
    std::fprintf(f, "\nProcExecAvg (us)  : ");
    for (const auto& e : exec_)
        std::fprintf(f, "%10.3f  ", e.count.load() > 0 ? e.sumUs.load() / e.count.load() : 0.0);
    std::fprintf(f, "\nProcExecMax (us)  : ");
    for (const auto& e : exec_)
        std::fprintf(f, "%10.3f  ", e.count.load() > 0 ? e.maxUs.load() : 0.0);
    std::fprintf(f, "\nProcExecAvg (%%)   : ");
    double total = 0.0;
    for (const auto& e : exec_) {
        const double v = e.count.load() > 0 ? percent(e.sumUs.load() / e.count.load(), available) : 0.0;
        // The total adds the workers' shares and may pass 100: two workers at 60 and 70 percent
        // give 130.
        total += v;
        std::fprintf(f, "%10.3f  ", v);
    }
    std::fprintf(f, "%10.3f\n", total);
    std::fprintf(f, "ProcExecMax (%%)   : ");
    total = 0.0;
    for (const auto& e : exec_) {
        const double v = e.count.load() > 0 ? percent(e.maxUs.load(), available) : 0.0;
        // Each worker's longest run may come from a different block, so this sum need not describe
        // any single moment.
        total += v;
        std::fprintf(f, "%10.3f  ", v);
    }
    std::fprintf(f, "%10.3f\n", total);
    std::fprintf(f, "InFIFOMaxLvl  :  %i / %i -> %.3f%%  (%i)\n", peakInputFill_.load(),
                 static_cast<int>(inputCapacity_), percent(peakInputFill_.load(), static_cast<double>(inputCapacity_)),
                 static_cast<int>(footerCapacity_));
    std::fprintf(f, "OutFIFOMaxLvl :  %i / %i -> %.3f%%  (%i)  WrTry:%lli WrFail:%lli\n", peakOutputFill_.load(),
                 static_cast<int>(outputCapacity_),
                 percent(peakOutputFill_.load(), static_cast<double>(outputCapacity_)), static_cast<int>(infoCapacity_),
                 static_cast<long long>(outputWriteTries_.load()), static_cast<long long>(outputWriteFailures_.load()));
    std::fprintf(f, "Input FIFO Fill Level:\n");
    // Bounded by the blocks taken so far, so a short stream does not list history entries it never
    // reached.
    const auto blocks = static_cast<std::size_t>(std::min<std::int64_t>(blocksTaken_.load(), kFillHistory));
    for (std::size_t i = 0; i < blocks && i < fillHistory_.size(); ++i) {
        const double pc = percent(fillHistory_[i], static_cast<double>(inputCapacity_));
        // Leaves out nearly empty entries: with a capacity of 1000, a fill of 10 is skipped and 11
        // is listed.
        if (pc > 1.0)
            std::fprintf(f, "%5i:  %10i  %8.2f%%\n", static_cast<int>(i), fillHistory_[i], pc);
    }
    std::fclose(f);
}

}  // namespace KVX_API
