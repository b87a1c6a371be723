/*
 * Turns GNSS sentences and the time stamps of 1PPS edges into two results: a UTC reference time
 * for the device's time stamp counter, and steps of the reference oscillator's DAC that hold its
 * frequency, and on request its phase, to the 1PPS. One pass under lock_ reads the inputs,
 * disciplines the oscillator and then aligns the reference time; it is paced by the handler's own
 * thread when it has one. Accepted sentences and edges share one ordered event queue, from which
 * alignment pairs an edge with the sentence before it, while a second history of edges serves the
 * frequency measurement. Edges count only while the last judged sentence was valid. Mode changes
 * are left as a request for the next pass, and locks nest in the order startStop_, lock_,
 * textMutex_.
 */
#include "consumers/gnss/GNSSHandler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "consumers/auxdata/AuxMonitor.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

GnssHandlerHost::~GnssHandlerHost() = default;

namespace {

constexpr double kLockTimeout = 5.0;  // seconds without a valid sentence
constexpr double kPpsConsistent = 2e-5;  // newest spacing beyond this restarts the history
// Limit against the oldest held edge. Edges beyond it are dropped one at a time from the old end,
// so the history gets shorter instead of restarting.
constexpr double kPpsOldestLimit = 1e-4;
constexpr std::int64_t kPpsHistorySeconds = 30;
constexpr std::int64_t kPpsHistoryEntries = 30;
constexpr auto kActiveInterval = std::chrono::milliseconds(50);
constexpr auto kIdleInterval = std::chrono::milliseconds(250);
constexpr auto kWakeSlice = std::chrono::milliseconds(5);
constexpr std::size_t kTextChunk = 1023;  // characters taken from the external ring a pass

// Field k of a sentence (0 the name), ending at ',' or '*' or the end; null when absent.
const char* field(const char* s, int k, std::size_t* length)
{
    const char* p = s;
    for (int i = 0; i < k; ++i) {
        while (*p != '\0' && *p != ',' && *p != '*')
            ++p;
        // Reaching '*' or the end before the k-th comma means the field is absent: field 3 of
        // "$GPRMC,1,A*5C" gives null. An empty field between two commas is present, with length 0.
        if (*p != ',')
            return nullptr;
        ++p;
    }
    const char* e = p;
    while (*e != '\0' && *e != ',' && *e != '*')
        ++e;
    *length = static_cast<std::size_t>(e - p);
    return p;
}

// A field copied out and terminated, so a conversion never reads into the next field.
bool fieldText(const char* s, int k, char (&out)[32])
{
    std::size_t n = 0;
    const char* f = field(s, k, &n);
    // One byte of out is kept for the terminator, so 31 characters is the longest field taken.
    // Empty fields fail here, which makes a sentence with a blank time or date invalid.
    if (f == nullptr || n == 0 || n >= sizeof out)
        return false;
    std::memcpy(out, f, n);
    out[n] = '\0';
    return true;
}

// hhmmss.ss as a double; only finite times of one day are taken, so the integer parts
// below stay in range.
bool readTime(const char* s, int k, double* time)
{
    char buf[32];
    if (!fieldText(s, k, buf) || std::sscanf(buf, "%lf", time) != 1)
        return false;
    // Only the overall range is checked: 126199 passes here, and its minute 61 is refused later in
    // AlignReferenceTime.
    return std::isfinite(*time) && *time >= 0.0 && *time < 240000.0;
}

// Digits and capital letters map to 0 to 15, as 'F' is 70 - 55 = 15.
int hexValue(char c) { return (c >= '0' && c <= '9') ? c - '0' : static_cast<unsigned char>(c) - 55; }

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. The bounds of 1e15 keep the cast
// within 64 bits when a large error is divided by a tiny step.
std::int64_t roundHalfAway(double v)
{
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    if (r > 1e15)
        return static_cast<std::int64_t>(1e15);
    if (r < -1e15)
        return static_cast<std::int64_t>(-1e15);
    return static_cast<std::int64_t>(r);
}

bool insideFolder(const std::filesystem::path& p, const std::filesystem::path& folder)
{
    // Normalising first folds "..", so "/eng/../etc/x" is compared as "/etc/x" and does not pass
    // as a path under "/eng".
    const std::filesystem::path a = p.lexically_normal();
    const std::filesystem::path b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty())
            continue;  // a trailing separator
        // Whole components are compared, not characters, so "/eng2/x" is not taken to be under
        // "/eng".
        if (ai == a.end() || *ai != *bi)
            return false;
    }
    return ai != a.end();
}

}  // namespace

// Steady-clock seconds cut to whole milliseconds. They serve for intervals and debug stamps;
// calendar time comes from systemNow instead.
double GNSSHandler::Now()
{
    const auto t = kvx::platform::currentClock().steadyNow().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) / 1000.0;
}

// One switch for the whole process, shared by all handlers. It starts on, and ReadDebugControlFile
// turns it off at the first missing or unreadable control file, so later starts do not look again.
std::atomic<bool>& GNSSHandler::ControlFileSwitch()
{
    static std::atomic<bool> on {true};
    return on;
}

GNSSHandler::GNSSHandler(GnssHandlerHost& host, bool ownThread) : host_(host), ownThread_(ownThread) { Initialize(); }

// Stop locks mutexes and joins a thread, which can throw; an exception leaving a destructor would
// end the process.
GNSSHandler::~GNSSHandler()
{
    try {
        Stop();
    } catch (...) {
    }
}

