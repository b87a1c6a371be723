/*
 * Turns the callbacks of the receiver clients into lines of text that tests can wait for and
 * compare. The fixture hands a recording table and its Events object to the create call; each
 * callback casts the context back to Events and adds one line, under a lock so that callbacks may
 * come from other threads. SetUp starts a fake server for each family and redirects the clients to
 * them before a test can create one, and TearDown deletes the clients before the servers. The
 * trace log is shared by the whole program, so a marker line shows where a case begins.
 */
#include "client_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logic_base.hpp"
#include "trace_log.hpp"

namespace owl_test {

namespace {

// The trace log is the process's, opened once below the working directory of its first
// line: every case of the program works in one folder, made at the first case.
const std::filesystem::path& ProgramWorkingFolder()
{
    // The initialiser of a static local runs once, even with several threads; if it throws, the
    // next call tries again.
    static const std::filesystem::path folder = [] {
        // An empty KVX_ROOT counts as not set, and the system's temporary folder is used.
        const char* root = std::getenv("KVX_ROOT");
        std::string pattern = (root != nullptr && *root != '\0' ? std::filesystem::path(root)
                                                               : std::filesystem::temp_directory_path()) /
            "receiver-client-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable string, and the
        // path is built from that string afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make the working folder");
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace

// The lock is released before the notification, so a woken waiter does not run straight into it.
// All waiters are woken because they may wait for different things.
void Events::Add(std::string e)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        list_.push_back(std::move(e));
    }
    cv_.notify_all();
}

// True as soon as n or more events are in the list, including those that came before the call;
// false after 20 seconds.
bool Events::WaitCount(std::size_t n)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return list_.size() >= n; });
}

// Compares the full text and searches the list from its start on every wake, so an event that came
// before the call counts. For that reason it cannot wait for a second event with the same text.
bool Events::WaitFor(const std::string& e)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        for (const auto& x : list_)
            if (x == e)
                return true;
        return false;
    });
}

// Returns a copy made under the lock, so the caller can walk it while callbacks go on adding.
std::vector<std::string> Events::Get() const
{
    std::lock_guard<std::mutex> lock(m_);
    return list_;
}

namespace {

// The context must be the address of an Events object, as the fixture passes it; the cast cannot
// check that.
Events& E(void* c) { return *static_cast<Events*>(c); }

// Gives [1,2,3] for three numbers and [] for none, in which case p is not read and may be null.
template <class T> std::string Join(const T* p, unsigned n)
{
    std::string s(1, '[');
    for (unsigned i = 0; i < n; ++i) {
        if (i > 0)
            s += ',';
        s += std::to_string(p[i]);
    }
    s += ']';
    return s;
}
// The texts go in as they are, so one that contains a comma looks like two entries; the count
// written next to the list tells them apart. No entry may be null.
std::string JoinTexts(const char* const* p, unsigned n)
{
    std::string s(1, '[');
    for (unsigned i = 0; i < n; ++i) {
        if (i > 0)
            s += ',';
        s += p[i];
    }
    s += ']';
    return s;
}
// Takes the unsigned widths of the callbacks, so a uint8_t of 65 is written as 65 and not as a
// letter.
std::string N(std::uint64_t v) { return std::to_string(v); }

// The functions from here to U20_4 serve both tables, so the texts do not tell which client
// called. The text arguments must not be null.
void Granted(void* c, const char* t) { E(c).Add(std::string("granted ") + t); }
void Refused(void* c, const char* t) { E(c).Add(std::string("refused ") + t); }
void U20_0(void* c, uint8_t a, const char* b) { E(c).Add("20_0 " + N(a) + " " + b); }
void U20_8(void* c, const char* a, const char* b, const char* d)
{
    E(c).Add(std::string("20_8 ") + a + " " + b + " " + d);
}
void U20_4(void* c, const char* a, uint8_t b, const char* d)
{
    E(c).Add(std::string("20_4 ") + a + " " + N(b) + " " + d);
}
// The four arrays run in parallel and share the length n. Two records give, for example, 27_19
// [1,2] [3,4] [5,6] [a,b] 2.
void Records(void* c, const char* name, const uint16_t* a, const uint16_t* b, const uint16_t* d, const char* const* t,
             uint16_t n)
{
    E(c).Add(std::string(name) + " " + Join(a, n) + " " + Join(b, n) + " " + Join(d, n) + " " + JoinTexts(t, n) + " " +
             N(n));
}
// More than 8 values are cut to the first and last, to keep the line short: nine values from 0 to
// 8 give [0..8] 9. A test that compares this text does not see the values between; up to 8 are
// written in full.
void Frame(void* c, const char* name, uint64_t a, uint16_t b, uint64_t d, uint64_t e, uint16_t f, uint16_t g,
           const uint16_t* v, uint16_t n)
{
    E(c).Add(std::string(name) + " " + N(a) + " " + N(b) + " " + N(d) + " " + N(e) + " " + N(f) + " " + N(g) + " " +
             (n > 8 ? "[" + N(v[0]) + ".." + N(v[n - 1]) + "]" : Join(v, n)) + " " + N(n));
}

}  // namespace

