/*
 * Drives a signal generator over TCP with blocking exchanges that each have a deadline. The
 * constructor reads the settings, connects, switches the output on and sends the level; SetLOFreq
 * then sends frequencies, and the destructor switches the output off. Text goes through send to
 * Link, which runs one asynchronous operation at a time, and waitForCompletion then holds the
 * caller until the generator answers. A failed exchange ends in fail, which closes the link and
 * clears m_usable; nothing reconnects, so SetLOFreq does nothing from then on.
 */
#include "rfcontrol/drivers/External_SigGen.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "common/engineering_file.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxFileBytes = 1u << 20;
// Longest answer read by one completion wait.
constexpr std::size_t kAnswerBytes = 19998;
constexpr std::chrono::milliseconds kSettleAfterCompletion {100};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Folds ASCII letters only, so keys match the same way in any process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The first two white-space separated words of a line; false when there are fewer or one
// is longer than the longest word kept.
bool twoWords(std::string_view line, std::string_view& key, std::string_view& value)
{
    std::string_view* out[2] = {&key, &value};
    std::size_t pos = 0;
    for (std::string_view* w : out) {
        while (pos < line.size() && isSpace(line[pos]))
            ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && !isSpace(line[pos]))
            ++pos;
        if (pos == start || pos - start > External_SigGen::kMaxWordChars)
            return false;
        *w = line.substr(start, pos - start);
    }
    // Anything after the second word is ignored, so "power 5 dBm" is accepted with the value "5".
    return true;
}

// A whole word as a finite decimal number.
bool number(std::string_view word, double& out)
{
    const char* first = word.data();
    const char* last = first + word.size();
    // std::from_chars takes a minus sign but no plus, so a leading plus is skipped here.
    if (first < last && *first == '+')
        ++first;
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    // The parse must end at the end of the word, which refuses "3000ms"; isfinite refuses "inf"
    // and "nan", which from_chars accepts. On failure out keeps its value, so a bad line leaves
    // the default in place.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

}  // namespace

// The TCP connection. Every operation runs on a private I/O context for at most the
// deadline; one that has not finished by then is cancelled by closing the socket.
class External_SigGen::Link {
public:
    bool open(int& error)
    {
        boost::system::error_code ec;
        socket_.open(tcp::v4(), ec);
        error = ec.value();
        return !ec;
    }

    bool connect(const asio::ip::address_v4& address, std::uint16_t port, std::chrono::milliseconds deadline)
    {
        // would_block stands for "not completed yet": the handler overwrites it with the real
        // result, and run compares against it to tell a timeout from a finished operation.
        boost::system::error_code result = asio::error::would_block;
        socket_.async_connect(tcp::endpoint(address, port), [&](const boost::system::error_code& ec) { result = ec; });
        connected_ = run(deadline, result) && !result;
        return connected_;
    }

    bool write(std::string_view bytes, std::chrono::milliseconds deadline)
    {
        boost::system::error_code result = asio::error::would_block;
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
        return run(deadline, result) && !result;
    }