void GNSSHandler::Initialize()
{
    std::lock_guard lock(lock_);
    family_ = host_.Family();
    is300_ = family_ == 0;
    is500_ = family_ == 1;
    isKnown_ = is300_ || is500_;
    hwVersion_ = host_.HardwareVersion();
    // With a shift of 6 the handler counts in units of 64 DAC codes: dac_ is the code divided by
    // 64, and an adjustment of 1 moves the written code by 64.
    dacShift_ = (is500_ && hwVersion_ == 9) ? 6 : 0;
    const std::uint64_t rate = host_.TimestampRate();
    // A rate of 0 would make Measure divide by zero, and one of 2^62 or more would overflow its
    // doubled remainder, so both fall back to 112000000.
    countsPerSecond_ = rate > 0 && rate < (1ull << 62) ? static_cast<std::int64_t>(rate) : 112000000;
    countsPerSecondD_ = static_cast<double>(countsPerSecond_);
    requestPending_ = false;
    requestedMode_ = 0;
    requestedControl_ = appliedControl_ = 0;
    forceOff_ = false;
    state_ = kOff;
    grade_ = 1;
    // The relative frequency change expected from one unit of dac_. dacStep_ starts from it and is
    // later replaced by a measured value when that lies near the nominal one.
    nominalStep_ = is500_ ? 1e-8 : 1e-7;
    dacStep_ = nominalStep_;
    startDac_ = dac_ = 0;
    lastAdjustHostTime_ = 0.0;
    lastAdjustEvent_ = lastNewest_ = lastOldest_ = EventInfo {};
    dacBeforeAdjust_ = 0;
    errorAtAdjust_ = 0.0;
    stepAdaptPending_ = false;
    phaseTrackingEnabled_ = phaseTrackingStarted_ = false;
    phaseReference_ = EventInfo {};
    lastStatePrintSeconds_ = 0;
    timeAlignEnable_ = is500_;
    debugFlags_ = 0;
    debugPath_.clear();
    ResetTracking();
}

// ---- lifecycle -----------------------------------------------------------------------------

void GNSSHandler::Start()
{
    std::lock_guard ss(startStop_);
    if (running_.load() || !isKnown_)
        return;
    {
        std::lock_guard lock(lock_);
        ResetTracking();
        ReadDebugControlFile();
        OpenDebugOutput();
    }
    // Set after ResetTracking, because AppendExternalText accepts text from here on and that text
    // must not be wiped. Set before the thread starts, because Run leaves its loop as soon as it
    // reads false.
    running_.store(true);
    if (ownThread_)
        thread_ = std::thread([this] { Run(); });
}

void GNSSHandler::Stop()
{
    std::lock_guard ss(startStop_);
    if (!running_.load())
        return;
    {
        // Changed under wakeMutex_ so that the change cannot fall between Run's test of the flag
        // and its going to sleep, where the notification would be lost.
        std::lock_guard w(wakeMutex_);
        running_.store(false);
    }
    wake_.notify_all();
    // Joined before lock_ is taken: a pass still under way needs lock_ to finish, so holding it
    // here would deadlock.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(lock_);
    // The requested mode survives this reset and the DAC keeps its last code. A later Start
    // therefore resumes the requested correction from the beginning.
    ResetTracking();
    CloseDebugOutput();
}

void GNSSHandler::Run()
{
    // The intervals are measured on the platform's clock, which a test may hold still: the
    // thread only looks at it, waking often enough to see a stop at once.
    auto last = kvx::platform::currentClock().steadyNow();
    bool active = RunPass();
    while (running_.load()) {
        {
            std::unique_lock w(wakeMutex_);
            wake_.wait_for(w, kWakeSlice, [this] { return !running_.load(); });
        }
        if (!running_.load())
            break;
        const auto now = kvx::platform::currentClock().steadyNow();
        if (now < last)
            last = now;  // another clock was put in force
        // The pace follows the result of the previous pass, so a request made while idle may wait
        // about 250 ms before a pass takes it.
        if (now - last < (active ? kActiveInterval : kIdleInterval))
            continue;
        last = now;
        active = RunPass();
    }
}

bool GNSSHandler::RunPass()
{
    std::lock_guard lock(lock_);
    const bool active = IsActive();
    if (active) {
        const double now = Now();
        // Tested before the inputs are read, so a valid sentence arriving in this same pass locks
        // again at once. The age counts from the '$' of the last valid sentence.
        if (locked_.load() && now - lastValidTime_ >= kLockTimeout) {
            locked_.store(false);
            unlockTime_ = now;
            if (debugFlags_ != 0)
                Debug("[%.3f] GNSS UNLOCK (TIMEOUT)\n", now);
        }
        ReadInputs();
        // Discipline goes first because it may set realign_, which AlignReferenceTime then honours
        // in the same pass. The phase reference it gets that way is picked up by a later pass.
        Discipline();
        AlignReferenceTime();
    } else {
        // Clearing on each idle pass means the next active one starts without old text, edges or
        // lock.
        ResetTracking();
    }
    // Releases a caller waiting in SetFreqRefCorrectionMode. It is done in idle passes too, or a
    // request for "off" would block the next request for ever.
    requestPending_.store(false);
    return active;
}

bool GNSSHandler::IsActive()
{
    // With GNSS disabled, a correction that is requested or running still gets its pass, with
    // forceOff_ set, so that Discipline can shut it down. The request itself is kept, so enabling
    // GNSS again lets it take effect.
    if (is500_ && !host_.GnssEnabled()) {
        if (requestedControl_ == 0 && state_ == kOff)
            return false;
        forceOff_ = true;
        return true;
    }
    if (requestedControl_ != 0 || state_ != kOff)
        return true;
    return timeAlignEnable_;
}

void GNSSHandler::ResetTracking()
{
    inSentence_ = false;
    tail_ = -1;
    sentenceLength_ = 0;
    sentence_[0] = '\0';
    locked_.store(false);
    lockTime_ = -1e9;
    lastValidTime_ = -1e9;
    unlockTime_ = -2e9;
    lastAligned_ = EventInfo {};
    realign_ = false;
    events_.Clear();
    ppsHistory_.Clear();
    {
        std::lock_guard t(textMutex_);
        externalText_.Clear();
    }
    // Removes the message already held by the monitor, so that the next active pass does not parse
    // a sentence from before the reset.
    if (is500_)
        if (AuxMonitor* m = host_.Monitor())
            m->ClearAuxData(kAuxGnssMessageStream2);
    ResetCorrection();
}

// Clears only what has been applied. As requestedControl_ stays, Discipline sees a difference on
// its next run and goes through acquisition again; the DAC is not written.
void GNSSHandler::ResetCorrection()
{
    appliedControl_ = 0;
    state_ = kOff;
    forceOff_ = false;
    phaseTrackingStarted_ = false;
    frequencyError_.store(kNoError);
    phaseError_.store(kNoError);
}

// ---- inputs ---------------------------------------------------------------------------------