cOwl_k5200NBClientCallbackInterface RecordingNBTable()
{
    // The braces set all members to null, so a callback that is not assigned below stays null.
    cOwl_k5200NBClientCallbackInterface t {};
    t.OnConnectionGranted = Granted;
    t.OnConnectionRefused = Refused;
    t.OnUnit_20_0 = U20_0;
    t.OnUnit_20_8 = U20_8;
    t.OnUnit_20_4 = U20_4;
    t.OnUnit_27_9 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("27_9 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_27_22 = [](void* c, uint16_t a, const char* b) { E(c).Add("27_22 " + N(a) + " " + b); };
    t.OnUnit_27_19 = [](void* c, const uint16_t* a, const uint16_t* b, const uint16_t* d, const char* const* x,
                        uint16_t n) { Records(c, "27_19", a, b, d, x, n); };
    t.OnUnit_27_24 = [](void* c, uint16_t a, const char* b) { E(c).Add("27_24 " + N(a) + " " + b); };
    t.OnUnit_27_26 = [](void* c, const uint16_t* a, const uint16_t* b, const uint16_t* d, const char* const* x,
                        uint16_t n) { Records(c, "27_26", a, b, d, x, n); };
    t.OnUnit_27_32 = [](void* c, const char* a, uint64_t b) { E(c).Add(std::string("27_32 ") + a + " " + N(b)); };
    t.OnUnit_27_34 = [](void* c, const char* const* texts, const uint32_t* const* values, const uint16_t* counts,
                        uint16_t n) {
        // Each text is followed by its own list, whose length comes from counts. One text a with
        // the values 1 and 2 gives 27_34 a:[1,2] 1, and with n at 0 only the name and the count
        // remain.
        std::string s = "27_34";
        for (unsigned i = 0; i < n; ++i)
            s += std::string(" ") + texts[i] + ":" + Join(values[i], counts[i]);
        E(c).Add(s + " " + N(n));
    };
    t.OnUnit_27_2 = [](void* c, uint8_t a) { E(c).Add("27_2 " + N(a)); };
    t.OnUnit_27_68 = [](void* c, uint64_t a) { E(c).Add("27_68 " + N(a)); };
    t.OnUnit_27_71 = [](void* c, uint64_t a) { E(c).Add("27_71 " + N(a)); };
    t.OnUnit_33_35 = [](void* c, uint8_t a, uint8_t b) { E(c).Add("33_35 " + N(a) + " " + N(b)); };
    t.OnUnit_34_18 = [](void* c, uint8_t a, uint32_t b, const char* d) {
        E(c).Add("34_18 " + N(a) + " " + N(b) + " " + d);
    };
    t.OnUnit_34_7 = [](void* c, uint16_t a, uint8_t b) { E(c).Add("34_7 " + N(a) + " " + N(b)); };
    t.OnUnit_27_162 = [](void* c, uint8_t a, const char* b) { E(c).Add("27_162 " + N(a) + " " + b); };
    return t;
}

// Callbacks that both tables have, such as 27_2, are written alike. Both clients record into the
// same list, so a test that uses both cannot tell from such a line which one called.
cOwl_k5200WBClientCallbackInterface RecordingWBTable()
{
    cOwl_k5200WBClientCallbackInterface t {};
    t.OnConnectionGranted = Granted;
    t.OnConnectionRefused = Refused;
    t.OnUnit_20_0 = U20_0;
    t.OnUnit_20_8 = U20_8;
    t.OnUnit_20_4 = U20_4;
    t.OnUnit_28_2 = [](void* c, uint8_t a) { E(c).Add("28_2 " + N(a)); };
    t.OnUnit_28_17 = [](void* c, uint64_t a) { E(c).Add("28_17 " + N(a)); };
    t.OnUnit_28_14 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("28_14 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_27_17 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("27_17 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_27_111 = [](void* c, uint64_t a, uint64_t b) { E(c).Add("27_111 " + N(a) + " " + N(b)); };
    t.OnUnit_27_2 = [](void* c, uint8_t a) { E(c).Add("27_2 " + N(a)); };
    t.OnUnit_27_161 = [](void* c, const char* a) { E(c).Add(std::string("27_161 ") + a); };
    t.OnUnit_27_158 = [](void* c, const char* const* x, uint16_t n) {
        E(c).Add("27_158 " + JoinTexts(x, n) + " " + N(n));
    };
    t.OnUnit_27_22 = [](void* c, uint16_t a, const char* b) { E(c).Add("27_22 " + N(a) + " " + b); };
    t.OnUnit_27_19 = [](void* c, const uint16_t* a, const uint16_t* b, const uint16_t* d, const char* const* x,
                        uint16_t n) { Records(c, "27_19", a, b, d, x, n); };
    t.OnUnit_22_10 = [](void* c, const char* const* x, uint16_t n) {
        E(c).Add("22_10 " + JoinTexts(x, n) + " " + N(n));
    };
    t.OnUnit_22_13 = [](void* c, const char* a) { E(c).Add(std::string("22_13 ") + a); };
    // Here the texts come first among the arguments and are written first, so Records, which puts
    // them last, does not fit.
    t.OnUnit_22_15 = [](void* c, const char* const* x, const uint16_t* a, const uint16_t* b, const uint16_t* d,
                        uint16_t n) {
        E(c).Add("22_15 " + JoinTexts(x, n) + " " + Join(a, n) + " " + Join(b, n) + " " + Join(d, n) + " " + N(n));
    };
    t.OnUnit_22_18 = [](void* c, uint16_t a, const char* b) { E(c).Add("22_18 " + N(a) + " " + b); };
    t.OnUnit_22_1 = [](void* c, uint8_t a) { E(c).Add("22_1 " + N(a)); };
    // 22_3, 21_3 and 24_3 have the same parameters; the name passed to Frame is what distinguishes
    // their lines.
    t.OnUnit_22_3 = [](void* c, uint64_t a, uint16_t b, uint64_t d, uint64_t e, uint16_t f, uint16_t g,
                       const uint16_t* v, uint16_t n) { Frame(c, "22_3", a, b, d, e, f, g, v, n); };
    t.OnUnit_22_5 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("22_5 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_22_8 = [](void* c, uint64_t a) { E(c).Add("22_8 " + N(a)); };
    t.OnUnit_21_1 = [](void* c, uint8_t a) { E(c).Add("21_1 " + N(a)); };
    t.OnUnit_21_3 = [](void* c, uint64_t a, uint16_t b, uint64_t d, uint64_t e, uint16_t f, uint16_t g,
                       const uint16_t* v, uint16_t n) { Frame(c, "21_3", a, b, d, e, f, g, v, n); };
    t.OnUnit_21_20 = [](void* c, uint32_t a) { E(c).Add("21_20 " + N(a)); };
    t.OnUnit_21_5 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("21_5 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_21_11 = [](void* c, uint64_t a) { E(c).Add("21_11 " + N(a)); };
    t.OnUnit_24_5 = [](void* c, uint64_t a, uint64_t b, uint64_t d) {
        E(c).Add("24_5 " + N(a) + " " + N(b) + " " + N(d));
    };
    t.OnUnit_24_8 = [](void* c, uint64_t a) { E(c).Add("24_8 " + N(a)); };
    t.OnUnit_24_1 = [](void* c, uint8_t a) { E(c).Add("24_1 " + N(a)); };
    t.OnUnit_24_3 = [](void* c, uint64_t a, uint16_t b, uint64_t d, uint64_t e, uint16_t f, uint16_t g,
                       const uint16_t* v, uint16_t n) { Frame(c, "24_3", a, b, d, e, f, g, v, n); };
    return t;
}

void ClientFixture::SetUp()
{
    // Asked for before the case's own root is made, so that a folder meant to outlast the case is
    // not chosen from an environment which that root may have changed.
    const std::filesystem::path& folder = ProgramWorkingFolder();
    root_ = std::make_unique<kvx::test::ScopedRoot>();
    // The working directory belongs to the whole process, so the old one is kept for TearDown to
    // restore.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(folder);  // the trace log lives below the working directory
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The running number makes the marker unique even if the same test runs again in this process,
    // so LogText finds the right start.
    static int cases = 0;
    logMarker_ = "test case " + std::to_string(++cases) + " begins: " + test->test_suite_name() + "." + test->name();
    owl_k5200::cTraceLogStream::Instance()->WriteLine(logMarker_);
    nbServer_ = std::make_unique<FakeReceiverServer>();
    wbServer_ = std::make_unique<FakeReceiverServer>();
    // The servers must exist first, as their ports are needed here, and the redirection must be in
    // place before CreateNB or CreateWB.
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::NB, nbServer_->Port());
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::WB, wbServer_->Port());
    // The tables are members, like events_, so they are still there if a client uses them after
    // the create call.
    nbTable_ = RecordingNBTable();
    wbTable_ = RecordingWBTable();
}

void ClientFixture::TearDown()
{
    // The clients go first, while the servers, the tables and the event list they may still use
    // exist.
    DeleteOwl_k5200NBClientInstance(nb_);
    DeleteOwl_k5200WBClientInstance(wb_);
    nbServer_.reset();
    wbServer_.reset();
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::NB, "");
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::WB, "");
    std::filesystem::current_path(oldCwd_);
    root_.reset();
}