    // One read of whatever arrives first.
    bool readSome(std::chrono::milliseconds deadline)
    {
        boost::system::error_code result = asio::error::would_block;
        // The bytes are not looked at; that an answer arrived is all the caller learns.
        socket_.async_read_some(asio::buffer(answer_),
                                [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
        return run(deadline, result) && !result;
    }

    bool connected() const { return connected_; }

    void close()
    {
        // Errors are dropped because the socket may be unopened or already closed: run, fail and
        // the destructor can each get here for the same link.
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        connected_ = false;
    }

private:
    // True when the operation finished in time (its result says how).
    bool run(std::chrono::milliseconds deadline, const boost::system::error_code& result)
    {
        // A context that ran out of work in an earlier operation is stopped, and would return at
        // once without running the new one until it is restarted.
        io_.restart();
        io_.run_for(deadline);
        if (result != asio::error::would_block)
            return true;
        // Closing completes the operation with an error; its handler still has to run.
        close();
        // The handler refers to the caller's local result, so it has to run before this method
        // returns. Left queued, it would write to a dead variable during the next operation.
        io_.restart();
        io_.run();
        return false;
    }

    asio::io_context io_;
    // Declared after io_, because it is built on that context and must be destroyed before it.
    tcp::socket socket_ {io_};
    std::array<char, kAnswerBytes> answer_ {};
    bool connected_ = false;
};

External_SigGen::External_SigGen(ChipBus& bus) : External_SigGen(bus, Options {}) {}

External_SigGen::External_SigGen(ChipBus& bus, const Options& options)
    : m_bus(bus), m_link(std::make_unique<Link>()), m_port(options.port), m_deadline(options.deadline)
{
    m_referenceFreq = 112e6;
    if (!readSettings()) {
        KVX_LOG(LOG_ERROR, "Unable to locate external signal generator IP ADDRESS");
        return;
    }
    boost::system::error_code ec;
    // An invalid address only sets ec here; it is tested below, where it prevents the connection
    // attempt.
    const asio::ip::address_v4 address = asio::ip::make_address_v4(m_address, ec);
    int error = 0;
    if (!m_link->open(error)) {
        KVX_LOG(LOG_ERROR, "Could not create socket : %d", error);
        return;
    }
    m_usable = !ec && m_link->connect(address, m_port, m_deadline);
    if (!m_usable) {
        m_link->close();
        KVX_LOG(LOG_ERROR, "Unable to connect to external sig gen at %s, port %d", m_address.c_str(),
                static_cast<int>(m_port));
        return;
    }
    if (send(":OUTPut:STATe 1"))
        waitForCompletion();
    command(":SOURce:POWer:LEVel:IMMediate:AMPLitude ", m_level);
    // Either exchange above may have failed and cleared m_usable, so it is tested again before
    // success is logged.
    if (m_usable)
        KVX_LOG(LOG_ALL_BUT_ERROR, "Connected to external sig gen at %s, port %d, %1.1f dBm", m_address.c_str(),
                static_cast<int>(m_port), m_level);
}

External_SigGen::~External_SigGen()
{
    // Skipped once the link has failed, so that a silent generator does not hold up destruction
    // for further deadlines.
    if (m_usable && m_link->connected() && send(":OUTPut:STATe 0"))
        waitForCompletion();
    m_link->close();
}

bool External_SigGen::Connected() const { return m_link->connected(); }

External_SigGen::Settings External_SigGen::ParseSettings(std::string_view bytes, const std::string& shownPath)
{
    Settings out;
    // A line with an unknown key and a value is skipped silently, while one with fewer than two
    // words, blanks only included, is logged as an error. known counts accepted lines and not
    // distinct keys.
    ForEachLine(bytes, kMaxLineChars, [&](std::string_view line, int lineNumber) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view key, value;
        bool good = twoWords(line, key, value);
        if (good && equalNoCase(key, "ipaddr")) {
            // An IPv4 literal, as the generator is addressed.
            const std::string text(value);
            good = value.size() <= kMaxAddressChars;
            if (good) {
                boost::system::error_code ec;
                asio::ip::make_address_v4(text, ec);
                good = !ec;
            }
            if (good) {
                out.address = text;
                ++out.known;
                KVX_LOG(LOG_ALL_BUT_ERROR, "LO1 signal generator ipaddr = %s", out.address.c_str());
            }
        } else if (good && equalNoCase(key, "power")) {
            good = number(value, out.level);
            if (good) {
                ++out.known;
                KVX_LOG(LOG_ALL_BUT_ERROR, "LO1 signal level = %1.2f dBm", out.level);
            }
        } else if (good && equalNoCase(key, "offset")) {
            good = number(value, out.offset);
            if (good) {
                ++out.known;
                KVX_LOG(LOG_ALL_BUT_ERROR, "LO1 signal calibration offset = %1.2f dBm", out.offset);
            }
        } else if (good && equalNoCase(key, "timeout")) {
            // Optional, so it does not add to known. Rounding up keeps a tiny value from turning
            // into 0 ms, which would mean "none given": 0.0004 s becomes 1 ms.
            double seconds = 0;
            good = number(value, seconds) && seconds > 0.0 && seconds <= 60.0;
            if (good)
                out.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
        }
        if (!good) {
            const std::string shown(line);
            KVX_LOG(LOG_ERROR, "Unable to parse %s, line %d: [%s]", shownPath.c_str(), lineNumber, shown.c_str());
        }
    });
    return out;
}

bool External_SigGen::readSettings()
{
    const std::filesystem::path path = kvx::platform::nightjarDir() / kFileName;
    const EngineeringFile file = ReadEngineeringFile(path, kMaxFileBytes);
    if (file.result != EngineeringFile::Read)
        return false;
    // The values are copied even when too few lines counted, so the accessors can show a file's
    // settings although the constructor gave up.
    const Settings s = ParseSettings(file.bytes, path.string());
    m_address = s.address;
    m_level = s.level;
    m_offset = s.offset;
    // Zero means the file gave no timeout, and the deadline from Options stands.
    if (s.deadline.count() > 0)
        m_deadline = s.deadline;
    return s.known >= 3;
}

void External_SigGen::fail(const char* what)
{
    KVX_LOG(LOG_ERROR, "External SigGen at %s, port %d: %s within %d ms; the generator is no longer used",
            m_address.c_str(), static_cast<int>(m_port), what, static_cast<int>(m_deadline.count()));
    // With the link closed, send, command and waitForCompletion return early, so no later call
    // waits for another deadline.
    m_link->close();
    m_usable = false;
}

bool External_SigGen::send(std::string_view text)
{
    // The limit applies to the text before CR and LF are added. A refusal here does not go through
    // fail, so the generator stays usable.
    if (!m_link->connected() || text.size() > kMaxCommandChars)
        return false;
    std::string buffer(text);
    buffer += "\r\n";
    if (m_link->write(buffer, m_deadline))
        return true;
    fail("no command sent");
    return false;
}

void External_SigGen::waitForCompletion()
{
    // Uses send and not command, which would call back into this method. In SCPI the answer to
    // "*OPC?" comes once pending operations are complete, so its arrival shows that the previous
    // command was carried out.
    if (!m_link->connected() || !send("*OPC?"))
        return;
    if (!m_link->readSome(m_deadline)) {
        fail("no completion answer");
        return;
    }
    kvx::platform::currentClock().sleepFor(kSettleAfterCompletion);
}

void External_SigGen::command(const char* head, double value)
{
    if (!m_link->connected())
        return;
    // "%lf" without the process locale: always a decimal point.
    char digits[400];
    // The longest fixed result has a sign, 309 digits, a point and six decimals, 317 characters,
    // so the array holds any finite value. 1e8 becomes "100000000.000000".
    const auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return;
    std::string text(head);
    text.append(digits, r.ptr);
    if (text.size() < kMaxCommandChars + 1 && send(text))
        waitForCompletion();
}

void External_SigGen::SetLOFreq(double freq)
{
    if (!m_usable)
        return;
    // Checked before any text is built, since to_chars would write a NaN or infinity as a word.
    // Zero passes.
    if (!std::isfinite(freq) || freq < 0.0) {
        KVX_LOG(LOG_ERROR, "External SigGen: %f Hz refused", freq);
        return;
    }
    KVX_LOG(LOG_ALL_BUT_ERROR, "External SigGen set to %1.2f MHz", freq * 1e-6);
    command(":SOURce:FREQuency:CW ", freq);
}

}  // namespace KVX_API