void GNSSHandler::ReadInputs()
{
    bool valid = false;
    std::uint64_t stamp = 0;
    char text[kTextChunk + 1];
    std::size_t length = 0;
    if (is500_) {
        AuxMonitor* m = host_.Monitor();
        if (m == nullptr)
            return;
        AUX_DATA_GNSSTimeStamp record {};
        if (ReadAuxData(*m, kAuxGnssTimeStampStream2, &record) == 0) {
            valid = record.valid != 0;
            stamp = record.timestamp;
        }
        AUX_DATA_GNSSMessage message {};
        if (ReadAuxData(*m, kAuxGnssMessageStream2, &message) == 0) {
            // A full message has no terminator: it is taken by its length.
            length = std::min(strnlen(message.text, sizeof message.text), kTextChunk);
            std::memcpy(text, message.text, length);
        }
    } else {
        valid = host_.TakePpsEvent(&stamp);
        std::lock_guard t(textMutex_);
        // At most kTextChunk characters are taken, which leaves room in text for the terminator.
        // The rest stays in the ring for the next pass.
        const std::int64_t n = std::min<std::int64_t>(externalText_.Used(), kTextChunk);
        if (n > 0 && externalText_.Read(text, n))
            length = static_cast<std::size_t>(n);
    }
    text[length] = '\0';
    // The edge is queued ahead of the text read in the same pass, so that text can only pair with
    // a later edge. An edge read together with the first valid sentence is dropped, as the lock is
    // not yet set.
    ProcessPPS(valid, stamp);
    if (length > 0)
        AssembleNMEA(text, length);
}

void GNSSHandler::AppendExternalText(const char* text)
{
    // This family reads its sentences from the monitor's message stream, so text offered here is
    // ignored, as it is while the handler is stopped.
    if (text == nullptr || text[0] == '\0' || !running_.load() || is500_)
        return;
    std::lock_guard t(textMutex_);
    for (const char* p = text; *p != '\0'; ++p)
        externalText_.Push(*p);
}

std::int64_t GNSSHandler::ExternalTextHeld()
{
    std::lock_guard t(textMutex_);
    return externalText_.Used();
}

std::string GNSSHandler::TakeExternalText()
{
    std::lock_guard t(textMutex_);
    // Takes all held text out of the ring, so ReadInputs will not see it afterwards.
    std::string s(static_cast<std::size_t>(externalText_.Used()), '\0');
    if (!s.empty())
        externalText_.Read(s.data(), static_cast<std::int64_t>(s.size()));
    return s;
}

// ---- sentences ------------------------------------------------------------------------------

void GNSSHandler::AssembleNMEA(const char* text, std::size_t length)
{
    // One time for the whole chunk. A sentence begun in an earlier chunk keeps that chunk's time
    // as its start.
    const double now = Now();
    if (debugFlags_ & kDebugRawText)
        Debug("%.*s", static_cast<int>(length), text);
    else if (debugFlags_ & kDebugRawTimed)
        Debug("[%.3f] Raw(%i):\"%.*s\"\n", now, static_cast<int>(length), static_cast<int>(length), text);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!inSentence_) {
            if (c == '$') {
                inSentence_ = true;
                sentence_[0] = c;
                sentenceLength_ = 1;
                sentenceStart_ = now;
                tail_ = -1;
            }
            continue;
        }
        sentence_[sentenceLength_++] = c;
        // Giving up once the length reaches kSentenceMax leaves at most kSentenceMax - 1 as the
        // index of the terminator written below.
        if (c == '$' || sentenceLength_ >= kSentenceMax) {
            inSentence_ = false;  // the interrupting "$" starts nothing
            continue;
        }
        // tail_ is -1 before the '*', 0 once it is seen, then counts the checksum digits. At 2 the
        // sentence is complete without waiting for a line end.
        if (tail_ == -1) {
            if (c == '*')
                tail_ = 0;
        } else if (tail_ == 0 || tail_ == 1) {
            ++tail_;
        }
        if (tail_ != 2)
            continue;
        sentence_[sentenceLength_] = '\0';
        sentenceEnd_ = now;
        int computed = 0;
        // The last three characters are '*' and two hex digits, and the checksum is the XOR of
        // what lies between '$' and '*'. For "$A*41" that is 'A' = 0x41, and the digits give 4 *
        // 16 + 1 = 0x41.
        const char* star = sentence_ + sentenceLength_ - 3;
        for (const char* p = sentence_ + 1; p < star; ++p)
            computed ^= static_cast<unsigned char>(*p);
        const int received = hexValue(star[1]) * 16 + hexValue(star[2]);
        // A sentence with a wrong checksum is dropped without touching the lock, the events or the
        // time of the last valid sentence.
        const bool pass = received == computed;
        if (pass)
            ParseSentence(sentence_);
        inSentence_ = false;
        if (debugFlags_ & kDebugChecksums)
            Debug("[%.3f] Msg: (%.3f) \"%s\" -> CS Rx:0x%02X Calc:0x%02X  %s\n", now, sentenceStart_, sentence_,
                  static_cast<unsigned>(received) & 0xFFFu, static_cast<unsigned>(computed),
                  pass ? "PASS" : "***FAIL***");
    }
}