// Keeps the handle so that TearDown can delete the client. There is room for one: a second call in
// the same case replaces the handle, and TearDown then no longer reaches the first client.
OwlK5200Handle ClientFixture::CreateNB()
{
    nb_ = CreateOwl_k5200NBClientInstance(&nbTable_, &events_, "127.0.0.1");
    return nb_;
}

OwlK5200Handle ClientFixture::CreateWB()
{
    wb_ = CreateOwl_k5200WBClientInstance(&wbTable_, &events_, "127.0.0.1");
    return wb_;
}

std::vector<std::filesystem::path> ClientFixture::LogFiles() const
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code given, a missing Logs folder yields an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(ProgramWorkingFolder() / "Logs", ec))
        out.push_back(e.path());
    // The names carry the run stamp and a counter of at least three digits.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // A directory is listed in no fixed order. Shorter names go first and equal lengths
        // compare as text, so a counter of 999 comes before 1000, which plain text order would
        // reverse.
        const std::string x = a.filename().string(), y = b.filename().string();
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return out;
}

// Returns the log of the current case only, from its marker line on. The files are joined oldest
// first because the lines of one case may run over into the next file.
std::string ClientFixture::LogText() const
{
    std::string all;
    for (const auto& f : LogFiles()) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    // Searching from the end takes the last marker; if it is not in any file, the result is empty
    // rather than the log of other cases.
    const std::size_t at = all.rfind(logMarker_);
    return at == std::string::npos ? std::string() : all.substr(at);
}

}  // namespace owl_test