void GNSSHandler::ParseSentence(const char* s)
{
    if (std::strlen(s) < 6)
        return;
    // Skips '$' and two more characters, so "$GPRMC" and "$GNRMC" are handled alike.
    const char* name = s + 3;
    EventInfo e;
    e.hostTime = sentenceStart_;
    double time = 0.0;
    bool valid = false;
    char buf[32];
    if (std::strncmp(name, "RMC", 3) == 0) {
        e.type = kRMC;
        int date = 0;
        // Status, time and date must all be good. The date stays one number in day, month, year
        // order: 150324 is 15 March 2024.
        valid = fieldText(s, 2, buf) && buf[0] == 'A' && readTime(s, 1, &time) && fieldText(s, 9, buf) &&
            std::sscanf(buf, "%6d", &date) == 1;
        e.date = date;
    } else if (std::strncmp(name, "GGA", 3) == 0) {
        e.type = kGGA;
        valid = fieldText(s, 6, buf) && (buf[0] == '1' || buf[0] == '2' || buf[0] == '3') && readTime(s, 1, &time);
        e.date = 0;
    } else if (std::strncmp(name, "ZDA", 3) == 0) {
        e.type = kZDA;
        int day = 0, month = 0, year = 0;
        // ZDA carries no validity flag of its own, so it counts only while another sentence holds
        // the lock and can never gain the lock itself.
        valid = locked_.load() && std::sscanf(s, "%*6s,%lf,%d,%d,%d", &time, &day, &month, &year) == 4 &&
            std::isfinite(time) && time >= 0.0 && time < 240000.0 && day >= 1 && day <= 31 && month >= 1 &&
            month <= 12 && year >= 0;
        if (valid)
            e.date = day * 10000 + month * 100 + year % 100;
    } else {
        // Other sentences neither confirm nor break the lock.
        return;
    }
    if (valid) {
        // The 0.01 lets a time just short of a second count as that second: 123518.995 becomes
        // 123519. The fraction is then -0.005, which AlignReferenceTime raises to 0.
        e.timeOfDay = static_cast<std::int32_t>(time + 0.01);
        e.fraction = time - e.timeOfDay;
        events_.Push(e);
        lastValidTime_ = sentenceStart_;
        if (!locked_.load()) {
            lockTime_ = sentenceStart_;
            if (debugFlags_ != 0)
                Debug("[%.3f] GNSS => LOCK (%s)\n", sentenceStart_, s);
        }
    } else {
        // Drops queued sentences and edges, so alignment cannot pair an edge with a sentence from
        // before the loss of the fix.
        events_.Clear();
        if (locked_.load()) {
            unlockTime_ = sentenceStart_;
            if (debugFlags_ != 0)
                Debug("[%.3f] GNSS => UNLOCK (%s)\n", sentenceStart_, s);
        }
    }
    // One judged sentence decides the lock either way. It is stored last because the branches
    // above compare with the previous state to notice a change.
    locked_.store(valid);
}

// ---- 1PPS -------------------------------------------------------------------------------------

GNSSHandler::Spacing GNSSHandler::Measure(const EventInfo& a, const EventInfo& b) const
{
    Spacing m;
    // A pair that cannot be measured comes back as a default Spacing, as does one whose stamps do
    // not increase.
    if (a.type != kPps || b.type != kPps || a.timestamp == 0 || b.timestamp == 0 || b.timestamp <= a.timestamp)
        return m;
    const std::uint64_t delta = b.timestamp - a.timestamp;
    if (delta > (1ull << 62))
        return m;
    const std::int64_t d = static_cast<std::int64_t>(delta);
    std::int64_t n = d / countsPerSecond_;
    std::int64_t r = d % countsPerSecond_;
    // Rounds to the nearest whole second and makes the remainder signed. At 112000000 counts per
    // second, 1119999944 counts first give 9 s and 111999944, then 10 s and -56: an error of -56 /
    // 1.12e9 = -5e-8. A positive error means the counter runs fast.
    if (2 * r >= countsPerSecond_) {
        ++n;
        r -= countsPerSecond_;
    }
    // Two edges less than half a second apart have no spacing to speak of.
    if (n <= 0)
        return m;
    m.seconds = n;
    m.remainder = r;
    m.error = static_cast<double>(r) / (static_cast<double>(n) * countsPerSecondD_);
    return m;
}

void GNSSHandler::ProcessPPS(bool valid, std::uint64_t timestamp)
{
    if (!valid || !locked_.load())
        return;
    const double now = Now();
    EventInfo e;
    e.type = kPps;
    e.hostTime = now;
    e.timestamp = timestamp;
    // Compared with the newest edge only. Over one second at 112000000 counts, 2e-5 is 2240
    // counts; beyond that the older edges no longer describe the present rate and the history
    // restarts with this edge.
    if (!ppsHistory_.Empty() && std::fabs(Measure(ppsHistory_.Newest(), e).error) > kPpsConsistent)
        ppsHistory_.Clear();
    // At most 30 edges remain before the new one is added, so the history holds up to 31 edges,
    // enough for a span of 30 seconds.
    while (ppsHistory_.Used() > kPpsHistoryEntries)
        ppsHistory_.Skip(1);
    while (!ppsHistory_.Empty()) {
        const Spacing m = Measure(ppsHistory_.Oldest(), e);
        if (m.seconds <= kPpsHistorySeconds && std::fabs(m.error) <= kPpsOldestLimit)
            break;
        ppsHistory_.Skip(1);
    }
    ppsHistory_.Push(e);
    // The same edge goes into both queues: ppsHistory_ gives the frequency, while events_ keeps
    // its order relative to the sentences.
    events_.Push(e);
    if (debugFlags_ & kDebugPps) {
        if (ppsHistory_.Used() < 2) {
            Debug("[%.3f] PPS: First\n", now);
        } else {
            const EventInfo prev = ppsHistory_.At(ppsHistory_.Used() - 2);
            const EventInfo old = ppsHistory_.Oldest();
            const Spacing p = Measure(prev, e);
            const Spacing o = Measure(old, e);
            Debug("[%.3f] PPS:  Prev: (%6.3f)  Err:%7.3fe-9  Sec/Rem: %2i/%3i %6.3f", now, now - prev.hostTime,
                  p.error * 1e9, static_cast<int>(p.seconds), static_cast<int>(p.remainder),
                  static_cast<double>(p.remainder) / static_cast<double>(p.seconds));
            Debug("  |  Olds: (%6.3f)  Err:%7.3fe-9  Sec/Rem: %2i/%3i %6.3f\n", now - old.hostTime, o.error * 1e9,
                  static_cast<int>(o.seconds), static_cast<int>(o.remainder),
                  static_cast<double>(o.remainder) / static_cast<double>(o.seconds));
        }
    }
}

// ---- reference time ---------------------------------------------------------------------------

void GNSSHandler::AlignReferenceTime()
{
    // While phase tracking runs, the reference time and phaseReference_ belong to the same edge; a
    // further alignment would move the first without the second.
    if (!timeAlignEnable_ || phaseTrackingStarted_)
        return;
    // A reference time from source 2 is left for 5 s before it is renewed, unless Discipline has
    // asked for a fresh one through realign_.
    if (!realign_ && host_.ReferenceTimeSource() == 2 && host_.SecondsSinceReferenceTimeSet() < 5.0)
        return;
    const std::int64_t n = events_.Used();
    if (n < 2)
        return;
    std::int64_t pi = n - 1;
    while (pi >= 0 && events_.At(pi).type != kPps)
        --pi;
    if (pi < 0)
        return;
    const EventInfo p = events_.At(pi);
    // Each edge is used for one alignment at most, since passes come far more often than edges.
    if (p.timestamp == lastAligned_.timestamp || p.timestamp == 0)
        return;
    // The sentence that gave the second before the edge.
    EventInfo s {};
    std::int32_t date = -1;
    for (std::int64_t i = pi - 1; i >= 0; --i) {
        const EventInfo e = events_.At(i);
        // Another edge before any time sentence means no sentence tells which second the newest
        // edge marks, so nothing is set.
        if (e.type == kPps)
            return;
        // ZDA is passed over as a source of time, but the search below accepts its date.
        if (e.type == kZDA)
            continue;
        s = e;
        if (e.type == kRMC) {
            date = e.date;
        } else {
            for (std::int64_t j = i - 1; j >= 0; --j) {
                const EventInfo d = events_.At(j);
                if (d.type != kRMC && d.type != kZDA)
                    continue;
                // GGA has no date, so the nearest older RMC or ZDA lends its own if it is of the
                // same second or the one before. At midnight 0 does not match 235959, so
                // yesterday's date is not carried over.
                if ((d.timeOfDay == e.timeOfDay || d.timeOfDay == e.timeOfDay - 1) && d.date != -1)
                    date = d.date;
                break;
            }
        }
        break;
    }
    if (s.type == kNone)
        return;
    // Splits hhmmss by division: 123519 gives 12, 35 and 19.
    const int hh = s.timeOfDay / 10000, mi = s.timeOfDay / 100 % 100, ss = s.timeOfDay % 100;
    if (date == -1) {
        const std::time_t host = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
        std::tm u {};
        gmtime_r(&host, &u);
        // Across midnight the host's date may be the other day's: no guess.
        const int hostSecond = u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec;
        const int sentenceSecond = hh * 3600 + mi * 60 + ss;
        // A host at 23:59:58 and a sentence at 00:00:01 lie on opposite sides of noon, so this
        // edge is skipped.
        if ((hostSecond < 43200 && sentenceSecond > 43200) || (hostSecond > 43200 && sentenceSecond < 43200))
            return;
        date = u.tm_mday * 10000 + (u.tm_mon + 1) * 100 + u.tm_year % 100;
    }
    const int dd = date / 10000, mm = date / 100 % 100, yy = date % 100;
    if (date < 0 || dd < 1 || dd > 31 || mm < 1 || mm > 12 || hh > 23 || mi > 59 || ss > 60)
        return;
    std::tm t {};
    // Years count from 1900, so the two-digit year is read as 2000 to 2099: 24 becomes 124.
    t.tm_year = yy + 100;
    t.tm_mon = mm - 1;
    t.tm_mday = dd;
    t.tm_hour = hh;
    t.tm_min = mi;
    t.tm_sec = ss;
    // The edge marks the second after the sentence's time; UTC throughout, whatever the
    // host's zone and its daylight saving.
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&t)) + 1;
    const double fraction = std::max(0.0, s.fraction);
    // A fraction such as 0.9999999999 would round to a full 1000000000 ns; the cap keeps the value
    // below one second.
    const std::uint64_t ns =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(fraction * 1e9 + 0.5)), 999999999ull);
    host_.SetReferenceTime(seconds, ns, p.timestamp);
    if (debugFlags_ & kDebugTimeAlign) {
        const Spacing sp = Measure(lastAligned_, p);
        const std::time_t r = static_cast<std::time_t>(seconds);
        std::tm ru {};
        gmtime_r(&r, &ru);
        Debug("[%.3f] SetRefTime: %s (%.3f)(%i/%i/%.3fe-9) (%06d:%06d)  %02d:%02d:%02d+%.3f -> %lli.%09llu -> "
              "%02d:%02d:%02d+%.3f\n",
              Now(), s.type == kRMC ? "RMC" : "GGA", p.hostTime - s.hostTime, static_cast<int>(sp.seconds),
              static_cast<int>(sp.remainder), sp.error * 1e9, date, s.timeOfDay, hh, mi, ss, fraction,
              static_cast<long long>(seconds), static_cast<unsigned long long>(ns), ru.tm_hour, ru.tm_min, ru.tm_sec,
              static_cast<double>(ns) / 1e9);
    }
    // Stored after the debug line, which measures from the previous aligned edge. Discipline may
    // take this edge as its phase reference.
    lastAligned_ = p;
    realign_ = false;
}

void GNSSHandler::SetEnableTimeRefAlign(bool enable)
{
    if (!running_.load())
        return;
    std::lock_guard lock(lock_);
    // This family has its 1PPS input switched through the host, and only when the setting really
    // changes.
    if (enable != timeAlignEnable_ && is300_)
        host_.Set1PPsEnable(enable);
    timeAlignEnable_ = enable;
}

bool GNSSHandler::TimeRefAlignEnabled()
{
    std::lock_guard lock(lock_);
    return timeAlignEnable_;
}

bool GNSSHandler::TimeRefAligned()
{
    std::lock_guard lock(lock_);
    return lastAligned_.type == kPps;
}

// ---- disciplining -----------------------------------------------------------------------------

void GNSSHandler::SetFreqRefCorrectionMode(std::int32_t mode)
{
    if (!running_.load())
        return;
    // A stop meanwhile ends the wait: no thread would ever take the request.
    while (requestPending_.load() && running_.load())
        kvx::platform::currentClock().sleepFor(std::chrono::milliseconds(1));
    // Taken only after the wait above, because the pass that clears requestPending_ needs lock_
    // itself.
    std::lock_guard lock(lock_);
    switch (mode) {
    case 1:
        requestedControl_ = 1;
        phaseTrackingEnabled_ = false;
        break;
    case 2:
        requestedControl_ = 1;
        phaseTrackingEnabled_ = true;
        break;
    case 3:
        // Control 2 freezes the DAC where it stands. A later change to control 1 resumes from
        // there instead of starting from the off state.
        requestedControl_ = 2;
        break;
    default:
        requestedControl_ = 0;
        phaseTrackingEnabled_ = false;
        break;
    }
    requestedMode_ = mode;
    requestPending_.store(true);
}

std::int32_t GNSSHandler::RequestedMode()
{
    std::lock_guard lock(lock_);
    return requestedMode_;
}

void GNSSHandler::GetFreqRefCorrectionOffset(double* frequency, double* phase) const
{
    // Reads without lock_, so a caller does not wait for a pass, and repeats until two loads in a
    // row agree.
    if (frequency != nullptr) {
        double a = frequencyError_.load(), b = frequencyError_.load();
        // NaN never equals itself, so without the isnan test two NaN readings would keep the loop
        // going for ever.
        while (a != b && !(std::isnan(a) && std::isnan(b))) {
            a = b;
            b = frequencyError_.load();
        }
        *frequency = b;
    }
    if (phase != nullptr) {
        double a = phaseError_.load(), b = phaseError_.load();
        while (a != b && !(std::isnan(a) && std::isnan(b))) {
            a = b;
            b = phaseError_.load();
        }
        *phase = b;
    }
}

void GNSSHandler::GetCorrectionStatus(std::uint32_t* state, std::uint32_t* value)
{
    std::lock_guard lock(lock_);
    std::uint32_t s = 0, v = 0;
    // Reports 0 for off, 1 acquiring, 2 tracking frequency, 3 tracking phase as well and 4
    // holding. The second value is the grade, 1 to 3, and is 0 unless tracking.
    switch (state_) {
    case kAcquiring:
        s = 1;
        break;
    case kTracking:
        s = phaseTrackingStarted_ ? 3 : 2;
        v = grade_;
        break;
    case kHoldingInt:
        s = 4;
        break;
    default:
        break;
    }
    if (state != nullptr)
        *state = s;
    if (value != nullptr)
        *value = v;
}

// Runs the correction in numbered steps and makes at most one DAC adjustment per call, at the end.
// The usual path is off, acquiring, tracking; losing the lock while tracking leads to holding,
// from which tracking or acquiring resumes. After each adjustment the edge history starts over, so
// that the next measurement sees only the new frequency.
void GNSSHandler::Discipline()
{
    const bool dbg = (debugFlags_ & kDebugDiscipline) != 0;
    // 1. Requests.
    std::uint32_t c = requestedControl_;
    // Works for one call only: requestedControl_ is not changed, just overridden here.
    if (forceOff_) {
        c = 0;
        phaseTrackingEnabled_ = false;
        forceOff_ = false;
    }
    if (c != appliedControl_) {
        if (c == 0) {
            state_ = kOff;
            frequencyError_.store(kNoError);
            phaseError_.store(kNoError);
            if (dbg)
                Debug("GFREQREF: => OFF\n");
        } else if (c == 1 && appliedControl_ == 0) {
            startDac_ = dac_ = static_cast<std::int64_t>(host_.RefOscDac() >> dacShift_);
            // Blank stamps differ from any held edge, so an edge history that already exists is
            // measured in this same call.
            lastAdjustEvent_ = lastNewest_ = lastOldest_ = EventInfo {};
            state_ = kAcquiring;
            if (dbg)
                Debug("GFREQREF: OFF => ACQUIRING, (DAC:%lu)\n", static_cast<unsigned long>(dac_));
        } else if (c == 2) {
            state_ = kHoldingInt;
        }
        // Going from control 2 to 1 changes nothing else here; the state stays holding until step
        // 7 finds a measurement to leave it with.
        appliedControl_ = c;
    }
    // 2.
    if (!phaseTrackingEnabled_) {
        phaseTrackingStarted_ = false;
        phaseError_.store(kNoError);
        lastStatePrintSeconds_ = 0;
    }
    // 3.
    if (state_ == kOff)
        return;
    // 4. Someone else set the DAC: adopt it and measure afresh.
    const std::int64_t external = static_cast<std::int64_t>(host_.RefOscDac() >> dacShift_);
    if (external != dac_) {
        if (dbg)
            Debug("GFREQREF: RefOsc DAC value changed outside GNSS handler: Int:%lu  Ext:%lu\n",
                  static_cast<unsigned long>(dac_), static_cast<unsigned long>(external));
        dac_ = external;
        // Edges taken at the old DAC setting would mix two frequencies in one measurement.
        ppsHistory_.Clear();
    }
    // 5.
    const bool locked = locked_.load();
    // Without a lock the measurement starts over. Tracking turns to holding with the DAC
    // unchanged, while acquiring stays as it is and waits for new edges.
    if (!locked) {
        ppsHistory_.Clear();
        if (state_ == kTracking) {
            state_ = kHoldingInt;
            if (dbg)
                Debug("GFREQREF: TRACKING => HOLDING-INT (GNSS Unlock!)\n");
        }
    }
    // 6. Measure.
    Spacing m;
    double e = 0.0;
    std::int64_t steps = 0;
    EventInfo newest {};
    if (ppsHistory_.Used() >= 2) {
        newest = ppsHistory_.Newest();
        const EventInfo oldest = ppsHistory_.Oldest();
        // Passes run many times per second, so a pair of edges is measured once only. Otherwise m
        // keeps its default and steps stays 0, which prevents a second reaction to the same error.
        if (newest.timestamp != lastNewest_.timestamp || oldest.timestamp != lastOldest_.timestamp) {
            m = Measure(oldest, newest);
            e = m.error;
            // The error in units of dac_: 3e-8 with a step of 1e-8 gives 3. As a positive error
            // means running fast, adjustments take the opposite sign.
            steps = roundHalfAway(e / dacStep_);
            lastNewest_ = newest;
            lastOldest_ = oldest;
            frequencyError_.store(e);
        }
    }
    if (m.seconds < 0)
        e = 0.0;
    std::int64_t n = m.seconds;
    // 7.
    if (state_ == kHoldingInt && appliedControl_ != 2 && locked) {
        // With phase tracking already started, one measured spacing is enough to resume, because
        // the phase reference outlives the loss of lock.
        if ((n >= 1 && phaseTrackingStarted_) || (n >= 10 && std::fabs(e) < 5e-7)) {
            state_ = kTracking;
            grade_ = std::fabs(e) < 2.5e-8 ? 3 : 2;
            if (dbg)
                Debug("GFREQREF: HOLDING_INT => TRACKING (%.3fe-9)\n", e * 1e9);
        } else if (n >= 5) {
            state_ = kAcquiring;
            if (dbg)
                Debug("GFREQREF: HOLDING_INT => ACQUIRING (%.3fe-9)\n", e * 1e9);
        }
    }
    std::int64_t adj = 0;
    // 8.
    if (state_ == kTracking) {
        if (phaseTrackingEnabled_ && !phaseTrackingStarted_ && n >= 1) {
            // Phase tracking starts only from an alignment less than 2 s old. Failing that,
            // realign_ lets AlignReferenceTime set one later in this pass, and a following
            // measurement tries again.
            const double since = host_.SecondsSinceReferenceTimeSet();
            if (host_.ReferenceTimeSource() == 2 && since < 2.0 && lastAligned_.timestamp != 0) {
                phaseReference_ = lastAligned_;
                phaseTrackingStarted_ = true;
                if (dbg)
                    Debug("GFREQREF: Phase TRACKING -- SetStart (%.3f)\n", since);
            } else {
                realign_ = true;
            }
        }
        if (phaseTrackingStarted_ && n >= 1) {
            // Measured from the fixed reference edge, the remainder is the phase built up since
            // then: 56 counts at 112000000 per second are 0.5 us.
            const Spacing ph = Measure(phaseReference_, newest);
            const std::int64_t ps = ph.seconds;
            const std::int64_t pr = ph.seconds < 0 ? -1 : ph.remainder;
            const double p = static_cast<double>(pr) / countsPerSecondD_;
            if (std::fabs(p) <= 1e-4) {
                if (n >= 10) {
                    phaseError_.store(p);
                    // Steps by one only when the phase is more than ten nominal steps off and the
                    // frequency error has the same sign, so the phase is still moving away. If the
                    // frequency is already bringing it back, the DAC is left alone.
                    if (std::fabs(p) > 10 * nominalStep_ && ((p > 0) == (e > 0)) && e != 0.0) {
                        adj = p > 0 ? -1 : 1;
                        ppsHistory_.Clear();
                        if (dbg)
                            Debug("GFREQREF: Phase-Tracking ADJUST:  %i/%i  %.3fe-6\n", static_cast<int>(ps),
                                  static_cast<int>(pr), p * 1e6);
                    } else if (ps % 5 == 0 && ps != lastStatePrintSeconds_) {
                        if (dbg)
                            Debug("GFREQREF: Phase-Tracking STATE:   %i/%i  %.3fe-6\n", static_cast<int>(ps),
                                  static_cast<int>(pr), p * 1e6);
                        lastStatePrintSeconds_ = static_cast<std::int32_t>(ps);
                    }
                }
            } else {
                // More than 100 us off, phase tracking is given up and the frequency branch below
                // takes over in this same call. If still enabled, it may start again from a new
                // alignment.
                phaseTrackingStarted_ = false;
                phaseError_.store(kNoError);
            }
        }
        if (!phaseTrackingStarted_ && steps != 0) {
            if (n >= 5 && std::fabs(e) > 5e-7) {
                // Step 9 below then acts on this same measurement and removes the error in one
                // move.
                state_ = kAcquiring;
                if (dbg)
                    Debug("GFREQREF: TRACKING => ACQUIRING (%.3fe-9)\n", e * 1e9);
            } else if (n >= 10 && std::fabs(e) > 0.625 * dacStep_) {
                // Small errors get small moves. With a step of 1e-8, an error of 2e-8 moves the
                // DAC by 1, 4e-8 by 2, and 2e-7, being 20 steps, by half of that, 10.
                if (std::fabs(e) <= 10 * dacStep_) {
                    adj = steps > 0 ? -1 : 1;
                    if (std::fabs(e) > 3 * dacStep_)
                        adj *= 2;
                } else {
                    adj = -(steps / 2);
                }
                // Marks the measurement as used up, so the step-size and grade blocks below are
                // skipped in this call.
                n = -1;
                ppsHistory_.Clear();
                stepAdaptPending_ = true;
            }
        }
        if (stepAdaptPending_ && n >= 20) {
            // A step that moved nothing says nothing about the step size.
            const std::int64_t moved = dac_ - dacBeforeAdjust_;
            if (moved != 0) {
                // Learns the real size of a step from the last move. If the error went from 4e-8
                // to 1.8e-8 after a move of -2, the result is -2.2e-8 / -2 = 1.1e-8.
                const double ms = (e - errorAtAdjust_) / static_cast<double>(moved);
                // A result outside 0.6 to 1.4 of the nominal step is not used, and dacStep_ goes
                // back to nominal.
                dacStep_ = (ms > 0.6 * nominalStep_ && ms < 1.4 * nominalStep_) ? ms : nominalStep_;
                if (dbg)
                    Debug("GFREQREF: DACStepAdapt: %.3fe-9 => %.3fe-9\n", ms * 1e9, dacStep_ * 1e9);
            }
            stepAdaptPending_ = false;
        }
        if (n >= 1) {
            const double a = std::fabs(e);
            // The grade is only reported, it does not steer the DAC. Rising takes a longer span
            // than falling: 20 s below 2.5e-8 lead from 2 to 3, while 9 s above it lead back.
            if (grade_ == 1) {
                if (n >= 9 && a < 2e-7)
                    grade_ = 2;
            } else if (grade_ == 2) {
                if (n >= 20 && a < 2.5e-8)
                    grade_ = 3;
                else if (n >= 2 && a > 2e-7)
                    grade_ = 1;
            } else {
                if (n >= 9 && a > 2.5e-8)
                    grade_ = 2;
                else if (n >= 2 && a > 2e-7)
                    grade_ = 1;
            }
        }
    }
    // 9.
    if (state_ == kAcquiring && n >= 5) {
        if (steps != 0) {
            // Acquiring removes the whole measured error at once: 3e-7 with a step of 1e-8 moves
            // the DAC by -30.
            adj = -steps;
            ppsHistory_.Clear();
            stepAdaptPending_ = true;
        }
        // Judged on the error measured before the move. Above 1e-6 the state stays acquiring, and
        // another 5 s of edges are measured after the step.
        if (std::fabs(e) <= 1e-6) {
            grade_ = 1;
            state_ = kTracking;
            if (dbg)
                Debug("GFREQREF: ACQUIRING => TRACKING (%.3fe-9)\n", e * 1e9);
        }
    }
    // 10.
    if (adj != 0) {
        // This copy matters only to the debug line, where a tracking adjustment shows -1 seconds
        // because n was used up.
        Spacing shown = m;
        shown.seconds = n;
        ApplyAdjustment(adj, e, shown, newest);
    }
}

void GNSSHandler::ApplyAdjustment(std::int64_t adj, double e, const Spacing& m, const EventInfo& newest)
{
    // Kept with the error so that Discipline can later work out how much one step really changed
    // the frequency.
    dacBeforeAdjust_ = dac_;
    errorAtAdjust_ = e;
    lastAdjustEvent_ = newest;
    // Codes stay within the DAC's range, in code units after the shift.
    const std::uint32_t max = host_.RefOscDacMax();
    // A maximum of 0 is taken as no limit given, which leaves the full 32-bit range.
    const std::int64_t top = max == 0 ? 0xFFFFFFFFll : static_cast<std::int64_t>(max);
    // Multiplied instead of shifted because the sum may be negative before the clamp. With a shift
    // of 6, 500 - 3 gives 497 * 64 = 31808.
    std::int64_t code = (dac_ + adj) * (std::int64_t {1} << dacShift_);
    code = std::clamp<std::int64_t>(code, 0, top);
    // Taken back from the clamped code so that dac_ matches what is written: a top of 65535 with a
    // shift of 6 gives 1023 and a code of 65472. A differing dac_ would look like an outside
    // change on the next pass.
    dac_ = code >> dacShift_;
    code = dac_ << dacShift_;
    host_.WriteRefOscDac(static_cast<std::uint32_t>(code));
    lastAdjustHostTime_ = Now();
    if (debugFlags_ & kDebugDiscipline)
        Debug("GFREQREF:  Adj:%+i  Acc:%+i  DAC:%lu  (%i/%i %.3fe-9)\n", static_cast<int>(adj),
              static_cast<int>(dac_ - startDac_), static_cast<unsigned long>(dac_), static_cast<int>(m.seconds),
              static_cast<int>(m.remainder), e * 1e9);
}

// ---- debug output -----------------------------------------------------------------------------

void GNSSHandler::SetEnableDebugOutput(std::uint32_t flags, const char* path)
{
    const bool wasRunning = running_.load();
    // Output is opened only by Start, so a running handler is stopped and started again. This also
    // resets tracking, and the correction has to acquire anew.
    if (wasRunning)
        Stop();
    {
        std::lock_guard lock(lock_);
        debugFlags_ = flags;
        debugPath_ = path != nullptr ? std::string(path, strnlen(path, kDebugPathMax)) : std::string();
    }
    if (wasRunning)
        Start();
}

void GNSSHandler::ReadDebugControlFile()
{
    if (!ControlFileSwitch().load())
        return;
    const std::filesystem::path folder = kvx::platform::engineeringDir();
    const int fd = kvx::platform::openRegularFile(folder / kControlFileName, O_RDONLY);
    if (fd < 0) {
        ControlFileSwitch().store(false);
        return;
    }
    // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
    // the descriptor be closed by itself.
    std::FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        ControlFileSwitch().store(false);
        return;
    }
    char line[300] = {};
    int flags = -1;
    // The first line holds the flags, in decimal or with a 0x or 0 prefix. A negative or
    // unreadable number counts as no control file.
    if (std::fgets(line, sizeof line, f) == nullptr || std::sscanf(line, "%i", &flags) != 1 || flags < 0) {
        std::fclose(f);
        ControlFileSwitch().store(false);
        return;
    }
    debugFlags_ = static_cast<std::uint32_t>(flags);
    char name[kDebugPathMax + 1] = {};
    // The optional second line names the output. Without it the path set earlier stays in force,
    // while the flags have already been replaced.
    if (std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "%255s", name) == 1) {
        if (name[0] == '*') {
            debugPath_.assign(1, '*');
        } else {
            // Only a file of the engineering folder: the control file never picks a file
            // elsewhere to truncate.
            std::filesystem::path p = std::strchr(name, ':') != nullptr || std::strchr(name, '\\') != nullptr
                ? kvx::platform::mapFixedPath(name)
                : std::filesystem::path(name);
            if (p.is_relative())
                p = folder / p;
            if (insideFolder(p, folder)) {
                debugPath_ = p.lexically_normal().string();
            } else {
                // With the flags at 0 OpenDebugOutput opens nothing, so a refused path does not
                // send the output to an earlier one.
                debugFlags_ = 0;
                KVX_LOG(LOG_ERROR, "GNSS debug output outside the engineering folder ignored: %s", name);
            }
        }
    }
    std::fclose(f);
}

void GNSSHandler::OpenDebugOutput()
{
    CloseDebugOutput();
    if (debugFlags_ == 0)
        return;
    if (debugPath_.empty() || debugPath_[0] == '*') {
        debugFile_ = stdout;
        debugIsStdout_ = true;
    } else {
        // Truncates, so each start of the handler begins an empty file.
        const int fd = kvx::platform::openRegularFile(debugPath_, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd >= 0) {
            debugFile_ = fdopen(fd, "w");
            if (debugFile_ == nullptr)
                ::close(fd);
        }
        // The handler runs on without output: the flags stay set, but Debug returns at once while
        // there is no file.
        if (debugFile_ == nullptr) {
            KVX_LOG(LOG_ERROR, "GNSS debug output cannot be opened: %s", debugPath_.c_str());
            return;
        }
        debugIsStdout_ = false;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    std::tm local {};
    localtime_r(&t, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y\n", &local);
    Debug("GNSS HANDLER START: %s", stamp);
}

void GNSSHandler::CloseDebugOutput()
{
    // Only a file opened here is closed. stdout belongs to the process, so it is flushed and let
    // go.
    if (debugFile_ != nullptr && !debugIsStdout_)
        std::fclose(debugFile_);
    else if (debugFile_ != nullptr)
        std::fflush(debugFile_);
    debugFile_ = nullptr;
    debugIsStdout_ = false;
}

// Callers hold lock_, which guards debugFile_. A file is flushed after each message, so what was
// written survives a sudden end of the process; stdout waits for CloseDebugOutput.
void GNSSHandler::Debug(const char* format, ...)
{
    if (debugFile_ == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(debugFile_, format, args);
    va_end(args);
    if (!debugIsStdout_)
        std::fflush(debugFile_);
}

}  // namespace KVX_API
